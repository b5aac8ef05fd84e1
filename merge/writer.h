// The row writer every output format goes through: rows formatted in parallel on the ring, written
// in row order to the two output files. A format supplies format_row and nothing else.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/ring.h"
#include "merge/out_file.h"

// How writing ended: every row written; a write failed (out_file::failed tells which output); a
// buffer could not be had, before the first write or when a task outgrew its buffer; or (a VCF or
// BCF output) an entry could not be written. After a failure nothing more is written: the outputs
// hold whole tasks of rows, in order.
enum write_end { ROWS_WRITTEN, WRITE_FAILED, NO_BUFFER_MEMORY, WRITE_REFUSED };

// Bytes that write_rows takes from the memory account for its buffers, for rows of about
// bytes_per_row bytes, on the pool as it stands.
int64_t write_rows_memory(int64_t nb_rows, size_t bytes_per_row);

// Formats rows 0 to nb_rows - 1 with format_row(ctx, r, out) on every pool thread and writes
// them in row order; bytes_per_row is a guess that sizes the tasks. Unless null, rows_done(ctx, n)
// hears, from one thread at a time and n growing, that rows 0 to n - 1 are formatted. Unless null,
// keep holds the buffers from one call to the next (ring_region).
write_end write_rows(int64_t nb_rows, size_t bytes_per_row, void (*format_row)(void *ctx, int64_t r, row_out *o),
                     void (*rows_done)(void *ctx, int64_t nb_rows), void *ctx, out_file *prob, out_file *dose,
                     ring_region *keep = nullptr);

// The two output files, written row after row from buffers formatted in parallel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "merge/format.h"

// An open output; failed is set by the first write that does not complete.
struct out_file {
    int fd = -1;
    bool failed = false;
    // A regular file gets its blocks reserved a stretch ahead of the writes: reserving is 0 until
    // the first write decides, then 1 while it goes on, -1 once it has stopped or never applied.
    int reserving = 0;
    int64_t end = 0;          // the file offset the writes have reached, while reserving
    int64_t reserved_to = 0;  // the blocks before this offset are reserved
    // Where set, the bytes go to sink(sink_ctx, ...) instead of fd (a library's writer, or
    // nowhere); false from it fails the output.
    bool (*sink)(void *sink_ctx, const char *p, size_t n) = nullptr;
    void *sink_ctx = nullptr;
};

// A growable text buffer.
struct text_buf {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    bool borrowed = false;  // data lies in memory the buffer does not own; growing gives it its own
    bool failed = false;    // it could not grow: what it holds since is to be thrown away
};

// One stretch of rows of both outputs; each on its own cache lines, as threads fill them side by side.
struct alignas(64) row_out {
    text_buf prob, dose;
};

// Grows b so that n more bytes fit, taking the growth from the run's memory account. When it
// cannot, sets b->failed and empties b instead, into its own memory or, for n up to 16 KiB, a
// scratch area: the caller's writes then land where nothing reads them, and it stops no thread.
void grow_buf(text_buf *b, size_t n);

// Frees what a buffer owns and gives it back to the account; it is then empty.
void free_buf(text_buf *b);

// Makes room for n more bytes.
inline void reserve_more(text_buf *b, size_t n)
{
    if (b->cap - b->len < n)
        grow_buf(b, n);
}

// write_entry for any entry, room made; the short entries are written inline.
void write_entry_general(row_out *o, const float *entry, int decimals);

// Appends an entry's three probabilities to prob and its dosage to dose, with 3 or 4 decimals.
inline void write_entry(row_out *o, const float *entry, int decimals)
{
    reserve_more(&o->prob, 3 * (max_fixed_len + 1) + 2);
    reserve_more(&o->dose, max_fixed_len + 1 + 2);
    char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
    float p0 = entry[0], p1 = entry[1], p2 = entry[2];
    if (decimals == 3 ? put_entry_short<3>(prob, dose, p0, p1, p2) : put_entry_short<4>(prob, dose, p0, p1, p2)) {
        o->prob.len += 3 * (size_t)(decimals + 3);
        o->dose.len += (size_t)decimals + 3;
        return;
    }
    write_entry_general(o, entry, decimals);
}

// Appends a missing entry: "99 99 99 " and "99 ".
void write_missing(row_out *o);

// Entries j0 to j1 - 1 of a row as the methods chose them, all in one coding: for choice[j - j0] =
// 0 or 1, entry j of rows[choice] (3 floats at 3·j), its p0 and p2 traded where flip[j] is 1; for 2,
// or where the entry so read has the missing mark as p0, a missing entry. Written as that many
// write_entry / write_missing calls would write them.
void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals);

// Ends the row in both outputs.
void end_row(row_out *o);

// How writing ended: every row written; a write failed (out_file::failed tells which output); or
// a buffer could not be had, before the first write or when a task outgrew its buffer. After
// a failure nothing more is written: the outputs hold whole tasks of rows, in order.
enum write_end { ROWS_WRITTEN, WRITE_FAILED, NO_BUFFER_MEMORY };

// Bytes that write_rows takes from the memory account for its buffers, for rows of about
// bytes_per_row bytes, on the pool as it stands.
int64_t write_rows_memory(int64_t nb_rows, size_t bytes_per_row);

// Formats rows 0 to nb_rows - 1 with format_row(ctx, r, out) on every pool thread and writes
// them in row order; bytes_per_row is a guess that sizes the tasks. Unless null, rows_done(ctx, n)
// hears, from one thread at a time and n growing, that rows 0 to n - 1 are formatted.
write_end write_rows(int64_t nb_rows, size_t bytes_per_row, void (*format_row)(void *ctx, int64_t r, row_out *o),
                     void (*rows_done)(void *ctx, int64_t nb_rows), void *ctx, out_file *prob, out_file *dose);

// Closes the output; false if it had failed or the close reports an error.
bool close_out(out_file *f);

/*
 * Runs one row-formatting job on the ring for two output files: finished buffers go out through
 * put_to_file, row counts through rows_written, and write_rows folds the ring's end and the files'
 * failed flags into one result.
 */
#include "merge/writer.h"

#include "core/progress.h"

namespace {

// What a format's rows_done hears, after the progress line has.
struct done_ctx {
    void (*rows_done)(void *ctx, int64_t nb_rows);
    void *ctx;
};

void rows_written(void *ctx, int64_t n)
{
    progress_to(n);
    const done_ctx *d = (const done_ctx *)ctx;
    if (d->rows_done)
        d->rows_done(d->ctx, n);
}

bool put_to_file(void *ctx, int w, const text_buf *bytes, const text_buf *marks)
{
    // w indexes write_rows' files array: 0 is prob, 1 is dose.
    out_file *f = ((out_file **)ctx)[w];
    out_write(f, bytes->data, bytes->len);
    // The note hears only non-empty bytes whose write left the file unfailed, together with their
    // marks.
    if (f->note && !f->failed && bytes->len > 0)
        f->note(f->sink_ctx, bytes->data, bytes->len, marks->data, marks->len);
    return !f->failed;
}

}  // namespace

int64_t write_rows_memory(int64_t nb_rows, size_t bytes_per_row) { return ring_memory(nb_rows, bytes_per_row); }

write_end write_rows(int64_t nb_rows, size_t bytes_per_row, void (*format_row)(void *ctx, int64_t r, row_out *o),
                     void (*rows_done)(void *ctx, int64_t nb_rows), void *ctx, out_file *prob, out_file *dose,
                     ring_region *keep)
{
    out_file *files[2] = {prob, dose};
    done_ctx done{rows_done, ctx};
    ring_job job{nb_rows, bytes_per_row, format_row, ctx, rows_written, &done, put_to_file, files, keep};
    ring_end end = ring_run(&job);
    out_release_reserved(prob);
    out_release_reserved(dose);
    if (end == RING_NO_MEMORY)
        return NO_BUFFER_MEMORY;
    // Memory shortage was ruled out above; a failed write shows only in these flags, so both files
    // must be non-null.
    return prob->failed || dose->failed ? WRITE_FAILED : ROWS_WRITTEN;
}

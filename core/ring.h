// Ordered parallel formatting: rows formatted a task at a time on every pool thread into the slots
// of a ring, and handed on in row order, one thread per output. It knows bytes, not files or formats.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

// One task's bytes of both outputs; each on its own cache lines, as threads fill them side by side.
// Beside each output's bytes, what its format notes about them for the writer (a BGZF output's
// record lengths, which its index is made from), handed on with them; empty for most formats.
struct alignas(64) row_out {
    text_buf prob, dose;
    text_buf prob_marks, dose_marks;
};

// The slots' buffers, kept mapped from one ring run to the next by a caller that makes many, each
// of a few rows: mapping and first touching them again for every run would cost more than the
// formatting (the kernel zeroes every page).
struct ring_region {
    char *at = nullptr;
    size_t size = 0;
};

// Unmaps a kept region and gives its bytes back.
void ring_release(ring_region *r);

// The rows to format and where their bytes go.
struct ring_job {
    int64_t nb_rows;
    size_t bytes_per_row;  // a guess that sizes the tasks and the slots' buffers
    // Appends row r to o; called on any pool thread, rows of one task in order.
    void (*format_row)(void *ctx, int64_t r, row_out *o);
    void *ctx;
    // Unless null, hears from one thread at a time, n growing, that rows 0 to n - 1 are handed on.
    void (*rows_done)(void *done_ctx, int64_t n);
    void *done_ctx;
    // Takes the next task's bytes of output w (0 prob, 1 dose) and the marks made beside them, from
    // one thread per output, in task order; false once that output has failed, which stops the run.
    bool (*put)(void *put_ctx, int w, const text_buf *bytes, const text_buf *marks);
    void *put_ctx;
    ring_region *keep = nullptr;  // unless null, the slots' buffers are taken from it and left in it
};

// How a ring run ended: every task handed on; a put refused; or a buffer could not be had, before
// the first task or when a task outgrew its buffer. After a stop nothing more is handed on: each
// output got whole tasks, in order.
enum ring_end { RING_DONE, RING_STOPPED, RING_NO_MEMORY };

// Bytes that ring_run takes from the memory account for its slots, for rows of about
// bytes_per_row bytes, on the pool as it stands.
int64_t ring_memory(int64_t nb_rows, size_t bytes_per_row);

// Formats every row of the job on the pool and hands each task's bytes to put in row order.
ring_end ring_run(const ring_job *job);

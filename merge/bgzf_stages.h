// BGZF blocks made by the threads that format an output, not by a writer behind them: each task's
// text is staged, cut into blocks of htslib's size (the last of a task's short) and compressed by
// htslib's block compressor there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/buffer.h"

// What the staged text reaches before its whole blocks are compressed: a few blocks at a time, as
// what is left over moves to the stage's start each time.
constexpr size_t stage_flush_bytes = 8 * 0xff00;

// The stages that text is formatted into before its compression, one per task under way, handed
// out and taken back under a lock (one use per block of records).
struct bgzf_stages {
    std::mutex lock;
    std::vector<text_buf *> free;
    std::vector<text_buf> all;
};

// Makes n empty stages; their memory is taken from the run's account as they grow.
void open_stages(bgzf_stages *s, size_t n);

// A stage no other task holds; there is one while no more than n tasks run at once.
text_buf *take_stage(bgzf_stages *s);

// Hands a stage back for the next task.
void return_stage(bgzf_stages *s, text_buf *b);

// Frees every stage and gives its memory back.
void close_stages(bgzf_stages *s);

// Moves the whole BGZF blocks of the text in stage to the end of out, compressed at level 1, or
// all of it when `all` (the last block short); what is left waits at the stage's start. A stage
// or an output that could not grow, or a block that htslib could not compress, fails out; the
// writer reports either as memory that could not be had, what a compressor's failure nearly
// always is.
void compress_stage(text_buf *stage, text_buf *out, bool all);

// Bytes one stage may take when records are at most record_bytes long.
int64_t stage_memory(int64_t record_bytes);

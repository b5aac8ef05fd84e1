#include "merge/bgzf_stages.h"

#include <htslib/bgzf.h>

#include <algorithm>
#include <cstring>

static_assert(stage_flush_bytes == 8 * BGZF_BLOCK_SIZE, "a stage is flushed every eight blocks");

namespace {

// Compresses src[0, n), n at most BGZF_BLOCK_SIZE, into one BGZF block at the end of out.
void put_bgzf_block(text_buf *out, const char *src, size_t n)
{
    reserve_more(out, BGZF_MAX_BLOCK_SIZE);
    size_t dlen = out->cap - out->len;
    if (out->failed || dlen < BGZF_MAX_BLOCK_SIZE)
        return;
    // Level 1, as the VCF outputs' own BGZF writer is opened: on the benchmark study a sixth of
    // the default level's compression time, 13% larger.
    if (bgzf_compress(out->data + out->len, &dlen, src, n, 1) != 0) {
        out->failed = true;
        return;
    }
    out->len += dlen;
}

}  // namespace

void open_stages(bgzf_stages *s, size_t n)
{
    s->all.resize(n);
    for (text_buf &b : s->all)
        s->free.push_back(&b);
}

text_buf *take_stage(bgzf_stages *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    text_buf *b = s->free.back();
    s->free.pop_back();
    return b;
}

void return_stage(bgzf_stages *s, text_buf *b)
{
    // A stage that could not grow writes into its thread's scratch area, which must not go with it
    // to another thread; it stays failed, and its next user falls back on its own.
    if (b->borrowed)
        free_buf(b);
    std::lock_guard<std::mutex> g(s->lock);
    s->free.push_back(b);
}

void close_stages(bgzf_stages *s)
{
    for (text_buf &b : s->all)
        free_buf(&b);
    s->free.clear();
    s->all.clear();
}

void compress_stage(text_buf *stage, text_buf *out, bool all)
{
    size_t at = 0;
    while (stage->len - at >= BGZF_BLOCK_SIZE || (all && stage->len > at)) {
        size_t n = std::min<size_t>(BGZF_BLOCK_SIZE, stage->len - at);
        put_bgzf_block(out, stage->data + at, n);
        at += n;
    }
    memmove(stage->data, stage->data + at, stage->len - at);
    stage->len -= at;
    // Text formatted where a stage that could not grow put it is thrown away: so must the output be.
    out->failed = out->failed || stage->failed;
}

int64_t stage_memory(int64_t record_bytes)
{
    // A stage grows to a flush's worth and one record, and then doubles.
    return 2 * ((int64_t)stage_flush_bytes + record_bytes + 4096);
}

#include "input/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "input/bgzf_blocks.h"
#include "input/source.h"

namespace {

// A BGZF block holds at most 64 KiB of text, and says how much in its last four bytes: that is
// what lets every block of a window be decompressed at once, each straight into its place.
constexpr size_t bgzf_max_text = 65536;

struct bgzf_block {
    size_t data = 0;      // offset of its deflate data in the input buffer
    size_t data_len = 0;
    uint32_t crc = 0, text_len = 0;
    char *dst = nullptr;
    bool ok = false;
};

}  // namespace

struct gz_reader {
    byte_source *raw = nullptr;
    unsigned char *in = nullptr;  // compressed bytes read from raw, not yet decoded from in_pos on
    size_t in_cap = 0, in_pos = 0, in_end = 0;
    size_t chunk = 256u << 10;    // bytes asked of raw at a time
    bool in_eof = false;
    bool failed = false;          // every later fill fails too
    bool done = false;            // the data ended where a member ends
    // Once a member without the BGZF field is met, the rest is inflated in sequence.
    bool serial = false;
    // The last BGZF block met holds no text: BGZF data ends with such a block, and data that ends
    // after any other was cut short at a block boundary, which no other check can see.
    bool ended_empty = false;
    bool in_member = false;
    bool zs_ready = false;
    z_stream zs{};
    char *spill = nullptr;        // the text of a block that reached past the end of a fill
    size_t spill_pos = 0, spill_end = 0;
    std::vector<bgzf_block> plan;
    std::vector<libdeflate_decompressor *> dec;
};

namespace {

ssize_t fail(gz_reader *g, int err, bool corrupt)
{
    g->failed = true;
    g->raw->err = err;
    g->raw->corrupt = corrupt;
    return -1;
}

ssize_t damaged(gz_reader *g) { return fail(g, EIO, true); }

size_t avail(const gz_reader *g) { return g->in_end - g->in_pos; }

// Moves the unread bytes to the front of the buffer.
void compact(gz_reader *g)
{
    memmove(g->in, g->in + g->in_pos, avail(g));
    g->in_end -= g->in_pos;
    g->in_pos = 0;
}

// Grows the buffer of compressed bytes to cap, taking the growth from the run's memory account.
bool grow_input(gz_reader *g, size_t cap)
{
    if (!memory_take((int64_t)(cap - g->in_cap))) {
        fail(g, ENOMEM, false);
        return false;
    }
    auto *m = (unsigned char *)realloc(g->in, cap);
    if (!m) {
        memory_give((int64_t)(cap - g->in_cap));
        fail(g, ENOMEM, false);
        return false;
    }
    g->in = m;
    g->in_cap = cap;
    return true;
}

// Makes at least need unread compressed bytes available; false when the input ends first or a read
// fails (g->failed). Moving the unread bytes to the front is allowed only when no planned block
// points into the buffer.
bool more_input(gz_reader *g, size_t need, bool may_compact)
{
    if (avail(g) >= need)
        return true;
    if (g->in_eof || g->failed)
        return false;
    if (may_compact && g->in_pos > 0)
        compact(g);
    size_t want = std::max(need - avail(g), g->chunk);
    if (g->in_end + want > g->in_cap) {
        size_t cap = std::max(g->in_end + want, g->in_cap + g->in_cap / 2);
        if (!grow_input(g, cap))
            return false;
    }
    ssize_t got = source_read_raw(g->raw, (char *)g->in + g->in_end, want);
    if (got < 0) {
        fail(g, g->raw->err ? g->raw->err : EIO, false);
        return false;
    }
    g->in_end += (size_t)got;
    if ((size_t)got < want)
        g->in_eof = true;
    return avail(g) >= need;
}

size_t take_spill(gz_reader *g, char *buf, size_t len)
{
    size_t n = std::min(len, g->spill_end - g->spill_pos);
    if (n == 0)
        return 0;
    memcpy(buf, g->spill + g->spill_pos, n);
    g->spill_pos += n;
    return n;
}

// What the member starting at g->in_pos is: -1 damaged or cut short, 0 not a BGZF block, else
// the block's total size, then wholly in the buffer. A failed read sets g->failed. The buffer may
// be compacted only while no planned block points into it.
int64_t bgzf_member(gz_reader *g)
{
    bool may_compact = g->plan.empty();
    if (!more_input(g, 12, may_compact))
        return -1;
    const unsigned char *p = g->in + g->in_pos;
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8)
        return -1;
    if (p[3] != 4)  // FEXTRA alone: any other header field means it is not BGZF
        return 0;
    size_t xlen = p[10] | p[11] << 8;
    if (!more_input(g, 12 + xlen, may_compact))
        return -1;
    p = g->in + g->in_pos;
    size_t total = bgzf_bc_bytes(p, xlen);
    if (!total)
        return 0;
    if (total < 12 + xlen + 8 || !more_input(g, total, may_compact))
        return -1;
    return (int64_t)total;
}

bool decode_block(libdeflate_decompressor *d, const unsigned char *in, bgzf_block *b)
{
    size_t in_used = 0, out_len = 0;
    libdeflate_result r = libdeflate_deflate_decompress_ex(d, in + b->data, b->data_len, b->dst, b->text_len,
                                                           &in_used, &out_len);
    return r == LIBDEFLATE_SUCCESS && in_used == b->data_len && out_len == b->text_len &&
           libdeflate_crc32(0, b->dst, out_len) == b->crc;
}

// Fills buf from consecutive BGZF blocks, all of them decompressed at once on the pool; returns
// early at the end of the data or at a member that is not BGZF (g->serial set).
ssize_t bgzf_fill(gz_reader *g, char *buf, size_t len)
{
    g->plan.clear();
    // Room for this fill's blocks behind the unread bytes, which are moved only when the copy
    // costs less than what was consumed before them.
    if (g->in_pos > 0 && g->in_pos >= avail(g))
        compact(g);
    size_t out = 0;
    bool spilled = false;
    while (out < len) {
        if (avail(g) == 0 && !more_input(g, 1, g->plan.empty())) {
            if (g->failed)
                return -1;
            if (!g->ended_empty)
                return damaged(g);
            g->done = true;
            break;
        }
        int64_t total = bgzf_member(g);
        if (g->failed)
            return -1;
        if (total < 0)
            return damaged(g);
        if (total == 0) {
            g->serial = true;
            break;
        }
        const unsigned char *p = g->in + g->in_pos;
        size_t xlen = p[10] | p[11] << 8;
        bgzf_block b;
        b.data = g->in_pos + 12 + xlen;
        b.data_len = (size_t)total - 12 - xlen - 8;
        b.crc = bgzf_le32(p + total - 8);
        b.text_len = bgzf_le32(p + total - 4);
        if (b.text_len > bgzf_max_text)
            return damaged(g);
        g->ended_empty = b.text_len == 0;
        if (out + b.text_len <= len) {
            b.dst = buf + out;
            out += b.text_len;
        } else {
            if (!g->spill) {
                if (!memory_take((int64_t)bgzf_max_text))
                    return fail(g, ENOMEM, false);
                if (!(g->spill = (char *)malloc(bgzf_max_text))) {
                    memory_give((int64_t)bgzf_max_text);
                    return fail(g, ENOMEM, false);
                }
            }
            b.dst = g->spill;
            spilled = true;
        }
        g->in_pos += (size_t)total;
        g->plan.push_back(b);
        if (spilled)
            break;
    }
    int64_t nb = (int64_t)g->plan.size();
    if (nb == 0)
        return (ssize_t)out;
    // A few tasks per thread, each with its own decompressor over a run of neighbouring blocks.
    int64_t nt = std::min<int64_t>(nb, (int64_t)pool_size() * 4);
    while ((int64_t)g->dec.size() < nt) {
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        if (!d)
            return fail(g, ENOMEM, false);
        g->dec.push_back(d);
    }
    const unsigned char *in = g->in;
    bgzf_block *blocks = g->plan.data();
    parallel_for(nt, [&](int64_t t) {
        for (int64_t i = nb * t / nt; i < nb * (t + 1) / nt; i++)
            blocks[i].ok = decode_block(g->dec[(size_t)t], in, &blocks[i]);
    });
    for (const bgzf_block &b : g->plan)
        if (!b.ok)
            return damaged(g);
    if (spilled) {
        g->spill_pos = 0;
        g->spill_end = g->plan.back().text_len;
        out += take_spill(g, buf + out, len - out);
    }
    return (ssize_t)out;
}

// Inflates members one after the other into buf; zlib checks each member's CRC and length.
ssize_t serial_fill(gz_reader *g, char *buf, size_t len)
{
    size_t out = 0;
    while (out < len) {
        if (!g->in_member) {
            if (!more_input(g, 2, true)) {
                if (g->failed)
                    return -1;
                if (avail(g) == 0) {
                    g->done = true;
                    break;
                }
                return damaged(g);  // one stray byte after the last member
            }
            const unsigned char *p = g->in + g->in_pos;
            if (p[0] != 0x1f || p[1] != 0x8b)
                return damaged(g);  // bytes after the last member that start no other
            if (!g->zs_ready) {
                if (inflateInit2(&g->zs, 15 + 16) != Z_OK)
                    return fail(g, ENOMEM, false);
                g->zs_ready = true;
            } else if (inflateReset(&g->zs) != Z_OK) {
                return damaged(g);
            }
            g->in_member = true;
        }
        if (avail(g) == 0 && !more_input(g, 1, true))
            return g->failed ? -1 : damaged(g);  // the member is cut short
        size_t in_n = std::min<size_t>(avail(g), UINT_MAX), out_n = std::min<size_t>(len - out, UINT_MAX);
        g->zs.next_in = g->in + g->in_pos;
        g->zs.avail_in = (uInt)in_n;
        g->zs.next_out = (Bytef *)(buf + out);
        g->zs.avail_out = (uInt)out_n;
        int r = inflate(&g->zs, Z_NO_FLUSH);
        size_t used = in_n - g->zs.avail_in, made = out_n - g->zs.avail_out;
        g->in_pos += used;
        out += made;
        if (r == Z_STREAM_END)
            g->in_member = false;
        else if (r != Z_OK && !(r == Z_BUF_ERROR && (used || made)))
            return damaged(g);
    }
    return (ssize_t)out;
}

}  // namespace

bool gzip_magic(const unsigned char *p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

gz_reader *gz_open(byte_source *raw, const char *head, size_t n)
{
    gz_reader *g = new gz_reader{};
    g->raw = raw;
    if (n) {
        if (!grow_input(g, n))
            return g;
        memcpy(g->in, head, n);
        g->in_end = n;
    }
    return g;
}

ssize_t gz_fill(gz_reader *g, char *buf, size_t len)
{
    if (g->failed)
        return -1;
    // Reads of about a third of what a window of text takes compressed: few calls, little memory.
    g->chunk = std::clamp<size_t>(len / 8, 256u << 10, 64u << 20);
    size_t got = take_spill(g, buf, len);
    while (got < len && !g->done) {
        ssize_t n = g->serial ? serial_fill(g, buf + got, len - got) : bgzf_fill(g, buf + got, len - got);
        if (n < 0)
            return -1;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

void gz_close(gz_reader *g)
{
    if (!g)
        return;
    if (g->zs_ready)
        inflateEnd(&g->zs);
    for (libdeflate_decompressor *d : g->dec)
        libdeflate_free_decompressor(d);
    free(g->in);
    memory_give((int64_t)g->in_cap);
    if (g->spill) {
        free(g->spill);
        memory_give((int64_t)bgzf_max_text);
    }
    delete g;
}

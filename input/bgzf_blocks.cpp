/*
 * Finds the blocks of a BGZF file from their headers alone and decompresses any one of them on its
 * own. Listing walks the file from block to block, taking each one's length from its header and
 * its text length from its last four bytes, so nothing is inflated. An entry from that list is
 * then enough to read and check its block. Reads go by offset and leave the descriptor's position
 * alone.
 */
#include "input/bgzf_blocks.h"

#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/memory.h"

namespace {


// Reads up to n bytes at offset at; the count, or -1 on a failed read.
ssize_t read_at(int fd, void *buf, size_t n, int64_t at)
{
    // A short read is continued, so a count below n means the end of the file was reached.
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, (char *)buf + got, n - got, at + (int64_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

}  // namespace

size_t bgzf_bc_bytes(const unsigned char *p, size_t xlen)
{
    for (size_t x = 12; x + 4 <= 12 + xlen;) {
        size_t slen = p[x + 2] | p[x + 3] << 8;
        // BC stores the block's length less one: bytes 0x1b 0x00 are 27, a block of 28 bytes.
        if (p[x] == 'B' && p[x + 1] == 'C' && slen == 2 && x + 6 <= 12 + xlen)
            return (size_t)(p[x + 4] | p[x + 5] << 8) + 1;
        x += 4 + slen;
    }
    return 0;
}

int64_t bgzf_block_bytes(const unsigned char *p, size_t n)
{
    if (n < 12)
        return -1;
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || p[3] != 4)
        return 0;
    size_t xlen = p[10] | p[11] << 8;
    if (n < 12 + xlen)
        return -1;
    size_t total = bgzf_bc_bytes(p, xlen);
    // A length too small for the header and the 8-byte trailer counts as no BGZF, which keeps
    // later subtractions from wrapping.
    return total >= 12 + xlen + 8 ? (int64_t)total : 0;
}

bool starts_bgzf(int fd)
{
    unsigned char head[64];
    ssize_t n = read_at(fd, head, sizeof head, 0);
    return n > 0 && bgzf_block_bytes(head, (size_t)n) > 0;
}

bool list_bgzf_blocks(int fd, int64_t size, std::vector<bgzf_entry> *blocks, int64_t *counted)
{
    blocks->clear();
    *counted = 0;
    // The headers are read a few megabytes at a time; a block cut by a read is read again whole.
    constexpr size_t chunk = 4 << 20;
    std::vector<unsigned char> buf;
    try {
        buf.resize(chunk);
    } catch (const std::bad_alloc &) {
        return false;
    }
    int64_t base = 0, at = 0;
    size_t have = 0;
    uint32_t last_text = 1;
    while (at < size) {
        // Refills unless a block of the largest size fits in what is left of the buffer, or the
        // buffer already reaches the file's end.
        size_t off = (size_t)(at - base);
        // A whole block in the buffer, or the rest of the file.
        if (off + bgzf_block_size > have && base + (int64_t)have < size) {
            ssize_t n = read_at(fd, buf.data(), chunk, at);
            if (n <= 0)
                return false;
            base = at, have = (size_t)n, off = 0;
        }
        int64_t total = bgzf_block_bytes(buf.data() + off, have - off);
        if (total <= 0 || (int64_t)(have - off) < total)
            return false;
        bgzf_entry e;
        e.at = at, e.size = (uint32_t)total, e.text = bgzf_le32(buf.data() + off + total - 4);
        if (e.text > bgzf_block_text)
            return false;
        if (blocks->size() == blocks->capacity()) {
            // Room doubles from 1024 entries, and is counted before it is reserved.
            int64_t more = (int64_t)(std::max<size_t>(1024, blocks->capacity()) * sizeof(bgzf_entry));
            if (!memory_take(more))
                return false;
            *counted += more;
            try {
                blocks->reserve(blocks->capacity() + (size_t)more / sizeof(bgzf_entry));
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        blocks->push_back(e);
        last_text = e.text;
        at += total;
    }
    return !blocks->empty() && last_text == 0;
}

bool inflate_bgzf_block(int fd, const bgzf_entry &b, unsigned char *scratch, char *out, libdeflate_decompressor *d)
{
    if (b.size > bgzf_block_size || read_at(fd, scratch, b.size, b.at) != (ssize_t)b.size)
        return false;
    size_t xlen = scratch[10] | scratch[11] << 8, data = 12 + xlen;
    if (data + 8 > b.size)
        return false;
    size_t in_used = 0, out_len = 0;
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(d, scratch + data, b.size - data - 8, out, b.text, &in_used, &out_len);
    // The deflate data must end exactly at the trailer and give exactly the listed length; the CRC
    // is compared only then.
    return r == LIBDEFLATE_SUCCESS && in_used == b.size - data - 8 && out_len == b.text &&
           libdeflate_crc32(0, out, out_len) == bgzf_le32(scratch + b.size - 8);
}

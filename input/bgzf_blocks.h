// A BGZF file as a list of its blocks, each of which can be decompressed on its own: what lets a
// BGZF text table be read by position, a stretch of each sample's numbers at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_decompressor;

// One block: where its compressed bytes lie in the file, and how much text they hold.
struct bgzf_entry {
    int64_t at = 0;         // offset of the block in the file
    uint32_t size = 0;      // its bytes, header and trailer included
    uint32_t text = 0;      // bytes of text it holds, at most 64 KiB
};

constexpr size_t bgzf_block_text = 65536;  // the most text a block holds
constexpr size_t bgzf_block_size = 65536;  // the most bytes a block takes

// A little-endian 32-bit field, as BGZF stores its CRC and its text's length.
inline uint32_t bgzf_le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The block's total bytes that the BC field of the gzip header at p gives (the header's xlen
// bytes of extra fields all there), or 0 where it has no BC field.
size_t bgzf_bc_bytes(const unsigned char *p, size_t xlen);

// The total bytes of the BGZF block whose header is at p, n bytes of it readable: 0 when it is not
// one, -1 when more bytes are needed to tell.
int64_t bgzf_block_bytes(const unsigned char *p, size_t n);

// True when the file at fd begins with a BGZF block (a gzip member with the BC field).
bool starts_bgzf(int fd);

// Lists the blocks of the BGZF file at fd, of size bytes, into *blocks; false when the file is not
// BGZF throughout, or is damaged or cut short (its last block must be the empty one that ends BGZF
// data), or the list does not fit in memory (*counted gets the bytes it took from the memory
// account either way, which the caller gives back).
bool list_bgzf_blocks(int fd, int64_t size, std::vector<bgzf_entry> *blocks, int64_t *counted);

// Decompresses block b of the file at fd into out (room for b.text bytes), checking its CRC;
// scratch holds bgzf_block_size bytes. False on a failed read or damaged data.
bool inflate_bgzf_block(int fd, const bgzf_entry &b, unsigned char *scratch, char *out, libdeflate_decompressor *d);

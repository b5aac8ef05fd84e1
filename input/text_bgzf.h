// The BGZF side of a text table read by position (input/text_blocks): the first pass over its
// blocks, and each sample's window filled from the blocks that follow it.
#pragma once
#include <vector>

#include "input/shape.h"
#include "input/text_windows.h"

// What one thread needs to decompress a block: room for its compressed bytes and a decompressor.
struct bgzf_scratch {
    unsigned char *in = nullptr;
    libdeflate_decompressor *d = nullptr;
};

// Bytes a scratch takes, with a block's text beside it, counted for each thread that may hold one.
constexpr int64_t bgzf_scratch_bytes = 192 << 10;

bool make_scratch(bgzf_scratch *s);
void free_scratch(bgzf_scratch *s);

// open_text_blocks for a BGZF file, read from its start.
bool open_bgzf_text_blocks(int fd, text_block_reader *t);

// Moves the unread bytes of sample w's window to its start and adds the text of the blocks that
// follow, as many as fit; false on a failed read or damaged data.
bool refill_bgzf(const text_block_reader *t, sample_window *w, char *buf, bgzf_scratch *s);

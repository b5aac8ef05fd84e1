// The BGZF side of a text table read by position (input/text_blocks): the first pass over its
// blocks, and each sample's window filled from the blocks that follow it.
#pragma once
#include <vector>

#include "input/shape.h"
#include "input/text_blocks.h"

// What one thread needs to decompress a block: room for its compressed bytes and a decompressor.
struct bgzf_scratch {
    unsigned char *in = nullptr;
    libdeflate_decompressor *d = nullptr;
};

// Bytes a scratch takes, with a block's text beside it, counted for each thread that may hold one.
constexpr int64_t bgzf_scratch_bytes = 192 << 10;

bool make_scratch(bgzf_scratch *s);
void free_scratch(bgzf_scratch *s);

// Shared with the plain file's reader: the table's lines from the counts of its pieces in file
// order, as the held table counts them (its line feeds, and a last line of words after the last),
// and in word0 the number of each piece's first word (np + 1 of them, the last all the words);
// false where the words cannot fill the lines at the first line's fields each.
bool lines_of_pieces(const piece_count *pc, int64_t np, text_block_reader *t, std::vector<int64_t> *word0);

// Also shared: each sample's window of window_bytes, its memory taken from the account first;
// false where it does not fit.
bool make_windows(text_block_reader *t, size_t window_bytes);

// open_text_blocks for a BGZF file, read from its start.
bool open_bgzf_text_blocks(int fd, text_block_reader *t);

// Moves the unread bytes of sample w's window to its start and adds the text of the blocks that
// follow, as many as fit; false on a failed read or damaged data.
bool refill_bgzf(const text_block_reader *t, sample_window *w, char *buf, bgzf_scratch *s);

// What the readers of a text table by position share, plain or BGZF: each sample's window of the
// file, and the first pass's counts turned into the table's lines and each sample's first word.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/bgzf_blocks.h"
#include "input/shape.h"
#include "input/source.h"

// One sample's stretch of the file: bytes [b, e) of buf hold the file from offset `at` on.
struct sample_window {
    int64_t at = 0;
    size_t b = 0, e = 0;
    bool ended = false;  // the file ends within the buffer
    int64_t next_block = 0;  // BGZF: the block whose text comes after the buffer's
};

struct text_block_reader {
    byte_source src;
    int fd = -1;
    int64_t size = 0;
    int64_t lines = 0, cols = 0;   // as the held table's report lines give them
    std::vector<sample_window> win;
    std::vector<char> bufs;        // each sample's buffer, window_bytes apiece
    size_t window_bytes = 0;
    bool bgzf = false;
    std::vector<bgzf_entry> blocks;  // BGZF: every block of the file
    int64_t counted = 0;           // bytes of the windows and blocks taken from the run's memory account
};

// The table's lines from the counts of its pieces in file order, as the held table counts them (its
// line feeds, and a last line of words after the last), and in word0 the number of each piece's
// first word (np + 1 of them, the last all the words); false where the words cannot fill the lines
// at the first line's fields each.
bool lines_of_pieces(const piece_count *pc, int64_t np, text_block_reader *t, std::vector<int64_t> *word0);

// Each sample's window of window_bytes, its memory taken from the account first; false where it
// does not fit.
bool make_windows(text_block_reader *t, size_t window_bytes);


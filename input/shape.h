// The shape count of a text table: words, line feeds and the first line's fields of a stretch of
// text, counted without reading a number.
#pragma once
#include <cstdint>

// What counting learns of one piece of a window, where the piece stands in the file, and what
// parsing it found.
struct piece_count {
    int64_t words = 0;        // words starting in the piece
    int64_t lfs = 0;
    int64_t words_after_lf = 0;  // words starting after the piece's last LF
    // Filled before parsing: where the piece stands in the whole file.
    int64_t word0 = 0, line0 = 0, field0 = 0;
    // Filled by parsing.
    int64_t bad_word = -1, bad_line = 0, bad_field = 0;
};

// Counts the words, line feeds and words after the last line feed in [b, e) into words, lfs and
// words_after_lf; b[-1] is readable.
void count_piece(const char *b, const char *e, piece_count *pc);

// The start of word k (from 0) of those starting in [b, e), as count_piece counts them; e when
// there are fewer. b[-1] is readable.
const char *nth_word_start(const char *b, const char *e, int64_t k);

// Where counting the first line's fields stands across windows.
struct first_line_count {
    bool done = false;      // its line feed has been seen
    bool in_field = false;  // the last byte counted lies in a field
};

// Adds the first line's fields starting in [b, e) to *count (space and tab separate them), until
// its line feed; returns where it stopped, the line feed or e.
const char *count_first_line(const char *b, const char *e, first_line_count *f, int64_t *count);

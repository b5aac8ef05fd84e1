// The parser of a text table: the words of a window read as numbers into the table's cells,
// piece by piece, with the line and field of the first word that is not a number.
#pragma once
#include <cstddef>
#include <vector>

#include "input/shape.h"

// Parses the pc->words words of the piece starting at b into cells[pc->word0...], the piece
// counted and placed already; the window ends at limit, whose last byte is whitespace, and at least
// 128 readable bytes follow it. Stops at the first unreadable word, noted in pc->bad_*.
void parse_piece(const char *b, const char *limit, float *cells, piece_count *pc);

// parse_piece for a whole window [b, limit) not counted yet, on one thread: fills in the count as
// it parses, the window counted anew after an unreadable word. Cells must have room for the most
// words the window can hold, a word and a space in every two bytes.
void parse_counting(const char *b, const char *limit, float *cells, piece_count *pc);

// Floats of scratch that one thread needs to parse a piece of `piece` bytes with count_and_parse.
size_t piece_scratch_floats(size_t piece);

// Counts and parses the window [data, data + n_eff) in pieces of `piece` bytes on the pool, each
// piece in one pass, into scratch (pool_size() slots of piece_scratch_floats(piece) floats), then
// into its place; (*pcs)[0] holds where the window stands in the file, and every piece comes back
// counted, placed and parsed. Cells must have room as for parse_counting.
void count_and_parse(const char *data, size_t n_eff, size_t piece, float *cells, float *scratch,
                     std::vector<piece_count> *pcs);

// A text table read a block of SNPs at a time by position, for runs that never hold it: its
// numbers fill the samples in order whatever its line breaks, so sample i's start at word
// i * cols; a first pass over the file finds where each sample starts, then every block is parsed
// from each sample's place, read into a small buffer of its own. A plain regular file is read so
// (the first pass over its mapping), and a BGZF one through its blocks, each decompressed on its
// own; anything else is held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/text_windows.h"

// Counts the shape of the plain or BGZF text table at fd as the held reading does and finds every
// sample's first word; false when it is not such a file, cannot be mapped, decompressed or
// counted, holds fewer words than its lines times its first line's fields, or its windows do not
// fit in memory. A plain table's windows are of window_bytes where that is given (the tests make
// them small), else sized to the table; a BGZF table's always hold a block's text.
bool open_text_blocks(int fd, text_block_reader *t, size_t window_bytes = 0);

// Reads the next nb_snps SNPs of every sample into cells, sample r's at cells + r * stride; false
// when a word is not a number, is longer than a window, or the file cannot be read.
bool read_text_block(text_block_reader *t, float *cells, int64_t stride, int64_t nb_snps);

// Gives back all that the reader holds.
void close_text_blocks(text_block_reader *t);

// True when fd holds gzip data that is not BGZF (one stream of gzip, or several): it can only be
// read once in order, never by position.
bool gzip_not_bgzf(int fd);

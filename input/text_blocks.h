// A plain text table read a block of SNPs at a time by position, for runs that never hold it:
// its numbers fill the samples in order whatever its line breaks, so sample i's start at word
// i * cols; a first pass finds where each sample starts, then every block is parsed from each
// sample's place. Only a plain regular file can be read so; anything else is held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/source.h"

struct text_block_reader {
    byte_source src;
    mapped_text m;
    bool mapped = false;
    int64_t lines = 0, cols = 0;      // as the held table's report lines give them
    std::vector<const char *> at;     // each sample's next word
    std::vector<size_t> dropped;      // each sample's pages before this offset are out of memory
    int64_t counted = 0;              // bytes of at and dropped taken from the run's memory account
};

// Maps the plain text table at fd, counts its shape and finds every sample's first word; false
// when it is not such a file, cannot be mapped or counted, or holds fewer words than its lines
// times its first line's fields.
bool open_text_blocks(int fd, text_block_reader *t);

// Reads the next nb_snps SNPs of every sample into cells, sample r's at cells + r * stride; false
// when a word is not a number.
bool read_text_block(text_block_reader *t, float *cells, int64_t stride, int64_t nb_snps);

// Gives back all that the reader holds.
void close_text_blocks(text_block_reader *t);

// Compressed inputs: gzip streams (one member or several) and BGZF, decoded as they are read.
#pragma once
#include <sys/types.h>

#include <cstddef>

struct byte_source;

// True when the first n bytes of an input begin a gzip stream (BGZF is one too).
bool gzip_magic(const unsigned char *p, size_t n);

struct gz_reader;

// Starts decoding the compressed bytes of raw; head holds the first n of them, already taken from it.
gz_reader *gz_open(byte_source *raw, const char *head, size_t n);

// Fills buf with up to len decompressed bytes, less than len only at the end of the data; 0 at its
// end, -1 on a failed read (raw->err) or on damaged or cut data (raw->corrupt set, raw->err EIO).
ssize_t gz_fill(gz_reader *g, char *buf, size_t len);

void gz_close(gz_reader *g);


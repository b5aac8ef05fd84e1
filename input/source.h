// The bytes of an input, read once from start to end, whatever the input is.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct source_extra;

// An open input. A regular file is read in parallel pieces up to the size it had when opened;
// anything else (a pipe, a file without size) as one stream.
struct byte_source {
    int fd = -1;
    bool regular = false;
    int64_t size = 0;    // of a regular file, when opened
    int64_t offset = 0;  // next byte of the file to read
    int err = 0;         // errno of a failed read
    bool corrupt = false;
    source_extra *extra = nullptr;  // a stream's first bytes or a decoder; none for a plain regular file
};

// Prepares fd for reading from its current position, recognising gzip and BGZF by their first
// bytes; never fails (errors surface on reading). Pair it with source_close.
void source_open(int fd, byte_source *s);

// Fills buf with up to len bytes, using the pool threads for regular files; returns the number
// of bytes, less than len only at the end of the input, 0 at its end, -1 on error (s->err set).
ssize_t source_fill(byte_source *s, char *buf, size_t len);

// Reads up to len of the source's own bytes, as they are stored, before any decompression.
ssize_t source_read_raw(byte_source *s, char *buf, size_t len);

// Releases what the source holds; the descriptor stays open.
void source_close(byte_source *s);

// A plain regular file's text from where the descriptor stands, mapped where it lies in the page
// cache instead of copied out of it: text[-1] reads as a space, text[len] and the pad bytes after
// it are readable and may be written (privately). Null when the input is not a plain regular file
// at a page boundary, or cannot be mapped; then it is read with source_fill.
struct mapped_text {
    char *text = nullptr;
    size_t len = 0;
    char *region = nullptr;  // the whole mapping, a page before the text and the pad after it
    size_t region_len = 0;
    char *file_map = nullptr;  // the file's part of it
    size_t file_len = 0;
    int64_t accounted = 0;  // taken from the memory account for the pages in memory at a time
};
// The reading keeps at most `resident` bytes of the text in memory at a time (see
// source_unmap_before), which are taken from the memory account as a window of theirs would be;
// false, nothing mapped, when they cannot be.
bool source_map(byte_source *s, size_t pad, size_t resident, mapped_text *m);

// Drops the pages of the mapped text before text + upto from memory, in steps of source_drop_step
// bytes; they read the same again.
constexpr size_t source_drop_step = 8u << 20;
void source_unmap_before(mapped_text *m, size_t upto, size_t *dropped);

// Ends the mapping and leaves the source past the mapped text, for whatever the file gained since.
void source_unmap(byte_source *s, mapped_text *m);

// The line (without its line feed) printed before the process ends with status 1 when a mapped
// file shrinks under its reading, as another program truncating it would make it; the line stays
// the caller's.
void source_on_vanished(const char *line);

// An output file as the writers fill it: its descriptor or a sink, and the blocks reserved ahead.
#pragma once
#include <cstddef>
#include <cstdint>

// An open output; failed is set by the first write that does not complete.
struct out_file {
    int fd = -1;
    bool failed = false;
    // A regular file gets its blocks reserved a stretch ahead of the writes: reserving is 0 until
    // the first write decides, then 1 while it goes on, -1 once it has stopped or never applied.
    int reserving = 0;
    int64_t end = 0;          // the file offset the writes have reached, while reserving
    int64_t reserved_to = 0;  // the blocks before this offset are reserved
    // Where set, the bytes go to sink(sink_ctx, ...) instead of fd (a library's writer, or
    // nowhere); false from it fails the output.
    bool (*sink)(void *sink_ctx, const char *p, size_t n) = nullptr;
    void *sink_ctx = nullptr;
    // Where set, hears each task's bytes once the sink has taken them, with the marks the format
    // made beside them (merge/vcf_index.h).
    void (*note)(void *sink_ctx, const char *p, size_t n, const char *marks, size_t nb_marks) = nullptr;
};

// Writes all n bytes at p to f's sink or descriptor, unless f has failed; a write that does not
// complete sets f->failed, and nothing is written after it.
void out_write(out_file *f, const char *p, size_t n);

// Gives back the blocks reserved past the last write, so that the file holds no more than its bytes.
void out_release_reserved(out_file *f);

// Closes the output; false if it had failed or the close reports an error.
bool close_out(out_file *f);

// Test fixtures' writes to files and pipes.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all n bytes, or as many as a reader that goes away lets through.
inline void write_fully(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // the reader has gone; what it read is what counts
        p += (size_t)w;
        n -= (size_t)w;
    }
}

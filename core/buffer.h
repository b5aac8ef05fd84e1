// Growable byte buffers that the formatting threads fill, their growth taken from the run's memory
// account.
#pragma once
#include <cstddef>

// A growable byte buffer.
struct text_buf {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    bool borrowed = false;  // data lies in memory the buffer does not own; growing gives it its own
    bool failed = false;    // it could not grow: what it holds since is to be thrown away
};

// Grows b so that n more bytes fit, taking the growth from the run's memory account. When it
// cannot, sets b->failed and empties b instead, into its own memory or, for n up to 16 KiB, a
// scratch area: the caller's writes then land where nothing reads them, and it stops no thread.
void grow_buf(text_buf *b, size_t n);

// Frees what a buffer owns and gives it back to the account; it is then empty.
void free_buf(text_buf *b);

// Makes room for n more bytes.
inline void reserve_more(text_buf *b, size_t n)
{
    if (b->cap - b->len < n)
        grow_buf(b, n);
}

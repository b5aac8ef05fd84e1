// The reading window of a text table: the input read in rounds, each round's text ending where a
// word ends and the word cut at its end carried into the next round. A plain file is read where it
// lies in the page cache; anything else, or what a file gains while it is read, through a window.
#pragma once
#include <cstddef>
#include <cstdint>

#include "input/source.h"

struct text_window {
    int fd = -1;
    byte_source src;
    mapped_text in_place;  // the plain file, while it is read where it lies
    bool mapped = false;   // rounds come from in_place, else from buf
    bool eof = false;      // the round up to the input's end has been read
    char *buf = nullptr;   // buf[0] a space before the text, pad bytes after the window
    size_t buf_size = 0;
    size_t window = 0;     // the most bytes of one round
    size_t piece = 0;      // bytes a thread takes of a round at a time
    size_t carry = 0;      // bytes after the last round's text, the start of the next
    size_t consumed = 0;   // of the mapped text: bytes before the next round
    size_t dropped = 0;    // of the mapped text: bytes whose pages were given back
    // Why reading stopped before the end, if it did:
    int err = 0;
    bool corrupt = false;        // with err: compressed data that is damaged or cut short
    bool out_of_memory = false;  // with err ENOMEM: no window could be had
};

// One round's text: [data, data + len) ends with whitespace, or at the input's end, where
// data[len] is a space; data[-1] is readable, and at least 128 readable bytes follow data + len.
struct window_round {
    char *data = nullptr;
    size_t len = 0;
    size_t size = 0;             // len and the word cut at the round's end
    bool word_too_wide = false;  // one word filled the window, which could not widen: len takes it as it is
};

// Opens fd for reading from where it stands, the window sized for nb_threads threads; false, w->err
// set, when no window could be had. Pair it with window_close.
bool window_open(int fd, int nb_threads, text_window *w);

// Reads the next round into *r, once w->eof is false. With widen, a word that fills the window
// widens it; else the round takes the window as it is. False, w->err set, on a failed read.
bool window_read(text_window *w, bool widen, window_round *r);

// Moves past the round's text: the rest of it starts the next round; the pages of a mapped file
// already read are given back.
void window_advance(text_window *w, const window_round *r);

// Ends the reading, the window kept for the next table to read into memory already filled.
void window_close(text_window *w);

// Gives back the window that window_close kept.
void window_drop_kept();

#include "input/window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "input/numbers.h"

namespace {

// Pad bytes after the data let words be read 8 at a time.
constexpr size_t pad = 256;

char *spare_window = nullptr;  // the last table's reading window, kept for the next
size_t spare_size = 0;

void keep_window(char *buf, size_t size)
{
    window_drop_kept();
    spare_window = buf;
    spare_size = size;
}

// The window of a stream, and of what a mapped file gains while it is read (or a word wider
// than its window). Mapped rather than allocated: its pages are first touched by the parallel
// reads, not zeroed by one thread. Under a tight memory limit a smaller window reads the same
// text in more rounds. The last table's window serves again when it is large enough: the
// second table then reads into memory already filled, not into fresh pages. What it still
// holds past each read is no different from what a window holds after its first round.
bool take_window(text_window *w)
{
    if (spare_window && spare_size >= w->window + 2 + pad) {
        w->buf = spare_window;
        w->buf_size = spare_size;
        spare_window = nullptr;
    }
    window_drop_kept();
    while (!w->buf) {
        w->buf_size = w->window + 2 + pad;
        void *m = map_counted(w->buf_size);
        if (m) {
            w->buf = (char *)m;
            // As for the tables: with huge pages, filling the window and giving it back at the end
            // cost a few milliseconds less for every table, which small tables notice.
            advise_huge_pages(w->buf, w->buf_size, w->buf_size);
            break;
        }
        if (w->window <= (64u << 10)) {
            w->out_of_memory = true;
            w->err = ENOMEM;
            return false;
        }
        w->window /= 2;
    }
    w->piece = std::min(w->piece, w->window);
    w->buf[0] = ' ';
    return true;
}

// Reads on from the unread part of the mapped text, its carry included, in a window.
bool to_window(text_window *w)
{
    int64_t at = w->src.offset + (int64_t)w->consumed;
    source_unmap(&w->src, &w->in_place);
    w->src.offset = at;
    w->mapped = false;
    w->carry = 0;
    if (lseek(w->fd, at, SEEK_SET) != at) {
        w->err = errno ? errno : EIO;
        return false;
    }
    return take_window(w);
}

// Doubles the window for a word that fills it; false when there is no room.
bool widen_window(text_window *w)
{
    void *m = remap_counted(w->buf, w->buf_size, w->window * 2 + 2 + pad);
    if (!m)
        return false;
    w->buf = (char *)m;
    w->buf_size = w->window * 2 + 2 + pad;
    w->window *= 2;
    return true;
}

// Reads the next round's bytes after the carry: their number, 0 at the input's end, -1 with
// w->err set on a failed read. A mapped file that grew since it was opened is read on in a window.
ssize_t fill_round(text_window *w)
{
    if (w->mapped) {
        ssize_t got = (ssize_t)std::min(w->window - w->carry, w->in_place.len - w->consumed - w->carry);
        char c;
        if (got > 0 || pread(w->fd, &c, 1, w->src.offset + (int64_t)w->in_place.len) != 1)
            return got;
        if (!to_window(w))
            return -1;
    }
    ssize_t got = source_fill(&w->src, w->buf + 1 + w->carry, w->window - w->carry);
    if (got < 0) {
        w->err = w->src.err ? w->src.err : EIO;
        w->corrupt = w->src.corrupt;
    }
    return got;
}

}  // namespace

bool window_open(int fd, int nb_threads, text_window *w)
{
    *w = text_window{};
    w->fd = fd;
    source_open(fd, &w->src);
    size_t nt = (size_t)nb_threads;
    // One thread keeps a small window in its caches between counting and parsing; many gain
    // from fewer, larger rounds, each ending in a wait for the slowest piece.
    w->window = nt == 1 ? 2u << 20 : std::clamp<size_t>(nt * (4u << 20), 16u << 20, 64u << 20);
    // A plain file smaller than the window needs no more than itself (and it grows if the file does).
    if (w->src.regular && !w->src.extra && w->src.size - w->src.offset < (int64_t)w->window)
        w->window = (size_t)std::max<int64_t>(64 << 10, w->src.size - w->src.offset + 1);
    w->piece = std::max<size_t>(64u << 10, w->window / (nt * 4));
    // A plain regular file is read where it lies in the page cache: copying it into a window cost
    // more CPU time than the mapping, and the window's fresh pages more again. Its pages in memory
    // are counted as a window's would be.
    w->mapped = source_map(&w->src, pad, w->window + source_drop_step + (2u << 20), &w->in_place);
    return w->mapped || take_window(w);
}

bool window_read(text_window *w, bool widen, window_round *r)
{
    for (;;) {
        ssize_t got = fill_round(w);
        if (got < 0)
            return false;
        char *data = w->mapped ? w->in_place.text + w->consumed : w->buf + 1;
        size_t n = w->carry + (size_t)got, n_eff = n;
        *r = window_round{};
        if (got == 0) {
            w->eof = true;
            data[n] = ' ';  // ends the last word
        } else {
            while (n_eff > 0 && !is_space((unsigned char)data[n_eff - 1]))
                n_eff--;
            if (n_eff == 0 && widen) {
                // One word fills the window: widen it and read on. A mapped file's word is read
                // into a window too, so that a word too large for memory is found as before.
                if (w->mapped) {
                    if (!to_window(w))
                        return false;
                    continue;
                }
                if (widen_window(w)) {
                    w->carry = n;
                    continue;
                }
                // No room for the word: the table cannot be held, but its shape can still be
                // counted, taking the window as it is.
                r->word_too_wide = true;
            }
            if (n_eff == 0)
                n_eff = n;
        }
        r->data = data;
        r->len = n_eff;
        r->size = n;
        return true;
    }
}

void window_advance(text_window *w, const window_round *r)
{
    w->carry = r->size - r->len;
    if (w->mapped) {
        w->consumed += r->len;
        // What is read is not kept: the file's pages would count as the run's memory.
        if (w->consumed > 0)  // the byte before the next word stays: the parser reads it
            source_unmap_before(&w->in_place, w->consumed - 1, &w->dropped);
    } else {
        memmove(r->data, r->data + r->len, w->carry);
    }
}

void window_close(text_window *w)
{
    source_unmap(&w->src, &w->in_place);
    source_close(&w->src);
    if (w->buf)
        keep_window(w->buf, w->buf_size);
    w->buf = nullptr;
}

void window_drop_kept()
{
    if (spare_window)
        unmap_counted(spare_window, spare_size);
    spare_window = nullptr;
    spare_size = 0;
}

#include "input/text_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "core/pool.h"
#include "input/inflate.h"
#include "input/numbers.h"
#include "input/shape.h"
#include "input/text_bgzf.h"

namespace {

constexpr size_t page = 4096;

// The pieces the first pass counts side by side, each dropped from memory once counted: some
// megabytes each, so that the pieces under way stay few.
int64_t nb_pieces(size_t len) { return std::clamp<int64_t>((int64_t)(len >> 23), 1, 1 << 14); }

// Refills sample w's window with the file from where its next word starts; false on a failed read.
bool refill(const text_block_reader *t, sample_window *w, char *buf)
{
    size_t keep = w->e - w->b;
    memmove(buf, buf + w->b, keep);
    w->at += (int64_t)w->b;
    w->b = 0, w->e = keep;
    while (w->e < t->window_bytes && !w->ended) {
        ssize_t n = pread(t->fd, buf + w->e, t->window_bytes - w->e, w->at + (int64_t)w->e);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            w->ended = true;
        w->e += (size_t)n;
    }
    return true;
}

// Refills sample w's window with the file from p on, a place in its buffer buf.
bool refill_from(const text_block_reader *t, sample_window *w, char *buf, const char *p, bgzf_scratch *s)
{
    w->b = (size_t)(p - buf);
    return t->bgzf ? refill_bgzf(t, w, buf, s) : refill(t, w, buf);
}

// Finds the sample's next word, [*p, *q), whole in its window with the byte after it (or the
// file's end there): a window that ends in blanks is refilled until a word starts, however long
// the run, and one that ends in a word is refilled from that word. False on a failed read or a
// word longer than the window.
bool next_word(const text_block_reader *t, sample_window *w, char *buf, bgzf_scratch *s, const char **p,
               const char **q)
{
    // A refill from the window's end moves it on, by a window (a plain file) or a block at least
    // (BGZF), or to the file's end: a run of any length ends.
    *p = skip_spaces(buf + w->b, buf + w->e);
    while (*p == buf + w->e && !w->ended) {
        if (!refill_from(t, w, buf, *p, s))
            return false;
        *p = skip_spaces(buf + w->b, buf + w->e);
    }
    *q = word_end(*p, buf + w->e);
    if (*q == buf + w->e && !w->ended) {
        if (!refill_from(t, w, buf, *p, s))
            return false;
        *p = buf + w->b, *q = word_end(*p, buf + w->e);
        if (*q == buf + w->e && !w->ended)
            return false;  // a word longer than the window
    }
    return true;
}

// Parses the next n numbers of the sample whose window is w, over buf, into out.
bool read_sample(const text_block_reader *t, sample_window *w, char *buf, float *out, int64_t n, bgzf_scratch *s)
{
    for (int64_t x = 0; x < n; x++) {
        const char *p, *q;
        if (!next_word(t, w, buf, s, &p, &q) || p == q || !parse_number(p, q, &out[x]))
            return false;
        w->b = (size_t)(q - buf);
    }
    return true;
}

// The smallest window of a plain table's sample, which holds many of its numbers still.
constexpr size_t min_window = 4 << 10;

bool open_plain_text_blocks(int fd, text_block_reader *t, size_t window_bytes)
{
    source_open(fd, &t->src);
    if (!t->src.regular || t->src.size <= 0)
        return false;
    mapped_text m;
    if (!source_map(&t->src, 64, (size_t)std::min<int64_t>(t->src.size, (int64_t)pool_size() << 24), &m))
        return false;
    const char *text = m.text;
    size_t len = m.len;
    first_line_count f;
    count_first_line(text, text + len, &f, &t->cols);
    // Words and line feeds of every piece, side by side; then where each sample's first word is.
    int64_t np = nb_pieces(len);
    std::vector<piece_count> pc((size_t)np);
    std::vector<size_t> b((size_t)np + 1);
    for (int64_t k = 0; k <= np; k++)
        b[(size_t)k] = (size_t)((__int128)len * k / np);
    auto drop = [&](int64_t k) {
        size_t from = (size_t)(text + b[(size_t)k] - m.file_map + page - 1) / page * page;
        size_t to = (size_t)(text + b[(size_t)k + 1] - m.file_map) / page * page;
        if (to > from)
            madvise(m.file_map + from, to - from, MADV_DONTNEED);
    };
    parallel_for(np, [&](int64_t k) {
        count_piece(text + b[(size_t)k], text + b[(size_t)k + 1], &pc[(size_t)k]);
        drop(k);
    });
    std::vector<int64_t> word0;
    bool ok = lines_of_pieces(pc.data(), np, t, &word0);
    // Each sample's window holds a few blocks' words of its row; a word longer than that is held.
    if (ok && !window_bytes) {
        window_bytes = (size_t)std::clamp<int64_t>((int64_t)len / t->lines / 16, 16 << 10, 64 << 10);
        // Short of memory, smaller windows: more reads of each sample's row, the rest of the
        // stream's memory left to its blocks, which are planned once the tables are open.
        while (window_bytes > min_window && t->lines * (int64_t)window_bytes > memory_left() / 2)
            window_bytes /= 2;
    }
    ok = ok && make_windows(t, window_bytes);
    if (ok) {
        parallel_for(np, [&](int64_t k) {
            // The samples whose first word starts in this piece.
            int64_t first = (word0[(size_t)k] + t->cols - 1) / t->cols, w = word0[(size_t)k];
            const char *p = text + b[(size_t)k], *e = text + b[(size_t)k + 1];
            for (int64_t i = first; i < t->lines && i * t->cols < word0[(size_t)k + 1]; i++) {
                // w: the number of the next word starting at p or after it.
                p = nth_word_start(p, e, i * t->cols - w);
                w = i * t->cols + 1;
                t->win[(size_t)i].at = (int64_t)(p - text) + t->src.offset;
                p++;
            }
            drop(k);
        });
    }
    // The blocks are read from the file itself, each sample's into its window.
    source_unmap(&t->src, &m);
    t->fd = fd;
    return ok;
}

}  // namespace

bool open_text_blocks(int fd, text_block_reader *t, size_t window_bytes)
{
    if (starts_bgzf(fd))
        return open_bgzf_text_blocks(fd, t);
    // Each thread of the first pass holds up to 16 MiB of the mapped file: short of memory, the
    // pass runs on fewer threads.
    const int threads = pool_size();
    pool_limit((int)std::clamp<int64_t>(memory_left() / 2 / (16 << 20), 1, threads));
    bool ok = open_plain_text_blocks(fd, t, window_bytes);
    pool_limit(threads);
    return ok;
}

bool read_text_block(text_block_reader *t, float *cells, int64_t stride, int64_t nb_snps)
{
    std::atomic<bool> bad{false};
    const int64_t per = std::max<int64_t>(1, t->lines / (4 * (int64_t)pool_size()));
    parallel_for((t->lines + per - 1) / per, [&](int64_t k) {
        bgzf_scratch s;
        bool ok = !t->bgzf || make_scratch(&s);
        for (int64_t i = k * per; ok && i < std::min(t->lines, (k + 1) * per) && !bad.load(std::memory_order_relaxed); i++)
            ok = read_sample(t, &t->win[(size_t)i], t->bufs.data() + (size_t)i * t->window_bytes, cells + i * stride,
                             3 * nb_snps, &s);
        if (!ok)
            bad.store(true);
        free_scratch(&s);
    });
    return !bad.load();
}

void close_text_blocks(text_block_reader *t)
{
    source_close(&t->src);
    std::vector<sample_window>().swap(t->win);
    std::vector<char>().swap(t->bufs);
    std::vector<bgzf_entry>().swap(t->blocks);
    memory_give(t->counted);
    t->counted = 0;
}

bool gzip_not_bgzf(int fd)
{
    unsigned char head[2];
    return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && gzip_magic(head, sizeof head) && !starts_bgzf(fd);
}

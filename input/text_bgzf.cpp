#include "input/text_bgzf.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/pool.h"
#include "input/numbers.h"
#include "input/shape.h"

namespace {

// Blocks a task of the first pass counts, one after the other: some 4 MiB of text.
constexpr int64_t group_blocks = 64;

// A window holds a block's text behind what is left of the last word.
constexpr size_t window_bytes = bgzf_block_text + (16 << 10);

// What the first pass finds of one block beside its words' counts.
struct block_count {
    unsigned char first = ' ', last = ' ';  // its first and last bytes, where it holds text
    unsigned char prev = ' ';  // the last byte of the text before it
    bool guessed = false;      // counted as if a space came before it: the first of its task's
};

// The first line's fields, from the first blocks on until its line feed.
bool count_first_fields(int fd, const std::vector<bgzf_entry> &blocks, bgzf_scratch *s, int64_t *cols)
{
    std::vector<char> text(bgzf_block_text + 64);
    first_line_count f;
    *cols = 0;
    for (const bgzf_entry &b : blocks) {
        if (!inflate_bgzf_block(fd, b, s->in, text.data(), s->d))
            return false;
        count_first_line(text.data(), text.data() + b.text, &f, cols);
        if (f.done)
            break;
    }
    return true;
}

// Counts every block's words and line feeds, groups of them side by side; then puts right the
// first word of each group, which may go on a word of the group before.
bool count_blocks(int fd, const std::vector<bgzf_entry> &blocks, std::vector<piece_count> *pc,
                  std::vector<block_count> *counts)
{
    const int64_t nb = (int64_t)blocks.size(), ng = (nb + group_blocks - 1) / group_blocks;
    std::atomic<bool> bad{false};
    parallel_for(ng, [&](int64_t g) {
        bgzf_scratch s;
        // The byte before each block's text stands in front of it, as counting reads it.
        char *text = (char *)malloc(bgzf_block_text + 1 + 64);
        if (!make_scratch(&s) || !text) {
            free(text), free_scratch(&s), bad.store(true);
            return;
        }
        text[0] = ' ';
        bool guessed = true;
        for (int64_t j = g * group_blocks; j < std::min(nb, (g + 1) * group_blocks) && !bad.load(); j++) {
            const bgzf_entry &b = blocks[(size_t)j];
            block_count &bc = (*counts)[(size_t)j];
            if (b.text == 0)
                continue;
            if (!inflate_bgzf_block(fd, b, s.in, text + 1, s.d)) {
                bad.store(true);
                break;
            }
            count_piece(text + 1, text + 1 + b.text, &(*pc)[(size_t)j]);
            bc.first = (unsigned char)text[1], bc.last = (unsigned char)text[b.text];
            bc.guessed = guessed, guessed = false;
            text[0] = text[b.text];
        }
        free(text);
        free_scratch(&s);
    });
    unsigned char prev = ' ';
    for (int64_t j = 0; j < nb; j++) {
        block_count &bc = (*counts)[(size_t)j];
        bc.prev = prev;
        if (blocks[(size_t)j].text == 0)
            continue;
        if (bc.guessed && !is_space(prev) && !is_space(bc.first))
            (*pc)[(size_t)j].words--;
        prev = bc.last;
    }
    return !bad.load();
}

// Places sample window w at word k of block j, whose text comes after the byte prev.
bool place_sample(const text_block_reader *t, int64_t j, int64_t k, unsigned char prev, sample_window *w, char *buf,
                  bgzf_scratch *s)
{
    const bgzf_entry &b = t->blocks[(size_t)j];
    if (!inflate_bgzf_block(t->fd, b, s->in, buf, s->d))
        return false;
    int64_t seen = 0;
    for (size_t p = 0; p < b.text; p++) {
        unsigned char before = p ? (unsigned char)buf[p - 1] : prev;
        if (!is_space((unsigned char)buf[p]) && is_space(before) && seen++ == k) {
            w->b = p, w->e = b.text, w->next_block = j + 1;
            w->ended = w->next_block == (int64_t)t->blocks.size();
            return true;
        }
    }
    return false;
}

}  // namespace

bool make_scratch(bgzf_scratch *s)
{
    s->in = (unsigned char *)malloc(bgzf_block_size);
    s->d = libdeflate_alloc_decompressor();
    return s->in && s->d;
}

void free_scratch(bgzf_scratch *s)
{
    free(s->in);
    if (s->d)
        libdeflate_free_decompressor(s->d);
    *s = bgzf_scratch{};
}

bool open_bgzf_text_blocks(int fd, text_block_reader *t)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_CUR) != 0)
        return false;
    t->fd = fd, t->bgzf = true;
    int64_t listed = 0;
    bool ok = list_bgzf_blocks(fd, (int64_t)st.st_size, &t->blocks, &listed);
    t->counted += listed;
    // The first pass's counts, and a scratch for each thread, held while the table is read.
    const int64_t nb = (int64_t)t->blocks.size();
    int64_t more = nb * (int64_t)(sizeof(block_count) + sizeof(piece_count)) +
                   ((int64_t)pool_size() + 1) * bgzf_scratch_bytes;
    if (!ok || !memory_take(more))
        return false;
    t->counted += more;
    std::vector<piece_count> pc((size_t)nb);
    std::vector<block_count> counts((size_t)nb);
    bgzf_scratch s;
    ok = make_scratch(&s) && count_first_fields(fd, t->blocks, &s, &t->cols) &&
         count_blocks(fd, t->blocks, &pc, &counts);
    free_scratch(&s);
    std::vector<int64_t> word0;
    ok = ok && lines_of_pieces(pc.data(), nb, t, &word0) && make_windows(t, window_bytes);
    if (ok) {
        // Each sample's first word: the block where it starts, and its place there.
        std::atomic<bool> bad{false};
        const int64_t per = std::max<int64_t>(1, t->lines / (4 * (int64_t)pool_size()));
        parallel_for((t->lines + per - 1) / per, [&](int64_t k) {
            bgzf_scratch ks;
            if (!make_scratch(&ks))
                bad.store(true);
            for (int64_t i = k * per; i < std::min(t->lines, (k + 1) * per) && !bad.load(); i++) {
                int64_t w = i * t->cols;
                int64_t j = std::upper_bound(word0.begin(), word0.end(), w) - word0.begin() - 1;
                if (!place_sample(t, j, w - word0[(size_t)j], counts[(size_t)j].prev, &t->win[(size_t)i],
                                  t->bufs.data() + (size_t)i * t->window_bytes, &ks))
                    bad.store(true);
            }
            free_scratch(&ks);
        });
        ok = !bad.load();
    }
    return ok;
}

bool refill_bgzf(const text_block_reader *t, sample_window *w, char *buf, bgzf_scratch *s)
{
    size_t keep = w->e - w->b;
    memmove(buf, buf + w->b, keep);
    w->b = 0, w->e = keep;
    const int64_t nb = (int64_t)t->blocks.size();
    for (; w->next_block < nb; w->next_block++) {
        const bgzf_entry &b = t->blocks[(size_t)w->next_block];
        if (t->window_bytes - w->e < b.text)
            break;
        if (!inflate_bgzf_block(t->fd, b, s->in, buf + w->e, s->d))
            return false;
        w->e += b.text;
    }
    w->ended = w->next_block == nb;
    return true;
}

#include "input/text_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include "core/memory.h"
#include "core/pool.h"
#include "input/numbers.h"
#include "input/shape.h"

namespace {

constexpr size_t page = 4096;
// Each sample's pages behind its place go back in steps of this much: a sample's row is read
// a block at a time, so many rows are in memory at once, and each step costs a call.
constexpr size_t drop_step = 32 << 10;

// The pieces the first pass counts side by side.
int64_t nb_pieces(size_t len) { return std::clamp<int64_t>((int64_t)(len >> 22), 1, 16 * (int64_t)pool_size()); }

}  // namespace

bool open_text_blocks(int fd, text_block_reader *t)
{
    source_open(fd, &t->src);
    int64_t resident = 0;
    if (!t->src.regular || t->src.size <= 0)
        return false;
    // The passes over the whole file keep the pieces under way in memory, each dropped once done.
    resident = std::min<int64_t>(t->src.size, (int64_t)pool_size() << 23);
    if (!source_map(&t->src, 64, (size_t)resident, &t->m))
        return false;
    t->mapped = true;
    const char *text = t->m.text;
    size_t len = t->m.len;
    first_line_count f;
    count_first_line(text, text + len, &f, &t->cols);
    // Words and line feeds of every piece, side by side; then where each sample's first word is.
    int64_t np = nb_pieces(len);
    std::vector<piece_count> pc((size_t)np);
    std::vector<size_t> b((size_t)np + 1);
    for (int64_t k = 0; k <= np; k++)
        b[(size_t)k] = (size_t)((__int128)len * k / np);
    auto drop = [&](int64_t k) {
        size_t from = (size_t)(text + b[(size_t)k] - t->m.file_map + page - 1) / page * page;
        size_t to = (size_t)(text + b[(size_t)k + 1] - t->m.file_map) / page * page;
        if (to > from)
            madvise(t->m.file_map + from, to - from, MADV_DONTNEED);
    };
    parallel_for(np, [&](int64_t k) {
        count_piece(text + b[(size_t)k], text + b[(size_t)k + 1], &pc[(size_t)k]);
        drop(k);
    });
    // Lines as the held table counts them: its line feeds, and a last line of words after the last.
    int64_t words = 0, lfs = 0, after_last = 0;
    for (const piece_count &p : pc)
        words += p.words, lfs += p.lfs;
    for (int64_t k = np - 1; k >= 0; k--) {
        if (pc[(size_t)k].lfs > 0) {
            after_last += pc[(size_t)k].words_after_lf;
            break;
        }
        after_last += pc[(size_t)k].words;
    }
    t->lines = lfs + (after_last > 0);
    if (t->cols <= 0 || t->lines <= 0 || words < t->lines * t->cols)
        return false;
    // Then a stretch of every row stays in memory until its sample has read past it.
    t->counted = t->lines * (int64_t)(sizeof(const char *) + sizeof(size_t) + drop_step + (64 << 10));
    if (!memory_take(t->counted)) {
        t->counted = 0;
        return false;
    }
    t->at.assign((size_t)t->lines, nullptr);
    t->dropped.assign((size_t)t->lines, 0);
    std::vector<int64_t> word0((size_t)np + 1, 0);
    for (int64_t k = 0; k < np; k++)
        word0[(size_t)k + 1] = word0[(size_t)k] + pc[(size_t)k].words;
    parallel_for(np, [&](int64_t k) {
        // The samples whose first word starts in this piece.
        int64_t first = (word0[(size_t)k] + t->cols - 1) / t->cols, w = word0[(size_t)k];
        const char *p = text + b[(size_t)k], *e = text + b[(size_t)k + 1];
        for (int64_t i = first; i < t->lines && i * t->cols < word0[(size_t)k + 1]; i++) {
            for (; p < e; p++)
                if (!is_space((unsigned char)*p) && is_space((unsigned char)p[-1])) {
                    if (w++ == i * t->cols)
                        break;
                }
            t->at[(size_t)i] = p;
            p++;
        }
        drop(k);
    });
    return true;
}

bool read_text_block(text_block_reader *t, float *cells, int64_t stride, int64_t nb_snps)
{
    const char *end = t->m.text + t->m.len;
    std::atomic<bool> bad{false};
    const int64_t per = std::max<int64_t>(1, t->lines / (4 * (int64_t)pool_size()));
    parallel_for((t->lines + per - 1) / per, [&](int64_t k) {
        for (int64_t i = k * per; i < std::min(t->lines, (k + 1) * per) && !bad.load(std::memory_order_relaxed); i++) {
            const char *p = t->at[(size_t)i];
            float *out = cells + i * stride;
            for (int64_t n = 0; n < 3 * nb_snps; n++) {
                p = skip_spaces(p, end);
                // The commonest words, d.ddd and d.dddd, the quick way (the mapping's pad makes
                // the 8 bytes it reads readable), the rest as the held reading reads them.
                const char *q = parse_probability_word(p, &out[n]);
                if (!q || q > end) {
                    q = word_end(p, end);
                    if (p == q || !parse_number(p, q, &out[n])) {
                        bad.store(true);
                        return;
                    }
                }
                p = q;
            }
            t->at[(size_t)i] = p;
        }
    });
    if (bad.load())
        return false;
    // The pages every sample has left behind.
    for (int64_t i = 0; i < t->lines; i++) {
        size_t upto = (size_t)(t->at[(size_t)i] - t->m.file_map) / page * page, &d = t->dropped[(size_t)i];
        if (d == 0)
            d = (size_t)(t->at[(size_t)i] - t->m.file_map) / page * page;  // its row begins here
        else if (upto >= d + drop_step && madvise(t->m.file_map + d, upto - d, MADV_DONTNEED) == 0)
            d = upto;
    }
    return true;
}

void close_text_blocks(text_block_reader *t)
{
    if (t->mapped)
        source_unmap(&t->src, &t->m);
    t->mapped = false;
    source_close(&t->src);
    memory_give(t->counted);
    t->counted = 0;
}

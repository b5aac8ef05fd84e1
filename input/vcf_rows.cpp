#include "input/vcf_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "core/pool.h"
#include "input/cells.h"
#include "input/identity.h"

namespace {

const size_t small_page = 4096;

// Gives back the whole pages within cells [from, to) of the table, when they are many: each call
// stops every thread to flush its TLB, and splits the huge pages at its ends.
void drop_pages(spread_rows *m, int64_t from, int64_t to)
{
    uintptr_t b = (uintptr_t)(m->t->cells + from), e = (uintptr_t)(m->t->cells + to);
    b = (b + small_page - 1) & ~(uintptr_t)(small_page - 1);
    e &= ~(uintptr_t)(small_page - 1);
    if (e >= b + (8u << 20))
        madvise((void *)b, e - b, MADV_DONTNEED);
}

// Moves every row from stride m->cap to stride cap, in waves of rows whose moves cannot meet,
// each wave on all threads; the pages left behind go back as each wave ends.
void restride(spread_rows *m, int64_t cap)
{
    int64_t c0 = m->cap, used = m->used;
    float *cells = m->t->cells;
    auto move = [&](int64_t a, int64_t b) {
        parallel_for(b - a, [&](int64_t i) {
            int64_t r = a + i;
            memmove(cells + r * cap, cells + r * c0, (size_t)used * sizeof(float));
        });
    };
    if (cap > c0) {
        // Wider: from the last row down; a wave's targets lie beyond every source still to move.
        for (int64_t b = m->rows; b > 1;) {
            int64_t a = std::max<int64_t>(1, std::min(b - 1, (b * c0 + cap - 1) / cap));
            move(a, b);
            drop_pages(m, a * c0, std::min(b * c0, a * cap));
            b = a;
        }
    } else {
        // Narrower: from the second row up; a wave's targets end before every source still to move.
        for (int64_t a = 1; a < m->rows;) {
            int64_t b = std::min(m->rows, std::max(a + 1, a * c0 / cap));
            move(a, b);
            drop_pages(m, std::max(a * c0, b * cap), b * c0);
            a = b;
        }
    }
    m->cap = cap;
}

// Columns a row is spread to at first: a small table is not moved at every batch while it starts,
// and many samples never spread over more than 16 MiB before their records are seen.
int64_t least_cap(int64_t rows) { return std::clamp<int64_t>((16 << 20) / (4 * rows), 3, 3 * 1024); }

// The mapping of rows spread cap columns apart, in whole huge pages: what it may make resident.
size_t spread_bytes(int64_t rows, int64_t cap)
{
    const size_t huge = 2u << 20;
    return ((size_t)(rows * cap) * sizeof(float) + huge - 1) & ~(huge - 1);
}

}  // namespace

// Record j's entries, made in header order, put in their rows in row order: the table's rows are
// far apart, and walking them in order keeps each huge page's rows together.
void scatter_entries(const spread_rows *m, const float *entries, int64_t j)
{
    float *out = m->t->cells + 3 * j;
    for (int64_t r = 0; r < m->rows; r++, out += m->cap) {
        const float *e = entries + 3 * (int64_t)m->sample_of[r];
        out[0] = e[0], out[1] = e[1], out[2] = e[2];
    }
}

// Makes room for `need` columns in every row; false when the memory for them cannot be had.
// `expect` is the number of columns the whole input is expected to need, or 0 when unknown:
// rows spread that far apart are seldom moved.
// Every page of the mapping may be touched (a huge page holds several rows' starts, and a row's
// end may reach into the next page), so the whole mapping is counted before it is made. The
// widest spread that the account allows is taken: the input's share so far foretells the whole
// only as well as its start compresses like the rest, so it is trusted up to eight times what the
// rows need now, unless two batches in a row foretold about the same; then twice that; then just
// what they need.
bool make_room(spread_rows *m, int64_t need, int64_t expect)
{
    bool steady = m->last_expect > 0 && expect > 0 && std::abs(expect - m->last_expect) * 4 <= m->last_expect;
    m->last_expect = expect;
    if (need <= m->cap || m->rows == 0)
        return true;
    table_text *t = m->t;
    int64_t trusted = steady ? expect : std::min(expect, 8 * need);
    int64_t foretold = std::max({need, expect ? trusted : 2 * m->cap, least_cap(m->rows)});
    const int64_t caps[] = {foretold, std::max(need, 2 * m->cap), need};
    int64_t cap = 0;
    for (int64_t c : caps)
        if (account_cells(t, spread_bytes(m->rows, c))) {
            cap = c;
            break;
        }
    if (cap == 0)
        return false;
    size_t bytes = spread_bytes(m->rows, cap);
    void *p = t->cells ? mremap(t->cells, t->cells_bytes, bytes, MREMAP_MAYMOVE)
                       : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        account_cells(t, t->cells_bytes);  // gives back what was counted for the growth
        return false;
    }
    // Huge pages, where the system has them free: they fill the gaps between rows, but the whole
    // mapping is counted already, and a pipe's table, whose end nothing foretells, would otherwise
    // take a fault for every 4 KiB of its cells.
    advise_huge_pages(p, bytes, bytes - t->cells_bytes);
    t->cells = (float *)p;
    t->cells_bytes = bytes;
    if (m->cap == 0)
        m->cap = cap;
    else
        restride(m, cap);
    return true;
}

// Closes the rows up to stride `used` and gives back the rest of the mapping.
void close_up(spread_rows *m)
{
    table_text *t = m->t;
    if (!t->cells || m->rows == 0)
        return;
    if (m->cap > m->used && m->used > 0)
        restride(m, m->used);
    size_t keep = ((size_t)(m->rows * m->used) * sizeof(float) + small_page - 1) & ~(small_page - 1);
    if (keep == 0)
        keep = small_page;
    if (keep < t->cells_bytes) {
        void *p = mremap(t->cells, t->cells_bytes, keep, 0);
        if (p != MAP_FAILED) {
            t->cells = (float *)p;
            t->cells_bytes = keep;
            account_cells(t, keep);  // gives back the gaps' pages, gone with the mapping's end
        }
    }
}

int64_t reorder_bytes(int64_t nb_samples) { return nb_samples * (2 * 4 + 3 * 4 * (int64_t)pool_size()); }

void map_rows(const std::vector<std::string> &order, const std::vector<std::string> &have,
              std::vector<int32_t> *row_of, std::vector<int32_t> *sample_of)
{
    sample_of->clear();
    if (!same_samples(order, have, row_of) || row_of->empty())
        return;
    sample_of->resize(row_of->size());
    for (size_t s = 0; s < row_of->size(); s++)
        (*sample_of)[(size_t)(*row_of)[s]] = (int32_t)s;
}

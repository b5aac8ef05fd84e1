#include "input/cells.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "core/pool.h"

// The tables take what they hold from the run's memory account as they grow, so that a study
// too large for the machine or its job's limit stops with a message instead of being killed.
bool account_cells(table_text *t, size_t need)
{
    int64_t more = counted_bytes(need) - (int64_t)t->cells_accounted;
    if (more > 0 && !memory_take(more))
        return false;
    if (more < 0)
        memory_give(-more);
    t->cells_accounted = (size_t)counted_bytes(need);
    return true;
}

bool grow_cells(table_text *t, int64_t nb_cells)
{
    size_t need = (size_t)nb_cells * sizeof(float), accounted = t->cells_accounted;
    if (!account_cells(t, need))
        return false;
    if (need <= t->cells_bytes)
        return true;
    size_t page = 1 << 21;
    size_t want = std::max(need, t->cells_bytes + t->cells_bytes / 2);
    want = (want + page - 1) / page * page;
    void *m;
    if (!t->cells)
        m = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        m = mremap(t->cells, t->cells_bytes, want, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) {
        // What was counted for the growth goes back: t is as it was.
        memory_give((int64_t)t->cells_accounted - (int64_t)accounted);
        t->cells_accounted = accounted;
        return false;
    }
    // Huge pages fill the table with far fewer faults.
    advise_huge_pages(m, want, want - t->cells_bytes);
    t->cells = (float *)m;
    t->cells_bytes = want;
    return true;
}

// Faults in the fresh pages under [p, p + n) in one go: cheaper than one fault per page as the
// numbers land. The kernel does it without trapping, where it can; else a sweep of stores does.
void touch_cells(float *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    // Kernels before 5.14 refuse the advice as unknown, every time.
    static std::atomic<bool> populate{true};
    if (populate.load(std::memory_order_relaxed)) {
        const uintptr_t page = 4096;
        uintptr_t a = (uintptr_t)p & ~(page - 1), e = ((uintptr_t)p + n + page - 1) & ~(page - 1);
        // Pages shared with the next piece may be populated twice; that leaves them as they are.
        if (madvise((void *)a, e - a, MADV_POPULATE_WRITE) == 0)
            return;
        if (errno == EINVAL)
            populate.store(false, std::memory_order_relaxed);
    }
#endif
    memset(p, 0, n);
}

// Faults in cells[from, to) before many threads parse into it, a huge page to each task: one call
// per page, and no two threads faulting the same page at once, where pieces (three or so to a
// page) would share them. For the counting and parsing passes, when the cells cannot take a
// window's most words.
void populate_cells(float *cells, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    const uintptr_t huge = 2u << 20;
    uintptr_t a = (uintptr_t)(cells + from), e = (uintptr_t)(cells + to);
    int64_t nb = (int64_t)(((e - 1) & ~(huge - 1)) - (a & ~(huge - 1))) / (int64_t)huge + 1;
    parallel_for(nb, [&](int64_t k) {
        uintptr_t b = std::max(a, (a & ~(huge - 1)) + (uintptr_t)k * huge), c = std::min(e, (b & ~(huge - 1)) + huge);
        touch_cells((float *)b, c - b);
    });
}

void free_table(table_text *t)
{
    if (t->cells)
        munmap(t->cells, t->cells_bytes);
    memory_give((int64_t)t->cells_accounted);
    t->cells = nullptr;
    t->cells_bytes = 0;
    t->cells_accounted = 0;
}

void free_tables(table_text *a, table_text *b)
{
    // One thread gives back about 7 GB of pages a second; a whole chromosome's tables would keep
    // the run waiting at its end for seconds. Slices of both tables go to the pool instead.
    const size_t slice = 8u << 20;
    table_text *tables[2] = {a, b};
    int64_t nb[2];
    for (int i = 0; i < 2; i++)
        nb[i] = tables[i]->cells ? (int64_t)((tables[i]->cells_bytes + slice - 1) / slice) : 0;
    parallel_for(nb[0] + nb[1], [&](int64_t k) {
        table_text *t = k < nb[0] ? tables[0] : tables[1];
        size_t at = (size_t)(k < nb[0] ? k : k - nb[0]) * slice;
        madvise((char *)t->cells + at, std::min(slice, t->cells_bytes - at), MADV_DONTNEED);
    });
    free_table(a);
    free_table(b);
}

#include "core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/limits.h"
#include "core/pool.h"

namespace {

// What a thread uses that no buffer counts: the stack pages it touches, its share of the malloc
// arenas, its decompressors; and what the whole run allocates in small pieces (console buffers,
// per-window bookkeeping). Both measured well below these on a 15-CPU machine.
constexpr int64_t per_thread_memory = 1ll << 20, small_allocations = 16ll << 20;

// What the account opens at for a headroom; no limit at all stays far from overflowing.
int64_t opening(int64_t headroom, int nb_threads)
{
    return std::max<int64_t>(0, std::min(headroom, INT64_MAX / 4) - memory_set_aside(nb_threads));
}

// INT64_MIN until the account is opened; then what it opened at, and the least it held since.
std::atomic<int64_t> account{INT64_MIN};
std::atomic<int64_t> opened_at{0}, least_left{0};
std::once_flag default_opening;

void open_at(int64_t bytes)
{
    opened_at.store(bytes, std::memory_order_relaxed);
    least_left.store(bytes, std::memory_order_relaxed);
    account.store(bytes, std::memory_order_release);
}

std::atomic<int64_t> &opened_account()
{
    if (account.load(std::memory_order_acquire) == INT64_MIN)
        std::call_once(default_opening, [] {
            if (account.load(std::memory_order_acquire) == INT64_MIN)
                open_at(opening(memory_headroom(""), pool_size() + 2));
        });
    return account;
}

}  // namespace

int64_t memory_set_aside(int nb_threads) { return small_allocations + (int64_t)nb_threads * per_thread_memory; }

void memory_account_open(int64_t headroom, int nb_threads) { open_at(opening(headroom, nb_threads)); }

int64_t memory_left() { return opened_account().load(std::memory_order_relaxed); }

int64_t memory_most_taken()
{
    opened_account();
    return opened_at.load(std::memory_order_relaxed) - least_left.load(std::memory_order_relaxed);
}

bool memory_take(int64_t bytes)
{
    std::atomic<int64_t> &a = opened_account();
    int64_t left = a.load(std::memory_order_relaxed);
    do {
        if (bytes > left)
            return false;
    } while (!a.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    int64_t least = least_left.load(std::memory_order_relaxed);
    while (left - bytes < least && !least_left.compare_exchange_weak(least, left - bytes, std::memory_order_relaxed)) {
    }
    return true;
}

void memory_give(int64_t bytes) { opened_account().fetch_add(bytes, std::memory_order_relaxed); }

int64_t counted_bytes(size_t n)
{
    // A huge page is touched whole; each 4 KiB page takes 8 bytes of page table.
    const size_t huge = 2u << 20;
    return (int64_t)((n + huge - 1) / huge * huge + n / 512);
}

void *map_counted(size_t n)
{
    if (!memory_take(counted_bytes(n)))
        return nullptr;
    void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED)
        return m;
    memory_give(counted_bytes(n));
    return nullptr;
}

void *remap_counted(void *p, size_t old_n, size_t n)
{
    int64_t more = counted_bytes(n) - counted_bytes(old_n);
    if (more > 0 && !memory_take(more))
        return nullptr;
    void *m = mremap(p, old_n, n, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) {
        if (more > 0)
            memory_give(more);
        return nullptr;
    }
    if (more < 0)
        memory_give(-more);
    return m;
}

void unmap_counted(void *p, size_t n)
{
    munmap(p, n);
    memory_give(counted_bytes(n));
}

int64_t free_huge_blocks(const char *root)
{
    // Per zone, the free blocks of 2^k pages, k = 0 to 10: "Node 0, zone Normal 6088 6973 ...".
    std::ifstream f(std::string(root) + "/proc/buddyinfo");
    const int64_t page = 4096, huge = 2 << 20;
    int64_t bytes = 0;
    std::string line;
    while (std::getline(f, line)) {
        size_t at = line.find("zone");
        if (at == std::string::npos)
            continue;
        std::istringstream in(line.substr(at + 4));
        std::string zone;
        in >> zone;
        long long count;
        for (int k = 0; in >> count; k++)
            if ((page << k) >= huge)
                bytes += count * (page << k);
    }
    return bytes;
}

void advise_huge_pages(void *p, size_t len, size_t fresh)
{
    madvise(p, len, free_huge_blocks("") >= (int64_t)fresh ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

void give_back_upto(char *base, size_t bytes, size_t *given)
{
    // Whole huge pages only: giving back part of one would split it, and the bytes after `bytes`
    // may share a page with the last ones given. Steps of several pages keep the calls, each of
    // which stops every thread of the process to flush its TLB, few.
    const uintptr_t page = 2u << 20, step = 8u << 20;
    uintptr_t b = (uintptr_t)base, from = (b + *given + page - 1) & ~(page - 1), to = (b + bytes) & ~(page - 1);
    if (to < from + step)
        return;
    if (madvise((void *)from, to - from, MADV_DONTNEED) == 0)
        *given = to - b;
}

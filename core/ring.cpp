#include "core/ring.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <exception>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "core/memory.h"
#include "core/pool.h"

namespace {

// Rows are formatted a task at a time into the slots of a ring, which the output threads empty in
// task order: handing on starts as soon as the first task is formatted and stops soon after the
// last, and no formatter waits for a whole batch. Each wait is on one slot, so each step wakes
// only the thread it concerns.
struct alignas(64) ring_slot {
    row_out out;
    std::atomic<int64_t> free_for{0};  // the task that may be formatted into the slot next
    std::atomic<int64_t> filled{-1};   // the task the slot holds once formatted
    std::atomic<int> writers_done{0};  // outputs handed on of the task it holds
};

struct ring_state {
    std::vector<ring_slot> slots;
    std::atomic<bool> failed{false};     // a put or a buffer failed: nothing more is formatted or handed on
    std::atomic<bool> no_memory{false};  // a buffer could not grow
    const ring_job *job;
    int64_t nb_tasks, rows_per_task;
    int64_t nb_ramp;  // the first tasks take 1, 2, 4... rows, fewer than rows_per_task
};

// The futex word of a slot's counter: its low half, which changes whenever the counter does (it only
// grows, by less than 2^32 at a time).
uint32_t *futex_word(std::atomic<int64_t> &a)
{
    static_assert(std::endian::native == std::endian::little && sizeof(std::atomic<int64_t>) == 8 &&
                  std::atomic<int64_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t *>(&a);
}

// Waits for a to read want. A wait here lasts about a task's formatting or writing, a millisecond
// or so: a short spin, then sleep in the kernel. (std::atomic::wait spins with sched_yield first,
// thousands of system calls in a run on many cores that only burnt CPU time.)
void wait_for(std::atomic<int64_t> &a, int64_t want)
{
    for (int spins = 0;; spins++) {
        int64_t v = a.load(std::memory_order_acquire);
        if (v == want)
            return;
        if (spins < 100) {
            _mm_pause();
            continue;
        }
        syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, (uint32_t)v, nullptr, nullptr, 0);
    }
}

void wake_all(std::atomic<int64_t> &a)
{
    syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

ring_slot &slot_of(ring_state *s, int64_t k) { return s->slots[(size_t)(k % (int64_t)s->slots.size())]; }

// The row after task k's last. The first tasks are small so that writing starts within about a
// row's formatting, while the rest of the ring is still filling its fresh buffers.
int64_t task_end(const ring_state *s, int64_t k)
{
    int64_t ramp_rows = ((int64_t)1 << s->nb_ramp) - 1;
    int64_t end = k < s->nb_ramp ? ((int64_t)2 << k) - 1 : ramp_rows + (k + 1 - s->nb_ramp) * s->rows_per_task;
    return std::min(s->job->nb_rows, end);
}

void format_task(ring_state *s, int64_t k)
{
    ring_slot &slot = slot_of(s, k);
    wait_for(slot.free_for, k);
    row_out *o = &slot.out;
    o->prob.len = o->dose.len = o->prob_marks.len = o->dose_marks.len = 0;
    if (!s->failed.load(std::memory_order_relaxed)) {
        int64_t a = k ? task_end(s, k - 1) : 0, b = task_end(s, k);
        for (int64_t r = a; r < b; r++)
            s->job->format_row(s->job->ctx, r, o);
        // Rows that did not fit were thrown away: the task is not handed on, nor any after it.
        if (o->prob.failed || o->dose.failed || o->prob_marks.failed || o->dose_marks.failed) {
            o->prob.len = o->dose.len = o->prob_marks.len = o->dose_marks.len = 0;
            s->no_memory.store(true, std::memory_order_relaxed);
            s->failed.store(true, std::memory_order_relaxed);
        }
    }
    slot.filled.store(k, std::memory_order_release);
    wake_all(slot.filled);
}

// Hands on task k's part of output w (0 prob, 1 dose), once it is formatted.
void put_task(ring_state *s, int w, int64_t k)
{
    ring_slot &slot = slot_of(s, k);
    wait_for(slot.filled, k);
    const text_buf &b = w == 0 ? slot.out.prob : slot.out.dose;
    const text_buf &m = w == 0 ? slot.out.prob_marks : slot.out.dose_marks;
    // Once anything failed the outputs stop where they are, after whole tasks.
    if (!s->failed.load(std::memory_order_relaxed) && !s->job->put(s->job->put_ctx, w, &b, &m))
        s->failed.store(true, std::memory_order_relaxed);
    // Tasks are handed on in order, each once formatted: the rows up to this one's last are done.
    if (w == 1 && s->job->rows_done)
        s->job->rows_done(s->job->done_ctx, task_end(s, k));
    // The second output done frees the slot for the task one ring further on.
    if (slot.writers_done.fetch_add(1, std::memory_order_acq_rel) == 1) {
        slot.writers_done.store(0, std::memory_order_relaxed);
        slot.free_for.store(k + (int64_t)s->slots.size(), std::memory_order_release);
        wake_all(slot.free_for);
    }
}

void put_all_tasks(ring_state *s, int w)
{
    for (int64_t k = 0; k < s->nb_tasks; k++)
        put_task(s, w, k);
}

// A thread that hands on output w, or none when no thread can be had.
std::thread start_writer(ring_state *s, int w)
{
    try {
        return std::thread(put_all_tasks, s, w);
    } catch (const std::exception &) {
        return std::thread();
    }
}

// How ring_run cuts the rows into tasks, and the ring of slots it formats them in.
struct ring_layout {
    int64_t rows_per_task, nb_ramp, nb_tasks;
    size_t nb_slots, prob_cap, dose_cap, region_size;
};

ring_layout layout_of(int64_t nb_rows, size_t bytes_per_row)
{
    // One thread formats each small task and writes it while it is still in the core's cache.
    // Many share the work with a writing thread per output, each bound by its own copy into the
    // page cache, and take tasks of a few megabytes: fewer of them ran faster on the benchmark
    // study, and the first is still soon written and the last soon done.
    int nt = pool_size();
    const size_t task_bytes = nt == 1 ? 512u << 10 : 2u << 20;
    ring_layout l;
    l.rows_per_task = std::max<int64_t>(1, (int64_t)(task_bytes / std::max<size_t>(bytes_per_row, 1)));
    l.nb_ramp = 0;
    while (((int64_t)2 << l.nb_ramp) <= l.rows_per_task)
        l.nb_ramp++;
    int64_t ramp_rows = ((int64_t)1 << l.nb_ramp) - 1;
    // Ramp task k ends at row 2^(k + 1) - 1: rows within the ramp need as many tasks as their bits.
    l.nb_tasks = nb_rows <= ramp_rows ? std::bit_width((uint64_t)nb_rows)
                                      : l.nb_ramp + (nb_rows - ramp_rows + l.rows_per_task - 1) / l.rows_per_task;
    // No more slots than tasks: a small table's few rows need no ring of a slot for each thread.
    l.nb_slots = (size_t)std::clamp<int64_t>(l.nb_tasks, 1, nt > 1 ? 2 * (int64_t)nt : 1);
    // The slots start with buffers in one mapping, sized for their tasks' short entries (three
    // quarters of the bytes go to the probabilities): filled on huge pages where the system has
    // them free, and given back in one call, where a buffer of its own each would be one call
    // apiece, each stopping every thread. A task that needs more grows its own.
    const size_t slack = 64u << 10, page = 4096;
    size_t task_guess = (size_t)l.rows_per_task * bytes_per_row;
    l.prob_cap = (task_guess / 4 * 3 + slack + page - 1) / page * page;
    l.dose_cap = (task_guess / 4 + slack + page - 1) / page * page;
    l.region_size = l.nb_slots * (l.prob_cap + l.dose_cap);
    return l;
}

}  // namespace

int64_t ring_memory(int64_t nb_rows, size_t bytes_per_row)
{
    return counted_bytes(layout_of(nb_rows, bytes_per_row).region_size);
}

void ring_release(ring_region *r)
{
    if (r->at)
        unmap_counted(r->at, r->size);
    *r = ring_region{};
}

ring_end ring_run(const ring_job *job)
{
    ring_layout l = layout_of(job->nb_rows, job->bytes_per_row);
    ring_region *keep = job->keep;
    if (keep && keep->size < l.region_size)
        ring_release(keep);
    bool fresh = !keep || !keep->at;
    char *region = fresh ? (char *)map_counted(l.region_size) : keep->at;
    if (!region)
        return RING_NO_MEMORY;
    if (fresh)
        advise_huge_pages(region, l.region_size, l.region_size);
    if (fresh && keep)
        keep->at = region, keep->size = l.region_size;
    ring_state s;
    s.job = job;
    s.rows_per_task = l.rows_per_task;
    s.nb_ramp = l.nb_ramp;
    s.nb_tasks = l.nb_tasks;
    s.slots = std::vector<ring_slot>(l.nb_slots);
    char *at = region;
    for (size_t i = 0; i < s.slots.size(); i++) {
        s.slots[i].free_for.store((int64_t)i, std::memory_order_relaxed);
        s.slots[i].out.prob = text_buf{at, 0, l.prob_cap, true};
        s.slots[i].out.dose = text_buf{at + l.prob_cap, 0, l.dose_cap, true};
        at += l.prob_cap + l.dose_cap;
    }
    std::thread writers[2];
    if (pool_size() > 1)
        for (int w = 0; w < 2; w++)
            writers[w] = start_writer(&s, w);
    bool threaded = writers[0].joinable() && writers[1].joinable();
    if (threaded) {
        parallel_for(s.nb_tasks, [&](int64_t k) { format_task(&s, k); });
    } else {
        // Whatever output has no thread of its own is handed on here, task by task.
        for (int64_t k = 0; k < s.nb_tasks; k++) {
            format_task(&s, k);
            for (int w = 0; w < 2; w++)
                if (!writers[w].joinable())
                    put_task(&s, w, k);
        }
    }
    for (auto &t : writers)
        if (t.joinable())
            t.join();
    for (auto &slot : s.slots) {
        free_buf(&slot.out.prob);
        free_buf(&slot.out.dose);
        free_buf(&slot.out.prob_marks);
        free_buf(&slot.out.dose_marks);
    }
    if (!keep)
        unmap_counted(region, l.region_size);
    if (s.no_memory.load())
        return RING_NO_MEMORY;
    return s.failed.load() ? RING_STOPPED : RING_DONE;
}

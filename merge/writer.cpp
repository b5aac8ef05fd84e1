#include "merge/writer.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "core/memory.h"
#include "core/pool.h"
#include "input/tables.h"
#include "merge/format.h"

namespace {

// Where a buffer whose growth failed goes on writing when its own memory is too small: what lands
// there is never read. Larger than any one reservation of the entry writers (a stretch of entries).
constexpr size_t scratch_bytes = 16u << 10;
thread_local char scratch[scratch_bytes];

}  // namespace

void grow_buf(text_buf *b, size_t n)
{
    if (!b->failed) {
        size_t cap = std::max(b->len + n, b->cap * 2 + 4096);
        int64_t more = (int64_t)(b->borrowed ? cap : cap - b->cap);
        if (memory_take(more)) {
            char *d = (char *)(b->borrowed ? malloc(cap) : realloc(b->data, cap));
            if (d) {
                if (b->borrowed)
                    memcpy(d, b->data, b->len);
                b->data = d;
                b->cap = cap;
                b->borrowed = false;
                return;
            }
            memory_give(more);
        }
        // A formatting thread cannot stop the run; the writer sees the flag once the task is done.
        b->failed = true;
    }
    b->len = 0;
    if (b->cap >= n)
        return;
    free_buf(b);
    b->data = scratch;
    b->cap = scratch_bytes;
    b->borrowed = true;
}

void free_buf(text_buf *b)
{
    if (!b->borrowed) {
        free(b->data);
        memory_give((int64_t)b->cap);
    }
    b->data = nullptr;
    b->len = b->cap = 0;
    b->borrowed = false;
}

namespace {

template <int D> void write_entry_general_d(row_out *o, const float *e)
{
    o->prob.len = (size_t)(put_three_spaced<D>(o->prob.data + o->prob.len, e) - o->prob.data);
    o->dose.len = (size_t)(put_fixed_spaced<D>(o->dose.data + o->dose.len, dosage(e[0], e[1])) - o->dose.data);
}

}  // namespace

void write_entry_general(row_out *o, const float *e, int decimals)
{
    if (decimals == 3)
        write_entry_general_d<3>(o, e);
    else
        write_entry_general_d<4>(o, e);
}

namespace {

// A missing entry's texts in the two outputs.
constexpr char missing_prob[] = "99 99 99 ", missing_dose[] = "99 ";
constexpr size_t missing_prob_len = sizeof missing_prob - 1, missing_dose_len = sizeof missing_dose - 1;

}  // namespace

void write_missing(row_out *o)
{
    reserve_more(&o->prob, missing_prob_len);
    reserve_more(&o->dose, missing_dose_len);
    memcpy(o->prob.data + o->prob.len, missing_prob, missing_prob_len);
    o->prob.len += missing_prob_len;
    memcpy(o->dose.data + o->dose.len, missing_dose, missing_dose_len);
    o->dose.len += missing_dose_len;
}

namespace {

#ifdef __SSE2__
// (p0, p1, p2, 0) of the entry at e as read, or (p2, p1, p0, 0) for a swapped SNP (sw 1), chosen
// without a branch.
inline __m128 oriented_entry(const float *e, unsigned sw)
{
    __m128 v = _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)e), _mm_load_ss(e + 2));
    __m128 traded = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    __m128 m = _mm_castsi128_ps(_mm_set1_epi32(-(int)sw));
    return _mm_or_ps(_mm_and_ps(m, traded), _mm_andnot_ps(m, v));
}
#endif

// One entry of write_chosen_d's stretch at prob and dose, which it moves on; a long entry makes
// room for itself and the rest of the stretch, and so may move the buffers.
template <int D>
[[gnu::always_inline]] inline void write_one_chosen(row_out *o, char *&prob, char *&dose, const float *const from[2],
                                                    const unsigned char *swaps, unsigned ch, int32_t j, int32_t left)
{
    constexpr size_t prob_len = 3 * (D + 3), dose_len = D + 3, spill = 8;
    const float *e = from[ch & 1] + 3 * (int64_t)j;
    unsigned sw = swaps[j];
#ifdef __SSE2__
    if (ch != 2 && put_entry_short_v<D>(prob, dose, oriented_entry(e, sw))) [[likely]] {
        prob += prob_len;
        dose += dose_len;
        return;
    }
#endif
    // An entry whose p2 is the missing mark, taken from a source that did not swap it, would read
    // as missing beside a dosage near 198 once traded: it is written as the missing entry it is.
    if (ch == 2 || e[2 * sw] == MISSING_PROB) [[unlikely]] {
        memcpy(prob, missing_prob, missing_prob_len);
        memcpy(dose, missing_dose, missing_dose_len);
        prob += missing_prob_len;
        dose += missing_dose_len;
        return;
    }
    float p0 = e[2 * sw], p1 = e[1], p2 = e[2 - 2 * sw];
    o->prob.len = (size_t)(prob - o->prob.data);
    o->dose.len = (size_t)(dose - o->dose.data);
    reserve_more(&o->prob, 3 * (max_fixed_len + 1) + 2 + (size_t)left * prob_len + spill);
    reserve_more(&o->dose, max_fixed_len + 1 + 2 + (size_t)left * dose_len + spill);
    const float entry[3] = {p0, p1, p2};
    write_entry_general(o, entry, D);
    prob = o->prob.data + o->prob.len;
    dose = o->dose.data + o->dose.len;
}

#ifdef __SSE2__
// put_four_short_v for the four entries chosen at SNPs j to j + 3, none of them missing.
template <int D>
__attribute__((target("avx2"))) inline bool put_four_chosen(char *prob, char *dose, const float *const from[2],
                                                           const unsigned char *swaps, uint32_t ch4, int32_t j)
{
    __m128 v[4];
    for (int k = 0; k < 4; k++) {
        unsigned ch = ch4 >> (8 * k) & 1;
        v[k] = oriented_entry(from[ch] + 3 * (int64_t)(j + k), swaps[j + k]);
    }
    return put_four_short_v<D>(prob, dose, v);
}
#endif

template <int D, bool by_four>
[[gnu::always_inline]] inline void write_chosen_d(row_out *o, const float *const rows[2],
                                                  const unsigned char *flip, const unsigned char *choice, int32_t j0,
                                                  int32_t j1)
{
    // Room for every entry short, and the spill of the last slot copied: the loop then keeps its
    // ends in registers, and only a long entry makes room again.
    constexpr size_t prob_len = 3 * (D + 3), dose_len = D + 3, spill = 8;
    reserve_more(&o->prob, (size_t)(j1 - j0) * prob_len + spill);
    reserve_more(&o->dose, (size_t)(j1 - j0) * dose_len + spill);
    char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
    // A copy of the caller's array: the byte stores below could alias that, not this.
    const float *const from[2] = {rows[0], rows[1]};
    int32_t j = j0;
#ifdef __SSE2__
    for (; by_four && j + 4 <= j1; j += 4) {
        uint32_t ch4;
        memcpy(&ch4, choice + (j - j0), 4);
        if (!(ch4 & 0x02020202u) && put_four_chosen<D>(prob, dose, from, flip, ch4, j)) [[likely]] {
            prob += 4 * prob_len;
            dose += 4 * dose_len;
            continue;
        }
        for (int32_t k = j; k < j + 4; k++)
            write_one_chosen<D>(o, prob, dose, from, flip, choice[k - j0], k, j1 - k - 1);
    }
#endif
    for (; j < j1; j++)
        write_one_chosen<D>(o, prob, dose, from, flip, choice[j - j0], j, j1 - j - 1);
    o->prob.len = (size_t)(prob - o->prob.data);
    o->dose.len = (size_t)(dose - o->dose.data);
}

template <int D>
void write_chosen_plain(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                        int32_t j0, int32_t j1)
{
    write_chosen_d<D, false>(o, rows, flip, choice, j0, j1);
}

#ifdef __SSE2__
template <int D>
__attribute__((target("avx2"))) void write_chosen_avx2(row_out *o, const float *const rows[2],
                                                      const unsigned char *flip, const unsigned char *choice,
                                                      int32_t j0, int32_t j1)
{
    write_chosen_d<D, true>(o, rows, flip, choice, j0, j1);
}

const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals)
{
#ifdef __SSE2__
    if (has_avx2)
        return decimals == 3 ? write_chosen_avx2<3>(o, rows, flip, choice, j0, j1)
                             : write_chosen_avx2<4>(o, rows, flip, choice, j0, j1);
#endif
    if (decimals == 3)
        write_chosen_plain<3>(o, rows, flip, choice, j0, j1);
    else
        write_chosen_plain<4>(o, rows, flip, choice, j0, j1);
}

void end_row(row_out *o)
{
    reserve_more(&o->prob, 1);
    reserve_more(&o->dose, 1);
    o->prob.data[o->prob.len++] = '\n';
    o->dose.data[o->dose.len++] = '\n';
}

namespace {

// Reserving an output's blocks ahead of its writes, past its end so that its size stays what has
// been written, spares ext4 reserving each block as it is written: that was a third of the writing
// thread's time, and that thread bounds the whole run on many cores. Only for a regular file
// written from its end at its offset (not appended to), and only while the filesystem keeps 1 GiB
// free beyond the reservation: it never takes room that the other output or anything else needs.
void reserve_ahead(out_file *f, size_t n)
{
    const int64_t step = 32 << 20, keep_free = (int64_t)1 << 30;
    if (f->reserving == 0) {
        struct stat st;
        int flags = fcntl(f->fd, F_GETFL);
        f->end = f->reserved_to = lseek(f->fd, 0, SEEK_CUR);
        bool fits = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND);
        f->reserving = fits && f->end >= 0 && f->end == st.st_size ? 1 : -1;
    }
    if (f->reserving < 0 || f->end + (int64_t)n <= f->reserved_to)
        return;
    int64_t from = std::max(f->end, f->reserved_to), to = f->end + (int64_t)n + step;
    struct statvfs v;
    if (fstatvfs(f->fd, &v) != 0 || (int64_t)(v.f_bavail * v.f_frsize) < to - from + keep_free ||
        fallocate(f->fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
        f->reserving = -1;
        return;
    }
    f->reserved_to = to;
}

// Gives back the blocks reserved past the last write, if the file still ends there, so that
// nothing else's data can lie past it. Filesystems differ in which of the two frees blocks beyond
// the end: ext4 ignores a hole punched there but frees them on truncating a file to its own size.
void release_reserved(out_file *f)
{
    struct stat st;
    if (f->fd < 0 || f->reserved_to <= f->end || fstat(f->fd, &st) != 0 || st.st_size != f->end)
        return;
    fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, f->end, f->reserved_to - f->end);
    if (ftruncate(f->fd, f->end) == 0)
        f->reserved_to = f->end;
}

void write_all(out_file *f, const char *p, size_t n)
{
    if (f->sink) {
        if (n > 0 && !f->failed && !f->sink(f->sink_ctx, p, n))
            f->failed = true;
        return;
    }
    if (n > 0 && !f->failed)
        reserve_ahead(f, n);
    while (n > 0 && !f->failed) {
        ssize_t w = write(f->fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            f->failed = true;
            return;
        }
        p += w;
        n -= (size_t)w;
        f->end += w;
    }
}

// Rows are formatted a task at a time into the slots of a ring, which the writers empty in task
// order: writing starts as soon as the first task is formatted and stops soon after the last,
// and no formatter waits for a whole batch. Each wait is on one slot, so each step wakes only
// the thread it concerns.
struct alignas(64) ring_slot {
    row_out out;
    std::atomic<int64_t> free_for{0};  // the task that may be formatted into the slot next
    std::atomic<int64_t> filled{-1};   // the task the slot holds once formatted
    std::atomic<int> writers_done{0};  // outputs written of the task it holds
};

struct ring_state {
    std::vector<ring_slot> slots;
    std::atomic<bool> failed{false};  // a write or a buffer failed: nothing more is formatted or written
    std::atomic<bool> no_memory{false};  // a buffer could not grow
    out_file *files[2];
    int64_t nb_rows, nb_tasks, rows_per_task;
    int64_t nb_ramp;  // the first tasks take 1, 2, 4... rows, fewer than rows_per_task
    void (*format_row)(void *ctx, int64_t r, row_out *o);
    void (*rows_done)(void *ctx, int64_t nb_rows);  // told by whoever writes the dose output
    void *ctx;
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
#ifdef __SSE2__
            _mm_pause();
#endif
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
    return std::min(s->nb_rows, end);
}

void format_task(ring_state *s, int64_t k)
{
    ring_slot &slot = slot_of(s, k);
    wait_for(slot.free_for, k);
    row_out *o = &slot.out;
    o->prob.len = o->dose.len = 0;
    if (!s->failed.load(std::memory_order_relaxed)) {
        int64_t a = k ? task_end(s, k - 1) : 0, b = task_end(s, k);
        for (int64_t r = a; r < b; r++)
            s->format_row(s->ctx, r, o);
        // Rows that did not fit were thrown away: the task is not written, nor any after it.
        if (o->prob.failed || o->dose.failed) {
            o->prob.len = o->dose.len = 0;
            s->no_memory.store(true, std::memory_order_relaxed);
            s->failed.store(true, std::memory_order_relaxed);
        }
    }
    slot.filled.store(k, std::memory_order_release);
    wake_all(slot.filled);
}

// Writes task k's part of output w (0 prob, 1 dose), once it is formatted.
void write_task(ring_state *s, int w, int64_t k)
{
    ring_slot &slot = slot_of(s, k);
    wait_for(slot.filled, k);
    text_buf &b = w == 0 ? slot.out.prob : slot.out.dose;
    // Once anything failed the outputs stop where they are, after whole tasks.
    if (!s->failed.load(std::memory_order_relaxed))
        write_all(s->files[w], b.data, b.len);
    if (s->files[w]->failed)
        s->failed.store(true, std::memory_order_relaxed);
    // Tasks are written in order, each once formatted: the rows up to this one's last are done.
    if (w == 1 && s->rows_done)
        s->rows_done(s->ctx, task_end(s, k));
    // The second output done frees the slot for the task one ring further on.
    if (slot.writers_done.fetch_add(1, std::memory_order_acq_rel) == 1) {
        slot.writers_done.store(0, std::memory_order_relaxed);
        slot.free_for.store(k + (int64_t)s->slots.size(), std::memory_order_release);
        wake_all(slot.free_for);
    }
}

void write_all_tasks(ring_state *s, int w)
{
    for (int64_t k = 0; k < s->nb_tasks; k++)
        write_task(s, w, k);
}

// A thread that writes output w, or none when no thread can be had.
std::thread start_writer(ring_state *s, int w)
{
    try {
        return std::thread(write_all_tasks, s, w);
    } catch (const std::exception &) {
        return std::thread();
    }
}

}  // namespace

namespace {

// How write_rows cuts the rows into tasks, and the ring of slots it formats them in.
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
    l.nb_slots = nt > 1 ? 2 * (size_t)nt : 1;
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

int64_t write_rows_memory(int64_t nb_rows, size_t bytes_per_row)
{
    return counted_bytes(layout_of(nb_rows, bytes_per_row).region_size);
}

write_end write_rows(int64_t nb_rows, size_t bytes_per_row, void (*format_row)(void *ctx, int64_t r, row_out *o),
                     void (*rows_done)(void *ctx, int64_t nb_rows), void *ctx, out_file *prob, out_file *dose)
{
    ring_layout l = layout_of(nb_rows, bytes_per_row);
    char *region = (char *)map_counted(l.region_size);
    if (!region)
        return NO_BUFFER_MEMORY;
    advise_huge_pages(region, l.region_size, l.region_size);
    ring_state s;
    s.files[0] = prob;
    s.files[1] = dose;
    s.nb_rows = nb_rows;
    s.rows_per_task = l.rows_per_task;
    s.nb_ramp = l.nb_ramp;
    s.nb_tasks = l.nb_tasks;
    s.format_row = format_row;
    s.rows_done = rows_done;
    s.ctx = ctx;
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
        // Whatever output has no thread of its own is written here, task by task.
        for (int64_t k = 0; k < s.nb_tasks; k++) {
            format_task(&s, k);
            for (int w = 0; w < 2; w++)
                if (!writers[w].joinable())
                    write_task(&s, w, k);
        }
    }
    for (auto &t : writers)
        if (t.joinable())
            t.join();
    release_reserved(prob);
    release_reserved(dose);
    for (auto &slot : s.slots) {
        free_buf(&slot.out.prob);
        free_buf(&slot.out.dose);
    }
    unmap_counted(region, l.region_size);
    if (s.no_memory.load())
        return NO_BUFFER_MEMORY;
    return prob->failed || dose->failed ? WRITE_FAILED : ROWS_WRITTEN;
}

bool close_out(out_file *f)
{
    if (f->fd < 0)
        return !f->failed;
    int r = close(f->fd);
    f->fd = -1;
    if (r != 0 && errno != EINTR)
        f->failed = true;
    return !f->failed;
}

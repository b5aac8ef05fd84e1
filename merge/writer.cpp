#include "merge/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "merge/format.h"

void grow_buf(text_buf *b, size_t n)
{
    size_t cap = std::max(b->len + n, b->cap * 2 + 4096);
    char *d = (char *)realloc(b->data, cap);
    if (!d) {
        // Deep inside a worker thread there is no way back; stop the run as its other failures do.
        fputs("Not enough memory for the output buffers. Check your files!\n", stdout);
        fflush(stdout);
        _exit(1);
    }
    b->data = d;
    b->cap = cap;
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

void write_missing(row_out *o)
{
    reserve_more(&o->prob, 9);
    reserve_more(&o->dose, 3);
    memcpy(o->prob.data + o->prob.len, "99 99 99 ", 9);
    o->prob.len += 9;
    memcpy(o->dose.data + o->dose.len, "99 ", 3);
    o->dose.len += 3;
}

void end_row(row_out *o)
{
    reserve_more(&o->prob, 1);
    reserve_more(&o->dose, 1);
    o->prob.data[o->prob.len++] = '\n';
    o->dose.data[o->dose.len++] = '\n';
}

namespace {

void write_all(out_file *f, const char *p, size_t n)
{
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
    }
}

// Starts fn on a thread of its own when one can be had, else runs it at once.
template <class F> std::thread start_beside(F &fn)
{
    try {
        return std::thread(fn);
    } catch (const std::exception &) {
        fn();
        return std::thread();
    }
}

void finish(std::thread &t)
{
    if (t.joinable())
        t.join();
}

// The two files are written side by side: each is bound by its own page-cache copy.
void write_group(std::vector<row_out> &group, size_t used, out_file *prob, out_file *dose)
{
    auto dose_part = [&] {
        for (size_t i = 0; i < used; i++)
            write_all(dose, group[i].dose.data, group[i].dose.len);
    };
    std::thread t = start_beside(dose_part);
    for (size_t i = 0; i < used; i++)
        write_all(prob, group[i].prob.data, group[i].prob.len);
    finish(t);
}

}  // namespace

bool write_rows(int64_t nb_rows, size_t bytes_per_row, void (*format_row)(void *ctx, int64_t r, row_out *o),
                void *ctx, out_file *prob, out_file *dose)
{
    // Each group starts two writing threads, which costs about half a millisecond on these
    // machines: groups of at least 16 MiB keep that small beside the formatting, on one thread too.
    int64_t tasks_per_group = 2 * (int64_t)pool_size();
    size_t task_bytes = std::max<size_t>(1u << 20, (16u << 20) / (size_t)tasks_per_group);
    int64_t rows_per_task = std::max<int64_t>(1, (int64_t)(task_bytes / std::max<size_t>(bytes_per_row, 1)));
    int64_t rows_per_group = rows_per_task * tasks_per_group;
    std::vector<row_out> sets[2];
    sets[0].resize((size_t)tasks_per_group);
    sets[1].resize((size_t)tasks_per_group);
    auto format_group = [&](int64_t g, std::vector<row_out> &set) -> size_t {
        int64_t r0 = g * rows_per_group, r1 = std::min(nb_rows, r0 + rows_per_group);
        int64_t nb = (r1 - r0 + rows_per_task - 1) / rows_per_task;
        parallel_for(nb, [&](int64_t i) {
            row_out *o = &set[(size_t)i];
            o->prob.len = o->dose.len = 0;
            int64_t a = r0 + i * rows_per_task, b = std::min(r1, a + rows_per_task);
            for (int64_t r = a; r < b; r++)
                format_row(ctx, r, o);
        });
        return (size_t)nb;
    };
    int64_t nb_groups = (nb_rows + rows_per_group - 1) / rows_per_group;
    size_t used = nb_groups > 0 ? format_group(0, sets[0]) : 0;
    for (int64_t g = 0; g < nb_groups && !prob->failed && !dose->failed; g++) {
        std::vector<row_out> &cur = sets[g % 2];
        size_t next_used = 0;
        auto write_cur = [&] { write_group(cur, used, prob, dose); };
        std::thread writer = start_beside(write_cur);
        if (g + 1 < nb_groups)
            next_used = format_group(g + 1, sets[(g + 1) % 2]);
        finish(writer);
        used = next_used;
    }
    for (auto &set : sets)
        for (auto &o : set) {
            free(o.prob.data);
            free(o.dose.data);
        }
    return !prob->failed && !dose->failed;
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

// A fixed set of worker threads that runs numbered tasks.
#pragma once
#include <cstdint>

// Number of CPUs this process may use: those of its affinity mask, at most as many as its control
// groups' CPU quota allows (cpu_quota, under root), at least 1.
int cpu_count(const char *root);

// Starts nb_threads - 1 workers beside the caller; later calls do nothing.
void pool_start(int nb_threads);

// Threads that pool_run uses, the caller included (1 before pool_start); at most pool_limit's.
int pool_size();

// From now on pool_run uses at most n of the started threads (the caller included, at least 1),
// and pool_size says so; 0 takes them all again. The others wait: a run short of memory takes
// fewer threads' buffers without stopping any thread.
void pool_limit(int n);

// Runs task(ctx, i) for every i in [0, nb_tasks) on the pool and the caller; returns when all are
// done, throwing std::bad_alloc then if a task threw it (on the pool the other tasks still ran; on
// the caller alone, the ones after it did not).
void pool_run(int64_t nb_tasks, void (*task)(void *ctx, int64_t i), void *ctx);

// pool_run over a callable taking the task number.
template <class F> void parallel_for(int64_t nb_tasks, F &&fn)
{
    pool_run(nb_tasks, [](void *ctx, int64_t i) { (*static_cast<F *>(ctx))(i); }, &fn);
}

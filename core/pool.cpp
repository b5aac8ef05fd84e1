#include "core/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/limits.h"

namespace {

struct pool_state {
    std::mutex lock;
    std::condition_variable wake, done;
    std::vector<std::thread> workers;
    uint64_t generation = 0;
    void (*task)(void *, int64_t) = nullptr;
    void *ctx = nullptr;
    int64_t nb_tasks = 0;
    std::atomic<int64_t> next{0};
    int busy = 0;  // workers still inside the current generation
    int taking = 0;  // workers that take its tasks: the first ones, as many as pool_limit lets
    std::atomic<int> limit{0};  // threads that pool_run may use, or 0 for all
    std::atomic<bool> out_of_memory{false};  // a task of the current run threw std::bad_alloc
};

// Never destroyed: workers wait on it until the process ends.
pool_state &pool = *new pool_state;

void take_tasks()
{
    for (;;) {
        int64_t i = pool.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pool.nb_tasks)
            return;
        // An exception must not leave a worker's thread, which would end the process: the caller
        // gets it back once every task is done.
        try {
            pool.task(pool.ctx, i);
        } catch (const std::bad_alloc &) {
            pool.out_of_memory.store(true, std::memory_order_relaxed);
        }
    }
}

void worker_loop(int index)
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(pool.lock);
            pool.wake.wait(g, [&] { return pool.generation != seen && index < pool.taking; });
            seen = pool.generation;
        }
        take_tasks();
        std::lock_guard<std::mutex> g(pool.lock);
        if (--pool.busy == 0)
            pool.done.notify_one();
    }
}

}  // namespace

int cpu_count(const char *root)
{
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // A quota lets the job run that many CPUs' worth of time: more threads would only queue.
    int quota = cpu_quota(root);
    if (quota > 0)
        n = std::min(n, quota);
    return std::max(n, 1);
}

void pool_start(int nb_threads)
{
    if (!pool.workers.empty())
        return;
    for (int i = 1; i < nb_threads; i++) {
        try {
            pool.workers.emplace_back(worker_loop, i - 1);
        } catch (const std::exception &) {
            break;  // fewer threads, same results
        }
        pool.workers.back().detach();  // they live until the process ends
    }
}

int pool_size()
{
    int all = (int)pool.workers.size() + 1, limit = pool.limit.load(std::memory_order_relaxed);
    return limit > 0 ? std::min(limit, all) : all;
}

void pool_limit(int n) { pool.limit.store(std::max(n, 0), std::memory_order_relaxed); }

void pool_run(int64_t nb_tasks, void (*task)(void *ctx, int64_t i), void *ctx)
{
    if (nb_tasks <= 0)
        return;
    const int taking = pool_size() - 1;
    if (taking == 0 || nb_tasks == 1) {
        for (int64_t i = 0; i < nb_tasks; i++)
            task(ctx, i);
        return;
    }
    pool.out_of_memory.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(pool.lock);
        pool.task = task;
        pool.ctx = ctx;
        pool.nb_tasks = nb_tasks;
        pool.next.store(0, std::memory_order_relaxed);
        pool.busy = pool.taking = taking;
        pool.generation++;
    }
    pool.wake.notify_all();
    take_tasks();
    {
        std::unique_lock<std::mutex> g(pool.lock);
        pool.done.wait(g, [] { return pool.busy == 0; });
    }
    if (pool.out_of_memory.load(std::memory_order_relaxed))
        throw std::bad_alloc();
}

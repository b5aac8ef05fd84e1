#include "core/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace {

using clock_type = std::chrono::steady_clock;

struct progress_state {
    std::atomic<bool> on{false};
    std::mutex lock;
    clock_type::time_point start;
    double last = -1;    // seconds into the run of the last line printed, or below 0
    bool shown = false;  // a line of this piece of work is on the terminal
    int depth = 0;       // pieces of work begun and not ended: the outermost one has the line
    const char *what = "", *unit = "";
    int64_t total = 0, per_step = 1;
};

progress_state state;

void put(const std::string &s)
{
    for (size_t at = 0; at < s.size();) {
        ssize_t n = write(2, s.data() + at, s.size() - at);
        if (n <= 0)
            return;  // a terminal that cannot take it is nothing to stop for
        at += (size_t)n;
    }
}

}  // namespace

std::string progress_line(const char *what, const char *unit, int64_t done, int64_t total)
{
    std::string s = std::string("DUOPICK: ") + what + ", " + std::to_string(done);
    if (total > 0)
        s += " of " + std::to_string(total);
    return s + " " + unit;
}

bool progress_due(double now, double last) { return now >= 2.0 && (last < 0 || now - last >= 1.0); }

void progress_enable(bool on)
{
    std::lock_guard<std::mutex> g(state.lock);
    state.start = clock_type::now();
    state.last = -1;
    state.shown = false;
    state.depth = 0;
    state.on.store(on);
}

void progress_begin(const char *what, const char *unit, int64_t total, int64_t per_step)
{
    if (!state.on.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> g(state.lock);
    if (state.depth++ == 0)
        state.what = what, state.unit = unit, state.total = total, state.per_step = per_step;
}

void progress_to(int64_t done)
{
    if (!state.on.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> g(state.lock);
    if (state.depth != 1)
        return;  // the work within another's, whose own count the line shows
    double now = std::chrono::duration<double>(clock_type::now() - state.start).count();
    if (!progress_due(now, state.last))
        return;
    int64_t units = done * state.per_step;
    if (state.total > 0)
        units = std::min(units, state.total);
    // Back to the line's start, then the line, then the rest of a longer earlier one erased.
    std::string line = "\r";
    line += progress_line(state.what, state.unit, units, state.total);
    line += "\033[K";
    put(line);
    state.last = now;
    state.shown = true;
}

void progress_end()
{
    if (!state.on.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> g(state.lock);
    if (state.depth > 0 && --state.depth > 0)
        return;
    if (state.shown)
        put("\r\033[K");
    state.shown = false;
}

#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr const char *stop_names[] = {"TERM", "INT", "HUP"};

struct sigaction before[3], before_xfsz;
bool armed = false;

// Read in the handler: lock-free atomics and plain descriptors only.
std::atomic<int> out_fd[2] = {-1, -1}, emptier_fd[2] = {-1, -1};
std::atomic<const char *> index_path[2] = {nullptr, nullptr};
std::atomic<int> null_fd{-1};
std::atomic<bool> stopping{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<const char *>::is_always_lock_free);

void put(const char *s)
{
    ssize_t w = write(1, s, strlen(s));
    (void)w;  // nothing more can be done about a console that fails
}

void empty_outputs()
{
    for (const std::atomic<int> &e : emptier_fd) {
        int fd = e.load();
        if (fd >= 0 && ftruncate(fd, 0) != 0) {
        }
    }
}

// Async-signal-safe calls alone. The writing threads go on until the process ends, so their
// descriptors first lead to the null device: a write already under way may still land after the
// first emptying, and the second, once such writes are over, takes it away again.
void on_stop(int sig)
{
    if (stopping.exchange(true)) {
        for (;;)
            pause();  // another thread's handler is ending the process
    }
    int null = null_fd.load();
    for (const std::atomic<int> &o : out_fd) {
        int fd = o.load();
        if (fd >= 0 && null >= 0)
            dup2(null, fd);
    }
    empty_outputs();
    struct timespec settle = {0, 20 * 1000 * 1000};
    nanosleep(&settle, nullptr);
    empty_outputs();
    for (const std::atomic<const char *> &p : index_path)
        if (const char *path = p.load())
            unlink(path);
    const char *name = "";
    for (int i = 0; i < 3; i++)
        if (stop_signals[i] == sig)
            name = stop_names[i];
    put("Stopped by signal ");
    put(name);
    put(": the outputs are left empty.\n");
    // The action is the default again and the signal is not blocked here (SA_RESETHAND,
    // SA_NODEFER): it ends the process as if it had never been caught.
    raise(sig);
}

}  // namespace

void stop_signals_arm()
{
    if (armed)
        return;
    stopping.store(false);
    null_fd.store(open("/dev/null", O_WRONLY | O_CLOEXEC));
    for (int i = 0; i < 3; i++) {
        // The other two wait while one is handled; the one handled is left unblocked for raise.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (int s : stop_signals)
            if (s != stop_signals[i])
                sigaddset(&sa.sa_mask, s);
        sigaction(stop_signals[i], &sa, &before[i]);
    }
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &before_xfsz);
    armed = true;
}

void stop_signals_watch(int slot, int fd, int emptier)
{
    emptier_fd[slot].store(emptier);
    out_fd[slot].store(fd);
}

void stop_signals_watch_index(int slot, const char *path) { index_path[slot].store(path); }

void stop_signals_forget(int slot)
{
    out_fd[slot].store(-1);
    emptier_fd[slot].store(-1);
    index_path[slot].store(nullptr);
}

void stop_signals_disarm()
{
    if (!armed)
        return;
    for (int i = 0; i < 3; i++)
        sigaction(stop_signals[i], &before[i], nullptr);
    sigaction(SIGXFSZ, &before_xfsz, nullptr);
    stop_signals_forget(0);
    stop_signals_forget(1);
    int null = null_fd.exchange(-1);
    if (null >= 0)
        close(null);
    armed = false;
}

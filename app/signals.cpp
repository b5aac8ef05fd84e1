#include "app/signals.h"

#include <fcntl.h>
#include <pthread.h>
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
std::atomic<bool> stopping{false}, complete{false};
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

// Another thread's stop is ending the process: this thread waits for it, its stop signals blocked.
[[noreturn]] void wait_for_the_end()
{
    for (;;)
        pause();
}

// Ends the process by sig as if it had never been caught. The action goes back to the default only
// now, and sig, blocked in this thread since the handler began, reaches it only once it is pending:
// a second one that came meanwhile found the handler still in place and waited.
[[noreturn]] void end_by(int sig)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    wait_for_the_end();
}

// The watched outputs emptied and their indexes removed. The writing threads go on until the
// process ends, so their descriptors first lead to the null device: a write already under way may
// still land after the first emptying, and the second, once such writes are over, takes it away
// again.
void empty_watched()
{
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
}

// Async-signal-safe calls alone, with the three stop signals blocked in this thread: the stop runs
// to its end whatever comes meanwhile (timeout sends its signal twice, a user presses Ctrl-C after
// a kill). Whether the outputs were complete is read once, before anything is done to them.
void on_stop(int sig)
{
    if (stopping.exchange(true))
        wait_for_the_end();
    bool kept = complete.load();
    if (!kept)
        empty_watched();
    const char *name = "";
    for (int i = 0; i < 3; i++)
        if (stop_signals[i] == sig)
            name = stop_names[i];
    // The line in one write, so that nothing else printed meanwhile lands inside it.
    char line[96] = "Stopped by signal ";
    strcat(line, name);
    strcat(line, kept ? " after every output was complete: the outputs are kept.\n"
                      : ": the outputs are left empty.\n");
    put(line);
    end_by(sig);
}

}  // namespace

void stop_signals_arm()
{
    if (armed)
        return;
    stopping.store(false);
    complete.store(false);
    null_fd.store(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // All three wait in the handling thread while one is handled, and the handler stays in place
    // for the other threads until the process ends (end_by).
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : stop_signals)
        sigaddset(&sa.sa_mask, s);
    for (int i = 0; i < 3; i++)
        sigaction(stop_signals[i], &sa, &before[i]);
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

void stop_signals_complete()
{
    complete.store(true);
    // A stop that began before is emptying the outputs, and its line says so: it ends the process.
    if (stopping.load())
        wait_for_the_end();
}

void stop_signals_disarm()
{
    if (!armed)
        return;
    // A stop that another thread has begun ends the process with its line: the run does not end
    // first, by a status of its own.
    if (stopping.load())
        wait_for_the_end();
    for (int i = 0; i < 3; i++)
        sigaction(stop_signals[i], &before[i], nullptr);
    sigaction(SIGXFSZ, &before_xfsz, nullptr);
    stop_signals_forget(0);
    stop_signals_forget(1);
    complete.store(false);
    int null = null_fd.exchange(-1);
    if (null >= 0)
        close(null);
    armed = false;
}

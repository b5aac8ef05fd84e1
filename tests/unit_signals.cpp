// The stop by signal at the moments a whole run cannot be made to meet on time: once every output
// is complete, while the outputs are being marked complete or the run ends, and with a second
// signal in the middle of the first one's stop. Each case runs in a child process, which the
// signal ends.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/signals.h"
#include "unit_helpers.h"

namespace {

// What the child's main thread does before the first signal.
enum stop_moment {
    WHILE_WRITING,        // the output open: main raises the signal
    AFTER_COMPLETE,       // the output closed and marked complete: main raises the signal
    COMPLETED_MEANWHILE,  // another thread takes the signal; main marks the output complete while
                          // that stop empties it
    ENDED_MEANWHILE,      // another thread takes the signal; main ends the run (disarms) while that
                          // stop empties the output
};

struct stop_case {
    const char *name;
    int sig;
    const char *sig_name;
    stop_moment moment;
    int second = 0;                   // sent once the stop has emptied the output once, where not 0
    bool to_stopping_thread = false;  // the second signal to the thread that runs the stop
    bool kept = false;                // the output and its index stay
};

const char rows[] = "0.1 0.2 0.7\n0.3 0.3 0.4\n";

// A file's bytes, or nullopt where it is not there.
std::optional<std::string> file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls until the output is empty, which the stop does first: false after ten seconds.
bool emptied(int fd)
{
    struct stat st;
    for (int i = 0; i < 10000; i++) {
        if (fstat(fd, &st) == 0 && st.st_size == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// The child: never returns. Exit 90 and above say where it went wrong.
[[noreturn]] void child(const stop_case &c, const std::string &out, const std::string &console)
{
    int con = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (con < 0 || dup2(con, 1) < 0)
        _exit(90);
    stop_signals_arm();
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int emptier = open(out.c_str(), O_WRONLY);
    if (fd < 0 || emptier < 0 || write(fd, rows, sizeof rows - 1) != (ssize_t)(sizeof rows - 1))
        _exit(91);
    stop_signals_watch(0, fd, emptier);
    const std::string index = out + ".csi";
    int idx = open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (idx < 0 || write(idx, "csi", 3) != 3 || close(idx) != 0)
        _exit(92);
    stop_signals_watch_index(0, index.c_str());
    if (c.moment == AFTER_COMPLETE) {
        close(fd);
        stop_signals_complete();
    }
    pthread_t stopping = pthread_self();
    if (c.moment == COMPLETED_MEANWHILE || c.moment == ENDED_MEANWHILE) {
        std::thread([&c] { raise(c.sig); }).detach();
        if (!emptied(emptier))
            _exit(93);
        // Either must wait for the stop under way to end the process.
        if (c.moment == COMPLETED_MEANWHILE) {
            close(fd);
            stop_signals_complete();
        } else {
            stop_signals_disarm();
        }
        _exit(94);
    }
    if (c.second)
        std::thread([&c, stopping, emptier] {
            if (!emptied(emptier))
                _exit(95);
            if (c.to_stopping_thread)
                pthread_kill(stopping, c.second);
            else
                raise(c.second);  // this thread's own: it is not the stopping one
        }).detach();
    raise(c.sig);
    _exit(96);
}

TEST(StopSignals, AStopKeepsCompleteOutputsAndRunsToItsEnd)
{
    const std::vector<stop_case> cases = {
        {"TERM while writing", SIGTERM, "TERM", WHILE_WRITING},
        {"INT while writing", SIGINT, "INT", WHILE_WRITING},
        {"TERM after complete", SIGTERM, "TERM", AFTER_COMPLETE, 0, false, true},
        {"INT after complete", SIGINT, "INT", AFTER_COMPLETE, 0, false, true},
        {"HUP after complete", SIGHUP, "HUP", AFTER_COMPLETE, 0, false, true},
        // The stop began first: its line and its empty output stand.
        {"TERM, completed meanwhile", SIGTERM, "TERM", COMPLETED_MEANWHILE},
        {"HUP, the run ended meanwhile", SIGHUP, "HUP", ENDED_MEANWHILE},
        {"TERM then TERM to another thread", SIGTERM, "TERM", WHILE_WRITING, SIGTERM},
        {"TERM then TERM to the stopping thread", SIGTERM, "TERM", WHILE_WRITING, SIGTERM, true},
        {"HUP then INT to the stopping thread", SIGHUP, "HUP", WHILE_WRITING, SIGINT, true},
        {"INT then HUP to another thread", SIGINT, "INT", WHILE_WRITING, SIGHUP},
    };
    std::string dir = testing::TempDir() + "duopick_signals_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out.vcf.gz", console = dir + "/console";
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            child(c, out, console);
        int ws = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t got = 0;
        while ((got = waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            ADD_FAILURE() << "the child did not end in 30 s";
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(ws)) << "exit " << (WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
        EXPECT_EQ(WTERMSIG(ws), c.sig);
        EXPECT_EQ(file_text(out), std::string(c.kept ? rows : ""));
        EXPECT_EQ(file_text(out + ".csi").has_value(), c.kept);
        EXPECT_EQ(file_text(console), std::string("Stopped by signal ") + c.sig_name +
                                          (c.kept ? " after every output was complete: the outputs are kept.\n"
                                                  : ": the outputs are left empty.\n"));
        unlink((out + ".csi").c_str());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

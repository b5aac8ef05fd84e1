// Helpers that the unit and the end-to-end tests share: a seeded random source and text splitting.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// True for a console line (its line feed included) that stops a run short of memory: the tables'
// line, the streamed run's beside it (with its figures), or the output buffers'.
inline bool memory_line(const std::string &line)
{
    const std::string streamed = "Not enough memory for the probability tables, even streamed a block of SNPs at a "
                                 "time: its blocks, batches and buffers on one thread need ";
    const std::string tail = " MiB are left. Check your files!\n";
    return line == "Not enough memory for the probability tables. Check your files!\n" ||
           line == "Not enough memory for the output buffers. Check your files!\n" ||
           (line.size() > streamed.size() + tail.size() && line.compare(0, streamed.size(), streamed) == 0 &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
}

// A small deterministic generator (splitmix64) seeded per case, so that a sweep's cases do not
// depend on how they are split across threads, and a study is the same on every machine.
struct draws {
    uint64_t s;
    uint64_t operator()()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    int below(int n) { return (int)((*this)() % (uint64_t)n); }
};

// The parts of s between the separators, empty ones included.
inline std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t e = s.find(sep, at);
        parts.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos)
            return parts;
        at = e + 1;
    }
}

// Writes text to path, replacing what it held; false when that fails.
inline bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return (bool)out;
}

// Standard output of a shell command, its exit status in *status (-1 when it did not exit), and
// what it wrote to standard error in *err when given.
inline std::string shell(const std::string &cmd, int *status, std::string *err = nullptr)
{
    const char *tmp = getenv("TMPDIR");
    std::string err_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/duopick_shell_err_XXXXXX";
    int fd = mkstemp(err_path.data());
    if (fd >= 0)
        close(fd);
    FILE *p = popen(("(" + cmd + ") 2>" + (fd >= 0 ? err_path : std::string("/dev/null"))).c_str(), "r");
    std::string out;
    char buf[1 << 16];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (err) {
        std::ifstream f(err_path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        *err = s.str();
    }
    if (fd >= 0)
        unlink(err_path.c_str());
    return out;
}

// Starts args (the first a path, or a name found on PATH) with its standard output and standard
// error to the files out and err, and the signals as a shell leaves a job it starts in front: none
// blocked, SIGTERM, SIGINT, SIGHUP, SIGPIPE and SIGXFSZ at their defaults. -1 when it cannot.
inline pid_t spawn_to_files(std::vector<std::string> args, const std::string &out, const std::string &err)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ})
        sigaddset(&dfl, sig);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &dfl);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return pid;
}

// Waits for pid to end; its status as a shell gives it: 128 + n for a process ended by signal n.
inline int wait_status(pid_t pid)
{
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Helpers that the unit and the end-to-end tests share: a seeded random source and text splitting.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

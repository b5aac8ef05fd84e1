// Helpers that the unit and the end-to-end tests share: a seeded random source and text splitting.
#pragma once
#include <cstdint>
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

#include "core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The first number in a file, or -1 (also for "max").
int64_t read_number(const char *path)
{
    std::ifstream f(path);
    long long v;
    if (f >> v)
        return v;
    return -1;
}

int64_t mem_available()
{
    std::ifstream f("/proc/meminfo");
    std::string key;
    long long kb;
    std::string unit;
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:")
            return (int64_t)kb * 1024;
    }
    return -1;
}

// The process's control group paths: v2 ("0::/path") and v1's memory controller ("N:memory:/path").
void cgroup_paths(std::string *v2, std::string *v1)
{
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("0::", 0) == 0)
            *v2 = line.substr(3);
        size_t m = line.find(":memory:");
        if (m != std::string::npos)
            *v1 = line.substr(m + 8);
    }
}

// Lowers *room to what the groups from path up to root allow, given each one's limit and usage files.
void cap_by_groups(std::string root, std::string path, const char *limit, const char *usage, int64_t *room)
{
    for (;;) {
        std::string dir = root + path;
        int64_t max = read_number((dir + "/" + limit).c_str());
        int64_t cur = read_number((dir + "/" + usage).c_str());
        if (max >= 0 && cur >= 0)
            *room = std::min(*room, std::max<int64_t>(0, max - cur));
        if (path.empty() || path == "/")
            return;
        size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
}

}  // namespace

int64_t memory_headroom()
{
    int64_t room = INT64_MAX;
    int64_t avail = mem_available();
    if (avail >= 0)
        room = avail;
    // A job scheduler's limit: every group from ours up to the root may cap us.
    std::string v2, v1;
    cgroup_paths(&v2, &v1);
    if (!v2.empty())
        cap_by_groups("/sys/fs/cgroup", v2, "memory.max", "memory.current", &room);
    if (!v1.empty())
        cap_by_groups("/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes", "memory.usage_in_bytes", &room);
    return room;
}

int64_t free_huge_blocks()
{
    // Per zone, the free blocks of 2^k pages, k = 0 to 10: "Node 0, zone Normal 6088 6973 ...".
    std::ifstream f("/proc/buddyinfo");
    const int64_t page = 4096, huge = 2 << 20;
    int64_t bytes = 0;
    std::string line;
    while (std::getline(f, line)) {
        size_t at = line.find("zone");
        if (at == std::string::npos)
            continue;
        std::istringstream in(line.substr(at + 4));
        std::string zone;
        in >> zone;
        long long count;
        for (int k = 0; in >> count; k++)
            if ((page << k) >= huge)
                bytes += count * (page << k);
    }
    return bytes;
}

void advise_huge_pages(void *p, size_t len, size_t fresh)
{
    madvise(p, len, free_huge_blocks() >= (int64_t)fresh ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

void give_back_upto(char *base, size_t bytes, size_t *given)
{
    // Whole huge pages only: giving back part of one would split it, and the bytes after `bytes`
    // may share a page with the last ones given. Steps of several pages keep the calls, each of
    // which stops every thread of the process to flush its TLB, few.
    const uintptr_t page = 2u << 20, step = 8u << 20;
    uintptr_t b = (uintptr_t)base, from = (b + *given + page - 1) & ~(page - 1), to = (b + bytes) & ~(page - 1);
    if (to < from + step)
        return;
    if (madvise((void *)from, to - from, MADV_DONTNEED) == 0)
        *given = to - b;
}

#include "core/limits.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The first whole number in a file, or -1: for a missing file, and for "max" (no limit).
int64_t read_number(const std::string &path)
{
    std::ifstream f(path);
    long long v;
    if (f >> v)
        return v;
    return -1;
}

// The value of key in a file of "key value" lines (memory.stat, /proc/meminfo), or -1.
int64_t keyed_value(const std::string &path, const std::string &key)
{
    std::ifstream f(path);
    std::string k, rest;
    long long v;
    while (f >> k >> v) {
        if (k == key)
            return v;
        std::getline(f, rest);
    }
    return -1;
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal digits.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when the comma-separated list holds the word.
bool listed(const std::string &list, const std::string &word)
{
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == word)
            return true;
    return false;
}

// A control group hierarchy as this process sees it: where it is mounted (under the root), which
// group the mount point shows, and which group the process is in; all false or empty when absent.
// v2 when controller is empty, else the v1 hierarchy of that controller.
struct hierarchy {
    std::string mount_dir, mount_group, own_group;
};

bool find_hierarchy(const std::string &root, const std::string &controller, hierarchy *h)
{
    bool mounted = false;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    std::string line;
    // "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory"
    while (!mounted && std::getline(mounts, line)) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, group, dir, type, source, options;
        if (!(before >> id >> parent >> device >> group >> dir) || !(after >> type >> source >> options))
            continue;
        if (controller.empty() ? type == "cgroup2" : type == "cgroup" && listed(options, controller)) {
            h->mount_dir = root + unescape(dir);
            h->mount_group = unescape(group);
            mounted = true;
        }
    }
    if (!mounted)
        return false;
    // "0::/path" for v2, "4:memory:/path" or "2:cpu,cpuacct:/path" for v1.
    std::ifstream groups(root + "/proc/self/cgroup");
    while (std::getline(groups, line)) {
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string names = line.substr(a + 1, b - a - 1);
        if (controller.empty() ? line.compare(0, a, "0") == 0 && names.empty() : listed(names, controller)) {
            h->own_group = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

// Calls visit(dir) for the process's group and every group above it that the mount shows, up to
// the mount point. A group outside the mount (a container shown its host's path) is seen as the
// mount point, the deepest group visible.
template <class F> void each_group(const hierarchy &h, F &&visit)
{
    std::string rel;
    const std::string &g = h.own_group, &m = h.mount_group;
    bool inside = m == "/" ? g.rfind("/", 0) == 0 : g == m || g.rfind(m + "/", 0) == 0;
    if (inside && g.find("/..") == std::string::npos)
        rel = g.substr(m == "/" ? 0 : m.size());
    for (;;) {
        while (!rel.empty() && rel.back() == '/')
            rel.pop_back();
        visit(h.mount_dir + rel);
        if (rel.empty())
            return;
        rel.erase(rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/'));
    }
}

// Names of one hierarchy version's memory files and the memory.stat keys of its reclaimable pages.
struct memory_files {
    const char *limit, *usage;
    const char *inactive_file, *active_file, *mapped_file, *slab_reclaimable;
};

constexpr memory_files v2_memory = {"memory.max", "memory.current", "inactive_file", "active_file", "file_mapped",
                                    "slab_reclaimable"};
// v1's total_ keys count the group's descendants too, as its usage does; it reports no slab.
constexpr memory_files v1_memory = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file",
                                    "total_active_file", "total_mapped_file", nullptr};

// Lowers *room to what the group at dir leaves: its limit less its usage, where the usage's file
// pages on the kernel's lists, other than those mapped by running programs, and its reclaimable
// kernel objects count as free: the kernel takes them back before it lets the group fail.
void cap_by_group(const std::string &dir, const memory_files &k, int64_t *room)
{
    int64_t limit = read_number(dir + "/" + k.limit), usage = read_number(dir + "/" + k.usage);
    if (limit < 0 || usage < 0)
        return;
    std::string stat = dir + "/memory.stat";
    int64_t file = std::max<int64_t>(0, keyed_value(stat, k.inactive_file)) +
                   std::max<int64_t>(0, keyed_value(stat, k.active_file));
    int64_t reclaimable = std::max<int64_t>(0, file - std::max<int64_t>(0, keyed_value(stat, k.mapped_file)));
    if (k.slab_reclaimable)
        reclaimable += std::max<int64_t>(0, keyed_value(stat, k.slab_reclaimable));
    int64_t used = usage - std::min(usage, reclaimable);
    *room = std::min(*room, std::max<int64_t>(0, limit - used));
}

// Lowers *cpus to what the group at dir's quota allows, for a quota and period in microseconds.
void cap_by_quota(int64_t quota, int64_t period, int *cpus)
{
    if (quota <= 0 || period <= 0)
        return;
    int64_t n = std::max<int64_t>(1, (quota + period - 1) / period);
    if (*cpus == 0 || n < *cpus)
        *cpus = (int)std::min<int64_t>(n, 1 << 20);
}

}  // namespace

int64_t memory_headroom(const char *root)
{
    int64_t room = INT64_MAX;
    int64_t avail_kb = keyed_value(std::string(root) + "/proc/meminfo", "MemAvailable:");
    if (avail_kb >= 0)
        room = avail_kb * 1024;
    hierarchy h;
    if (find_hierarchy(root, "", &h))
        each_group(h, [&](const std::string &dir) { cap_by_group(dir, v2_memory, &room); });
    h = hierarchy{};
    if (find_hierarchy(root, "memory", &h))
        each_group(h, [&](const std::string &dir) { cap_by_group(dir, v1_memory, &room); });
    return room;
}

int cpu_quota(const char *root)
{
    int cpus = 0;
    hierarchy h;
    // v2: "max 100000" (no quota) or "200000 100000", quota then period.
    if (find_hierarchy(root, "", &h))
        each_group(h, [&](const std::string &dir) {
            std::ifstream f(dir + "/cpu.max");
            std::string quota;
            long long period;
            if (f >> quota >> period && quota != "max")
                cap_by_quota(atoll(quota.c_str()), period, &cpus);
        });
    h = hierarchy{};
    if (find_hierarchy(root, "cpu", &h))
        each_group(h, [&](const std::string &dir) {
            cap_by_quota(read_number(dir + "/cpu.cfs_quota_us"), read_number(dir + "/cpu.cfs_period_us"), &cpus);
        });
    return cpus;
}

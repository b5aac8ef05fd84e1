// What the job leaves to the run, read from fake trees of proc/ and sys/fs/cgroup/ laid out as
// the kernel lays them out: memory (v1, v2, no limit, a group full of page cache), CPU quotas,
// free huge-page blocks; and whole runs in this process under such a tree, which must either fit
// or stop with the memory message before anything is written, with both outputs left empty.
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/run.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/pool.h"
#include "fuzz/checks.h"
#include "input/source.h"
#include "input/tables.h"
#include "input/text_table.h"
#include "merge/methods.h"
#include "merge/writer.h"
#include "shared_helpers.h"
#include "unit_helpers.h"

namespace {

constexpr int64_t MiB = 1ll << 20, GiB = 1ll << 30;

using file_list = std::vector<std::pair<std::string, std::string>>;

// A fresh folder holding the files (paths relative to it); removed when the test ends.
struct fake_tree {
    std::string root;
    explicit fake_tree(const file_list &files)
    {
        std::string pattern = testing::TempDir() + "duopick_tree_XXXXXX";
        root = mkdtemp(pattern.data()) ? pattern : "";
        EXPECT_FALSE(root.empty());
        for (const auto &[path, text] : files) {
            std::filesystem::path p = root + "/" + path;
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << text;
        }
    }
    ~fake_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

std::string n(int64_t v) { return std::to_string(v); }

std::string meminfo(int64_t available)
{
    return "MemTotal:       65536000 kB\nMemFree:         1024000 kB\nMemAvailable:   " + n(available / 1024) +
           " kB\nBuffers:           2048 kB\n";
}

// A v2 hierarchy at sys/fs/cgroup with the process in /job/step.
const file_list v2_mounted = {
    {"proc/self/mountinfo", "25 30 0:23 / /proc rw - proc proc rw\n"
                            "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n"},
    {"proc/self/cgroup", "0::/job/step\n"},
};

// A v1 memory hierarchy, as SLURM sets it up, with the process in /slurm/uid_1/job_2.
const file_list v1_mounted = {
    {"proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                            "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"},
    {"proc/self/cgroup", "11:memory:/slurm/uid_1/job_2\n5:cpu,cpuacct:/slurm/uid_1/job_2\n0::/\n"},
};

file_list with(file_list a, const file_list &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// memory.stat lines for v2, or v1's total_ ones.
std::string v2_stat(int64_t inactive, int64_t active, int64_t mapped, int64_t slab = 0)
{
    return "anon 1000\nfile " + n(inactive + active) + "\nfile_mapped " + n(mapped) + "\nslab_reclaimable " +
           n(slab) + "\ninactive_anon 10\nactive_anon 20\ninactive_file " + n(inactive) + "\nactive_file " +
           n(active) + "\nunevictable 0\n";
}

std::string v1_stat(int64_t inactive, int64_t active, int64_t mapped)
{
    // The group's own counts come first and differ: only the totals count.
    return "cache 1\nrss 2\nmapped_file 3\ninactive_file 4\nactive_file 5\nhierarchical_memory_limit 6\n"
           "total_cache " + n(inactive + active) + "\ntotal_mapped_file " + n(mapped) + "\ntotal_inactive_file " +
           n(inactive) + "\ntotal_active_file " + n(active) + "\n";
}

const std::string v2_step = "sys/fs/cgroup/job/step/", v2_job = "sys/fs/cgroup/job/";
const std::string v1_job = "sys/fs/cgroup/memory/slurm/uid_1/job_2/";

TEST(MemoryHeadroom, FakeTrees)
{
    const int64_t avail = 8 * GiB;
    struct {
        const char *name;
        file_list files;
        int64_t want;
    } cases[] = {
        {"nothing readable", {}, INT64_MAX},
        {"machine alone", {{"proc/meminfo", meminfo(avail)}}, avail},
        {"v2 limit, no file pages",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(4 * GiB) + "\n"},
                           {v2_step + "memory.current", n(GiB) + "\n"}, {v2_step + "memory.stat", v2_stat(0, 0, 0)}}),
         3 * GiB},
        // The job first wrote its inputs: the group is at its limit, nearly all of it page cache.
        {"v2 group full of page cache",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(4 * GiB) + "\n"},
                           {v2_step + "memory.current", n(4 * GiB) + "\n"},
                           {v2_step + "memory.stat", v2_stat(2 * GiB + GiB / 2, GiB, 16 * MiB)}}),
         4 * GiB - (GiB / 2 + 16 * MiB)},
        {"v2 file pages that programs map stay used",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(4 * GiB) + "\n"},
                           {v2_step + "memory.current", n(3 * GiB) + "\n"},
                           {v2_step + "memory.stat", v2_stat(GiB, 0, GiB)}}),
         GiB},
        {"v2 reclaimable slab",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(4 * GiB) + "\n"},
                           {v2_step + "memory.current", n(4 * GiB) + "\n"},
                           {v2_step + "memory.stat", v2_stat(0, 0, 0, GiB)}}),
         GiB},
        {"v2 no limit",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", "max\n"},
                           {v2_step + "memory.current", n(GiB) + "\n"}, {v2_job + "memory.max", "max\n"},
                           {v2_job + "memory.current", n(GiB) + "\n"}}),
         avail},
        {"v2 the job's limit above the step's",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", "max\n"},
                           {v2_step + "memory.current", n(GiB) + "\n"}, {v2_job + "memory.max", n(2 * GiB) + "\n"},
                           {v2_job + "memory.current", n(GiB + GiB / 2) + "\n"},
                           {v2_job + "memory.stat", v2_stat(GiB / 4, 0, 0)}}),
         GiB / 2 + GiB / 4},
        {"never more than MemAvailable",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(64 * GiB) + "\n"},
                           {v2_step + "memory.current", n(GiB) + "\n"}}),
         avail},
        {"usage beyond the limit",
         with(v2_mounted, {{"proc/meminfo", meminfo(avail)}, {v2_step + "memory.max", n(GiB) + "\n"},
                           {v2_step + "memory.current", n(2 * GiB) + "\n"}}),
         0},
        {"v1 job with page cache",
         with(v1_mounted, {{"proc/meminfo", meminfo(avail)}, {v1_job + "memory.limit_in_bytes", n(4 * GiB) + "\n"},
                           {v1_job + "memory.usage_in_bytes", n(3 * GiB) + "\n"},
                           {v1_job + "memory.stat", v1_stat(GiB, GiB / 2, 0)}}),
         2 * GiB + GiB / 2},
        {"v1 no limit",
         with(v1_mounted, {{"proc/meminfo", meminfo(avail)},
                           {v1_job + "memory.limit_in_bytes", "9223372036854771712\n"},
                           {v1_job + "memory.usage_in_bytes", n(3 * GiB) + "\n"}}),
         avail},
        // A container shown its host's group path: the mount point is its own group.
        {"v1 group path outside the mount",
         {{"proc/self/mountinfo", "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/docker/xyz\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", n(GiB) + "\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", n(GiB / 4) + "\n"}},
         GiB - GiB / 4},
        {"v1 group below the mount's own group",
         {{"proc/self/mountinfo", "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/docker/abc/inner\n"},
          {"sys/fs/cgroup/memory/inner/memory.limit_in_bytes", n(GiB) + "\n"},
          {"sys/fs/cgroup/memory/inner/memory.usage_in_bytes", n(GiB / 2) + "\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", n(2 * GiB) + "\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", n(GiB / 2) + "\n"}},
         GiB / 2},
        // systemd's hybrid layout: v2 holds no memory controller, v1 does.
        {"hybrid layout",
         {{"proc/meminfo", meminfo(avail)},
          {"proc/self/mountinfo",
           "41 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
           "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/user.slice\n0::/user.slice\n"},
          {"sys/fs/cgroup/unified/user.slice/cgroup.procs", "1\n"},
          {"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", n(3 * GiB) + "\n"},
          {"sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", n(GiB) + "\n"}},
         2 * GiB},
        {"mount point with an escaped space",
         {{"proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n"},
          {"proc/self/cgroup", "0::/\n"},
          {"sys/fs/cgroup v2/memory.max", n(GiB) + "\n"},
          {"sys/fs/cgroup v2/memory.current", "0\n"}},
         GiB},
    };
    for (const auto &c : cases) {
        fake_tree t(c.files);
        EXPECT_EQ(memory_headroom(t.root.c_str()), c.want) << c.name;
    }
}

TEST(CpuQuota, FakeTrees)
{
    struct {
        const char *name;
        file_list files;
        int want;
    } cases[] = {
        {"nothing readable", {}, 0},
        {"v2 no quota", with(v2_mounted, {{v2_step + "cpu.max", "max 100000\n"}}), 0},
        {"v2 two CPUs", with(v2_mounted, {{v2_step + "cpu.max", "200000 100000\n"}}), 2},
        {"v2 one and a half CPUs rounded up", with(v2_mounted, {{v2_step + "cpu.max", "150000 100000\n"}}), 2},
        {"v2 half a CPU is one", with(v2_mounted, {{v2_step + "cpu.max", "50000 100000\n"}}), 1},
        {"v2 the job's quota above the step's",
         with(v2_mounted, {{v2_step + "cpu.max", "max 100000\n"}, {v2_job + "cpu.max", "300000 100000\n"}}), 3},
        {"v2 the tightest level",
         with(v2_mounted, {{v2_step + "cpu.max", "100000 100000\n"}, {v2_job + "cpu.max", "800000 100000\n"}}), 1},
        {"v1 no quota",
         with(v1_mounted, {{"sys/fs/cgroup/cpu,cpuacct/slurm/uid_1/job_2/cpu.cfs_quota_us", "-1\n"},
                           {"sys/fs/cgroup/cpu,cpuacct/slurm/uid_1/job_2/cpu.cfs_period_us", "100000\n"}}),
         0},
        {"v1 quota",
         with(v1_mounted, {{"sys/fs/cgroup/cpu,cpuacct/slurm/uid_1/job_2/cpu.cfs_quota_us", "250000\n"},
                           {"sys/fs/cgroup/cpu,cpuacct/slurm/uid_1/job_2/cpu.cfs_period_us", "100000\n"}}),
         3},
    };
    for (const auto &c : cases) {
        fake_tree t(c.files);
        EXPECT_EQ(cpu_quota(t.root.c_str()), c.want) << c.name;
    }
}

// The pool's size follows the quota, never beyond the CPUs the process may run on.
TEST(CpuCount, AffinityCappedByQuota)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int affinity = CPU_COUNT(&set);
    fake_tree none(file_list{});
    EXPECT_EQ(cpu_count(none.root.c_str()), affinity);
    fake_tree one(with(v2_mounted, {{v2_step + "cpu.max", "100000 100000\n"}}));
    EXPECT_EQ(cpu_count(one.root.c_str()), 1);
    fake_tree many(with(v2_mounted, {{v2_step + "cpu.max", "100000000 100000\n"}}));
    EXPECT_EQ(cpu_count(many.root.c_str()), affinity);
}

// Only blocks of 2 MiB (order 9 of 4 KiB pages) and more count, in every zone of every node.
TEST(FreeHugeBlocks, CountsTheLargeBlocksOfEveryZone)
{
    fake_tree t(file_list{{"proc/buddyinfo",
                  "Node 0, zone      DMA      1      1      1      0      2      1      1      0      1      1      3 \n"
                  "Node 0, zone    DMA32   2874   2416   1792   1188    707    358    131     48     17      6    411 \n"
                  "Node 0, zone   Normal  50000  40000  30000  20000  10000   5000   2000   1000    500    250      0 \n"
                  "Node 1, zone   Normal      9      9      9      9      9      9      9      9      9      7      2 \n"}});
    EXPECT_EQ(free_huge_blocks(t.root.c_str()), (1 + 6 + 250 + 7) * 2 * MiB + (3 + 411 + 0 + 2) * 4 * MiB);
    fake_tree none(file_list{});
    EXPECT_EQ(free_huge_blocks(none.root.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Whole runs under a fake tree whose v2 group leaves `room` bytes beyond the run's set-aside.

// The machine's own account again when it goes: a run under a fake tree, or a test, leaves the
// account it opened to whatever runs next in this process.
struct machine_account_after {
    ~machine_account_after() { memory_account_open(memory_headroom(""), pool_size() + 2); }
};

// An account of `bytes` for the test's duration.
struct account_of : machine_account_after {
    explicit account_of(int64_t bytes) { memory_account_open(bytes + memory_set_aside(0), 0); }
};


// A group at its limit whose page cache holds room bytes: the run may take just those.
file_list group_leaving(int64_t room)
{
    return with(v2_mounted, {{"proc/meminfo", meminfo(256 * GiB)},
                             {v2_step + "memory.max", n(64 * GiB) + "\n"},
                             {v2_step + "memory.current", n(64 * GiB) + "\n"},
                             {v2_step + "memory.stat", v2_stat(room, 0, 0)}});
}

// A table whose rows from first_long on hold numbers that print with 31 digits before the point.
std::string table_text_of(int32_t nb_lines, int32_t nb_snps, int32_t first_long)
{
    std::string t;
    for (int32_t r = 0; r < nb_lines; r++) {
        for (int32_t j = 0; j < nb_snps; j++)
            t += r >= first_long ? "1e30 1e30 1e30 " : (j + r) % 3 ? "0.1 0.2 0.7 " : "0.25 0.5 0.25 ";
        t += "\n";
    }
    return t;
}

struct whole_run_case {
    const char *name;
    int32_t nb_lines, nb_snps;
    int32_t first_long;  // rows from here on hold numbers that print long; nb_lines for none
    // The room the group leaves beyond the set-aside and the tables: a multiple of what the
    // writer's buffers and the reading window take, plus a few megabytes.
    double times_the_rest;
    int64_t plus;
    const char *ends_with;  // the console's last line, or nullptr for a complete run
};

TEST(WholeRun, FitsOrStopsBeforeWritingUnderAGroupLimit)
{
    const whole_run_case cases[] = {
        // Rows of 100,000 SNPs: each of the writer's slots holds a row of 2.4 MB, which the tables
        // alone leave no room for.
        {"tables fit but not the writer's buffers", 2, 100000, 2, 0.5, 0,
         "Not enough memory for the probability tables. Check your files!\n"},
        {"tables and everything beside them fit", 2, 100000, 2, 2, 0, nullptr},
        {"many rows, everything fits", 3000, 300, 3000, 1, 4 * MiB, nullptr},
        // The late rows print far longer than the writer planned for: their buffers cannot grow,
        // after the first rows have been written.
        {"entries longer than planned", 3600, 300, 3000, 1, 4 * MiB,
         "Not enough memory for the output buffers. Check your files!\n"},
        {"as many rows, none longer than planned, in the same room", 3600, 300, 3600, 1, 4 * MiB, nullptr},
    };
    for (const whole_run_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testing::TempDir() + "duopick_run_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir.data()));
        fuzz::study_files f;
        f.fam = table_text_of(c.nb_lines, c.nb_snps, c.first_long);
        f.pop = f.fam;
        for (int32_t j = 0; j < c.nb_snps; j++)
            f.rsqr += "rs" + std::to_string(j) + " 0.9\n";
        f.params = "maf 0.05\nmethod DUOPICK_thresh\n";
        for (const auto &[name, text] : {std::pair{"fam.prob", f.fam}, {"pop.prob", f.pop}, {"rsqr.txt", f.rsqr},
                                         {"params", f.params}, {"out.prob", std::string("stale")},
                                         {"out.dose", std::string("stale")}})
            ASSERT_TRUE(fuzz::write_file(dir + "/" + name, text));
        // The tables as the account counts them, and what the run maps beside them: the writer's
        // buffers and, while reading, a window no larger than a table's text.
        int64_t tables = 2 * counted_bytes((size_t)c.nb_lines * 3 * c.nb_snps * sizeof(float));
        int64_t rest = method_memory(c.nb_lines, c.nb_snps) + counted_bytes(f.fam.size() + 4096);
        int64_t room = memory_set_aside(pool_size() + 2) + tables + (int64_t)(c.times_the_rest * rest) + c.plus;
        fake_tree t(group_leaving(room));
        std::string console;
        machine_account_after restore;
        int status = fuzz::run_in_process(dir, &console, t.root);
        std::string prob = fuzz::read_file(dir + "/out.prob"), dose = fuzz::read_file(dir + "/out.dose");
        if (c.ends_with) {
            EXPECT_EQ(status, 1);
            std::string tail = c.ends_with;
            EXPECT_TRUE(console.size() >= tail.size() && console.compare(console.size() - tail.size(), tail.size(),
                                                                         tail) == 0)
                << console;
            EXPECT_EQ(prob.size(), 0u) << "out.prob is not empty";
            EXPECT_EQ(dose.size(), 0u) << "out.dose is not empty";
        } else {
            fuzz::run_result want = fuzz::expected_run(f);
            EXPECT_EQ(status, 0) << console;
            EXPECT_EQ(console, want.console);
            EXPECT_TRUE(prob == want.prob);
            EXPECT_TRUE(dose == want.dose);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// ---------------------------------------------------------------------------------------------
// The memory account

// A task that runs out of memory on a worker thread must not end the process: the caller gets
// std::bad_alloc once the other tasks have run, and the pool serves the next call.
// A limited pool runs every task on no more threads than the limit lets, and all of them again
// once it is lifted; the threads it leaves waiting take no task meanwhile.
TEST(Pool, ALimitRunsEveryTaskOnFewerThreads)
{
    const int all = pool_size();
    ASSERT_GT(all, 1);
    auto threads_used = [](int64_t nb_tasks) {
        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<int64_t> ran{0};
        parallel_for(nb_tasks, [&](int64_t) {
            // Long enough tasks that every thread allowed gets some.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> g(m);
            ids.insert(std::this_thread::get_id());
            ran++;
        });
        EXPECT_EQ(ran.load(), nb_tasks);
        return (int)ids.size();
    };
    for (int limit : {1, 2, all - 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        pool_limit(limit);
        EXPECT_EQ(pool_size(), std::max(limit, 1));
        EXPECT_LE(threads_used(20 * all), std::max(limit, 1));
    }
    pool_limit(0);
    EXPECT_EQ(pool_size(), all);
    EXPECT_GT(threads_used(20 * all), 1);
}

TEST(Pool, OutOfMemoryInATaskComesBackToTheCaller)
{
    ASSERT_GT(pool_size(), 1);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(64,
                              [&](int64_t i) {
                                  if (i == 5)
                                      throw std::bad_alloc();
                                  ran++;
                              }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 63);
    ran = 0;
    parallel_for(64, [&](int64_t) { ran++; });
    EXPECT_EQ(ran.load(), 64);
}

// A table freed gives its memory back: one account that holds a table three times over reads it
// again and again.
TEST(MemoryAccount, TablesReadOneAfterAnotherNeverRunDry)
{
    std::string text;
    for (int i = 0; i < 2000000; i++)
        text += i % 30 == 29 ? "0.5\n" : "0.25 ";
    account_of account(3 * counted_bytes(2000000 * sizeof(float)) + (8 << 20));
    for (int k = 0; k < 10; k++) {
        SCOPED_TRACE("table " + std::to_string(k + 1));
        int fd = file_with(text);
        table_text t;
        scan_table(fd, &t);
        close(fd);
        EXPECT_FALSE(t.out_of_memory);
        EXPECT_EQ(t.nb_stored, 2000000);
        free_table(&t);
    }
    scan_release_window();
}

// Under an account with room for a table's cells and its mapped text but not for the threads'
// parsing scratch, the table is still read whole: a round that cannot have the scratch beside the
// cells is counted first and parsed after, and a scratch kept from an earlier round makes way.
TEST(MemoryAccount, TightRoomReadsWithoutTheParsingScratch)
{
    // Rounds of the 16 MiB window of four threads, the cells growing between them: the first rounds
    // have room for the most words a round can hold (8 Mi) and the scratch beside them, the last
    // ones only for the cells they fill.
    std::string text;
    const int64_t nb_words = 16000000;
    for (int64_t i = 0; i < nb_words; i++)
        text += i % 4000 == 3999 ? "0.125\n" : "0.125 ";
    int fd = file_with(text);
    auto stores = [&](int64_t room) {
        account_of account(room);
        lseek(fd, 0, SEEK_SET);
        table_text t;
        scan_table(fd, &t);
        bool whole = !t.out_of_memory && t.nb_stored == nb_words;
        free_table(&t);
        scan_release_window();
        return whole;
    };
    // What the text mapped in place counts (the window, a drop step and 2 MiB), and the cells.
    const int64_t needed = counted_bytes(nb_words * sizeof(float)) + counted_bytes((16u << 20) + source_drop_step + (2u << 20));
    EXPECT_TRUE(stores(needed + (2 << 20)));
    EXPECT_FALSE(stores(needed / 2));
    close(fd);
}

// A VCF of one sample and many short records: its reader's batches hold far more than its cells (a
// record's place and alleles, about 150 bytes, against 12 bytes of probabilities). They count
// against the account while the table is read, all of it comes back afterwards, and they hold a
// bounded number of records, not 16 MiB of such text. The records' identities are counted as they
// grow (twice their room while a growth copies them) and kept until they are released.
TEST(MemoryAccount, VcfBatchesAreCountedWhileRead)
{
    const int nb_records = 200000;
    std::string vcf = "##fileformat=VCFv4.2\n##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"GP\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (int j = 0; j < nb_records; j++)
        vcf += "1\t" + std::to_string(j + 1) + "\t.\tA\tC\t.\t.\t.\tGP\t0.1,0.2,0.7\n";
    const int64_t cells = counted_bytes((size_t)nb_records * 3 * sizeof(float));
    const int64_t identities = 3 * (int64_t)std::bit_ceil((unsigned)nb_records) * (int64_t)sizeof(snp_id);
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for two batches of 65,536 records" : "room for the cells only");
        account_of account(cells + (room ? identities + (32 << 20) : 4 << 20));
        int64_t before = memory_left();
        int fd = file_with(vcf);
        table_text t;
        table_identity id;
        read_table(fd, &t, &id);
        close(fd);
        if (room) {
            EXPECT_EQ(t.read_errno, 0);
            EXPECT_EQ(t.nb_stored, 3 * nb_records);
            EXPECT_EQ(id.counted, identity_bytes(&id));
            EXPECT_EQ(memory_left(), before - (int64_t)t.cells_accounted - id.counted) << "the batches given back";
        } else {
            EXPECT_EQ(t.read_errno, ENOMEM);
        }
        free_table(&t);
        release_identity(&id);
        EXPECT_EQ(memory_left(), before);
    }
}

void number_line(void *, int64_t r, row_out *o)
{
    std::string line = std::to_string(r) + (r >= 40 ? std::string(20000, 'x') : "") + "\n";
    for (text_buf *b : {&o->prob, &o->dose}) {
        reserve_more(b, line.size());
        memcpy(b->data + b->len, line.data(), line.size());
        b->len += line.size();
    }
}

// Rows that outgrow the writer's buffers under an account with no room for growth: the writer
// hands the failure back instead of ending the process, has written whole tasks of rows in order
// and nothing after them, and gives back all it took.
TEST(MemoryAccount, WriterOutOfMemoryHandsTheFailureBack)
{
    const int64_t nb_rows = 3000;
    std::string all;
    for (int64_t r = 0; r < nb_rows; r++)
        all += std::to_string(r) + (r >= 40 ? std::string(20000, 'x') : "") + "\n";
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "room to grow" : "no room to grow");
        account_of account(write_rows_memory(nb_rows, 8) + (room ? 1ll << 30 : 0));
        int64_t before = memory_left();
        out_file p{temp_fd(), false}, d{temp_fd(), false};
        write_end end = write_rows(nb_rows, 8, number_line, nullptr, nullptr, &p, &d);
        EXPECT_EQ(memory_left(), before);
        // Each output on its own: the two writers may stop a task apart.
        for (const std::string &out : {contents_of(p.fd), contents_of(d.fd)}) {
            if (room) {
                EXPECT_EQ(end, ROWS_WRITTEN);
                EXPECT_TRUE(out == all);
            } else {
                EXPECT_EQ(end, NO_BUFFER_MEMORY);
                EXPECT_FALSE(p.failed || d.failed);
                EXPECT_LT(out.size(), all.size());
                EXPECT_TRUE(all.compare(0, out.size(), out) == 0) << "not the start of the rows";
                EXPECT_TRUE(out.empty() || out.back() == '\n') << "a row cut short";
            }
        }
        close_out(&p);
        close_out(&d);
    }
}

// ---------------------------------------------------------------------------------------------
// VCF inputs of the shapes that strain memory, each run whole in a child process under a fake
// group limit, at rooms from far too little to plenty: every run either completes or stops with
// the memory line, and none ever holds more than its memory account counted and set aside.
// The shapes: many samples and few records (each record's line long, the rows far apart in the
// cells while they fill), few samples and many records (the records' identities outweigh the
// probabilities), a BGZF file whose start compresses far better than the rest (its first batch
// foretells far too many records), and lines longer than a batch.

std::string header(int nb_samples)
{
    std::string h = "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        h += "\tS" + std::to_string(s);
    return h + "\n";
}

// A VCF of nb_samples x nb_records whose first nb_flat records are one certain genotype throughout
// (which compresses to almost nothing) and whose others draw every entry, its three probabilities
// written with `digits` decimals.
std::string study(int nb_samples, int nb_records, int nb_flat, int digits)
{
    draws d{(uint64_t)nb_samples * 7919 + (uint64_t)nb_records};
    std::string v = header(nb_samples);
    for (int j = 0; j < nb_records; j++) {
        v += "1\t" + std::to_string(1000 + j) + "\trs" + std::to_string(j) + "\tA\tG\t.\tPASS\tDR2=0.9\tGT:GP";
        for (int s = 0; s < nb_samples; s++) {
            if (j < nb_flat) {
                v += "\t0/0:1,0,0";
                continue;
            }
            int a = d.below(1000), b = d.below(1000 - a);
            char e[640];
            snprintf(e, sizeof e, "\t0/1:%.*f,%.*f,%.*f", digits, (a + d.below(1000) * 1e-3) / 1000.0, digits,
                     b / 1000.0, digits, (999 - a - b) / 1000.0);
            v += e;
        }
        v += "\n";
    }
    return v;
}

// A sanitizer's shadow memory and quarantine of freed blocks are held beside what the run holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool resident_is_the_runs = false;
#else
constexpr bool resident_is_the_runs = true;
#endif

struct shape {
    const char *name;
    int nb_samples, nb_records, nb_flat, digits;
};

struct child_run {
    int status = -1;
    std::string console;
    int64_t held = -1, counted = -1, set_aside = -1;
};

// Runs run_under under the fake tree at root, reading back its console and its last line of
// standard error.
child_run run_child(const std::string &dir, const std::string &root, const std::vector<std::string> &args)
{
    child_run r;
    std::vector<std::string> all = {RUN_UNDER_BIN, root};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn_to_files(all, dir + "/console", dir + "/stderr");
    if (pid < 0)
        return r;
    r.status = wait_status(pid);
    r.console = fuzz::read_file(dir + "/console");
    std::istringstream err(fuzz::read_file(dir + "/stderr"));
    err >> r.held >> r.counted >> r.set_aside;
    return r;
}

TEST(VcfLimits, EveryShapeFitsOrStopsAndHoldsNoMoreThanItCounts)
{
    const shape shapes[] = {
        {"many samples, few records", 20000, 4, 0, 3},
        {"few samples, many records", 3, 300000, 0, 3},
        {"a start that compresses far better than the rest", 1000, 200, 50, 7},
        {"lines longer than a batch", 40000, 2, 0, 160},
    };
    const int64_t rooms[] = {4 * MiB, 16 * MiB, 48 * MiB, 96 * MiB, 192 * MiB, 1024 * MiB};
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        std::string dir = testing::TempDir() + "duopick_limits_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir.data()));
        const std::string vcf = dir + "/study.vcf", gz = dir + "/study.vcf.gz";
        ASSERT_TRUE(write_text(vcf, study(sh.nb_samples, sh.nb_records, sh.nb_flat, sh.digits)));
        int st = 0;
        shell("bgzip -c " + vcf + " > " + gz, &st);
        ASSERT_EQ(st, 0);
        ASSERT_TRUE(write_text(dir + "/params", "maf 0.05\nmethod DUOPICK\n"));
        bool stopped = false, completed = false;
        for (int64_t room : rooms) {
            SCOPED_TRACE("room of " + std::to_string(room / MiB) + " MiB beyond the set-aside");
            fake_tree t(group_leaving(room + memory_set_aside(pool_size() + 2)));
            child_run r = run_child(dir, t.root, {gz, gz, gz, dir + "/params", dir + "/out.vcf.gz", "/dev/null"});
            ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.console;
            if (r.status == 1) {
                stopped = true;
                std::string last = r.console.substr(r.console.rfind('\n', r.console.size() - 2) + 1);
                EXPECT_TRUE(memory_line(last)) << r.console;
                EXPECT_EQ(std::filesystem::file_size(dir + "/out.vcf.gz"), 0u);
            } else {
                completed = true;
            }
            ASSERT_GE(r.counted, 0) << "no figures from the child";
            // What the process held beyond its start never exceeds what the account counted at its
            // peak and what it sets aside for the threads and small allocations.
            if (resident_is_the_runs) {
                EXPECT_LE(r.held, r.counted + r.set_aside)
                    << "held " << r.held / MiB << " MiB, counted " << r.counted / MiB << " MiB";
            }
        }
        EXPECT_TRUE(stopped) << "even the least room was enough";
        EXPECT_TRUE(completed) << "even the most room was too little";
        std::filesystem::remove_all(dir);
    }
}

}  // namespace

namespace {

// A streamed run holds blocks of SNPs, never the tables: where the account leaves room for its
// blocks and batches but not for the tables, it completes, with the outputs of a run given all the
// memory it wants, and the same run held stops for memory. On one thread (40 samples x 120,000
// records, 110 MiB of tables); and on every thread in less room than every thread's buffers take
// (2,000 samples x 1,500 records, 69 MiB of tables), where the stream takes fewer threads and
// smaller blocks.
TEST(VcfLimits, AStreamedRunFitsWhereTheHeldOneDoesNot)
{
    const struct {
        const char *name;
        std::vector<std::string> options;
        int nb_samples, nb_records;
        int64_t room;
    } cases[] = {
        {"one thread", {"--threads", "1"}, 40, 120000, 128 * MiB},
        {"every thread", {}, 2000, 1500, 56 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testing::TempDir() + "duopick_limits_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir.data()));
        const std::string vcf = dir + "/study.vcf", gz = dir + "/study.vcf.gz";
        ASSERT_TRUE(write_text(vcf, study(c.nb_samples, c.nb_records, 0, 3)));
        int st = 0;
        shell("bgzip -c " + vcf + " > " + gz, &st);
        ASSERT_EQ(st, 0);
        ASSERT_TRUE(write_text(dir + "/params", "maf 0.05\nmethod DUOPICK\n"));
        fake_tree t(group_leaving(c.room + memory_set_aside(pool_size() + 2)));
        fake_tree plenty(group_leaving(64 * GiB));
        auto run = [&](const std::string &root, const std::vector<std::string> &more, const std::string &out) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), more.begin(), more.end());
            for (const std::string &a : {gz, gz, gz, dir + "/params", dir + "/" + out, std::string("/dev/null")})
                args.push_back(a);
            return run_child(dir, root, args);
        };
        child_run streamed = run(t.root, {}, "s.vcf.gz"), held = run(t.root, {"--no-stream"}, "h.vcf.gz");
        child_run free_run = run(plenty.root, {}, "f.vcf.gz");
        EXPECT_EQ(streamed.status, 0) << streamed.console;
        EXPECT_EQ(held.status, 1) << held.console;
        EXPECT_NE(held.console.find("Not enough memory for the probability tables."), std::string::npos) << held.console;
        EXPECT_EQ(free_run.status, 0) << free_run.console;
        EXPECT_LE(streamed.counted, c.room);
        // The records are those of the run given all it wants, whatever its threads and blocks.
        std::string ours, theirs;
        shell("bcftools view --no-version " + dir + "/s.vcf.gz | grep -v '^##DUOPICK_command' > " + dir + "/s.txt && " +
                  "bcftools view --no-version " + dir + "/f.vcf.gz | grep -v '^##DUOPICK_command' > " + dir + "/f.txt",
              &st);
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(fuzz::read_file(dir + "/s.txt") == fuzz::read_file(dir + "/f.txt"));
        if (resident_is_the_runs) {
            EXPECT_LE(streamed.held, streamed.counted + streamed.set_aside)
                << "held " << streamed.held / MiB << " MiB, counted " << streamed.counted / MiB << " MiB";
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace

namespace {

// A VCF of records whose every sample column carries `pad` more bytes in a FORMAT field that no
// entry is read from: lines as long as wanted, read as plainly as any.
std::string padded_study(int nb_samples, int nb_records, int pad)
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "##FORMAT=<ID=XX,Number=1,Type=String,Description=\"Padding\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        v += "\tS" + std::to_string(s);
    v += "\n";
    std::string column = "\t0/1:0.2,0.5,0.3" + (pad ? ":" + std::string((size_t)pad, 'x') : std::string());
    for (int j = 0; j < nb_records; j++) {
        v += "1\t" + std::to_string(1000 + j) + "\trs" + std::to_string(j) + "\tA\tG\t.\tPASS\tDR2=0.9\t" +
             (pad ? "GT:GP:XX" : "GT:GP");
        v.reserve(v.size() + column.size() * (size_t)nb_samples + 1);
        for (int s = 0; s < nb_samples; s++)
            v += column;
        v += "\n";
    }
    return v;
}

// A long record, or a header of many samples, under limits that grow a step at a time from none
// until the run completes: below that, each stops with the memory line (both outputs empty), the
// last of them a step short of the room that holds the run; and at every limit the run never held
// more than it counted and set aside. Records of 40 MB, and a header of 250,000 samples, are
// larger than what is set aside: a buffer of theirs that the account missed shows at the limits
// that let the run reach it but not count it.
struct long_case {
    const char *name;
    int nb_samples, nb_records, pad;
    bool bcf, held;
    const char *out;  // the first output's name, the second /dev/null
    int64_t step;     // of the limits tried
};

// Under a sanitizer, whose allocator copies on every growth where glibc's remaps, htslib's header
// of 250,000 samples takes minutes to read (its list of names grows one at a time); and there what
// the process holds is not the run's alone, so that no uncounted buffer can show: fewer samples.
constexpr int many_samples = resident_is_the_runs ? 250000 : 20000;

const long_case long_cases[] = {
    {"vcf_lines_of_40_MB_held", 4000, 3, 10000, false, true, "out.vcf.gz", 8 * MiB},
    {"vcf_lines_of_40_MB_streamed", 4000, 3, 10000, false, false, "out.vcf.gz", 8 * MiB},
    {"bcf_records_of_40_MB_held", 4000, 3, 10000, true, true, "out.vcf.gz", 8 * MiB},
    {"bcf_records_of_40_MB_streamed", 4000, 3, 10000, true, false, "out.vcf.gz", 8 * MiB},
    {"header_of_many_samples_to_a_bcf_held", many_samples, 2, 0, false, true, "out.bcf", 16 * MiB},
    {"header_of_many_samples_to_a_bcf_streamed", many_samples, 2, 0, false, false, "out.bcf", 16 * MiB},
};

struct VcfLongRecords : testing::TestWithParam<long_case> {};

TEST_P(VcfLongRecords, StopJustShortOfTheirRoomAndCompleteWithIt)
{
    const long_case &c = GetParam();
    std::string dir = testing::TempDir() + "duopick_long_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    ASSERT_TRUE(write_text(dir + "/params", "maf 0.05\nmethod DUOPICK\n"));
    const std::string vcf = dir + "/study.vcf", in = dir + (c.bcf ? "/study.bcf" : "/study.vcf.gz");
    ASSERT_TRUE(write_text(vcf, padded_study(c.nb_samples, c.nb_records, c.pad)));
    int st = 0;
    shell(c.bcf ? "bcftools view -Ob -o " + in + " " + vcf : "bgzip -c " + vcf + " > " + in, &st);
    ASSERT_EQ(st, 0);
    std::filesystem::remove(vcf);
    const std::string out = dir + "/" + c.out;
    const int64_t set_aside = memory_set_aside(2 + 2);  // two threads, and two writers
    // Whether the run completes with room bytes beyond the set-aside, every check made on the way.
    auto completes = [&](int64_t room) {
        SCOPED_TRACE("room of " + std::to_string(room / MiB) + " MiB");
        fake_tree t(group_leaving(room + set_aside));
        std::vector<std::string> args = {"--threads", "2", in, in, in, dir + "/params", out, "/dev/null"};
        if (c.held)
            args.insert(args.begin(), "--no-stream");
        child_run r = run_child(dir, t.root, args);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.console;
        EXPECT_GE(r.counted, 0) << "no figures from the child";
        if (resident_is_the_runs) {
            EXPECT_LE(r.held, r.counted + r.set_aside)
                << "held " << r.held / MiB << " MiB, counted " << r.counted / MiB << " MiB";
        }
        if (r.status != 1)
            return r.status == 0;
        std::string last = r.console.substr(r.console.rfind('\n', r.console.size() - 2) + 1);
        EXPECT_TRUE(memory_line(last)) << r.console;
        EXPECT_EQ(std::filesystem::file_size(out), 0u);
        return false;
    };
    int64_t room = 0;
    while (room < GiB && !completes(room))
        room += c.step;
    EXPECT_LT(room, GiB) << "the run never completed";
    // The least room that holds the run is well above what one record alone takes.
    EXPECT_GT(room, (c.pad ? 40 : 8) * MiB);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(VcfLimits, VcfLongRecords, testing::ValuesIn(long_cases),
                         [](const testing::TestParamInfo<long_case> &i) { return std::string(i.param.name); });

}  // namespace

// Whole runs of the binary under a real memory limit: a control group of its own made for each run
// under the one the tests run in (cgroup v1's memory.limit_in_bytes, or v2's memory.max), which
// only the tool's process joins. A run that does not fit must stop with the memory line and leave
// both outputs empty, never be killed by the kernel for memory it did not count. Skipped where the
// tests cannot make such a group (not root, or no memory controller to write to).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared_helpers.h"

namespace {

constexpr int64_t MiB = 1ll << 20;

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_value(const std::string &path, const std::string &value)
{
    std::ofstream f(path);
    f << value;
    f.flush();
    return (bool)f;
}

// Where groups with a memory limit can be made: the folder of the group this process is in, in
// the memory hierarchy (v1 where the memory controller has one of its own, else v2), and the name
// of the limit's file there. Empty when there is none, or no group can be made in it.
struct group_place {
    std::string base, limit_file, swap_file;
};

group_place find_group_place()
{
    group_place g;
    std::istringstream mounts(read_all("/proc/self/mounts"));
    std::string line, v1_mount, v2_mount;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string dev, dir, type, options;
        in >> dev >> dir >> type >> options;
        if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos)
            v1_mount = dir;
        else if (type == "cgroup2" && v2_mount.empty())
            v2_mount = dir;
    }
    std::istringstream groups(read_all("/proc/self/cgroup"));
    std::string own;
    // "4:memory:/path" for v1, "0::/path" for v2.
    while (std::getline(groups, line)) {
        size_t a = line.find(':'), b = line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string names = line.substr(a + 1, b - a - 1);
        bool v1 = ("," + names + ",").find(",memory,") != std::string::npos;
        if (v1_mount.empty() ? names.empty() && line.compare(0, a, "0") == 0 : v1)
            own = line.substr(b + 1);
    }
    std::string mount = v1_mount.empty() ? v2_mount : v1_mount;
    if (mount.empty())
        return g;
    std::string base = mount + (own == "/" ? "" : own);
    if (!std::filesystem::is_directory(base))
        base = mount;  // a group of another namespace's path
    g.base = base;
    g.limit_file = v1_mount.empty() ? "memory.max" : "memory.limit_in_bytes";
    g.swap_file = v1_mount.empty() ? "memory.swap.max" : "memory.memsw.limit_in_bytes";
    return g;
}

// A memory control group of its own, removed when it goes.
struct memory_group {
    std::string dir;
    bool made = false;
    memory_group(const group_place &p, int64_t limit)
    {
        static int serial = 0;
        if (p.base.empty() || geteuid() != 0)
            return;
        dir = p.base + "/duopick-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        if (mkdir(dir.c_str(), 0755) != 0) {
            dir.clear();
            return;
        }
        // v2 has the limit's file only where the controller is on for the children of this group.
        made = std::filesystem::exists(dir + "/" + p.limit_file) &&
               write_value(dir + "/" + p.limit_file, std::to_string(limit));
        // Swap may not hold what is over the limit: memory and swap together at it (v1), no swap (v2).
        if (made && std::filesystem::exists(dir + "/" + p.swap_file))
            write_value(dir + "/" + p.swap_file, p.swap_file == "memory.swap.max" ? "0" : std::to_string(limit));
    }
    ~memory_group()
    {
        // The kernel may take a moment to let the group go once its process has ended.
        for (int i = 0; !dir.empty() && rmdir(dir.c_str()) != 0 && errno == EBUSY && i < 100; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Runs the binary with args, its console to out and err, in the group: the child joins it before
// it execs the tool, so that only the tool is limited. Its status as a shell gives it.
int run_in_group(const memory_group &g, const std::vector<std::string> &args, const std::string &out,
                 const std::string &err)
{
    std::vector<std::string> all = {DUOPICK_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string procs = g.dir + "/cgroup.procs";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int p = open(procs.c_str(), O_WRONLY);
        char me[32];
        int n = snprintf(me, sizeof me, "%d", (int)getpid());
        if (o < 0 || e < 0 || p < 0 || write(p, me, (size_t)n) != n)
            _exit(126);
        close(p);
        dup2(o, 1), dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid < 0 ? -1 : wait_status(pid);
}

// A VCF of 4,000 samples and three records whose every sample column carries 10,000 more bytes in a
// FORMAT field that no entry is read from: lines of 40 MB.
std::string long_records()
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "##FORMAT=<ID=XX,Number=1,Type=String,Description=\"Padding\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    const int nb_samples = 4000;
    for (int s = 0; s < nb_samples; s++)
        v += "\tS" + std::to_string(s);
    v += "\n";
    std::string column = "\t0/1:0.2,0.5,0.3:" + std::string(10000, 'x');
    for (int j = 0; j < 3; j++) {
        v += "1\t" + std::to_string(1000 + j) + "\trs" + std::to_string(j) + "\tA\tG\t.\tPASS\tDR2=0.9\tGT:GP:XX";
        v.reserve(v.size() + column.size() * nb_samples + 1);
        for (int s = 0; s < nb_samples; s++)
            v += column;
        v += "\n";
    }
    return v;
}

struct group_case {
    const char *name;
    bool bcf, held;
};

struct memory_groups : testing::TestWithParam<group_case> {};

// Records of 40 MB, one thread, under limits from far too small to plenty: each run stops with the
// memory line and empty outputs, or completes; the least limit stops it, the largest lets it
// complete. Those between let the run read up to a record before the account runs dry, where a
// record's buffers filled before they were counted had the kernel kill it.
TEST_P(memory_groups, long_records_stop_with_the_memory_line_or_complete)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are held beside what the run counts";
#endif
    const group_case &c = GetParam();
    group_place place = find_group_place();
    {
        memory_group probe(place, 1ll << 30);
        if (!probe.made)
            GTEST_SKIP() << "needs root and a memory control group it may make groups in";
    }
    std::string dir = testing::TempDir() + "duopick_groups_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    const std::string vcf = dir + "/study.vcf", in = dir + (c.bcf ? "/study.bcf" : "/study.vcf.gz");
    ASSERT_TRUE(write_text(vcf, long_records()));
    int st = 0;
    shell(c.bcf ? "bcftools view -Ob -o " + in + " " + vcf : "bgzip -c " + vcf + " > " + in, &st);
    ASSERT_EQ(st, 0);
    std::filesystem::remove(vcf);
    ASSERT_TRUE(write_text(dir + "/params", "maf 0.05\nmethod DUOPICK\n"));
    const std::string prob = dir + "/prob.vcf.gz", dose = dir + "/dose.vcf.gz";
    const int64_t limits[] = {24 * MiB, 40 * MiB, 56 * MiB, 72 * MiB, 96 * MiB, 128 * MiB, 1024 * MiB};
    std::vector<int> statuses;
    for (int64_t limit : limits) {
        SCOPED_TRACE("limit of " + std::to_string(limit / MiB) + " MiB");
        memory_group g(place, limit);
        ASSERT_TRUE(g.made);
        std::vector<std::string> args = {"--threads", "1", in, in, in, dir + "/params", prob, dose};
        if (c.held)
            args.insert(args.begin(), "--no-stream");
        int status = run_in_group(g, args, dir + "/console", dir + "/stderr");
        statuses.push_back(status);
        std::string console = read_all(dir + "/console");
        ASSERT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << console;
        if (status == 1) {
            std::string last = console.substr(console.rfind('\n', console.size() - 2) + 1);
            EXPECT_TRUE(memory_line(last)) << console;
            EXPECT_EQ(std::filesystem::file_size(prob), 0u);
            EXPECT_EQ(std::filesystem::file_size(dose), 0u);
        }
    }
    EXPECT_EQ(statuses.front(), 1) << "even the least limit was enough";
    EXPECT_EQ(statuses.back(), 0) << "even the largest limit was too small";
    std::filesystem::remove_all(dir);
}

// 2,000 samples and 8,000 records, whose tables take 384 MB: on every thread a streamed run
// completes in a job of 300 MiB, and of 100 MiB, taking fewer threads and smaller blocks where it
// must; the held run stops for memory in the larger one.
TEST(memory_groups_streamed, a_stream_on_every_thread_completes_where_the_held_run_cannot)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are held beside what the run counts";
#endif
    group_place place = find_group_place();
    {
        memory_group probe(place, 1ll << 30);
        if (!probe.made)
            GTEST_SKIP() << "needs root and a memory control group it may make groups in";
    }
    std::string dir = testing::TempDir() + "duopick_groups_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    const int nb_samples = 2000, nb_records = 8000;
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        v += "\tS" + std::to_string(s);
    v += "\n";
    const char *entries[] = {"\t0/0:1,0,0", "\t0/1:0,1,0", "\t0/1:0.2,0.7,0.1", "\t1/1:0,0.1,0.9"};
    for (int j = 0; j < nb_records; j++) {
        v += "1\t" + std::to_string(1000 + 10 * j) + "\trs" + std::to_string(j) + "\tA\tG\t.\tPASS\tDR2=0.9\tGT:GP";
        for (int s = 0; s < nb_samples; s++)
            v += entries[(s * 7 + j) % 4];
        v += "\n";
    }
    const std::string vcf = dir + "/study.vcf", in = dir + "/study.vcf.gz";
    ASSERT_TRUE(write_text(vcf, v));
    v.clear();
    int st = 0;
    shell("bgzip -@ 4 -c " + vcf + " > " + in, &st);
    ASSERT_EQ(st, 0);
    std::filesystem::remove(vcf);
    ASSERT_TRUE(write_text(dir + "/params", "maf 0.05\nmethod DUOPICK\n"));
    const std::string prob = dir + "/prob.vcf.gz", dose = dir + "/dose.bcf";
    const struct {
        int64_t limit;
        bool held;
        int status;
    } runs[] = {{300 * MiB, false, 0}, {100 * MiB, false, 0}, {300 * MiB, true, 1}};
    for (const auto &r : runs) {
        SCOPED_TRACE(std::string(r.held ? "held" : "streamed") + ", limit of " + std::to_string(r.limit / MiB) + " MiB");
        memory_group g(place, r.limit);
        ASSERT_TRUE(g.made);
        std::vector<std::string> args = {in, in, in, dir + "/params", prob, dose};
        if (r.held)
            args.insert(args.begin(), "--no-stream");
        int status = run_in_group(g, args, dir + "/console", dir + "/stderr");
        std::string console = read_all(dir + "/console");
        EXPECT_EQ(status, r.status) << console;
        if (status == 1) {
            EXPECT_TRUE(memory_line(console.substr(console.rfind('\n', console.size() - 2) + 1))) << console;
            EXPECT_EQ(std::filesystem::file_size(prob), 0u);
        } else {
            EXPECT_GT(std::filesystem::file_size(prob), 0u);
            EXPECT_TRUE(std::filesystem::exists(prob + ".csi"));
        }
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(limits, memory_groups,
                         testing::Values(group_case{"vcf_held", false, true}, group_case{"vcf_streamed", false, false},
                                         group_case{"bcf_held", true, true}, group_case{"bcf_streamed", true, false}),
                         [](const testing::TestParamInfo<group_case> &i) { return std::string(i.param.name); });

}  // namespace

// Whole runs in this process that end at each of the run's steps, stopped or done: each must leave
// the process as it found it, with no mapping, descriptor or memory taken from the account left
// behind, since a longer-lived process (a fuzzer's, a test's) runs the tool again and again.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <libdeflate.h>

#include "app/run.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/pool.h"
#include "fuzz/checks.h"
#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "unit_helpers.h"

namespace {

const std::string vcf_dir = std::string(SOURCE_DIR) + "/tests/vcf/";

// Entries of a folder, as /proc/self/fd lists the open descriptors.
int64_t entries_of(const char *dir)
{
    int64_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// The tool on these arguments in this process, its console captured; unlike fuzz::run_in_process
// it closes nothing the run may have left open, which is what is looked for here.
int run_here(const std::vector<std::string> &args, const std::string &root, std::string *console)
{
    std::vector<std::string> own = args;
    std::vector<char *> argv = {(char *)"DUOPICK"};
    for (std::string &a : own)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string capture = testing::TempDir() + "duopick_run_console";
    int cap = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(cap, 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(cap, 1);
    close(cap);
    int status = run_duopick_under((int)argv.size() - 1, argv.data(), root.c_str());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    *console = fuzz::read_file(capture);
    unlink(capture.c_str());
    return status;
}

// A study of two samples and two SNPs; each case changes what it needs. A name starting with '>'
// is a symbolic link to what follows.
struct run_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // beside the base study's, or replacing them
    std::vector<std::string> args;                           // file names in the study's folder, or paths
    int64_t available;  // the memory the job leaves: 0 plenty, -N the set-aside and N bytes, or as named below
    int status;
    const char *ends_with;  // the console's last line(s)
};

const std::vector<std::pair<std::string, std::string>> base_study = {
    {"fam.prob", "0.9 0.1 0 0.2 0.7 0.1\n0.5 0.3 0.2 0.1 0.1 0.8\n"},
    {"pop.prob", "0.8 0.1 0.1 0.3 0.6 0.1\n0.4 0.4 0.2 0.2 0.1 0.7\n"},
    {"rsqr.txt", "rs1 0.9\nrs2 0.8\n"},
    {"cert", "maf 0.05\nmethod DUOPICK\n"},
    {"thresh", "maf 0.05\nmethod DUOPICK_thresh\n"},
};
const std::vector<std::string> text_args = {"fam.prob", "pop.prob", "rsqr.txt", "cert", "out.prob", "out.dose"};

std::vector<std::string> args_with(std::vector<std::string> a, int i, const std::string &s)
{
    a[(size_t)i] = s;
    return a;
}

// The text as gzip, its last bytes lost: read through the reading window, which it stops.
std::string gzip_cut_short(const std::string &text)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
    out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()) - 4);
    libdeflate_free_compressor(c);
    return out;
}

const std::vector<std::string> vcf_args = {vcf_dir + "study_fam.vcf", vcf_dir + "study_pop.vcf", vcf_dir + "study_pop.vcf",
                                           "thresh", "out.vcf.gz", "out.bcf"};

// The room that holds the 3-sample study's tables, text writer and VCF records, but only half of
// what a BGZF output's stages take beside them.
constexpr int64_t between_stages = -1, short_of_writer = -2;
// How the line of a run that fits neither streamed nor held ends: its figures follow the CPUs.
const char *const stream_short = " MiB are left. Check your files!\n";

const run_case cases[] = {
    {"usage", {}, {"fam.prob", "pop.prob"}, 0, 1, "<OUT_PROB> <OUT_DOSE>\n"},
    {"an input that cannot be opened", {}, args_with(text_args, 0, "none.prob"), 0, 1, "Error KINX Input File\n\n"},
    {"an output that is an input", {}, args_with(text_args, 4, "pop.prob"), 0, 1,
     "Output files must differ from the inputs and from each other. Check your files!\n"},
    {"damaged compressed data", {}, args_with(text_args, 0, vcf_dir + "cut.vcf.gz"), 0, 1,
     "is corrupt or truncated compressed data. Check your files!\n"},
    {"damaged compressed text", {{"fam.prob", gzip_cut_short(base_study[0].second)}}, text_args, 0, 1,
     "is corrupt or truncated compressed data. Check your files!\n"},
    {"a VCF table without probabilities", {}, args_with(text_args, 1, vcf_dir + "dosage.vcf.gz"), 0, 1,
     "(BEAGLE: gp=true). Check your files!\n"},
    {"tables of different shapes", {{"pop.prob", "0.8 0.1 0.1 0.3 0.6 0.1\n"}}, text_args, 0, 1,
     "the population-based table 1 samples and 2 SNPs. Check your files!\n"},
    {"samples that differ", {}, args_with(vcf_args, 1, vcf_dir + "study_pop_other_samples.vcf"), 0, 1,
     "Check your files!\n"},
    {"too little memory for the tables", {}, text_args, 1, 1,
     "Not enough memory for the probability tables. Check your files!\n"},
    // Room for the tables but not for the writer's buffers: the stop in room_for_tables, after the
    // per-SNP state was taken from the account.
    {"too little memory beside the tables", {}, text_args, short_of_writer, 1,
     "Not enough memory for the probability tables. Check your files!\n"},
    {"a threshold that is not a number", {{"cert", "maf x\nmethod DUOPICK\n"}}, text_args, 0, 1,
     "The threshold in the parameter file is not a number. Check your files!\n"},
    {"an unreadable probability", {{"fam.prob", "0.9 0.1 0 0.2 0.7 0.1\n0.5 x 0.2 0.1 0.1 0.8\n"}}, text_args, 0, 1,
     "Check your files!\n"},
    {"an unknown method", {{"cert", "maf 0.05\nmethod DUOPICKS\n"}}, text_args, 0, 1,
     "it must be DUOPICK_thresh or DUOPICK. Check your files!\n"},
    {"a VCF output without a VCF input", {}, args_with(text_args, 4, "out.vcf"), 0, 1,
     "A VCF or BCF output needs the samples and SNPs of a VCF or BCF table among the inputs. Check your files!\n"},
    {"too few R-square values", {{"rsqr.txt", "rs1 0.9\n"}}, text_args, 0, 1,
     "RSQR file has less/more SNPs than should be. Check your files!\n"},
    {"an unreadable R-square value", {{"rsqr.txt", "rs1 0.9\nrs2 x\n"}}, text_args, 0, 1,
     "Unreadable R-square value at line 2. Check your files!\n"},
    {"a text output that cannot be written", {{"full", ">/dev/full"}}, args_with(text_args, 4, "full"), 0, 1,
     "Error writing OutProb file\n"},
    {"a VCF output that cannot be written", {{"full.vcf", ">/dev/full"}}, args_with(vcf_args, 4, "full.vcf"), 0, 1, "Error writing OutProb file\n"},
    {"text outputs written", {}, text_args, 0, 0, "#SNPs 2 \nYour method and your maf are: DUOPICK 0.050 \n"},
    {"VCF and BCF outputs written", {}, vcf_args, 0, 0, "Your method and your maf are: DUOPICK_thresh 0.050 \n"},
    // Room for the text writer and the VCF records, not for a BGZF output's stages (between_stages):
    // refused before writing, a BCF's as a BGZF VCF's, and the stream, which the run tries first,
    // says what it lacked; the same room writes a plain VCF, which takes no stages.
    {"too little memory for the BGZF stages", {}, vcf_args, between_stages, 1, stream_short},
    {"too little memory for a BCF's stages", {}, args_with(vcf_args, 4, "out.vcf"), between_stages, 1, stream_short},
    {"plain VCF and text outputs in that room", {}, args_with(args_with(vcf_args, 4, "out.vcf"), 5, "out.dose"),
     between_stages, 0, "Your method and your maf are: DUOPICK_thresh 0.050 \n"},
};

// What the process holds that a run could leave behind. Every mapping the tool makes itself (the
// tables, a reading window, a mapped input's region, the output buffers) is taken from the memory
// account, so one left behind keeps its bytes there; a mapped input also shows under its name. The
// count of all the process's mappings is no measure: malloc's arenas and the sanitizers'
// allocators come and go on their own.
struct held {
    int64_t fds, account, inputs_mapped;
};

held held_now(const std::string &dir)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int64_t inputs = 0;
    while (std::getline(maps, line))
        inputs += line.find(dir) != std::string::npos || line.find(vcf_dir) != std::string::npos;
    return {entries_of("/proc/self/fd"), memory_left(), inputs};
}

// What the case's job leaves to the run, as /proc/meminfo's MemAvailable.
int64_t available_for(const run_case &c)
{
    int64_t set_aside = memory_set_aside(pool_size() + 2);
    if (c.available == between_stages) {
        // Beside the set-aside: the reading window still kept when the room is made (4 MiB), then
        // halfway from what the writers take without stages to what they take with them.
        int64_t without = std::max(method_memory(3, 3), vcf_records_memory(3, 3, false));
        return set_aside + (4 << 20) + (without + vcf_records_memory(3, 3, true)) / 2;
    }
    if (c.available == short_of_writer) {
        // What reading the tables takes (under 4 MiB), then half the text writer's buffers for
        // the study's two rows.
        return set_aside + (4 << 20) + method_memory(2, 2) / 2;
    }
    if (c.available < 0)
        return set_aside - c.available;
    return c.available > 0 ? c.available : 64ll << 30;
}

// Every case runs twice, so that what is made once per process (the pool's threads, htslib's own
// state) cannot pass for what a run left; the account is compared with what the run opens it at.
TEST(WholeRun, LeavesNothingBehindWhereverItEnds)
{
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testing::TempDir() + "duopick_run_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir.data()));
        std::map<std::string, std::string> files(base_study.begin(), base_study.end());
        for (const auto &[name, text] : c.files)
            files[name] = text;
        for (const auto &[name, text] : files) {
            std::string path = dir + "/" + name;
            if (text[0] == '>')
                ASSERT_EQ(symlink(text.c_str() + 1, path.c_str()), 0);
            else
                ASSERT_TRUE(fuzz::write_file(path, text));
        }
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a[0] == '/' ? a : dir + "/" + a);
        // The job's memory as a fake tree gives it: the account then opens at the same figure each time.
        std::string root = dir + "/root";
        std::filesystem::create_directories(root + "/proc");
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 67108864 kB\nMemAvailable: "
                                             << available_for(c) / 1024 << " kB\n";
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "second run" : "first run");
            memory_account_open(memory_headroom(root.c_str()), pool_size() + 2);
            held before = held_now(dir);
            std::string console;
            int status = run_here(args, root, &console);
            held after = held_now(dir);
            EXPECT_EQ(status, c.status) << console;
            std::string tail = c.ends_with;
            EXPECT_TRUE(console.size() >= tail.size() &&
                        console.compare(console.size() - tail.size(), tail.size(), tail) == 0)
                << console;
            EXPECT_EQ(after.fds, before.fds) << "descriptors left open";
            EXPECT_EQ(after.account, before.account) << "memory kept from the account";
            EXPECT_EQ(after.inputs_mapped, 0) << "an input left mapped";
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    memory_account_open(memory_headroom(""), pool_size() + 2);
}

}  // namespace

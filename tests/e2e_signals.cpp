// A run ended from outside while it writes: a scheduler's time limit (SIGTERM), Ctrl-C (SIGINT), a
// closed terminal (SIGHUP), a file-size limit. No output may be left looking like a result, and
// the shell must see how the run ended.
#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

int64_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// A text table of 300 samples and 20,000 SNPs, every sample alike, and a VCF of the same shape:
// on one CPU their outputs take a second or more to write.
constexpr int nb_samples = 300, nb_snps = 20000;

std::string table_line()
{
    std::string l;
    for (int j = 0; j < nb_snps; j++)
        l += j % 3 ? "0.125 0.250 0.625 " : "0.700 0.200 0.100 ";
    l.back() = '\n';
    return l;
}

// The VCF's samples, which name the text table's lines beside it (--samples).
std::string study_ids()
{
    std::string ids;
    for (int s = 0; s < nb_samples; s++)
        ids += "S" + std::to_string(s) + "\n";
    return ids;
}

std::string study_vcf()
{
    std::string v = "##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    std::string entries;
    for (int s = 0; s < nb_samples; s++) {
        v += "\tS" + std::to_string(s);
        entries += s % 2 ? "\t0/1:0.125,0.25,0.625" : "\t0/0:0.7,0.2,0.1";
    }
    v += "\n";
    for (int j = 0; j < nb_snps; j++)
        v += "1\t" + std::to_string(100 + j) + "\t.\tA\tC\t.\t.\t.\tGT:GP" + entries + "\n";
    return v;
}

// The first CPU this test may run on, which the runs are kept to: one CPU writes slowly enough
// for a signal to find them writing.
std::string first_cpu()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                return std::to_string(c);
    return "0";
}

struct spawned {
    pid_t pid = -1;
    std::string console_path;
};

// Starts DUOPICK on one CPU with args, its console to a file of dir. Under coreutils timeout, as a
// job runs it, on every CPU the test may use: timeout's two signals a few microseconds apart then
// find the run's many threads busy elsewhere, and the second one lands while the first one's stop
// is under way in a run in five to a run in twenty here, as the machine's load goes. Sixteen
// threads at most, so that a machine of many more CPUs does not write the outputs before the signal
// can reach the run.
spawned start(const std::string &dir, const std::vector<std::string> &args, bool under_timeout = false)
{
    spawned s;
    s.console_path = dir + "/console";
    std::vector<std::string> all = {"taskset", "-c", first_cpu(), DUOPICK_BIN};
    if (under_timeout)
        all = {"timeout", "600", DUOPICK_BIN, "--threads", "16"};
    all.insert(all.end(), args.begin(), args.end());
    s.pid = spawn_to_files(all, s.console_path, dir + "/stderr");
    return s;
}

struct signal_case {
    const char *name;
    int sig;
    std::vector<std::string> outputs;  // arguments 5 and 6, in the case's folder
    bool vcf_input;
    // Signals that follow the first 1 ms apart, while the first one's stop is under way.
    std::vector<int> then = {};
    // The first signal goes to coreutils timeout, which passes it on to the run and then to the
    // run's whole process group: the run gets it twice, microseconds apart, as at timeout's limit.
    bool under_timeout = false;
    // A second signal lands in the middle of the first one's stop in some runs only: the rows that
    // send one run often enough for that to happen in several.
    int runs = 1;
};

TEST(Signals, AStopBySignalWhileWritingLeavesEmptyOutputs)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(write_text(dir + "/fam.prob", repeat(table_line(), nb_samples)));
    ASSERT_TRUE(write_text(dir + "/pop.vcf", study_vcf()));
    ASSERT_TRUE(write_text(dir + "/ids.txt", study_ids()));
    std::string rsqr;
    for (int j = 0; j < nb_snps; j++)
        rsqr += "rs 0.8\n";
    ASSERT_TRUE(write_text(dir + "/rsqr.txt", rsqr));
    ASSERT_TRUE(write_text(dir + "/params.txt", "maf 0.05\nmethod DUOPICK\n"));
    const std::vector<signal_case> cases = {
        {"TERM", SIGTERM, {"out.prob", "out.dose"}, false},
        {"INT", SIGINT, {"out.prob", "out.dose"}, false},
        {"HUP", SIGHUP, {"out.prob", "out.dose"}, true},
        {"TERM", SIGTERM, {"out.vcf.gz", "out.dose"}, true},
        {"INT", SIGINT, {"out.bcf", "out.vcf"}, true},
        // A second signal waits until the first one's stop is over: the one the run ends by, and
        // its line, are the first one's.
        {"TERM", SIGTERM, {"out.vcf.gz", "out.dose"}, true, {SIGTERM}, false, 8},
        {"TERM", SIGTERM, {"out.prob", "out.bcf"}, true, {SIGINT}, false, 8},
        {"HUP", SIGHUP, {"out.prob", "out.dose"}, false, {SIGTERM, SIGINT}, false, 4},
        {"TERM", SIGTERM, {"out.vcf.gz", "out.dose.vcf.gz"}, true, {}, true, 32},
    };
    std::vector<std::pair<const signal_case *, int>> runs;
    for (const signal_case &c : cases)
        for (int r = 1; r <= c.runs; r++)
            runs.push_back({&c, r});
    for (auto [case_of_run, nb] : runs) {
        const signal_case &c = *case_of_run;
        SCOPED_TRACE(std::string(c.name) + (c.then.empty() ? "" : " and more") +
                     (c.under_timeout ? " through timeout" : "") + " writing " + c.outputs[0] + " and " + c.outputs[1] +
                     ", run " + std::to_string(nb));
        const std::string prob = dir + "/" + c.outputs[0], dose = dir + "/" + c.outputs[1];
        // An index from an earlier run beside each output: a stopped run leaves none that could pass
        // for the new output's. What a run before left is not taken for this one's writing.
        for (const std::string &o : {prob, dose}) {
            std::filesystem::remove(o);
            ASSERT_TRUE(write_text(o + ".csi", "stale"));
        }
        std::vector<std::string> args = {dir + "/fam.prob", dir + (c.vcf_input ? "/pop.vcf" : "/fam.prob"),
                                         dir + "/rsqr.txt", dir + "/params.txt", prob, dose};
        if (c.vcf_input)
            args.insert(args.begin(), {"--samples", dir + "/ids.txt"});
        spawned run = start(dir, args, c.under_timeout);
        ASSERT_GT(run.pid, 0);
        // The signal comes once both outputs are being written.
        bool writing = false;
        for (int i = 0; i < 20000 && !writing; i++) {
            writing = size_of(prob) > 0 && size_of(dose) > 0;
            if (!writing)
                usleep(1000);
        }
        EXPECT_TRUE(writing) << "the outputs were not being written after 20 s";
        kill(run.pid, c.sig);
        for (int sig : c.then) {
            usleep(1000);
            kill(run.pid, sig);
        }
        // timeout ends as the run did: by the run's signal, raised again. The signal that the run
        // takes first is the one sent first, unless a loaded machine let both wait until the run
        // ran again, when the kernel hands over the lower-numbered one first: the run ends by the
        // one it took first, and its line names it.
        int status = wait_status(run.pid);
        std::string console;
        ASSERT_TRUE(read_file(run.console_path, &console));
        int ended_by = c.sig;
        for (int sig : c.then)
            if (status == 128 + sig)
                ended_by = sig;
        EXPECT_EQ(status, 128 + ended_by) << console;
        EXPECT_EQ(size_of(prob), 0);
        EXPECT_EQ(size_of(dose), 0);
        for (const std::string &o : {prob, dose}) {
            bool indexed_kind = o.ends_with(".vcf.gz") || o.ends_with(".bcf");
            EXPECT_EQ(access((o + ".csi").c_str(), F_OK) == 0, !indexed_kind) << o << ".csi";
        }
        // Every line printed before stays, in order, the signal's own last.
        EXPECT_EQ(console.substr(0, 42), "#Lines and #Cols of family-based approach ");
        EXPECT_NE(console.find("Your method and your maf are: DUOPICK 0.050 \n"), std::string::npos) << console;
        const char *name = ended_by == SIGTERM ? "TERM" : ended_by == SIGINT ? "INT" : "HUP";
        const std::string last = "Stopped by signal " + std::string(name) + ": the outputs are left empty.\n";
        EXPECT_GE(console.size(), last.size());
        EXPECT_EQ(console.substr(console.size() - std::min(console.size(), last.size())), last);
    }
    std::filesystem::remove_all(dir);
}

// A file-size limit (ulimit -f) is a write that fails, as on a full disk: not a death by SIGXFSZ.
TEST(Signals, AFileSizeLimitIsAFailedWrite)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(write_text(dir + "/fam.prob", repeat(table_line(), nb_samples)));
    ASSERT_TRUE(write_text(dir + "/pop.vcf", study_vcf()));
    ASSERT_TRUE(write_text(dir + "/ids.txt", study_ids()));
    ASSERT_TRUE(write_text(dir + "/rsqr.txt", "rs 0.8\n"));
    ASSERT_TRUE(write_text(dir + "/params.txt", "maf 0.05\nmethod DUOPICK_thresh\n"));
    for (const char *out : {"out.prob", "out.vcf.gz"}) {
        SCOPED_TRACE(out);
        bool vcf = std::string(out) == "out.vcf.gz";
        int status = 0;
        std::string f = (vcf ? "--samples " + dir + "/ids.txt " : std::string()) + dir + "/fam.prob",
                    p = vcf ? dir + "/pop.vcf" : dir + "/fam.prob";
        // 1000 blocks of 512 or 1024 bytes, as the shell counts them: well below either output.
        std::string console = shell("ulimit -f 1000; exec taskset -c " + first_cpu() + " " + std::string(DUOPICK_BIN) + " " + f + " " +
                                        p + " " + dir + "/rsqr.txt " + dir + "/params.txt " + dir + "/" + out + " " +
                                        dir + "/out.dose",
                                    &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(console.substr(console.size() - std::min<size_t>(console.size(), 27)), "Error writing OutProb file\n")
            << console;
        EXPECT_EQ(size_of(dir + "/" + out), 0);
        EXPECT_EQ(size_of(dir + "/out.dose"), 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

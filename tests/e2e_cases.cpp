// End-to-end runs of the DUOPICK binary. One table of cases: each gives the four inputs (text,
// or no file, a directory, a FIFO), the command line, and everything the run must leave behind:
// exit status, the exact console bytes, an empty standard error, and the exact bytes of both
// output files, or their absence. Every input that the case wrote must be untouched afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// ---------------------------------------------------------------------------------------------
// Running the binary

struct run_result {
    int status = -1;  // exit status, or 128 + signal number when killed
    bool timed_out = false;
    std::string out, err;
};

// A run that hangs is killed after this long, so a broken case fails instead of stalling ctest.
constexpr auto run_deadline = std::chrono::seconds(60);

void write_fully(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // the reader went away; what it read is what counts
        done += (size_t)w;
    }
}

// Lets threads started from now on by this thread use at most n of its CPUs (all when n is 0);
// returns the mask to restore.
cpu_set_t limit_cpus(int n)
{
    cpu_set_t old, few;
    CPU_ZERO(&old);
    sched_getaffinity(0, sizeof old, &old);
    if (n <= 0)
        return old;
    CPU_ZERO(&few);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; c++)
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &few);
            kept++;
        }
    sched_setaffinity(0, sizeof few, &few);
    return old;
}

// Runs DUOPICK with args, its standard input fed from stdin_text (or /dev/null), and collects
// both console streams. The child gets SIGPIPE back at its default, as from a shell, and at most
// nb_cpus CPUs when that is not 0.
run_result run_tool(const std::vector<std::string> &args, const std::optional<std::string> &stdin_text,
                    int nb_cpus = 0)
{
    signal(SIGPIPE, SIG_IGN);  // for our own writes to pipes whose reader has gone
    run_result res;
    int out_p[2], err_p[2], in_p[2] = {-1, -1};
    if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return res;
    }
    if (stdin_text) {
        if (pipe2(in_p, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
            return res;
        }
    } else {
        in_p[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(DUOPICK_BIN));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    cpu_set_t all = limit_cpus(nb_cpus);
    int rc = posix_spawn(&pid, DUOPICK_BIN, &fa, &attr, argv.data(), environ);
    if (nb_cpus > 0)
        sched_setaffinity(0, sizeof all, &all);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << DUOPICK_BIN << ": " << strerror(rc);
        close(out_p[0]);
        close(err_p[0]);
        if (stdin_text)
            close(in_p[1]);
        return res;
    }

    std::thread feeder;
    if (stdin_text)
        feeder = std::thread([fd = in_p[1], &stdin_text] {
            write_fully(fd, *stdin_text);
            close(fd);
        });

    auto deadline = std::chrono::steady_clock::now() + run_deadline;
    struct pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    std::string *sinks[2] = {&res.out, &res.err};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !res.timed_out) {
            res.timed_out = true;
            kill(pid, SIGKILL);
        }
        int n = poll(fds, 2, res.timed_out ? 1000 : (int)left.count());
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, (size_t)r);
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (feeder.joinable())
        feeder.join();
    res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return res;
}

// ---------------------------------------------------------------------------------------------
// Files on disk

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return (bool)out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string make_temp_dir()
{
    std::string tmpl = testing::TempDir() + "duopick_e2e_XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

// ---------------------------------------------------------------------------------------------
// The table of cases

// What stands at an input's path.
enum src {
    text,    // a regular file holding the text
    none,    // nothing: the path does not exist
    dir,     // a directory
    fifo,    // a FIFO; a writer opens it, writes the text and closes it
    hangup,  // a FIFO; a reader opens it and closes it at once, so writing to it fails
};

struct input {
    src kind = text;
    std::string content;
};

struct extra_file {
    std::string name;  // inside the case's folder
    input in;
};

// The inputs are written to fam.prob, pop.prob, rsqr.txt and params.txt in a fresh folder;
// "@name" in an argument stands for that folder's file "name". The outputs are checked at
// out.prob and out.dose of that folder, whatever the arguments.
struct e2e_case {
    const char *name;
    input fam, pop, rsqr, params;
    std::vector<extra_file> extra = {};  // further files made before the run
    std::optional<std::string> stdin_text = std::nullopt;
    std::vector<std::string> args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"};
    int cpus = 0;  // CPUs the tool may use; 0: all of the test's
    int status;
    std::string out;                  // exact console bytes
    std::optional<std::string> prob;  // exact bytes of out.prob, or nullopt: not created
    std::optional<std::string> dose;
};

constexpr auto absent = std::nullopt;

std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

std::string join(const std::vector<std::string> &lines, const std::string &eol)
{
    std::string r;
    for (const std::string &l : lines)
        r += l + eol;
    return r;
}

std::string report(int lines_fam, int cols_fam, int lines_pop, int cols_pop)
{
    return "#Lines and #Cols of family-based approach " + std::to_string(lines_fam) + " " + std::to_string(cols_fam) +
           " \n#Lines and #Cols of population-based approach " + std::to_string(lines_pop) + " " +
           std::to_string(cols_pop) + " \n#SNPs " + std::to_string(cols_fam / 3) + " \n";
}

std::string echo(const std::string &method, const std::string &maf)
{
    return "Your method and your maf are: " + method + " " + maf + " \n";
}

const std::string usage =
    "Normal usage: ./DUOPICK  <KINX.prob> <population-based imputation.prob> <RSQR> <ParameterFile> <OUT_PROB> "
    "<OUT_DOSE>\n";
const std::string inconsistent = "Inconsistency in Column/Line numbers. Check your files!\n";
const std::string refused = "Output files must differ from the inputs and from each other. Check your files!\n";
const std::string bad_threshold = "The threshold in the parameter file is not a number. Check your files!\n";
const std::string rsqr_count = "RSQR file has less/more SNPs than should be. Check your files!\n";

// The base study: 3 samples, 3 SNPs.
// SNP 1: first allele above one half in both sources, so both are swapped; family-based frequency
//        0.4167 after the swap, above maf 0.05: the threshold rule prefers the population side.
// SNP 2: family-based frequency 0.0167, at most maf: family side preferred, and the certainty
//        rule discounts the population side by R-square 0.5 (sample 2 would take it otherwise).
// SNP 3: frequency 0.2333; sample 2 is missing in the population table (fallback), sample 3 in
//        both ("99 0 0" is missing too: only p0 marks it).
const std::vector<std::string> fam_rows = {
    "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7",
    "0.1 0.8 0.1 0 0.1 0.9 0.2 0.6 0.2",
    "0.7 0.2 0.1 0 0 1 99 0 0",
};
const std::vector<std::string> pop_rows = {
    "0.9 0.1 0 0.05 0.15 0.8 0.2 0.3 0.5",
    "0.25 0.5 0.25 0 0 1 99 99 99",
    "0.6 0.3 0.1 0.1 0.2 0.7 99 99 99",
};
const std::string fam_text = join(fam_rows, "\n");
const std::string pop_text = join(pop_rows, "\n");
const std::string rsqr_text = "rs1 0.9\nrs2 0.5\nrs3 0.8\n";
const std::string thresh_params = "maf 0.05\nmethod DUOPICK_thresh\n";
const std::string certainty_params = "maf 0.05\nmethod DUOPICK\n";

const std::string base_report = report(3, 9, 3, 9);
const std::string thresh_echo = echo("DUOPICK_thresh", "0.050");
const std::string certainty_echo = echo("DUOPICK", "0.050");

// Worked out by hand from the rules (frequencies above); the tool agrees.
const std::string thresh_prob = "0.000 0.100 0.900 0.000 0.000 1.000 0.200 0.300 0.500 \n"
                                "0.250 0.500 0.250 0.000 0.100 0.900 0.200 0.600 0.200 \n"
                                "0.100 0.300 0.600 0.000 0.000 1.000 99 99 99 \n";
const std::string thresh_dose = "0.100 0.000 0.700 \n"
                                "1.000 0.100 1.000 \n"
                                "0.500 0.000 99 \n";
// Certainty: sample 1 SNP 1 takes the swapped population triple (0, 0.1, 0.9), score 0.4867
// against 0.0467; every other present pair keeps the family side.
const std::string certainty_prob = "0.0000 0.1000 0.9000 0.0000 0.0000 1.0000 0.1000 0.2000 0.7000 \n"
                                   "0.1000 0.8000 0.1000 0.0000 0.1000 0.9000 0.2000 0.6000 0.2000 \n"
                                   "0.1000 0.2000 0.7000 0.0000 0.0000 1.0000 99 99 99 \n";
const std::string certainty_dose = "0.1000 0.0000 0.4000 \n"
                                   "1.0000 0.1000 1.0000 \n"
                                   "0.4000 0.0000 99 \n";

const input base_fam = {text, fam_text};
const input base_pop = {text, pop_text};
const input base_rsqr = {text, rsqr_text};
const input thresh = {text, thresh_params};
const input certainty = {text, certainty_params};

// Ten SNPs and one surplus column per line.
const std::string fam_31 = repeat("0.1 0.2 0.7 ", 10) + "7\n" + repeat("0.1 0.2 0.7 ", 10) + "7\n";
const std::string pop_31 = repeat("0.2 0.3 0.5 ", 10) + "8\n" + repeat("0.3 0.3 0.4 ", 10) + "8\n";

const std::vector<e2e_case> cases = {
    // The command line
    {.name = "usage_with_five_arguments",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob"},
     .status = 1, .out = usage, .prob = absent, .dose = absent},
    {.name = "usage_with_seven_arguments",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose", "@out.more"},
     .status = 1, .out = usage, .prob = absent, .dose = absent},

    // Opening the six files: every open is tried, each failure has its line, then the run stops.
    {.name = "family_table_missing",
     .fam = {none, ""}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error KINX Input File\n\n", .prob = "", .dose = ""},
    {.name = "population_table_missing",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error BEAGLE Input File\n\n", .prob = "", .dose = ""},
    {.name = "rsqr_file_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = {none, ""}, .params = thresh,
     .status = 1, .out = "Error R-square Input File\n\n", .prob = "", .dose = ""},
    {.name = "parameter_file_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {none, ""},
     .status = 1, .out = "Error Parameters Input File\n\n", .prob = "", .dose = ""},
    {.name = "family_table_is_a_directory",
     .fam = {dir, ""}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error KINX Input File\n\n", .prob = "", .dose = ""},
    {.name = "two_inputs_fail_in_argument_order",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = {dir, ""},
     .status = 1, .out = "Error BEAGLE Input File\n\nError Parameters Input File\n\n", .prob = "", .dose = ""},
    {.name = "out_prob_in_a_missing_folder",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@nowhere/out.prob", "@out.dose"},
     .status = 1, .out = "Error opening OutProb file\n\n", .prob = absent, .dose = ""},
    {.name = "out_dose_in_a_missing_folder",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@nowhere/out.dose"},
     .status = 1, .out = "Error opening OutDose file\n\n", .prob = "", .dose = absent},
    {.name = "every_open_fails",
     .fam = {none, ""}, .pop = {dir, ""}, .rsqr = {none, ""}, .params = {none, ""},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@nowhere/out.prob", "@nowhere/out.dose"},
     .status = 1,
     .out = "Error KINX Input File\n\nError BEAGLE Input File\n\nError R-square Input File\n\n"
            "Error Parameters Input File\n\nError opening OutProb file\n\nError opening OutDose file\n\n",
     .prob = absent, .dose = absent},

    // Shapes of the two tables
    {.name = "thirty_fields_against_thirty_one",
     .fam = {text, repeat("0.1 0.2 0.7 ", 10) + "\n" + repeat("0.1 0.2 0.7 ", 10) + "\n"},
     .pop = {text, pop_31}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(2, 30, 2, 31) + inconsistent, .prob = "", .dose = ""},
    {.name = "equal_fields_different_line_counts",
     .fam = base_fam, .pop = {text, pop_rows[0] + "\n" + pop_rows[1] + "\n"}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 9, 2, 9) + inconsistent, .prob = "", .dose = ""},
    {.name = "population_table_lacks_its_final_line_feed",
     .fam = base_fam, .pop = {text, pop_text.substr(0, pop_text.size() - 1)}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 9, 2, 9) + inconsistent, .prob = "", .dose = ""},
    {.name = "thirty_one_fields_in_both_surplus_column_unused",
     .fam = {text, fam_31}, .pop = {text, pop_31}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(2, 31, 2, 31) + thresh_echo,
     .prob = repeat("0.200 0.300 0.500 ", 10) + "\n" + repeat("0.300 0.300 0.400 ", 10) + "\n",
     .dose = repeat("0.700 ", 10) + "\n" + repeat("0.900 ", 10) + "\n"},
    // A first line without a line feed still has its fields counted; as the only line it is not
    // counted as a sample, so nothing is written.
    {.name = "single_line_without_line_feed",
     .fam = {text, "0.1 0.2 0.7"}, .pop = {text, "0.2 0.3 0.5"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(0, 3, 0, 3) + thresh_echo, .prob = "", .dose = ""},
    // Fewer than three fields: no SNP, yet one empty line per sample.
    {.name = "no_snp_gives_empty_lines",
     .fam = {text, "0.5\n0.5\n"}, .pop = {text, "0.5\n0.5\n"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(2, 1, 2, 1) + thresh_echo, .prob = "\n\n", .dose = "\n\n"},

    // Outputs that would overwrite an input or each other are refused before either is opened.
    {.name = "out_prob_names_the_family_table",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@fam.prob", "@out.dose"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "out_dose_names_the_rsqr_file_by_another_spelling",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@./rsqr.txt"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "alias_refused_after_a_failed_open",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@fam.prob", "@out.dose"},
     .status = 1, .out = "Error BEAGLE Input File\n\n" + refused, .prob = absent, .dose = absent},
    {.name = "both_outputs_one_existing_file",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"old.out", {text, "results of an earlier run\n"}}},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@old.out", "@old.out"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "one_new_path_given_twice",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.prob"},
     .status = 1, .out = refused, .prob = "", .dose = absent},
    {.name = "dev_null_as_both_outputs",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/null", "/dev/null"},
     .status = 0, .out = base_report + thresh_echo, .prob = absent, .dose = absent},
    {.name = "existing_outputs_are_truncated",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"out.prob", {text, repeat("stale text from an earlier, longer run\n", 8)}},
               {"out.dose", {text, repeat("stale text from an earlier, longer run\n", 8)}}},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // Both methods on the base study
    {.name = "threshold_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "certainty_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = certainty,
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    // R-square 1.0 at SNP 2 lifts the population triple (0, 0, 1) of sample 2 above the family
    // one; R-square 0.05 at SNPs 1 and 3 changes nothing, as they are above the threshold.
    {.name = "certainty_method_rsqr_decides_at_or_below_threshold",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.05\nrs2 1.0\nrs3 0.05\n"}, .params = certainty,
     .status = 0, .out = base_report + certainty_echo,
     .prob = "0.0000 0.1000 0.9000 0.0000 0.0000 1.0000 0.1000 0.2000 0.7000 \n"
             "0.1000 0.8000 0.1000 0.0000 0.0000 1.0000 0.2000 0.6000 0.2000 \n"
             "0.1000 0.2000 0.7000 0.0000 0.0000 1.0000 99 99 99 \n",
     .dose = "0.1000 0.0000 0.4000 \n"
             "1.0000 0.0000 1.0000 \n"
             "0.4000 0.0000 99 \n"},

    // The parameter file
    {.name = "unknown_method_word",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod duopick\n"},
     .status = 0, .out = base_report + echo("duopick", "0.050"), .prob = "", .dose = ""},
    {.name = "method_word_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod\n"},
     .status = 0, .out = base_report + "Your method and your maf are:  0.050 \n", .prob = "", .dose = ""},
    {.name = "threshold_not_a_number",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05%\nmethod DUOPICK_thresh\n"},
     .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
    {.name = "threshold_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf\n"},
     .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
    {.name = "parameters_on_one_line",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05 method DUOPICK_thresh"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "extra_words_after_the_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
     .params = {text, "maf 0.05\nmethod DUOPICK_thresh DUOPICK\nnotes: second run\n"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    // Echoed with three decimals, compared as stored: SNP 2's frequency 0.0167 is now above it,
    // so SNP 2 takes the population side.
    {.name = "threshold_0_0125_echoed_as_0_013",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.0125\nmethod DUOPICK_thresh\n"},
     .status = 0, .out = base_report + echo("DUOPICK_thresh", "0.013"),
     .prob = "0.000 0.100 0.900 0.050 0.150 0.800 0.200 0.300 0.500 \n"
             "0.250 0.500 0.250 0.000 0.000 1.000 0.200 0.600 0.200 \n"
             "0.100 0.300 0.600 0.100 0.200 0.700 99 99 99 \n",
     .dose = "0.100 0.250 0.700 \n"
             "1.000 0.000 1.000 \n"
             "0.500 0.400 99 \n"},

    // Loading the tables: the first failure in lockstep order stops the run.
    {.name = "unreadable_number_in_family_table",
     .fam = {text, fam_rows[0] + "\n\t0.1  0.8 0.1\t0 0.1O 0.9 0.2 0.6 0.2\n" + fam_rows[2] + "\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the family-based table at line 2, field 5. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "unreadable_number_in_population_table",
     .fam = base_fam, .pop = {text, pop_rows[0] + "\n" + pop_rows[1] + "\n0,6 0.3 0.1 0.1 0.2 0.7 99 99 99\n"},
     .rsqr = base_rsqr, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo +
            "Unreadable number in the population-based table at line 3, field 1. Check your files!\n",
     .prob = "", .dose = ""},
    // Cell 17 of the population table is read before cell 18 of the family table.
    {.name = "population_fault_first_in_lockstep_order",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7a 0.2 0.1 0 0 1 99 0 0\n"},
     .pop = {text, pop_rows[0] + "\n0.25 0.5 0.25 0 0 1 99 99 99x\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the population-based table at line 2, field 9. Check your files!\n",
     .prob = "", .dose = ""},
    // Same cell in both: the family-based number is read first.
    {.name = "same_cell_unreadable_in_both_family_reported",
     .fam = {text, "0.2 0.5 0.3 0 0x 1 0.1 0.2 0.7\n" + fam_rows[1] + "\n" + fam_rows[2] + "\n"},
     .pop = {text, "0.9 0.1 0 0.05 0.15. 0.8 0.2 0.3 0.5\n" + pop_rows[1] + "\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the family-based table at line 1, field 5. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "family_table_ends_early",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7 0.2 0.1 0 0 1\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "The family-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},
    // The population table holds 18 numbers: it runs out at cell 18, before the family table's
    // unreadable word at cell 20.
    {.name = "population_table_ends_before_a_later_family_fault",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7 0.2 O.1 0 0 1 99 0 0\n"},
     .pop = {text, pop_rows[0] + "\n\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "The population-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},
    // Words past the 27 needed numbers are never read: a trailing word on the last counted line,
    // and a last line without a line feed, which is not counted.
    {.name = "words_beyond_the_needed_numbers_unchecked",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n" + fam_rows[2] + " junk\n"},
     .pop = {text, pop_text + "not numbers at all"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    // Same numbers, other spellings and line breaks (the first line keeps its 9 fields).
    {.name = "rewrapped_and_respelled_numbers",
     .fam = {text, "2e-1\t.5  0.30 0 0 1 0.1 0.2 0.7\n+0.1 0.8 1e-1 0 0.1 9E-1\n"
                   "0.2 0.6 0.2 0.7 0.2 0.1 0 0 1 9.9e1 0 0\n"},
     .pop = {text, pop_rows[0] + "\n0x1p-2 0x1p-1 0.25 0 0 1 99 99 99\n6e-1 0.3 0.1 0.1 0.2 0.7 99.0 99 99\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // CRLF lines: the loader skips the CR, the shape probe counts it as a field byte.
    {.name = "crlf_lines_load_as_lf_lines",
     .fam = {text, join(fam_rows, "\r\n")}, .pop = {text, join(pop_rows, "\r\n")},
     .rsqr = {text, "rs1 0.9\r\nrs2 0.5\r\nrs3 0.8\r\n"}, .params = {text, "maf 0.05\r\nmethod DUOPICK\r\n"},
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    {.name = "crlf_after_a_blank_counts_one_field_more",
     .fam = {text, join(fam_rows, " \r\n")}, .pop = {text, join(pop_rows, "\r\n")},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 10, 3, 9) + inconsistent, .prob = "", .dose = ""},
    // Both probed at 10 fields: 30 numbers needed per table, 27 present.
    {.name = "crlf_after_a_blank_in_both_tables",
     .fam = {text, join(fam_rows, " \r\n")}, .pop = {text, join(pop_rows, " \r\n")},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = report(3, 10, 3, 10) + thresh_echo +
            "The family-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},

    // Inputs that are pipes give what regular files give.
    {.name = "every_input_a_fifo",
     .fam = {fifo, fam_text}, .pop = {fifo, pop_text}, .rsqr = {fifo, rsqr_text}, .params = {fifo, certainty_params},
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    {.name = "population_table_on_standard_input",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh, .stdin_text = pop_text,
     .args = {"@fam.prob", "/dev/stdin", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // The R-square file: checked by the certainty method only.
    {.name = "certainty_rsqr_one_line_more",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, rsqr_text + "rs4 0.7\n"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
    {.name = "certainty_rsqr_last_line_without_line_feed",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\nrs2 0.5\nrs3 0.8"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
    {.name = "certainty_rsqr_unreadable_value",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\nrs2 0.5O\nrs3 0.8\n"}, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo + "Unreadable R-square value at line 2. Check your files!\n",
     .prob = "", .dose = ""},
    // Three lines, one pair: the file ends before SNP 2's value, so its SNP number is given.
    {.name = "certainty_rsqr_ends_before_a_value",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\n\n\n"}, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo + "Unreadable R-square value at line 2. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "threshold_ignores_a_short_unreadable_rsqr_file",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 high\nrs2"}, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "threshold_ignores_rsqr_one_line_more",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, rsqr_text + "rs4 0.7\n"}, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // Outputs that cannot be written
    {.name = "dev_full_as_out_prob",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/full", "/dev/null"},
     .status = 1, .out = base_report + thresh_echo + "Error writing OutProb file\n", .prob = absent, .dose = absent},
    {.name = "dev_full_as_out_dose",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = certainty,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/null", "/dev/full"},
     .status = 1, .out = base_report + certainty_echo + "Error writing OutDose file\n", .prob = absent, .dose = absent},
    // A pipe whose reader has gone: reported, not a silent death by SIGPIPE.
    {.name = "out_prob_pipe_closed_by_its_reader",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"pipe.out", {hangup, ""}}},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@pipe.out", "/dev/null"},
     .status = 1, .out = base_report + thresh_echo + "Error writing OutProb file\n", .prob = absent, .dose = absent},
};

// ---------------------------------------------------------------------------------------------
// The case runner

// A thread at the other end of a FIFO: feeds it (fifo) or opens and drops it (hangup).
struct fifo_end {
    std::string path;
    src kind;
    const std::string *text;  // what a fifo end writes
    std::thread thread;
    std::atomic<bool> done{false};
};

void serve_fifo(fifo_end *f)
{
    if (f->kind == fifo) {
        int fd = open(f->path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            write_fully(fd, *f->text);
            close(fd);
        }
    } else {
        int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    f->done = true;
}

// A FIFO the tool never opened leaves its thread blocked in open(); opening the other end
// without blocking releases it.
void release_fifo(fifo_end *f)
{
    while (!f->done) {
        int fd = open(f->path.c_str(), (f->kind == fifo ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f->thread.join();
}

std::string expand(const std::string &arg, const std::string &folder)
{
    return arg.size() > 0 && arg[0] == '@' ? folder + "/" + arg.substr(1) : arg;
}

// Equal texts; a long one is shown from its first difference only, as a full diff of megabytes
// would never end.
testing::AssertionResult same_text(const std::optional<std::string> &have, const std::optional<std::string> &want)
{
    if (have == want)
        return testing::AssertionSuccess();
    if (!have || !want)
        return testing::AssertionFailure() << (have ? "created, must be absent" : "absent, must be created");
    if (have->size() + want->size() < 8192)
        return testing::AssertionFailure() << "\n  have: \"" << *have << "\"\n  want: \"" << *want << "\"";
    size_t i = 0;
    while (i < have->size() && i < want->size() && (*have)[i] == (*want)[i])
        i++;
    size_t from = i < 40 ? 0 : i - 40;
    return testing::AssertionFailure() << "sizes " << have->size() << " and " << want->size()
                                       << ", first difference at byte " << i << "\n  have: \"" << have->substr(from, 80)
                                       << "\"\n  want: \"" << want->substr(from, 80) << "\"";
}

// Makes the case's files in a fresh folder, runs the tool on them and checks all it left.
void run_case(const e2e_case &c)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty()) << "mkdtemp: " << strerror(errno);

    std::vector<std::pair<std::string, const input *>> files = {
        {"fam.prob", &c.fam}, {"pop.prob", &c.pop}, {"rsqr.txt", &c.rsqr}, {"params.txt", &c.params}};
    for (const extra_file &x : c.extra)
        files.push_back({x.name, &x.in});

    std::vector<std::unique_ptr<fifo_end>> fifos;
    for (const auto &[name, in] : files) {
        std::string path = folder + "/" + name;
        switch (in->kind) {
        case text:
            ASSERT_TRUE(write_file(path, in->content)) << path;
            break;
        case none:
            break;
        case dir:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            break;
        case fifo:
        case hangup: {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
            auto f = std::make_unique<fifo_end>();
            f->path = path;
            f->kind = in->kind;
            f->text = &in->content;
            fifos.push_back(std::move(f));
            break;
        }
        }
    }
    // Started once nothing can stop the setup, so that every thread is joined.
    for (auto &f : fifos)
        f->thread = std::thread(serve_fifo, f.get());

    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(expand(a, folder));
    run_result r = run_tool(args, c.stdin_text, c.cpus);
    for (auto &f : fifos)
        release_fifo(f.get());

    EXPECT_FALSE(r.timed_out) << "the run was killed after " << run_deadline.count() << " s";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");

    std::string got;
    const std::pair<const char *, const std::optional<std::string> *> outputs[] = {{"out.prob", &c.prob},
                                                                                    {"out.dose", &c.dose}};
    for (const auto &[name, want] : outputs) {
        std::string path = folder + "/" + name;
        std::optional<std::string> have;
        if (exists(path)) {
            EXPECT_TRUE(read_file(path, &got)) << path;
            have = got;
        }
        EXPECT_TRUE(same_text(have, *want)) << name;
    }
    // Nothing the case wrote may change, outputs aside.
    for (const auto &[name, in] : files) {
        if (in->kind != text || name == "out.prob" || name == "out.dose")
            continue;
        std::string path = folder + "/" + name;
        std::optional<std::string> now;
        if (read_file(path, &got))
            now = got;
        EXPECT_TRUE(same_text(now, in->content)) << name << " was changed";
    }

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

struct e2e : testing::TestWithParam<e2e_case> {};

void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

TEST_P(e2e, run) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(cases, e2e, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<e2e_case> &p) { return std::string(p.param.name); });

// Tables of about 17 MB each, read by the tool with two CPUs, so that reading them takes more
// than one of the reader's windows (16 MB for up to eight threads), several pieces per window
// and many pipe reads: through FIFOs and from regular files they must give the same bytes.
// Each entry is present in exactly one table, in a checkerboard, so every present number of
// both tables reaches the output; seven triples, none above one half, cycle in different orders.
TEST(e2e_large, tables_through_fifos_and_files_alike)
{
    const char *triples[7] = {"0.1 0.2 0.7", "0.2 0.3 0.5", "0.05 0.15 0.8", "0.3 0.4 0.3",
                              "0.25 0.5 0.25", "0 0.1 0.9", "0.15 0.35 0.5"};
    const char *written[7] = {"0.100 0.200 0.700 ", "0.200 0.300 0.500 ", "0.050 0.150 0.800 ",
                              "0.300 0.400 0.300 ", "0.250 0.500 0.250 ", "0.000 0.100 0.900 ",
                              "0.150 0.350 0.500 "};
    const char *dosages[7] = {"0.400 ", "0.700 ", "0.250 ", "1.000 ", "1.000 ", "0.100 ", "0.650 "};
    const int nb_rows = 1600, nb_snps = 1000;
    std::string fam, pop, prob, dose;
    for (int r = 0; r < nb_rows; r++) {
        for (int j = 0; j < nb_snps; j++) {
            bool in_fam = (r + j) % 2 == 0;
            int k = in_fam ? (r + 2 * j) % 7 : (3 * r + j) % 7;
            fam += in_fam ? triples[k] : "99 99 99";
            fam += j + 1 < nb_snps ? " " : "\n";
            pop += in_fam ? "99 99 99" : triples[k];
            pop += j + 1 < nb_snps ? "\t" : "\n";
            prob += written[k];
            dose += dosages[k];
        }
        prob += "\n";
        dose += "\n";
    }
    std::string rsqr;
    for (int j = 0; j < nb_snps; j++)
        rsqr += "rs" + std::to_string(j) + " 0.9\n";
    std::string out = report(nb_rows, 3 * nb_snps, nb_rows, 3 * nb_snps) + thresh_echo;
    for (src kind : {text, fifo}) {
        SCOPED_TRACE(kind == text ? "regular files" : "FIFOs");
        run_case({.name = "large", .fam = {kind, fam}, .pop = {kind, pop}, .rsqr = {kind, rsqr},
                  .params = {kind, thresh_params}, .cpus = 2, .status = 0, .out = out, .prob = prob, .dose = dose});
    }
}

// ---------------------------------------------------------------------------------------------
// Golden files: both methods on the bundled example, compared byte for byte with the checked-in
// results (several entries of each were verified by hand).

struct golden_case {
    const char *name;    // prefix of the files in tests/golden
    const char *params;  // parameter file in examples
};

struct golden : testing::TestWithParam<golden_case> {};

void PrintTo(const golden_case &g, std::ostream *os) { *os << g.name; }

TEST_P(golden, example)
{
    const golden_case &g = GetParam();
    std::string ex = std::string(SOURCE_DIR) + "/examples/";
    std::string gold = std::string(SOURCE_DIR) + "/tests/golden/" + g.name;
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty()) << "mkdtemp: " << strerror(errno);

    run_result r = run_tool({ex + "fam.prob", ex + "pop.prob", ex + "rsqr.txt", ex + g.params, folder + "/out.prob",
                             folder + "/out.dose"},
                            std::nullopt);
    std::string want;
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(read_file(gold + ".console", &want)) << gold << ".console";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    for (const char *ext : {".prob", ".dose"}) {
        std::string have;
        ASSERT_TRUE(read_file(gold + ext, &want)) << gold << ext;
        ASSERT_TRUE(read_file(folder + "/out" + ext, &have)) << "out" << ext << " not written";
        EXPECT_EQ(have, want) << g.name << ext;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

INSTANTIATE_TEST_SUITE_P(example, golden,
                         testing::Values(golden_case{"thresh", "params.thresh"}, golden_case{"score", "params.score"}),
                         [](const testing::TestParamInfo<golden_case> &p) { return std::string(p.param.name); });

}  // namespace

// The end-to-end runner shared by the case tables: it makes a case's files in a fresh folder, runs
// the DUOPICK binary on them and checks everything the run leaves behind: exit status, the exact
// console bytes, an empty standard error, the exact bytes of both output files or their absence,
// and every input the case wrote, which must be untouched afterwards.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

#include "write_fully.h"

extern char **environ;

namespace e2e_run {

// ---------------------------------------------------------------------------------------------
// Running the binary

struct run_result {
    int status = -1;  // exit status, or 128 + signal number when killed
    bool timed_out = false;
    std::string out, err;
};

// A run that hangs is killed after this long, so a broken case fails instead of stalling ctest.
constexpr auto run_deadline = std::chrono::seconds(60);

using ::write_fully;
inline void write_fully(int fd, const std::string &s) { ::write_fully(fd, s.data(), s.size()); }

// Keeps the calling thread, and what it starts or execs from now on, to at most n of its CPUs.
inline void limit_cpus(int n)
{
    cpu_set_t old, few;
    CPU_ZERO(&old);
    if (sched_getaffinity(0, sizeof old, &old) != 0)
        return;
    CPU_ZERO(&few);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; c++)
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &few);
            kept++;
        }
    sched_setaffinity(0, sizeof few, &few);
}

// The unprivileged user that cases about permission bits run as when the suite runs as root,
// whom those bits do not stop: "nobody" on Debian.
constexpr uid_t unprivileged_id = 65534;

// How the child is started: its CPUs (all of the test's when 0), its address-space limit in bytes
// (none when 0), and whether it gives up root for the unprivileged user, all set in the child
// before it execs the tool; then `reachable` must be a folder that user can enter and write in,
// and `binary` a copy of the tool it may run (the build folder may be closed to it).
struct run_limits {
    int nb_cpus = 0;
    int64_t address_space = 0;
    bool unprivileged = false;
    std::string reachable, binary;
    std::string program = "";  // run instead of the tool, with the args (a test's driver of it)
};

// The child's status when it could not give up root, or the unprivileged user cannot reach the
// case's folder or run the tool.
constexpr int cannot_drop_root = 125;

// Runs DUOPICK with args, its standard input fed from stdin_text (or /dev/null), and collects
// both console streams. The child gets SIGPIPE back at its default, as from a shell.
inline run_result run_tool(const std::vector<std::string> &args, const std::optional<std::string> &stdin_text,
                           run_limits limits = {})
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

    const char *binary = limits.unprivileged     ? limits.binary.c_str()
                         : !limits.program.empty() ? limits.program.c_str()
                                                   : DUOPICK_BIN;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // Between fork and exec the child only makes system calls: the test's other threads may hold
    // locks that it would never see released.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_p[0], 0);
        dup2(out_p[1], 1);
        dup2(err_p[1], 2);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (limits.nb_cpus > 0)
            limit_cpus(limits.nb_cpus);
        if (limits.address_space > 0) {
            struct rlimit rl = {(rlim_t)limits.address_space, (rlim_t)limits.address_space};
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                _exit(126);
        }
        // The raw calls: the library's own change every thread of the process, which a child of
        // a threaded parent must not wait for. Groups first, the user last, as root is needed.
        if (limits.unprivileged &&
            (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, unprivileged_id) != 0 ||
             syscall(SYS_setuid, unprivileged_id) != 0 || access(limits.reachable.c_str(), W_OK | X_OK) != 0 ||
             access(binary, X_OK) != 0))
            _exit(cannot_drop_root);
        execve(binary, argv.data(), environ);
        _exit(127);
    }
    int fork_errno = errno;
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(fork_errno);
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

inline bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string make_temp_dir()
{
    std::string tmpl = testing::TempDir() + "duopick_e2e_XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

// ---------------------------------------------------------------------------------------------
// Cases

// What stands at an input's path.
enum src {
    text,          // a regular file holding the text
    none,          // nothing: the path does not exist
    dir,           // a directory
    fifo,          // a FIFO; a writer opens it, writes the text and closes it
    hangup,        // a FIFO; a reader opens it and closes it at once, so writing to it fails
    unreadable,    // a regular file holding the text, without any permission
    readonly_dir,  // a directory whose files cannot be created or changed
    symlink_to,    // a symbolic link; the text is its target, a name in the case's folder
};

struct input {
    src kind = text;
    std::string content;
    int64_t times = 1;  // the file holds content this many times over, for inputs too large to spell out
};

struct extra_file {
    std::string name;  // inside the case's folder
    input in;
};

// The inputs are written to fam.prob, pop.prob, rsqr.txt and params.txt in a fresh folder;
// "@name" in an argument stands for that folder's file "name". The outputs are checked at
// out.prob and out.dose of that folder, whatever the arguments.
struct e2e_case {
    std::string name;
    input fam, pop, rsqr, params;
    std::vector<extra_file> extra = {};  // further files made before the run
    std::optional<std::string> stdin_text = std::nullopt;
    std::vector<std::string> args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"};
    int cpus = 0;                // CPUs the tool may use; 0: all of the test's
    int64_t address_space = 0;   // the tool's address-space limit in bytes; 0: none
    int status;
    std::string out;                  // exact console bytes
    std::optional<std::string> prob;  // exact bytes of out.prob, or nullopt: not created
    std::optional<std::string> dose;
};

inline void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

constexpr auto absent = std::nullopt;

inline std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

inline std::string join(const std::vector<std::string> &lines, const std::string &eol)
{
    std::string r;
    for (const std::string &l : lines)
        r += l + eol;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Console lines

inline std::string report(int lines_fam, int cols_fam, int lines_pop, int cols_pop)
{
    return "#Lines and #Cols of family-based approach " + std::to_string(lines_fam) + " " + std::to_string(cols_fam) +
           " \n#Lines and #Cols of population-based approach " + std::to_string(lines_pop) + " " +
           std::to_string(cols_pop) + " \n#SNPs " + std::to_string(cols_fam / 3) + " \n";
}

inline std::string echo(const std::string &method, const std::string &maf)
{
    return "Your method and your maf are: " + method + " " + maf + " \n";
}

inline const std::string usage =
    "Normal usage: ./DUOPICK  <KINX.prob> <population-based imputation.prob> <RSQR> <ParameterFile> <OUT_PROB> "
    "<OUT_DOSE>\n";
// The shape line, after the report lines of the same counts.
inline std::string inconsistent(int lines_fam, int cols_fam, int lines_pop, int cols_pop)
{
    auto shape = [](int lines, int cols) {
        std::string s = std::to_string(lines) + " samples and " + std::to_string(cols / 3) + " SNPs";
        return cols % 3 ? s + " (" + std::to_string(cols) + " columns)" : s;
    };
    return "Inconsistency in Column/Line numbers: the family-based table has " + shape(lines_fam, cols_fam) +
           ", the population-based table " + shape(lines_pop, cols_pop) + ". Check your files!\n";
}
// A text table beside a VCF or BCF table, its lines not named by --samples.
inline std::string unnamed_lines(const std::string &table)
{
    return "The " + table + " table is a text table beside a VCF or BCF table: name its rows with --samples FILE (a "
           ".fam, a .psam or a list of IDs; bcftools query -l lists the VCF's own order). Check your files!\n";
}
inline const std::string refused = "Output files must differ from the inputs and from each other. Check your files!\n";
inline const std::string bad_threshold = "The threshold in the parameter file is not a number. Check your files!\n";
inline const std::string rsqr_count = "RSQR file has less/more SNPs than should be. Check your files!\n";
inline const std::string no_memory = "Not enough memory for the probability tables. Check your files!\n";
inline const std::string unknown_method =
    "Unknown method in the parameter file: it must be DUOPICK_thresh or DUOPICK. Check your files!\n";

inline std::string rsqr_ends_before(int snp)
{
    return "The R-square file ends before the value of SNP " + std::to_string(snp) +
           " (each line holds a name and a value). Check your files!\n";
}

// ---------------------------------------------------------------------------------------------
// The base study: 3 samples, 3 SNPs.
// SNP 1: first allele above one half in both sources, so both are swapped; family-based frequency
//        0.4167 after the swap, above maf 0.05: the threshold rule prefers the population side.
// SNP 2: family-based frequency 0.0167, at most maf: family side preferred, and the certainty
//        rule discounts the population side by R-square 0.5 (sample 2 would take it otherwise).
// SNP 3: frequency 0.2333; sample 2 is missing in the population table (fallback), sample 3 in
//        both ("99 0 0" is missing too: only p0 marks it).

inline const std::vector<std::string> fam_rows = {
    "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7",
    "0.1 0.8 0.1 0 0.1 0.9 0.2 0.6 0.2",
    "0.7 0.2 0.1 0 0 1 99 0 0",
};
inline const std::vector<std::string> pop_rows = {
    "0.9 0.1 0 0.05 0.15 0.8 0.2 0.3 0.5",
    "0.25 0.5 0.25 0 0 1 99 99 99",
    "0.6 0.3 0.1 0.1 0.2 0.7 99 99 99",
};
inline const std::string fam_text = join(fam_rows, "\n");
inline const std::string pop_text = join(pop_rows, "\n");
inline const std::string rsqr_text = "rs1 0.9\nrs2 0.5\nrs3 0.8\n";
inline const std::string thresh_params = "maf 0.05\nmethod DUOPICK_thresh\n";
inline const std::string certainty_params = "maf 0.05\nmethod DUOPICK\n";

inline const std::string base_report = report(3, 9, 3, 9);
inline const std::string thresh_echo = echo("DUOPICK_thresh", "0.050");
inline const std::string certainty_echo = echo("DUOPICK", "0.050");

// Worked out by hand from the rules (frequencies above); the tool agrees.
inline const std::string thresh_prob = "0.000 0.100 0.900 0.000 0.000 1.000 0.200 0.300 0.500 \n"
                                       "0.250 0.500 0.250 0.000 0.100 0.900 0.200 0.600 0.200 \n"
                                       "0.100 0.300 0.600 0.000 0.000 1.000 99 99 99 \n";
inline const std::string thresh_dose = "0.100 0.000 0.700 \n"
                                       "1.000 0.100 1.000 \n"
                                       "0.500 0.000 99 \n";
// Certainty: sample 1 SNP 1 takes the swapped population triple (0, 0.1, 0.9), score 0.4867
// against 0.0467; every other present pair keeps the family side.
inline const std::string certainty_prob = "0.0000 0.1000 0.9000 0.0000 0.0000 1.0000 0.1000 0.2000 0.7000 \n"
                                          "0.1000 0.8000 0.1000 0.0000 0.1000 0.9000 0.2000 0.6000 0.2000 \n"
                                          "0.1000 0.2000 0.7000 0.0000 0.0000 1.0000 99 99 99 \n";
inline const std::string certainty_dose = "0.1000 0.0000 0.4000 \n"
                                          "1.0000 0.1000 1.0000 \n"
                                          "0.4000 0.0000 99 \n";

inline const input base_fam = {text, fam_text};
inline const input base_pop = {text, pop_text};
inline const input base_rsqr = {text, rsqr_text};
inline const input thresh = {text, thresh_params};
inline const input certainty = {text, certainty_params};

// ---------------------------------------------------------------------------------------------
// The case runner

// A thread at the other end of a FIFO: feeds it (fifo) or opens and drops it (hangup).
struct fifo_end {
    std::string path;
    const input *in;
    std::thread thread;
    std::atomic<bool> done{false};
};

inline void serve_fifo(fifo_end *f)
{
    if (f->in->kind == fifo) {
        int fd = open(f->path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            for (int64_t i = 0; i < f->in->times; i++)
                write_fully(fd, f->in->content);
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
inline void release_fifo(fifo_end *f)
{
    while (!f->done) {
        int fd = open(f->path.c_str(), (f->in->kind == fifo ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f->thread.join();
}

inline std::string expand(const std::string &arg, const std::string &folder)
{
    return arg.size() > 0 && arg[0] == '@' ? folder + "/" + arg.substr(1) : arg;
}

// Equal texts; a long one is shown from its first difference only, as a full diff of megabytes
// would never end.
inline testing::AssertionResult same_text(const std::optional<std::string> &have,
                                          const std::optional<std::string> &want)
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

inline bool write_input(const std::string &path, const input &in)
{
    std::ofstream out(path, std::ios::binary);
    for (int64_t i = 0; i < in.times && out; i++)
        out << in.content;
    return (bool)out;
}

// The file at path still holds what write_input put there.
inline testing::AssertionResult holds_input(const std::string &path, const input &in)
{
    if (in.times == 1) {
        std::string now;
        return same_text(read_file(path, &now) ? std::optional<std::string>(now) : std::nullopt, in.content);
    }
    std::ifstream f(path, std::ios::binary);
    std::string chunk(in.content.size(), '\0');
    for (int64_t i = 0; i < in.times; i++)
        if (!f.read(chunk.data(), (std::streamsize)chunk.size()) || chunk != in.content)
            return testing::AssertionFailure() << "differs in copy " << i << " of its text";
    if (f.peek() != EOF)
        return testing::AssertionFailure() << "holds more than its text";
    return testing::AssertionSuccess();
}

// Permission bits that stop the tool do not stop root: as root, cases built on them run the tool
// as the unprivileged user.
inline bool needs_permission_bits(const e2e_case &c)
{
    auto limited = [](const input &in) { return in.kind == unreadable || in.kind == readonly_dir; };
    bool any = limited(c.fam) || limited(c.pop) || limited(c.rsqr) || limited(c.params);
    for (const extra_file &x : c.extra)
        any = any || limited(x.in);
    return any;
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow memory,
// so under them the tool cannot start at all with an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool shadow_memory_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool shadow_memory_sanitizer = true;
#else
constexpr bool shadow_memory_sanitizer = false;
#endif
#else
constexpr bool shadow_memory_sanitizer = false;
#endif

// Makes the case's files in a fresh folder, runs the tool on them and checks all it left. With
// blocks above 0, a run that streams takes blocks of that many SNPs whatever its memory (through
// run_under), so that the blocks' borders fall everywhere: it must leave what the case says all the
// same, as a held run is one block.
inline void run_case(const e2e_case &c, int64_t blocks = 0)
{
    if (c.address_space > 0 && shadow_memory_sanitizer)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";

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
            ASSERT_TRUE(write_input(path, *in)) << path;
            break;
        case unreadable:
            ASSERT_TRUE(write_input(path, *in)) << path;
            ASSERT_EQ(chmod(path.c_str(), 0), 0) << path;
            break;
        case none:
            break;
        case dir:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            break;
        case readonly_dir:
            ASSERT_EQ(mkdir(path.c_str(), 0555), 0) << path;
            break;
        case symlink_to:
            ASSERT_EQ(symlink(in->content.c_str(), path.c_str()), 0) << path;
            break;
        case fifo:
        case hangup: {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
            auto f = std::make_unique<fifo_end>();
            f->path = path;
            f->in = in;
            fifos.push_back(std::move(f));
            break;
        }
        }
    }
    // Started once nothing can stop the setup, so that every thread is joined.
    for (auto &f : fifos)
        f->thread = std::thread(serve_fifo, f.get());

    run_limits limits;
    limits.nb_cpus = c.cpus;
    limits.address_space = c.address_space;
    const char *program = DUOPICK_BIN;
    if (blocks > 0)
        limits.program = program = RUN_UNDER_BIN;
    if (needs_permission_bits(c) && geteuid() == 0) {
        // The folder becomes the unprivileged user's, as a user's own folder is; what the case
        // made inside stays root's, its permission bits as the case set them.
        limits.unprivileged = true;
        limits.reachable = folder;
        limits.binary = folder + "/.DUOPICK";
        std::error_code ec;
        std::filesystem::copy_file(program, limits.binary, ec);
        ASSERT_FALSE(ec) << "copying the tool: " << ec.message();
        ASSERT_EQ(chmod(limits.binary.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), unprivileged_id, unprivileged_id), 0) << strerror(errno);
    }
    std::vector<std::string> args;
    if (blocks > 0)
        args = {"--blocks", std::to_string(blocks), ""};
    for (const std::string &a : c.args)
        args.push_back(expand(a, folder));
    run_result r = run_tool(args, c.stdin_text, limits);
    for (auto &f : fifos)
        release_fifo(f.get());
    // run_under's own last line of standard error, its figures.
    if (blocks > 0 && !r.err.empty())
        r.err.erase(r.err.size() < 2 || r.err.rfind('\n', r.err.size() - 2) == std::string::npos
                        ? 0
                        : r.err.rfind('\n', r.err.size() - 2) + 1);

    EXPECT_FALSE(r.timed_out) << "the run was killed after " << run_deadline.count() << " s";
    if (limits.unprivileged && r.status == cannot_drop_root)
        ADD_FAILURE() << "the unprivileged user (uid " << unprivileged_id << ") cannot enter " << folder
                      << " or run the tool there: set TMPDIR to a folder whose parents it may enter";
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(same_text(r.out, c.out)) << "console";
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
        std::string path = folder + "/" + name;
        if (in->kind == unreadable || in->kind == readonly_dir)
            chmod(path.c_str(), in->kind == unreadable ? 0644 : 0755);
        if ((in->kind != text && in->kind != unreadable) || name == "out.prob" || name == "out.dose")
            continue;
        EXPECT_TRUE(holds_input(path, *in)) << name << " was changed";
    }

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace e2e_run

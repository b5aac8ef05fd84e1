// Compressed inputs end to end: every input may be gzip (one member or several) or BGZF, from a
// file or a pipe, and the run is the run on the text itself, console and outputs alike. Damaged
// data stops the run naming the file; outputs may be pipes. Fixtures are compressed here with zlib.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Compressing

// Deflate data of text: raw (window_bits -15) or wrapped as one gzip member (31). One stream of
// each kind is kept and reset: setting one up costs more than compressing a small block.
std::string zlib_deflate(const std::string &text, int window_bits)
{
    static z_stream streams[2];
    static bool ready[2];
    // Only the sign of window_bits picks the stream, and a stream keeps the value of its first
    // call, so callers must stick to one negative and one positive value. Being static, the
    // streams are shared by all callers, whose calls must not overlap.
    int k = window_bits < 0 ? 0 : 1;
    z_stream &z = streams[k];
    if (!ready[k]) {
        // Static storage is zeroed, which gives zlib the null allocator fields it needs here: they
        // select its default memory functions.
        EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        ready[k] = true;
    } else {
        deflateReset(&z);
    }
    // Asked once the stream is set up, as the bound depends on its settings. With room for the
    // whole result, a single deflate call with Z_FINISH must reach Z_STREAM_END, so no output loop
    // is needed.
    std::string out(deflateBound(&z, (uLong)text.size()) + 32, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out counts from the last init or reset, so it is the length of this result alone.
    out.resize(z.total_out);
    return out;
}

// Appends the low nb_bytes bytes of v, lowest first, whatever the machine's byte order: 0x1234 in
// 2 bytes gives 34 12. Higher bytes are dropped silently.
void put_le(std::string *s, uint32_t v, int nb_bytes)
{
    for (int i = 0; i < nb_bytes; i++)
        s->push_back((char)(v >> (8 * i)));
}

std::string gzip(const std::string &text) { return zlib_deflate(text, 31); }

// The text in members of about a third each, as `cat a.gz b.gz c.gz` makes.
std::string gzip_members(const std::string &text)
{
    // The last member takes the remainder: 10 bytes give a = 3 and b = 6, so members of 3, 3 and 4
    // bytes. An empty text still gives three members, each empty.
    size_t a = text.size() / 3, b = 2 * text.size() / 3;
    return gzip(text.substr(0, a)) + gzip(text.substr(a, b - a)) + gzip(text.substr(b));
}

// BGZF as bgzip writes it: blocks of block_text bytes of text, then the empty end-of-file block.
std::string bgzf(const std::string &text, size_t block_text = 65280)
{
    std::string out;
    // The loop ends on the first empty part, which is itself written as the end-of-file block.
    // 7000 bytes in blocks of 3000 give 3000, 3000, 1000 and an empty block; an empty text gives
    // the empty block alone.
    for (size_t at = 0;; at += block_text) {
        std::string part = at < text.size() ? text.substr(at, block_text) : std::string();
        std::string data = zlib_deflate(part, -15);
        // A gzip header with the extra-field flag set: 6 bytes of extra field, holding the BC
        // subfield whose 2-byte value is appended next. That makes 18 bytes of header in all.
        std::string b = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C', 2, 0};
        // BGZF stores the size of the whole block less one: 18 of header, the data and 8 of
        // trailer. The empty block has 2 bytes of data, so it stores 27 and is 28 bytes long. The
        // field has 16 bits, so block_text must leave room for data that does not shrink.
        put_le(&b, (uint32_t)(18 + data.size() + 8 - 1), 2);
        b += data;
        put_le(&b, (uint32_t)crc32(0, (const Bytef *)part.data(), (uInt)part.size()), 4);
        put_le(&b, (uint32_t)part.size(), 4);
        out += b;
        if (part.empty())
            return out;
    }
}

// Unpacks the first gzip member of stored. Truncated data cannot loop for ever: once the input
// runs out, inflate returns something other than Z_OK, and the check after the loop fails the
// test.
std::string gunzip(const std::string &stored)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    std::string out;
    char buf[1 << 16];
    z.next_in = (Bytef *)stored.data();
    z.avail_in = (uInt)stored.size();
    int r;
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

enum encoding { PLAIN, GZIP, GZIP_MEMBERS, BGZF, BGZF_SMALL };
// Indexed by the encoding value, so it must keep the order of the enum.
const char *const encoding_names[] = {"plain", "gzip", "gzip members", "bgzf", "bgzf small blocks"};

std::string encode(const std::string &text, encoding e)
{
    switch (e) {
    case GZIP:
        return gzip(text);
    case GZIP_MEMBERS:
        return gzip_members(text);
    case BGZF:
        return bgzf(text);
    case BGZF_SMALL:
        return bgzf(text, 3000);
    default:
        return text;
    }
}

// ---------------------------------------------------------------------------------------------
// Files and runs

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
    // from an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder of its own for each test, removed afterwards.
struct work_dir {
    std::string path;
    work_dir()
    {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/duopick_e2e_gz_XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
        // template.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        path = mkdtemp(name.data()) ? name.data() : "";
        EXPECT_FALSE(path.empty());
    }
    ~work_dir() { fs::remove_all(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct run_result {
    // Stays -1 when the command could not be started or did not exit normally, so it never matches
    // a real exit status.
    int status = -1;
    std::string console;
};

// Runs a shell command line (in which $DUOPICK names the binary) with a deadline; its standard
// output is the console.
run_result run_sh(const std::string &cmd)
{
    // The command sits in single quotes, so it must contain none itself; they also leave $DUOPICK
    // for the inner shell to expand from the exported variable. When the deadline passes, timeout
    // exits with 124, which then becomes the status. Standard error is not captured.
    std::string line = "DUOPICK='" DUOPICK_BIN "'; export DUOPICK; timeout 60 sh -c '" + cmd + "' </dev/null";
    run_result r;
    FILE *p = popen(line.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen failed";
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.console.append(buf, n);
    int ws = pclose(p);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// Double quotes, because run_sh already wraps the whole command in single ones. The shell still
// expands dollar signs and backquotes inside them, so paths must hold neither.
std::string q(const std::string &path) { return "\"" + path + "\""; }

// The four inputs of a study, as text.
struct study {
    std::string fam, pop, rsqr, params;
};

study example_study(const char *params_name)
{
    std::string dir = std::string(SOURCE_DIR) + "/examples/";
    return {read_file(dir + "fam.prob"), read_file(dir + "pop.prob"), read_file(dir + "rsqr.txt"),
            read_file(dir + params_name)};
}

// A larger study, so that the tables span many blocks: missing entries, both orientations.
study generated_study(const char *method)
{
    const int nb_samples = 150, nb_snps = 400;
    // A fixed seed, so every run of the tests builds the same tables. Unsigned overflow in the
    // next step simply wraps, and the shift by 33 leaves 31 bits, which keeps the int
    // non-negative.
    uint64_t s = 12345;
    auto next = [&] {
        s = s * 6364136223846793005u + 1442695040888963407u;
        return (int)(s >> 33);
    };
    auto triple = [&](bool common_first) {
        // Counts thousandths, so the three printed numbers add up to exactly 1: a = 250 and b =
        // 500 leave c = 250. At a = 1000 the modulus for b is 1, which gives b = 0 and not a
        // division by zero.
        int a = next() % 1001, b = next() % (1001 - a), c = 1000 - a - b;
        if (common_first)
            std::swap(a, c);
        char buf[64];
        snprintf(buf, sizeof buf, "%d.%03d %d.%03d %d.%03d", a / 1000, a % 1000, b / 1000, b % 1000, c / 1000,
                 c % 1000);
        return std::string(buf);
    };
    study st;
    for (int i = 0; i < nb_samples; i++) {
        // Odd columns swap the outer two numbers, so the larger share, on average, falls on the
        // third number in even columns' neighbours and on the first in even columns. A full entry
        // takes 18 bytes with its separator, so each table is a little over a million bytes: more
        // than 350 blocks at 3000 bytes.
        for (int j = 0; j < nb_snps; j++) {
            const char *sep = j + 1 < nb_snps ? " " : "\n";
            st.fam += (next() % 50 == 0 ? std::string("99 99 99") : triple(j % 2)) + sep;
            st.pop += (next() % 200 == 0 ? std::string("99 99 99") : triple(j % 2)) + sep;
        }
    }
    for (int j = 0; j < nb_snps; j++)
        st.rsqr += "rs" + std::to_string(j + 1) + " 0." + std::to_string(next() % 1000) + "\n";
    st.params = std::string("maf 0.05\nmethod ") + method + "\n";
    return st;
}

const char *const input_names[] = {"fam", "pop", "rsqr", "params"};

// How each input reaches the tool.
struct delivery {
    encoding enc[4];
    bool fam_by_pipe = false;     // through the tool's standard input, /dev/stdin
    bool params_by_fifo = false;  // through a named pipe written by another process
};

// Writes the inputs as delivered and runs the tool on them; outputs go to out.prob and out.dose.
run_result run_study(const work_dir &w, const study &st, const delivery &d, std::string *prob, std::string *dose)
{
    const std::string *texts[] = {&st.fam, &st.pop, &st.rsqr, &st.params};
    std::string paths[4];
    for (int i = 0; i < 4; i++) {
        // The name is the same for every encoding, so it gives no hint of the compression, and
        // messages that quote a path stay comparable between runs in one folder.
        paths[i] = w / (std::string(input_names[i]) + ".in");
        write_file(paths[i], encode(*texts[i], d.enc[i]));
    }
    std::string cmd;
    std::string fam_arg = q(paths[0]), params_arg = q(paths[3]);
    if (d.fam_by_pipe) {
        cmd += "cat " + q(paths[0]) + " | ";
        fam_arg = "/dev/stdin";
    }
    std::string pre;
    if (d.params_by_fifo) {
        std::string fifo = w / "params.fifo";
        // Runs share a folder, and mkfifo fails if an earlier delivery left its FIFO there.
        unlink(fifo.c_str());
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // In the background, since opening a FIFO for writing blocks until a reader opens it, and
        // the tool starts only later in the same command line.
        pre = "cat " + q(paths[3]) + " > " + q(fifo) + " & ";
        params_arg = q(fifo);
    }
    std::string out_prob = w / "out.prob", out_dose = w / "out.dose";
    // The pipeline's status is that of its last command, the tool. It is saved before wait, which
    // would overwrite it, and wait lets the FIFO's writer finish before the shell exits.
    cmd = pre + cmd + "\"$DUOPICK\" " + fam_arg + " " + q(paths[1]) + " " + q(paths[2]) + " " + params_arg + " " +
          q(out_prob) + " " + q(out_dose) + "; s=$?; wait; exit $s";
    run_result r = run_sh(cmd);
    *prob = read_file(out_prob);
    *dose = read_file(out_dose);
    return r;
}

std::string describe(const delivery &d)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += std::string(input_names[i]) + " " + encoding_names[d.enc[i]] + (i < 3 ? ", " : "");
    if (d.fam_by_pipe)
        s += ", fam through a pipe";
    if (d.params_by_fifo)
        s += ", params through a FIFO";
    return s;
}

// The first four use one encoding throughout, the next two mix them, and the last three bring in
// the pipes, ending with plain text so that piping is also tested without compression.
const std::vector<delivery> deliveries = {
    {{GZIP, GZIP, GZIP, GZIP}},
    {{GZIP_MEMBERS, GZIP_MEMBERS, GZIP_MEMBERS, GZIP_MEMBERS}},
    {{BGZF, BGZF, BGZF, BGZF}},
    {{BGZF_SMALL, BGZF_SMALL, BGZF_SMALL, BGZF_SMALL}},
    {{BGZF, GZIP, GZIP_MEMBERS, PLAIN}},
    {{PLAIN, BGZF_SMALL, PLAIN, GZIP}},
    {{BGZF, BGZF, GZIP, BGZF}, true, true},
    {{GZIP_MEMBERS, PLAIN, BGZF, GZIP}, true, false},
    {{PLAIN, PLAIN, PLAIN, PLAIN}, true, true},
};

// Every delivery of the study gives the console, status and outputs of the plain files.
void expect_same_as_plain(const study &st)
{
    work_dir w;
    std::string want_prob, want_dose, prob, dose;
    run_result want = run_study(w, st, delivery{{PLAIN, PLAIN, PLAIN, PLAIN}}, &want_prob, &want_dose);
    for (const delivery &d : deliveries) {
        SCOPED_TRACE(describe(d));
        run_result got = run_study(w, st, d, &prob, &dose);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.console, want.console);
        // Compared as a bool, so a mismatch prints two sizes and not megabytes of table.
        EXPECT_TRUE(prob == want_prob) << prob.size() << " bytes instead of " << want_prob.size();
        EXPECT_TRUE(dose == want_dose) << dose.size() << " bytes instead of " << want_dose.size();
    }
}

TEST(CompressedInputs, ExampleStudyBothMethods)
{
    for (const char *params : {"params.thresh", "params.score"}) {
        SCOPED_TRACE(params);
        study st = example_study(params);
        expect_same_as_plain(st);
    }
}

TEST(CompressedInputs, StudyOverManyBlocksBothMethods)
{
    for (const char *method : {"DUOPICK_thresh", "DUOPICK"}) {
        SCOPED_TRACE(method);
        study st = generated_study(method);
        expect_same_as_plain(st);
    }
}

TEST(CompressedInputs, FaultsInTheTextAreReportedAsForTheText)
{
    // Line and field numbers count lines of the text, whatever the blocks.
    struct fault {
        const char *name;
        std::function<void(study *)> apply;
    };
    const std::vector<fault> faults = {
        {"an unreadable number deep in the population-based table",
         [](study *s) {
             // Starts from the line after the table's middle. If its first two entries are not
             // missing, the space found from offset 20 is at 23, so the bad number becomes the
             // fifth field and pushes the rest along.
             size_t at = s->pop.find('\n', s->pop.size() / 2) + 1;
             at = s->pop.find(' ', at + 20) + 1;
             s->pop.insert(at, "0.1x ");
         }},
        {"a family-based table that ends early", [](study *s) { s->fam.resize(s->fam.rfind('\n', s->fam.size() - 2) + 1); }},
        {"an R-square file with one line too many", [](study *s) { s->rsqr += "rs0 0.5\n"; }},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        study st = generated_study("DUOPICK");
        f.apply(&st);
        work_dir w;
        std::string want_prob, want_dose, prob, dose;
        // The plain run sets the expected console, so the message's wording is not repeated here;
        // only its status is fixed, at 1.
        run_result want = run_study(w, st, delivery{{PLAIN, PLAIN, PLAIN, PLAIN}}, &want_prob, &want_dose);
        EXPECT_EQ(want.status, 1);
        for (encoding e : {GZIP, GZIP_MEMBERS, BGZF, BGZF_SMALL}) {
            SCOPED_TRACE(encoding_names[e]);
            run_result got = run_study(w, st, delivery{{e, e, e, e}}, &prob, &dose);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.console, want.console);
        }
    }
}

TEST(CompressedInputs, DamagedDataStopsTheRunNamingTheFile)
{
    const study st = generated_study("DUOPICK");
    // The wording the error message uses for each input, in the order of input_names.
    const std::string readers[] = {"the family-based table", "the population-based table", "the R-square file",
                                   "the parameter file"};
    struct damage {
        const char *name;
        encoding enc;
        std::function<std::string(std::string)> apply;
    };
    // The cut of 40 bytes removes the 28-byte end-of-file block and 12 bytes of the block before
    // it; cutting 28 would leave only whole blocks. The cut of 5 bytes leaves every member's data
    // complete and only the last 8-byte trailer short.
    const std::vector<damage> damages = {
        {"a flipped byte in a BGZF block", BGZF_SMALL,
         [](std::string s) {
             s[s.size() / 2] ^= 0x20;
             return s;
         }},
        {"a BGZF file cut inside a block", BGZF, [](std::string s) { return s.substr(0, s.size() - 40); }},
        {"a flipped CRC in a gzip member", GZIP,
         [](std::string s) {
             // A gzip trailer is 4 bytes of CRC and 4 of length, so this is the second byte of the
             // CRC; the deflate data itself still unpacks.
             s[s.size() - 7] ^= 0x01;
             return s;
         }},
        {"a gzip file cut in its last member", GZIP_MEMBERS, [](std::string s) { return s.substr(0, s.size() - 5); }},
        {"a gzip member cut in its data", GZIP, [](std::string s) { return s.substr(0, s.size() / 2); }},
    };
    work_dir w;
    std::string plain_console;
    {
        std::string prob, dose;
        plain_console = run_study(w, st, delivery{{PLAIN, PLAIN, PLAIN, PLAIN}}, &prob, &dose).console;
    }
    for (int which = 0; which < 4; which++) {
        const std::string *texts[] = {&st.fam, &st.pop, &st.rsqr, &st.params};
        for (const damage &d : damages) {
            SCOPED_TRACE(std::string(input_names[which]) + ": " + d.name);
            std::string path = w / "damaged.gz";
            write_file(path, d.apply(encode(*texts[which], d.enc)));
            std::string args[4];
            // The other three inputs stay intact plain text, so the error must name the damaged
            // one.
            for (int i = 0; i < 4; i++) {
                args[i] = w / (std::string(input_names[i]) + ".txt");
                write_file(args[i], *texts[i]);
            }
            args[which] = path;
            std::string out_prob = w / "out.prob", out_dose = w / "out.dose";
            run_result r = run_sh("\"$DUOPICK\" " + q(args[0]) + " " + q(args[1]) + " " + q(args[2]) + " " + q(args[3]) +
                                  " " + q(out_prob) + " " + q(out_dose));
            // The tables and the R-square file are read before the report, the parameters after it.
            std::string before = which == 3 ? plain_console.substr(0, plain_console.find("Your method")) : "";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.console, before + "Error reading " + readers[which] + ": " + path +
                                     " is corrupt or truncated compressed data. Check your files!\n");
            // An absent file passes as well as an empty one, but tables left at these paths by the
            // plain run above would not.
            EXPECT_EQ(read_file(out_prob), "");
            EXPECT_EQ(read_file(out_dose), "");
        }
    }
}

TEST(CompressedInputs, OutputsMayBePipes)
{
    // Both outputs are named pipes: one read by cat, one compressed on the fly by gzip.
    const study st = generated_study("DUOPICK_thresh");
    work_dir w;
    std::string want_prob, want_dose, prob, dose;
    // Also leaves the encoded inputs in the folder, where the second run reads them again.
    run_result want = run_study(w, st, delivery{{BGZF, GZIP, PLAIN, PLAIN}}, &want_prob, &want_dose);
    ASSERT_EQ(want.status, 0);
    std::string fp = w / "prob.fifo", fd = w / "dose.fifo";
    ASSERT_EQ(mkfifo(fp.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fd.c_str(), 0600), 0);
    // Both readers start in the background first, as the tool's open of a FIFO for writing would
    // otherwise block. The wait at the end ensures that they have written their files before those
    // are read below.
    run_result got = run_sh("cat " + q(fp) + " > " + q(w / "prob.got") + " & gzip -c < " + q(fd) + " > " +
                            q(w / "dose.got.gz") + " & \"$DUOPICK\" " + q(w / "fam.in") + " " + q(w / "pop.in") +
                            " " + q(w / "rsqr.in") + " " + q(w / "params.in") + " " + q(fp) + " " + q(fd) +
                            "; s=$?; wait; exit $s");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.console, want.console);
    EXPECT_TRUE(read_file(w / "prob.got") == want_prob);
    EXPECT_TRUE(gunzip(read_file(w / "dose.got.gz")) == want_dose);
}

}  // namespace

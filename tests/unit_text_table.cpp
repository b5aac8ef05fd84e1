// The one-pass table reader: shape probe, cells in stream order, the first unreadable word.
#include <cmath>
#include <cstdio>

#include "core/memory.h"
#include "fuzz/checks.h"
#include "input/numbers.h"
#include "input/text_table.h"
#include "unit_helpers.h"

namespace {

// scan_table over a regular file holding text.
void scan_file(const std::string &text, table_text *t)
{
    int fd = file_with(text);
    scan_table(fd, t);
    close(fd);
}

// scan_table over a pipe that another thread fills with text.
void scan_pipe(const std::string &text, table_text *t)
{
    through_pipe(text, [&](int fd) { scan_table(fd, t); });
}

// What a reader must find in text, worked out word by word in the plainest way.
struct expected_table {
    int64_t nb_lf = 0, nb_fields_first = 0, nb_words = 0;
    bool open_last_line = false;
    std::vector<float> cells;  // the numbers before the first unreadable word
    int64_t bad_word = -1, bad_line = 0, bad_field = 0;
};

expected_table expect_of(const std::string &text)
{
    expected_table x;
    x.nb_lf = fuzz::ref_line_feeds(text);
    x.open_last_line = fuzz::ref_open_last_line(text);
    x.nb_fields_first = fuzz::ref_first_fields(text);
    for (const fuzz::ref_word &w : fuzz::ref_words(text)) {
        float v = 0;
        if (x.bad_word < 0) {
            if (fuzz::ref_number(w.text, &v)) {
                x.cells.push_back(v);
            } else {
                x.bad_word = x.nb_words;
                x.bad_line = w.line;
                x.bad_field = w.field;
            }
        }
        x.nb_words++;
    }
    return x;
}

void expect_matches(const table_text *t, const expected_table &x, const char *how)
{
    EXPECT_EQ(t->read_errno, 0) << how;
    EXPECT_FALSE(t->out_of_memory) << how;
    EXPECT_EQ(t->shape.nb_lf, x.nb_lf) << how;
    EXPECT_EQ(t->shape.open_last_line, x.open_last_line) << how;
    EXPECT_EQ(t->shape.nb_fields_first, x.nb_fields_first) << how;
    EXPECT_EQ(t->nb_words, x.nb_words) << how;
    EXPECT_EQ(t->bad_word, x.bad_word) << how;
    EXPECT_EQ(t->bad_line, x.bad_line) << how;
    EXPECT_EQ(t->bad_field, x.bad_field) << how;
    ASSERT_EQ(t->nb_stored, (int64_t)x.cells.size()) << how;
    int64_t wrong = 0, first = -1;
    for (int64_t i = 0; i < t->nb_stored; i++)
        if (bits_of(t->cells[i]) != bits_of(x.cells[(size_t)i]) && wrong++ == 0)
            first = i;
    EXPECT_EQ(wrong, 0) << how << ": first wrong cell " << first;
}

// Scans text from a file and from a pipe; both must find what the plain reading finds.
void check_both_ways(const std::string &text)
{
    expected_table x = expect_of(text);
    table_text f, p;
    scan_file(text, &f);
    expect_matches(&f, x, "file");
    free_table(&f);
    scan_pipe(text, &p);
    expect_matches(&p, x, "pipe");
    free_table(&p);
}

TEST(ShapeProbe, LinesAndFirstLineFields)
{
    struct {
        const char *name;
        std::string text;
        int32_t lines, fields;  // lines: line feeds, and a last line holding a word without one
    } cases[] = {
        {"spaces then a tab", "0.1 0.2 0.3\t0.4 0.5 0.6\n", 1, 6},
        {"blanks around words", "  a  b\n", 1, 2},
        {"blank before CR", "a b \r\n", 1, 3},
        {"CR glued to a word", "a b\r\n", 1, 2},
        {"starts with LF", "\n1 2 3\n", 2, 0},
        {"last line without LF", "1 2\n3 4\n5 6", 3, 2},
        {"last line with LF", "1 2\n3 4\n5 6\n", 3, 2},
        {"empty file", "", 0, 0},
        {"one line without LF", "1 2 3 4", 1, 4},
        {"one word without LF", "0.5", 1, 1},
        {"last word then blanks, no LF", "1 2\n3 4 \t\r", 2, 2},
        {"blanks after the last LF", "1 2\n3 4\n \t\r\v\f ", 2, 2},
        {"a NUL after the last LF is a word", std::string("1 2\n\0", 5), 2, 2},
        {"only blanks without LF: no line, the CR a field", " \t\r ", 0, 1},
        {"only blanks", "  \t \n", 1, 0},
        {"tabs and spaces mixed", "\t1\t\t2 \t 3   \n4\n", 2, 3},
        {"VT and FF are field bytes", "1\v2 3 \f 4\n", 1, 4},
        {"empty lines counted", "1\n\n\n2\n", 4, 1},
        {"CRLF lines", "1 2 3\r\n4 5 6\r\n", 2, 3},
        {"long first line", std::string(100000, '7') + " 8\n", 1, 2},
    };
    for (auto &c : cases) {
        table_text t;
        scan_file(c.text, &t);
        int32_t lines = 5, fields = 7;  // the probes add to what the counter holds
        nb_lines(&t.shape, &lines);
        nombre_elmt_par_ln(&t.shape, &fields);
        EXPECT_EQ(lines, 5 + c.lines) << c.name;
        EXPECT_EQ(fields, 7 + c.fields) << c.name;
        free_table(&t);
        table_text p;
        scan_pipe(c.text, &p);
        EXPECT_EQ(p.shape.nb_lf + p.shape.open_last_line, c.lines) << c.name << " (pipe)";
        EXPECT_EQ(p.shape.nb_fields_first, c.fields) << c.name << " (pipe)";
        free_table(&p);
    }
}

TEST(ScanTable, CellsInStreamOrderWhateverTheLineBreaks)
{
    const std::string wrapped[] = {
        "0.1 0.2 0.3\t0.4 0.5 0.6\n0.7 0.8 0.9 1 0 0\n",
        "0.1 0.2\n0.3 0.4 0.5 0.6 0.7\n0.8 0.9 1\n0 0\n",
        "0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n0.8\n0.9\n1\n0\n0\n",
        "0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1 0 0",
        "0.1 0.2 0.3\r\n0.4 0.5 0.6\r\n0.7 0.8 0.9\r\n1 0 0\r\n",
        // Every whitespace byte separates numbers: space, tab, LF, CR, VT, FF.
        " 0.1\t0.2\n0.3\r0.4\v0.5\f0.6 \t\r\n\v\f 0.7  0.8\n\n\n0.9\r\r1\f\f0\v\v0 \n",
    };
    const float want[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 0.0f, 0.0f};
    for (const std::string &text : wrapped) {
        for (bool pipe : {false, true}) {
            table_text t;
            pipe ? scan_pipe(text, &t) : scan_file(text, &t);
            EXPECT_EQ(t.nb_words, 12) << text;
            EXPECT_EQ(t.nb_stored, 12) << text;
            EXPECT_EQ(t.bad_word, -1) << text;
            ASSERT_GE(t.nb_stored, 12) << text;
            for (int i = 0; i < 12; i++)
                EXPECT_EQ(bits_of(t.cells[i]), bits_of(want[i])) << text << " cell " << i;
            free_table(&t);
        }
        check_both_ways(text);
    }
}

TEST(ScanTable, EveryNumberFormStrtofReads)
{
    check_both_ways("+0.5 .5 5. -0.000 1e50 -1e50 1e-50 1E-3 inf -infinity nan nan(123) -nan 0x1p-2 99\n"
                    "007 0.0125 3.4028236e38 1e-45 16777217 0." + std::string(300, '0') + "1\n");
    table_text t;
    scan_file("1e50 1e-50 -0.000 0x1p-2 nan(7)\n", &t);
    ASSERT_EQ(t.nb_stored, 5);
    EXPECT_TRUE(std::isinf(t.cells[0]));
    EXPECT_EQ(bits_of(t.cells[1]), bits_of(0.0f));
    EXPECT_EQ(bits_of(t.cells[2]), bits_of(-0.0f));
    EXPECT_EQ(t.cells[3], 0.25f);
    EXPECT_TRUE(std::isnan(t.cells[4]));
    free_table(&t);
}

TEST(ScanTable, FirstUnreadableWord)
{
    struct {
        std::string text;
        int64_t bad_word, bad_line, bad_field, nb_words;
    } cases[] = {
        {"0.1 0.2 x 0.4\n", 2, 1, 3, 4},
        {"0.1 0.2 0.3\n0.4 abc 0.6\n", 4, 2, 2, 6},
        {"x\n", 0, 1, 1, 1},
        {"1 2\n\n\n  3 1,5\n", 3, 4, 2, 4},
        {"1 2\r\n3\r4 x\n", 4, 2, 3, 5},          // CR separates words on a line, LF alone starts one
        {"1\v2\fzz\n", 2, 1, 3, 3},
        {"1 2\n3 e5", 3, 2, 2, 4},                // last line without LF
        {"1 a b\n", 1, 1, 2, 3},                  // only the first counts
        {"\n\n1 2 3 4 5\n6 7 -\n8\n", 7, 4, 3, 9},
        {std::string("1 2\0 3\n", 7), 1, 1, 2, 3},  // a NUL byte is part of its word
        {"1.2.3 4\n", 0, 1, 1, 2},
        {"1 2 3\n4 5 6\n7 8 9\n1e 0 0\n", 9, 4, 1, 12},
    };
    for (auto &c : cases) {
        for (bool pipe : {false, true}) {
            table_text t;
            pipe ? scan_pipe(c.text, &t) : scan_file(c.text, &t);
            EXPECT_EQ(t.bad_word, c.bad_word) << c.text;
            EXPECT_EQ(t.bad_line, c.bad_line) << c.text;
            EXPECT_EQ(t.bad_field, c.bad_field) << c.text;
            EXPECT_EQ(t.nb_words, c.nb_words) << c.text;  // words after the bad one are still counted
            EXPECT_EQ(t.nb_stored, c.bad_word) << c.text;
            free_table(&t);
        }
        check_both_ways(c.text);
    }
}

// Probability words with random separators: many blanks, tabs, CRLF, empty lines, no LF at the end.
std::string random_table(uint64_t seed, size_t bytes)
{
    draws g{seed};
    std::string s;
    s.reserve(bytes + 64);
    char w[32];
    while (s.size() < bytes) {
        int k = g.below(10001);
        if (g.below(100) == 0)
            snprintf(w, sizeof w, "%s", g.below(2) ? "99" : "1e-3");
        else
            snprintf(w, sizeof w, g.below(2) ? "%d.%04d" : "%d.%03d", k / 10000, g.below(2) ? k % 10000 : k % 1000);
        s += w;
        switch (g.below(40)) {
        case 0: s += "\r\n"; break;
        case 1: s += "\n\n"; break;
        case 2: s += '\t'; break;
        case 3: s += "   "; break;
        case 4: case 5: s += '\n'; break;
        default: s += ' '; break;
        }
    }
    return s + "0.5";
}

TEST(ScanTable, SeveralPiecesReadAcrossThreads)
{
    // A few megabytes: with four threads the window is cut into pieces of about a megabyte, so words,
    // lines and CRLF pairs straddle piece boundaries.
    std::string text = random_table(42, 3u << 20);
    check_both_ways(text);
    // An unreadable word deep inside, on a line that started in an earlier piece.
    size_t at = text.find(' ', (5u << 19) + 12345);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 1, "0.5x ");
    check_both_ways(text);
    // One line over several pieces, with the unreadable word in the fourth: its field number adds
    // up the words of every piece before it.
    std::string line;
    while (line.size() < (7u << 19))
        line += "0.25 0.5\t0.125 ";
    check_both_ways("1 2\n" + line + "0,5 1\n2\n");
}

TEST(ScanTable, SeveralReadingWindows)
{
    // Over 16 MB, more than one reading window, with a line that runs across the window boundary
    // and an unreadable word past it whose field count must carry over.
    std::string text = random_table(7, 15u << 20);
    text += '\n';
    while (text.size() < (33u << 19))
        text += "0.125 0.25 0.5 ";
    text += "nope 1 2\n";
    text += random_table(8, 4u << 20);
    check_both_ways(text);
}

// The reading window serves the next table: a short table read after a long one finds what it
// holds, whatever the window still holds of the long one past its end.
TEST(ScanTable, ShortTableAfterALongOne)
{
    const std::string longer = random_table(9, 6u << 20) + "\n";
    for (const char *text : {"", "1", "7\n", "0.5 0.25", "0.5\n0.25", "1 2 3\n4 5", "  7  ", "0.1 nope 3\n"}) {
        SCOPED_TRACE(std::string("after a long table: \"") + text + "\"");
        table_text first;
        scan_file(longer, &first);
        free_table(&first);
        check_both_ways(text);
    }
    scan_release_window();
    check_both_ways("0.5 0.25\n");
}

// A last line without its line feed is a line when it holds a word, wherever the reader's pieces
// and windows cut the text. The file is longer than the 16 MB window of four threads, whose first
// window ends at byte 16 MiB exactly; one thread reads it in windows of 2 MB.
TEST(ScanTable, OpenLastLineWhereverPiecesAndWindowsCut)
{
    const size_t window = 16u << 20;
    std::string lines;
    while (lines.size() < window - 1)
        lines += "0.25 0.5 0.125\n";
    lines.resize(window - 1);
    lines += '\n';  // the last line feed is the first window's last byte
    const std::string tails[] = {
        "7",                                // a word, alone in the second window
        " \t\r\v\f",                         // blanks only, in the second window
        std::string(3u << 20, ' '),         // blanks over more than a piece and a one-thread window
        std::string(3u << 20, ' ') + "1",   // a word after them
        "0.5 0.25\n\n" + std::string(70000, '\t'),  // line feeds in the last window, then blanks
    };
    for (const std::string &tail : tails) {
        SCOPED_TRACE(testing::Message() << "tail of " << tail.size() << " bytes");
        check_both_ways(lines + tail);
    }
    // The last line's word in the first window, then blanks to the end: its count carries over.
    std::string ends_early = lines.substr(0, window - 8) + "\n0.5   " + std::string(2u << 20, ' ');
    check_both_ways(ends_early);
}

TEST(ScanTable, FirstLineLongerThanAWindow)
{
    // The first line's field count carries from one reading window to the next.
    std::string text;
    int64_t fields = 0;
    while (text.size() < (17u << 20)) {
        text += fields % 2 ? "0.5\t" : "0.25  ";
        fields++;
    }
    text += "\n1\n";
    for (bool pipe : {false, true}) {
        table_text t;
        pipe ? scan_pipe(text, &t) : scan_file(text, &t);
        EXPECT_EQ(t.shape.nb_fields_first, fields) << (pipe ? "pipe" : "file");
        EXPECT_EQ(t.shape.nb_lf, 2);
        EXPECT_EQ(t.nb_words, fields + 1);
        ASSERT_EQ(t.nb_stored, fields + 1);
        EXPECT_EQ(t.cells[fields - 1], fields % 2 ? 0.25f : 0.5f);
        EXPECT_EQ(t.cells[fields], 1.0f);
        free_table(&t);
    }
}

TEST(ScanTable, OneWordLongerThanTheWindow)
{
    std::string text = "0.5 " + std::string((17u << 20), '0') + "1 0.25\n";
    table_text t;
    scan_file(text, &t);
    ASSERT_EQ(t.nb_stored, 3);
    EXPECT_EQ(t.cells[0], 0.5f);
    EXPECT_EQ(t.cells[1], 1.0f);
    EXPECT_EQ(t.cells[2], 0.25f);
    EXPECT_EQ(t.shape.nb_fields_first, 3);
    EXPECT_EQ(t.shape.nb_lf, 1);
    free_table(&t);
    table_text p;
    scan_pipe(text, &p);
    ASSERT_EQ(p.nb_stored, 3);
    EXPECT_EQ(p.cells[1], 1.0f);
    free_table(&p);
}

// A plain file is read where it lies in the page cache: its last word ends at, just before or just
// after a page boundary, where the byte past the text lies in the file's last page or beyond it.
TEST(ScanTable, FilesEndingAroundPageBoundaries)
{
    for (size_t pages : {1u, 2u, 256u})
        for (int delta : {-1, 0, 1}) {
            std::string text = random_table(pages * 31 + (size_t)(delta + 1), pages * 4096 + 100);
            text.resize(pages * 4096 + (size_t)(delta + 1) - 1);
            text.back() = '7';  // a last word that runs up to the end
            SCOPED_TRACE(testing::Message() << text.size() << " bytes");
            check_both_ways(text);
        }
}

// A table starts where its descriptor stands, whether that is at a page boundary (read in place)
// or not (read into a window).
TEST(ScanTable, ReadFromWhereTheDescriptorStands)
{
    const std::string text = random_table(5, 3u << 20) + "0.5";
    for (size_t skip : {4096u, 8192u, 100u, 4097u}) {
        SCOPED_TRACE(testing::Message() << "after " << skip << " bytes");
        int fd = file_with(std::string(skip - 1, 'x') + "y" + text);
        ASSERT_EQ(lseek(fd, (off_t)skip, SEEK_SET), (off_t)skip);
        table_text t;
        scan_table(fd, &t);
        expect_matches(&t, expect_of(text), "file");
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(skip + text.size())) << "left at the end";
        close(fd);
        free_table(&t);
    }
}

TEST(ScanTable, EmptyInputs)
{
    for (const std::string &text : {std::string(), std::string("\n\n"), std::string(" \t\r\n\v\f")}) {
        table_text t;
        scan_file(text, &t);
        EXPECT_EQ(t.nb_words, 0);
        EXPECT_EQ(t.nb_stored, 0);
        EXPECT_EQ(t.bad_word, -1);
        free_table(&t);
        check_both_ways(text);
    }
}

// Both tables go back together, whatever their sizes: one over several slices of the pool's
// work, one that never held a number.
TEST(ScanTable, FreeTablesGivesBothBack)
{
    std::string text;
    for (int i = 0; i < 3000000; i++)
        text += i % 10 == 9 ? "0.5\n" : "0.25 ";
    table_text big, none;
    scan_file(text, &big);
    scan_file("", &none);
    ASSERT_EQ(big.nb_stored, 3000000);
    ASSERT_GT(big.cells_bytes, 8u << 20);
    EXPECT_EQ(big.cells[2999999], 0.5f);
    EXPECT_EQ(none.cells, nullptr);
    free_tables(&none, &big);
    EXPECT_EQ(big.cells, nullptr);
    EXPECT_EQ(big.cells_bytes, 0u);
    EXPECT_EQ(none.cells, nullptr);
}

}  // namespace

// What the tables may ask huge pages for: free memory in large blocks, never more than the
// machine's memory, nothing at all where the kernel does not say.
TEST(FreeHugeBlocks, WithinTheMachinesMemory)
{
    int64_t total = 0;
    FILE *f = fopen("/proc/meminfo", "r");
    if (f) {
        long long kb;
        if (fscanf(f, "MemTotal: %lld kB", &kb) == 1)
            total = (int64_t)kb * 1024;
        fclose(f);
    }
    int64_t free_blocks = free_huge_blocks("");
    EXPECT_GE(free_blocks, 0);
    if (total > 0) {
        EXPECT_LE(free_blocks, total);
    }
    if (access("/proc/buddyinfo", R_OK) != 0) {
        EXPECT_EQ(free_blocks, 0);
    }
    EXPECT_EQ(free_blocks % (2 << 20), 0);  // whole blocks of 2 MiB or more
}

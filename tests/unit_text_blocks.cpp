// The text table read by position (input/text_blocks): each sample's numbers parsed from a window
// of its own, refilled as they are read, must be the held reading's, whatever the blanks between
// them and wherever the windows, the first pass's pieces and the BGZF blocks cut them. Windows are
// made small here so that runs of blanks cross them all the time.
#include <htslib/bgzf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/cpu.h"
#include "input/tables.h"
#include "input/text_blocks.h"
#include "input/text_table.h"
#include "unit_helpers.h"

namespace {

// What follows field f (from 0) of line r of a table whose lines hold nb fields.
using gap_rule = std::function<std::string(draws &, int r, int f, int nb)>;

// A table of nb_lines lines of 3 * nb_snps numbers in the forms the held reading meets (three and
// four decimals, the missing 99, integers, exponents, long ones), each followed by what gap gives;
// width > 0 sets each number right-aligned in a column of that many bytes.
std::string table_of(int nb_lines, int nb_snps, uint64_t seed, const gap_rule &gap, int width = 0)
{
    const char *forms[] = {"99", "1", "0", "0.5", "5e-1", "0.33333334", "1.25E-2"};
    draws d{seed};
    std::string t;
    char word[32];
    for (int r = 0; r < nb_lines; r++)
        for (int f = 0; f < 3 * nb_snps; f++) {
            int kind = d.below(10);
            if (kind < 3)
                snprintf(word, sizeof word, "%s", forms[d.below(7)]);
            else
                snprintf(word, sizeof word, kind < 6 ? "%.3f" : "%.4f", d.below(10001) / 10000.0);
            if (width > 0)
                t += std::string((size_t)std::max(0, width - (int)strlen(word)), ' ');
            t += word;
            t += gap(d, r, f, 3 * nb_snps);
        }
    return t;
}

// A run of n blanks drawn from every byte the held reading takes between words but the line feed;
// on line 0, whose fields only spaces and tabs part, from those two.
std::string blanks(draws &d, int n, int line = 1)
{
    const char kinds[] = {' ', '\t', '\v', '\f', '\r'};
    std::string s;
    for (int k = 0; k < n; k++)
        s += kinds[d.below(line ? 5 : 2)];
    return s;
}

// Line ends as the plain tables write them: a line feed after a line's last number, one gap else.
gap_rule between(const std::string &g)
{
    return [g](draws &, int, int f, int nb) { return f + 1 < nb ? g : std::string("\n"); };
}

// The rule with the line feed of every odd line moved to its middle (the table needs an odd number
// of lines, else its last one ends without its line feed): the held reading fills the
// samples in order whatever the line breaks, so that a sample's words then run over a line end
// and the blanks around it.
gap_rule breaks_moved(const gap_rule &gap)
{
    return [gap](draws &d, int r, int f, int nb) {
        if (r % 2)
            f = f == nb / 2 ? nb - 1 : f == nb - 1 ? nb / 2 : f;
        return gap(d, r, f, nb);
    };
}

struct held_reading {
    int64_t lines = 0, cols = 0, bad_word = -1;
    std::vector<float> cells;
};

held_reading held_of(const std::string &text)
{
    table_text t;
    int fd = file_with(text);
    scan_table(fd, &t);
    close(fd);
    held_reading h;
    h.lines = t.shape.nb_lf + (t.shape.open_last_line ? 1 : 0);
    h.cols = t.shape.nb_fields_first;
    h.bad_word = t.bad_word;
    h.cells.assign(t.cells, t.cells + t.nb_stored);
    free_table(&t);
    return h;
}

// The text as a BGZF file whose blocks hold the given numbers of bytes in turn (64 KiB blocks
// where sizes is empty), then BGZF's empty last block.
int bgzf_file_with(const std::string &text, const std::vector<size_t> &sizes)
{
    int fd = temp_fd();
    BGZF *z = bgzf_dopen(dup(fd), "w");
    for (size_t at = 0, k = 0; at < text.size(); k++) {
        size_t n = sizes.empty() ? text.size() - at : std::min(sizes[k % sizes.size()], text.size() - at);
        EXPECT_EQ(bgzf_write(z, text.data() + at, n), (ssize_t)n);
        if (!sizes.empty()) {
            EXPECT_EQ(bgzf_flush(z), 0);
        }
        at += n;
    }
    EXPECT_EQ(bgzf_close(z), 0);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Reads the table at fd a block of SNPs at a time, blocks of steps' sizes in turn, and checks each
// sample's numbers against the held reading; returns whether every block was read, false at the
// first block the reader gives up.
bool read_as_held(int fd, const held_reading &h, size_t window, const std::vector<int64_t> &steps, bool *opened)
{
    text_block_reader t;
    *opened = open_text_blocks(fd, &t, window);
    bool all = *opened;
    if (all) {
        EXPECT_EQ(t.lines, h.lines);
        EXPECT_EQ(t.cols, h.cols);
    }
    for (int64_t done = 0, k = 0; all && done < h.cols / 3; k++) {
        int64_t n = std::min(steps[(size_t)k % steps.size()], h.cols / 3 - done), stride = 3 * n + 1;
        std::vector<float> cells((size_t)(h.lines * stride), -7.0f);
        if (!read_text_block(&t, cells.data(), stride, n)) {
            all = false;
            break;
        }
        int64_t wrong = 0;
        for (int64_t r = 0; r < h.lines; r++)
            for (int64_t c = 0; c < 3 * n; c++) {
                // Past an unreadable word the held reading holds nothing to compare with.
                size_t at = (size_t)(r * h.cols + 3 * done + c);
                if (at < h.cells.size() && bits_of(cells[(size_t)(r * stride + c)]) != bits_of(h.cells[at]))
                    ADD_FAILURE_AT(__FILE__, __LINE__) << "sample " << r << ", number " << 3 * done + c
                                                       << (wrong++ ? "" : " (the first wrong one)");
                if (wrong > 3)
                    return false;
            }
        done += n;
    }
    close_text_blocks(&t);
    return all;
}

// Restores the processor's own level whatever the test does.
struct level_after {
    ~level_after() { cpu_kernels = cpu_best(); }
};

struct blanks_case {
    const char *name;
    std::string text;
    bool opens = true, reads = true;  // what the block reader does with it, plain and BGZF alike
};

std::vector<blanks_case> blanks_cases()
{
    std::vector<blanks_case> c;
    c.push_back({"two spaces", table_of(12, 40, 1, between("  "))});
    c.push_back({"a space and a tab", table_of(12, 40, 2, between(" \t"))});
    c.push_back({"tabs only", table_of(12, 40, 3, [](draws &g, int, int f, int nb) {
                     return f + 1 < nb ? std::string((size_t)(1 + g.below(3)), '\t') : std::string("\n");
                 })});
    // Every number right-aligned in its column: every line starts with blanks.
    c.push_back({"fixed-width columns", table_of(12, 40, 4, between(""), 11)});
    c.push_back({"fixed-width columns between spaces", table_of(12, 40, 5, between(" "), 9)});
    // Runs of every blank the held reading takes, some far longer than the smaller windows, one of
    // 150 KiB longer than a BGZF window and over several of its blocks.
    c.push_back({"runs longer than a window", table_of(9, 30, 6, [](draws &g, int r, int f, int nb) {
                     if (r == 4 && f == 17)
                         return blanks(g, 150 << 10);
                     if (f + 1 == nb)
                         return g.below(3) ? std::string("\n") : blanks(g, 300, r) + "\n";
                     return g.below(6) ? std::string(" ") : blanks(g, 1 + g.below(400), r);
                 })});
    c.push_back({"leading blanks on a line", table_of(13, 40, 7, breaks_moved([](draws &g, int, int f, int nb) {
                     return f + 1 < nb ? std::string(" ") : "\n" + blanks(g, g.below(50));
                 })).insert(0, "   \t ")});
    c.push_back({"trailing blanks", table_of(13, 40, 8, breaks_moved([](draws &g, int, int f, int nb) {
                     return f + 1 < nb ? std::string(" ") : std::string((size_t)g.below(40), ' ') + "\n";
                 })) + " \t\r\v\f  "});
    c.push_back({"CRLF line ends", table_of(13, 40, 9, breaks_moved([](draws &, int, int f, int nb) {
                     return std::string(f + 1 < nb ? " " : "\r\n");
                 }))});
    c.push_back({"any blanks of any length", table_of(15, 35, 10, breaks_moved([](draws &g, int r, int f, int nb) {
                     std::string s = blanks(g, g.below(4) ? 1 + g.below(3) : 1 + g.below(90), r);
                     if (f + 1 < nb)
                         return s;
                     return (g.below(2) ? s : "") + "\n" + (g.below(2) ? "" : blanks(g, 1 + g.below(70)));
                 }))});
    // What the held reading refuses stays refused: a word that is not a number after a run that
    // crosses windows; fewer words than the lines ask for (an empty line among them).
    std::string bad = table_of(12, 40, 11, between("   \t   "));
    bad.replace(bad.find("   \t   ", bad.size() * 2 / 3), 7, std::string(500, ' ') + "0.5x ");
    c.push_back({"an unreadable word", bad, true, false});
    std::string short_lines = table_of(4, 10, 12, between("  "));
    short_lines.insert(short_lines.find('\n') + 1, "  \t \n");
    c.push_back({"an empty line", short_lines, false, false});
    return c;
}

TEST(TextBlocks, ReadAsHeldWhateverTheBlanks)
{
    // Windows from a little more than the longest word up; 0: the one the table's size asks for.
    const size_t windows[] = {11, 16, 61, 4096, 0};
    // BGZF blocks of a few bytes (their borders fall in every run, and the first pass counts
    // many tasks of blocks), of odd sizes, and of 64 KiB.
    const std::vector<size_t> layouts[] = {{1, 2, 5, 13}, {333, 64, 1000, 7}, {}};
    const std::vector<int64_t> steps = {1, 2, 5, 3};
    level_after restore;
    for (const blanks_case &c : blanks_cases()) {
        held_reading h = held_of(c.text);
        ASSERT_EQ(h.bad_word >= 0, c.opens && !c.reads) << c.name;
        if (c.reads) {
            ASSERT_GE((int64_t)h.cells.size(), h.lines * h.cols) << c.name;
        }
        for (int level = cpu_best(); level >= CPU_SSE2; level--) {
            cpu_kernels = (cpu_level)level;
            for (size_t window : windows) {
                SCOPED_TRACE(testing::Message() << c.name << ", level " << level << ", plain, window " << window);
                int fd = file_with(c.text);
                bool opened = false;
                EXPECT_EQ(read_as_held(fd, h, window, steps, &opened), c.reads);
                EXPECT_EQ(opened, c.opens);
                close(fd);
            }
            for (const std::vector<size_t> &sizes : layouts) {
                SCOPED_TRACE(testing::Message() << c.name << ", level " << level << ", BGZF blocks of "
                                                << (sizes.empty() ? 65280 : sizes[0]) << " bytes on");
                int fd = bgzf_file_with(c.text, sizes);
                bool opened = false;
                EXPECT_EQ(read_as_held(fd, h, 0, steps, &opened), c.reads);
                EXPECT_EQ(opened, c.opens);
                close(fd);
            }
        }
    }
}

// A plain table of some megabytes is counted in pieces side by side: a piece that begins in a run
// of blanks, in front of a sample's first word, finds that word where the held reading does.
TEST(TextBlocks, FirstPassFromAPieceInARun)
{
    draws d{5};
    std::string text = table_of(2, 20, 13, between(" "));
    std::string third = table_of(1, 20, 14, between("  "));
    text += blanks(d, 9 << 20) + third;                      // the pieces' border falls in this run
    text += table_of(1, 20, 15, between("\t")).insert(0, " ");
    text.insert(text.size() - 1, blanks(d, 8 << 20));        // and blanks after the last number
    held_reading h = held_of(text);
    ASSERT_EQ(h.lines, 4);
    level_after restore;
    for (int level = cpu_best(); level >= CPU_SSE2; level--) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        cpu_kernels = (cpu_level)level;
        for (size_t window : {(size_t)16, (size_t)0}) {
            int fd = file_with(text);
            bool opened = false;
            EXPECT_TRUE(read_as_held(fd, h, window, {7, 13}, &opened)) << "window " << window;
            close(fd);
        }
    }
}

}  // namespace

// The --samples file: each line's ID (a list's only word, a .fam or pedigree line's second, a
// .psam's IID column), comments, lines cut between two reads, blank lines, a .fam's line of one
// word, the first name given twice, and what the names count.
#include "core/memory.h"
#include "input/sample_list.h"
#include "unit_helpers.h"

namespace {

TEST(SampleList, EachLineGivesItsId)
{
    const struct {
        const char *line, *id;
    } cases[] = {
        {"NA12878", "NA12878"},
        {"  NA12878 \r", "NA12878"},
        {"fam1 kid_3 dad_1 mom_1 1 -9", "kid_3"},   // a PLINK .fam line
        {"fam1\tkid_3\t0\t0\t2\t2", "kid_3"},       // tab-separated
        {"fam1 kid_3", "kid_3"},                    // FID IID, as plink --keep takes them
        {"", ""},
        {" \t \r", ""},
    };
    for (const auto &c : cases) {
        const char *b = c.line, *e = c.line + strlen(c.line);
        EXPECT_EQ(sample_of_line(b, e), c.id) << "'" << c.line << "'";
    }
}

// Whole files: which lines are comments or a plink2 .psam header, which column gives the ID, and
// the line of one word that a .fam or pedigree file cannot have (numbered in the file, comments
// and blank lines counted).
TEST(SampleList, FilesOfEachForm)
{
    const struct {
        const char *name, *text;
        std::vector<std::string> names;  // read up to the line that stops the reading
        int64_t one_word_line;
    } cases[] = {
        {"a list", "A\nB\nC\n", {"A", "B", "C"}, 0},
        {"a list with comments", "# made by hand\nA\n  #B\n\nC", {"A", "C"}, 0},
        {"a list, then a line of two words", "A\nf B\nC\n", {"A", "B", "C"}, 0},
        {"a .fam", "f1 A 0 0 1 -9\nf1 B 0 0 2 -9\n", {"A", "B"}, 0},
        {"a .psam without its header, as a .fam", "f1\tA\t0\t0\t1\nf2\tB\t0\t0\t2\n", {"A", "B"}, 0},
        {"a .psam with FID", "#FID\tIID\tPAT\tMAT\tSEX\nf1\tA\t0\t0\t1\nf2\tB\t0\t0\t2\n", {"A", "B"}, 0},
        {"a .psam without FID", "#IID\tPAT\tMAT\tSEX\nA\t0\t0\t1\nB\tdad\tmum\t2\nC\n", {"A", "B", "C"}, 0},
        {"a .psam without FID, after a comment", "## plink2\n#IID SEX\nA 1\nB 2\n", {"A", "B"}, 0},
        {"a .fam with a line of one word", "f1 A 0 0 1 -9\n\n# the next has no family\nB\nf1 C 0 0 1 -9\n", {"A"}, 4},
        {"a pedigree of FID IID, the last line without its line feed", "f1 A\nf2 B\nC", {"A", "B"}, 3},
        {"a .psam with FID and a line of one word", "#FID IID SEX\nA\nf B 1\n", {}, 2},
        {"a .psam without FID, a line of one word as its first", "#IID SEX\nA\nB 1\n", {"A", "B"}, 0},
        {"a comment line only", "#FID IID\n", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = file_with(c.text);
        ASSERT_GE(fd, 0);
        sample_list l;
        int64_t before = memory_left();
        read_sample_list(fd, &l);
        close(fd);
        EXPECT_FALSE(l.failed);
        EXPECT_FALSE(l.out_of_memory);
        EXPECT_EQ(l.one_word_line, c.one_word_line);
        EXPECT_EQ(l.names, c.names);
        release_sample_list(&l);
        EXPECT_EQ(memory_left(), before);
    }
}

TEST(SampleList, ReadsEveryLineWhereverTheReadsEnd)
{
    // Names long enough that lines fall across the reader's 64 KiB reads, a last line without
    // its line feed, and blank lines among them.
    std::string text;
    std::vector<std::string> want;
    for (int i = 0; i < 9000; i++) {
        std::string id = "sample_" + std::string((size_t)(i % 40), 'x') + std::to_string(i);
        want.push_back(id);
        text += (i % 3 ? "fam" + std::to_string(i) + " " + id + " 0 0 1 -9" : id) + (i % 1000 == 7 ? "\n\n" : "\n");
    }
    text.pop_back();
    int fd = file_with(text);
    ASSERT_GE(fd, 0);
    sample_list l;
    int64_t before = memory_left();
    read_sample_list(fd, &l);
    close(fd);
    EXPECT_FALSE(l.failed);
    EXPECT_FALSE(l.out_of_memory);
    EXPECT_EQ(l.twice, "");
    EXPECT_EQ(l.names, want);
    EXPECT_GT(l.counted, 0);
    EXPECT_EQ(memory_left(), before - l.counted);
    release_sample_list(&l);
    EXPECT_EQ(memory_left(), before);
}

TEST(SampleList, TheFirstNameGivenTwice)
{
    int fd = file_with("A\nB\nf C\nB\nC\n");
    ASSERT_GE(fd, 0);
    sample_list l;
    read_sample_list(fd, &l);
    close(fd);
    EXPECT_EQ(l.names.size(), 5u);
    EXPECT_EQ(l.twice, "B");
    release_sample_list(&l);
}

}  // namespace

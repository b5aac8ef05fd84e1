// The --samples file: each line's ID (a list's only word, a .fam or pedigree line's second), lines
// cut between two reads, blank lines, the first name given twice, and what the names count.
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

// The small inputs: R-square pairs and the parameter file's four words.
#include <cmath>

#include "input/words.h"
#include "unit_helpers.h"

namespace {

// Puts the text in a file, scans it and closes the descriptor here, so a table of cases doesn't
// pile up open files. The result stays in r after the close.
void rsqr_from_file(const std::string &text, int64_t nb_snps, rsqr_text *r)
{
    int fd = file_with(text);
    scan_rsqr(fd, nb_snps, r);
    close(fd);
}

void params_from_file(const std::string &text, params_text *p)
{
    int fd = file_with(text);
    read_params(fd, p);
    close(fd);
}

// Words are taken two by two, a name and then its value, whatever white space or line breaks lie
// between them. Lines matter only for the counts and for saying where a bad value stands.
TEST(ScanRsqr, PairsLinesAndTheFirstProblem)
{
    struct {
        const char *name;
        std::string text;
        // Pairs to keep. Later ones add only to the line feed count: with 2 SNPs, the third line
        // "c x" is not reported.
        int64_t nb_snps;
        // One slot per SNP expected; a slot whose value is unreadable or missing holds 0.
        std::vector<float> values;
        int64_t nb_lf, first_bad_line, ends_before_snp;
    } cases[] = {
        {"one pair a line", "rs1 0.5\nrs2 0.25\nrs3 1\n", 3, {0.5f, 0.25f, 1.0f}, 3, 0, 0},
        {"pairs across line breaks", "rs1\n0.5 rs2 0.25\nrs3\t1", 3, {0.5f, 0.25f, 1.0f}, 2, 0, 0},
        {"extra lines", "a 0.9\nb 0.8\nc 0.7\nd 0.6\n", 2, {0.9f, 0.8f}, 4, 0, 0},
        {"extra lines, one unreadable", "a 0.9\nb 0.8\nc x\n", 2, {0.9f, 0.8f}, 3, 0, 0},
        // Its lines are its line feeds alone, unlike a probability table's.
        {"last line without LF", "a 0.1\nb 0.2\nc 0.3", 3, {0.1f, 0.2f, 0.3f}, 2, 0, 0},
        {"CRLF lines", "a 0.1\r\nb 0.2\r\n", 2, {0.1f, 0.2f}, 2, 0, 0},
        {"a value that is not a number", "rs1 0.5\nrs2 abc\nrs3 0.7\n", 3, {0.5f, 0.0f, 0.7f}, 3, 2, 0},
        {"the value word on its own line", "rs1 0.5\nrs2\n\n1,5\nrs3 0.7\n", 3, {0.5f, 0.0f, 0.7f}, 5, 4, 0},
        {"two unreadable: the first counts", "a 0.1\nb -\nc e1\n", 3, {0.1f, 0.0f, 0.0f}, 3, 2, 0},
        {"file ends early", "rs1 0.5\n", 3, {0.5f, 0.0f, 0.0f}, 1, 0, 2},
        {"file ends after a name", "rs1 0.5\nrs2", 2, {0.5f, 0.0f}, 1, 0, 2},
        {"empty file", "", 2, {0.0f, 0.0f}, 0, 0, 1},
        // Read as pairs, four values give two: the file ends before SNP 3.
        {"values without names", "0.9\n0.8\n0.7\n0.6\n", 4, {0.8f, 0.6f, 0.0f, 0.0f}, 4, 0, 3},
        {"values without names, odd count", "0.9\n0.8\n0.7\n", 3, {0.8f, 0.0f, 0.0f}, 3, 0, 2},
        // In file order the unreadable value comes before the end.
        {"unreadable value, then the end", "a 0.1\nb 0.2x\nc\n", 4, {0.1f, 0.0f, 0.0f, 0.0f}, 3, 2, 0},
        {"no SNPs", "rs1 0.5\nrs2 0.25\n", 0, {}, 2, 0, 0},
        {"values strtof reads", "a 1e50\nb .5\nc -0\nd 0x1p-2\n", 4, {INFINITY, 0.5f, -0.0f, 0.25f}, 4, 0, 0},
        {"above 1 and negative kept", "a 1.5\nb -0.25\n", 2, {1.5f, -0.25f}, 2, 0, 0},
    };
    for (auto &c : cases) {
        // A pipe can't be mapped or rewound, so both ways of reading must agree.
        for (bool pipe : {false, true}) {
            rsqr_text r;
            if (pipe)
                through_pipe(c.text, [&](int fd) { scan_rsqr(fd, c.nb_snps, &r); });
            else
                rsqr_from_file(c.text, c.nb_snps, &r);
            const char *how = pipe ? " (pipe)" : " (file)";
            EXPECT_EQ(r.shape.nb_lf, c.nb_lf) << c.name << how;
            EXPECT_FALSE(r.shape.open_last_line) << c.name << how;
            EXPECT_EQ(r.first_bad_line, c.first_bad_line) << c.name << how;
            EXPECT_EQ(r.ends_before_snp, c.ends_before_snp) << c.name << how;
            // An early end or a bad value is a fault of the content, not a read error.
            EXPECT_EQ(r.read_errno, 0) << c.name << how;
            // Stops here on a wrong size, since the loop below indexes r.values by the expected
            // count.
            ASSERT_EQ(r.values.size(), c.values.size()) << c.name << how;
            // Bits are compared because == takes -0 and 0 as equal, and the "-0" case must keep
            // its sign.
            for (size_t j = 0; j < c.values.size(); j++)
                EXPECT_EQ(bits_of(r.values[j]), bits_of(c.values[j])) << c.name << how << " SNP " << j;
        }
    }
}

TEST(ScanRsqr, LongNamesAndManyLinesAcrossReadBuffers)
{
    // Names far longer than any read buffer, and line feeds counted well past the kept values.
    std::string text = std::string(200000, 'n') + " 0.75\n" + std::string(70000, 'm') + "\n0.5\n";
    for (int i = 0; i < 200000; i++)
        text += "rs 0.1\n";
    rsqr_text r;
    rsqr_from_file(text, 2, &r);
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], 0.75f);
    EXPECT_EQ(r.values[1], 0.5f);
    // The first pair ends one line and the second spans two, which makes the 3.
    EXPECT_EQ(r.shape.nb_lf, 3 + 200000);
    EXPECT_EQ(r.first_bad_line, 0);
    EXPECT_EQ(r.ends_before_snp, 0);
}

// The second word is the threshold and the fourth the method; the labels before them are skipped
// unchecked, so any words will do there.
TEST(ReadParams, Forms)
{
    const std::string long_word(1000, 'w');
    struct {
        const char *name;
        std::string text;
        // False unless the whole second word is a number: "0,05" fails although it starts with
        // one. The threshold is then 0 and the method stays empty, even if the file names one.
        bool maf_ok;
        float maf;
        // Empty when the fourth word is missing, which leaves maf_ok true.
        std::string method;
    } cases[] = {
        {"two lines", "maf 0.05\nmethod DUOPICK_thresh\n", true, 0.05f, "DUOPICK_thresh"},
        {"one line", "maf 0.05 method DUOPICK", true, 0.05f, "DUOPICK"},
        {"extra words after the method", "maf 0.05\nmethod DUOPICK extra words\nmore\n", true, 0.05f, "DUOPICK"},
        {"CRLF and tabs", "maf\t0.05\r\nmethod\tDUOPICK_thresh\r\n", true, 0.05f, "DUOPICK_thresh"},
        {"blank lines between", "\n\nmaf\n\n0.2\n\nmethod\n\nDUOPICK", true, 0.2f, "DUOPICK"},
        {"a threshold of 0.0125", "maf 0.0125\nmethod DUOPICK\n", true, 0.0125f, "DUOPICK"},
        {"exponent threshold", "maf 1e-2\nmethod DUOPICK\n", true, 0.01f, "DUOPICK"},
        {"threshold not a number", "maf abc\nmethod DUOPICK\n", false, 0.0f, ""},
        {"threshold with a comma", "maf 0,05\nmethod DUOPICK\n", false, 0.0f, ""},
        {"threshold missing", "maf\n", false, 0.0f, ""},
        {"empty file", "", false, 0.0f, ""},
        {"method missing", "maf 0.05\n", true, 0.05f, ""},
        {"method label without a method", "maf 0.05\nmethod\n", true, 0.05f, ""},
        {"long labels and method", long_word + " 0.3 " + long_word + "\n" + long_word + "x\n", true, 0.3f,
         long_word + "x"},
        {"labels longer than a read buffer", std::string(100000, 'l') + " 0.4 " + std::string(70000, 'k') +
         " DUOPICK\n", true, 0.4f, "DUOPICK"},
        {"unknown method kept as read", "maf 0.05\nmethod duopick\n", true, 0.05f, "duopick"},
    };
    for (auto &c : cases) {
        for (bool pipe : {false, true}) {
            params_text p;
            // A value no case expects: the failing cases want 0, so read_params must set the field
            // itself even then.
            p.maf = 123;
            if (pipe)
                through_pipe(c.text, [&](int fd) { read_params(fd, &p); });
            else
                params_from_file(c.text, &p);
            const char *how = pipe ? " (pipe)" : " (file)";
            EXPECT_EQ(p.maf_ok, c.maf_ok) << c.name << how;
            EXPECT_EQ(bits_of(p.maf), bits_of(c.maf)) << c.name << how << ": " << p.maf;
            EXPECT_EQ(p.method, c.method) << c.name << how;
            EXPECT_EQ(p.read_errno, 0) << c.name << how;
        }
    }
}

TEST(ReadParams, ThresholdIsStoredInSinglePrecision)
{
    params_text p;
    params_from_file("maf 0.0125\nmethod DUOPICK_thresh\n", &p);
    ASSERT_TRUE(p.maf_ok);
    EXPECT_EQ(p.maf, 0.0125f);
    EXPECT_NE((double)p.maf, 0.0125);  // 0.012500000186264515: echoed 0.013, compared as stored
    char echo[32];
    // 0.0125 lies halfway between 0.012 and 0.013; the stored float is slightly above it, so three
    // decimals round up.
    snprintf(echo, sizeof echo, "%.3f", (double)p.maf);
    EXPECT_STREQ(echo, "0.013");
}

}  // namespace

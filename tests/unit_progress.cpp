// The progress line: its words, and when it is due (from two seconds into a run, at most once a
// second).
#include "core/progress.h"
#include "unit_helpers.h"

namespace {

TEST(Progress, TheLineSaysWhatAndHowFar)
{
    EXPECT_EQ(progress_line("writing the outputs", "SNPs", 12000, 20000), "DUOPICK: writing the outputs, 12000 of 20000 SNPs");
    EXPECT_EQ(progress_line("reading the family-based table", "records", 4096, 0),
              "DUOPICK: reading the family-based table, 4096 records");
}

TEST(Progress, DueFromTwoSecondsOnAtMostOnceASecond)
{
    const struct {
        double now, last;
        bool due;
    } cases[] = {
        {0.0, -1, false}, {1.99, -1, false}, {2.0, -1, true}, {40.0, -1, true},
        {2.5, 2.0, false}, {2.999, 2.0, false}, {3.0, 2.0, true}, {10.0, 2.0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_due(c.now, c.last), c.due) << c.now << " after " << c.last;
}

}  // namespace

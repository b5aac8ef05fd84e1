// The progress line is for long runs on a terminal: a short run whose standard error is a
// terminal (script(1) gives it one) prints its console lines and no progress.
#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

TEST(progress, a_short_run_on_a_terminal_shows_none)
{
    int st;
    if (shell("command -v script", &st).empty())
        GTEST_SKIP() << "script(1) is not installed";
    const std::string dir = std::string(SOURCE_DIR) + "/tests/vcf/", examples = std::string(SOURCE_DIR) + "/examples/";
    std::string out = shell("script -qec '" + std::string(DUOPICK_BIN) + " " + dir + "study_fam.vcf " + dir +
                                "study_pop.vcf.gz " + dir + "study_pop.vcf.gz " + examples +
                                "params.thresh /dev/null /dev/null' /dev/null",
                            &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("#SNPs 3 "), std::string::npos) << out;
    EXPECT_EQ(out.find("DUOPICK: "), std::string::npos) << out;
}

}  // namespace

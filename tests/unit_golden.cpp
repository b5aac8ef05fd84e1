// The golden files are the reference model's run of the example study, byte for byte: a change to
// the model (or to the example) that is not carried into them fails here; `make golden` writes
// them again.
#include "golden/golden.h"
#include "unit_helpers.h"

namespace {

std::string tests_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/'));
}

TEST(GoldenFiles, AreTheReferenceModelsRun)
{
    std::string examples = tests_dir() + "/../examples", gold = tests_dir() + "/golden/";
    for (const golden::golden_case &g : golden::cases) {
        SCOPED_TRACE(g.name);
        fuzz::run_result want = golden::model_run(examples, g);
        EXPECT_EQ(want.status, 0);
        EXPECT_EQ(fuzz::read_file(gold + g.name + ".console"), want.console);
        EXPECT_EQ(fuzz::read_file(gold + g.name + ".prob"), want.prob);
        EXPECT_EQ(fuzz::read_file(gold + g.name + ".dose"), want.dose);
    }
}

}  // namespace

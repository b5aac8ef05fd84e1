// The golden files of this folder: the bundled example study (examples/) under each parameter
// file, as the reference model in tests/fuzz/checks.h works the run out, never as the tool runs
// it. make_golden.cpp writes them (`make golden`); unit_golden.cpp checks that they are what it
// writes, and the end-to-end tests that the tool's run matches them byte for byte.
#pragma once
#include <string>

#include "fuzz/checks.h"

namespace golden {

struct golden_case {
    const char *name;    // prefix of the files here: name.console, name.prob, name.dose
    const char *params;  // the parameter file in examples/
};

inline const golden_case cases[] = {{"thresh", "params.thresh"}, {"score", "params.score"}};

// What the reference model says the run on the example study with params prints and writes.
inline fuzz::run_result model_run(const std::string &examples, const golden_case &g)
{
    fuzz::study_files f;
    f.fam = fuzz::read_file(examples + "/fam.prob");
    f.pop = fuzz::read_file(examples + "/pop.prob");
    f.rsqr = fuzz::read_file(examples + "/rsqr.txt");
    f.params = fuzz::read_file(examples + "/" + g.params);
    return fuzz::expected_run(f);
}

}  // namespace golden

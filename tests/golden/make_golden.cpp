// Writes the golden files from the reference model (see golden.h):
//   make_golden <examples folder> <golden folder>
#include <cstdio>

#include "golden/golden.h"

// Has the reference model work out each case, then writes its console text, probabilities and
// dosages under a shared prefix; the first failure exits with 1, leaving files already written in
// place.
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_golden <examples folder> <golden folder>\n");
        return 2;
    }
    for (const golden::golden_case &g : golden::cases) {
        fuzz::run_result r = golden::model_run(argv[1], g);
        // Tested before any write, so a case the model stops leaves its own golden files as they
        // were.
        if (r.status != 0) {
            fprintf(stderr, "the model stops the %s run: %s", g.name, r.console.c_str());
            return 1;
        }
        std::string base = std::string(argv[2]) + "/" + g.name;
        // Points into r, so the texts aren't copied and the list is valid only within this pass.
        const std::pair<const char *, const std::string *> files[] = {
            {".console", &r.console}, {".prob", &r.prob}, {".dose", &r.dose}};
        for (const auto &[ext, text] : files) {
            if (!fuzz::write_file(base + ext, *text)) {
                fprintf(stderr, "cannot write %s%s\n", base.c_str(), ext);
                return 1;
            }
            printf("wrote %s%s\n", base.c_str(), ext);
        }
    }
    return 0;
}

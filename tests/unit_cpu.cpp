// The kernels' variants: a whole run at each level the processor has, down to x86-64's baseline,
// against the reference model. A machine with AVX2 otherwise only ever runs its AVX2 kernels, and
// the ones below would go untested where they are most likely to be used.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/cpu.h"
#include "fuzz/checks.h"
#include "input/shape.h"
#include "shared_helpers.h"

namespace {

// One table's text: mostly three-decimal triples that sum to 1 (the quick parsing and writing
// paths), some four-decimal ones, some spelled in other ways, and missing entries.
std::string table_of(int32_t nb_lines, int32_t nb_snps, uint64_t seed)
{
    draws d{seed};
    std::string t;
    char word[64];
    for (int32_t r = 0; r < nb_lines; r++) {
        for (int32_t j = 0; j < nb_snps; j++) {
            int kind = d.below(20);
            if (kind == 0) {
                t += "99 99 99";
            } else if (kind == 1) {
                t += "0.5 5e-1 0.33333334";
            } else {
                int scale = kind == 2 ? 10000 : 1000;
                int a = d.below(scale + 1), b = d.below(scale - a + 1);
                snprintf(word, sizeof word, scale == 1000 ? "%.3f %.3f %.3f" : "%.4f %.4f %.4f", a / (double)scale,
                         b / (double)scale, (scale - a - b) / (double)scale);
                t += word;
            }
            t += j + 1 < nb_snps ? (d.below(7) == 0 ? "\t" : " ") : "\n";
        }
    }
    return t;
}

// Restores the processor's own level whatever the test does.
struct level_after {
    ~level_after() { cpu_kernels = cpu_best(); }
};

TEST(CpuLevels, EveryLevelGivesTheReferenceRun)
{
    fuzz::study_files f;
    f.fam = table_of(61, 230, 1);
    f.pop = table_of(61, 230, 2);
    for (int32_t j = 0; j < 230; j++)
        f.rsqr += "rs" + std::to_string(j) + (j % 3 ? " 0.9\n" : " 0.2\n");
    level_after restore;
    for (const char *method : {"DUOPICK_thresh", "DUOPICK"}) {
        f.params = std::string("maf 0.1\nmethod ") + method + "\n";
        fuzz::run_result want = fuzz::expected_run(f);
        ASSERT_EQ(want.status, 0);
        for (int level = cpu_best(); level >= CPU_SSE2; level--) {
            SCOPED_TRACE(std::string(method) + " at level " + std::to_string(level));
            cpu_kernels = (cpu_level)level;
            std::string dir = testing::TempDir() + "duopick_cpu_XXXXXX";
            ASSERT_TRUE(mkdtemp(dir.data()));
            for (const auto &[name, text] : {std::pair{"fam.prob", f.fam}, {"pop.prob", f.pop}, {"rsqr.txt", f.rsqr},
                                             {"params", f.params}})
                ASSERT_TRUE(fuzz::write_file(dir + "/" + name, text));
            std::string console;
            EXPECT_EQ(fuzz::run_in_process(dir, &console), 0) << console;
            EXPECT_EQ(console, want.console);
            std::string prob = fuzz::read_file(dir + "/out.prob"), dose = fuzz::read_file(dir + "/out.dose");
            EXPECT_TRUE(prob == want.prob) << fuzz::first_difference("OUT_PROB", prob, want.prob);
            EXPECT_TRUE(dose == want.dose) << fuzz::first_difference("OUT_DOSE", dose, want.dose);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
}

TEST(CpuLevels, EveryLevelFindsEachWordStart)
{
    // Words of 1 to 90 bytes between runs of spaces, tabs and line feeds, so that starts fall on
    // every place of the 64-byte steps and words run across them.
    draws d{5};
    std::string text = " ";
    const char gaps[] = {' ', '\t', '\n', '\r'};
    while (text.size() < 3000) {
        int len = d.below(8) == 0 ? 30 + d.below(61) : 1 + d.below(6);
        for (int c = 0; c < len; c++)
            text += (char)('0' + d.below(10));
        for (int g = 1 + d.below(3); g > 0; g--)
            text += gaps[d.below(4)];
    }
    level_after restore;
    for (int level = cpu_best(); level >= CPU_SSE2; level--) {
        cpu_kernels = (cpu_level)level;
        // From places after a space and inside words: a word cut at b counts from its next byte.
        for (size_t from : {(size_t)1, (size_t)2, (size_t)37, (size_t)64, (size_t)101}) {
            std::vector<size_t> starts;
            for (size_t p = from; p < text.size(); p++)
                if (!is_space((unsigned char)text[p]) && is_space((unsigned char)text[p - 1]))
                    starts.push_back(p);
            const char *b = text.data() + from, *e = text.data() + text.size();
            for (size_t k = 0; k <= starts.size(); k++) {
                const char *want = k < starts.size() ? text.data() + starts[k] : e;
                ASSERT_EQ(nth_word_start(b, e, (int64_t)k) - text.data(), want - text.data())
                    << "level " << level << ", from " << from << ", word " << k;
            }
        }
    }
}

}  // namespace

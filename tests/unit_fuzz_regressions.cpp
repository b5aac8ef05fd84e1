// Every seed of the fuzz targets and every input that once made one fail, run again through the
// same checks, so that an ordinary build (no clang, no fuzzer) keeps them passing.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fuzz/checks.h"
#include "fuzz/vcf_run.h"
#include "unit_helpers.h"

namespace {

// The folder of the fuzz files, found from this source file's own path.
std::string fuzz_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/fuzz";
}

// The regular files of a folder, sorted by name; none when it does not exist.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.push_back(path);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder for the whole runs' files, or "" when none can be made.
std::string make_scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/duopick_replay_XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

void remove_dir(const std::string &dir)
{
    for (const std::string &f : files_in(dir))
        unlink(f.c_str());
    rmdir(dir.c_str());
}

struct fuzz_target {
    const char *name;
    std::string (*check)(const uint8_t *data, size_t size, const std::string &dir);
};

template <std::string (*F)(const uint8_t *, size_t)> std::string without_dir(const uint8_t *d, size_t n, const std::string &)
{
    return F(d, n);
}

const fuzz_target targets[] = {
    {"parse_number", without_dir<fuzz::check_parse_number>},
    {"put_fixed", without_dir<fuzz::check_put_fixed>},
    {"scan_table", without_dir<fuzz::check_scan_table>},
    {"vcf_table", without_dir<fuzz::check_vcf_table>},
    {"rsqr", without_dir<fuzz::check_rsqr>},
    {"params", without_dir<fuzz::check_params>},
    {"whole_run", fuzz::check_whole_run},
    {"whole_run_vcf", fuzz::check_whole_run_vcf},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const fuzz_target &t, std::ostream *os) { *os << t.name; }

struct FuzzReplay : testing::TestWithParam<fuzz_target> {};

TEST_P(FuzzReplay, SeedsAndPastFindingsPass)
{
    const fuzz_target &t = GetParam();
    std::vector<std::string> seeds = files_in(fuzz_dir() + "/corpus/" + t.name);
    ASSERT_FALSE(seeds.empty()) << "no seed inputs found in " << fuzz_dir() << "/corpus/" << t.name;
    std::vector<std::string> all = seeds, found = files_in(fuzz_dir() + "/regressions/" + t.name);
    all.insert(all.end(), found.begin(), found.end());
    std::string dir = make_scratch_dir();
    ASSERT_FALSE(dir.empty());
    for (const std::string &path : all) {
        std::string input = bytes_of(path);
        EXPECT_EQ(t.check((const uint8_t *)input.data(), input.size(), dir), "") << path;
    }
    remove_dir(dir);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<fuzz_target> &i) { return std::string(i.param.name); });

}  // namespace

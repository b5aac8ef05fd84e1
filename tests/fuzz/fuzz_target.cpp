// One libFuzzer target; the build picks its check with FUZZ_TARGET_* (see CMakeLists.txt here).
// A check that reports a difference aborts, so that libFuzzer keeps the input as a finding.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/pool.h"
#include "fuzz/checks.h"
#include "fuzz/vcf_run.h"

namespace {

std::string work_dir;

void report(const std::string &bad)
{
    if (bad.empty())
        return;
    fprintf(stderr, "\n==== fuzz check failed: %s\n", bad.c_str());
    fflush(stderr);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Several threads, as on a user's machine, so that reading and writing really run in pieces;
    // FUZZ_THREADS=1 takes the one-thread reading instead.
    const char *threads = getenv("FUZZ_THREADS");
    pool_start(threads && *threads ? std::max(1, atoi(threads)) : 4);
    signal(SIGPIPE, SIG_IGN);
#if defined(FUZZ_TARGET_WHOLE_RUN) || defined(FUZZ_TARGET_WHOLE_RUN_VCF)
    // A folder of the process's own for the study's files, whatever they are named, gone at its end.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/duopick_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    work_dir = pattern;
    atexit([] { fuzz::remove_run_dir(work_dir); });
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#if defined(FUZZ_TARGET_PARSE_NUMBER)
    report(fuzz::check_parse_number(data, size));
#elif defined(FUZZ_TARGET_PUT_FIXED)
    report(fuzz::check_put_fixed(data, size));
#elif defined(FUZZ_TARGET_SCAN_TABLE)
    report(fuzz::check_scan_table(data, size));
#elif defined(FUZZ_TARGET_VCF_TABLE)
    report(fuzz::check_vcf_table(data, size));
#elif defined(FUZZ_TARGET_RSQR)
    report(fuzz::check_rsqr(data, size));
#elif defined(FUZZ_TARGET_PARAMS)
    report(fuzz::check_params(data, size));
#elif defined(FUZZ_TARGET_WHOLE_RUN)
    report(fuzz::check_whole_run(data, size, work_dir));
#elif defined(FUZZ_TARGET_WHOLE_RUN_VCF)
    report(fuzz::check_whole_run_vcf(data, size, work_dir));
#else
#error "no fuzz target chosen"
#endif
    return 0;
}

// One libFuzzer target; the build picks its check with FUZZ_TARGET_* (see CMakeLists.txt here).
// A check that reports a difference aborts, so that libFuzzer keeps the input as a finding.
#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/pool.h"
#include "fuzz/checks.h"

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

#ifdef FUZZ_TARGET_WHOLE_RUN
// A run gives back what it maps, however it ends. A fuzzer's process runs the tool millions of
// times, so the mappings made during a run are recorded here and any left after it are given back,
// so that one that slipped would not soon bring the process to the kernel's limit on mappings. Only
// the tool's own calls come here (linked with --wrap); the sanitizer runtimes map memory by system
// calls of their own.
extern "C" {
void *__real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
void *__real_mremap(void *old, size_t old_len, size_t new_len, int flags, ...);
int __real_munmap(void *addr, size_t len);
}

namespace {

struct mapping {
    void *addr;
    size_t len;
};
bool tracking = false;
std::vector<mapping> live;

void forget(void *addr)
{
    for (size_t i = 0; i < live.size(); i++)
        if (live[i].addr == addr) {
            live.erase(live.begin() + (long)i);
            return;
        }
}

}  // namespace

extern "C" void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    void *m = __real_mmap(addr, len, prot, flags, fd, off);
    if (tracking && m != MAP_FAILED)
        live.push_back({m, len});
    return m;
}

extern "C" void *__wrap_mremap(void *old, size_t old_len, size_t new_len, int flags, ...)
{
    void *m;
    if (flags & MREMAP_FIXED) {
        va_list ap;
        va_start(ap, flags);
        void *to = va_arg(ap, void *);
        va_end(ap);
        m = __real_mremap(old, old_len, new_len, flags, to);
    } else {
        m = __real_mremap(old, old_len, new_len, flags);
    }
    if (tracking && m != MAP_FAILED) {
        forget(old);
        live.push_back({m, new_len});
    }
    return m;
}

extern "C" int __wrap_munmap(void *addr, size_t len)
{
    if (tracking)
        forget(addr);
    return __real_munmap(addr, len);
}
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Several threads, as on a user's machine, so that reading and writing really run in pieces;
    // FUZZ_THREADS=1 takes the one-thread reading instead.
    const char *threads = getenv("FUZZ_THREADS");
    pool_start(threads && *threads ? std::max(1, atoi(threads)) : 4);
    signal(SIGPIPE, SIG_IGN);
#ifdef FUZZ_TARGET_WHOLE_RUN
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/duopick_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    work_dir = pattern;
    atexit([] {
        for (const char *name : {"fam.prob", "pop.prob", "rsqr.txt", "params", "out.prob", "out.dose", "console"})
            unlink((work_dir + "/" + name).c_str());
        rmdir(work_dir.c_str());
    });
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
    tracking = true;
    std::string bad = fuzz::check_whole_run(data, size, work_dir);
    tracking = false;
    for (const mapping &m : live)
        __real_munmap(m.addr, m.len);
    live.clear();
    report(bad);
#else
#error "no fuzz target chosen"
#endif
    return 0;
}

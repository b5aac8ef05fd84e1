// A whole run in a process of its own under a test's fake proc/ and sys/fs/cgroup/ tree:
//   run_under [--blocks N] <root> <six arguments of DUOPICK>
// ("" for the machine's own), a stream's blocks of N SNPs where --blocks gives them; it
// exits with the run's status and ends standard error with one line, "held counted set_aside": how
// far the process's resident memory grew above where it stood before the run (its peak less its
// start), the most the memory account counted at once, and what the account sets aside for the
// threads and small allocations. The run must never hold more than it counted and set aside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/run.h"
#include "app/stream.h"
#include "core/memory.h"
#include "core/pool.h"

namespace {

// A field of /proc/self/status in bytes ("VmRSS:     1234 kB").
long long status_bytes(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(key), key) == 0)
            return std::stoll(line.substr(strlen(key) + 1)) * 1024;
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && !strcmp(argv[1], "--blocks")) {
        stream_blocks_for_tests(atoll(argv[2]));
        argc -= 2, argv += 2;
    }
    // The tool's own command line follows the root, whatever it is: a wrong one is the tool's to say.
    if (argc < 2) {
        fprintf(stderr, "usage: run_under [--blocks N] <root> [options] <six arguments>\n");
        return 2;
    }
    // The peak so far is the start's: what the run adds is measured from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    long long start = status_bytes("VmRSS:");
    std::string root = argv[1];
    argv[1] = argv[0];
    int status = run_duopick_under(argc - 1, argv + 1, root.c_str());
    long long peak = status_bytes("VmHWM:");
    fprintf(stderr, "%lld %lld %lld\n", peak - start, (long long)memory_most_taken(),
            (long long)memory_set_aside(pool_size() + 2));
    return status;
}

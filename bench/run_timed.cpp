// Runs a command and writes its wall time, its CPU time (user and system, of all its threads) and
// its peak resident memory to a file, to the microsecond: GNU time prints CPU time to the
// hundredth of a second, a tenth of a small study's run.
//     run_timed OUT COMMAND [ARGUMENTS...]
// OUT gets "wall_s user_s system_s max_resident_KiB"; the exit status is the command's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

double seconds(const timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

double seconds(const timespec &t) { return (double)t.tv_sec + (double)t.tv_nsec / 1e9; }

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: run_timed OUT COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("run_timed: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) {
            perror("run_timed: wait4");
            return 2;
        }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    FILE *f = fopen(argv[1], "w");
    if (!f || fprintf(f, "%.6f %.6f %.6f %ld\n", seconds(t1) - seconds(t0), seconds(ru.ru_utime),
                      seconds(ru.ru_stime), ru.ru_maxrss) < 0 || fclose(f) != 0) {
        perror(argv[1]);
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

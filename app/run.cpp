#include "app/run.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/signals.h"
#include "app/streamed.h"
#include "app/version.h"

namespace {

// The run's steps in order: the first that does not go on stops the run with its line.
int run_steps(int argc, char **argv, run_state *st)
{
    // What the field's tools answer: the version, or the usage, and a success.
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("DUOPICK %s\n", duopick_version());
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        say_stop({STOP_USAGE});
        fputs(options_help, stdout);
        return 0;
    }
    // An unknown option, or one without its value, is a mistyped command line: the usage, then
    // what was wrong.
    std::string wrong;
    if (!parse_options(argc, argv, &st->options, &wrong)) {
        say_stop({STOP_USAGE});
        fputs(wrong.c_str(), stdout);
        return 1;
    }
    st->files.samples_path = st->options.samples;
    int first = st->options.first;
    if (argc - first != 6) {
        say_stop({STOP_USAGE});
        if (const char *option = misplaced_option(argc, argv, &st->options))
            printf("Option %s must come before the six arguments.\n", option);
        return 1;
    }
    char *args[8] = {argv[0]};
    for (int i = 0; i < 6; i++)
        args[i + 1] = argv[first + i];
    run_stop (*const steps[])(char **, run_state *) = {
        open_step,
        fit_to_job,
        read_samples,
        try_streaming,
        read_inputs,
        check_agreement,
        room_for_tables,
        read_parameters,
        check_tables,
        choose_method,
        check_output_identity,
        merge_and_write,
        close_outputs,
    };
    for (auto step : steps) {
        // A streamed run has written its outputs: they are closed as the held run's are.
        if (st->streamed && step != close_outputs)
            continue;
        run_stop s = step(args, st);
        // The held run that a stream short of memory fell back to needs more still.
        if (s.end == STOP_NO_MEMORY && st->stream_short.end != GO_ON)
            s = st->stream_short;
        if (s.end != GO_ON) {
            say_stop(s);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int run_duopick(int argc, char **argv)
{
    // Each console line goes out whole as it is printed, so that a run ended by a signal keeps
    // every line printed before it, in order before the signal's own.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_duopick_under(argc, argv, "");
}

int run_duopick_under(int argc, char **argv, const char *root)
{
    // Freed buffers go back to the system. glibc's own thresholds rise as large blocks are freed,
    // after which its heaps keep what the run has given back to its memory account: the run
    // would hold more than it counted.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    signal(SIGPIPE, SIG_IGN);
    stop_signals_arm();
    run_state st;
    st.root = root;
    int status;
    // The steps allocate what they can check; anything else that runs out of memory ends here,
    // with the message, rather than in an abort.
    try {
        status = run_steps(argc, argv, &st);
    } catch (const std::bad_alloc &) {
        say_stop({STOP_NO_MEMORY});
        status = 1;
    }
    // However the run ended: a stopped run leaves no output that looks like a result, and a run
    // in a longer-lived process (a test's) leaves nothing behind.
    fflush(stdout);
    release_run(&st, status != 0);
    stop_signals_disarm();
    console_back(&st);
    return status;
}

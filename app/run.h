// The run from the command line to the exit status.
#pragma once

// Runs DUOPICK on its six arguments; returns the exit status (0 done, 1 stopped).
int run_duopick(int argc, char **argv);

// run_duopick with the job's memory and CPU limits read under root (core/limits.h), a test's
// fake proc/ and sys/fs/cgroup/; "" for the machine's.
int run_duopick_under(int argc, char **argv, const char *root);

// The run from the command line to the exit status.
#pragma once

// Runs DUOPICK on its six arguments; returns the exit status (0 done, 1 stopped).
int run_duopick(int argc, char **argv);

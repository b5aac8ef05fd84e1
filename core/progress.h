// A progress line for long runs: on standard error, only where it is a terminal, saying what the
// run does and how far it got, from two seconds into the run on, rewritten at most once a second,
// and erased when that work ends, so that no console line ever meets it.
#pragma once
#include <cstdint>
#include <string>

// Turns the line on or off for this run, from now: the run's two seconds count from here.
void progress_enable(bool on);

// Starts a piece of work: `what` ("writing the outputs"), counted in `unit` ("SNPs"), of total
// units, or 0 when the total is not known; progress_to's counts are multiplied by per_step. Work
// begun within another's leaves the line to the outer one.
void progress_begin(const char *what, const char *unit, int64_t total, int64_t per_step = 1);

// The work is done up to `done` steps; from one thread at a time.
void progress_to(int64_t done);

// The work is over: its line, if one was printed, is erased.
void progress_end();

// The line for done of total units (total 0: not known), as the terminal shows it.
std::string progress_line(const char *what, const char *unit, int64_t done, int64_t total);

// Whether a line is due `now` seconds into the run, the last one printed at `last` (below 0: none).
bool progress_due(double now, double last);

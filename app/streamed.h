// The driver's side of a streamed run: whether a run streams, the job it gives app/stream, what it
// prints once the stream is over, and what a stream that cannot fall back to the held run stops with.
#pragma once
#include "app/console.h"
#include "app/state.h"
#include "app/steps.h"

// Streams the run where it can be (streamable), printing its console lines once it is over;
// otherwise, or where the attempt gives up, the held steps make the run, unless an input was a pipe
// that the stream has read: the run then stops.
run_stop try_streaming(char **argv, run_state *st);

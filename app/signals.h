// Stops by signal: a job killed by its scheduler's time limit (SIGTERM), Ctrl-C (SIGINT) or a closed
// terminal (SIGHUP) leaves no output that looks like a result.
#pragma once

// From here on SIGTERM, SIGINT and SIGHUP turn every watched output to the null device, empty the
// ones that are regular files and remove their indexes, print "Stopped by signal NAME: the outputs
// are left empty." and end the process by that same signal, so that the shell and the scheduler see
// it killed. The first signal's stop runs to its end: any of the three that comes meanwhile, to
// whichever thread, changes nothing. SIGXFSZ is ignored: a file-size limit fails the write instead,
// which stops the run like a full disk.
void stop_signals_arm();

// Output `slot` (0 or 1) writes through descriptor fd, which htslib may hold instead of the run;
// emptier is a second descriptor of it when it is a regular file, else -1.
void stop_signals_watch(int slot, int fd, int emptier);

// Output `slot` has an index at path, which a stop removes; path stays valid until the slot is
// forgotten.
void stop_signals_watch_index(int slot, const char *path);

// Output `slot` is closed: its descriptors may be closed and their numbers used again, its index
// path freed.
void stop_signals_forget(int slot);

// Every output is complete and closed: a signal from here on keeps them and their indexes, prints
// "Stopped by signal NAME after every output was complete: the outputs are kept." and ends the
// process by that signal. Where a stop has already begun, this waits for it to end the process.
void stop_signals_complete();

// Puts back the actions the signals had before stop_signals_arm; where a stop has begun, waits for
// it to end the process instead.
void stop_signals_disarm();

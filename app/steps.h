// The held run's steps from the files' opening to their closing, each letting the run go on or
// saying what stopped it.
#pragma once
#include <string>

#include "app/checks.h"
#include "app/console.h"
#include "app/state.h"
#include "merge/methods.h"

// The six files: each that cannot be opened has its line, and a clash between them ends the opening.
run_stop open_step(char **argv, run_state *st);

// Threads follow the job: its CPUs and its CPU quota; memory, its limit and what it holds.
run_stop fit_to_job(char **, run_state *st);

// The names of a text table's lines, where --samples gives them: each once.
run_stop read_samples(char **, run_state *st);

// Reads both tables and the R-square file, then reports their shapes.
run_stop read_inputs(char **argv, run_state *st);

// Reads the parameter file, then reports the method and the threshold.
run_stop read_parameters(char **argv, run_state *st);

// What the header records of the run: the command and the method's parameters.
std::string run_command(char **argv, const std::string &options, const params_text &params);

// Writes both outputs by the run's method, each as its name asks: the VCF and BCF ones SNP by SNP,
// then the text ones row by row (the rows go back to the system only then). How the writing ended.
write_end write_merged(const merge_input *in, char **argv, run_state *st);

// The stop for a writing that did not end with every row written: a failed write marks its output;
// an entry that a VCF cannot hold is named by its table, SNP and sample.
run_stop write_stop(write_end end, const run_state *st);

// The stop for an R-square file that cannot serve the certainty rule.
run_stop rsqr_stop(rsqr_fault fault, const rsqr_text *r);

// Orients both sources, then writes the merged outputs by the method.
run_stop merge_and_write(char **argv, run_state *st);

// The outputs are whole only once closed.
run_stop close_outputs(char **, run_state *st);

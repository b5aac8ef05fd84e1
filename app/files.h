// The six files of a run and the samples file: opened in argument order, refused where an output
// would overwrite an input or the other output, and the index each BGZF VCF or BCF output gets.
#pragma once
#include <sys/stat.h>
#include <string>

#include "app/console.h"
#include "merge/out_file.h"

// Two names of one file.
bool same_file(const struct stat &a, const struct stat &b);

// The null device swallows whatever reaches it: both outputs may go there, nothing is lost.
bool null_device(const struct stat &st);

// Every input and output of the run, opened in argument order.
struct run_files {
    int in[4] = {-1, -1, -1, -1};
    const char *samples_path = nullptr;  // --samples, opened with the inputs
    int samples = -1;
    out_file prob, dose;
    // For each output that is a regular file, a second descriptor: it empties the file after a
    // stop, even one found when the output itself is closed.
    int emptier[2] = {-1, -1};
    // The index beside each BGZF VCF or BCF output that is a regular file, else empty: removed
    // when the output is opened and after a stop, written once the output is whole.
    std::string index[2];
};

// What opening the six files found: each one that could not be opened, in argument order, and
// last a clash between them, which stops the opening.
struct open_end {
    run_end failed[7];
    int nb_failed = 0;
};

// Opens the six files (arguments 1 to 6 of argv) and the samples file, in that order.
open_end open_files(char **argv, run_files *f);

// Ends the run's hold on its files: after a stop, both outputs are emptied where they are regular
// files (what went down a pipe or to a terminal cannot be taken back; the status tells).
void close_files(run_files *f, bool stopped);

// True when an output's name asks for VCF or BCF.
bool names_vcf_output(char **argv);

// A BGZF VCF or BCF output is compressed on the formatting threads, each with a stage of its own.
bool names_bgzf_output(char **argv);

// True when fd is the null device, whatever its name.
bool null_device(int fd);

// True when the run writes text rows: some output is text, and it is not the null device beside a
// VCF one (merged.vcf.gz /dev/null), which would cost a whole pass over the tables for nothing.
bool writes_text_rows(char **argv, const run_files *f);

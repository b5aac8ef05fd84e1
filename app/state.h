// What a run holds from its files' opening to its end, and what gives it back however it ends.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/files.h"
#include "app/options.h"
#include "input/identity.h"
#include "input/sample_list.h"
#include "input/tables.h"
#include "input/words.h"
#include "merge/vcf_records.h"

// Everything a run takes from its files' opening to its end, given back by release_run however it
// ends; the containers go with the struct.
struct run_state {
    const char *root = "";  // where the job's limits are read (core/limits.h)
    run_files files;
    table_text fam_text, pop_text;
    rsqr_text rsqr;
    table_identity ids[3];  // of the first three inputs, where they are VCF or BCF
    int32_t nb_lines_fam = 0, nb_cols_fam = 0, nb_lines_pop = 0, nb_cols_pop = 0, nb_snps = 0;
    // The per-SNP state beside the tables, and what it and the identities took from the memory account.
    std::vector<float> fam_freq, pop_freq;
    std::vector<unsigned char> fam_flip, pop_flip;
    int64_t state_taken = 0;
    params_text params;
    bool certainty = false;  // the method: the certainty rule, else the threshold rule
    vcf_target vcf[2];       // the VCF or BCF outputs while they are written
    unwritable_entry unwritable;  // the entry that stopped them, where one did
    int index_failed = -1;   // the output whose index could not be written, where one could not
    int saved_stdout = -1;   // standard output's descriptor while the console is on standard error
    run_options options;         // the options before the six arguments
    sample_list samples;         // the names that --samples gives a text table's lines
    bool streamed = false;       // the run was made a block of SNPs at a time, its outputs written
    // Where the stream found no plan that fitted, its stop: what its smallest needed, and what was left.
    run_stop stream_short;
    std::string held_why;  // why a run that could stream is held, where the user can change it
    bool held_for_contigs = false;  // that the population-based table has no contig lines
};

// The index output o is to get, or null: beside a BGZF VCF or BCF file, unless --no-index.
const char *index_asked(const run_state *st, int o);

// Closes the VCF or BCF outputs that are open (outs[o] not null), their indexes saved: WRITE_FAILED
// where an output failed, or else an index (st->index_failed then says which), ROWS_WRITTEN else.
write_end close_vcf_outputs(run_state *st, out_file *const outs[2]);

// While an output is standard output's own file, pipe or terminal (/dev/stdout, /dev/fd/1, or the
// file it is redirected to), console lines go to standard error instead, so that none lands among
// the data; standard output's descriptor is kept to put back when the run ends.
void keep_console_apart(run_state *st);

// Console lines on standard output again, once the run is over (a test's process runs on).
void console_back(run_state *st);

// Gives back what the run holds, however far it got: a VCF output left open by a failure on the
// way is closed before the outputs are emptied, so that nothing it flushes outlives the stop.
void release_run(run_state *st, bool stopped);

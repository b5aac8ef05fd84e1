// The checks of a held run over both tables whole, in the order that makes its lines: what each
// table is, what names their lines, their samples, shapes and records, the room the run needs,
// their numbers, the method and what a VCF or BCF output is written from.
#pragma once
#include "app/console.h"
#include "app/state.h"

// Counts are 32-bit: a larger input stops here rather than wrap around.
bool countable(const text_shape *s);

// What stops the run once probability table `which` (0 or 1) is read, if anything.
run_stop table_read(int which, const table_text *t, const char *path);

// What --samples names must fit the tables: a text table's lines one for one, beside a VCF or BCF.
run_stop check_named_lines(const run_state *st);

// The tables must have entries to read, the same samples and one shape; where two of the first
// three inputs are VCF or BCF, their records must agree, up to REF and ALT swapped: the
// family-based entries of such SNPs are then read in the population-based table's coding.
run_stop check_agreement(char **, run_state *st);

// The input whose samples and SNPs a VCF or BCF output is written with: the population-based
// table's, else the family-based one's; null when neither table came from a VCF or BCF.
const table_identity *output_identity(const table_identity ids[3]);

// Everything the run maps beside the tables is counted now, before anything is written: the run
// either fits or stops here.
run_stop room_for_tables(char **argv, run_state *st);

// Every number the methods read must be one: both tables read in lockstep.
run_stop check_tables(char **, run_state *st);

// A misspelt method would otherwise run nothing and end as a success with empty outputs.
run_stop choose_method(char **, run_state *st);

// A VCF or BCF output is written with the samples and SNPs of such an input.
run_stop check_output_identity(char **argv, run_state *st);

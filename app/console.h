// What a run prints: the lines it stops with, each once in one table, and the lines it prints as
// it goes (the report, the re-coded SNPs, the method), whether it is held or streamed.
#pragma once
#include <cstdint>
#include <string>

#include "input/identity.h"
#include "orient/palindromes.h"

// GO_ON while a step has not stopped the run; else where it stopped. Where a stop comes once per
// input, the inputs follow in argument order, so that input i's is the first one's plus i.
enum run_end {
    GO_ON,
    STOP_USAGE,
    STOP_NO_FAM, STOP_NO_POP, STOP_NO_RSQR, STOP_NO_PARAMS, STOP_NO_PROB, STOP_NO_DOSE,
    STOP_CLASH,
    STOP_NO_SAMPLES, STOP_SAMPLES_EMPTY, STOP_SAMPLES_TWICE, STOP_SAMPLES_ONE_WORD,
    STOP_UNREADABLE_FAM, STOP_UNREADABLE_POP, STOP_UNREADABLE_RSQR, STOP_UNREADABLE_PARAMS,
    STOP_CORRUPT,
    STOP_DOSAGES,
    STOP_ALLELES,
    STOP_POSITION,
    STOP_NAMELESS,
    STOP_TWICE_NAMED,
    STOP_NO_ENTRIES,
    STOP_TABLE_TOO_LONG,
    STOP_RSQR_TOO_LONG,
    STOP_NO_MEMORY,
    STOP_STREAM_MEMORY,
    STOP_SAMPLES_BESIDE_VCF,
    STOP_TEXT_BESIDE_VCF,
    STOP_SAMPLES_COUNT,
    STOP_SAMPLE_SETS,
    STOP_SHAPES,
    STOP_IDENTITIES,
    STOP_PALINDROME,
    STOP_MAF,
    STOP_LOCKSTEP,
    STOP_METHOD,
    STOP_OUTPUT_IDENTITY,
    STOP_RSQR_COUNT,
    STOP_RSQR_UNREADABLE_AT,
    STOP_RSQR_UNREADABLE_LINE,
    STOP_RSQR_ENDS,
    STOP_BUFFERS,
    STOP_UNWRITABLE,
    STOP_WRITE_PROB,
    STOP_WRITE_DOSE,
    STOP_WRITE_INDEX,
    STOP_PIPE_CONTIG,
    STOP_PIPE_HELD,
    RUN_ENDS
};

// The inputs as the lines name them, in argument order.
extern const char *const input_names[];

// How a step ended: GO_ON, or the stop and what its line names.
struct run_stop {
    run_end end = GO_ON;
    int input = 0;            // the input it is about, in argument order from 0
    std::string detail = {};  // a path, a record's place, a number, or the line a check made
};

// Prints the stop's line and its line feed.
void say_stop(const run_stop &s);

// The text of end's line, as printf's format where it names an input or a detail.
const char *stop_text(run_end end);

// The stop for an input that could not be read: damaged compressed data names the file.
run_stop unreadable(int input, bool corrupt, const char *path);

// The report: each table's lines and fields, and the SNPs.
void say_report(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop, int32_t nb_snps);

// The family-based SNPs read in the population-based table's REF and ALT, where there are any, and
// the palindromic ones whose entries told a swap from a strand flip.
void say_recoded(int64_t n, const palindrome_calls &pal);

// The stop for palindromic SNP `snp` (from 0), given as fam and pop by the two tables, where the
// frequencies could not tell.
std::string palindrome_place(int64_t snp, const snp_id &fam, const snp_id &pop, const palindrome_calls &pal);

// The method and the threshold, as the parameter file gives them.
void say_method(const std::string &method, float maf);

// An output that cannot have an index: its records are out of order.
void say_no_index(const char *output);

// Why a run that could stream is held in memory, and what lets it stream.
void say_held(const std::string &why);

// The stop for a run that fits neither streamed nor held: what the stream lacked.
run_stop stream_memory_stop(int64_t need, int64_t left);

// A VCF or BCF table that cannot give probabilities, each reason (table_stop) with its line.
inline constexpr run_end table_stops[] = {GO_ON, STOP_DOSAGES, STOP_ALLELES, STOP_POSITION, STOP_NAMELESS, STOP_TWICE_NAMED};

// A table's samples and SNPs as the shape line gives them.
std::string table_shape(int32_t lines, int32_t cols);

// The stop for tables of other shapes.
run_stop shapes_stop(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop);

// The stop for a samples file that names another number of samples than table `which` has lines.
run_stop named_count_stop(int64_t named, int which, int64_t lines);

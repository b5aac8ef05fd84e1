#include "app/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/signals.h"
#include "app/stream.h"
#include "app/version.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "input/identity.h"
#include "input/sample_list.h"
#include "input/source.h"
#include "input/tables.h"
#include "input/vcf_format.h"
#include "input/words.h"
#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "orient/orient.h"
#include "orient/palindromes.h"

namespace {

// ---------------------------------------------------------------------------------------------
// How a run can stop, and what it prints then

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

// What a line is made of beside its text: the name of the input it is about, a detail, or both.
enum line_takes { PLAIN, INPUT, DETAIL, INPUT_AND_DETAIL };

struct stop_line {
    run_end end;
    line_takes takes;
    const char *text;  // printed as it is, or as printf's format for the input's name, then the detail
};

// Every line a run stops with, each printed with one line feed after it. The lockstep and identity
// checks name the place of what they found in a line of their own, which comes here as the detail.
constexpr stop_line stop_lines[] = {
    {GO_ON, PLAIN, ""},
    {STOP_USAGE, PLAIN,
     "Normal usage: ./DUOPICK  <KINX.prob> <population-based imputation.prob> <RSQR> <ParameterFile> <OUT_PROB> "
     "<OUT_DOSE>"},
    {STOP_NO_FAM, PLAIN, "Error KINX Input File\n"},
    {STOP_NO_POP, PLAIN, "Error BEAGLE Input File\n"},
    {STOP_NO_RSQR, PLAIN, "Error R-square Input File\n"},
    {STOP_NO_PARAMS, PLAIN, "Error Parameters Input File\n"},
    {STOP_NO_PROB, PLAIN, "Error opening OutProb file\n"},
    {STOP_NO_DOSE, PLAIN, "Error opening OutDose file\n"},
    {STOP_CLASH, PLAIN, "Output files must differ from the inputs and from each other. Check your files!"},
    {STOP_NO_SAMPLES, DETAIL, "Error reading the samples file %s. Check your files!"},
    {STOP_SAMPLES_EMPTY, DETAIL, "The samples file %s names no sample. Check your files!"},
    {STOP_SAMPLES_TWICE, DETAIL, "The samples file names sample %s twice. Check your files!"},
    {STOP_SAMPLES_ONE_WORD, DETAIL, "%s"},
    {STOP_UNREADABLE_FAM, PLAIN, "Error reading the family-based table. Check your files!"},
    {STOP_UNREADABLE_POP, PLAIN, "Error reading the population-based table. Check your files!"},
    {STOP_UNREADABLE_RSQR, PLAIN, "Error reading the R-square file. Check your files!"},
    {STOP_UNREADABLE_PARAMS, PLAIN, "Error reading the parameter file. Check your files!"},
    {STOP_CORRUPT, INPUT_AND_DETAIL,
     "Error reading the %s: %s is corrupt or truncated compressed data. Check your files!"},
    {STOP_DOSAGES, INPUT,
     "The %s has dosages but no genotype probabilities (FORMAT/GP): run the imputation with them "
     "(BEAGLE: gp=true). Check your files!"},
    {STOP_ALLELES, INPUT_AND_DETAIL,
     "The %s has a SNP with more than two alleles at %s: split it with bcftools norm -m -any. Check your "
     "files!"},
    {STOP_POSITION, INPUT_AND_DETAIL, "The %s has a record at a POS below 1, %s. Check your files!"},
    {STOP_NAMELESS, INPUT_AND_DETAIL, "The %s has a sample without a name, sample %s of its header. Check your files!"},
    {STOP_TWICE_NAMED, INPUT_AND_DETAIL, "The %s has two samples named %s. Check your files!"},
    {STOP_NO_ENTRIES, INPUT,
     "The %s has no genotype probabilities (GP, AP1/AP2, HDS) nor genotypes (GT): run the imputation with GP or "
     "HDS output. Check your files!"},
    {STOP_TABLE_TOO_LONG, INPUT, "The %s has over 2147483647 lines or fields. Check your files!"},
    {STOP_RSQR_TOO_LONG, PLAIN, "The R-square file has over 2147483647 lines. Check your files!"},
    {STOP_NO_MEMORY, PLAIN, "Not enough memory for the probability tables. Check your files!"},
    {STOP_STREAM_MEMORY, DETAIL,
     "Not enough memory for the probability tables, even streamed a block of SNPs at a time: %s. Check your "
     "files!"},
    {STOP_SAMPLES_BESIDE_VCF, PLAIN,
     "--samples names the rows of a text table, and both tables are VCF or BCF. Check your files!"},
    {STOP_TEXT_BESIDE_VCF, INPUT,
     "The %s is a text table beside a VCF or BCF table: name its rows with --samples FILE (a .fam, a .psam or a "
     "list of IDs; bcftools query -l lists the VCF's own order). Check your files!"},
    {STOP_SAMPLES_COUNT, DETAIL, "%s"},
    {STOP_SAMPLE_SETS, DETAIL, "%s"},
    {STOP_SHAPES, DETAIL, "Inconsistency in Column/Line numbers: %s. Check your files!"},
    {STOP_IDENTITIES, DETAIL, "%s"},
    {STOP_PALINDROME, DETAIL,
     "The family-based table and the population-based table have REF and ALT the other way round at %s. Give "
     "the family-based table the population-based table's REF and ALT there, or remove the SNP from both. Check "
     "your files!"},
    {STOP_MAF, PLAIN, "The threshold in the parameter file is not a number. Check your files!"},
    {STOP_LOCKSTEP, DETAIL, "%s"},
    {STOP_METHOD, PLAIN,
     "Unknown method in the parameter file: it must be DUOPICK_thresh or DUOPICK. Check your files!"},
    {STOP_OUTPUT_IDENTITY, PLAIN,
     "A VCF or BCF output needs the samples and SNPs of a VCF or BCF table among the inputs. Check your "
     "files!"},
    {STOP_RSQR_COUNT, PLAIN, "RSQR file has less/more SNPs than should be. Check your files!"},
    {STOP_RSQR_UNREADABLE_AT, DETAIL, "Unreadable R-square value at %s. Check your files!"},
    {STOP_RSQR_UNREADABLE_LINE, DETAIL, "Unreadable R-square value at line %s. Check your files!"},
    {STOP_RSQR_ENDS, DETAIL,
     "The R-square file ends before the value of SNP %s (each line holds a name and a value). Check your "
     "files!"},
    {STOP_BUFFERS, PLAIN, "Not enough memory for the output buffers. Check your files!"},
    {STOP_UNWRITABLE, INPUT_AND_DETAIL,
     "The %s has a probability below 0 or above 1 at %s, which a VCF or BCF output cannot hold: write a "
     "missing entry as 99 99 99. Check your files!"},
    {STOP_WRITE_PROB, PLAIN, "Error writing OutProb file"},
    {STOP_WRITE_DOSE, PLAIN, "Error writing OutDose file"},
    {STOP_WRITE_INDEX, DETAIL, "Error writing the index %s"},
    {STOP_PIPE_CONTIG, DETAIL,
     "The population-based table comes through a pipe, and its header has no contig line for CHROM %s, which a "
     "streamed VCF or BCF output names before its records: run with --no-stream, or give the table as a file. "
     "Check your files!"},
    {STOP_PIPE_HELD, DETAIL,
     "The run, streamed from a pipe, stops after SNP %s at an input that only a held run reports on: run it again "
     "with --no-stream, or with the inputs as files, to see what it is. Check your files!"},
};

constexpr bool one_line_per_end()
{
    for (int e = 0; e < RUN_ENDS; e++)
        if (stop_lines[e].end != e)
            return false;
    return sizeof stop_lines / sizeof stop_lines[0] == RUN_ENDS;
}
static_assert(one_line_per_end(), "stop_lines holds one line for each run_end, in its order");

// The inputs as the lines name them, in argument order.
const char *const input_names[] = {"family-based table", "population-based table", "R-square file",
                                   "parameter file"};

// How a step ended: GO_ON, or the stop and what its line names.
struct run_stop {
    run_end end = GO_ON;
    int input = 0;            // the input it is about, in argument order from 0
    std::string detail = {};  // a path, a record's place, a number, or the line a check made
};

// Prints the stop's line and its line feed.
void say_stop(const run_stop &s)
{
    const stop_line &l = stop_lines[s.end];
    const char *name = input_names[s.input];
    if (l.takes == PLAIN)
        fputs(l.text, stdout);
    else if (l.takes == INPUT)
        printf(l.text, name);
    else if (l.takes == DETAIL)
        printf(l.text, s.detail.c_str());
    else
        printf(l.text, name, s.detail.c_str());
    fputc('\n', stdout);
}

// The stop for an input that could not be read: damaged compressed data names the file.
run_stop unreadable(int input, bool corrupt, const char *path)
{
    if (corrupt)
        return {STOP_CORRUPT, input, path};
    return {(run_end)(STOP_UNREADABLE_FAM + input)};
}

// The lines a run prints as it goes, whether it is held or streamed.

// The report: each table's lines and fields, and the SNPs.
void say_report(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop, int32_t nb_snps)
{
    printf("#Lines and #Cols of family-based approach %d %d \n", lines_fam, cols_fam);
    printf("#Lines and #Cols of population-based approach %d %d \n", lines_pop, cols_pop);
    printf("#SNPs %d \n", nb_snps);
}

// The family-based SNPs read in the population-based table's REF and ALT, where there are any, and
// the palindromic ones whose entries told a swap from a strand flip.
void say_recoded(int64_t n, const palindrome_calls &pal)
{
    if (n > 0) {
        printf("SNPs re-coded from the family-based table's swapped REF and ALT: %lld", (long long)n);
        if (pal.nb_swapped > 0)
            printf(" (%lld of them palindromic, A/T or C/G, told from a strand flip by their ALT frequencies)",
                   (long long)pal.nb_swapped);
        fputc('\n', stdout);
    }
    if (pal.nb_flipped > 0)
        printf("Palindromic SNPs (A/T or C/G) on the other strand in the family-based table, told from REF and ALT "
               "swapped by their ALT frequencies and read as they stand: %lld\n",
               (long long)pal.nb_flipped);
}

// The stop for palindromic SNP `snp` (from 0), given as fam and pop by the two tables, where the
// frequencies could not tell.
std::string palindrome_place(int64_t snp, const snp_id &fam, const snp_id &pop, const palindrome_calls &pal)
{
    char told[160];
    if (pal.open_present)
        snprintf(told, sizeof told, "its ALT frequencies (%.3f and %.3f) cannot tell which it is",
                 (double)pal.open_freq[0], (double)pal.open_freq[1]);
    else
        snprintf(told, sizeof told, "no sample has an entry in both tables to tell which it is");
    return "SNP " + std::to_string(snp + 1) + " (" + snp_place(fam) + " " + fam.ref + ">" + fam.alt + " against " +
           pop.ref + ">" + pop.alt + "): a palindromic SNP, which a strand flip gives the same alleles, and " + told;
}

// The method and the threshold, as the parameter file gives them.
void say_method(const std::string &method, float maf)
{
    fputs("Your method and your maf are: ", stdout);
    fwrite(method.data(), 1, method.size(), stdout);
    printf(" %.3f \n", (double)maf);
}

// An output that cannot have an index: its records are out of order.
void say_no_index(const char *output)
{
    printf("No index for %s: its SNPs are not sorted by position within each chromosome (bcftools sort sorts "
           "them).\n",
           output);
}

// ---------------------------------------------------------------------------------------------
// The files

// Opens an input for reading; a directory counts as one that cannot be opened.
int open_input(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The null device swallows whatever reaches it: both outputs may go there, nothing is lost.
bool null_device(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// Two outputs in one file of any kind, a pipe or a terminal as well as a regular file, would mix
// their rows or overwrite each other.
bool same_output(const struct stat &a, const struct stat &b) { return same_file(a, b) && !null_device(a); }

// The index a BGZF VCF or BCF output gets beside it when it is a regular file, as bcftools index
// names it; empty for any other output.
std::string index_path_of(const char *output)
{
    out_kind k = output_kind(output);
    return k == OUT_VCF_BGZF || k == OUT_BCF ? std::string(output) + ".csi" : std::string();
}

// True when path is an existing regular file that is one of the inputs, the samples file (when
// given) included.
bool names_an_input(const char *path, char **argv, const char *samples)
{
    struct stat out, in;
    if (stat(path, &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    for (int i = 1; i <= 4; i++)
        if (stat(argv[i], &in) == 0 && same_file(in, out))
            return true;
    return samples && stat(samples, &in) == 0 && same_file(in, out);
}

// An output that is an existing regular file must not be one of the inputs, nor the index it would
// get; the outputs must not be one existing file.
bool outputs_clash(char **argv, const char *samples)
{
    struct stat out[2];
    bool exists[2] = {stat(argv[5], &out[0]) == 0, stat(argv[6], &out[1]) == 0};
    for (int o = 0; o < 2; o++) {
        if (exists[o] && !S_ISREG(out[o].st_mode))
            continue;
        std::string index = index_path_of(argv[5 + o]);
        if (names_an_input(argv[5 + o], argv, samples) ||
            (!index.empty() && names_an_input(index.c_str(), argv, samples)))
            return true;
    }
    return exists[0] && exists[1] && same_output(out[0], out[1]);
}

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

// A second descriptor for out when it is a regular file, else -1.
int emptier_of(const out_file &out)
{
    struct stat st;
    if (out.fd < 0 || fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
}

// What opening the six files found: each one that could not be opened, in argument order, and
// last a clash between them, which stops the opening.
struct open_end {
    run_end failed[7];
    int nb_failed = 0;
};

// Decides the index of each output, once both are open: only beside a regular file, and never one
// of the outputs themselves (m.vcf.gz beside m.vcf.gz.csi as the other); false on such a clash. An
// index already there is from an older run and no longer true: it is removed now, so that neither
// a stop nor a run that cannot index leaves it beside the new output.
bool place_indexes(char **argv, run_files *f)
{
    struct stat out[2], idx;
    const out_file *outs[2] = {&f->prob, &f->dose};
    for (int o = 0; o < 2; o++)
        if (fstat(outs[o]->fd, &out[o]) != 0)
            return true;  // an output that cannot be looked at gets no index
    for (int o = 0; o < 2; o++) {
        std::string index = index_path_of(argv[5 + o]);
        if (index.empty() || !S_ISREG(out[o].st_mode))
            continue;
        if (stat(index.c_str(), &idx) == 0 && (same_file(idx, out[0]) || same_file(idx, out[1])))
            return false;
        f->index[o] = index;
    }
    for (int o = 0; o < 2; o++)
        if (!f->index[o].empty()) {
            stop_signals_watch_index(o, f->index[o].c_str());
            unlink(f->index[o].c_str());
        }
    return true;
}

open_end open_files(char **argv, run_files *f)
{
    open_end e;
    for (int i = 0; i < 4; i++) {
        f->in[i] = open_input(argv[i + 1]);
        if (f->in[i] < 0)
            e.failed[e.nb_failed++] = (run_end)(STOP_NO_FAM + i);
    }
    if (f->samples_path) {
        f->samples = open_input(f->samples_path);
        if (f->samples < 0)
            e.failed[e.nb_failed++] = STOP_NO_SAMPLES;
    }
    // Refused before either output is opened, so that no input is ever truncated.
    if (outputs_clash(argv, f->samples_path)) {
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    f->prob.fd = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[0] = emptier_of(f->prob);
    stop_signals_watch(0, f->prob.fd, f->emptier[0]);
    struct stat made[2], named;
    if (f->prob.fd < 0) {
        e.failed[e.nb_failed++] = STOP_NO_PROB;
    } else if (fstat(f->prob.fd, &made[0]) == 0 && stat(argv[6], &named) == 0 && same_output(made[0], named)) {
        // A path given twice, the first time new.
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    f->dose.fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[1] = emptier_of(f->dose);
    stop_signals_watch(1, f->dose.fd, f->emptier[1]);
    if (f->dose.fd < 0) {
        e.failed[e.nb_failed++] = STOP_NO_DOSE;
    } else if (f->prob.fd >= 0 && fstat(f->prob.fd, &made[0]) == 0 && fstat(f->dose.fd, &made[1]) == 0 &&
               same_output(made[0], made[1])) {
        // What the paths led to once opened, as /dev/stdout twice leads to one pipe.
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    if (e.nb_failed == 0 && !place_indexes(argv, f))
        e.failed[e.nb_failed++] = STOP_CLASH;
    return e;
}

// Ends the run's hold on its files: after a stop, both outputs are emptied where they are regular
// files (what went down a pipe or to a terminal cannot be taken back; the status tells).
void close_files(run_files *f, bool stopped)
{
    for (int i = 0; i < 4; i++)
        if (f->in[i] >= 0)
            close(f->in[i]);
    if (f->samples >= 0)
        close(f->samples);
    f->samples = -1;
    close_out(&f->prob);
    close_out(&f->dose);
    for (int o = 0; o < 2; o++) {
        int e = f->emptier[o];
        // Should emptying fail as well, the stop's own message still says the run is incomplete.
        if (e >= 0 && stopped && ftruncate(e, 0) != 0) {
        }
        // A signal from here on finds nothing to empty: the descriptors' numbers may be reused.
        stop_signals_forget(o);
        // An index is written only once its output is whole: after a stop it goes with it.
        if (stopped && !f->index[o].empty())
            unlink(f->index[o].c_str());
        f->index[o].clear();
        if (e >= 0)
            close(e);
        f->emptier[o] = -1;
    }
}

// True when an output's name asks for VCF or BCF.
bool names_vcf_output(char **argv) { return output_kind(argv[5]) != OUT_TEXT || output_kind(argv[6]) != OUT_TEXT; }

// A BGZF VCF or BCF output is compressed on the formatting threads, each with a stage of its own.
bool names_bgzf_output(char **argv)
{
    for (int o = 5; o <= 6; o++)
        if (output_kind(argv[o]) == OUT_VCF_BGZF || output_kind(argv[o]) == OUT_BCF)
            return true;
    return false;
}

// True when fd is the null device, whatever its name.
bool null_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && null_device(st);
}

// True when the run writes text rows: some output is text, and it is not the null device beside a
// VCF one (merged.vcf.gz /dev/null), which would cost a whole pass over the tables for nothing.
bool writes_text_rows(char **argv, const run_files *f)
{
    bool text[2] = {output_kind(argv[5]) == OUT_TEXT, output_kind(argv[6]) == OUT_TEXT};
    if (!text[0] && !text[1])
        return false;
    if (text[0] && text[1])
        return true;
    return text[0] ? !null_device(f->prob.fd) : !null_device(f->dose.fd);
}

// ---------------------------------------------------------------------------------------------
// What the run holds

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
    // Where the stream found no plan that fitted: what its smallest needed, and what was left.
    int64_t stream_need = 0, stream_left = 0;
};

// The stop for a run that fits neither streamed nor held: what the stream lacked.
run_stop stream_memory_stop(int64_t need, int64_t left)
{
    const int64_t mib = 1 << 20;
    return {STOP_STREAM_MEMORY, 0,
            "its blocks, batches and buffers on one thread need " + std::to_string((need + mib - 1) / mib) +
                " MiB, and " + std::to_string(std::max<int64_t>(left, 0) / mib) + " MiB are left"};
}

// The index output o is to get, or null: beside a BGZF VCF or BCF file, unless --no-index.
const char *index_asked(const run_state *st, int o)
{
    const std::string &index = st->files.index[o];
    return index.empty() || st->options.no_index ? nullptr : index.c_str();
}

// Closes the VCF or BCF outputs that are open (outs[o] not null), their indexes saved: WRITE_FAILED
// where an output failed, or else an index (st->index_failed then says which), ROWS_WRITTEN else.
write_end close_vcf_outputs(run_state *st, out_file *const outs[2])
{
    for (int o = 0; o < 2; o++)
        if (outs[o] && !close_vcf(&st->vcf[o]))
            outs[o]->failed = true;
    if (st->files.prob.failed || st->files.dose.failed)
        return WRITE_FAILED;
    for (int o = 0; o < 2; o++)
        if (outs[o] && st->vcf[o].index_failed) {
            st->index_failed = o;
            return WRITE_FAILED;
        }
    return ROWS_WRITTEN;
}

// While an output is standard output's own file, pipe or terminal (/dev/stdout, /dev/fd/1, or the
// file it is redirected to), console lines go to standard error instead, so that none lands among
// the data; standard output's descriptor is kept to put back when the run ends.
void keep_console_apart(run_state *st)
{
    struct stat so, o;
    if (fstat(1, &so) != 0 || null_device(so))
        return;
    for (const out_file *f : {&st->files.prob, &st->files.dose})
        if (f->fd >= 0 && fstat(f->fd, &o) == 0 && same_file(so, o)) {
            fflush(stdout);
            st->saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 0);
            if (st->saved_stdout >= 0)
                dup2(2, 1);
            return;
        }
}

// Console lines on standard output again, once the run is over (a test's process runs on).
void console_back(run_state *st)
{
    if (st->saved_stdout < 0)
        return;
    fflush(stdout);
    dup2(st->saved_stdout, 1);
    close(st->saved_stdout);
    st->saved_stdout = -1;
}

// Gives back what the run holds, however far it got: a VCF output left open by a failure on the
// way is closed before the outputs are emptied, so that nothing it flushes outlives the stop.
void release_run(run_state *st, bool stopped)
{
    for (vcf_target &t : st->vcf)
        close_vcf(&t);
    close_files(&st->files, stopped);
    scan_release_window();
    free_tables(&st->fam_text, &st->pop_text);
    for (table_identity &id : st->ids)
        release_identity(&id);
    release_sample_list(&st->samples);
    memory_give(st->rsqr.counted);
    st->rsqr.counted = 0;
    memory_give(st->state_taken);
    st->state_taken = 0;
}

// ---------------------------------------------------------------------------------------------
// The steps of a run, in order: each either lets the run go on or says what stopped it

// The six files: each that cannot be opened has its line, and a clash between them ends the opening.
run_stop open_step(char **argv, run_state *st)
{
    open_end e = open_files(argv, &st->files);
    keep_console_apart(st);
    // A progress line only where nothing else goes to standard error, and someone watches it.
    progress_enable(isatty(2) && st->saved_stdout < 0);
    // The samples file's line names it.
    auto stop_of = [&](run_end end) { return run_stop{end, 0, end == STOP_NO_SAMPLES ? st->files.samples_path : ""}; };
    for (int i = 0; i + 1 < e.nb_failed; i++)
        say_stop(stop_of(e.failed[i]));
    return e.nb_failed ? stop_of(e.failed[e.nb_failed - 1]) : run_stop{};
}

// Threads follow the job: its CPUs and its CPU quota; memory, its limit and what it holds.
run_stop fit_to_job(char **, run_state *st)
{
    int cpus = cpu_count(st->root);
    pool_start(st->options.threads > 0 && st->options.threads < cpus ? st->options.threads : cpus);
    memory_account_open(memory_headroom(st->root), pool_size() + 2);
    return {};
}

// The names of a text table's lines, where --samples gives them: each once.
run_stop read_samples(char **, run_state *st)
{
    if (st->files.samples < 0)
        return {};
    sample_list &l = st->samples;
    read_sample_list(st->files.samples, &l);
    if (l.out_of_memory)
        return {STOP_NO_MEMORY};
    if (l.failed)
        return {STOP_NO_SAMPLES, 0, st->files.samples_path};
    if (l.one_word_line)
        return {STOP_SAMPLES_ONE_WORD, 0,
                std::string("The samples file ") + st->files.samples_path + " has one word on line " +
                    std::to_string(l.one_word_line) +
                    ", where the lines before it give a family and a sample ID. Check your files!"};
    if (l.names.empty())
        return {STOP_SAMPLES_EMPTY, 0, st->files.samples_path};
    if (!l.twice.empty())
        return {STOP_SAMPLES_TWICE, 0, l.twice};
    return {};
}

// Counts are 32-bit: a larger input stops here rather than wrap around.
bool countable(const text_shape *s)
{
    return s->nb_lf + s->open_last_line <= INT32_MAX && s->nb_fields_first <= INT32_MAX;
}

// A VCF or BCF table that cannot give probabilities, each reason (table_stop) with its line.
constexpr run_end table_stops[] = {GO_ON, STOP_DOSAGES, STOP_ALLELES, STOP_POSITION, STOP_NAMELESS, STOP_TWICE_NAMED};

// What stops the run once probability table `which` (0 or 1) is read, if anything.
run_stop table_read(int which, const table_text *t, const char *path)
{
    if (t->read_errno == ENOMEM)
        return {STOP_NO_MEMORY};
    if (t->read_errno)
        return unreadable(which, t->corrupt, path);
    if (t->stop)
        return {table_stops[t->stop], which, t->stop_at};
    if (!countable(&t->shape))
        return {STOP_TABLE_TOO_LONG, which};
    return {};
}

// Reads both tables and the R-square file, then reports their shapes.
run_stop read_inputs(char **argv, run_state *st)
{
    run_files &files = st->files;
    // A file that shrinks while it is read in place ends the process with the line of a failed read.
    source_on_vanished(stop_lines[STOP_UNREADABLE_FAM].text);
    // A VCF or BCF is read in the order of the names a text table's lines have, where they are
    // given; the population-based one else in the family-based one's order.
    const std::vector<std::string> *named = st->files.samples >= 0 ? &st->samples.names : nullptr;
    progress_begin("reading the family-based table", "records", 0);
    read_table(files.in[0], &st->fam_text, &st->ids[0], nullptr, nullptr, named);
    progress_end();
    if (run_stop s = table_read(0, &st->fam_text, argv[1]); s.end != GO_ON)
        return s;
    nb_lines(&st->fam_text.shape, &st->nb_lines_fam);
    nombre_elmt_par_ln(&st->fam_text.shape, &st->nb_cols_fam);
    // BEAGLE's one line gives the same VCF as the population-based table and the R-square file:
    // the file is then read once for both.
    struct stat st_pop, st_rsqr;
    // So is one pipe given as both, which can only be read once.
    bool rsqr_is_pop = fstat(files.in[1], &st_pop) == 0 && fstat(files.in[2], &st_rsqr) == 0 &&
                       (S_ISREG(st_pop.st_mode) || S_ISFIFO(st_pop.st_mode)) && same_file(st_pop, st_rsqr);
    bool rsqr_read = false;
    source_on_vanished(stop_lines[STOP_UNREADABLE_POP].text);
    if (!named && st->ids[0].known)
        named = &st->ids[0].samples;
    progress_begin("reading the population-based table", "records", 0);
    read_table(files.in[1], &st->pop_text, &st->ids[1], rsqr_is_pop ? &st->rsqr : nullptr, &rsqr_read, named);
    progress_end();
    scan_release_window();
    if (run_stop s = table_read(1, &st->pop_text, argv[2]); s.end != GO_ON)
        return s;
    nb_lines(&st->pop_text.shape, &st->nb_lines_pop);
    nombre_elmt_par_ln(&st->pop_text.shape, &st->nb_cols_pop);
    st->nb_snps = st->nb_cols_fam / 3;
    if (rsqr_read) {
        // Its records are the population-based table's, which the identity checks compare already.
        keep_rsqr(&st->rsqr, st->nb_snps);
    } else {
        read_rsqr(files.in[2], st->nb_snps, &st->rsqr, &st->ids[2]);
    }
    if (st->rsqr.read_errno)
        return unreadable(2, st->rsqr.corrupt, argv[3]);
    if (!countable(&st->rsqr.shape))
        return {STOP_RSQR_TOO_LONG};

    say_report(st->nb_lines_fam, st->nb_cols_fam, st->nb_lines_pop, st->nb_cols_pop, st->nb_snps);
    return {};
}

// A table's samples and SNPs as the shape line gives them.
std::string table_shape(int32_t lines, int32_t cols)
{
    std::string s = std::to_string(lines) + " samples and " + std::to_string(cols / 3) + " SNPs";
    return cols % 3 ? s + " (" + std::to_string(cols) + " columns)" : s;
}

// The stop for tables of other shapes.
run_stop shapes_stop(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop)
{
    return {STOP_SHAPES, 0,
            std::string("the ") + input_names[0] + " has " + table_shape(lines_fam, cols_fam) + ", the " +
                input_names[1] + " " + table_shape(lines_pop, cols_pop)};
}

// The stop for a samples file that names another number of samples than table `which` has lines.
run_stop named_count_stop(int64_t named, int which, int64_t lines)
{
    return {STOP_SAMPLES_COUNT, 0,
            "The samples file names " + std::to_string(named) + " samples, and the " + input_names[which] + " has " +
                std::to_string(lines) + " lines. Check your files!"};
}

// What --samples names must fit the tables: a text table's lines one for one, beside a VCF or BCF.
run_stop check_named_lines(const run_state *st)
{
    // A text table's lines have no names: beside a VCF, nothing says which sample each one is, and
    // lines in another order than the VCF's samples would be merged with the wrong samples' entries.
    if (st->files.samples < 0 && st->ids[0].known != st->ids[1].known)
        return {STOP_TEXT_BESIDE_VCF, st->ids[0].known ? 1 : 0};
    if (st->files.samples < 0)
        return {};
    if (st->ids[0].known && st->ids[1].known)
        return {STOP_SAMPLES_BESIDE_VCF};
    const int32_t lines[2] = {st->nb_lines_fam, st->nb_lines_pop};
    const int64_t named = (int64_t)st->samples.names.size();
    for (int which = 0; which < 2; which++)
        if (!st->ids[which].known && lines[which] != named)
            return named_count_stop(named, which, lines[which]);
    return {};
}

// The tables must have entries to read, the same samples and one shape; where two of the first
// three inputs are VCF or BCF, their records must agree, up to REF and ALT swapped: the
// family-based entries of such SNPs are then read in the population-based table's coding.
run_stop check_agreement(char **, run_state *st)
{
    // A table whose header declares nothing an entry is read from would read as all missing.
    for (int which = 0; which < 2; which++)
        if ((which ? st->pop_text : st->fam_text).no_entries)
            return {STOP_NO_ENTRIES, which};
    if (run_stop s = check_named_lines(st); s.end != GO_ON)
        return s;
    // Each table's samples by name, where it has them: its own, or those --samples gives it.
    const std::vector<std::string> *names[2];
    for (int which = 0; which < 2; which++)
        names[which] = st->ids[which].known ? &st->ids[which].samples
                       : st->files.samples >= 0 ? &st->samples.names
                                                : nullptr;
    std::vector<int32_t> unused;
    if (names[0] && names[1] && !same_samples(*names[0], *names[1], &unused))
        return {STOP_SAMPLE_SETS, 0, samples_differ_line(*names[0], input_names[0], *names[1], input_names[1])};
    if (st->nb_cols_fam != st->nb_cols_pop || st->nb_lines_fam != st->nb_lines_pop)
        return shapes_stop(st->nb_lines_fam, st->nb_cols_fam, st->nb_lines_pop, st->nb_cols_pop);
    snp_comparison tables;
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            if (!st->ids[a].known || !st->ids[b].known)
                continue;
            snp_comparison c = compare_snps(&st->ids[a], &st->ids[b]);
            if (c.first >= 0)
                return {STOP_IDENTITIES, 0,
                        snps_differ_line(&c, &st->ids[a], input_names[a], &st->ids[b], input_names[b])};
            // An R-square is the same whichever allele is counted.
            if (a == 0 && b == 1)
                tables = std::move(c);
        }
    // Where the tables do not fit, the run stops for memory before anything reads them.
    const int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    if (!table_fits(&st->fam_text, needed) || !table_fits(&st->pop_text, needed))
        return {};
    prob_matrix fam{st->fam_text.cells, st->nb_lines_fam, st->nb_cols_fam};
    prob_matrix pop{st->pop_text.cells, st->nb_lines_pop, st->nb_cols_pop};
    palindrome_calls pal;
    call_palindromes(fam, pop, &tables, &pal);
    if (pal.open >= 0)
        return {STOP_PALINDROME, 0,
                palindrome_place(pal.open, st->ids[0].snps[(size_t)pal.open], st->ids[1].snps[(size_t)pal.open], pal)};
    trade_alleles(fam, tables.swapped);
    say_recoded((int64_t)tables.swapped.size(), pal);
    return {};
}

// The input whose samples and SNPs a VCF or BCF output is written with: the population-based
// table's, else the family-based one's; null when neither table came from a VCF or BCF.
const table_identity *output_identity(const table_identity ids[3])
{
    return ids[1].known ? &ids[1] : ids[0].known ? &ids[0] : nullptr;
}

// Bytes per SNP that the run holds beside the tables and the methods' own state: both sources'
// frequencies, their swap flags, the R-square values, the orientation's sums of the swapped SNPs.
constexpr int64_t per_snp_state = 4 + 4 + 1 + 1 + 4 + 4;

// Everything the run maps beside the tables is counted now, before anything is written: the run
// either fits or stops here.
run_stop make_room(char **argv, run_state *st)
{
    int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    // A VCF or BCF input's records and samples were counted as they were read.
    int64_t state = per_snp_state * st->nb_snps;
    if (!table_fits(&st->fam_text, needed) || !table_fits(&st->pop_text, needed) || st->rsqr.out_of_memory ||
        !memory_take(state))
        return {STOP_NO_MEMORY};
    st->state_taken = state;
    // Each index is made while the records are written, beside their buffers.
    const table_identity *id = output_identity(st->ids);
    int64_t indexes = 0;
    for (int o = 0; o < 2; o++)
        indexes += id && index_asked(st, o) ? index_memory(id) : 0;
    if ((writes_text_rows(argv, &st->files) && memory_left() < method_memory(st->nb_lines_fam, st->nb_snps)) ||
        (names_vcf_output(argv) &&
         memory_left() < vcf_records_memory(st->nb_lines_fam, st->nb_snps, names_bgzf_output(argv)) + indexes))
        return {STOP_NO_MEMORY};
    try {
        st->fam_freq.resize((size_t)st->nb_snps);
        st->pop_freq.resize((size_t)st->nb_snps);
    } catch (const std::bad_alloc &) {
        return {STOP_NO_MEMORY};
    }
    return {};
}

// Reads the parameter file, then reports the method and the threshold.
run_stop read_parameters(char **argv, run_state *st)
{
    params_text &params = st->params;
    read_params(st->files.in[3], &params);
    if (params.read_errno)
        return unreadable(3, params.corrupt, argv[4]);
    if (!params.maf_ok)
        return {STOP_MAF};
    say_method(params.method, params.maf);
    return {};
}

// Every number the methods read must be one: both tables read in lockstep.
run_stop check_tables(char **, run_state *st)
{
    int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    load_check lc = check_lockstep(&st->fam_text, &st->pop_text, needed, st->nb_cols_fam);
    if (lc.fault == LOAD_OK)
        return {};
    char buf[8192];
    std::string line = load_message(&lc, buf, sizeof buf);
    // The line comes with its line feed, which the stop's printing adds.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return {STOP_LOCKSTEP, 0, line};
}

// A misspelt method would otherwise run nothing and end as a success with empty outputs.
run_stop choose_method(char **, run_state *st)
{
    st->certainty = st->params.method == "DUOPICK";
    if (!st->certainty && st->params.method != "DUOPICK_thresh")
        return {STOP_METHOD};
    return {};
}

// A VCF or BCF output is written with the samples and SNPs of such an input.
run_stop check_output_identity(char **argv, run_state *st)
{
    const table_identity *id = output_identity(st->ids);
    if (names_vcf_output(argv) &&
        (!id || (int64_t)id->samples.size() != st->nb_lines_fam || (int64_t)id->snps.size() != st->nb_snps))
        return {STOP_OUTPUT_IDENTITY};
    return {};
}

// What the header records of the run: the command and the method's parameters.
std::string run_command(char **argv, const std::string &options, const params_text &params)
{
    std::string c = "DUOPICK" + options;
    for (int i = 1; i <= 6; i++)
        c += std::string(" ") + argv[i];
    // The threshold in the fewest digits that read back as the same float.
    char maf[64];
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(maf, sizeof maf, "%.*g", digits, (double)params.maf);
        if (strtof(maf, nullptr) == params.maf)
            break;
    }
    return c + "; method=" + params.method + "; maf=" + maf;
}

// Writes both outputs by the run's method, each as its name asks: the VCF and BCF ones SNP by SNP,
// then the text ones row by row (the rows go back to the system only then). How the writing ended.
write_end write_merged(const merge_input *in, char **argv, run_state *st)
{
    out_file *outs[2] = {&st->files.prob, &st->files.dose};
    out_kind kinds[2] = {output_kind(argv[5]), output_kind(argv[6])};
    out_file skip[2];
    skip[0].sink = skip[1].sink = [](void *, const char *, size_t) { return true; };
    choice_rule rule;
    prepare_rule(&rule, in, st->certainty);
    if (kinds[0] != OUT_TEXT || kinds[1] != OUT_TEXT) {
        const table_identity *id = output_identity(st->ids);
        std::string command = run_command(argv, st->options.given, st->params);
        out_file *vcf[2] = {nullptr, nullptr};
        bool opened = true, indexable = snps_indexable(id);
        for (int o = 0; o < 2 && opened; o++) {
            if (kinds[o] == OUT_TEXT)
                continue;
            vcf[o] = outs[o];
            // An index lists each CHROM's records once, in POS order: other records cannot have one.
            if (index_asked(st, o) && !indexable)
                say_no_index(argv[5 + o]);
            vcf_options opt;
            opt.index_path = indexable ? index_asked(st, o) : nullptr;
            opt.info = !st->options.no_info;
            opened = open_vcf(outs[o], kinds[o], id, duopick_version(), command, &st->vcf[o], opt);
            outs[o]->failed = !opened;
        }
        bool no_room = st->vcf[0].no_memory || st->vcf[1].no_memory;  // for a header of every sample
        write_end end = opened    ? write_vcf_records(&rule, id, vcf[0], vcf[1], &st->unwritable)
                        : no_room ? NO_BUFFER_MEMORY
                                  : WRITE_FAILED;
        write_end closed = close_vcf_outputs(st, vcf);
        if (end != ROWS_WRITTEN)
            return end;
        if (closed != ROWS_WRITTEN)
            return closed;
        if (!writes_text_rows(argv, &st->files))
            return ROWS_WRITTEN;
    }
    out_file *text[2] = {kinds[0] == OUT_TEXT ? outs[0] : &skip[0], kinds[1] == OUT_TEXT ? outs[1] : &skip[1]};
    return write_text_rows(&rule, text[0], text[1]);
}

// The stop for a writing that did not end with every row written: a failed write marks its output;
// an entry that a VCF cannot hold is named by its table, SNP and sample.
run_stop write_stop(write_end end, const run_state *st)
{
    if (end == NO_BUFFER_MEMORY)
        return {STOP_BUFFERS};
    if (end == WRITE_REFUSED) {
        const unwritable_entry &u = st->unwritable;
        const table_identity *id = output_identity(st->ids);
        return {STOP_UNWRITABLE, u.from_pop ? 1 : 0,
                "SNP " + std::to_string(u.snp + 1) + " (" + snp_place(id->snps[(size_t)u.snp]) + "), sample " +
                    id->samples[(size_t)u.row]};
    }
    if (st->index_failed >= 0)
        return {STOP_WRITE_INDEX, 0, st->files.index[st->index_failed]};
    return {st->files.prob.failed ? STOP_WRITE_PROB : STOP_WRITE_DOSE};
}

// The stop for an R-square file that cannot serve the certainty rule.
run_stop rsqr_stop(rsqr_fault fault, const rsqr_text *r)
{
    if (fault == RSQR_MISCOUNTED)
        return {STOP_RSQR_COUNT};
    if (fault == RSQR_UNREADABLE && !r->bad_at.empty())
        return {STOP_RSQR_UNREADABLE_AT, 2, r->bad_at};
    if (fault == RSQR_UNREADABLE)
        return {STOP_RSQR_UNREADABLE_LINE, 2, std::to_string(r->first_bad_line)};
    return {STOP_RSQR_ENDS, 2, std::to_string(r->ends_before_snp)};
}

// Orients both sources, then writes the merged outputs by the method.
run_stop merge_and_write(char **argv, run_state *st)
{
    prob_matrix fam_prob{st->fam_text.cells, st->nb_lines_fam, st->nb_cols_fam};
    prob_matrix pop_prob{st->pop_text.cells, st->nb_lines_pop, st->nb_cols_pop};
    st->fam_flip.resize((size_t)st->nb_snps);
    st->pop_flip.resize((size_t)st->nb_snps);
    orient_sources(fam_prob, pop_prob, st->nb_snps, st->fam_freq.data(), st->pop_freq.data(), st->fam_flip.data(),
                   st->pop_flip.data());
    if (st->certainty) {
        rsqr_fault fault = certainty_rsqr_fault(&st->rsqr, st->nb_snps);
        if (fault != RSQR_FITS)
            return rsqr_stop(fault, &st->rsqr);
    }
    // Nothing reads the tables after the merge: their rows go back as they are written out.
    merge_input in{fam_prob, pop_prob, st->nb_snps, st->fam_freq.data(), st->rsqr.values.data(), st->params.maf,
                   st->fam_flip.data(), st->pop_flip.data(), true};
    write_end end = write_merged(&in, argv, st);
    if (end != ROWS_WRITTEN)
        return write_stop(end, st);
    return {};
}

// The outputs are whole only once closed.
run_stop close_outputs(char **, run_state *st)
{
    bool prob_ok = close_out(&st->files.prob), dose_ok = close_out(&st->files.dose);
    if (!prob_ok || !dose_ok)
        return write_stop(WRITE_FAILED, st);
    stop_signals_complete();
    return {};
}

// ---------------------------------------------------------------------------------------------
// The streamed run

// A run is streamed where its console lines and outputs can be the held run's byte for byte, or it
// can fall back to the held run: every input a file, the population-based table VCF or BCF, the
// outputs VCF or BCF files or the null device, and --samples only beside a text table. Where a table or the R-square file
// is a pipe (*once), which cannot be read again, a family-based table through it must be VCF or
// BCF, and the stream finishes the run or stops it.
bool streamable(char **argv, const run_state *st, bool *once)
{
    const run_files &f = st->files;
    struct stat in[4], out;
    *once = false;
    for (int i = 0; i < 4; i++) {
        if (fstat(f.in[i], &in[i]) != 0)
            return false;
        // A table or R-square file through a pipe is read once: the stream cannot fall back.
        bool piped = i < 3 && S_ISFIFO(in[i].st_mode);
        if (!S_ISREG(in[i].st_mode) && !piped)
            return false;
        *once = *once || piped;
    }
    if (st->options.no_stream)
        return false;
    bool some_vcf = false;
    const out_file *outs[2] = {&f.prob, &f.dose};
    for (int o = 0; o < 2; o++) {
        if (fstat(outs[o]->fd, &out) != 0)
            return false;
        bool vcf = output_kind(argv[5 + o]) != OUT_TEXT;
        if (!(vcf && S_ISREG(out.st_mode)) && !null_device(out))
            return false;
        some_vcf = some_vcf || vcf;
    }
    // A family-based text table is read by position where it is a plain file, else the run is held;
    // --samples names only a text table's lines.
    if (!some_vcf || !is_vcf_input(f.in[1]))
        return false;
    bool fam_vcf = is_vcf_input(f.in[0]);
    return fam_vcf ? f.samples < 0 : S_ISREG(in[0].st_mode);
}

// Everything a streamed attempt changed, undone: the outputs emptied and their descriptors back,
// the inputs read again from their starts.
void undo_stream(run_state *st, const int kept[2])
{
    out_file *outs[2] = {&st->files.prob, &st->files.dose};
    for (int o = 0; o < 2; o++) {
        drop_index(&st->vcf[o].index);
        close_vcf(&st->vcf[o]);
        st->vcf[o] = vcf_target{};
        if (kept[o] < 0)
            continue;
        close_out(outs[o]);
        *outs[o] = out_file{};
        outs[o]->fd = kept[o];
        stop_signals_watch(o, kept[o], st->files.emptier[o]);
        // Written again from its start; a failure shows in the held run's writes.
        (void)!ftruncate(kept[o], 0);
        (void)!lseek(kept[o], 0, SEEK_SET);
    }
    for (int i = 0; i < 4; i++)
        lseek(st->files.in[i], 0, SEEK_SET);
    st->params = params_text{};
}

// What the held run's checks after its report lines say of tables that a stream read to their
// ends, in their order; GO_ON where the tables agree as far as they go.
run_stop tables_stop(const stream_end &e)
{
    const int32_t lines[2] = {(int32_t)e.lines[0], (int32_t)e.lines[1]}, cols[2] = {(int32_t)e.cols[0], (int32_t)e.cols[1]};
    if (e.fault == STREAM_UNNAMED)
        return {STOP_TEXT_BESIDE_VCF, 0};
    if (e.fault == STREAM_NAMED_COUNT)
        return named_count_stop(e.named, 0, lines[0]);
    if (e.fault == STREAM_SAMPLES)
        return {STOP_SAMPLE_SETS, 0, samples_differ_line(e.samples[0], input_names[0], e.samples[1], input_names[1])};
    if (lines[0] != lines[1] || cols[0] != cols[1])
        return shapes_stop(lines[0], cols[0], lines[1], cols[1]);
    if (e.records.first >= 0)
        return {STOP_IDENTITIES, 0, snps_differ_line(&e.records, e.first[0], input_names[0], e.first[1], input_names[1])};
    if (e.pal.open >= 0)
        return {STOP_PALINDROME, 0, palindrome_place(e.pal.open, e.pal_at[0], e.pal_at[1], e.pal)};
    return {};
}

// What the held run's checks of the entries say of tables that agree, read to their ends by a
// stream: the first unreadable entry in the tables' cell order, the family-based one's where both
// are at one cell; else the first record without the R-square the certainty rule reads, where the
// population-based table is the R-square file; else an entry that an output cannot hold, where the
// stream met one. STOP_PIPE_HELD where only the held run can word it:
// a text table's word that is not a number, which it names by its line; an R-square file of its
// own, which it reads to its end first.
run_stop entries_stop(const stream_end &e)
{
    const run_stop held_only{STOP_PIPE_HELD, 0, std::to_string(e.nb_snps)};
    const stream_end::bad_entry &f = e.bad[0], &p = e.bad[1];
    if (e.text_bad || e.rsqr_unread)
        return held_only;
    if (f.row >= 0 || p.row >= 0) {
        bool fam = f.row >= 0 && (p.row < 0 || f.row < p.row || (f.row == p.row && f.record <= p.record));
        load_check lc;
        lc.fault = LOAD_BAD_NUMBER, lc.in_fam = fam, lc.bad_at = (fam ? f : p).at.c_str();
        char buf[8192];
        std::string line = load_message(&lc, buf, sizeof buf);
        line.pop_back();
        return {STOP_LOCKSTEP, 0, line};
    }
    if (!e.rsqr_at.empty())
        return {STOP_RSQR_UNREADABLE_AT, 2, e.rsqr_at};
    // It writes once the R-square values are checked, an entry that an output cannot hold last.
    if (e.fault == STREAM_UNWRITABLE && !e.rsqr_open)
        return {STOP_UNWRITABLE, e.unwritable_pop ? 1 : 0, e.unwritable_at};
    return held_only;
}

// What stops a stream that cannot fall back to the held run, after the lines the held run would
// print before its own where the stream knows them: where it read both tables to their ends, the
// report, then the first of the held run's checks that fails, down to an unreadable entry.
run_stop stream_stop(const stream_end &e, char **argv, run_state *st)
{
    const run_stop held_only{STOP_PIPE_HELD, 0, std::to_string(e.nb_snps)};
    if (e.fault >= STREAM_UNNAMED && e.fault <= STREAM_UNWRITABLE) {
        run_stop s = tables_stop(e), after = entries_stop(e);
        // What only the held run can word ends it with the line that says so, where the tables
        // agree as far as the stream can tell.
        if (s.end == GO_ON && after.end == STOP_PIPE_HELD)
            return held_only;
        say_report((int32_t)e.lines[0], (int32_t)e.cols[0], (int32_t)e.lines[1], (int32_t)e.cols[1],
                   (int32_t)(e.cols[0] / 3));
        if (s.end != GO_ON)
            return s;
        say_recoded(e.nb_recoded, e.pal);
        say_method(st->params.method, st->params.maf);
        return after;
    }
    switch (e.fault) {
    case STREAM_TABLE:
        if (e.failed)
            return unreadable(e.stop_table, e.corrupt, argv[1 + e.stop_table]);
        return {table_stops[e.stop], e.stop_table, e.stop_at};
    case STREAM_CONTIG: {
        // Its own line where the population-based table is the pipe, else the other input's.
        struct stat pop;
        if (fstat(st->files.in[1], &pop) == 0 && S_ISFIFO(pop.st_mode))
            return {STOP_PIPE_CONTIG, 0, e.chrom};
        return held_only;
    }
    case STREAM_MEMORY:
        return e.short_need > 0 ? stream_memory_stop(e.short_need, e.short_left) : run_stop{STOP_NO_MEMORY};
    case STREAM_WRITE:
        return write_stop(e.write, st);
    default:
        return held_only;
    }
}

// Streams the run where it can be (streamable), printing its console lines once it is over;
// otherwise, or where the attempt gives up, the held steps make the run, unless an input was a pipe
// that the stream has read: the run then stops.
run_stop try_streaming(char **argv, run_state *st)
{
    bool once = false;
    if (!streamable(argv, st, &once))
        return {};
    params_text &params = st->params;
    read_params(st->files.in[3], &params);
    bool method_known = params.method == "DUOPICK" || params.method == "DUOPICK_thresh";
    int kept[2] = {-1, -1};
    if (!params.read_errno && params.maf_ok && method_known) {
        out_file *outs[2] = {&st->files.prob, &st->files.dose};
        stream_job job;
        job.fam_fd = st->files.in[0], job.pop_fd = st->files.in[1], job.pop_path = argv[2];
        struct stat pop, rsqr;
        if (fstat(job.pop_fd, &pop) != 0 || fstat(st->files.in[2], &rsqr) != 0 || !same_file(pop, rsqr)) {
            job.rsqr_fd = st->files.in[2];
            job.rsqr_text = !is_vcf_input(job.rsqr_fd);
        }
        job.fam_text = !is_vcf_input(st->files.in[0]);
        job.names = st->files.samples >= 0 ? &st->samples.names : nullptr;
        job.certainty = params.method == "DUOPICK", job.maf = params.maf;
        job.once = once;
        for (int o = 0; o < 2; o++) {
            job.kinds[o] = output_kind(argv[5 + o]);
            if (job.kinds[o] == OUT_TEXT)
                continue;  // the null device
            kept[o] = fcntl(outs[o]->fd, F_DUPFD_CLOEXEC, 0);
            job.outs[o] = outs[o];
            job.index_paths[o] = index_asked(st, o);
        }
        job.info = !st->options.no_info;
        job.version = duopick_version();
        job.command = run_command(argv, st->options.given, params);
        stream_end e{};
        e.untouched = true;
        if ((job.outs[0] == nullptr || kept[0] >= 0) && (job.outs[1] == nullptr || kept[1] >= 0))
            e = run_streamed(&job, st->vcf);
        // Tables of more than the counts hold are the held run's to report, as is a text table of
        // no SNPs, whose lines the held run counts otherwise.
        if (e.done && (e.nb_snps > 0 || !job.fam_text) && 3 * e.nb_snps <= INT32_MAX) {
            for (int o = 0; o < 2; o++)
                if (kept[o] >= 0)
                    close(kept[o]);
            st->streamed = true;
            int32_t cols = (int32_t)(3 * e.nb_snps);
            say_report(e.nb_samples, cols, e.nb_samples, cols, (int32_t)e.nb_snps);
            say_recoded(e.nb_recoded, e.pal);
            say_method(params.method, params.maf);
            for (int o = 0; o < 2; o++)
                if (e.unindexed[o])
                    say_no_index(argv[5 + o]);
            write_end closed = close_vcf_outputs(st, job.outs);
            return closed == ROWS_WRITTEN ? run_stop{} : write_stop(closed, st);
        }
        if (e.fault == STREAM_MEMORY && e.short_need > 0)
            st->stream_need = e.short_need, st->stream_left = e.short_left;
        // A pipe that the stream has read cannot be read again: what the held run would say of
        // it is said now (a finished stream of tables the held run reports on, with the line for
        // what only a held run reports on).
        if (once && !e.untouched) {
            run_stop stop = stream_stop(e, argv, st);
            undo_stream(st, kept);
            return stop;
        }
    }
    undo_stream(st, kept);
    return {};
}

// The run's steps in order: the first that does not go on stops the run with its line.
int run_steps(int argc, char **argv, run_state *st)
{
    // What the field's tools answer: the version, or the usage, and a success.
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("DUOPICK %s\n", duopick_version());
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        say_stop({STOP_USAGE});
        fputs(options_help, stdout);
        return 0;
    }
    // An unknown option, or one without its value, is a mistyped command line: the usage, then
    // what was wrong.
    std::string wrong;
    if (!parse_options(argc, argv, &st->options, &wrong)) {
        say_stop({STOP_USAGE});
        fputs(wrong.c_str(), stdout);
        return 1;
    }
    st->files.samples_path = st->options.samples;
    int first = st->options.first;
    if (argc - first != 6) {
        say_stop({STOP_USAGE});
        if (const char *option = misplaced_option(argc, argv, &st->options))
            printf("Option %s must come before the six arguments.\n", option);
        return 1;
    }
    char *args[8] = {argv[0]};
    for (int i = 0; i < 6; i++)
        args[i + 1] = argv[first + i];
    run_stop (*const steps[])(char **, run_state *) = {
        open_step,
        fit_to_job,
        read_samples,
        try_streaming,
        read_inputs,
        check_agreement,
        make_room,
        read_parameters,
        check_tables,
        choose_method,
        check_output_identity,
        merge_and_write,
        close_outputs,
    };
    for (auto step : steps) {
        // A streamed run has written its outputs: they are closed as the held run's are.
        if (st->streamed && step != close_outputs)
            continue;
        run_stop s = step(args, st);
        // The held run that a stream short of memory fell back to needs more still.
        if (s.end == STOP_NO_MEMORY && st->stream_need > 0)
            s = stream_memory_stop(st->stream_need, st->stream_left);
        if (s.end != GO_ON) {
            say_stop(s);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int run_duopick(int argc, char **argv)
{
    // Each console line goes out whole as it is printed, so that a run ended by a signal keeps
    // every line printed before it, in order before the signal's own.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_duopick_under(argc, argv, "");
}

int run_duopick_under(int argc, char **argv, const char *root)
{
    // Freed buffers go back to the system. glibc's own thresholds rise as large blocks are freed,
    // after which its heaps keep what the run has given back to its memory account: the run
    // would hold more than it counted.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    signal(SIGPIPE, SIG_IGN);
    stop_signals_arm();
    run_state st;
    st.root = root;
    int status;
    // The steps allocate what they can check; anything else that runs out of memory ends here,
    // with the message, rather than in an abort.
    try {
        status = run_steps(argc, argv, &st);
    } catch (const std::bad_alloc &) {
        say_stop({STOP_NO_MEMORY});
        status = 1;
    }
    // However the run ended: a stopped run leaves no output that looks like a result, and a run
    // in a longer-lived process (a test's) leaves nothing behind.
    fflush(stdout);
    release_run(&st, status != 0);
    stop_signals_disarm();
    console_back(&st);
    return status;
}

/*
 * Turns the way a step ended into the text a run prints on standard output, and builds the longer
 * details some of those texts carry. A step returns a run_stop; say_stop looks its code up in
 * stop_lines, picks the input's name from input_names and fills both into the text as that row's
 * takes field says. The builders of stops and details only make values and print nothing, while
 * the say_ functions print at once and return nothing. Both tables are indexed directly, without a
 * range check, so their order has to follow the enum and the argument order.
 */
#include "app/console.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// What a line is made of beside its text: the name of the input it is about, a detail, or both.
enum line_takes { PLAIN, INPUT, DETAIL, INPUT_AND_DETAIL };

// One row of the table below. The fields have to agree with each other, because text is handed to
// printf with just the arguments that takes announces.
struct stop_line {
    // Repeats the row's own index, which lets the compile-time check find a row that is out of
    // place.
    run_end end;
    // INPUT and DETAIL each need exactly one %s in text, and INPUT_AND_DETAIL needs two. The
    // format is not a literal at the printf call, so a mismatch here may well pass the compiler
    // unnoticed.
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

// Proves at compile time that indexing stop_lines by a run_end gives that end's row. A code added
// to the enum without a row, or a row put in the wrong place, stops the build instead of printing
// another stop's message.
constexpr bool one_line_per_end()
{
    // Compares each row's code with its index. Were the table too short, this would read past its
    // end, which a constant expression may not do, so the build fails in that case too.
    for (int e = 0; e < RUN_ENDS; e++)
        if (stop_lines[e].end != e)
            return false;
    // The loop looks at the first RUN_ENDS rows only; comparing the sizes catches surplus rows
    // after them.
    return sizeof stop_lines / sizeof stop_lines[0] == RUN_ENDS;
}

static_assert(one_line_per_end(), "stop_lines holds one line for each run_end, in its order");

}  // namespace

// Indexed by run_stop's input: 0 and 1 are the two probability tables, 2 the R-square file and 3
// the parameter file. The samples file has no name here, so stops about it carry what they need in
// the detail.
const char *const input_names[] = {"family-based table", "population-based table", "R-square file",
                                   "parameter file"};

// For a row that takes an input or a detail, the result still holds its %s. RUN_ENDS is a count
// and has no row, so it must not be passed.
const char *stop_text(run_end end) { return stop_lines[end].text; }

void say_stop(const run_stop &s)
{
    // GO_ON has a row as well, with an empty text: passing it would print just an empty line.
    const stop_line &l = stop_lines[s.end];
    // Looked up for every stop, even one whose text names no input, so input must be from 0 to 3
    // throughout; its default of 0 keeps to that.
    const char *name = input_names[s.input];
    if (l.takes == PLAIN)
        fputs(l.text, stdout);
    else if (l.takes == INPUT)
        printf(l.text, name);
    else if (l.takes == DETAIL)
        printf(l.text, s.detail.c_str());
    else
        printf(l.text, name, s.detail.c_str());
    // Added for every kind of row. The few texts that already end in a line feed are therefore
    // followed by an empty line.
    fputc('\n', stdout);
}

run_stop unreadable(int input, bool corrupt, const char *path)
{
    // The path is used only here, and becomes a std::string, so it must not be null when corrupt
    // is true.
    if (corrupt)
        return {STOP_CORRUPT, input, path};
    // Relies on the four STOP_UNREADABLE codes standing together in argument order: input 2 gives
    // STOP_UNREADABLE_RSQR. An input of 4 would land on STOP_CORRUPT, the next code in the enum.
    return {(run_end)(STOP_UNREADABLE_FAM + input)};
}

void say_report(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop, int32_t nb_snps)
{
    printf("#Lines and #Cols of family-based approach %d %d \n", lines_fam, cols_fam);
    printf("#Lines and #Cols of population-based approach %d %d \n", lines_pop, cols_pop);
    printf("#SNPs %d \n", nb_snps);
}

void say_recoded(int64_t n, const palindrome_calls &pal)
{
    // With no SNP re-coded the whole line is left out, its palindromic part included.
    if (n > 0) {
        printf("SNPs re-coded from the family-based table's swapped REF and ALT: %lld", (long long)n);
        // A part of n, not an addition to it.
        if (pal.nb_swapped > 0)
            printf(" (%lld of them palindromic, A/T or C/G, told from a strand flip by their ALT frequencies)",
                   (long long)pal.nb_swapped);
        fputc('\n', stdout);
    }
    // Stands outside the test of n, since these SNPs are read as they stand: a run that re-coded
    // nothing can still have some to report.
    if (pal.nb_flipped > 0)
        printf("Palindromic SNPs (A/T or C/G) on the other strand in the family-based table, told from REF and ALT "
               "swapped by their ALT frequencies and read as they stand: %lld\n",
               (long long)pal.nb_flipped);
}

// Makes only the middle of a sentence: the STOP_PALINDROME text puts "at" before it and a full
// stop after it, so it ends without one.
std::string palindrome_place(int64_t snp, const snp_id &fam, const snp_id &pop, const palindrome_calls &pal)
{
    char told[160];
    // The frequencies are shown only when open_present is set; otherwise the reason given is that
    // no sample has an entry in both tables.
    if (pal.open_present)
        snprintf(told, sizeof told, "its ALT frequencies (%.3f and %.3f) cannot tell which it is",
                 (double)pal.open_freq[0], (double)pal.open_freq[1]);
    else
        snprintf(told, sizeof told, "no sample has an entry in both tables to tell which it is");
    // SNPs are counted from 0 in the code and from 1 in the message, so index 0 reads as SNP 1.
    // The alleles come out as, say, A>T against T>A, family-based table first.
    return "SNP " + std::to_string(snp + 1) + " (" + snp_place(fam) + " " + fam.ref + ">" + fam.alt + " against " +
           pop.ref + ">" + pop.alt + "): a palindromic SNP, which a strand flip gives the same alleles, and " + told;
}

void say_method(const std::string &method, float maf)
{
    // The method goes out by its length and never as a format, so a percent sign in the parameter
    // file prints as it is.
    fputs("Your method and your maf are: ", stdout);
    fwrite(method.data(), 1, method.size(), stdout);
    printf(" %.3f \n", (double)maf);
}

void say_held(const std::string &why) { printf("Held in memory: %s\n", why.c_str()); }

void say_no_index(const char *output)
{
    printf("No index for %s: its SNPs are not sorted by position within each chromosome (bcftools sort sorts "
           "them).\n",
           output);
}

// Sizes are in bytes and are shown in whole MiB.
run_stop stream_memory_stop(int64_t need, int64_t left)
{
    const int64_t mib = 1 << 20;
    // The need is rounded up and what is left is rounded down, so a shortage of a single byte
    // still shows as a larger need. A need of 1048577 bytes reads as 2 MiB, and 1048575 bytes left
    // as 0 MiB. A negative remainder is shown as 0.
    return {STOP_STREAM_MEMORY, 0,
            "its blocks, batches and buffers on one thread need " + std::to_string((need + mib - 1) / mib) +
                " MiB, and " + std::to_string(std::max<int64_t>(left, 0) / mib) + " MiB are left"};
}

std::string table_shape(int32_t lines, int32_t cols)
{
    // Each SNP takes three columns, so 3000 columns read as 1000 SNPs. With 3001 the division
    // drops the remainder, and the column count is added; without it, tables of 3000 and 3001
    // columns would be reported as the same shape.
    std::string s = std::to_string(lines) + " samples and " + std::to_string(cols / 3) + " SNPs";
    return cols % 3 ? s + " (" + std::to_string(cols) + " columns)" : s;
}

run_stop shapes_stop(int32_t lines_fam, int32_t cols_fam, int32_t lines_pop, int32_t cols_pop)
{
    // Gives both shapes in full, whichever of lines and columns differs. The "Check your files!"
    // ending comes from the STOP_SHAPES text.
    return {STOP_SHAPES, 0,
            std::string("the ") + input_names[0] + " has " + table_shape(lines_fam, cols_fam) + ", the " +
                input_names[1] + " " + table_shape(lines_pop, cols_pop)};
}

run_stop named_count_stop(int64_t named, int which, int64_t lines)
{
    // The STOP_SAMPLES_COUNT text is a bare %s, so the detail has to be the whole line, its ending
    // included. The table's name is picked by which, and the input field stays 0.
    return {STOP_SAMPLES_COUNT, 0,
            "The samples file names " + std::to_string(named) + " samples, and the " + input_names[which] + " has " +
                std::to_string(lines) + " lines. Check your files!"};
}

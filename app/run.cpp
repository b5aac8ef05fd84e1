#include "app/run.h"

#include <fcntl.h>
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

#include "core/limits.h"
#include "core/memory.h"
#include "core/pool.h"
#include "input/identity.h"
#include "input/source.h"
#include "input/tables.h"
#include "input/words.h"
#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "orient/orient.h"

namespace {

const char usage_line[] =
    "Normal usage: ./DUOPICK  <KINX.prob> <population-based imputation.prob> <RSQR> <ParameterFile> <OUT_PROB> "
    "<OUT_DOSE>";

void say(const char *line) { fputs(line, stdout); }

// Prints a whole console line: the text, then one line feed.
void say_line(const char *text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
}

int stop(const char *text)
{
    say_line(text);
    return 1;
}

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

// An output that is an existing regular file must not be one of the inputs; the outputs must not
// be one existing file.
bool outputs_clash(char **argv)
{
    struct stat out[2], in;
    bool exists[2] = {stat(argv[5], &out[0]) == 0, stat(argv[6], &out[1]) == 0};
    for (int o = 0; o < 2; o++) {
        if (!exists[o] || !S_ISREG(out[o].st_mode))
            continue;
        for (int i = 1; i <= 4; i++)
            if (stat(argv[i], &in) == 0 && same_file(in, out[o]))
                return true;
    }
    return exists[0] && exists[1] && same_output(out[0], out[1]);
}

// The line for a failed read of input `which` (0 to 3); damaged compressed data names the file.
const char *read_error_line(int which, bool corrupt, const char *path)
{
    static const char *lines[] = {
        "Error reading the family-based table. Check your files!",
        "Error reading the population-based table. Check your files!",
        "Error reading the R-square file. Check your files!",
        "Error reading the parameter file. Check your files!",
    };
    static const char *inputs[] = {"the family-based table", "the population-based table", "the R-square file",
                                   "the parameter file"};
    if (!corrupt)
        return lines[which];
    static char line[4096 + 256];
    snprintf(line, sizeof line, "Error reading %s: %s is corrupt or truncated compressed data. Check your files!",
             inputs[which], path);
    return line;
}

// Every input and output of the run, opened in argument order.
struct run_files {
    int in[4] = {-1, -1, -1, -1};
    out_file prob, dose;
    // For each output that is a regular file, a second descriptor: it empties the file after a
    // stop, even one found when the output itself is closed.
    int emptier[2] = {-1, -1};
};

// A second descriptor for out when it is a regular file, else -1.
int emptier_of(const out_file &out)
{
    struct stat st;
    if (out.fd < 0 || fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
}

// Opens the six files; false (after printing why) when the run cannot go on.
bool open_files(char **argv, run_files *f, bool *clash)
{
    static const char *open_errors[] = {"Error KINX Input File\n", "Error BEAGLE Input File\n",
                                        "Error R-square Input File\n", "Error Parameters Input File\n",
                                        "Error opening OutProb file\n", "Error opening OutDose file\n"};
    bool ok = true;
    for (int i = 0; i < 4; i++) {
        f->in[i] = open_input(argv[i + 1]);
        if (f->in[i] < 0) {
            say_line(open_errors[i]);
            ok = false;
        }
    }
    // Refused before either output is opened, so that no input is ever truncated.
    if (outputs_clash(argv)) {
        *clash = true;
        return false;
    }
    f->prob.fd = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[0] = emptier_of(f->prob);
    struct stat made[2], named;
    if (f->prob.fd < 0) {
        say_line(open_errors[4]);
        ok = false;
    } else if (fstat(f->prob.fd, &made[0]) == 0 && stat(argv[6], &named) == 0 && same_output(made[0], named)) {
        // A path given twice, the first time new.
        *clash = true;
        return false;
    }
    f->dose.fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[1] = emptier_of(f->dose);
    if (f->dose.fd < 0) {
        say_line(open_errors[5]);
        ok = false;
    } else if (f->prob.fd >= 0 && fstat(f->prob.fd, &made[0]) == 0 && fstat(f->dose.fd, &made[1]) == 0 &&
               same_output(made[0], made[1])) {
        // What the paths led to once opened, as /dev/stdout twice leads to one pipe.
        *clash = true;
        return false;
    }
    return ok;
}

// Ends the run's hold on its files: after a stop, both outputs are emptied where they are regular
// files (what went down a pipe or to a terminal cannot be taken back; the status tells).
void close_files(run_files *f, bool stopped)
{
    for (int i = 0; i < 4; i++)
        if (f->in[i] >= 0)
            close(f->in[i]);
    close_out(&f->prob);
    close_out(&f->dose);
    for (int e : f->emptier) {
        if (e < 0)
            continue;
        // Should emptying fail as well, the stop's own message still says the run is incomplete.
        if (stopped && ftruncate(e, 0) != 0) {
        }
        close(e);
    }
}

// Counts are 32-bit: a larger input stops here rather than wrap around.
bool countable(const text_shape *s)
{
    return s->nb_lf + s->open_last_line <= INT32_MAX && s->nb_fields_first <= INT32_MAX;
}

const char no_memory[] = "Not enough memory for the probability tables. Check your files!";

// The line for a method's writing that did not end with every row written.
int write_failure(write_end end, const out_file *prob)
{
    if (end == NO_BUFFER_MEMORY)
        return stop("Not enough memory for the output buffers. Check your files!");
    return stop(prob->failed ? "Error writing OutProb file" : "Error writing OutDose file");
}

// Bytes per SNP that the run holds beside the tables and the methods' own state: both sources'
// frequencies, their swap flags, the R-square values, the orientation's sums of the swapped SNPs.
constexpr int64_t per_snp_state = 4 + 4 + 1 + 1 + 4 + 4;

// What the run holds from the opens to its end, given back however it ends.
struct run_state {
    run_files files;
    table_text fam_text, pop_text;
};

// The input whose samples and SNPs a VCF or BCF output is written with: the population-based
// table's, else the family-based one's; null when neither table came from a VCF or BCF.
const table_identity *output_identity(const table_identity ids[3])
{
    return ids[1].known ? &ids[1] : ids[0].known ? &ids[0] : nullptr;
}

// What the header records of the run: the command and the method's parameters.
std::string run_command(char **argv, const params_text &params)
{
    std::string c = "DUOPICK";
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

// True when an output's name asks for VCF or BCF.
bool names_vcf_output(char **argv) { return output_kind(argv[5]) != OUT_TEXT || output_kind(argv[6]) != OUT_TEXT; }

// True when fd is the null device, whatever its name.
bool null_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && null_device(st);
}

// Writes both outputs by one method, each as its name asks: the VCF and BCF ones SNP by SNP, then
// the text ones row by row (the rows go back to the system only then). How the writing ended.
write_end write_merged(const merge_input *in, bool certainty, const table_identity *id, const std::string &command,
                  char **argv, run_files *files)
{
    out_file *outs[2] = {&files->prob, &files->dose};
    out_kind kinds[2] = {output_kind(argv[5]), output_kind(argv[6])};
    out_file skip[2];
    skip[0].sink = skip[1].sink = [](void *, const char *, size_t) { return true; };
    if (kinds[0] != OUT_TEXT || kinds[1] != OUT_TEXT) {
        choice_rule rule;
        prepare_rule(&rule, in, certainty);
        vcf_target t[2];
        out_file *vcf[2] = {nullptr, nullptr};
        bool opened = true;
        for (int o = 0; o < 2 && opened; o++) {
            if (kinds[o] == OUT_TEXT)
                continue;
            vcf[o] = outs[o];
            opened = open_vcf(outs[o], kinds[o], id, command, &t[o]);
            outs[o]->failed = !opened;
        }
        write_end end = opened ? write_vcf_records(&rule, id, vcf[0], vcf[1]) : WRITE_FAILED;
        for (int o = 0; o < 2; o++)
            if (vcf[o] && !close_vcf(&t[o]))
                outs[o]->failed = true;
        if (end != ROWS_WRITTEN)
            return end;
        if (files->prob.failed || files->dose.failed)
            return WRITE_FAILED;
        // A text output beside a VCF one that is the null device (merged.vcf.gz /dev/null) would
        // cost a whole pass over the tables for nothing.
        if ((kinds[0] != OUT_TEXT || null_device(outs[0]->fd)) && (kinds[1] != OUT_TEXT || null_device(outs[1]->fd)))
            return ROWS_WRITTEN;
    }
    out_file *text[2] = {kinds[0] == OUT_TEXT ? outs[0] : &skip[0], kinds[1] == OUT_TEXT ? outs[1] : &skip[1]};
    return certainty ? method_certainty(in, text[0], text[1]) : method_thresh(in, text[0], text[1]);
}


const char *const table_names[] = {"family-based", "population-based"};

// The line for a VCF or BCF table that cannot give probabilities, or null.
const char *table_stop_line(int which, const table_text *t)
{
    static char line[4096 + 256];
    if (t->stop == TABLE_STOP_DOSAGES)
        snprintf(line, sizeof line,
                 "The %s table has dosages but no genotype probabilities (FORMAT/GP): run the imputation with them "
                 "(BEAGLE: gp=true). Check your files!",
                 table_names[which]);
    else if (t->stop == TABLE_STOP_ALLELES)
        snprintf(line, sizeof line,
                 "The %s table has a SNP with more than two alleles at %s: split it with bcftools norm -m -any. Check "
                 "your files!",
                 table_names[which], t->stop_at.c_str());
    else
        return nullptr;
    return line;
}

// Where two of the first three inputs are VCF or BCF, their records and samples must agree; the
// line for the first difference, or empty.
std::string identity_line(const table_identity ids[3])
{
    static const char *names[] = {"family-based table", "population-based table", "R-square file"};
    std::string line;
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++)
            if (ids[a].known && ids[b].known && identities_differ(&ids[a], names[a], &ids[b], names[b], &line))
                return line;
    return line;
}

int run_stages(int argc, char **argv, const char *root, run_state *st)
{
    if (argc != 7)
        return stop(usage_line);

    run_files &files = st->files;
    bool clash = false;
    if (!open_files(argv, &files, &clash))
        return clash ? stop("Output files must differ from the inputs and from each other. Check your files!") : 1;

    // Threads follow the job: its CPUs and its CPU quota; memory, its limit and what it holds.
    pool_start(cpu_count(root));
    memory_account_open(memory_headroom(root), pool_size() + 2);

    int32_t nb_lines_fam = 0, nb_cols_fam = 0, nb_lines_pop = 0, nb_cols_pop = 0, nb_lines_rsqr = 0;
    table_text &fam_text = st->fam_text, &pop_text = st->pop_text;
    rsqr_text rsqr_in;
    table_identity ids[3];
    source_on_vanished(read_error_line(0, false, argv[1]));
    read_table(files.in[0], &fam_text, &ids[0]);
    if (fam_text.read_errno == ENOMEM)
        return stop(no_memory);
    if (fam_text.read_errno)
        return stop(read_error_line(0, fam_text.corrupt, argv[1]));
    if (table_stop_line(0, &fam_text))
        return stop(table_stop_line(0, &fam_text));
    if (!countable(&fam_text.shape))
        return stop("The family-based table has over 2147483647 lines or fields. Check your files!");
    nb_lines(&fam_text.shape, &nb_lines_fam);
    nombre_elmt_par_ln(&fam_text.shape, &nb_cols_fam);
    // BEAGLE's one line gives the same VCF as the population-based table and the R-square file:
    // the file is then read once for both.
    struct stat st_pop, st_rsqr;
    bool rsqr_is_pop = fstat(files.in[1], &st_pop) == 0 && fstat(files.in[2], &st_rsqr) == 0 &&
                       S_ISREG(st_pop.st_mode) && same_file(st_pop, st_rsqr);
    bool rsqr_read = false;
    source_on_vanished(read_error_line(1, false, argv[2]));
    read_table(files.in[1], &pop_text, &ids[1], rsqr_is_pop ? &rsqr_in : nullptr, &rsqr_read);
    scan_release_window();
    if (pop_text.read_errno == ENOMEM)
        return stop(no_memory);
    if (pop_text.read_errno)
        return stop(read_error_line(1, pop_text.corrupt, argv[2]));
    if (table_stop_line(1, &pop_text))
        return stop(table_stop_line(1, &pop_text));
    if (!countable(&pop_text.shape))
        return stop("The population-based table has over 2147483647 lines or fields. Check your files!");
    nb_lines(&pop_text.shape, &nb_lines_pop);
    nombre_elmt_par_ln(&pop_text.shape, &nb_cols_pop);
    int32_t nb_snps = nb_cols_fam / 3;
    if (rsqr_read) {
        // Its records are the population-based table's, which the identity checks compare already.
        keep_rsqr(&rsqr_in, nb_snps);
    } else {
        read_rsqr(files.in[2], nb_snps, &rsqr_in, &ids[2]);
    }
    if (rsqr_in.read_errno)
        return stop(read_error_line(2, rsqr_in.corrupt, argv[3]));
    if (!countable(&rsqr_in.shape))
        return stop("The R-square file has over 2147483647 lines. Check your files!");
    nb_lines(&rsqr_in.shape, &nb_lines_rsqr);

    printf("#Lines and #Cols of family-based approach %d %d \n", nb_lines_fam, nb_cols_fam);
    printf("#Lines and #Cols of population-based approach %d %d \n", nb_lines_pop, nb_cols_pop);
    printf("#SNPs %d \n", nb_snps);
    if (nb_cols_fam != nb_cols_pop || nb_lines_fam != nb_lines_pop)
        return stop("Inconsistency in Column/Line numbers. Check your files!");
    std::string differ = identity_line(ids);
    if (!differ.empty())
        return stop(differ.c_str());

    int64_t needed = (int64_t)nb_lines_fam * nb_cols_fam;
    std::vector<float> fam_freq, pop_freq;
    // Everything the run maps beside the tables is counted now, before anything is written: the
    // run either fits or stops here.
    bool fits = table_fits(&fam_text, needed) && table_fits(&pop_text, needed) && !rsqr_in.out_of_memory &&
                memory_take(per_snp_state * nb_snps) && memory_left() >= method_memory(nb_lines_fam, nb_snps) &&
                (!names_vcf_output(argv) || memory_left() >= vcf_records_memory(nb_lines_fam, nb_snps));
    try {
        fam_freq.resize((size_t)nb_snps);
        pop_freq.resize((size_t)nb_snps);
    } catch (const std::bad_alloc &) {
        fits = false;
    }
    if (!fits)
        return stop(no_memory);

    params_text params;
    read_params(files.in[3], &params);
    if (params.read_errno)
        return stop(read_error_line(3, params.corrupt, argv[4]));
    if (!params.maf_ok)
        return stop("The threshold in the parameter file is not a number. Check your files!");
    say("Your method and your maf are: ");
    fwrite(params.method.data(), 1, params.method.size(), stdout);
    printf(" %.3f \n", (double)params.maf);

    load_check lc = check_lockstep(&fam_text, &pop_text, needed, nb_cols_fam);
    if (lc.fault != LOAD_OK) {
        char buf[8192];
        say(load_message(&lc, buf, sizeof buf));
        return 1;
    }
    // A misspelt method would otherwise run nothing and end as a success with empty outputs.
    bool thresh = params.method == "DUOPICK_thresh", certainty = params.method == "DUOPICK";
    if (!thresh && !certainty)
        return stop("Unknown method in the parameter file: it must be DUOPICK_thresh or DUOPICK. Check your files!");
    // A VCF or BCF output is written with the samples and SNPs of such an input.
    const table_identity *out_id = output_identity(ids);
    bool vcf_output = names_vcf_output(argv);
    if (vcf_output && (!out_id || (int64_t)out_id->samples.size() != nb_lines_fam ||
                       (int64_t)out_id->snps.size() != nb_snps))
        return stop("A VCF or BCF output needs the samples and SNPs of a VCF or BCF table among the inputs. Check "
                    "your files!");
    prob_matrix fam_prob{fam_text.cells, nb_lines_fam, nb_cols_fam};
    prob_matrix pop_prob{pop_text.cells, nb_lines_pop, nb_cols_pop};

    std::vector<unsigned char> fam_flip((size_t)nb_snps), pop_flip((size_t)nb_snps);
    orient_sources(fam_prob, pop_prob, nb_snps, fam_freq.data(), pop_freq.data(), fam_flip.data(), pop_flip.data());

    // Nothing reads the tables after the merge: their rows go back as they are written out.
    merge_input in{fam_prob, pop_prob, nb_snps, fam_freq.data(), rsqr_in.values.data(), params.maf,
                   fam_flip.data(), pop_flip.data(), true};
    if (thresh) {
        write_end end = write_merged(&in, false, out_id, run_command(argv, params), argv, &files);
        if (end != ROWS_WRITTEN)
            return write_failure(end, &files.prob);
    }
    if (certainty) {
        if (nb_lines_rsqr != nb_snps)
            return stop("RSQR file has less/more SNPs than should be. Check your files!");
        if (rsqr_in.first_bad_line && !rsqr_in.bad_at.empty()) {
            printf("Unreadable R-square value at %s. Check your files!\n", rsqr_in.bad_at.c_str());
            return 1;
        }
        if (rsqr_in.first_bad_line) {
            printf("Unreadable R-square value at line %lld. Check your files!\n", (long long)rsqr_in.first_bad_line);
            return 1;
        }
        if (rsqr_in.ends_before_snp) {
            printf("The R-square file ends before the value of SNP %lld (each line holds a name and a value). "
                   "Check your files!\n",
                   (long long)rsqr_in.ends_before_snp);
            return 1;
        }
        write_end end = write_merged(&in, true, out_id, run_command(argv, params), argv, &files);
        if (end != ROWS_WRITTEN)
            return write_failure(end, &files.prob);
    }
    bool prob_ok = close_out(&files.prob), dose_ok = close_out(&files.dose);
    if (!prob_ok || !dose_ok)
        return write_failure(WRITE_FAILED, &files.prob);
    return 0;
}

}  // namespace

int run_duopick(int argc, char **argv) { return run_duopick_under(argc, argv, ""); }

int run_duopick_under(int argc, char **argv, const char *root)
{
    signal(SIGPIPE, SIG_IGN);
    run_state st;
    int status;
    // The stages allocate what they can check; anything else that runs out of memory ends here,
    // with the message, rather than in an abort.
    try {
        status = run_stages(argc, argv, root, &st);
    } catch (const std::bad_alloc &) {
        status = stop(no_memory);
    }
    // However the run ended: a stopped run leaves no output that looks like a result, and a run
    // in a longer-lived process (a test's) leaves no memory behind.
    fflush(stdout);
    close_files(&st.files, status != 0);
    scan_release_window();
    free_tables(&st.fam_text, &st.pop_text);
    return status;
}

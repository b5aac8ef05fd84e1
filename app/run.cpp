#include "app/run.h"

#include <fcntl.h>
#include <sys/stat.h>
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

#include "core/pool.h"
#include "input/scan.h"
#include "input/tables.h"
#include "input/vcf.h"
#include "merge/methods.h"
#include "merge/vcf_out.h"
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

// True when path names an existing regular file; its identity then in *st.
bool regular_file(const char *path, struct stat *st) { return stat(path, st) == 0 && S_ISREG(st->st_mode); }

// An output that is an existing regular file must not be one of the inputs, nor the other output.
bool outputs_clash(char **argv)
{
    struct stat out[2], in;
    bool out_reg[2] = {regular_file(argv[5], &out[0]), regular_file(argv[6], &out[1])};
    for (int o = 0; o < 2; o++) {
        if (!out_reg[o])
            continue;
        for (int i = 1; i <= 4; i++)
            if (stat(argv[i], &in) == 0 && same_file(in, out[o]))
                return true;
    }
    return out_reg[0] && out_reg[1] && same_file(out[0], out[1]);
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
};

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
    if (f->prob.fd < 0) {
        say_line(open_errors[4]);
        ok = false;
    } else {
        struct stat made, named;
        if (fstat(f->prob.fd, &made) == 0 && S_ISREG(made.st_mode) && regular_file(argv[6], &named) &&
            same_file(made, named)) {
            *clash = true;
            return false;
        }
    }
    f->dose.fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f->dose.fd < 0) {
        say_line(open_errors[5]);
        ok = false;
    }
    return ok;
}

// Counts are 32-bit: a larger input stops here rather than wrap around.
bool countable(const text_shape *s) { return s->nb_lf <= INT32_MAX && s->nb_fields_first <= INT32_MAX; }

int write_failure(const out_file *prob)
{
    return stop(prob->failed ? "Error writing OutProb file" : "Error writing OutDose file");
}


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

// True when fd is the null device, whatever its name.
bool null_device(int fd)
{
    struct stat st, null;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// Writes both outputs by one method, each as its name asks: the VCF and BCF ones SNP by SNP, then
// the text ones row by row (the rows go back to the system only then). False if a write failed.
bool write_merged(const merge_input *in, bool certainty, const table_identity *id, const std::string &command,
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
        bool ok = true;
        for (int o = 0; o < 2 && ok; o++) {
            if (kinds[o] == OUT_TEXT)
                continue;
            vcf[o] = outs[o];
            ok = open_vcf(outs[o], kinds[o], id, command, &t[o]);
            outs[o]->failed = !ok;
        }
        ok = ok && write_vcf_records(&rule, id, vcf[0], vcf[1]);
        for (int o = 0; o < 2; o++)
            if (vcf[o] && !close_vcf(&t[o]))
                outs[o]->failed = true;
        if (!ok || files->prob.failed || files->dose.failed)
            return false;
        // A text output beside a VCF one that is the null device (merged.vcf.gz /dev/null) would
        // cost a whole pass over the tables for nothing.
        if ((kinds[0] != OUT_TEXT || null_device(outs[0]->fd)) && (kinds[1] != OUT_TEXT || null_device(outs[1]->fd)))
            return true;
    }
    out_file *text[2] = {kinds[0] == OUT_TEXT ? outs[0] : &skip[0], kinds[1] == OUT_TEXT ? outs[1] : &skip[1]};
    return certainty ? method_certainty(in, text[0], text[1]) : method_thresh(in, text[0], text[1]);
}

const char no_memory[] = "Not enough memory for the probability tables. Check your files!";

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

int run_stages(int argc, char **argv)
{
    if (argc != 7)
        return stop(usage_line);

    run_files files;
    bool clash = false;
    if (!open_files(argv, &files, &clash))
        return clash ? stop("Output files must differ from the inputs and from each other. Check your files!") : 1;

    pool_start(cpu_count());

    int32_t nb_lines_fam = 0, nb_cols_fam = 0, nb_lines_pop = 0, nb_cols_pop = 0, nb_lines_rsqr = 0;
    table_text fam_text, pop_text;
    rsqr_text rsqr_in;
    table_identity ids[3];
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
        keep_rsqr(&rsqr_in, nb_snps);
        ids[2].known = true;
        ids[2].snps = ids[1].snps;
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
    bool fits = table_fits(&fam_text, needed) && table_fits(&pop_text, needed) && !rsqr_in.out_of_memory;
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
    // A VCF or BCF output is written with the samples and SNPs of such an input.
    const table_identity *out_id = output_identity(ids);
    bool vcf_output = output_kind(argv[5]) != OUT_TEXT || output_kind(argv[6]) != OUT_TEXT;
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
    if (params.method == "DUOPICK_thresh") {
        if (!write_merged(&in, false, out_id, run_command(argv, params), argv, &files))
            return write_failure(&files.prob);
    }
    if (params.method == "DUOPICK") {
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
        if (!write_merged(&in, true, out_id, run_command(argv, params), argv, &files))
            return write_failure(&files.prob);
    }
    for (int i = 0; i < 4; i++)
        close(files.in[i]);
    bool prob_ok = close_out(&files.prob), dose_ok = close_out(&files.dose);
    if (!prob_ok || !dose_ok)
        return write_failure(&files.prob);
    free_tables(&fam_text, &pop_text);
    return 0;
}

}  // namespace

int run_duopick(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // The stages allocate what they can check; anything else that runs out of memory ends here,
    // with the message, rather than in an abort.
    try {
        return run_stages(argc, argv);
    } catch (const std::bad_alloc &) {
        return stop(no_memory);
    }
}

/*
 * Carries a run from opened files to closed outputs in steps of one shape: a step takes the six
 * arguments and the run_state, and returns an empty run_stop to go on, or the stop whose line the
 * caller prints. Data passes between steps through run_state: read_inputs fills the tables, their
 * shapes and the SNP count, read_parameters the threshold, and merge_and_write orients the tables
 * and writes the outputs. The order matters, since a step relies on fields that earlier ones
 * filled. A failure while writing comes back as a write_end, which write_stop turns into a stop.
 */
#include "app/steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/signals.h"
#include "app/version.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "orient/orient.h"

run_stop open_step(char **argv, run_state *st)
{
    open_end e = open_files(argv, &st->files);
    // Comes before this step prints anything, since an output just opened may be standard output
    // itself; the progress test below also reads the saved_stdout it sets.
    keep_console_apart(st);
    // A progress line only where nothing else goes to standard error, and someone watches it.
    progress_enable(isatty(2) && st->saved_stdout < 0);
    // The samples file's line names it.
    auto stop_of = [&](run_end end) { return run_stop{end, 0, end == STOP_NO_SAMPLES ? st->files.samples_path : ""}; };
    // The last failure is left for the caller to print, so the lines keep their order: with two
    // failures, failed[0] is printed here and failed[1] returned.
    for (int i = 0; i + 1 < e.nb_failed; i++)
        say_stop(stop_of(e.failed[i]));
    return e.nb_failed ? stop_of(e.failed[e.nb_failed - 1]) : run_stop{};
}

run_stop fit_to_job(char **, run_state *st)
{
    int cpus = cpu_count(st->root);
    // --threads can lower the count but not raise it: on 8 CPUs, 4 gives 4, while 16, or the
    // default 0, gives 8.
    pool_start(st->options.threads > 0 && st->options.threads < cpus ? st->options.threads : cpus);
    // Opened after the pool has started, because the account is given a figure taken from the
    // pool's size.
    memory_account_open(memory_headroom(st->root), pool_size() + 2);
    return {};
}

run_stop read_samples(char **, run_state *st)
{
    if (st->files.samples < 0)
        return {};
    sample_list &l = st->samples;
    read_sample_list(st->files.samples, &l);
    // Failures of the reading itself are tested before what the list holds, so that a list cut
    // short is not reported as an empty one.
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

run_stop read_inputs(char **argv, run_state *st)
{
    run_files &files = st->files;
    // A file that shrinks while it is read in place ends the process with the line of a failed read.
    source_on_vanished(stop_text(STOP_UNREADABLE_FAM));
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
    // Stays false unless read_table takes the R-square values along with the table; read_rsqr then
    // reads them through the third input's own descriptor.
    bool rsqr_read = false;
    // Set again before the second table is read, so that a file that shrinks is reported as this
    // one and not the family-based one.
    source_on_vanished(stop_text(STOP_UNREADABLE_POP));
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
    // A SNP takes three columns, so 12 columns give 4 SNPs.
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
    // Tables without SNPs need no contig.
    if (!st->held_why.empty() && (st->nb_snps > 0 || !st->held_for_contigs))
        say_held(st->held_why);
    return {};
}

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

// Builds the command text for the VCF headers. options brings its own leading space, and argv is
// the array the caller built for the steps, where entries 1 to 6 are the six arguments whatever
// options came before them.
std::string run_command(char **argv, const std::string &options, const params_text &params)
{
    std::string c = "DUOPICK" + options;
    for (int i = 1; i <= 6; i++)
        c += std::string(" ") + argv[i];
    // The threshold in the fewest digits that read back as the same float.
    char maf[64];
    // Nine significant digits are enough to tell any two floats apart, so the loop ends with a
    // text that reads back exactly. A threshold of 0.05 already matches at one digit and is
    // written 0.05, not 0.0500000007.
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(maf, sizeof maf, "%.*g", digits, (double)params.maf);
        if (strtof(maf, nullptr) == params.maf)
            break;
    }
    return c + "; method=" + params.method + "; maf=" + maf;
}

// Writes in up to two passes over the same rule: the VCF or BCF records first, with their targets
// closed, then the text rows. Two text outputs need the second pass alone.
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
            // Set before the opening, so that close_vcf_outputs also closes a target whose opening
            // failed.
            vcf[o] = outs[o];
            // An index lists each CHROM's records once, in POS order: other records cannot have one.
            if (index_asked(st, o) && !indexable)
                say_no_index(argv[5 + o]);
            vcf_options opt;
            opt.index_path = indexable ? index_asked(st, o) : nullptr;
            opt.info = !st->options.no_info;
            opened = open_vcf(outs[o], kinds[o], id, duopick_version(), command, &st->vcf[o], opt);
            // The loop ends at the first output that does not open, and this mark lets write_stop
            // name it.
            outs[o]->failed = !opened;
        }
        bool no_room = st->vcf[0].no_memory || st->vcf[1].no_memory;  // for a header of every sample
        write_end end = opened    ? write_vcf_records(&rule, id, vcf[0], vcf[1], &st->unwritable)
                        : no_room ? NO_BUFFER_MEMORY
                                  : WRITE_FAILED;
        // Closed before end is looked at, so that a failed write leaves no target open; its own
        // failure is then reported ahead of one met in closing.
        write_end closed = close_vcf_outputs(st, vcf);
        if (end != ROWS_WRITTEN)
            return end;
        if (closed != ROWS_WRITTEN)
            return closed;
        if (!writes_text_rows(argv, &st->files))
            return ROWS_WRITTEN;
    }
    // With a VCF first output and a text second one, text[0] is skip[0] and text[1] the real file,
    // so the VCF file gets no text rows.
    out_file *text[2] = {kinds[0] == OUT_TEXT ? outs[0] : &skip[0], kinds[1] == OUT_TEXT ? outs[1] : &skip[1]};
    return write_text_rows(&rule, text[0], text[1]);
}

run_stop write_stop(write_end end, const run_state *st)
{
    if (end == NO_BUFFER_MEMORY)
        return {STOP_BUFFERS};
    if (end == WRITE_REFUSED) {
        const unwritable_entry &u = st->unwritable;
        const table_identity *id = output_identity(st->ids);
        // Positions count from 0 in the entry and from 1 in the message: snp 0 is shown as SNP 1.
        return {STOP_UNWRITABLE, u.from_pop ? 1 : 0,
                "SNP " + std::to_string(u.snp + 1) + " (" + snp_place(id->snps[(size_t)u.snp]) + "), sample " +
                    id->samples[(size_t)u.row]};
    }
    if (st->index_failed >= 0)
        return {STOP_WRITE_INDEX, 0, st->files.index[st->index_failed]};
    // Where both outputs failed, the first is the one named; the second is named whenever the
    // first is not marked, so a caller must have marked the output that failed.
    return {st->files.prob.failed ? STOP_WRITE_PROB : STOP_WRITE_DOSE};
}

// Expects a fault other than RSQR_FITS: a value that none of the tests catches is reported as a
// file that ends too soon.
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

run_stop merge_and_write(char **argv, run_state *st)
{
    prob_matrix fam_prob{st->fam_text.cells, st->nb_lines_fam, st->nb_cols_fam};
    prob_matrix pop_prob{st->pop_text.cells, st->nb_lines_pop, st->nb_cols_pop};
    // Sized here because orient_sources is handed bare pointers. The two frequency vectors go the
    // same way but are not sized here, so an earlier step has to have done it.
    st->fam_flip.resize((size_t)st->nb_snps);
    st->pop_flip.resize((size_t)st->nb_snps);
    orient_sources(fam_prob, pop_prob, st->nb_snps, st->fam_freq.data(), st->pop_freq.data(), st->fam_flip.data(),
                   st->pop_flip.data());
    // The R-square values are checked under the certainty rule alone, and before write_merged, so
    // that a fault stops the run with no row written by this step.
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

run_stop close_outputs(char **, run_state *st)
{
    // Both are closed before either result is tested, so that a failure of the first does not
    // leave the second open.
    bool prob_ok = close_out(&st->files.prob), dose_ok = close_out(&st->files.dose);
    if (!prob_ok || !dose_ok)
        return write_stop(WRITE_FAILED, st);
    // Reached once both closes have succeeded: until then a stop signal still empties the outputs,
    // and from here on it keeps them.
    stop_signals_complete();
    return {};
}

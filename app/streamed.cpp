#include "app/streamed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/signals.h"
#include "app/stream.h"
#include "app/version.h"
#include "input/vcf_format.h"

namespace {

// A run is streamed where its console lines and outputs can be the held run's byte for byte, or it
// can fall back to the held run: every input a file, the population-based table VCF or BCF, the
// outputs VCF or BCF files or the null device, and --samples only beside a text table. Where a
// table or the R-square file is a pipe (*once), which cannot be read again, a family-based table
// through it must be VCF or BCF, and the stream finishes the run or stops it.
bool streamable(char **argv, const run_state *st, bool *once, std::string *why)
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
    if (!fam_vcf && !S_ISREG(in[0].st_mode))
        *why = "the family-based text table comes through a pipe, which cannot be read by position (a file lets it "
               "stream).";
    return fam_vcf ? f.samples < 0 : S_ISREG(in[0].st_mode);
}

// Why a stream of files that gave up makes a held run, where the user can change it, or "".
std::string held_reason(const stream_end &e, const stream_job &job, char **argv)
{
    std::string index = starts_bgzf(job.pop_fd) ? std::string("bcftools index ") + argv[2] + " lets it stream"
                                                : "bgzip, then bcftools index, let it stream";
    // Whatever else made the stream give up, it could not have written the header's contigs.
    if (e.pop_opened && !e.header_contigs && !e.index_contigs)
        return "the population-based table has no contig lines and no index beside it (" + index + ").";
    if (!e.chrom.empty())
        return "the population-based table's header has no contig line for CHROM " + e.chrom +
               ", and no index beside it names it (" + index + ").";
    if (e.stop.end == STOP_PIPE_HELD && e.untouched && job.fam_text && gzip_not_bgzf(job.fam_fd))
        return "the family-based text table is gzip, not BGZF, which cannot be read by position (bgzip lets it "
               "stream).";
    return "";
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
    // What the tables' headers and a text table's shape showed, which the stream met first.
    run_end met = e.stop.end;
    if (met == STOP_NO_ENTRIES || met == STOP_TEXT_BESIDE_VCF || met == STOP_SAMPLES_COUNT || met == STOP_SAMPLE_SETS)
        return e.stop;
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
    if (e.certainty_fault != RSQR_FITS)
        return rsqr_stop(e.certainty_fault, &e.rsqr_seen);
    // It writes once the R-square values are checked, an entry that an output cannot hold last.
    if (e.stop.end == STOP_UNWRITABLE)
        return e.stop;
    return held_only;
}

// What stops a stream that cannot fall back to the held run, after the lines the held run would
// print before its own where the stream knows them: where it read both tables to their ends, the
// report, then the first of the held run's checks that fails, down to an unreadable entry.
run_stop stream_stop(const stream_end &e, char **argv, run_state *st)
{
    const run_stop held_only{STOP_PIPE_HELD, 0, std::to_string(e.nb_snps)};
    if (after_report(e.stop.end)) {
        if (e.rsqr_failed)
            return unreadable(2, e.rsqr_corrupt, argv[3]);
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
    // A CHROM that the header lacks has its own line where the population-based table is the
    // pipe, a run short of memory the held run's line where no plan fitted.
    return e.stop;
}

}  // namespace

run_stop try_streaming(char **argv, run_state *st)
{
    bool once = false;
    if (!streamable(argv, st, &once, &st->held_why))
        return {};
    params_text &params = st->params;
    read_params(st->files.in[3], &params);
    bool method_known = params.method == "DUOPICK" || params.method == "DUOPICK_thresh";
    int kept[2] = {-1, -1};
    if (!params.read_errno && params.maf_ok && method_known) {
        out_file *outs[2] = {&st->files.prob, &st->files.dose};
        stream_job job;
        job.fam_fd = st->files.in[0], job.pop_fd = st->files.in[1], job.fam_path = argv[1], job.pop_path = argv[2];
        struct stat pop, rsqr;
        job.pop_piped = fstat(job.pop_fd, &pop) == 0 && S_ISFIFO(pop.st_mode);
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
        if (e.stop.end == STOP_STREAM_MEMORY)
            st->stream_short = e.stop;
        // A pipe that the stream has read cannot be read again: what the held run would say of
        // it is said now (a finished stream of tables the held run reports on, with the line for
        // what only a held run reports on).
        if (once && !e.untouched) {
            run_stop stop = stream_stop(e, argv, st);
            undo_stream(st, kept);
            return stop;
        }
        st->held_why = held_reason(e, job, argv);
        st->held_for_contigs = e.pop_opened && !e.header_contigs && !e.index_contigs;
    }
    undo_stream(st, kept);
    return {};
}

#include "app/stream.h"

#include <htslib/tbx.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/stream_state.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "orient/orient.h"

namespace {

// The first CHROM of the block that the header's contigs lack, or null: the outputs' header,
// written first, is the held run's only while there is none.
const std::string *contig_missing(const table_identity *head, const std::vector<snp_id> &snps,
                                  std::unordered_set<std::string> *known)
{
    if (known->empty())
        for (const contig_id &c : head->contigs)
            known->insert(c.name);
    for (const snp_id &s : snps)
        if (!known->count(s.chrom))
            return &s.chrom;
    return nullptr;
}

// The CHROMs that an index beside a BGZF VCF names (tabix's and bcftools' CSI or TBI), in the order
// the records first meet them, where the header declares them not: added to head's contigs, as the
// held run's header adds them once it has seen every record. BEAGLE's VCF declares none.
std::vector<std::string> contigs_of_index(const char *path, table_identity *head)
{
    std::vector<std::string> added;
    if (!path)
        return added;
    tbx_t *tbx = tbx_index_load3(path, nullptr, HTS_IDX_SILENT_FAIL);
    if (!tbx)
        return added;
    int n = 0;
    const char **names = tbx_seqnames(tbx, &n);
    std::unordered_set<std::string> declared;
    for (const contig_id &c : head->contigs)
        declared.insert(c.name);
    for (int i = 0; names && i < n; i++)
        if (declared.insert(names[i]).second) {
            added.push_back(names[i]);
            head->contigs.push_back({names[i], -1});
        }
    free(names);
    tbx_destroy(tbx);
    return added;
}

// The R-squares of the block of np records just read from the population-based table, from an
// R-square file of its own read in step: a VCF's records must be the table's, up to REF and ALT
// swapped, as the held run's checks ask. The certainty rule needs a value for every SNP; the
// threshold rule reads none, and takes a file that is shorter or lacks values.
bool rsqr_in_step(const stream_job *job, stream_state *s, int64_t np)
{
    if (job->rsqr_fd < 0)
        return !job->certainty || s->pop.vcf.rsqr_missing < 0;
    if (np == 0)
        return true;
    if (job->rsqr_text) {
        s->rsqr.resize((size_t)np);
        read_rsqr_words(s->rsq_text, np, s->rsqr.data(), &s->rsq_seen);
        s->rsq_read += np;
        return true;
    }
    int64_t nr = read_block(&s->rsq, nullptr, 0, np, &s->rsq_block.snps, &s->rsqr);
    if (nr < 0 || (job->certainty && (nr < np || s->rsq.rsqr_missing >= 0)))
        return false;
    if (nr > 0 && compare_snps(&s->pop_block, &s->rsq_block).first >= 0)
        return false;
    s->rsqr.resize((size_t)np, 0.0f);
    return true;
}

// Once the tables are over, the R-square file must be too, or hold what the held run's method
// accepts of it: read to its end, with a value for every SNP where the certainty rule reads them.
bool rsqr_ends(const stream_job *job, stream_state *s, int64_t nb_snps)
{
    if (job->rsqr_fd < 0)
        return true;
    if (!job->rsqr_text) {
        int64_t more = 0, got;
        while ((got = read_block(&s->rsq, nullptr, 0, 1 << 16, &s->rsq_block.snps, &s->rsqr)) > 0)
            more += got;
        return got == 0 && (!job->certainty || more == 0);
    }
    close_rsqr_words(s->rsq_text, &s->rsq_seen);
    s->rsq_text = nullptr;
    const rsqr_text &r = s->rsq_seen;
    if (r.read_errno || r.shape.nb_lf > INT32_MAX)
        return false;
    return !job->certainty || certainty_rsqr_fault(&r, (int32_t)nb_snps) == RSQR_FITS;
}

// What the loop over the blocks keeps from one block to the next.
struct block_loop {
    int32_t ns = 0;
    int64_t k = 0;                // SNPs a block
    out_file *outs[2] = {};
    int levels[2] = {0, 0};       // of each output's index
    index_order order;
    index_tally tallies[2];
    std::unordered_set<std::string> known;  // the contigs of the header
    // The CHROMs an index beside the population-based table names and its header lacks, and
    // those of them the records have met, in that order.
    std::vector<std::string> added, met;
    std::unordered_set<std::string> to_meet;
};

// Plans the stream, takes its blocks and opens the outputs with the population-based header's
// samples (in the family-based order) and contigs, as the held run writes them; false, the stop
// in end, where it cannot.
bool start_blocks(const stream_job *job, stream_state *s, vcf_target targets[2], block_loop *b, stream_end *end)
{
    stream_plan plan;
    if (!plan_stream(job, s, b->ns, &plan)) {
        end->stop = stream_memory_stop(plan.need, memory_left());
        return false;
    }
    s->block = b->k = plan.block;
    snp_blocks_start(&s->fam, plan.batch);
    snp_blocks_start(&s->pop, plan.batch);
    if (job->rsqr_fd >= 0 && !job->rsqr_text)
        block_reader_start(&s->rsq, plan.batch);
    const int64_t fixed = blocks_memory(b->ns, b->k);
    if (!memory_take(fixed) || !(s->counted += fixed, s->keep = new_writer_keep())) {
        end->stop = {STOP_NO_MEMORY};
        return false;
    }
    const size_t cells = (size_t)(3 * b->k * b->ns);
    s->fam_cells.resize(cells), s->pop_cells.resize(cells);
    s->fam_freq.resize((size_t)b->k), s->pop_freq.resize((size_t)b->k);
    s->fam_flip.resize((size_t)b->k), s->pop_flip.resize((size_t)b->k);
    for (int o = 0; o < 2; o++) {
        if (!(b->outs[o] = job->outs[o]))
            continue;
        vcf_options opt;
        opt.index_path = job->index_paths[o];
        opt.info = job->info;
        if (!open_vcf(b->outs[o], job->kinds[o], &s->pop_head, job->version, job->command, &targets[o], opt)) {
            b->outs[o]->failed = !targets[o].no_memory;
            end->stop = targets[o].no_memory ? run_stop{STOP_BUFFERS} : write_failed(job);
            return false;
        }
        b->levels[o] = index_levels(&s->pop_head, job->kinds[o] == OUT_BCF);
    }
    return true;
}

// Reads the next block of both tables and checks it as the held run's checks would the whole
// tables, in their order: the SNPs read (0 at the end), or -1 with the stop in end; *c gets the
// records' comparison, *pal the palindromic SNPs told apart.
int64_t read_checked_block(const stream_job *job, stream_state *s, block_loop *b, snp_comparison *c,
                           palindrome_calls *pal, stream_end *end)
{
    const int64_t k = b->k;
    run_end &fault = end->stop.end;
    int64_t np = read_snp_block(&s->pop, s->pop_cells.data(), 3 * k, k, &s->pop_block.snps, &s->rsqr), nf = -1;
    if (np >= 0)
        nf = read_snp_block(&s->fam, s->fam_cells.data(), 3 * k, k, &s->fam_block.snps, nullptr);
    if (nf < 0 || np < 0) {
        if (!(nf < 0 && took_stop(job, s->fam.vcf, 0, end)) && !(np < 0 && took_stop(job, s->pop.vcf, 1, end)))
            end->stop = (nf < 0 && s->fam.vcf.no_memory) || (np < 0 && s->pop.vcf.no_memory) ? run_stop{STOP_NO_MEMORY}
                                                                                             : held_only(end);
        return -1;
    }
    s->last[0] = nf, s->last[1] = np;
    // An unreadable entry: the held run's checks of the whole tables come first.
    if (s->fam.vcf.bad_row >= 0 || s->pop.vcf.bad_row >= 0)
        fault = STOP_LOCKSTEP;
    else if (nf != np)
        fault = STOP_SHAPES;
    // A text table carries no records to compare.
    else if ((*c = compare_snps(&s->fam_block, &s->pop_block)).first >= 0)
        fault = STOP_IDENTITIES;
    // The tables' own differences come first, as the held run's checks find them.
    else if (!rsqr_in_step(job, s, np))
        fault = STOP_RSQR_COUNT;
    if (fault != GO_ON || nf == 0)
        return fault != GO_ON ? -1 : 0;
    prob_matrix fam{s->fam_cells.data(), b->ns, (int32_t)(3 * k)}, pop{s->pop_cells.data(), b->ns, (int32_t)(3 * k)};
    call_palindromes(fam, pop, c, pal);
    // Where a pipe cannot be read again, reading on finds it as the held run's checks do.
    if (pal->open >= 0)
        fault = STOP_PALINDROME;
    else if (const std::string *chrom = contig_missing(&s->pop_head, s->pop_block.snps, &b->known))
        end->chrom = *chrom, end->stop = job->pop_piped ? run_stop{STOP_PIPE_CONTIG, 0, *chrom} : held_only(end);
    return fault != GO_ON ? -1 : nf;
}

// Gives each output's index the block's records, where they can have one: counted before they are
// added, and dropped where the records are out of order (the run says so once it is over).
void index_block(stream_state *s, vcf_target targets[2], block_loop *b, stream_end *end)
{
    for (const snp_id &x : s->pop_block.snps) {
        if (b->to_meet.erase(x.chrom))
            b->met.push_back(x.chrom);
        follow_order(&b->order, x);
        for (int o = 0; o < 2; o++)
            if (b->outs[o] && targets[o].index.idx && !index_covers(b->levels[o], x))
                end->stop = held_only(end);
    }
    for (int o = 0; o < 2 && end->stop.end == GO_ON; o++) {
        if (!b->outs[o] || !targets[o].index.idx)
            continue;
        if (!b->order.sorted) {
            drop_index(&targets[o].index);
            end->unindexed[o] = true;
            continue;
        }
        int64_t more = index_memory_more(&s->pop_block, &b->tallies[o]);
        if (!memory_take(more)) {
            end->stop = {STOP_NO_MEMORY};
            return;
        }
        s->counted += more;
        index_next_block(&targets[o].index, &s->pop_block);
    }
}

// Orients the block's nf SNPs, chooses each entry and writes their records; false, the stop in
// end, where an entry cannot be written or an output fails.
bool write_block(const stream_job *job, stream_state *s, const block_loop *b, int64_t nf, stream_end *end)
{
    prob_matrix fam{s->fam_cells.data(), b->ns, (int32_t)(3 * b->k)}, pop{s->pop_cells.data(), b->ns, (int32_t)(3 * b->k)};
    orient_sources(fam, pop, (int32_t)nf, s->fam_freq.data(), s->pop_freq.data(), s->fam_flip.data(),
                   s->pop_flip.data());
    merge_input in{fam, pop, (int32_t)nf, s->fam_freq.data(), s->rsqr.data(), job->maf, s->fam_flip.data(),
                   s->pop_flip.data(), false};
    choice_rule rule;
    prepare_rule(&rule, &in, job->certainty);
    unwritable_entry u;
    write_end w = write_vcf_records(&rule, &s->pop_block, b->outs[0], b->outs[1], &u, s->keep);
    if (w == WRITE_REFUSED) {
        // The held run's checks of the whole tables come before it writes.
        end->stop = {STOP_UNWRITABLE, u.from_pop ? 1 : 0,
                     "SNP " + std::to_string(end->nb_snps + u.snp + 1) + " (" +
                         snp_place(s->pop_block.snps[(size_t)u.snp]) + "), sample " + s->pop_head.samples[(size_t)u.row]};
    } else if (w != ROWS_WRITTEN) {
        end->stop = w == NO_BUFFER_MEMORY ? run_stop{STOP_BUFFERS} : write_failed(job);
    }
    return w == ROWS_WRITTEN;
}

// Streams the blocks of both tables to the outputs until they end or the stream meets what it
// cannot write as the held run would (end->stop); end->nb_snps counts the SNPs written.
void stream_blocks(const stream_job *job, stream_state *s, vcf_target targets[2], stream_end *end)
{
    block_loop b;
    b.ns = (int32_t)s->pop_head.samples.size();
    // Only what the records then meet in that order makes the held run's header.
    b.added = s->index_contigs;
    b.to_meet.insert(b.added.begin(), b.added.end());
    if (!start_blocks(job, s, targets, &b, end))
        return;
    progress_begin("streaming the tables to the outputs", "SNPs", 0);
    for (;;) {
        snp_comparison c;
        palindrome_calls pal;
        int64_t nf = read_checked_block(job, s, &b, &c, &pal, end);
        if (nf <= 0)
            break;
        prob_matrix fam{s->fam_cells.data(), b.ns, (int32_t)(3 * b.k)};
        trade_alleles(fam, c.swapped);
        index_block(s, targets, &b, end);
        if (end->stop.end != GO_ON || !write_block(job, s, &b, nf, end))
            break;
        // Counted once written: a block that is not is counted again where the tables are read on.
        end->pal.nb_swapped += pal.nb_swapped, end->pal.nb_flipped += pal.nb_flipped;
        end->nb_recoded += (int64_t)c.swapped.size();
        end->nb_snps += nf;
        s->last[0] = s->last[1] = 0;
        progress_to(end->nb_snps);
    }
    progress_end();
    if (end->stop.end == GO_ON && !rsqr_ends(job, s, end->nb_snps))
        end->stop = {STOP_RSQR_COUNT};
    if (end->stop.end == GO_ON && b.met != b.added)
        end->stop = held_only(end);  // an index of another file, or of records since moved
    // The blocks go with the run: each index is left with every record it was given, to be saved.
    static const table_identity no_block;
    for (int o = 0; o < 2; o++)
        if (b.outs[o] && targets[o].index.idx)
            index_next_block(&targets[o].index, &no_block);
}

// The held run reads an R-square file of its own whole before its report: one that fails to read
// to its end stops it there, where the tables would not first.
void rsqr_to_end(const stream_job *job, stream_state *s, stream_end *end)
{
    if (job->rsqr_fd < 0)
        return;
    if (job->rsqr_text) {
        // The pairs of every SNP, as the certainty rule reads them, then the rest of the lines.
        if (!s->rsq_text)
            s->rsq_text = open_rsqr_words(job->rsqr_fd);
        int64_t nb_snps = end->cols[0] / 3;
        if (nb_snps > s->rsq_read)
            read_rsqr_words(s->rsq_text, nb_snps - s->rsq_read, nullptr, &s->rsq_seen);
        close_rsqr_words(s->rsq_text, &s->rsq_seen);
        s->rsq_text = nullptr;
        end->rsqr_failed = s->rsq_seen.read_errno != 0, end->rsqr_corrupt = s->rsq_seen.corrupt;
        if (job->certainty && !end->rsqr_failed && s->rsq_seen.shape.nb_lf <= INT32_MAX)
            end->certainty_fault = certainty_rsqr_fault(&s->rsq_seen, (int32_t)nb_snps), end->rsqr_seen = s->rsq_seen;
        return;
    }
    vcf_block_reader &r = s->rsq;
    bool opened = r.v.fp || open_rsqr_block_reader(job->rsqr_fd, &r, &s->rsq_head);
    int64_t got = 0;
    while (opened && (got = read_block(&r, nullptr, 0, 1 << 16, &s->rsq_block.snps, &s->rsqr)) > 0) {
    }
    end->rsqr_failed = (!opened || got < 0) && r.failed, end->rsqr_corrupt = r.corrupt;
}

// What the held run's checks would stop at, in their order, once both tables' headers (and a text
// table's shape) are known: the names of a text table's lines, the samples, the shapes.
run_stop opening_stop(const stream_job *job, const stream_state *s, const stream_end *end)
{
    const std::vector<std::string> &pop = s->pop_head.samples;
    // A table with nothing an entry is read from would read as all missing: the family-based
    // one's first.
    for (int t = 0; t < 2; t++)
        if (!(t ? s->pop : s->fam).text && (t ? s->pop : s->fam).vcf.no_entries)
            return {STOP_NO_ENTRIES, t};
    const std::vector<std::string> &fam = job->fam_text && job->names ? *job->names : s->fam_head.samples;
    if (job->fam_text) {
        if (!job->names)
            return {STOP_TEXT_BESIDE_VCF, 0};
        if ((int64_t)fam.size() != s->fam.txt.lines)
            return named_count_stop((int64_t)fam.size(), 0, s->fam.txt.lines);
    }
    if (pop != fam)
        return {STOP_SAMPLE_SETS, 0, samples_differ_line(fam, input_names[0], pop, input_names[1])};
    if (job->fam_text && (s->fam.txt.lines != (int64_t)pop.size() || s->fam.txt.cols % 3))
        return {STOP_SHAPES};
    return pop.empty() ? held_only(end) : run_stop{};
}

}  // namespace

void release(stream_state *s)
{
    close_snp_blocks(&s->fam);
    close_snp_blocks(&s->pop);
    free_writer_keep(s->keep);
    s->keep = nullptr;
    close_block_reader(&s->rsq);
    if (s->rsq_text)
        close_rsqr_words(s->rsq_text, &s->rsq_seen);
    s->rsq_text = nullptr;
    release_identity(&s->rsq_head);
    release_identity(&s->fam_head);
    release_identity(&s->pop_head);
    memory_give(s->counted);
    s->counted = 0;
}

bool took_stop(const stream_job *job, const vcf_block_reader &r, int t, stream_end *end)
{
    if (!r.stop && !r.failed)
        return false;
    end->stop = r.stop ? run_stop{table_stops[r.stop], t, r.stop_at}
                       : unreadable(t, r.corrupt, t ? job->pop_path : job->fam_path);
    end->from_table = t;
    return true;
}

run_stop held_only(const stream_end *end) { return {STOP_PIPE_HELD, 0, std::to_string(end->nb_snps)}; }

run_stop write_failed(const stream_job *job)
{
    return {job->outs[0] && job->outs[0]->failed ? STOP_WRITE_PROB : STOP_WRITE_DOSE};
}

bool after_report(run_end end)
{
    switch (end) {
    case STOP_NO_ENTRIES:
    case STOP_TEXT_BESIDE_VCF:
    case STOP_SAMPLES_COUNT:
    case STOP_SAMPLE_SETS:
    case STOP_SHAPES:
    case STOP_IDENTITIES:
    case STOP_PALINDROME:
    case STOP_LOCKSTEP:
    case STOP_RSQR_COUNT:
    case STOP_UNWRITABLE:
        return true;
    default:
        return false;
    }
}

stream_end run_streamed(const stream_job *job, vcf_target targets[2])
{
    stream_end end;
    stream_state s;
    const bool own_rsqr = job->rsqr_fd < 0;  // the population-based table gives the R-squares
    // A text table has no names: its lines are the population-based samples, by their number.
    bool opened = open_snp_blocks(job->fam_fd, job->fam_text, &s.fam, &s.fam_head, nullptr, false);
    if (!opened && job->fam_text) {
        // A text table is a file, read in place: nothing has been taken from any pipe.
        end.stop = held_only(&end), end.untouched = true;
        release(&s);
        return end;
    }
    // The population-based samples in the family-based table's order: a VCF's own, or the names
    // that --samples gives a text table's lines.
    const std::vector<std::string> *order = job->fam_text ? job->names : &s.fam_head.samples;
    opened = opened && open_snp_blocks(job->pop_fd, false, &s.pop, &s.pop_head, order, own_rsqr);
    if (opened) {
        end.pop_opened = true;
        end.header_contigs = !s.pop_head.contigs.empty();
        s.index_contigs = contigs_of_index(job->pop_path, &s.pop_head);
        end.index_contigs = !s.index_contigs.empty();
    }
    end.stop = !opened ? held_only(&end) : opening_stop(job, &s, &end);
    if (opened && !own_rsqr && end.stop.end == GO_ON) {
        if (job->rsqr_text)
            s.rsq_text = open_rsqr_words(job->rsqr_fd);
        else if (!open_rsqr_block_reader(job->rsqr_fd, &s.rsq, &s.rsq_head))
            end.stop = held_only(&end);
    }
    // A header that the held reading stops at: the family-based one's first.
    if (end.stop.end == STOP_PIPE_HELD && !took_stop(job, s.fam.vcf, 0, &end))
        took_stop(job, s.pop.vcf, 1, &end);
    if (end.stop.end == GO_ON)
        stream_blocks(job, &s, targets, &end);
    if (job->once && after_report(end.stop.end)) {
        end.rsqr_unread = job->rsqr_fd >= 0 && !job->rsqr_text;
        if (job->certainty && own_rsqr)
            end.rsqr_at = s.pop.vcf.rsqr_why;
        // Each table's block holds its records from the first SNP not written on.
        if (!read_to_ends(job, &s, end.nb_snps, &end))
            end.stop = held_only(&end);
        rsqr_to_end(job, &s, &end);
    }
    if (job->once && end.from_table == 1 && !job->fam_text)
        family_table_first(job, &s, &end);
    // Whatever comes next runs on every thread again.
    pool_limit(0);
    end.nb_samples = (int32_t)s.pop_head.samples.size();
    end.done = end.stop.end == GO_ON;
    release(&s);
    return end;
}

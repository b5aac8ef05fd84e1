#include "app/stream.h"

#include <htslib/hts.h>
#include <htslib/tbx.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "input/identity.h"
#include "input/tables.h"
#include "input/text_blocks.h"
#include "input/vcf_table.h"
#include "input/words.h"
#include "merge/methods.h"
#include "orient/orient.h"

namespace {

// Bytes of one table's block: a block of SNPs takes about this much of each table, whatever the
// number of samples, and at least one block of the writer's SNPs, at most eight a thread: enough
// for every thread to have several, each read and written on all of them.
constexpr int64_t table_block_bytes = 32 << 20, blocks_per_thread = 8;

struct stream_state {
    vcf_block_reader fam, pop, rsq;
    text_block_reader fam_text;
    rsqr_words *rsq_text = nullptr;
    rsqr_text rsq_seen;  // what the text R-square file's reading met
    table_identity fam_head, pop_head, rsq_head, rsq_block;
    std::vector<float> fam_cells, pop_cells, rsqr, fam_freq, pop_freq;
    std::vector<unsigned char> fam_flip, pop_flip;
    table_identity fam_block, pop_block;
    int64_t counted = 0;
};

void release(stream_state *s)
{
    close_block_reader(&s->fam);
    close_block_reader(&s->pop);
    close_block_reader(&s->rsq);
    if (s->rsq_text)
        close_rsqr_words(s->rsq_text, &s->rsq_seen);
    s->rsq_text = nullptr;
    release_identity(&s->rsq_head);
    close_text_blocks(&s->fam_text);
    release_identity(&s->fam_head);
    release_identity(&s->pop_head);
    memory_give(s->counted);
    s->counted = 0;
}

// A header's contigs hold every CHROM of the block: the outputs' header, written first, is the
// held run's only then.
bool contigs_hold(const table_identity *head, const std::vector<snp_id> &snps, std::unordered_set<std::string> *known)
{
    if (known->empty())
        for (const contig_id &c : head->contigs)
            known->insert(c.name);
    for (const snp_id &s : snps)
        if (!known->count(s.chrom))
            return false;
    return true;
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
// swapped, each with its value, as the held run's checks ask.
bool rsqr_in_step(const stream_job *job, stream_state *s, int64_t np)
{
    if (job->rsqr_fd < 0 || np == 0)
        return true;
    if (job->rsqr_text) {
        s->rsqr.resize((size_t)np);
        read_rsqr_words(s->rsq_text, np, s->rsqr.data(), &s->rsq_seen);
        return true;
    }
    return read_block(&s->rsq, nullptr, 0, np, &s->rsq_block.snps, &s->rsqr) == np &&
           compare_snps(&s->pop_block, &s->rsq_block).first < 0;
}

// Once the tables are over, the R-square file must be too, or hold what the held run's method
// accepts of it: a text file's values for every SNP (the certainty rule reads them), read whole.
bool rsqr_ends(const stream_job *job, stream_state *s, int64_t nb_snps)
{
    if (job->rsqr_fd < 0)
        return true;
    if (!job->rsqr_text)
        return read_block(&s->rsq, nullptr, 0, 1, &s->rsq_block.snps, &s->rsqr) == 0;
    close_rsqr_words(s->rsq_text, &s->rsq_seen);
    s->rsq_text = nullptr;
    const rsqr_text &r = s->rsq_seen;
    if (r.read_errno || r.shape.nb_lf > INT32_MAX)
        return false;
    return !job->certainty || certainty_rsqr_fault(&r, (int32_t)nb_snps) == RSQR_FITS;
}

}  // namespace

stream_end run_streamed(const stream_job *job, vcf_target targets[2])
{
    stream_end end;
    stream_state s;
    const bool own_rsqr = job->rsqr_fd < 0;  // the population-based table gives the R-squares
    // A text table has no names: its lines are the population-based samples, by their number.
    bool opened = job->fam_text ? open_text_blocks(job->fam_fd, &s.fam_text) &&
                                      open_block_reader(job->pop_fd, &s.pop, &s.pop_head, nullptr, own_rsqr) &&
                                      s.fam_text.lines == (int64_t)s.pop_head.samples.size() && s.fam_text.cols % 3 == 0
                                : open_block_reader(job->fam_fd, &s.fam, &s.fam_head, nullptr, false) &&
                                      open_block_reader(job->pop_fd, &s.pop, &s.pop_head, &s.fam_head.samples, own_rsqr) &&
                                      s.pop_head.samples == s.fam_head.samples;
    if (opened && !own_rsqr) {
        if (job->rsqr_text)
            s.rsq_text = open_rsqr_words(job->rsqr_fd);
        else
            opened = open_rsqr_block_reader(job->rsqr_fd, &s.rsq, &s.rsq_head);
    }
    if (!opened || s.pop_head.samples.empty()) {
        release(&s);
        return end;
    }
    // Only what the records then meet in that order makes the held run's header.
    std::vector<std::string> added = contigs_of_index(job->pop_path, &s.pop_head), met;
    std::unordered_set<std::string> to_meet(added.begin(), added.end());
    const int32_t ns = (int32_t)s.pop_head.samples.size();
    const int64_t writer_block = vcf_block_snps(ns);
    const int64_t k = writer_block * std::clamp<int64_t>(table_block_bytes / (12 * (int64_t)ns) / writer_block, 1,
                                                         blocks_per_thread * pool_size());
    bool bgzf = job->kinds[0] != OUT_VCF || job->kinds[1] != OUT_VCF;
    s.counted = 2 * 12 * (int64_t)ns * k + 24 * k + vcf_records_memory(ns, (int32_t)k, bgzf);
    if (!memory_take(s.counted)) {
        s.counted = 0;
        release(&s);
        return end;
    }
    s.fam_cells.resize((size_t)(3 * k * ns));
    s.pop_cells.resize((size_t)(3 * k * ns));
    s.fam_freq.resize((size_t)k), s.pop_freq.resize((size_t)k);
    s.fam_flip.resize((size_t)k), s.pop_flip.resize((size_t)k);
    // The outputs are written with the population-based header's samples (in the family-based
    // order) and contigs, as the held run writes them.
    out_file *outs[2] = {job->outs[0], job->outs[1]};
    int levels[2] = {0, 0};
    for (int o = 0; o < 2; o++) {
        if (!outs[o])
            continue;
        vcf_options opt;
        opt.index_path = job->index_paths[o];
        opt.info = job->info;
        if (!open_vcf(outs[o], job->kinds[o], &s.pop_head, job->version, job->command, &targets[o], opt)) {
            release(&s);
            return end;
        }
        levels[o] = index_levels(&s.pop_head, job->kinds[o] == OUT_BCF);
    }
    index_order order;
    std::unordered_set<std::string> known;
    bool given_up = false;
    progress_begin("streaming the tables to the outputs", "SNPs", 0);
    for (;;) {
        int64_t np = read_block(&s.pop, s.pop_cells.data(), 3 * k, k, &s.pop_block.snps, &s.rsqr), nf = np;
        if (job->fam_text) {
            // The text table's SNPs are its first line's fields over three: as many as the records.
            int64_t left = s.fam_text.cols / 3 - end.nb_snps;
            if (np < 0 || np > left || (np == 0 && left > 0) ||
                (np > 0 && !read_text_block(&s.fam_text, s.fam_cells.data(), 3 * k, np)))
                nf = -1;
        } else {
            nf = read_block(&s.fam, s.fam_cells.data(), 3 * k, k, &s.fam_block.snps, nullptr);
        }
        if (nf < 0 || np < 0 || nf != np || !rsqr_in_step(job, &s, np)) {
            given_up = true;
            break;
        }
        if (nf == 0)
            break;
        // A text table carries no records to compare.
        snp_comparison c = job->fam_text ? snp_comparison{} : compare_snps(&s.fam_block, &s.pop_block);
        if (c.first >= 0 || !contigs_hold(&s.pop_head, s.pop_block.snps, &known)) {
            given_up = true;
            break;
        }
        prob_matrix fam{s.fam_cells.data(), ns, (int32_t)(3 * k)}, pop{s.pop_cells.data(), ns, (int32_t)(3 * k)};
        trade_alleles(fam, c.swapped);
        end.nb_recoded += (int64_t)c.swapped.size();
        for (const snp_id &x : s.pop_block.snps) {
            if (to_meet.erase(x.chrom))
                met.push_back(x.chrom);
            follow_order(&order, x);
            for (int o = 0; o < 2; o++)
                if (outs[o] && targets[o].index.idx && !index_covers(levels[o], x))
                    given_up = true;
        }
        if (given_up)
            break;
        for (int o = 0; o < 2 && !given_up; o++) {
            if (!outs[o] || !targets[o].index.idx)
                continue;
            if (!order.sorted) {
                // Records out of order have no index: the run says so once it is over.
                drop_index(&targets[o].index);
                end.unindexed[o] = true;
                continue;
            }
            // What the index takes for this block's records, counted before they are added.
            int64_t more = index_memory(&s.pop_block);
            given_up = !memory_take(more);
            if (!given_up) {
                s.counted += more;
                index_next_block(&targets[o].index, &s.pop_block);
            }
        }
        if (given_up)
            break;
        orient_sources(fam, pop, (int32_t)nf, s.fam_freq.data(), s.pop_freq.data(), s.fam_flip.data(),
                       s.pop_flip.data());
        merge_input in{fam, pop, (int32_t)nf, s.fam_freq.data(), s.rsqr.data(), job->maf, s.fam_flip.data(),
                       s.pop_flip.data(), false};
        choice_rule rule;
        prepare_rule(&rule, &in, job->certainty);
        if (write_vcf_records(&rule, &s.pop_block, outs[0], outs[1]) != ROWS_WRITTEN) {
            given_up = true;
            break;
        }
        end.nb_snps += nf;
        progress_to(end.nb_snps);
    }
    progress_end();
    if (!given_up && !rsqr_ends(job, &s, end.nb_snps))
        given_up = true;
    if (met != added)
        given_up = true;  // an index of another file, or of records since moved
    // The blocks go with the run: each index is left with every record it was given, to be saved.
    static const table_identity no_block;
    for (int o = 0; o < 2; o++)
        if (outs[o] && targets[o].index.idx)
            index_next_block(&targets[o].index, &no_block);
    end.nb_samples = ns;
    end.done = !given_up;
    release(&s);
    return end;
}

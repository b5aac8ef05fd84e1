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
#include "input/words.h"
#include "merge/methods.h"
#include "orient/orient.h"

namespace {

// Bytes of one table's block: a block of SNPs takes about this much of each table, whatever the
// number of samples, and at least one block of the writer's SNPs, at most eight a thread: enough
// for every thread to have several, each read and written on all of them.
constexpr int64_t table_block_bytes = 32 << 20, blocks_per_thread = 8;

struct stream_state {
    snp_block_reader fam, pop;  // the population-based one VCF or BCF
    vcf_block_reader rsq;
    rsqr_words *rsq_text = nullptr;
    rsqr_text rsq_seen;  // what the text R-square file's reading met
    table_identity fam_head, pop_head, rsq_head, rsq_block;
    std::vector<float> fam_cells, pop_cells, rsqr, fam_freq, pop_freq;
    std::vector<unsigned char> fam_flip, pop_flip;
    table_identity fam_block, pop_block;
    int64_t block = 1 << 12;  // SNPs a block
    vcf_writer_keep *keep = nullptr;  // the writer's state, kept from block to block
    int64_t counted = 0;
};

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

// Where reader t's table is one that the held reading stops (r.stop), the stream ends with it.
bool took_stop(const vcf_block_reader &r, int t, stream_end *end)
{
    if (!r.stop)
        return false;
    end->fault = STREAM_TABLE, end->stop_table = t, end->stop = r.stop, end->stop_at = r.stop_at;
    return true;
}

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

// Streams the blocks of both tables to the outputs until they end or the stream meets what it
// cannot write as the held run would (end->fault); end->nb_snps counts the SNPs written.
void stream_blocks(const stream_job *job, stream_state *s, vcf_target targets[2], stream_end *end)
{
    // Only what the records then meet in that order makes the held run's header.
    std::vector<std::string> added = contigs_of_index(job->pop_path, &s->pop_head), met;
    std::unordered_set<std::string> to_meet(added.begin(), added.end());
    const int32_t ns = (int32_t)s->pop_head.samples.size();
    const int64_t writer_block = vcf_block_snps(ns);
    // The writer formats a block of its SNPs a task: as many of them as threads, or a multiple,
    // keep every thread busy to the block's end.
    const int64_t threads = pool_size();
    int64_t m = std::clamp<int64_t>(table_block_bytes / (12 * (int64_t)ns) / writer_block, 1, blocks_per_thread * threads);
    if (m > threads)
        m = (m + threads / 2) / threads * threads;
    const int64_t k = writer_block * m;
    s->block = k;
    bool bgzf = job->kinds[0] != OUT_VCF || job->kinds[1] != OUT_VCF;
    int64_t fixed = 2 * 12 * (int64_t)ns * k + 24 * k + vcf_records_memory(ns, (int32_t)k, bgzf);
    if (!memory_take(fixed)) {
        end->fault = STREAM_MEMORY;
        return;
    }
    s->counted += fixed;
    if (!(s->keep = new_writer_keep())) {
        end->fault = STREAM_MEMORY;
        return;
    }
    s->fam_cells.resize((size_t)(3 * k * ns));
    s->pop_cells.resize((size_t)(3 * k * ns));
    s->fam_freq.resize((size_t)k), s->pop_freq.resize((size_t)k);
    s->fam_flip.resize((size_t)k), s->pop_flip.resize((size_t)k);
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
        if (!open_vcf(outs[o], job->kinds[o], &s->pop_head, job->version, job->command, &targets[o], opt)) {
            end->fault = STREAM_WRITE, end->write = targets[o].no_memory ? NO_BUFFER_MEMORY : WRITE_FAILED;
            return;
        }
        levels[o] = index_levels(&s->pop_head, job->kinds[o] == OUT_BCF);
    }
    index_order order;
    std::unordered_set<std::string> known;
    stream_fault &fault = end->fault;
    progress_begin("streaming the tables to the outputs", "SNPs", 0);
    while (!fault) {
        int64_t np = read_snp_block(&s->pop, s->pop_cells.data(), 3 * k, k, &s->pop_block.snps, &s->rsqr), nf = -1;
        if (np >= 0)
            nf = read_snp_block(&s->fam, s->fam_cells.data(), 3 * k, k, &s->fam_block.snps, nullptr);
        if (nf < 0 || np < 0) {
            if (!(nf < 0 && took_stop(s->fam.vcf, 0, end)) && !(np < 0 && took_stop(s->pop.vcf, 1, end)))
                fault = STREAM_OTHER;
            break;
        }
        if (nf != np) {
            fault = STREAM_LENGTHS;
            break;
        }
        // A text table carries no records to compare.
        snp_comparison c = compare_snps(&s->fam_block, &s->pop_block);
        if (c.first >= 0) {
            fault = STREAM_RECORDS;
            break;
        }
        // The tables' own differences come first, as the held run's checks find them.
        if (!rsqr_in_step(job, s, np)) {
            fault = STREAM_RSQR;
            break;
        }
        if (nf == 0)
            break;
        if (const std::string *chrom = contig_missing(&s->pop_head, s->pop_block.snps, &known)) {
            fault = STREAM_CONTIG, end->chrom = *chrom;
            break;
        }
        prob_matrix fam{s->fam_cells.data(), ns, (int32_t)(3 * k)}, pop{s->pop_cells.data(), ns, (int32_t)(3 * k)};
        trade_alleles(fam, c.swapped);
        end->nb_recoded += (int64_t)c.swapped.size();
        for (const snp_id &x : s->pop_block.snps) {
            if (to_meet.erase(x.chrom))
                met.push_back(x.chrom);
            follow_order(&order, x);
            for (int o = 0; o < 2; o++)
                if (outs[o] && targets[o].index.idx && !index_covers(levels[o], x))
                    fault = STREAM_OTHER;
        }
        for (int o = 0; o < 2 && !fault; o++) {
            if (!outs[o] || !targets[o].index.idx)
                continue;
            if (!order.sorted) {
                // Records out of order have no index: the run says so once it is over.
                drop_index(&targets[o].index);
                end->unindexed[o] = true;
                continue;
            }
            // What the index takes for this block's records, counted before they are added.
            int64_t more = index_memory(&s->pop_block);
            if (!memory_take(more)) {
                fault = STREAM_MEMORY;
                break;
            }
            s->counted += more;
            index_next_block(&targets[o].index, &s->pop_block);
        }
        if (fault)
            break;
        orient_sources(fam, pop, (int32_t)nf, s->fam_freq.data(), s->pop_freq.data(), s->fam_flip.data(),
                       s->pop_flip.data());
        merge_input in{fam, pop, (int32_t)nf, s->fam_freq.data(), s->rsqr.data(), job->maf, s->fam_flip.data(),
                       s->pop_flip.data(), false};
        choice_rule rule;
        prepare_rule(&rule, &in, job->certainty);
        write_end w = write_vcf_records(&rule, &s->pop_block, outs[0], outs[1], nullptr, s->keep);
        if (w != ROWS_WRITTEN) {
            fault = w == WRITE_REFUSED ? STREAM_OTHER : STREAM_WRITE, end->write = w;
            break;
        }
        end->nb_snps += nf;
        progress_to(end->nb_snps);
    }
    progress_end();
    if (!fault && !rsqr_ends(job, s, end->nb_snps))
        fault = STREAM_RSQR;
    if (!fault && met != added)
        fault = STREAM_OTHER;  // an index of another file, or of records since moved
    // The blocks go with the run: each index is left with every record it was given, to be saved.
    static const table_identity no_block;
    for (int o = 0; o < 2; o++)
        if (outs[o] && targets[o].index.idx)
            index_next_block(&targets[o].index, &no_block);
}

// Reads both tables on to their ends without their entries, counting their records and comparing
// those that both have, as the held run's checks count and compare them; where the inputs cannot be
// read again, that is what a table that ends first or a record that differs is reported with. Each
// holds the records of its last block, from its record at on; false where a table cannot be read
// on as a table, and a table that the held reading would stop comes out as STREAM_TABLE.
bool read_to_ends(const stream_job *job, stream_state *s, int64_t k, int64_t at, stream_end *end)
{
    std::vector<snp_id> left[2] = {s->fam_block.snps, s->pop_block.snps}, more;
    int64_t n[2] = {at + (int64_t)left[0].size(), at + (int64_t)left[1].size()};
    int64_t paired = at;  // records compared so far
    bool pairing = !job->fam_text;  // a text table has no records
    snp_block_reader *readers[2] = {&s->fam, &s->pop};
    bool over[2] = {false, false};
    for (;;) {
        if (pairing) {
            int64_t both = (int64_t)std::min(left[0].size(), left[1].size());
            compare_more(left[0].data(), left[1].data(), both, paired, &end->records);
            if (end->records.first >= paired && end->records.first < paired + both)
                for (int t = 0; t < 2; t++)
                    end->first[t] = left[t][(size_t)(end->records.first - paired)];
            paired += both;
            for (int t = 0; t < 2; t++)
                left[t].erase(left[t].begin(), left[t].begin() + both);
            // Once a table has no record left to pair, the other's are only counted.
            pairing = !(over[0] && left[0].empty()) && !(over[1] && left[1].empty());
        }
        if (!pairing)
            left[0].clear(), left[1].clear();
        if (over[0] && over[1])
            break;
        for (int t = 0; t < 2; t++) {
            if (over[t])
                continue;
            int64_t got = read_snp_block(readers[t], nullptr, 0, k, &more, nullptr);
            // A table that the held reading stops is stopped before anything is compared.
            if (got < 0)
                return took_stop(readers[t]->vcf, t, end);
            over[t] = got == 0;
            n[t] += got;
            if (pairing)
                left[t].insert(left[t].end(), more.begin(), more.end());
        }
    }
    for (int t = 0; t < 2; t++)
        snp_blocks_shape(readers[t], t ? &s->pop_head : &s->fam_head, n[t], &end->lines[t], &end->cols[t]);
    return end->cols[0] <= INT32_MAX && end->cols[1] <= INT32_MAX;
}

// The held run reads the family-based table whole before the population-based one: where the
// latter stops, the former's own stop, if it has one, is the run's.
void family_table_first(stream_state *s, stream_end *end)
{
    std::vector<snp_id> snps;
    int64_t got;
    while ((got = read_snp_block(&s->fam, nullptr, 0, 1 << 16, &snps, nullptr)) > 0) {
    }
    if (got < 0 && !took_stop(s->fam.vcf, 0, end))
        end->fault = STREAM_OTHER;
}

}  // namespace

stream_end run_streamed(const stream_job *job, vcf_target targets[2])
{
    stream_end end;
    stream_state s;
    const bool own_rsqr = job->rsqr_fd < 0;  // the population-based table gives the R-squares
    // A text table has no names: its lines are the population-based samples, by their number.
    bool opened = open_snp_blocks(job->fam_fd, job->fam_text, &s.fam, &s.fam_head, nullptr, false);
    if (!opened && job->fam_text) {
        // A text table is a file, read in place: nothing has been taken from any pipe.
        end.fault = STREAM_OTHER, end.untouched = true;
        release(&s);
        return end;
    }
    opened = opened && open_snp_blocks(job->pop_fd, false, &s.pop, &s.pop_head,
                                       job->fam_text ? nullptr : &s.fam_head.samples, own_rsqr);
    end.fault = !opened                                                     ? STREAM_OTHER
                : job->fam_text && (s.fam.txt.lines != (int64_t)s.pop_head.samples.size() || s.fam.txt.cols % 3)
                    ? STREAM_LENGTHS
                : !job->fam_text && s.pop_head.samples != s.fam_head.samples ? STREAM_SAMPLES
                : s.pop_head.samples.empty()                                 ? STREAM_OTHER
                                                                             : STREAM_FINISHED;
    if (opened && !own_rsqr && !end.fault) {
        if (job->rsqr_text)
            s.rsq_text = open_rsqr_words(job->rsqr_fd);
        else if (!open_rsqr_block_reader(job->rsqr_fd, &s.rsq, &s.rsq_head))
            end.fault = STREAM_OTHER;
    }
    // A header that the held reading stops at: the family-based one's first.
    if (end.fault == STREAM_OTHER && !took_stop(s.fam.vcf, 0, &end))
        took_stop(s.pop.vcf, 1, &end);
    if (!end.fault)
        stream_blocks(job, &s, targets, &end);
    if (job->once && end.fault >= STREAM_SAMPLES && end.fault <= STREAM_RSQR) {
        if (end.fault == STREAM_SAMPLES)
            end.samples[0] = s.fam_head.samples, end.samples[1] = s.pop_head.samples;
        // Each table's block holds its records from the first SNP not written on.
        if (!read_to_ends(job, &s, s.block, end.nb_snps, &end))
            end.fault = STREAM_OTHER;
    }
    if (job->once && end.fault == STREAM_TABLE && end.stop_table == 1 && !job->fam_text)
        family_table_first(&s, &end);
    end.nb_samples = (int32_t)s.pop_head.samples.size();
    end.done = end.fault == STREAM_FINISHED;
    release(&s);
    return end;
}

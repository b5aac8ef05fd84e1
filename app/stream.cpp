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
    int64_t last[2] = {0, 0};  // SNPs of each table read into the block that is not written yet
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

// Where reader t's table is one that the held reading stops (r.stop), or cannot read (r.failed),
// the stream ends with it.
bool took_stop(const vcf_block_reader &r, int t, stream_end *end)
{
    if (!r.stop && !r.failed)
        return false;
    end->fault = STREAM_TABLE, end->stop_table = t, end->stop = r.stop, end->stop_at = r.stop_at;
    end->failed = !r.stop, end->corrupt = r.corrupt;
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

// What a stream takes from the memory account once its readers are open: the threads it runs
// on, the SNPs of a block and the largest batch of text or records its VCF readers read at once.
struct stream_plan {
    int threads = 1;
    int64_t block = 0;
    size_t batch = 0;
    int64_t need = 0;  // all of it
};

// Both tables' blocks of k SNPs: three floats of each sample, and the per-SNP state beside them.
int64_t blocks_memory(int32_t ns, int64_t k) { return 2 * 12 * (int64_t)ns * k + 24 * k; }

// The SNPs of a block on the pool as it stands: about table_block_bytes of each table, at least
// one block of the writer's SNPs and at most blocks_per_thread a thread. The writer formats a
// block of its SNPs a task: as many of them as threads, or a multiple, keep every thread busy to
// the block's end.
int64_t block_snps_of(int32_t ns, int64_t most_bytes)
{
    const int64_t writer_block = vcf_block_snps(ns), threads = pool_size();
    int64_t m = std::clamp<int64_t>(most_bytes / (12 * (int64_t)std::max(ns, 1)) / writer_block, 1,
                                    blocks_per_thread * threads);
    if (m > threads)
        m = (m + threads / 2) / threads * threads;
    return writer_block * m;
}

// What plan p takes from here on, on the pool as it stands: the blocks, the writer's buffers
// (which it takes as it writes), each VCF reader's batches and decoding threads.
int64_t plan_need(const stream_job *job, const stream_state *s, int32_t ns, const stream_plan &p)
{
    bool bgzf = job->kinds[0] != OUT_VCF || job->kinds[1] != OUT_VCF;
    int64_t readers = snp_blocks_memory(&s->fam, p.batch) + snp_blocks_memory(&s->pop, p.batch);
    if (job->rsqr_fd >= 0 && !job->rsqr_text)
        readers += block_reader_memory(&s->rsq, p.batch);
    return blocks_memory(ns, p.block) + vcf_records_memory(ns, (int32_t)p.block, bgzf) + readers;
}

// The plan that fits in the memory left with the most threads, then the largest blocks and
// batches: a job short of memory runs on fewer threads, then with smaller blocks, before it gives
// up. The pool is left limited to the plan's threads. False where even one thread's smallest
// plan does not fit: *p is that plan, the pool limited to one thread.
bool plan_stream(const stream_job *job, const stream_state *s, int32_t ns, stream_plan *p)
{
    pool_limit(0);
    const int all = pool_size();
    const int64_t left = memory_left();
    for (int t = all; t >= 1; t--) {
        pool_limit(t);
        // Blocks too small to keep every thread busy, or batches of a few records, cost more than
        // the threads give: the smallest shape is one thread's alone.
        const struct {
            int64_t block_bytes;
            size_t batch;
        } shapes[] = {{table_block_bytes, batch_bytes}, {table_block_bytes / 4, batch_bytes / 4}, {0, first_batch_bytes}};
        for (const auto &shape : shapes) {
            if (shape.block_bytes == 0 && t > 1)
                continue;
            p->threads = t;
            p->block = block_snps_of(ns, shape.block_bytes);
            p->batch = shape.batch;
            p->need = plan_need(job, s, ns, *p);
            if (p->need <= left)
                return true;
        }
    }
    return false;
}

// Streams the blocks of both tables to the outputs until they end or the stream meets what it
// cannot write as the held run would (end->fault); end->nb_snps counts the SNPs written.
void stream_blocks(const stream_job *job, stream_state *s, vcf_target targets[2], stream_end *end)
{
    // Only what the records then meet in that order makes the held run's header.
    std::vector<std::string> added = contigs_of_index(job->pop_path, &s->pop_head), met;
    std::unordered_set<std::string> to_meet(added.begin(), added.end());
    const int32_t ns = (int32_t)s->pop_head.samples.size();
    stream_plan plan;
    if (!plan_stream(job, s, ns, &plan)) {
        end->fault = STREAM_MEMORY, end->short_need = plan.need, end->short_left = memory_left();
        return;
    }
    const int64_t k = plan.block;
    s->block = k;
    snp_blocks_start(&s->fam, plan.batch);
    snp_blocks_start(&s->pop, plan.batch);
    if (job->rsqr_fd >= 0 && !job->rsqr_text)
        block_reader_start(&s->rsq, plan.batch);
    const int64_t fixed = blocks_memory(ns, k);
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
    index_tally tallies[2];
    std::unordered_set<std::string> known;
    stream_fault &fault = end->fault;
    progress_begin("streaming the tables to the outputs", "SNPs", 0);
    while (!fault) {
        int64_t np = read_snp_block(&s->pop, s->pop_cells.data(), 3 * k, k, &s->pop_block.snps, &s->rsqr), nf = -1;
        if (np >= 0)
            nf = read_snp_block(&s->fam, s->fam_cells.data(), 3 * k, k, &s->fam_block.snps, nullptr);
        if (nf < 0 || np < 0) {
            if (!(nf < 0 && took_stop(s->fam.vcf, 0, end)) && !(np < 0 && took_stop(s->pop.vcf, 1, end)))
                fault = (nf < 0 && s->fam.vcf.no_memory) || (np < 0 && s->pop.vcf.no_memory) ? STREAM_MEMORY
                                                                                             : STREAM_OTHER;
            break;
        }
        s->last[0] = nf, s->last[1] = np;
        // An unreadable entry: the held run's checks of the whole tables come first.
        if (s->fam.vcf.bad_row >= 0 || s->pop.vcf.bad_row >= 0) {
            fault = STREAM_ENTRY;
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
        prob_matrix fam{s->fam_cells.data(), ns, (int32_t)(3 * k)}, pop{s->pop_cells.data(), ns, (int32_t)(3 * k)};
        palindrome_calls pal;
        call_palindromes(fam, pop, &c, &pal);
        if (pal.open >= 0) {
            // Where a pipe cannot be read again, reading on finds it as the held run's checks do.
            fault = STREAM_PALINDROME;
            break;
        }
        if (const std::string *chrom = contig_missing(&s->pop_head, s->pop_block.snps, &known)) {
            fault = STREAM_CONTIG, end->chrom = *chrom;
            break;
        }
        trade_alleles(fam, c.swapped);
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
            int64_t more = index_memory_more(&s->pop_block, &tallies[o]);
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
        unwritable_entry u;
        write_end w = write_vcf_records(&rule, &s->pop_block, outs[0], outs[1], &u, s->keep);
        if (w == WRITE_REFUSED) {
            // The held run's checks of the whole tables come before it writes.
            fault = STREAM_UNWRITABLE, end->unwritable_pop = u.from_pop;
            end->unwritable_at = "SNP " + std::to_string(end->nb_snps + u.snp + 1) + " (" +
                                 snp_place(s->pop_block.snps[(size_t)u.snp]) + "), sample " +
                                 s->pop_head.samples[(size_t)u.row];
            break;
        }
        if (w != ROWS_WRITTEN) {
            fault = STREAM_WRITE, end->write = w;
            break;
        }
        // Counted once written: a block that is not is counted again where the tables are read on.
        end->pal.nb_swapped += pal.nb_swapped, end->pal.nb_flipped += pal.nb_flipped;
        end->nb_recoded += (int64_t)c.swapped.size();
        end->nb_snps += nf;
        s->last[0] = s->last[1] = 0;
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

// Rows to read a table's entries into where nothing is written: blocks of about 4 MiB of a table.
struct scan_cells {
    std::vector<float> cells[2];
    int64_t k = 0, counted = 0;
};

bool make_scan(int32_t ns, scan_cells *c)
{
    c->k = std::max<int64_t>(1, (4 << 20) / (12 * (int64_t)std::max(ns, 1)));
    int64_t bytes = 2 * 12 * (int64_t)std::max(ns, 1) * c->k;
    if (!memory_take(bytes))
        return false;
    c->counted = bytes;
    for (std::vector<float> &v : c->cells)
        v.resize((size_t)(3 * c->k * std::max(ns, 1)));
    return true;
}

void drop_scan(scan_cells *c)
{
    for (std::vector<float> &v : c->cells)
        std::vector<float>().swap(v);
    memory_give(c->counted);
    c->counted = 0;
}

// Adds one step of both tables' records (the same SNPs of each, `both` of them, the first being
// SNP at) to what the held run's checks would find: the first record that differs, else the
// palindromic SNPs told apart by the entries in fam and pop, and the SNPs re-coded.
void check_step(const std::vector<snp_id> *snps, int64_t both, int64_t at, prob_matrix fam, prob_matrix pop,
                stream_end *end)
{
    snp_comparison c;
    compare_more(snps[0].data(), snps[1].data(), both, 0, &c);
    snp_comparison &all = end->records;
    if (all.first < 0 && c.first >= 0) {
        all.first = at + c.first;
        for (int t = 0; t < 2; t++)
            end->first[t] = snps[t][(size_t)c.first];
    }
    all.in_position += c.in_position, all.other_strand += c.other_strand, all.in_alleles += c.in_alleles;
    if (all.first >= 0 || end->pal.open >= 0)
        return;
    palindrome_calls pal;
    call_palindromes(fam, pop, &c, &pal);
    if (pal.open >= 0) {
        end->pal.open = at + pal.open, end->pal.open_present = pal.open_present;
        end->pal.open_freq[0] = pal.open_freq[0], end->pal.open_freq[1] = pal.open_freq[1];
        for (int t = 0; t < 2; t++)
            end->pal_at[t] = snps[t][(size_t)pal.open];
        return;
    }
    end->pal.nb_swapped += pal.nb_swapped, end->pal.nb_flipped += pal.nb_flipped;
    end->nb_recoded += (int64_t)c.swapped.size();
}

// Reads both tables on to their ends with their entries, as the held run's checks see them, where
// the inputs cannot be read again: each table's records counted, those both have compared, the
// palindromic SNPs told apart, a table that the held reading stops found (STREAM_TABLE, true) and
// each table's first unreadable entry noted by its reader. The block that the stream stopped at,
// where it read it from both tables (s->last), comes first. False where a table cannot be read on
// as a table, or its counts are over what they hold.
bool read_to_ends(const stream_job *job, stream_state *s, int64_t at, stream_end *end)
{
    const int32_t ns = (int32_t)s->pop_head.samples.size();
    scan_cells sc;
    if (!make_scan(ns, &sc))
        return false;
    snp_block_reader *readers[2] = {&s->fam, &s->pop};
    std::vector<snp_id> snps[2] = {s->fam_block.snps, s->pop_block.snps};
    std::vector<float> rsqr;
    int64_t step[2] = {s->last[0], s->last[1]}, n[2] = {at, at};
    float *cells[2] = {s->fam_cells.data(), s->pop_cells.data()};
    int64_t stride = 3 * s->block;
    bool over[2] = {false, false}, paired = true, ok = true, read_now = step[0] == 0 && step[1] == 0;
    while (ok) {
        if (read_now) {
            for (int t = 0; t < 2; t++) {
                step[t] = 0;
                if (over[t])
                    continue;
                step[t] = read_snp_block(readers[t], sc.cells[t].data(), 3 * sc.k, sc.k, &snps[t], t ? &rsqr : nullptr);
                if (step[t] < 0 && t == 0 && job->fam_text) {
                    // A word that is not a number: the held run names its line, which is not known here.
                    end->text_bad = true, over[0] = true, step[0] = 0;
                    continue;
                }
                if (step[t] < 0) {
                    ok = took_stop(readers[t]->vcf, t, end);
                    break;
                }
                over[t] = step[t] == 0;
            }
            cells[0] = sc.cells[0].data(), cells[1] = sc.cells[1].data(), stride = 3 * sc.k;
        }
        if (!ok || end->fault == STREAM_TABLE)
            break;
        read_now = true;
        // A text table has no records to compare; once a table has ended, the other's are counted.
        if (paired && !job->fam_text)
            check_step(snps, std::min(step[0], step[1]), n[1], {cells[0], ns, (int32_t)stride},
                       {cells[1], ns, (int32_t)stride}, end);
        paired = paired && step[0] == step[1];
        n[0] += step[0], n[1] += step[1];
        if (over[0] && over[1])
            break;
    }
    drop_scan(&sc);
    if (!ok || end->fault == STREAM_TABLE)
        return ok;
    for (int t = 0; t < 2; t++) {
        snp_blocks_shape(readers[t], t ? &s->pop_head : &s->fam_head, n[t], &end->lines[t], &end->cols[t]);
        const vcf_block_reader &r = readers[t]->vcf;
        const std::vector<std::string> &names = (t ? s->pop_head : s->fam_head).samples;
        if (!readers[t]->text && r.bad_row >= 0 && r.bad_row < (int64_t)names.size())
            end->bad[t] = {r.bad_row, r.bad_record, "SNP " + std::to_string(r.bad_record + 1) + " (" + r.bad_place +
                                                        "), sample " + names[(size_t)r.bad_row]};
    }
    return end->cols[0] <= INT32_MAX && end->cols[1] <= INT32_MAX;
}

// The held run reads the family-based table whole before the population-based one: where the
// latter stops, the former's own stop, if it has one, is the run's.
void family_table_first(stream_state *s, stream_end *end)
{
    std::vector<snp_id> snps;
    scan_cells sc;
    if (!make_scan((int32_t)s->fam_head.samples.size(), &sc)) {
        end->fault = STREAM_OTHER;
        return;
    }
    int64_t got;
    while ((got = read_snp_block(&s->fam, sc.cells[0].data(), 3 * sc.k, sc.k, &snps, nullptr)) > 0) {
    }
    drop_scan(&sc);
    if (got < 0 && !took_stop(s->fam.vcf, 0, end))
        end->fault = STREAM_OTHER;
}

// What the held run's checks would stop at, in their order, once both tables' headers (and a text
// table's shape) are known: the names of a text table's lines, the samples, the shapes.
stream_fault opening_fault(const stream_job *job, const stream_state *s)
{
    const std::vector<std::string> &pop = s->pop_head.samples;
    if (job->fam_text) {
        if (!job->names)
            return STREAM_UNNAMED;
        if ((int64_t)job->names->size() != s->fam.txt.lines)
            return STREAM_NAMED_COUNT;
        if (pop != *job->names)
            return STREAM_SAMPLES;
        if (s->fam.txt.lines != (int64_t)pop.size() || s->fam.txt.cols % 3)
            return STREAM_LENGTHS;
    } else if (pop != s->fam_head.samples) {
        return STREAM_SAMPLES;
    }
    return pop.empty() ? STREAM_OTHER : STREAM_FINISHED;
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
    // The population-based samples in the family-based table's order: a VCF's own, or the names
    // that --samples gives a text table's lines.
    const std::vector<std::string> *order = job->fam_text ? job->names : &s.fam_head.samples;
    opened = opened && open_snp_blocks(job->pop_fd, false, &s.pop, &s.pop_head, order, own_rsqr);
    end.fault = !opened ? STREAM_OTHER : opening_fault(job, &s);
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
    if (job->once && end.fault >= STREAM_UNNAMED && end.fault <= STREAM_UNWRITABLE) {
        if (end.fault == STREAM_SAMPLES)
            end.samples[0] = *order, end.samples[1] = s.pop_head.samples;
        end.named = job->names ? (int64_t)job->names->size() : 0;
        end.rsqr_unread = job->rsqr_fd >= 0 && !job->rsqr_text;
        end.rsqr_open = job->certainty && job->rsqr_fd >= 0;
        if (job->certainty && own_rsqr)
            end.rsqr_at = s.pop.vcf.rsqr_why;
        // Each table's block holds its records from the first SNP not written on.
        if (!read_to_ends(job, &s, end.nb_snps, &end))
            end.fault = STREAM_OTHER;
    }
    if (job->once && end.fault == STREAM_TABLE && end.stop_table == 1 && !job->fam_text)
        family_table_first(&s, &end);
    // Whatever comes next runs on every thread again.
    pool_limit(0);
    end.nb_samples = (int32_t)s.pop_head.samples.size();
    end.done = end.fault == STREAM_FINISHED;
    release(&s);
    return end;
}

#include "app/stream_state.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/memory.h"

namespace {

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

}  // namespace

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
                    ok = took_stop(job, readers[t]->vcf, t, end);
                    break;
                }
                over[t] = step[t] == 0;
            }
            cells[0] = sc.cells[0].data(), cells[1] = sc.cells[1].data(), stride = 3 * sc.k;
        }
        if (!ok || end->from_table >= 0)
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
    if (!ok || end->from_table >= 0)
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

void family_table_first(const stream_job *job, stream_state *s, stream_end *end)
{
    std::vector<snp_id> snps;
    scan_cells sc;
    if (!make_scan((int32_t)s->fam_head.samples.size(), &sc)) {
        end->stop = held_only(end);
        return;
    }
    int64_t got;
    while ((got = read_snp_block(&s->fam, sc.cells[0].data(), 3 * sc.k, sc.k, &snps, nullptr)) > 0) {
    }
    drop_scan(&sc);
    if (got < 0 && !took_stop(job, s->fam.vcf, 0, end))
        end->stop = held_only(end);
}

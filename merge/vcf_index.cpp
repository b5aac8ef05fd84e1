#include "merge/vcf_index.h"

#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "input/bgzf_blocks.h"

namespace {

constexpr int min_shift = 14;  // bins of 16 kb at the finest, as bcftools index makes them
constexpr int64_t end_margin = 256;  // beyond the longest end, as htslib leaves room

// Where a record ends, as an index bins it: its POS and REF's length, 0-based.
int64_t record_end(const snp_id &s) { return s.pos - 1 + (int64_t)s.ref.size(); }

}  // namespace

// The bin levels that hold every record: those of a contig as long as the longest the header
// declares (2^31 - 1 where it declares none, as htslib takes it), and of any record past that.
// A BGZF VCF's index starts from tabix's own number of levels, a BCF's from none.
int index_levels(const table_identity *id, bool bcf)
{
    int64_t longest = 0;
    for (const contig_id &c : id->contigs)
        longest = std::max(longest, c.length);
    if (longest <= 0)
        longest = ((int64_t)1 << 31) - 1;
    for (const snp_id &s : id->snps)
        longest = std::max(longest, record_end(s));
    longest += end_margin;
    int levels = bcf ? 0 : (TBX_MAX_SHIFT - min_shift + 2) / 3;
    for (int64_t reach = (int64_t)1 << (min_shift + 3 * levels); longest > reach; reach <<= 3)
        levels++;
    return levels;
}

bool index_covers(int levels, const snp_id &s) { return record_end(s) + end_margin <= (int64_t)1 << (min_shift + 3 * levels); }

namespace {

// The meta data tabix keeps in a VCF's index, even a CSI one: the columns of CHROM and POS, the
// header's mark; the CHROM names follow, as each is first met.
bool set_vcf_meta(hts_idx_t *idx)
{
    const int32_t conf[7] = {TBX_VCF, 1, 2, 0, '#', 0, 0};
    uint8_t meta[sizeof conf];
    for (size_t i = 0; i < 7; i++)
        for (size_t b = 0; b < 4; b++)
            meta[4 * i + b] = (uint8_t)((uint32_t)conf[i] >> (8 * b));
    return hts_idx_set_meta(idx, sizeof meta, meta, 1) == 0;
}

// The index's id of SNP j's CHROM, a new one where it differs from the SNP before.
int chrom_tid(vcf_index *x, int64_t j)
{
    const snp_id &s = x->id->snps[(size_t)j];
    if (x->tid >= 0 && x->chrom == s.chrom)
        return x->tid;
    x->chrom = s.chrom;
    if (x->bcf)
        return bcf_hdr_name2id(x->hdr, s.chrom.c_str());
    return hts_idx_tbi_name(x->idx, x->nb_chroms++, s.chrom.c_str());
}

}  // namespace

void follow_order(index_order *o, const snp_id &s)
{
    if (o->any && s.chrom == o->chrom) {
        o->sorted = o->sorted && s.pos >= o->pos;
    } else {
        if (o->any)
            o->ended.insert(o->chrom);
        o->sorted = o->sorted && !o->ended.count(s.chrom);
        o->chrom = s.chrom;
    }
    o->pos = s.pos;
    o->any = true;
}

bool snps_indexable(const table_identity *id)
{
    index_order o;
    for (size_t j = 0; j < id->snps.size() && o.sorted; j++)
        follow_order(&o, id->snps[j]);
    return o.sorted;
}

int64_t index_memory(const table_identity *id)
{
    index_tally t;
    return index_memory_more(id, &t);
}

int64_t index_memory_more(const table_identity *block, index_tally *t)
{
    int64_t bytes = t->started ? 0 : 4096;
    t->started = true;
    for (const snp_id &s : block->snps) {
        int64_t window = record_end(s) >> min_shift;
        if (!t->in_chrom || t->chrom != s.chrom) {
            // Its name, and its linear index's first window.
            bytes += 8 + (int64_t)s.chrom.size() + 1;
            t->in_chrom = true, t->chrom = s.chrom, t->chrom_end = 0, t->last = -1;
        }
        // The linear index reaches to the farthest window.
        if (window > t->chrom_end) {
            bytes += 8 * (window - t->chrom_end);
            t->chrom_end = window;
        }
        // A record in another window than the last one's opens a bin and a chunk, at worst.
        if (window != t->last)
            bytes += 96;
        t->last = window;
    }
    return bytes;
}

bool start_index(vcf_index *x, const table_identity *id, const bcf_hdr_t *hdr, bool bcf, uint64_t header_bytes)
{
    x->id = id;
    x->hdr = hdr;
    x->bcf = bcf;
    x->written = header_bytes;
    x->next_snp = 0;
    x->tid = -1;
    x->nb_chroms = 0;
    x->failed = false;
    int nb_contigs = bcf ? hdr->n[BCF_DT_CTG] : 0;
    x->idx = hts_idx_init(nb_contigs, HTS_FMT_CSI, header_bytes << 16, min_shift, index_levels(id, bcf));
    if (x->idx && (bcf || set_vcf_meta(x->idx)))
        return true;
    drop_index(x);
    return false;
}

void index_next_block(vcf_index *x, const table_identity *block)
{
    x->id = block;
    x->next_snp = 0;
}

bool mark_record(text_buf *marks, size_t len)
{
    if (len > UINT32_MAX)
        return false;
    reserve_more(marks, sizeof(uint32_t));
    if (marks->cap - marks->len >= sizeof(uint32_t)) {
        uint32_t l = (uint32_t)len;
        memcpy(marks->data + marks->len, &l, sizeof l);
        marks->len += sizeof l;
    }
    return true;
}

void index_blocks(vcf_index *x, const char *p, size_t n, const char *marks, size_t nb_marks)
{
    uint64_t start = x->written;
    x->written += n;
    if (!x->idx || x->failed)
        return;
    // Each record ends in the block that holds its last byte, or, ending that block, at the start
    // of the next: where the next record starts, as htslib's own writer tells it.
    const unsigned char *q = (const unsigned char *)p, *end = q + n;
    uint64_t addr = start, u0 = 0, u1 = 0, r = 0;
    size_t bsize = 0;
    for (size_t m = 0; m + sizeof(uint32_t) <= nb_marks; m += sizeof(uint32_t)) {
        uint32_t len;
        memcpy(&len, marks + m, sizeof len);
        r += len;
        while (u1 < r) {
            q += bsize;
            addr += bsize;
            int64_t b = bgzf_block_bytes(q, (size_t)(end - q));
            if (b < 26 || (bsize = (size_t)b) > (size_t)(end - q)) {
                x->failed = true;
                return;
            }
            u0 = u1;
            u1 += bgzf_le32(q + bsize - 4);
        }
        uint64_t voffset = r == u1 ? (addr + bsize) << 16 : addr << 16 | (r - u0);
        int64_t j = x->next_snp++;
        if (j >= (int64_t)x->id->snps.size()) {
            x->failed = true;
            return;
        }
        const snp_id &s = x->id->snps[(size_t)j];
        int tid = chrom_tid(x, j);
        x->tid = tid;
        hts_pos_t beg = s.pos - 1, stop = record_end(s);
        if (tid < 0 || hts_idx_push(x->idx, tid, beg, stop, voffset, 1) != 0) {
            x->failed = true;
            return;
        }
    }
}

bool save_index(vcf_index *x)
{
    bool ok = x->idx && !x->failed && x->next_snp == (int64_t)x->id->snps.size() &&
              hts_idx_finish(x->idx, x->written << 16) == 0 &&
              hts_idx_save_as(x->idx, nullptr, x->path.c_str(), HTS_FMT_CSI) == 0;
    drop_index(x);
    return ok;
}

void drop_index(vcf_index *x)
{
    if (x->idx)
        hts_idx_destroy(x->idx);
    x->idx = nullptr;
}

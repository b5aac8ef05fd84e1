#include "merge/vcf_records.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "input/table_types.h"
#include "input/vcf_reader.h"
#include "merge/bgzf_stages.h"
#include "merge/format.h"

namespace {

bool ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && memcmp(s + n - m, tail, m) == 0;
}

// Header values come from file names and input headers: a line feed would end the line early.
std::string one_line(const std::string &s)
{
    std::string t = s;
    for (char &c : t)
        if ((unsigned char)c < 32)
            c = '_';
    return t;
}

bool add_header_line(bcf_hdr_t *h, const std::string &line) { return bcf_hdr_append(h, line.c_str()) == 0; }

// The header lines of the records' INFO.
bool add_info_lines(bcf_hdr_t *h)
{
    bool ok = add_header_line(h, "##INFO=<ID=AF,Number=A,Type=Float,Description=\"ALT allele frequency: the sum of "
                                  "DS over twice the number of present entries\">");
    ok = ok && add_header_line(h, "##INFO=<ID=MAF,Number=1,Type=Float,Description=\"Minor allele frequency, min(AF, "
                                  "1 - AF)\">");
    ok = ok && add_header_line(h, "##INFO=<ID=R2,Number=1,Type=Float,Description=\"Estimated imputation accuracy "
                                  "(MaCH r2): the variance of DS over the present entries, over 2 AF (1 - AF)\">");
    ok = ok && add_header_line(h, "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage r2 as BEAGLE estimates it: "
                                  "(S(d2) - S(d)2/n) / (S(P(RA) + 4 P(AA)) - S(d)2/n), d the DS of n present entries\">");
    ok = ok && add_header_line(h, "##INFO=<ID=FAM_SHARE,Number=1,Type=Float,Description=\"Fraction of the present "
                                  "entries taken from the family-based table\">");
    return ok;
}

bool build_header(bcf_hdr_t *h, const table_identity *id, const std::string &version, const std::string &command,
                  bool info)
{
    bool ok = add_header_line(h, "##DUOPICK_version=" + one_line(version));
    ok = ok && add_header_line(h, "##DUOPICK_command=" + one_line(command));
    // The contigs the input declares, then any CHROM it uses without declaring (BEAGLE declares
    // none): readers warn about a record on a contig the header lacks.
    std::unordered_set<std::string> declared;
    for (const contig_id &c : id->contigs)
        if (declared.insert(c.name).second)
            ok = ok && add_header_line(h, "##contig=<ID=" + one_line(c.name) +
                                              (c.length >= 0 ? ",length=" + std::to_string(c.length) : "") + ">");
    for (const snp_id &s : id->snps)
        if (declared.insert(s.chrom).second)
            ok = ok && add_header_line(h, "##contig=<ID=" + one_line(s.chrom) + ">");
    // Each record's quality and frequency, from its entries as written, so that a reader of the file
    // can compute them again; the association tools read R2 (SAIGE, plink2) and DR2 (BEAGLE's).
    ok = ok && (!info || add_info_lines(h));
    ok = ok && add_header_line(h, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
    ok = ok && add_header_line(h, "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Expected ALT allele count, "
                                  "P(REF/ALT) + 2 P(ALT/ALT)\">");
    ok = ok && add_header_line(h, "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities "
                                  "P(REF/REF), P(REF/ALT), P(ALT/ALT)\">");
    for (const std::string &s : id->samples)
        ok = ok && bcf_hdr_add_sample(h, s.c_str()) == 0;
    return ok && bcf_hdr_sync(h) == 0;
}

// A plain VCF's text goes to htslib as it is: every chunk ends in a line feed.
bool vcf_sink(void *ctx, const char *p, size_t n)
{
    vcf_target *t = (vcf_target *)ctx;
    kstring_t ks = {n, n, (char *)p};
    return vcf_write_line(t->fp, &ks) == 0;
}

// A BGZF VCF's or BCF's records arrive as whole BGZF blocks, compressed by the threads that
// formatted them.
bool bgzf_sink(void *ctx, const char *p, size_t n)
{
    vcf_target *t = (vcf_target *)ctx;
    return bgzf_raw_write(t->fp->fp.bgzf, p, n) == (ssize_t)n;
}

// Each task's blocks, once written, with the lengths of the records in them: the index's entries.
void index_note(void *ctx, const char *p, size_t n, const char *marks, size_t nb_marks)
{
    index_blocks(&((vcf_target *)ctx)->index, p, n, marks, nb_marks);
}

bool discard(void *, const char *, size_t) { return true; }

void put_text(text_buf *b, const char *s, size_t n)
{
    reserve_more(b, n + 1);
    // A buffer that could not grow is thrown away, and may have less room than a long field.
    if (b->cap - b->len < n + 1)
        return;
    memcpy(b->data + b->len, s, n);
    b->len += n;
}

void put_text(text_buf *b, const std::string &s) { put_text(b, s.data(), s.size()); }

void put_text(text_buf *b, const char *s) { put_text(b, s, strlen(s)); }

// What a VCF output writes for v with D decimals, where v is not from 0 to 1 (or, not a
// probability, above 0): 0 where it prints as -0.000; else v, *bad when it is a probability.
template <int D> [[gnu::noinline]] double written_slowly(double v, bool probability, bool *bad)
{
    if (v == 0)
        return 0.0;  // -0.0 too
    char t[max_fixed_len + 1];
    char *e = put_fixed_d<D>(t, v);
    bool zero = true, one = t[0] == '1' && t[1] == '.';
    for (const char *c = t; c < e; c++) {
        zero = zero && (*c == '-' || *c == '0' || *c == '.');
        one = one && (c < t + 2 || *c == '0');
    }
    if (zero)
        return 0.0;
    if (probability && (t[0] != '0' || std::signbit(v)) && !one)
        *bad = true;
    return v;
}

// v as a VCF output writes it with D decimals: a value that prints as -0.000 is 0, and is written
// so; a probability that prints below 0 or above 1 (a text table's -9 for missing, say) is one no
// VCF can hold, and sets *bad.
template <int D> [[gnu::always_inline]] inline double as_written(double v, bool probability, bool *bad)
{
    if (v > 0 && (v <= 1 || !probability)) [[likely]]
        return v;
    return written_slowly<D>(v, probability, bad);
}

// What a record's INFO is computed from: its present entries as written, each number in units of
// the last decimal printed (exact integers, whatever the order they are added in).
struct record_sums {
    int64_t n = 0, from_fam = 0;  // present entries, those of the family-based table
    int64_t d = 0, d2 = 0;        // their DS, and its square (in units squared)
    int64_t e2 = 0;               // their P(RA) + 4 P(AA), the expected square of the dosage
};

// v in units of its last decimal as a VCF writes it, without writing it.
template <int D> int64_t units_of(double v)
{
    char t[max_fixed_len + 2];
    int64_t k;
    put_fixed_units<D>(t, v, &k);
    return k;
}

// One entry, as stored (the input's coding); its missing mark is that coding's p0. *bad when a
// probability of it cannot be written; a present one is added to *sums, unless that is null (its
// record's sums known already, from the other output).
template <int D> char *put_entry(char *out, const float *e, bool with_gp, bool *bad, record_sums *sums, bool fam)
{
    if (!e || e[0] == MISSING_PROB) {
        memcpy(out, "./.:.:.", 8);
        return out + (with_gp ? 7 : 5);
    }
    bool unwritable = false;
    double p0 = as_written<D>(e[0], true, &unwritable), p1 = as_written<D>(e[1], true, &unwritable),
           p2 = as_written<D>(e[2], true, &unwritable);
    *bad = *bad || unwritable;
    // The most likely genotype; a tie goes to the first of the tied.
    const char *gt = p0 >= p1 && p0 >= p2 ? "0/0" : p1 >= p2 ? "0/1" : "1/1";
    memcpy(out, gt, 3);
    out[3] = ':';
    // Each number as the text outputs write it, its trailing space then taken by the separator
    // that follows (or dropped, for the last).
    // The expected ALT count p1 + 2·p2 is the dosage of the entry read from its other end.
    int64_t d, u1 = 0, u2 = 0;
    out = put_fixed_units<D>(out + 4, as_written<D>(dosage(e[2], e[1]), false, bad), &d);
    // An entry that cannot be written refuses its output, and its numbers may lie beyond what the
    // sums hold: it is left out of them.
    bool add = sums && !unwritable;
    char *end;
    if (with_gp) {
        out[-1] = ':';
        out = put_fixed_spaced<D>(out, p0);
        out[-1] = ',';
        out = put_fixed_units<D>(out, p1, &u1);
        out[-1] = ',';
        end = put_fixed_units<D>(out, p2, &u2) - 1;
    } else {
        end = out - 1;
        // The GP as it would be written: DR2 is the same from either output.
        if (add) {
            u1 = units_of<D>(p1);
            u2 = units_of<D>(p2);
        }
    }
    if (add) {
        sums->n++;
        sums->from_fam += fam;
        sums->d += d;
        sums->d2 += d * d;
        sums->e2 += u1 + 4 * u2;
    }
    return end;
}

// v with 4 decimals, as printf prints it, but 0.0000 where that would be -0.0000: a variance
// that is 0 comes out of its formula a rounding below it, and a reader would take the sign for
// the value's (a BCF holds it as the float -0).
char *put_info_number(char *out, double v)
{
    char *end = put_fixed_d<4>(out, v);
    if (*out != '-')
        return end;
    for (const char *c = out + 1; c < end; c++)
        if (*c != '0' && *c != '.')
            return end;
    memmove(out, out + 1, (size_t)(end - out - 1));
    return end - 1;
}

// A record's INFO from the sums of its entries, written with D decimals: AF, MAF, R2 (MaCH's),
// DR2 (BEAGLE's), FAM_SHARE; '.' for each without a present entry, R2 and DR2 '.' where AF is 0
// or 1 (and DR2 where its denominator is 0).
template <int D> void put_info(text_buf *b, const record_sums &s)
{
    reserve_more(b, 5 * (max_fixed_len + 12));
    char *out = b->data + b->len;
    auto field = [&](const char *name, bool known, long double v) {
        out = (char *)memcpy(out, name, strlen(name)) + strlen(name);
        if (known) {
            out = put_info_number(out, (double)v);
        } else {
            *out++ = '.';
        }
    };
    long double unit = D == 4 ? 1e4L : 1e3L, n = (long double)s.n;
    long double sum = s.d / unit, af = sum / (2 * n), mean = sum / n;
    bool any = s.n > 0, varies = any && s.d > 0 && s.d < 2 * (int64_t)unit * s.n;
    long double var = s.d2 / (unit * unit) / n - mean * mean;
    long double dr2_top = s.d2 / (unit * unit) - sum * sum / n, dr2_bottom = s.e2 / unit - sum * sum / n;
    field("\tAF=", any, af);
    field(";MAF=", any, std::min(af, 1 - af));
    field(";R2=", varies, var / (2 * af * (1 - af)));
    field(";DR2=", varies && dr2_bottom != 0, dr2_top / dr2_bottom);
    field(";FAM_SHARE=", any, (long double)s.from_fam / n);
    b->len = (size_t)(out - b->data);
}

// The entry chosen for row r at SNP j, null for a missing one.
const float *chosen(const choice_rule *rule, const unsigned char *choice, int32_t stride, int32_t jj, int32_t r,
                    int32_t j)
{
    unsigned ch = choice[(int64_t)r * stride + jj];
    return ch == 2 ? nullptr : matrix_row(ch ? rule->in->pop : rule->in->fam, r) + 3 * (int64_t)j;
}

// SNP j's entries into b, their sums into *sums; false when one of them cannot be written.
template <int D>
bool put_entries(text_buf *b, const choice_rule *rule, const unsigned char *choice, int32_t stride, int32_t jj,
                 int32_t j, bool with_gp, record_sums *sums)
{
    constexpr size_t most = 4 * (max_fixed_len + 1) + 16;  // the tab, GT, four numbers, a slot's spill
    bool bad = false;
    for (int32_t r = 0; r < rule->in->fam.nb_rows; r++) {
        reserve_more(b, most);
        char *out = b->data + b->len;
        *out = '\t';
        bool fam = choice[(int64_t)r * stride + jj] == 0;
        b->len = (size_t)(put_entry<D>(out + 1, chosen(rule, choice, stride, jj, r, j), with_gp, &bad, sums, fam) -
                          b->data);
    }
    return !bad;
}

// SNPs per block: a block's records of one output come to about 2 MiB, between 1 and 256 SNPs.
constexpr int64_t most_block_snps = 256;

int32_t block_snps(int32_t nb_samples)
{
    int64_t bytes_per_snp = (int64_t)std::max(nb_samples, 1) * 32;
    return (int32_t)std::clamp<int64_t>((2 << 20) / bytes_per_snp, 1, most_block_snps);
}

// The guess at a block's formatted bytes that sizes the writer's tasks and buffers.
size_t block_bytes(int32_t nb_samples) { return (size_t)block_snps(nb_samples) * (size_t)std::max(nb_samples, 1) * 40; }

// SNP j's record into b: id's CHROM to ALT, the INFO of its entries, then per row the entry
// chosen, choice[r * stride + j - j0], as GT:DS:GP (with_gp) or GT:DS; false when an entry cannot
// be written. The entries go to `entries` first, as the INFO that comes before them is theirs.
bool put_vcf_record(text_buf *b, text_buf *entries, const choice_rule *rule, const table_identity *id,
                    const unsigned char *choice, int32_t stride, int32_t j0, int32_t j, bool with_gp,
                    record_sums *sums, bool known, bool info)
{
    entries->len = 0;
    record_sums *add = known || !info ? nullptr : sums;
    if (!known)
        *sums = record_sums{};
    bool ok = rule->certainty ? put_entries<4>(entries, rule, choice, stride, j - j0, j, with_gp, add)
                              : put_entries<3>(entries, rule, choice, stride, j - j0, j, with_gp, add);
    const snp_id &s = id->snps[(size_t)j];
    char pos[32];
    int n = snprintf(pos, sizeof pos, "\t%lld\t", (long long)s.pos);
    put_text(b, s.chrom);
    put_text(b, pos, (size_t)n);
    put_text(b, s.id.empty() ? "." : s.id.c_str());
    put_text(b, "\t");
    put_text(b, s.ref);
    put_text(b, "\t");
    put_text(b, s.alt);
    put_text(b, "\t.\t.");
    if (!info)
        put_text(b, "\t.");
    else if (rule->certainty)
        put_info<4>(b, *sums);
    else
        put_info<3>(b, *sums);
    put_text(b, with_gp ? "\tGT:DS:GP" : "\tGT:DS");
    reserve_more(b, entries->len + 1);
    if (b->cap - b->len >= entries->len + 1 && !entries->failed) {
        memcpy(b->data + b->len, entries->data, entries->len);
        b->len += entries->len;
        b->data[b->len++] = '\n';
    } else {
        b->failed = true;  // the entries did not fit: the task is thrown away as out of memory
    }
    return ok;
}

// A BCF record is its VCF text parsed by htslib, as reading that VCF would give it, laid out as
// htslib's BCF writer lays it out; each formatting task has a coder of its own for it.
struct bcf_coder {
    text_buf text;                     // the record as VCF text
    kstring_t line = {0, 0, nullptr};  // the text htslib parses, in a buffer it may grow
    bcf1_t *rec = nullptr;
    // The output's header, a copy of its own: htslib parses a record's samples in scratch memory
    // of the header's. The copy keeps every contig's and field's number.
    bcf_hdr_t *hdr = nullptr;
};

struct bcf_coders {
    std::mutex lock;
    std::vector<bcf_coder *> free;
    std::vector<bcf_coder> all;
    int64_t counted = 0;  // bytes of the headers' copies taken from the run's memory account
};

// What htslib holds for a copy of hdr, and for the text it writes out for a moment to make one.
void header_copy_bytes(const bcf_hdr_t *hdr, int64_t *copy, int64_t *text)
{
    int64_t ns = bcf_hdr_nsamples(hdr), names = 0;
    for (int64_t i = 0; i < ns; i++)
        names += (int64_t)strlen(hdr->samples[i]) + 1;
    *copy = vcf_header_bytes(ns, names, hdr->nhrec);
    *text = vcf_header_text_bytes(ns, names, hdr->nhrec);
}

// n coders, each with its copy of hdr: every copy holds every sample, a gigabyte at 5,000,000 of
// them, and is counted before it is made. False when one cannot be had.
bool open_coders(bcf_coders *c, size_t n, const bcf_hdr_t *hdr)
{
    int64_t copy, text;
    header_copy_bytes(hdr, &copy, &text);
    if (!memory_take((int64_t)n * copy + text))
        return false;
    c->counted = (int64_t)n * copy;
    c->all.resize(n);
    bool made = true;
    for (bcf_coder &k : c->all) {
        k.rec = bcf_init();
        k.hdr = bcf_hdr_dup(hdr);
        if (!k.rec || !k.hdr) {
            made = false;
            break;
        }
        c->free.push_back(&k);
    }
    memory_give(text);
    return made;
}

bcf_coder *take_coder(bcf_coders *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    bcf_coder *k = c->free.back();
    c->free.pop_back();
    return k;
}

void return_coder(bcf_coders *c, bcf_coder *k)
{
    // As for a stage: a text that could not grow points into its thread's scratch area.
    if (k->text.borrowed)
        free_buf(&k->text);
    std::lock_guard<std::mutex> g(c->lock);
    c->free.push_back(k);
}

void close_coders(bcf_coders *c)
{
    for (bcf_coder &k : c->all) {
        free_buf(&k.text);
        free(k.line.s);
        if (k.rec)
            bcf_destroy(k.rec);
        if (k.hdr)
            bcf_hdr_destroy(k.hdr);
    }
    c->free.clear();
    c->all.clear();
    memory_give(c->counted);
    c->counted = 0;
}

// v at the end of b as htslib's BCF writer puts a record: the lengths of its two parts, CHROM,
// POS, rlen, QUAL and the counts, then the shared part and the samples' part. False when a part is
// too long for a BCF.
bool put_bcf_record(text_buf *b, const bcf1_t *v)
{
    static_assert(std::endian::native == std::endian::little, "BCF is little-endian, as this machine");
    if (v->shared.l > UINT32_MAX - 24 || v->indiv.l > UINT32_MAX)
        return false;
    uint32_t head[8] = {(uint32_t)(v->shared.l + 24),
                        (uint32_t)v->indiv.l,
                        (uint32_t)v->rid,
                        (uint32_t)v->pos,
                        (uint32_t)v->rlen,
                        0,
                        (uint32_t)v->n_info | (uint32_t)v->n_allele << 16,
                        (uint32_t)v->n_fmt << 24 | ((uint32_t)v->n_sample & 0xffffff)};
    memcpy(&head[5], &v->qual, sizeof(float));
    size_t n = sizeof head + v->shared.l + v->indiv.l;
    reserve_more(b, n);
    if (b->cap - b->len < n)
        return true;  // a buffer that could not grow: the task is thrown away as out of memory
    char *out = b->data + b->len;
    memcpy(out, head, sizeof head);
    memcpy(out + sizeof head, v->shared.s, v->shared.l);
    memcpy(out + sizeof head + v->shared.l, v->indiv.s, v->indiv.l);
    b->len += n;
    return true;
}

// The record in c->text, parsed, at the end of stage; false when htslib cannot parse it.
bool encode_bcf(bcf_coder *c, text_buf *stage)
{
    c->line.l = 0;
    if (c->text.failed || c->text.len == 0 || kputsn(c->text.data, c->text.len - 1, &c->line) < 0) {
        stage->failed = true;  // out of memory
        return true;
    }
    if (vcf_parse(&c->line, c->hdr, c->rec) != 0 || c->rec->errcode != 0)
        return false;
    return put_bcf_record(stage, c->rec);
}

struct block_ctx {
    const choice_rule *rule;
    const table_identity *id;
    int32_t block;
    bool prob, dose;
    bool bgzf[2];              // the output's records go out as BGZF blocks made here
    bool bcf[2];               // the output is a BCF, its records parsed from their text
    bool indexed[2];           // each record's length is noted for the output's index
    bool info;                 // the records carry their INFO
    bgzf_stages *stages;
    bgzf_stages *entries;           // each task's buffer for a record's entries
    bcf_coders *coders;             // each task's coder for a BCF output's records
    std::atomic<int64_t> *refused;  // the least block with an entry that cannot be written
    std::atomic<bool> *unparsed;    // htslib could not parse a BCF record from its text
};

// Every SNP of [j0, j1) of output w into out: as text, or through a stage as BGZF blocks, the
// block's last one short so that the bytes never depend on how the blocks were shared out; each
// record's length noted in marks where the output is indexed. False when an entry cannot be written.
bool put_vcf_records(text_buf *out, text_buf *marks, const block_ctx *c, int w, const unsigned char *choice,
                     int32_t j0, int32_t j1, record_sums *sums, bool known)
{
    bool bgzf = c->bgzf[w], with_gp = w == 0;
    text_buf *stage = bgzf ? take_stage(c->stages) : out, *entries = take_stage(c->entries);
    bcf_coder *coder = c->bcf[w] ? take_coder(c->coders) : nullptr;
    bool ok = true;
    for (int32_t j = j0; j < j1; j++) {
        size_t before = stage->len;
        if (coder) {
            coder->text.len = 0;
            ok = put_vcf_record(&coder->text, entries, c->rule, c->id, choice, c->block, j0, j, with_gp,
                                &sums[j - j0], known, c->info) &&
                 ok;
            if (!encode_bcf(coder, stage)) {
                c->unparsed->store(true);
                stage->failed = true;
            }
        } else {
            ok = put_vcf_record(stage, entries, c->rule, c->id, choice, c->block, j0, j, with_gp, &sums[j - j0],
                                known, c->info) &&
                 ok;
        }
        if (c->indexed[w] && !mark_record(marks, stage->len - before))
            marks->failed = true;
        if (bgzf && (j + 1 == j1 || stage->len >= stage_flush_bytes))
            compress_stage(stage, out, j + 1 == j1);
    }
    if (coder)
        return_coder(c->coders, coder);
    if (bgzf)
        return_stage(c->stages, stage);
    return_stage(c->entries, entries);
    return ok;
}

// The choices of block k's entries, row by row, as the text outputs make them.
const unsigned char *block_choices(const block_ctx *c, int64_t k, int32_t *j0, int32_t *j1)
{
    *j0 = (int32_t)(k * c->block), *j1 = std::min(c->rule->in->nb_snps, *j0 + c->block);
    int32_t nb_rows = c->rule->in->fam.nb_rows;
    thread_local std::vector<unsigned char> choice;
    choice.resize((size_t)nb_rows * (size_t)c->block);
    for (int32_t r = 0; r < nb_rows; r++)
        for (int32_t a = *j0; a < *j1; a += CHOICE_STRETCH)
            choose_stretch(c->rule, r, a, std::min(*j1, a + CHOICE_STRETCH),
                           choice.data() + (int64_t)r * c->block + (a - *j0));
    return choice.data();
}

// Writes block k's records SNP by SNP. An entry that cannot be written stops the writing as a task
// whose buffer failed, the block noted.
void format_block(void *ctx, int64_t k, row_out *o)
{
    const block_ctx *c = (const block_ctx *)ctx;
    int32_t j0, j1;
    const unsigned char *choice = block_choices(c, k, &j0, &j1);
    // The records' sums are made once, with the first output, for both.
    record_sums sums[most_block_snps];
    bool ok = !c->prob || put_vcf_records(&o->prob, &o->prob_marks, c, 0, choice, j0, j1, sums, false);
    ok = (!c->dose || put_vcf_records(&o->dose, &o->dose_marks, c, 1, choice, j0, j1, sums, c->prob)) && ok;
    if (ok)
        return;
    int64_t least = c->refused->load();
    while (k < least && !c->refused->compare_exchange_weak(least, k)) {
    }
    o->prob.failed = true;
}

// The first entry of block k, in SNP order then row order, that cannot be written; false when none.
template <int D> bool first_unwritable(const block_ctx *c, int64_t k, unwritable_entry *where)
{
    int32_t j0, j1;
    const unsigned char *choice = block_choices(c, k, &j0, &j1);
    for (int32_t j = j0; j < j1; j++)
        for (int32_t r = 0; r < c->rule->in->fam.nb_rows; r++) {
            const float *e = chosen(c->rule, choice, c->block, j - j0, r, j);
            bool bad = false;
            for (int i = 0; e && e[0] != MISSING_PROB && i < 3; i++)
                as_written<D>(e[i], true, &bad);
            if (bad) {
                *where = {j, r, choice[(int64_t)r * c->block + (j - j0)] == 1};
                return true;
            }
        }
    return false;
}

}  // namespace

out_kind output_kind(const char *path)
{
    if (ends_with(path, ".vcf"))
        return OUT_VCF;
    if (ends_with(path, ".vcf.gz") || ends_with(path, ".vcf.bgz"))
        return OUT_VCF_BGZF;
    if (ends_with(path, ".bcf"))
        return OUT_BCF;
    return OUT_TEXT;
}

bool open_vcf(out_file *f, out_kind kind, const table_identity *id, const std::string &version,
              const std::string &command, vcf_target *t, const vcf_options &opt)
{
    t->kind = kind;
    t->index_failed = false;
    t->no_memory = false;
    t->info = opt.info;
    // Console lines go to standard output alone; a failure here is reported there by the caller.
    hts_set_log_level(HTS_LOG_OFF);
    hFILE *h = hdopen(f->fd, "w");
    if (!h)
        return false;
    f->fd = -1;  // htslib closes it
    // Level 1 (here and for the blocks made by the formatting threads): on the benchmark study a
    // sixth of the default level's compression time, 13% larger.
    t->fp = hts_hopen(h, "-", kind == OUT_BCF ? "wb1" : kind == OUT_VCF_BGZF ? "wz1" : "w");
    if (!t->fp) {
        hclose_abruptly(h);
        return false;
    }
    // The header holds every sample, and is written out as text: counted before either is made.
    int64_t names = 0;
    for (const std::string &s : id->samples)
        names += (int64_t)s.size() + 1;
    int64_t lines = (int64_t)id->contigs.size() + 16, ns = (int64_t)id->samples.size();
    int64_t text = vcf_header_text_bytes(ns, names, lines), hdr = vcf_header_bytes(ns, names, lines);
    if (!memory_take(hdr + text)) {
        t->no_memory = true;
        return false;
    }
    t->counted = hdr;
    t->hdr = bcf_hdr_init("w");
    bool written = t->hdr && build_header(t->hdr, id, version, command, opt.info) && bcf_hdr_write(t->fp, t->hdr) == 0;
    memory_give(text);
    if (!written)
        return false;
    if (kind == OUT_VCF) {
        f->sink = vcf_sink;
        f->sink_ctx = t;
        return true;
    }
    // A BGZF VCF's or BCF's records come as blocks compressed on every pool thread, where htslib's
    // writer would feed its compression threads from one: the header's blocks go out before them.
    if (bgzf_flush(t->fp->fp.bgzf) != 0)
        return false;
    f->sink = bgzf_sink;
    f->sink_ctx = t;
    if (opt.index_path) {
        t->index.path = opt.index_path;
        if (!start_index(&t->index, id, t->hdr, kind == OUT_BCF, (uint64_t)(bgzf_tell(t->fp->fp.bgzf) >> 16)))
            t->index_failed = true;
        else
            f->note = index_note;
    }
    return true;
}

struct vcf_writer_keep {
    ring_region ring;
    bgzf_stages stages, entries;
    bcf_coders coders;
    bool open = false;  // the stages and coders are made
};

vcf_writer_keep *new_writer_keep() { return new (std::nothrow) vcf_writer_keep; }

void free_writer_keep(vcf_writer_keep *k)
{
    if (!k)
        return;
    close_stages(&k->stages);
    close_stages(&k->entries);
    close_coders(&k->coders);
    ring_release(&k->ring);
    delete k;
}

write_end write_vcf_records(const choice_rule *rule, const table_identity *id, out_file *prob, out_file *dose,
                            unwritable_entry *where, vcf_writer_keep *keep)
{
    int32_t nb_samples = rule->in->fam.nb_rows, nb_snps = rule->in->nb_snps;
    vcf_writer_keep own;
    vcf_writer_keep *k = keep ? keep : &own;
    bgzf_stages &stages = k->stages, &entries = k->entries;
    bcf_coders &coders = k->coders;
    std::atomic<int64_t> refused{INT64_MAX};
    std::atomic<bool> unparsed{false};
    block_ctx c{rule, id, block_snps(nb_samples), prob != nullptr, dose != nullptr, {}, {}, {}, true, &stages,
                &entries, &coders, &refused, &unparsed};
    out_file *outs[2] = {prob, dose};
    const bcf_hdr_t *bcf_hdr = nullptr;  // both BCF outputs have the same header
    for (int w = 0; w < 2; w++) {
        bool ours = outs[w] && (outs[w]->sink == bgzf_sink || outs[w]->sink == vcf_sink);
        const vcf_target *t = ours ? (const vcf_target *)outs[w]->sink_ctx : nullptr;
        if (t && !t->info)
            c.info = false;  // both outputs are opened alike
        c.bgzf[w] = t && outs[w]->sink == bgzf_sink;
        c.bcf[w] = t && t->kind == OUT_BCF;
        if (c.bcf[w])
            bcf_hdr = t->hdr;
        c.indexed[w] = t && t->index.idx;
    }
    if (!k->open) {
        k->open = true;
        open_stages(&entries, (size_t)pool_size());
        // One stage per task that can be under way: one per pool thread, the caller included.
        if (c.bgzf[0] || c.bgzf[1])
            open_stages(&stages, (size_t)pool_size());
        if ((c.bcf[0] || c.bcf[1]) && !open_coders(&coders, (size_t)pool_size(), bcf_hdr)) {
            if (!keep) {
                close_coders(&coders);
                close_stages(&stages);
                close_stages(&entries);
            }
            return NO_BUFFER_MEMORY;
        }
    }
    out_file none_prob, none_dose;
    none_prob.sink = none_dose.sink = discard;
    int64_t nb_blocks = (nb_snps + (int64_t)c.block - 1) / c.block;
    progress_begin("writing the outputs", "SNPs", nb_snps, c.block);
    write_end end = write_rows(nb_blocks, block_bytes(nb_samples), format_block, nullptr, &c,
                               prob ? prob : &none_prob, dose ? dose : &none_dose, keep ? &keep->ring : nullptr);
    progress_end();
    if (!keep) {
        close_stages(&stages);
        close_stages(&entries);
        close_coders(&coders);
    }
    // A record htslib could not parse from the tool's own text fails its output, as a write would.
    if (unparsed.load()) {
        for (int w = 0; w < 2; w++)
            if (outs[w] && c.bcf[w])
                outs[w]->failed = true;
        return WRITE_FAILED;
    }
    if (refused.load() == INT64_MAX)
        return end;
    // The blocks before the one that stopped the writing may not have been formatted: the first
    // entry that cannot be written is looked for from the start, in order.
    unwritable_entry found;
    for (int64_t k = 0; k <= refused.load(); k++)
        if (rule->certainty ? first_unwritable<4>(&c, k, &found) : first_unwritable<3>(&c, k, &found))
            break;
    if (where)
        *where = found;
    return WRITE_REFUSED;
}

int32_t vcf_block_snps(int32_t nb_samples) { return block_snps(nb_samples); }

int64_t vcf_records_memory(int32_t nb_samples, int32_t nb_snps, bool bgzf)
{
    int32_t block = block_snps(nb_samples);
    int64_t rows = write_rows_memory((nb_snps + (int64_t)block - 1) / block, block_bytes(nb_samples));
    // A record takes about 40 bytes a sample; each task holds one's entries before they are put, and
    // a BCF's coder its text, the copy htslib parses and the record parsed, half as long.
    int64_t record = 40 * (int64_t)std::max(nb_samples, 1), entries = pool_size() * record;
    if (!bgzf)
        return entries + rows;
    int64_t coders = pool_size() * (5 * record / 2);
    // An index's marks: four bytes a record, for the records of every task the ring holds (two a
    // thread), the first tasks aside, as many as the rows' blocks of SNPs or 2 MiB of records.
    int64_t task_records = std::max<int64_t>(block, ((int64_t)2 << 20) / record + block);
    int64_t marks = 2 * 2 * pool_size() * 4 * task_records;
    return entries + rows + pool_size() * stage_memory(record) + coders + marks;
}

bool close_vcf(vcf_target *t)
{
    bool ok = true;
    if (t->fp)
        ok = hts_close(t->fp) == 0;
    // The index only of an output that is whole.
    if (t->index.idx && ok && !t->index_failed && !save_index(&t->index))
        t->index_failed = true;
    drop_index(&t->index);
    if (t->hdr)
        bcf_hdr_destroy(t->hdr);
    t->fp = nullptr;
    t->hdr = nullptr;
    memory_give(t->counted);
    t->counted = 0;
    return ok;
}

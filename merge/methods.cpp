#include "merge/methods.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "core/cpu.h"
#include "core/entries.h"
#include "core/memory.h"
#include "core/precision.h"
#include "core/progress.h"
#include "merge/text_rows.h"
#include "orient/orient.h"

namespace {

// The rule and what the text writer gives back as it goes.
struct row_ctx {
    const choice_rule *rule;
    size_t given_back[2] = {0, 0};  // bytes of each table given back (merge_input::give_back_rows)
};

// The rows before r are formatted: their memory can go.
void rows_formatted(void *ctx, int64_t r)
{
    row_ctx *c = (row_ctx *)ctx;
    const prob_matrix *m[2] = {&c->rule->in->fam, &c->rule->in->pop};
    for (int t = 0; t < 2; t++)
        give_back_upto((char *)m[t]->cells, (size_t)r * (size_t)m[t]->nb_cols * sizeof(float), &c->given_back[t]);
}

bool present(const float *e) { return e[0] != MISSING_PROB; }

void thresh_choices(const choice_rule *c, const float *fam, const float *pop, int32_t j0, int32_t j1,
                    unsigned char *choice)
{
    // Plain locals: the byte stores into choice could alias anything reached through memory, which
    // would be read again after every store.
    const unsigned char *const per_snp = c->per_snp.data(), *const fam_flip = c->fam_flip, *const pop_flip = c->pop_flip;
    for (int32_t j = j0; j < j1; j++) {
        // Selected rather than branched on: SNPs above and below the threshold come in no order.
        unsigned first = per_snp[j];
        const float *preferred = first ? pop : fam, *other = first ? fam : pop;
        const unsigned char *preferred_flip = first ? pop_flip : fam_flip, *other_flip = first ? fam_flip : pop_flip;
        // An entry is present when its p0 as oriented, e[2 * swap], is not the missing mark;
        // the other entry is looked at only where the preferred one is missing.
        unsigned ch = first;
        if (preferred[3 * (int64_t)j + 2 * preferred_flip[j]] == MISSING_PROB) [[unlikely]]
            ch = other[3 * (int64_t)j + 2 * other_flip[j]] != MISSING_PROB ? first ^ 1 : 2;
        choice[j - j0] = (unsigned char)ch;
    }
}

// What the certainty rule writes for SNP j of a row: 0 the family-based entry, 1 the
// population-based one, 2 a missing entry.
unsigned char certainty_choice(const choice_rule *c, const float *fam, const float *pop, int32_t j)
{
    float tf[3], tp[3];
    const float *f = oriented(fam + 3 * (int64_t)j, c->fam_flip[j], tf);
    const float *p = oriented(pop + 3 * (int64_t)j, c->pop_flip[j], tp);
    if (!present(f) && !present(p))
        return 2;
    return certainty_prefers_pop(f, p, c->in->rsqr[j], c->per_snp[(size_t)j]);
}

// The quick test below decides most pairs from certainties computed in single precision, eight
// SNPs at a time. Every term after the subtraction is non-negative and no result is subnormal (a
// certainty is 0 or at least 2^-50, a weight 0 or at least 2^-60, see quick_weights), so each of
// the test's roundings errs by at most u = 2^-24 of its value: its certainties lie within
// (1 + u)^5 of the exact ones, its weighted one within (1 + u)^6. The exact rule's certainties
// lie within (1 + u)(1 + 2^-64)^5, its discounted weight within (1 + u)^2 (1 + 2^-64)^5. A side
// wins the test by a margin M (whose product rounds once more), so its exact weight leads by a
// factor of at least M (1 - u)^15 (1 - 2^-60), above 1 for M = 1 + 2^-19. Closer pairs (ties among
// them) and anything out of range (NaN, infinities, certainties that may overflow) take the exact
// path.
constexpr float QUICK_MARGIN = 1.0f + 0x1p-19f;
constexpr float QUICK_LIMIT = 0x1p120f;

// Per SNP, what the quick test multiplies the population-based certainty by: the R-square where it
// is discounted, else 1. A positive R-square below 2^-60 gets NaN, which the test never decides: its
// product with a certainty (0 or at least 2^-50) could fall below the normal floats, where rounding
// errs by more than 2^-24. Any other R-square is safe: a negative one loses either way, and a product
// too large for a float only arises where the population-based side wins either way.
void quick_weights(choice_rule *c)
{
    c->pop_weight.assign((size_t)c->in->nb_snps, 1.0f);
    for (int32_t j = 0; j < c->in->nb_snps; j++) {
        float rsqr = c->in->rsqr[j];
        if (c->per_snp[(size_t)j])
            c->pop_weight[(size_t)j] = rsqr > 0 && rsqr < 0x1p-60f ? NAN : rsqr;
    }
}

// p0, p1, p2 of eight consecutive entries, from the 24 floats at e.
__attribute__((target("avx2"))) inline void eight_entries(const float *e, __m256 *x0, __m256 *x1, __m256 *x2)
{
    __m128 a0, a1, a2, b0, b1, b2;
    four_entries(e, &a0, &a1, &a2);
    four_entries(e + 12, &b0, &b1, &b2);
    *x0 = _mm256_set_m128(b0, a0);
    *x1 = _mm256_set_m128(b1, a1);
    *x2 = _mm256_set_m128(b2, a2);
}

__attribute__((target("avx2"))) inline __m256 certainty8(__m256 x0, __m256 x1, __m256 x2)
{
    __m256 t = _mm256_set1_ps(THIRD);
    __m256 d0 = _mm256_sub_ps(x0, t), d1 = _mm256_sub_ps(x1, t), d2 = _mm256_sub_ps(x2, t);
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)), _mm256_mul_ps(d2, d2));
}

// Bit k set where entry k of the eight is present once oriented (its p0, or its p2 when swapped).
__attribute__((target("avx2"))) inline unsigned present8(__m256 x0, __m256 x2, const unsigned char *flip)
{
    __m256i f = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)flip));
    __m256 p0 = _mm256_blendv_ps(x0, x2, _mm256_castsi256_ps(_mm256_cmpgt_epi32(f, _mm256_setzero_si256())));
    return (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(p0, _mm256_set1_ps(MISSING_PROB), _CMP_NEQ_UQ));
}

// Byte k is 1 where bit k of the eight is set. Each product places bit i at bits i + 7m for every
// m, bit k reaching bit 8k; half the bits each, no two copies meet, so nothing carries.
constexpr uint64_t spread8(unsigned bits)
{
    constexpr uint64_t copies = 0x0002040810204081ull;  // 2^(7m), m = 0 .. 7
    return ((bits & 0x55) * copies | (bits & 0xaa) * copies) & 0x0101010101010101ull;
}

constexpr bool spreads_every_bit()
{
    for (unsigned bits = 0; bits < 256; bits++)
        for (int k = 0; k < 8; k++)
            if ((spread8(bits) >> (8 * k) & 0xff) != (bits >> k & 1))
                return false;
    return true;
}
static_assert(spreads_every_bit());

// certainty_choice for SNPs [j0, j1) of a row, into choice[0 .. j1 - j0).
__attribute__((target("avx2"))) void certainty_choices_avx2(const choice_rule *c, const float *fam, const float *pop,
                                                           int32_t j0, int32_t j1, unsigned char *choice)
{
    const __m256 margin = _mm256_set1_ps(QUICK_MARGIN), limit = _mm256_set1_ps(QUICK_LIMIT);
    int32_t j = j0;
    for (; j + 8 <= j1; j += 8) {
        __m256 f0, f1, f2, p0, p1, p2;
        eight_entries(fam + 3 * (int64_t)j, &f0, &f1, &f2);
        eight_entries(pop + 3 * (int64_t)j, &p0, &p1, &p2);
        unsigned fam_here = present8(f0, f2, c->fam_flip + j), pop_here = present8(p0, p2, c->pop_flip + j);
        __m256 cf = certainty8(f0, f1, f2), cp = certainty8(p0, p1, p2);
        __m256 wp = _mm256_mul_ps(cp, _mm256_loadu_ps(c->pop_weight.data() + j));
        __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(cf, limit, _CMP_LT_OQ), _mm256_cmp_ps(cp, limit, _CMP_LT_OQ));
        unsigned pop_wins = (unsigned)_mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(wp, _mm256_mul_ps(cf, margin), _CMP_GT_OQ), in_range));
        unsigned fam_wins = (unsigned)_mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(_mm256_mul_ps(wp, margin), cf, _CMP_LE_OQ), in_range));
        // Where one side is missing the other is taken, as the exact rule does.
        unsigned both = fam_here & pop_here;
        pop_wins = (pop_wins & both) | (pop_here & ~fam_here);
        fam_wins = (fam_wins & both) | (fam_here & ~pop_here);
        uint64_t bytes = spread8(pop_wins) | 2 * spread8(~(fam_here | pop_here) & 255);
        memcpy(choice + (j - j0), &bytes, 8);
        for (unsigned open = both & ~(pop_wins | fam_wins); open; open &= open - 1) {
            int32_t k = j + __builtin_ctz(open);
            choice[k - j0] = certainty_choice(c, fam, pop, k);
        }
    }
    for (; j < j1; j++)
        choice[j - j0] = certainty_choice(c, fam, pop, j);
}

void certainty_choices(const choice_rule *c, const float *fam, const float *pop, int32_t j0, int32_t j1,
                       unsigned char *choice)
{
    if (cpu_kernels >= CPU_AVX2)
        return certainty_choices_avx2(c, fam, pop, j0, j1, choice);
    for (int32_t j = j0; j < j1; j++)
        choice[j - j0] = certainty_choice(c, fam, pop, j);
}

void method_row(void *ctx, int64_t r, row_out *o)
{
    const choice_rule *c = ((const row_ctx *)ctx)->rule;
    const float *const rows[2] = {matrix_row(c->in->fam, r), matrix_row(c->in->pop, r)};
    unsigned char choice[CHOICE_STRETCH];
    for (int32_t j0 = 0; j0 < c->in->nb_snps; j0 += CHOICE_STRETCH) {
        int32_t j1 = std::min(c->in->nb_snps, j0 + CHOICE_STRETCH);
        choose_stretch(c, r, j0, j1, choice);
        write_chosen(o, rows, c->fam_flip, choice, j0, j1, c->certainty ? 4 : 3);
    }
    end_row(o);
}

}  // namespace

float certainty(const float *e)
{
    long double d0 = (long double)e[0] - THIRD, d1 = (long double)e[1] - THIRD, d2 = (long double)e[2] - THIRD;
    return (float)((d0 * d0 + d1 * d1) + d2 * d2);
}

bool certainty_prefers_pop(const float *fam, const float *pop, float rsqr, bool discount)
{
    if (!present(fam))
        return true;
    if (!present(pop))
        return false;
    float cert_pop = certainty(pop), cert_fam = certainty(fam);
    float w_pop = discount ? (float)(((long double)rsqr * cert_pop) / 2) : (float)((long double)cert_pop / 2);
    float w_fam = (float)((long double)cert_fam / 2);
    return w_pop > w_fam;
}

namespace {

// Bytes a formatted row takes at most with short entries: "d.ddd " (or "d.dddd ") three times
// and once more for the dosage, and the line feeds.
size_t thresh_row_bytes(int32_t nb_snps) { return (size_t)nb_snps * 24 + 2; }
size_t certainty_row_bytes(int32_t nb_snps) { return (size_t)nb_snps * 28 + 2; }

}  // namespace

int64_t method_memory(int64_t nb_lines, int32_t nb_snps)
{
    // Per SNP: the choice flags and the quick test's weights, and the entries' no_flips stand-in.
    int64_t per_snp = (int64_t)nb_snps * (1 + 4 + 1);
    return per_snp + std::max(write_rows_memory(nb_lines, thresh_row_bytes(nb_snps)),
                              write_rows_memory(nb_lines, certainty_row_bytes(nb_snps)));
}

void prepare_rule(choice_rule *c, const merge_input *in, bool certainty)
{
    c->in = in;
    c->certainty = certainty;
    c->per_snp.assign((size_t)in->nb_snps, 0);
    if (!in->fam_flip || !in->pop_flip)
        c->no_flips.assign((size_t)in->nb_snps, 0);
    c->fam_flip = in->fam_flip ? in->fam_flip : c->no_flips.data();
    c->pop_flip = in->pop_flip ? in->pop_flip : c->no_flips.data();
    for (int32_t j = 0; j < in->nb_snps; j++)
        c->per_snp[(size_t)j] = certainty ? in->maf >= in->fam_freq[j] : in->fam_freq[j] > in->maf;
    if (certainty)
        quick_weights(c);
}

void choose_stretch(const choice_rule *c, int64_t r, int32_t j0, int32_t j1, unsigned char *choice)
{
    const float *fam = matrix_row(c->in->fam, r), *pop = matrix_row(c->in->pop, r);
    if (c->certainty)
        certainty_choices(c, fam, pop, j0, j1, choice);
    else
        thresh_choices(c, fam, pop, j0, j1, choice);
}

write_end write_text_rows(const choice_rule *rule, out_file *prob, out_file *dose)
{
    const merge_input *in = rule->in;
    row_ctx c{rule};
    size_t row_bytes = rule->certainty ? certainty_row_bytes(in->nb_snps) : thresh_row_bytes(in->nb_snps);
    progress_begin("writing the outputs", "samples", in->fam.nb_rows);
    write_end end = write_rows(in->fam.nb_rows, row_bytes, method_row, in->give_back_rows ? rows_formatted : nullptr,
                               &c, prob, dose);
    progress_end();
    return end;
}

write_end method_thresh(const merge_input *in, out_file *prob, out_file *dose)
{
    choice_rule rule;
    prepare_rule(&rule, in, false);
    return write_text_rows(&rule, prob, dose);
}

write_end method_certainty(const merge_input *in, out_file *prob, out_file *dose)
{
    choice_rule rule;
    prepare_rule(&rule, in, true);
    return write_text_rows(&rule, prob, dose);
}

rsqr_fault certainty_rsqr_fault(const rsqr_text *r, int32_t nb_snps)
{
    // The threshold rule never reads the values: only this rule holds the file to its SNPs.
    int32_t lines = 0;
    nb_lines(&r->shape, &lines);
    if (lines != nb_snps)
        return RSQR_MISCOUNTED;
    if (r->first_bad_line)
        return RSQR_UNREADABLE;
    if (r->ends_before_snp)
        return RSQR_ENDS_EARLY;
    return RSQR_FITS;
}

#include "merge/methods.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "core/entries.h"
#include "orient/orient.h"

namespace {

struct row_ctx {
    const merge_input *in;
    std::vector<unsigned char> per_snp;  // thresh: population-based preferred; certainty: R-square discount
    std::vector<double> pop_weight;      // certainty: see quick_weights
    std::vector<unsigned char> no_flips;
    const unsigned char *fam_flip, *pop_flip;
};

void init_context(row_ctx *c, const merge_input *in)
{
    c->in = in;
    c->per_snp.assign((size_t)in->nb_snps, 0);
    if (!in->fam_flip || !in->pop_flip)
        c->no_flips.assign((size_t)in->nb_snps, 0);
    c->fam_flip = in->fam_flip ? in->fam_flip : c->no_flips.data();
    c->pop_flip = in->pop_flip ? in->pop_flip : c->no_flips.data();
}

bool present(const float *e) { return e[0] != MISSING_PROB; }

// Choices are made a stretch of SNPs at a time, then written.
constexpr int32_t STRETCH = 512;

void thresh_row(void *ctx, int64_t r, row_out *o)
{
    const row_ctx *c = (const row_ctx *)ctx;
    const float *fam = matrix_row(c->in->fam, r), *pop = matrix_row(c->in->pop, r);
    const float *const rows[2] = {fam, pop};
    const unsigned char *const flips[2] = {c->fam_flip, c->pop_flip};
    unsigned char choice[STRETCH];
    for (int32_t j0 = 0; j0 < c->in->nb_snps; j0 += STRETCH) {
        int32_t j1 = std::min(c->in->nb_snps, j0 + STRETCH);
        for (int32_t j = j0; j < j1; j++) {
            // Indexed rather than branched on: SNPs above and below the threshold come in no order.
            unsigned first = c->per_snp[(size_t)j], other = first ^ 1;
            // An entry is present when its p0 as oriented, e[2 * swap], is not the missing mark;
            // the other entry is looked at only where the preferred one is missing.
            unsigned ch = first;
            if (rows[first][3 * (int64_t)j + 2 * flips[first][j]] == MISSING_PROB) [[unlikely]]
                ch = rows[other][3 * (int64_t)j + 2 * flips[other][j]] != MISSING_PROB ? other : 2;
            choice[j - j0] = (unsigned char)ch;
        }
        write_chosen(o, rows, flips, choice, j0, j1, 3);
    }
    end_row(o);
}

// What the certainty rule writes for SNP j of a row: 0 the family-based entry, 1 the
// population-based one, 2 a missing entry.
unsigned char certainty_choice(const row_ctx *c, const float *fam, const float *pop, int32_t j)
{
    float tf[3], tp[3];
    const float *f = oriented(fam + 3 * (int64_t)j, c->fam_flip[j], tf);
    const float *p = oriented(pop + 3 * (int64_t)j, c->pop_flip[j], tp);
    if (!present(f) && !present(p))
        return 2;
    return certainty_prefers_pop(f, p, c->in->rsqr[j], c->per_snp[(size_t)j]);
}

// The quick test below decides most pairs from certainties computed in double precision, four SNPs
// at a time. Each rounding of that computation and of the exact one errs by at most 2^-53 or
// 2^-64 of the value (all terms after the subtraction are non-negative), the float certainty by
// 2^-24 and the discounted one by 2^-24 more: the float weights lie within 2^-23 + 2^-49 of the
// double ones. A margin of 2^-20 therefore orders the float weights the same way, strictly where
// the population-based side is to win. Closer pairs (ties among them) and anything out of range
// take the exact path.
constexpr double QUICK_MARGIN = 1.0 + 0x1p-20;
constexpr double QUICK_LIMIT = 0x1p120;  // certainties beyond it may overflow float

// Per SNP, what the quick test multiplies the population-based certainty by: the R-square where it
// is discounted, else 1. A positive R-square below 2^-60 gets NaN, which the test never decides: its
// product with a certainty (0 or at least 2^-50) could fall below the normal floats, where rounding
// errs by more than 2^-24. Any other R-square is safe: a negative one loses either way, and a product
// too large for a float only arises where the population-based side wins either way.
void quick_weights(row_ctx *c)
{
    c->pop_weight.assign((size_t)c->in->nb_snps, 1.0);
    for (int32_t j = 0; j < c->in->nb_snps; j++) {
        float rsqr = c->in->rsqr[j];
        if (c->per_snp[(size_t)j])
            c->pop_weight[(size_t)j] = rsqr > 0 && rsqr < 0x1p-60f ? NAN : (double)rsqr;
    }
}

#ifdef __SSE2__
__attribute__((target("avx2"))) inline __m256d certainty4(__m128 x0, __m128 x1, __m128 x2)
{
    __m256d t = _mm256_set1_pd((double)THIRD);
    __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(x0), t), d1 = _mm256_sub_pd(_mm256_cvtps_pd(x1), t),
            d2 = _mm256_sub_pd(_mm256_cvtps_pd(x2), t);
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2));
}

// Bit k set where entry k of the four is present once oriented (its p0, or its p2 when swapped).
__attribute__((target("avx2"))) inline unsigned present4(__m128 x0, __m128 x2, const unsigned char *flip)
{
    uint32_t f;
    memcpy(&f, flip, 4);
    __m128 swapped = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128((int)f)), _mm_setzero_si128()));
    __m128 p0 = _mm_blendv_ps(x0, x2, swapped);
    return (unsigned)_mm_movemask_ps(_mm_cmpneq_ps(p0, _mm_set1_ps(MISSING_PROB)));
}

// Byte k is 1 where bit k of the four is set.
constexpr uint32_t spread4(unsigned bits)
{
    return (bits & 1) | (bits & 2) << 7 | (bits & 4) << 14 | (bits & 8) << 21;
}

// certainty_choice for SNPs [j0, j1) of a row, into choice[0 .. j1 - j0).
__attribute__((target("avx2"))) void certainty_choices_avx2(const row_ctx *c, const float *fam, const float *pop,
                                                           int32_t j0, int32_t j1, unsigned char *choice)
{
    const __m256d margin = _mm256_set1_pd(QUICK_MARGIN), limit = _mm256_set1_pd(QUICK_LIMIT);
    int32_t j = j0;
    for (; j + 4 <= j1; j += 4) {
        __m128 f0, f1, f2, p0, p1, p2;
        four_entries(fam + 3 * (int64_t)j, &f0, &f1, &f2);
        four_entries(pop + 3 * (int64_t)j, &p0, &p1, &p2);
        unsigned fam_here = present4(f0, f2, c->fam_flip + j), pop_here = present4(p0, p2, c->pop_flip + j);
        __m256d cf = certainty4(f0, f1, f2), cp = certainty4(p0, p1, p2);
        __m256d wp = _mm256_mul_pd(cp, _mm256_loadu_pd(c->pop_weight.data() + j));
        __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(cf, limit, _CMP_LT_OQ), _mm256_cmp_pd(cp, limit, _CMP_LT_OQ));
        unsigned pop_wins = (unsigned)_mm256_movemask_pd(
            _mm256_and_pd(_mm256_cmp_pd(wp, _mm256_mul_pd(cf, margin), _CMP_GT_OQ), in_range));
        unsigned fam_wins = (unsigned)_mm256_movemask_pd(
            _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(wp, margin), cf, _CMP_LE_OQ), in_range));
        // Where one side is missing the other is taken, as the exact rule does.
        unsigned both = fam_here & pop_here;
        pop_wins = (pop_wins & both) | (pop_here & ~fam_here);
        fam_wins = (fam_wins & both) | (fam_here & ~pop_here);
        uint32_t bytes = spread4(pop_wins) | 2 * spread4(~(fam_here | pop_here) & 15);
        memcpy(choice + (j - j0), &bytes, 4);
        for (unsigned open = both & ~(pop_wins | fam_wins); open; open &= open - 1) {
            int32_t k = j + __builtin_ctz(open);
            choice[k - j0] = certainty_choice(c, fam, pop, k);
        }
    }
    for (; j < j1; j++)
        choice[j - j0] = certainty_choice(c, fam, pop, j);
}

const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

void certainty_row(void *ctx, int64_t r, row_out *o)
{
    const row_ctx *c = (const row_ctx *)ctx;
    const float *fam = matrix_row(c->in->fam, r), *pop = matrix_row(c->in->pop, r);
    // The quick test runs a stretch at a time without the calls of the write.
    unsigned char choice[STRETCH];
    const float *const rows[2] = {fam, pop};
    const unsigned char *const flips[2] = {c->fam_flip, c->pop_flip};
    for (int32_t j0 = 0; j0 < c->in->nb_snps; j0 += STRETCH) {
        int32_t j1 = std::min(c->in->nb_snps, j0 + STRETCH);
#ifdef __SSE2__
        if (has_avx2)
            certainty_choices_avx2(c, fam, pop, j0, j1, choice);
        else
#endif
            for (int32_t j = j0; j < j1; j++)
                choice[j - j0] = certainty_choice(c, fam, pop, j);
        write_chosen(o, rows, flips, choice, j0, j1, 4);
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

bool method_thresh(const merge_input *in, out_file *prob, out_file *dose)
{
    row_ctx c;
    init_context(&c, in);
    for (int32_t j = 0; j < in->nb_snps; j++)
        c.per_snp[(size_t)j] = in->fam_freq[j] > in->maf;
    return write_rows(in->fam.nb_lines, (size_t)in->nb_snps * 24 + 2, thresh_row, &c, prob, dose);
}

bool method_certainty(const merge_input *in, out_file *prob, out_file *dose)
{
    row_ctx c;
    init_context(&c, in);
    for (int32_t j = 0; j < in->nb_snps; j++)
        c.per_snp[(size_t)j] = in->maf >= in->fam_freq[j];
    quick_weights(&c);
    return write_rows(in->fam.nb_lines, (size_t)in->nb_snps * 28 + 2, certainty_row, &c, prob, dose);
}

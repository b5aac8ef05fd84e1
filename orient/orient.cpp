#include "orient/orient.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/entries.h"
#include "core/pool.h"
#include "core/precision.h"

namespace {

// SNPs per task: enough tasks for every thread, each row's slice still a long contiguous run.
int32_t snps_per_task(int32_t nb_snps)
{
    int64_t per = nb_snps / (4 * (int64_t)pool_size()) + 1;
    return (int32_t)std::clamp<int64_t>(per, 64, 4096);
}

// freq_range's sums in double precision where that gives the same floats, else false. Double and
// extended precision both hold each step's exact sum x = (2 p0 + s) + p1 and round it to the same
// float when x fits in double, which holds when:
// - every value is zero or positive: each value and sum is then a multiple of g = 2^(E - 23), where
//   2^E <= v < 2^(E + 1) for the smallest positive value v, and no sum ever decreases, so every x is
//   at most the final sum over (1 - 2^-24);
// - that bound is below 2^53 g = 2^(E + 30), for which the final sum times 1 + 2^-20 being at most
//   2^29 v suffices.
// Both are checked on the bits of every value in the rows' slices, which order as the values do
// for positive floats: NaN, infinities and negative numbers (-0 too) lie at 2^31 - 2^23 and above.
// Printed probabilities pass for up to about 2^28 v samples.
template <bool both_ways>
__attribute__((target("avx2"))) bool freq_range_double(prob_matrix m, int32_t j0, int32_t j1, float *__restrict sum,
                                                       float *__restrict sum_swapped)
{
    size_t n = (size_t)(j1 - j0);
    uint32_t low = UINT32_MAX, high = 0;  // of the bits minus 1 (zero wraps above all), and of the bits
    for (int64_t r = 0; r < m.nb_rows; r++) {
        const float *__restrict e = matrix_row(m, r) + 3 * (int64_t)j0;
        size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            __m128 x0, x1, x2;
            // The next row's slice, from memory by the time it is needed: rows lie far apart.
            _mm_prefetch((const char *)(e + 3 * j + m.nb_cols), _MM_HINT_T0);
            four_entries(e + 3 * j, &x0, &x1, &x2);
            __m256d d1 = _mm256_cvtps_pd(x1), d0 = _mm256_cvtps_pd(x0), d2 = _mm256_cvtps_pd(x2);
            const __m128 missing = _mm_set1_ps(MISSING_PROB);
            __m128 old = _mm_loadu_ps(sum + j);
            __m128 s = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(d0, d0), _mm256_cvtps_pd(old)), d1));
            _mm_storeu_ps(sum + j, _mm_blendv_ps(old, s, _mm_cmpneq_ps(x0, missing)));
            if constexpr (both_ways) {
                old = _mm_loadu_ps(sum_swapped + j);
                s = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(d2, d2), _mm256_cvtps_pd(old)), d1));
                _mm_storeu_ps(sum_swapped + j, _mm_blendv_ps(old, s, _mm_cmpneq_ps(x2, missing)));
            }
        }
        for (; j < n; j++) {
            if (e[3 * j] != MISSING_PROB)
                sum[j] = (float)((2.0 * e[3 * j] + sum[j]) + e[3 * j + 1]);
            if constexpr (both_ways)
                if (e[3 * j + 2] != MISSING_PROB)
                    sum_swapped[j] = (float)((2.0 * e[3 * j + 2] + sum_swapped[j]) + e[3 * j + 1]);
        }
        for (size_t k = 0; k < 3 * n; k++) {
            uint32_t u;
            memcpy(&u, e + k, 4);
            low = std::min(low, u - 1);
            high = std::max(high, u);
        }
        if (high >= 0x7f800000u)
            return false;
    }
    float smallest;
    uint32_t u = low + 1;
    memcpy(&smallest, &u, 4);
    float largest = 0;
    for (size_t j = 0; j < n; j++) {
        largest = std::max(largest, sum[j]);
        if constexpr (both_ways)
            largest = std::max(largest, sum_swapped[j]);
    }
    return low == UINT32_MAX || (double)largest * (1.0 + 0x1p-20) <= 0x1p29 * (double)smallest;
}

// One source's frequencies for SNPs [j0, j1); with both_ways, also those the swapped SNPs would
// give, read from p2 where the swap puts it first, in the same sweep.
template <bool both_ways>
void freq_range(prob_matrix m, int32_t j0, int32_t j1, float *freq, float *freq_swapped)
{
    size_t n = (size_t)(j1 - j0);
    std::vector<float> sum(n, 0.0f), sum_swapped(both_ways ? n : 0, 0.0f);
    bool quick = cpu_kernels >= CPU_AVX2 && freq_range_double<both_ways>(m, j0, j1, sum.data(), sum_swapped.data());
    if (!quick) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        std::fill(sum_swapped.begin(), sum_swapped.end(), 0.0f);
    }
    for (int64_t r = 0; !quick && r < m.nb_rows; r++) {
        const float *e = matrix_row(m, r) + 3 * (int64_t)j0;
        for (size_t j = 0; j < n; j++, e += 3) {
            if (e[0] != MISSING_PROB)
                sum[j] = (float)((2.0L * e[0] + sum[j]) + e[1]);
            if constexpr (both_ways)
                if (e[2] != MISSING_PROB)
                    sum_swapped[j] = (float)((2.0L * e[2] + sum_swapped[j]) + e[1]);
        }
    }
    long double div = 2.0L * m.nb_rows;
    for (size_t j = 0; j < n; j++) {
        freq[j0 + j] = (float)(sum[j] / div);
        if constexpr (both_ways)
            freq_swapped[j0 + j] = (float)(sum_swapped[j] / div);
    }
}

// Both sources' frequencies, SNP ranges of the two tables side by side on the pool; fam_swapped,
// when given, gets the family-based frequencies of the swapped SNPs too.
void freq_sweep(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *fam_swapped,
                float *pop_freq)
{
    int32_t per = snps_per_task(nb_snps);
    int64_t nb = (nb_snps + per - 1) / per;
    parallel_for(2 * nb, [&](int64_t i) {
        int32_t j0 = (int32_t)((i / 2) * per), j1 = std::min(nb_snps, j0 + per);
        if (i % 2 == 1)
            freq_range<false>(pop, j0, j1, pop_freq, nullptr);
        else if (fam_swapped)
            freq_range<true>(fam, j0, j1, fam_freq, fam_swapped);
        else
            freq_range<false>(fam, j0, j1, fam_freq, nullptr);
    });
}

}  // namespace

void compute_freq(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq)
{
    freq_sweep(fam, pop, nb_snps, fam_freq, nullptr, pop_freq);
}

void flip_alleles(int32_t nb_snps, const float *fam_freq, const float *pop_freq, unsigned char *fam_flip,
                  unsigned char *pop_flip)
{
    for (int32_t j = 0; j < nb_snps; j++) {
        fam_flip[j] = fam_freq[j] > 0.5f;
        pop_flip[j] = pop_freq[j] > 0.5f;
    }
}

void orient_sources(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq,
                    unsigned char *fam_flip, unsigned char *pop_flip)
{
    std::vector<float> fam_swapped((size_t)std::max(nb_snps, 0));
    freq_sweep(fam, pop, nb_snps, fam_freq, fam_swapped.data(), pop_freq);
    flip_alleles(nb_snps, fam_freq, pop_freq, fam_flip, pop_flip);
    for (int32_t j = 0; j < nb_snps; j++)
        if (fam_flip[j])
            fam_freq[j] = fam_swapped[(size_t)j];
}

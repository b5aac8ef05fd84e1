#include "orient/orient.h"

#include <algorithm>
#include <vector>

#include "core/pool.h"

namespace {

// SNPs per task: enough tasks for every thread, each row's slice still a long contiguous run.
int32_t snps_per_task(int32_t nb_snps)
{
    int64_t per = nb_snps / (4 * (int64_t)pool_size()) + 1;
    return (int32_t)std::clamp<int64_t>(per, 64, 4096);
}

// One source's frequencies for SNPs [j0, j1); with both_ways, also those the swapped SNPs would
// give, read from p2 where the swap puts it first, in the same sweep.
template <bool both_ways>
void freq_range(prob_matrix m, int32_t j0, int32_t j1, float *freq, float *freq_swapped)
{
    size_t n = (size_t)(j1 - j0);
    std::vector<float> sum(n, 0.0f), sum_swapped(both_ways ? n : 0, 0.0f);
    for (int64_t r = 0; r < m.nb_lines; r++) {
        const float *e = matrix_row(m, r) + 3 * (int64_t)j0;
        for (size_t j = 0; j < n; j++, e += 3) {
            if (e[0] != MISSING_PROB)
                sum[j] = (float)((2.0L * e[0] + sum[j]) + e[1]);
            if constexpr (both_ways)
                if (e[2] != MISSING_PROB)
                    sum_swapped[j] = (float)((2.0L * e[2] + sum_swapped[j]) + e[1]);
        }
    }
    long double div = 2.0L * m.nb_lines;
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

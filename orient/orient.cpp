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

// One source's frequency for SNPs [j0, j1); swaps first the SNPs whose flip flag is set.
void freq_range(prob_matrix m, int32_t j0, int32_t j1, const unsigned char *flip, float *freq)
{
    std::vector<float> sum((size_t)(j1 - j0), 0.0f);
    for (int64_t r = 0; r < m.nb_lines; r++) {
        float *row = matrix_row(m, r);
        for (int32_t j = j0; j < j1; j++) {
            float *e = row + 3 * (int64_t)j;
            if (flip && flip[j])
                std::swap(e[0], e[2]);
            if (e[0] != MISSING_PROB)
                sum[(size_t)(j - j0)] = (float)((2.0L * e[0] + sum[(size_t)(j - j0)]) + e[1]);
        }
    }
    long double div = 2.0L * m.nb_lines;
    for (int32_t j = j0; j < j1; j++)
        freq[j] = (float)(sum[(size_t)(j - j0)] / div);
}

void freq_both(prob_matrix fam, prob_matrix pop, int32_t nb_snps, const unsigned char *flip_fam,
               const unsigned char *flip_pop, float *fam_freq, float *pop_freq)
{
    int32_t per = snps_per_task(nb_snps);
    int64_t nb = (nb_snps + per - 1) / per;
    parallel_for(2 * nb, [&](int64_t i) {
        int32_t j0 = (int32_t)((i / 2) * per), j1 = std::min(nb_snps, j0 + per);
        if (i % 2 == 0)
            freq_range(fam, j0, j1, flip_fam, fam_freq);
        else
            freq_range(pop, j0, j1, flip_pop, pop_freq);
    });
}

std::vector<unsigned char> flip_flags(int32_t nb_snps, const float *freq)
{
    std::vector<unsigned char> f((size_t)std::max(nb_snps, 0));
    for (int32_t j = 0; j < nb_snps; j++)
        f[(size_t)j] = freq[j] > 0.5f;
    return f;
}

}  // namespace

void compute_freq(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq)
{
    freq_both(fam, pop, nb_snps, nullptr, nullptr, fam_freq, pop_freq);
}

void flip_alleles(prob_matrix fam, prob_matrix pop, int32_t nb_snps, const float *fam_freq, const float *pop_freq)
{
    std::vector<unsigned char> ff = flip_flags(nb_snps, fam_freq), fp = flip_flags(nb_snps, pop_freq);
    int32_t per = snps_per_task(nb_snps);
    int64_t nb = (nb_snps + per - 1) / per;
    parallel_for(2 * nb, [&](int64_t i) {
        int32_t j0 = (int32_t)((i / 2) * per), j1 = std::min(nb_snps, j0 + per);
        prob_matrix m = i % 2 == 0 ? fam : pop;
        const unsigned char *flip = i % 2 == 0 ? ff.data() : fp.data();
        for (int64_t r = 0; r < m.nb_lines; r++) {
            float *row = matrix_row(m, r);
            for (int32_t j = j0; j < j1; j++)
                if (flip[j])
                    std::swap(row[3 * (int64_t)j], row[3 * (int64_t)j + 2]);
        }
    });
}

void orient_sources(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq)
{
    compute_freq(fam, pop, nb_snps, fam_freq, pop_freq);
    // The swap and the second pass share one sweep over the rows.
    std::vector<unsigned char> ff = flip_flags(nb_snps, fam_freq), fp = flip_flags(nb_snps, pop_freq);
    freq_both(fam, pop, nb_snps, ff.data(), fp.data(), fam_freq, pop_freq);
}

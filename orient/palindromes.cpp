#include "orient/palindromes.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/pool.h"
#include "core/precision.h"

namespace {

// Both tables' ALT dosage sums at one SNP over the samples present in both, and their number.
struct alt_sums {
    long double fam = 0, pop = 0;
    int64_t present = 0;
};

// An unreadable VCF entry holds NaNs (its run stops later): it is no entry either.
bool present(const float *e)
{
    return e[0] != MISSING_PROB && std::isfinite(e[0]) && std::isfinite(e[1]) && std::isfinite(e[2]);
}

// The sums of the SNPs snps[b, e), row after row: each sum in row order, whatever the tasks.
void sum_alt(prob_matrix fam, prob_matrix pop, const std::vector<int64_t> &snps, size_t b, size_t e, alt_sums *out)
{
    for (int64_t r = 0; r < fam.nb_rows; r++) {
        const float *f = matrix_row(fam, r), *p = matrix_row(pop, r);
        for (size_t i = b; i < e; i++) {
            const float *x = f + 3 * snps[i], *y = p + 3 * snps[i];
            if (!present(x) || !present(y))
                continue;
            alt_sums &s = out[i];
            s.fam += (long double)x[1] + 2.0L * x[2];
            s.pop += (long double)y[1] + 2.0L * y[2];
            s.present++;
        }
    }
}

enum call { SWAPPED, FLIPPED, OPEN };

call call_of(const alt_sums &s, float freq[2])
{
    if (s.present == 0)
        return OPEN;
    freq[0] = (float)(s.fam / (2.0L * s.present));
    freq[1] = (float)(s.pop / (2.0L * s.present));
    long double f = freq[0], p = freq[1];
    if (std::fabs(f - 0.5L) <= palindrome_margin && std::fabs(p - 0.5L) <= palindrome_margin)
        return OPEN;
    long double as_flip = std::fabs(f - p), as_swap = std::fabs(f - (1 - p));
    return as_swap < as_flip ? SWAPPED : as_flip < as_swap ? FLIPPED : OPEN;
}

}  // namespace

void call_palindromes(prob_matrix fam, prob_matrix pop, snp_comparison *c, palindrome_calls *calls)
{
    const std::vector<int64_t> &snps = c->palindromic;
    if (snps.empty())
        return;
    std::vector<alt_sums> sums(snps.size());
    const size_t per = 64, nb_tasks = (snps.size() + per - 1) / per;
    parallel_for((int64_t)nb_tasks, [&](int64_t k) {
        size_t b = (size_t)k * per;
        sum_alt(fam, pop, snps, b, std::min(snps.size(), b + per), sums.data());
    });
    std::vector<int64_t> flipped;
    palindrome_calls got;
    for (size_t i = 0; i < snps.size(); i++) {
        float freq[2] = {0, 0};
        call k = call_of(sums[i], freq);
        if (k == OPEN) {
            calls->open = snps[i];
            calls->open_present = sums[i].present > 0;
            calls->open_freq[0] = freq[0], calls->open_freq[1] = freq[1];
            return;
        }
        if (k == FLIPPED)
            flipped.push_back(snps[i]);
        (k == FLIPPED ? got.nb_flipped : got.nb_swapped)++;
    }
    // Both lists are in SNP order.
    std::vector<int64_t> kept;
    std::set_difference(c->swapped.begin(), c->swapped.end(), flipped.begin(), flipped.end(), std::back_inserter(kept));
    c->swapped.swap(kept);
    calls->nb_swapped += got.nb_swapped, calls->nb_flipped += got.nb_flipped;
}

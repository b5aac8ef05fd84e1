// Allele frequencies of each source and the swap that puts the rarer allele first.
#pragma once
#include <cstdint>

#include "input/table_types.h"

// Fills fam_freq and pop_freq from the tables as they stand: per SNP, the dosage sum over present
// entries, in row order and rounded to float at each step, divided by twice the number of samples.
void compute_freq(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq);

// Decides the swaps: fam_flip[j] (pop_flip[j]) is 1 where fam_freq[j] (pop_freq[j]) is above 0.5,
// meaning p0 and p2 of SNP j trade places in every row of that source.
void flip_alleles(int32_t nb_snps, const float *fam_freq, const float *pop_freq, unsigned char *fam_flip,
                  unsigned char *pop_flip);

// An entry as its source's swap reads it, copied to tmp: p0 p1 p2, or p2 p1 p0 when flip is 1.
inline const float *oriented(const float *e, unsigned char flip, float *tmp)
{
    // Indexed rather than branched on: half the SNPs may be swapped, in no order.
    int first = 2 * flip;
    tmp[0] = e[first];
    tmp[1] = e[1];
    tmp[2] = e[2 - first];
    return tmp;
}

// compute_freq and flip_alleles, then fam_freq as compute_freq finds it on the swapped SNPs, all in
// one sweep over the tables. The tables stay as they are: their readers apply the flags through
// oriented(). pop_freq keeps the frequencies that decided its swaps, its only use.
void orient_sources(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq,
                    unsigned char *fam_flip, unsigned char *pop_flip);

// Allele frequencies of each source and the swap that puts the rarer allele first.
#pragma once
#include <cstdint>

#include "input/tables.h"

// Fills fam_freq and pop_freq: per SNP, the dosage sum over present entries, in row order and
// rounded to float at each step, divided by twice the number of samples.
void compute_freq(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq);

// Swaps p0 and p2 in every row of each SNP whose frequency in that source is above 0.5.
void flip_alleles(prob_matrix fam, prob_matrix pop, int32_t nb_snps, const float *fam_freq, const float *pop_freq);

// compute_freq, flip_alleles, then compute_freq again; the frequencies left are after the swap.
void orient_sources(prob_matrix fam, prob_matrix pop, int32_t nb_snps, float *fam_freq, float *pop_freq);

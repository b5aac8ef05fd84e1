// The two ways of choosing, per sample and SNP, which source's entry is written.
#pragma once
#include <cstdint>

#include "input/tables.h"
#include "merge/writer.h"

// What both methods read: the tables, how each SNP of each source is oriented, the per-SNP values.
struct merge_input {
    prob_matrix fam, pop;
    int32_t nb_snps;
    const float *fam_freq;  // after orientation
    const float *rsqr;
    float maf;
    // Per SNP, 1 where that source's p0 and p2 trade places (orient_sources); none when null. Each
    // source's own swaps decide which entries are present and how certain; what is written is in
    // the family-based source's coding alone, so that a SNP's dosages all count the same allele.
    const unsigned char *fam_flip = nullptr, *pop_flip = nullptr;
    // Whether the rows of both tables go back to the system once formatted, for tables that
    // nothing reads afterwards: the outputs' page cache then reuses memory the host still backs.
    bool give_back_rows = false;
};

// One third in single precision, the centre from which certainty is measured.
constexpr float THIRD = 1.0f / 3.0f;

// ((a0 − c)² + (a1 − c)²) + (a2 − c)² in extended precision, rounded to float.
float certainty(const float *e);

// Which source the certainty rule keeps for one entry pair: true for the population-based one.
// Missing entries give way to present ones; a tie keeps the family-based entry.
bool certainty_prefers_pop(const float *fam, const float *pop, float rsqr, bool discount);

// Bytes that either method takes from the memory account while it writes nb_lines rows of
// nb_snps SNPs of short entries: its per-SNP state and the writer's buffers.
int64_t method_memory(int64_t nb_lines, int32_t nb_snps);

// Writes every row by the threshold rule, 3 decimals; how the writing ended.
write_end method_thresh(const merge_input *in, out_file *prob, out_file *dose);

// Writes every row by the certainty rule, 4 decimals; how the writing ended.
write_end method_certainty(const merge_input *in, out_file *prob, out_file *dose);

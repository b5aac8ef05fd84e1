// The two ways of choosing, per sample and SNP, which source's entry is written.
#pragma once
#include <cstdint>
#include <vector>

#include "input/table_types.h"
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

// A method's rule prepared over one merge_input: what it decides each entry from, per SNP.
struct choice_rule {
    const merge_input *in = nullptr;
    bool certainty = false;
    std::vector<unsigned char> per_snp;  // thresh: population-based preferred; certainty: R-square discount
    std::vector<float> pop_weight;       // certainty: the quick test's factor per SNP
    std::vector<unsigned char> no_flips;
    const unsigned char *fam_flip = nullptr, *pop_flip = nullptr;
};

// The most SNPs one choose_stretch call decides.
constexpr int32_t CHOICE_STRETCH = 512;

// Prepares the threshold rule (certainty false) or the certainty rule over in's SNPs.
void prepare_rule(choice_rule *c, const merge_input *in, bool certainty);

// What the rule writes for row r at SNPs j0 to j1 - 1 (at most CHOICE_STRETCH): choice[j - j0] is
// 0 for the family-based entry, 1 for the population-based one, 2 for a missing entry.
void choose_stretch(const choice_rule *c, int64_t r, int32_t j0, int32_t j1, unsigned char *choice);

// Writes every row by a prepared rule as the text outputs, 3 decimals for the threshold rule and 4
// for the certainty rule; how the writing ended.
write_end write_text_rows(const choice_rule *rule, out_file *prob, out_file *dose);

// Writes every row by the threshold rule, 3 decimals; how the writing ended.
write_end method_thresh(const merge_input *in, out_file *prob, out_file *dose);

// Writes every row by the certainty rule, 4 decimals; how the writing ended.
write_end method_certainty(const merge_input *in, out_file *prob, out_file *dose);

// Why the R-square file cannot give the certainty rule its values, in the order they are looked for:
// lines other than one per SNP, an unreadable value, a file that ends before a SNP's value.
enum rsqr_fault { RSQR_FITS, RSQR_MISCOUNTED, RSQR_UNREADABLE, RSQR_ENDS_EARLY };

// The first reason r cannot give the certainty rule one value for each of nb_snps SNPs, if any.
rsqr_fault certainty_rsqr_fault(const rsqr_text *r, int32_t nb_snps);

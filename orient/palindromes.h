// Palindromic SNPs (A/T, C/G) whose REF and ALT two VCF tables give the other way round: from the
// alleles alone a swap of REF and ALT and a strand flip look the same, and only the entries can
// tell them apart. A swap makes the family-based ALT frequency near the population-based REF
// frequency; a flip leaves both ALT frequencies near each other.
#pragma once
#include <cstdint>
#include <vector>

#include "input/identity.h"
#include "input/table_types.h"

// What the entries told of the palindromic SNPs of one comparison.
struct palindrome_calls {
    int64_t nb_swapped = 0;  // read as REF and ALT swapped: re-coded with the other swapped SNPs
    int64_t nb_flipped = 0;  // read as the other strand: the entries kept as they stand
    int64_t open = -1;       // the first SNP whose frequencies cannot tell, or -1
    bool open_present = false;     // some sample has an entry in both tables at that SNP
    float open_freq[2] = {0, 0};   // and its ALT frequencies there, family-based then population-based
};

// An ALT frequency this close to one half, in both tables, tells neither way.
constexpr float palindrome_margin = 0.1f;

// Decides each of c->palindromic (each one also in c->swapped, an index of the SNP among the
// tables' columns) by both tables' ALT frequencies over the samples present in both (p0 not
// MISSING_PROB): a strand flip leaves c->swapped. The rows of fam and pop are the same samples.
// Where one cannot be told, calls->open names the first such and nothing else changes.
void call_palindromes(prob_matrix fam, prob_matrix pop, snp_comparison *c, palindrome_calls *calls);

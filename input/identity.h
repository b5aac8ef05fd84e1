// What a VCF or BCF input says of its samples and SNPs: what the identity checks compare and what
// a VCF or BCF output is written from. A text input carries none of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One record's place and alleles.
struct snp_id {
    std::string chrom;
    int64_t pos = 0;  // 1-based, as VCF writes it
    std::string id;   // "." when the record has none
    std::string ref, alt;
};

// A contig of the input's header, in header order; length -1 where the header gives none.
struct contig_id {
    std::string name;
    int64_t length = -1;
};

struct table_identity {
    bool known = false;                // the input was a VCF or BCF
    std::vector<std::string> samples;  // in header order (empty for an R-square file)
    std::vector<snp_id> snps;          // one per record, in file order
    std::vector<contig_id> contigs;    // the header's contig lines; none in BEAGLE's output
    int64_t counted = 0;               // bytes of all that taken from the run's memory account
};

// Bytes a text of n characters, made to its length, holds beyond its struct.
int64_t string_bytes(size_t n);

// Bytes a record's texts hold beyond its struct.
int64_t snp_text_bytes(const snp_id &s);

// Bytes the identity holds in memory (its entries and their texts, not the room reserved beyond
// them, which is never touched): what the run counts for it.
int64_t identity_bytes(const table_identity *id);

// Counts what id holds now against the run's memory account, taking more or giving back; false,
// nothing taken, when it would not fit. For its header's part, before any record is added.
bool count_identity(table_identity *id);

// Makes room for n more records, which are counted (and the records held, twice while a growth
// copies them); throws std::bad_alloc when they would not fit. Their texts are the caller's to count.
void grow_identity(table_identity *id, size_t n);

// Gives back what id counted and empties it.
void release_identity(table_identity *id);

// CHROM:POS of a record, as the console lines name it.
std::string snp_place(const snp_id &s);

// What comparing two inputs' records found, over the records both have.
struct snp_comparison {
    std::vector<int64_t> swapped;  // records whose REF and ALT one input has the other way round
    // Of those, the palindromic ones (A/T, C/G), whose alleles are each other's complements too:
    // from the alleles alone, as well the other strand.
    std::vector<int64_t> palindromic;
    int64_t in_position = 0;       // records at another CHROM or POS
    int64_t other_strand = 0;      // records whose alleles are the other's complements, in either order
    int64_t in_alleles = 0;        // records of other alleles than those
    int64_t first = -1;            // the first record of those three kinds, or -1
};

// Compares a's records with b's (CHROM, POS, REF, ALT), record by record.
snp_comparison compare_snps(const table_identity *a, const table_identity *b);

// Adds to c the comparison of the n records a[j] and b[j], which are record at + j of each input.
void compare_more(const snp_id *a, const snp_id *b, int64_t n, int64_t at, snp_comparison *c);

// The console line for the first difference that c found, naming the inputs as a_name and b_name
// ("family-based table"), with how many records differ of each kind.
std::string snps_differ_line(const snp_comparison *c, const table_identity *a, const char *a_name,
                             const table_identity *b, const char *b_name);
// The same for inputs not held: x and y are their records at c->first.
std::string snps_differ_line(const snp_comparison *c, const snp_id &x, const char *a_name, const snp_id &y,
                             const char *b_name);

// True when two lists of unique sample names hold the same names. *row_of then gets, for each of
// have's samples, its place in want; it is left empty when the two lists are in the same order.
// Lists in other orders are matched through a table of want's names, counted against the run's
// memory account while it is held: throws std::bad_alloc when it does not fit.
bool same_samples(const std::vector<std::string> &want, const std::vector<std::string> &have,
                  std::vector<int32_t> *row_of);

// The console line for two lists of samples whose names differ, naming their tables; throws
// std::bad_alloc when the tables of their names do not fit in the run's memory account.
std::string samples_differ_line(const std::vector<std::string> &a, const char *a_name,
                                const std::vector<std::string> &b, const char *b_name);

// Puts id's samples in the order row_of gives them (sample s to place row_of[s]).
void reorder_samples(table_identity *id, const std::vector<int32_t> &row_of);

// What a VCF or BCF input says of its samples and SNPs: what the identity checks compare and what
// a VCF or BCF output is written from. A text input carries none of it.
#pragma once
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

// True when two inputs' identities differ: their records (CHROM, POS, REF, ALT) over those both
// have, then their samples when both list some. *line then gets the console line for the first
// difference, naming the inputs as a_name and b_name ("family-based table").
bool identities_differ(const table_identity *a, const char *a_name, const table_identity *b, const char *b_name,
                       std::string *line);

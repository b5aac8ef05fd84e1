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
};

// Bytes a record's texts hold beyond its struct.
int64_t snp_text_bytes(const snp_id &s);

// Bytes the identity holds in memory, its texts included: what the run counts for it.
int64_t identity_bytes(const table_identity *id);

// CHROM:POS of a record, as the console lines name it.
std::string snp_place(const snp_id &s);

// True when two inputs' identities differ: their records (CHROM, POS, REF, ALT) over those both
// have, then their samples when both list some. *line then gets the console line for the first
// difference, naming the inputs as a_name and b_name ("family-based table").
bool identities_differ(const table_identity *a, const char *a_name, const table_identity *b, const char *b_name,
                       std::string *line);

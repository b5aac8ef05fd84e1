// The CSI index of a BGZF VCF or BCF output, made as its records are written: each record's virtual
// offset comes from the lengths its formatter noted beside it and from the BGZF blocks the writer
// hands on, so the output is never read again. bcftools, tabix and SAIGE find it as <output>.csi.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/buffer.h"
#include "input/identity.h"

struct hts_idx_t;
struct bcf_hdr_t;

// One output's index while the output is written.
struct vcf_index {
    hts_idx_t *idx = nullptr;  // null: the output gets no index
    std::string path;          // where it is saved
    bool bcf = false;          // a BCF's records name their CHROM by the header's contig id
    const table_identity *id = nullptr;
    const bcf_hdr_t *hdr = nullptr;
    uint64_t written = 0;  // the output's compressed bytes so far, its header's blocks included
    int64_t next_snp = 0;  // the SNP whose record comes next
    int tid = -1;          // the index's id of the last record's CHROM
    std::string chrom;     // that CHROM
    int nb_chroms = 0;     // the CHROMs met so far
    bool failed = false;   // a record could not be added: the index is not saved
};

// What the records so far allow of an index: each CHROM's in one run, POS never decreasing in it.
struct index_order {
    std::unordered_set<std::string> ended;
    std::string chrom;
    int64_t pos = 0;
    bool any = false, sorted = true;
};

// Follows one more record in o.
void follow_order(index_order *o, const snp_id &s);

// True when the SNPs can be indexed, as follow_order finds them one after the other.
bool snps_indexable(const table_identity *id);

// Bytes an index of id's records may take while it is made: a linear index entry for every 16 kb of
// each CHROM's span, and a bin with its chunks for each stretch of records in one bin.
int64_t index_memory(const table_identity *id);

// Where index_memory's count stands after the records given so far, for records that come a
// block at a time: the index's parts that blocks share (its linear index, a chromosome's name) are
// counted once, as over the whole file.
struct index_tally {
    bool started = false, in_chrom = false;
    std::string chrom;
    int64_t chrom_end = 0, last = -1;  // the chromosome's farthest window, and the last record's
};

// What the index takes for block's records beyond those already in t, which then holds them too.
int64_t index_memory_more(const table_identity *block, index_tally *t);

// Starts x->path's index of the records of id that follow header_bytes bytes of header blocks, in
// a BCF (bcf) or a BGZF VCF whose header is hdr; false when htslib could not.
bool start_index(vcf_index *x, const table_identity *id, const bcf_hdr_t *hdr, bool bcf, uint64_t header_bytes);

// The records from now on are those of block, a run's next block of SNPs, from its first.
void index_next_block(vcf_index *x, const table_identity *block);

// The levels of bins an index of id's records gets: enough for its contigs' lengths and its
// records' ends.
int index_levels(const table_identity *id, bool bcf);

// True when an index of that many levels holds record s; one of a held run's index would then have
// as many levels as without it.
bool index_covers(int levels, const snp_id &s);

// Notes beside a formatted record that it took len bytes; false when it is too long to note.
bool mark_record(text_buf *marks, size_t len);

// Adds the records of one task, written as the whole BGZF blocks p[0, n), whose lengths the marks
// give in order; their SNPs follow the last task's. A failure sets x->failed.
void index_blocks(vcf_index *x, const char *p, size_t n, const char *marks, size_t nb_marks);

// Saves the index at x->path once every record is written; false when it could not be (or a record
// could not be added). The index is freed either way.
bool save_index(vcf_index *x);

// Frees the index without saving it.
void drop_index(vcf_index *x);

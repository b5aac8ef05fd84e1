// The merged result as VCF or BCF: one record per SNP, every entry in the inputs' own REF/ALT coding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "input/identity.h"
#include "merge/methods.h"
#include "merge/vcf_index.h"
#include "merge/writer.h"

struct htsFile;
struct bcf_hdr_t;
struct bcf1_t;

// How an output argument is written, judged by its name alone.
enum out_kind { OUT_TEXT, OUT_VCF, OUT_VCF_BGZF, OUT_BCF };

// The kind a name asks for: ".vcf" VCF, ".vcf.gz" or ".vcf.bgz" BGZF VCF, ".bcf" BCF, anything else text.
out_kind output_kind(const char *path);

// A VCF or BCF output under way, once open_vcf has taken its out_file.
struct vcf_target {
    out_kind kind = OUT_TEXT;
    htsFile *fp = nullptr;
    bcf_hdr_t *hdr = nullptr;
    vcf_index index;           // a BGZF VCF's or BCF's index, where one is made
    bool index_failed = false;  // it could not be made or saved
    bool info = true;           // the records carry their INFO
    bool no_memory = false;     // open_vcf found no room for the header
    int64_t counted = 0;        // bytes of the header taken from the run's memory account
};

// What a VCF or BCF output holds beside its records' entries.
struct vcf_options {
    const char *index_path = nullptr;  // a BGZF VCF's or BCF's index goes there; null: none
    bool info = true;                  // each record's INFO, declared in the header; else '.'
};

// Hands f's descriptor to htslib as that kind of output, f's bytes then going there, and writes the
// header: the version and the command, id's contigs and one for each CHROM they lack, the INFO
// fields, GT, DS and GP, id's samples. A BGZF VCF's or BCF's records then come as BGZF blocks made
// by the formatting threads; where opt names an index, they are indexed as they are written, and
// close_vcf saves the index there. The header, which holds every sample, is counted against the
// run's memory account before it is made: false, with t->no_memory, where it does not fit.
bool open_vcf(out_file *f, out_kind kind, const table_identity *id, const std::string &version,
              const std::string &command, vcf_target *t, const vcf_options &opt = {});

// An entry that a VCF cannot hold: a probability of it prints below 0 or above 1.
struct unwritable_entry {
    int32_t snp = 0, row = 0;
    bool from_pop = false;  // the population-based table's entry, else the family-based one's
};

// Writes every SNP's record to prob (GT:DS:GP) and dose (GT:DS), each skipped when null, in SNP
// order, blocks of SNPs formatted on every pool thread; how the writing ended. WRITE_REFUSED, with
// *where the first such entry in SNP order, when an entry to be written cannot be. A caller that
// writes its SNPs to the same outputs in many calls keeps the writer's state in keep between them.
struct vcf_writer_keep;
write_end write_vcf_records(const choice_rule *rule, const table_identity *id, out_file *prob, out_file *dose,
                            unwritable_entry *where = nullptr, vcf_writer_keep *keep = nullptr);

// The writer's buffers, BCF coders and slots, kept from one call to the next: made again at every
// call, they would cost more than a few records take to write (the kernel zeroes their pages, and
// each BCF coder copies the header with every sample). Null when it cannot be had.
vcf_writer_keep *new_writer_keep();
void free_writer_keep(vcf_writer_keep *k);

// SNPs that write_vcf_records formats as one block, each block's records ending a BGZF block: a
// run that writes its SNPs in several calls gives it multiples of this, so that the blocks fall
// where one call would cut them.
int32_t vcf_block_snps(int32_t nb_samples);

// Bytes that write_vcf_records takes from the memory account for its blocks, as method_memory
// says of the text writer.
int64_t vcf_records_memory(int32_t nb_samples, int32_t nb_snps, bool bgzf);

// Flushes and closes the target, then saves its index; false if that or any write failed (an
// index that could not be made or saved sets t->index_failed instead).
bool close_vcf(vcf_target *t);

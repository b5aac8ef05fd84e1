// A run that reads two VCF or BCF tables (or a plain text table beside a VCF or BCF one) a block
// of SNPs at a time, in step, and writes each
// block's records before it reads the next: neither table is ever held whole. It takes only runs
// it can finish as the held run would; at anything else it gives up, and the run is made again,
// held, from the start of every file.
#pragma once
#include <cstdint>
#include <string>

#include "merge/vcf_records.h"

struct stream_job {
    int fam_fd = -1, pop_fd = -1;   // both VCF or BCF; the population-based one gives the R-squares
    int rsqr_fd = -1;               // unless the R-square file is another: VCF, BCF or text
    bool rsqr_text = false;
    const char *pop_path = nullptr; // where an index of the population-based table may lie beside it
    bool fam_text = false;          // the family-based table is text, read by position
    bool certainty = false;         // the method, and its threshold
    float maf = 0;
    out_file *outs[2] = {};         // each a VCF or BCF output, or null for the null device
    out_kind kinds[2] = {};
    const char *index_paths[2] = {};  // each output's index, or null
    bool info = true;
    std::string version, command;
};

struct stream_end {
    bool done = false;          // false: nothing the run wrote counts, and it is made again, held
    int32_t nb_samples = 0;
    int64_t nb_snps = 0;
    int64_t nb_recoded = 0;     // SNPs whose family-based entries were read in the other REF and ALT
    bool unindexed[2] = {};     // an index was asked for, and the records cannot have one
};

// Streams the run into targets (opened here, closed by the caller with close_vcf).
stream_end run_streamed(const stream_job *job, vcf_target targets[2]);

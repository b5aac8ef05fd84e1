// A run that reads two VCF or BCF tables (or a plain or BGZF text table beside a VCF or BCF one),
// and an R-square file of their own if there is one, a block of SNPs at a time, in step, and writes
// each block's records before it reads the next: neither table is ever held whole. It takes only
// runs it can finish as the held run would; at anything else it gives up, and the run is made
// again, held, from the start of every file, unless an input was a pipe (once): the run then stops.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/console.h"
#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "orient/palindromes.h"

struct stream_job {
    int fam_fd = -1, pop_fd = -1;   // the population-based one VCF or BCF, and its R-squares
    int rsqr_fd = -1;               // unless the R-square file is another: VCF, BCF or text
    bool rsqr_text = false;
    const char *fam_path = nullptr; // as the lines name them
    const char *pop_path = nullptr; // and where an index of the population-based table may lie beside it
    bool pop_piped = false;         // the population-based table comes through a pipe
    bool fam_text = false;          // the family-based table is text, read by position
    const std::vector<std::string> *names = nullptr;  // its lines' samples (--samples), or null
    bool certainty = false;         // the method, and its threshold
    float maf = 0;
    out_file *outs[2] = {};         // each a VCF or BCF output, or null for the null device
    out_kind kinds[2] = {};
    const char *index_paths[2] = {};  // each output's index, or null
    bool info = true;
    bool once = false;              // an input is a pipe: the stream finishes the run or stops it
    std::string version, command;
};

// How a stream ended is told in the run's own stop lines (app/console.h): GO_ON where it finished,
// else the held run's stop for what it met. Those the held run says after its report lines
// (after_report) need both tables read to their ends where an input cannot be read again (once): the
// stream then reads on, and the held run's checks of the tables so read give the line. Until then,
// the stop names the kind of fault alone (STOP_SHAPES, STOP_IDENTITIES, STOP_LOCKSTEP, STOP_PALINDROME,
// STOP_RSQR_COUNT for an R-square file's); STOP_PIPE_HELD is what only the held run can word.
bool after_report(run_end end);

struct stream_end {
    bool done = false;          // false: nothing the run wrote counts, and it is made again, held
    bool untouched = false;     // not done, and no input read yet: a pipe can still be held
    run_stop stop;
    int32_t nb_samples = 0;
    int64_t nb_snps = 0;        // written, or, with a fault, those before the block that met it
    // With once and a stop after the report, both tables read to their ends: their lines and
    // columns, the first difference and its counts.
    int64_t lines[2] = {}, cols[2] = {};
    snp_comparison records;
    snp_id first[2];
    std::string chrom;          // a CHROM that the population-based header declares not, nor an index
    int from_table = -1;        // the table whose reading stopped the stream, where one did
    bool pop_opened = false;      // the population-based table's header was read, and:
    bool header_contigs = false;  // it has contig lines
    bool index_contigs = false;   // an index beside it names contigs the header lacks
    // With both tables read to their ends: each one's first unreadable entry in the held table's
    // cell order (row -1 for none), and a text table's word that is not a number somewhere.
    struct bad_entry {
        int64_t row = -1, record = -1;
        std::string at;  // "SNP N (CHROM:POS), sample ID"
    } bad[2];
    bool text_bad = false;
    bool rsqr_unread = false;  // an R-square VCF or BCF of its own, not read to its end
    bool rsqr_failed = false, rsqr_corrupt = false;  // a text R-square file of its own that read to its
                                                     // end failed, of damaged compressed data
    // A text R-square file of its own read to its end under the certainty rule: what the rule finds
    // of it, and what its reading met.
    rsqr_fault certainty_fault = RSQR_FITS;
    rsqr_text rsqr_seen;
    std::string rsqr_at;       // the population-based table's first record without the R-square the
                               // certainty rule reads, where it is the R-square file: "SNP N (...): why"
    int64_t nb_recoded = 0;     // SNPs whose family-based entries were read in the other REF and ALT
    // The palindromic SNPs told apart; with STOP_PALINDROME, the one that could not be (pal.open,
    // from the first SNP), as each table gives it.
    palindrome_calls pal;
    snp_id pal_at[2];
    bool unindexed[2] = {};     // an index was asked for, and the records cannot have one
};

// Streams the run into targets (opened here, closed by the caller with close_vcf).
stream_end run_streamed(const stream_job *job, vcf_target targets[2]);

// For tests: every stream from now on takes blocks of this many SNPs, whatever its memory, so that
// the blocks' borders fall everywhere; 0 for the blocks that its plan chooses.
void stream_blocks_for_tests(int64_t snps);

// A run that reads two VCF or BCF tables (or a plain or BGZF text table beside a VCF or BCF one),
// and an R-square file of their own if there is one, a block of SNPs at a time, in step, and writes
// each block's records before it reads the next: neither table is ever held whole. It takes only
// runs it can finish as the held run would; at anything else it gives up, and the run is made
// again, held, from the start of every file, unless an input was a pipe (once): the run then stops.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "orient/palindromes.h"

struct stream_job {
    int fam_fd = -1, pop_fd = -1;   // the population-based one VCF or BCF, and its R-squares
    int rsqr_fd = -1;               // unless the R-square file is another: VCF, BCF or text
    bool rsqr_text = false;
    const char *pop_path = nullptr; // where an index of the population-based table may lie beside it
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

// Why a stream did not finish. Where an input cannot be read again (once), those from
// STREAM_NO_ENTRIES to STREAM_UNWRITABLE come with both tables read to their ends, for the held run's
// lines about them.
enum stream_fault {
    STREAM_FINISHED,
    STREAM_NO_ENTRIES,  // a table whose header declares no field an entry is read from (no_entries_table)
    STREAM_UNNAMED,   // a text table's lines have no names (no --samples)
    STREAM_NAMED_COUNT,  // --samples names another number of samples than the text table's lines
    STREAM_SAMPLES,   // the tables' samples are other sets
    STREAM_LENGTHS,   // the tables' shapes differ: one table ends first, or a text table's shape
    STREAM_RECORDS,   // a record differs
    STREAM_RSQR,      // the R-square file's records or values are not what the held run takes
    STREAM_ENTRY,     // an entry that cannot be read
    STREAM_PALINDROME,  // a palindromic SNP's entries cannot tell REF and ALT swapped from a strand flip
    STREAM_UNWRITABLE,  // an entry that a VCF or BCF output cannot hold
    STREAM_TABLE,     // a table that the held reading stops: stop_table's, for stop at stop_at
    STREAM_CONTIG,    // a CHROM that the population-based header declares not, nor an index
    STREAM_MEMORY,
    STREAM_WRITE,     // an output could not be written
    STREAM_OTHER,     // an entry, record or R-square that the held run reads otherwise
};

struct stream_end {
    bool done = false;          // false: nothing the run wrote counts, and it is made again, held
    bool untouched = false;     // not done, and no input read yet: a pipe can still be held
    stream_fault fault = STREAM_FINISHED;
    write_end write = ROWS_WRITTEN;  // with STREAM_WRITE
    int32_t nb_samples = 0;
    int64_t nb_snps = 0;        // written, or, with a fault, those before the block that met it
    // With once and a fault up to STREAM_RECORDS, both tables read to their ends: their lines and
    // columns, the first difference and its counts, and the samples.
    int64_t lines[2] = {}, cols[2] = {};
    snp_comparison records;
    snp_id first[2];
    std::vector<std::string> samples[2];
    int64_t named = 0;          // the samples that --samples names
    std::string chrom;          // with STREAM_CONTIG
    bool pop_opened = false;      // the population-based table's header was read, and:
    bool header_contigs = false;  // it has contig lines
    bool index_contigs = false;   // an index beside it names contigs the header lacks
    int stop_table = 0, stop = 0;  // with STREAM_TABLE: a TABLE_STOP_*, or 0 where it failed to read
    std::string stop_at;
    bool failed = false, corrupt = false;  // with STREAM_TABLE: a failed read, of damaged compressed data
    // With both tables read to their ends: each one's first unreadable entry in the held table's
    // cell order (row -1 for none), and a text table's word that is not a number somewhere.
    struct bad_entry {
        int64_t row = -1, record = -1;
        std::string at;  // "SNP N (CHROM:POS), sample ID"
    } bad[2];
    bool text_bad = false;
    int no_entries_table = 0;  // with STREAM_NO_ENTRIES
    bool rsqr_unread = false;  // an R-square VCF or BCF of its own, not read to its end
    bool rsqr_failed = false, rsqr_corrupt = false;  // a text R-square file of its own that read to its
                                                     // end failed, of damaged compressed data
    // A text R-square file of its own read to its end under the certainty rule: what the rule finds
    // of it, and what its reading met.
    rsqr_fault certainty_fault = RSQR_FITS;
    rsqr_text rsqr_seen;
    std::string unwritable_at; // with STREAM_UNWRITABLE: "SNP N (CHROM:POS), sample ID"
    bool unwritable_pop = false;  // and whether the population-based table's entry, else the family-based one's
    std::string rsqr_at;       // the population-based table's first record without the R-square the
                               // certainty rule reads, where it is the R-square file: "SNP N (...): why"
    // With STREAM_MEMORY where no plan fitted: what the smallest one needed, and what was left.
    int64_t short_need = 0, short_left = 0;
    int64_t nb_recoded = 0;     // SNPs whose family-based entries were read in the other REF and ALT
    // The palindromic SNPs told apart; with STREAM_PALINDROME, the one that could not be (pal.open,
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

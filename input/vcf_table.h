// The VCF and BCF table source, read through htslib: a probability table from FORMAT/GP (or what
// stands in for it), and the samples and records it names. Its parts: input/vcf_format tells the
// formats apart, input/vcf_reader reads the header and the records in batches (a BCF's through
// input/bcf_record), input/vcf_entries holds the entry rules, input/vcf_rows the table while records arrive, input/vcf_rsqr the
// R-square values of a VCF given as the R-square file.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "input/identity.h"
#include "input/table_types.h"
#include "input/vcf_reader.h"

// Reads the VCF or BCF at fd to its end as a table_text: one row per sample in header order,
// p0 p1 p2 per record in file order, every number the float the text reader gives for its digits.
// Fills id with the samples, records and contigs; stops early only on a stop or failed read.
// With rsqr, also every record's R-square as read_vcf_rsqr reads it. With order, the same samples
// in another order are read into order's rows, and id's samples put in that order.
void read_vcf_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr,
                    const std::vector<std::string> *order = nullptr);

// ---- A table read a block of records at a time, never held whole

// An open VCF or BCF table and where its reading stands; not to be copied once open.
struct vcf_block_reader {
    vcf_input v;
    batch_reader r;
    batch head, bufs[2];
    batch *cur = &bufs[0], *next = &bufs[1];
    int64_t at = 0;          // records of cur already given
    bool started = false;    // cur holds a batch
    bool over = false;       // every record has been given
    std::thread ahead;       // reads the batch after cur into next while cur's entries are read
    int64_t nb_samples = 0;
    bool want_rsqr = false;
    bool entries = true;     // false: an R-square file, whose samples are not read
    std::vector<int32_t> row_of, sample_of;  // where the samples go, when in another order
    int64_t counted = 0;     // bytes of the maps taken from the run's memory account
    int64_t given = 0;       // records given so far
    int64_t rsqr_missing = -1;  // with want_rsqr, the first record given without an R-square (as 0)
    std::string rsqr_why;       // and "SNP N (CHROM:POS): why", as the held run's line names it
    bool no_entries = false; // its header declares no field that an entry is read from
    bool no_memory = false;  // read_block gave -1 for memory it could not have
    bool failed = false;     // or for a failed read, or a record that htslib rejects
    bool corrupt = false;    // with failed: compressed data that is damaged or cut short
    // The first unreadable entry of the records given so far, in the held table's cell order (its
    // row, from 0, then its record, from 0), and its record's place; -1 while there is none.
    int64_t bad_row = -1, bad_record = -1;
    std::string bad_place;
    int stop = 0;            // why read_block gave -1, where a table ends there: TABLE_STOP_*
    std::string stop_at;     // and where, as the held reading says it
};

// Opens the VCF or BCF at fd and reads its header: head gets its samples (in order's order, where
// order names the same samples in another) and contigs. False when it cannot be read, or when its
// samples cannot name rows (br->stop and br->stop_at say which); a header that declares no field
// an entry is read from sets br->no_entries.
bool open_block_reader(int fd, vcf_block_reader *br, table_identity *head, const std::vector<std::string> *order,
                       bool want_rsqr);

// Opens the VCF or BCF at fd as an R-square file, read as read_vcf_rsqr reads it: its records'
// R-squares only, through a record with more than two alleles. False when it cannot be read.
bool open_rsqr_block_reader(int fd, vcf_block_reader *br, table_identity *head);

// Reads up to max next records: their entries into cells, sample row r's at cells + r * stride,
// three floats a record; their places into *snps and, with want_rsqr, their R-squares into *rsqr.
// Returns how many (0 once all are read), or -1 where the records cannot be read as plain records
// of a table: a failed read (br->failed), a dosage-only entry, a record that stops a table, memory
// that cannot be had (br->no_memory). Where the held reading would stop the table there
// (dosages, a record of more alleles or a POS below 1), br->stop and br->stop_at say so. An
// unreadable entry is read as NaNs and noted (br->bad_row): the caller decides.
int64_t read_block(vcf_block_reader *br, float *cells, int64_t stride, int64_t max, std::vector<snp_id> *snps,
                   std::vector<float> *rsqr);

// What the reader takes while it reads batches of at most most_batch bytes on the pool as it stands:
// those batches and htslib's decoding threads, which an open reader has not taken yet.
int64_t block_reader_memory(const vcf_block_reader *br, size_t most_batch);

// Starts the reader's reading: batches of at most most_batch bytes, and htslib's decoding threads,
// one for each of the pool's, where they fit.
void block_reader_start(vcf_block_reader *br, size_t most_batch);

// Gives back all that the reader holds.
void close_block_reader(vcf_block_reader *br);

// The tables a run reads, whatever their format: the driver asks read_table and read_rsqr for them
// and gets a table_text or an rsqr_text (input/table_types.h). Each format is a table source of its
// own beside these (input/text_table for whitespace-separated text, input/vcf_table for VCF and
// BCF), and read_table chooses among them by the input's first bytes. Also the checks made when the
// tables are loaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/identity.h"
#include "input/table_types.h"
#include "input/text_blocks.h"
#include "input/vcf_rsqr.h"
#include "input/vcf_table.h"

// Reads a probability table from fd to its end: a VCF or BCF when its first bytes say so, else a
// text table. id is known only for a VCF or BCF. When rsqr is given and the input is a VCF or BCF,
// it gets every record's R-square too, as read_rsqr would read the same file: reading a file given
// as both the table and the R-square file once. *rsqr_read tells whether it did.
// When order is given and a VCF or BCF holds the same samples in another order, its rows (and
// id's samples) come in that order, as from a file written so; other samples are read as they stand.
void read_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr = nullptr, bool *rsqr_read = nullptr,
                const std::vector<std::string> *order = nullptr);

// Reads the R-square file from fd, keeping the first nb_snps values: a VCF or BCF when its first
// bytes say so, else text pairs. id is known only for a VCF or BCF.
void read_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id);

// Gives back what reading a text table keeps for the next one (its reading window).
void scan_release_window();

// Gives back the memory that reading took for cells.
void free_table(table_text *t);

// free_table for both tables, their pages given back by every pool thread side by side.
void free_tables(table_text *a, table_text *b);

// Trades p0 and p2 of every entry at the given SNPs, in every row: the entries of a table whose
// REF and ALT are the other way round, in the coding of the table that has them as written. A
// missing entry stays missing (all three of its values are MISSING_PROB).
void trade_alleles(prob_matrix m, const std::vector<int64_t> &snps);

// True when the table's first `needed` numbers could be held in memory.
bool table_fits(const table_text *t, int64_t needed);

// Why reading both tables number by number would stop, if it does.
enum load_fault { LOAD_OK, LOAD_BAD_NUMBER, LOAD_ENDS_EARLY };

struct load_check {
    load_fault fault = LOAD_OK;
    bool in_fam = false;  // the failure is in the family-based table, else the population-based
    int64_t line = 0, field = 0;  // of the unreadable word
    int64_t sample = 0;           // 1-based row being filled when the table ended
    const char *bad_at = nullptr; // a VCF or BCF: the SNP and sample of the unreadable number
};

// The first failure that reading both tables in lockstep (family-based number first, then the
// population-based one, cell after cell) would meet within the first `needed` cells of each.
load_check check_lockstep(const table_text *fam, const table_text *pop, int64_t needed, int32_t nb_cols);

// The console line for a failed check, with its line feed.
const char *load_message(const load_check *c, char *buf, int size);

// ---- Tables read a block of SNPs at a time, for runs that never hold them

// A VCF or BCF table (input/vcf_table), or a text table read by position (input/text_blocks).
struct snp_block_reader {
    bool text = false;
    vcf_block_reader vcf;
    text_block_reader txt;
    int64_t given = 0;  // a text table's SNPs given so far
};

// Opens the table at fd, a text table where text says so: head gets a VCF's samples (in order's
// order, where order names the same samples in another) and contigs, and nothing of a text table.
// False where open_block_reader or open_text_blocks is.
bool open_snp_blocks(int fd, bool text, snp_block_reader *r, table_identity *head,
                     const std::vector<std::string> *order, bool want_rsqr);

// Reads up to max next SNPs as read_block does; a text table gives no records, and its SNPs are
// its first line's fields over three. With null cells, the SNPs are only counted (a VCF's records
// still given), and nothing is read after.
int64_t read_snp_block(snp_block_reader *r, float *cells, int64_t stride, int64_t max, std::vector<snp_id> *snps,
                       std::vector<float> *rsqr);

// The table's lines and columns as the report lines give them, where it has given nb_snps SNPs to
// its end: a text table's lines and first line's fields, a VCF's samples and three a record.
void snp_blocks_shape(const snp_block_reader *r, const table_identity *head, int64_t nb_snps, int64_t *lines,
                      int64_t *cols);

// What the reader takes as it reads on, beyond what opening it took (block_reader_memory); a text
// table took all of it when it was opened.
int64_t snp_blocks_memory(const snp_block_reader *r, size_t most_batch);

// Starts the reading of a VCF or BCF (block_reader_start); nothing for a text table.
void snp_blocks_start(snp_block_reader *r, size_t most_batch);

// Gives back all that the reader holds.
void close_snp_blocks(snp_block_reader *r);

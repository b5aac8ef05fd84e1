// The tables a run reads, whatever their format: the driver asks read_table and read_rsqr for them
// and gets a table_text or an rsqr_text. Each format is a table source of its own beside these
// (input/text_table for whitespace-separated text, input/vcf_table for VCF and BCF), and read_table
// chooses among them by the input's first bytes. Also the probability tables in memory, and the
// checks made when they are loaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/identity.h"

// The shape of a table: line feeds in the whole file, fields on its first line.
struct text_shape {
    int64_t nb_lf = 0;
    // Words follow the last line feed (or fill a file without any): a last line that a script
    // left without its line feed. Only scan_table sets it; the R-square file's lines are its
    // line feeds alone.
    bool open_last_line = false;
    int64_t nb_fields_first = 0;  // separated by space and tab only; ends at the first LF or EOF
};

// What reading a probability table from start to end found.
struct table_text {
    text_shape shape;
    float *cells = nullptr;     // the file's numbers in order; row r, column c is cells[r * nb_cols + c]
    size_t cells_bytes = 0;     // size of the mapping behind cells
    size_t cells_accounted = 0; // bytes of cells counted against the memory available
    int64_t nb_words = 0;       // words in the whole file
    int64_t nb_stored = 0;      // leading numbers held in cells
    int64_t bad_word = -1;      // index of the first word that is not a number, or -1
    int64_t bad_line = 0;       // its line, counting line feeds from 1
    int64_t bad_field = 0;      // its place among the words of that line, from 1
    bool out_of_memory = false; // cells stopped growing before the file's end
    int read_errno = 0;         // a failed read, or 0
    bool corrupt = false;       // with read_errno: compressed data that is damaged or cut short
    // A VCF or BCF input only:
    int stop = 0;               // a TABLE_STOP_* reason that it cannot give a table, or 0
    std::string stop_at;        // CHROM:POS of the record that stopped it, or what the reason names
    bool no_entries = false;    // its header declares no field that an entry is read from
    std::string bad_at;         // "SNP N (CHROM:POS), sample ID" of bad_word
};

// Why a VCF or BCF input cannot give a probability table at all.
enum table_stop {
    TABLE_STOP_DOSAGES = 1,
    TABLE_STOP_ALLELES,       // a record with more than two alleles, at stop_at
    TABLE_STOP_POSITION,      // a record at a POS below 1, stop_at "SNP N (CHROM:POS)"
    TABLE_STOP_NAMELESS,      // a sample without a name, stop_at its number
    TABLE_STOP_TWICE_NAMED,   // two samples of one name, stop_at the name
};

// What reading the R-square file found: its shape and the first nb_snps values.
struct rsqr_text {
    text_shape shape;
    std::vector<float> values;  // one per SNP; an unreadable one holds 0
    bool out_of_memory = false; // values could not be held
    // The first problem in file order, at most one of the two: the line of an unreadable value,
    // or the SNP (from 1) whose name or value is missing because the file ended.
    int64_t first_bad_line = 0;
    int64_t ends_before_snp = 0;
    std::string bad_at;  // a VCF or BCF input: "SNP N (CHROM:POS)" of the unreadable value
    int read_errno = 0;
    bool corrupt = false;
    int64_t counted = 0;  // bytes of values taken from the run's memory account (a VCF or BCF input)
};

// Reads a probability table from fd to its end: a VCF or BCF when its first bytes say so, else a
// text table. id is known only for a VCF or BCF. When rsqr is given and the input is a VCF or BCF,
// it gets every record's R-square too, as read_rsqr would read the same file: reading a file given
// as both the table and the R-square file once. *rsqr_read tells whether it did.
// When order is given and a VCF or BCF holds the same samples in another order, its rows (and
// id's samples) come in that order, as from a file written so; other samples are read as they stand.
void read_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr = nullptr, bool *rsqr_read = nullptr,
                const std::vector<std::string> *order = nullptr);

// Keeps the first nb_snps values of an R-square file read with its table, as read_rsqr keeps them.
void keep_rsqr(rsqr_text *r, int64_t nb_snps);

// Reads the R-square file from fd, keeping the first nb_snps values: a VCF or BCF when its first
// bytes say so, else text pairs. id is known only for a VCF or BCF.
void read_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id);

// Gives back what reading a text table keeps for the next one (its reading window).
void scan_release_window();

// Gives back the memory that reading took for cells.
void free_table(table_text *t);

// free_table for both tables, their pages given back by every pool thread side by side.
void free_tables(table_text *a, table_text *b);

// Adds the input's lines to *counter: its line feeds, and one more for an open last line.
void nb_lines(const text_shape *s, int32_t *counter);

// Adds the number of fields on the input's first line to *counter.
void nombre_elmt_par_ln(const text_shape *s, int32_t *counter);

// Genotype probabilities of one source: one row per sample, three columns per SNP (p0, p1, p2),
// plus one or two surplus columns when the field count is not a multiple of three.
struct prob_matrix {
    float *cells;  // row after row
    int32_t nb_lines;
    int32_t nb_cols;
};

// p0 of an entry holding this value marks the entry missing.
constexpr float MISSING_PROB = 99.0f;

// First cell of row r.
inline float *matrix_row(prob_matrix m, int64_t r) { return m.cells + r * (int64_t)m.nb_cols; }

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

// The probability tables in memory, and the checks made when they are loaded.
#pragma once
#include <cstdint>

#include "input/identity.h"
#include "input/scan.h"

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

// Reads a probability table from fd to its end: a VCF or BCF when its first bytes say so, else a
// text table. id is known only for a VCF or BCF. When rsqr is given and the input is a VCF or BCF,
// it gets every record's R-square too, as read_rsqr would read the same file: reading a file given
// as both the table and the R-square file once. *rsqr_read tells whether it did.
void read_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr = nullptr, bool *rsqr_read = nullptr);

// Keeps the first nb_snps values of an R-square file read with its table, as read_rsqr keeps them.
void keep_rsqr(rsqr_text *r, int64_t nb_snps);

// Reads the R-square file from fd, keeping the first nb_snps values: a VCF or BCF when its first
// bytes say so, else text pairs. id is known only for a VCF or BCF.
void read_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id);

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

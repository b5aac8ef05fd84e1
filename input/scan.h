// One pass over a text input: its shape, and its words as numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The shape of a text table: line feeds in the whole file, fields on its first line.
struct text_shape {
    int64_t nb_lf = 0;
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
    std::string stop_at;        // CHROM:POS of the record that stopped it
    std::string bad_at;         // "SNP N (CHROM:POS), sample ID" of bad_word
};

// Why a VCF or BCF input cannot give a probability table at all.
enum table_stop { TABLE_STOP_DOSAGES = 1, TABLE_STOP_ALLELES = 2 };

// Reads fd once to its end with every pool thread; pipes and files alike, never seeking back.
// Its reading window is kept for the next table it reads, until scan_release_window.
void scan_table(int fd, table_text *t);

// Counts `bytes` of cells for table t against the memory the tables may take; false when they
// would take more. Every table of the run draws on one allowance.
bool account_cells(table_text *t, size_t bytes);

// Gives back the reading window that scan_table keeps.
void scan_release_window();

// Gives back the memory that scan_table took for cells.
void free_table(table_text *t);

// free_table for both tables, their pages given back by every pool thread side by side.
void free_tables(table_text *a, table_text *b);

// What reading the R-square file found: its shape and the first nb_snps values.
struct rsqr_text {
    text_shape shape;
    std::vector<float> values;  // one per SNP; an unreadable one holds 0
    bool out_of_memory = false; // values could not be held
    int64_t first_bad_line = 0; // line of the first unreadable value (SNP number when the file ended), or 0
    std::string bad_at;         // a VCF or BCF input: "SNP N (CHROM:POS)" of that value
    int read_errno = 0;
    bool corrupt = false;
};

// Reads the R-square file to its end as (name, value) pairs, keeping the first nb_snps values.
void scan_rsqr(int fd, int64_t nb_snps, rsqr_text *r);

// The parameter file's four words: label, threshold, label, method.
struct params_text {
    float maf = 0;
    bool maf_ok = false;  // the second word was present and a number
    std::string method;   // empty when absent
    int read_errno = 0;
    bool corrupt = false;
};

// Reads the first four words of the parameter file.
void read_params(int fd, params_text *p);

// Adds the input's line feeds to *counter.
void nb_lines(const text_shape *s, int32_t *counter);

// Adds the number of fields on the input's first line to *counter.
void nombre_elmt_par_ln(const text_shape *s, int32_t *counter);

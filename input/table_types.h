// What a table source gives: the shape and the numbers of a probability table read whole, the
// R-square values, and the probability tables as the methods read them. Every table source
// (input/text_table, input/vcf_table) fills these; the driver reads them through input/tables.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The shape of a table: line feeds in the whole file, fields on its first line.
struct text_shape {
    int64_t nb_lf = 0;
    // Words follow the last line feed (or fill a file without any): a last line that a script
    // left without its line feed. Only scan_table sets it; the R-square file's lines are its
    // line feeds alone.
    bool open_last_line = false;
    int64_t nb_fields_first = 0;  // separated by space and tab only; ends at the first LF or EOF
};

// Adds the input's lines to *counter: its line feeds, and one more for an open last line.
inline void nb_lines(const text_shape *s, int32_t *counter) { *counter += (int32_t)(s->nb_lf + s->open_last_line); }

// Adds the number of fields on the input's first line to *counter.
inline void nombre_elmt_par_ln(const text_shape *s, int32_t *counter) { *counter += (int32_t)s->nb_fields_first; }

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
    std::string bad_at;  // a VCF or BCF input: "SNP N (CHROM:POS): why" of the unreadable value
    int read_errno = 0;
    bool corrupt = false;
    int64_t counted = 0;  // bytes of values taken from the run's memory account (a VCF or BCF input)
};

// Genotype probabilities of one source: one row per sample, three columns per SNP (p0, p1, p2),
// plus one or two surplus columns when the field count is not a multiple of three.
struct prob_matrix {
    float *cells;  // row after row
    int32_t nb_rows;
    int32_t nb_cols;
};

// p0 of an entry holding this value marks the entry missing.
constexpr float MISSING_PROB = 99.0f;

// First cell of row r.
inline float *matrix_row(prob_matrix m, int64_t r) { return m.cells + r * (int64_t)m.nb_cols; }

// A VCF or BCF table while its records arrive, and where each sample's entries go in it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "input/table_types.h"

// The table while records arrive: row s starts at cells + s * cap, and its first `used` columns
// hold numbers. The number of records is known only at the end, so the rows are spread further
// apart as they fill and closed up once all are in.

struct spread_rows {
    table_text *t;
    int64_t rows = 0, cap = 0, used = 0;
    int64_t last_expect = 0;  // what the batch before foretold of the columns of the whole input
    // Where samples go to other rows: the row of each sample in header order, and the sample of
    // each row; null when each sample has its own row.
    const int32_t *row_of = nullptr, *sample_of = nullptr;
};

// Bytes that reading nb_samples samples into other rows takes beside the table: both maps below,
// and each thread's entries of one record, made in header order before they go to their rows.
int64_t reorder_bytes(int64_t nb_samples);

// Where the samples `have` (in header order) go when `order` names the same ones in another order:
// *row_of gets each sample's row and *sample_of each row's sample. Both stay empty when the order
// is the same, or the names are not one set (the table is then read as it stands). Throws
// std::bad_alloc where same_samples does.
void map_rows(const std::vector<std::string> &order, const std::vector<std::string> &have,
              std::vector<int32_t> *row_of, std::vector<int32_t> *sample_of);

// The row of sample s (in header order).
inline int64_t row_of(const spread_rows *m, int64_t s) { return m->row_of ? m->row_of[s] : s; }

// Where record j's entries are made, sample after sample `step` floats apart: in the table's rows,
// or, when the samples go to other rows, in the record's own entries in header order.
struct entry_places {
    float *first;
    int64_t step;
};
inline entry_places places_of(const spread_rows *m, float *entries, int64_t j)
{
    // A table without samples has no cells to point into.
    return entries ? entry_places{entries, 3} : entry_places{m->t->cells ? m->t->cells + 3 * j : nullptr, m->cap};
}

// Record j's entries, made in header order, put in their rows in row order: the table's rows are
// far apart, and walking them in order keeps each huge page's rows together.
void scatter_entries(const spread_rows *m, const float *entries, int64_t j);

// Makes room for `need` columns in every row; false when the memory for them cannot be had.
// `expect` is the number of columns the whole input is expected to need, or 0 when unknown:
// rows spread that far apart are seldom moved.
bool make_room(spread_rows *m, int64_t need, int64_t expect);

// Closes the rows up to stride `used` and gives back the rest of the mapping.
void close_up(spread_rows *m);

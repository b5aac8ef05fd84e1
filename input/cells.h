// The memory of a table's cells: grown as the numbers come, counted against the run's memory
// account, faulted in ahead of the threads that fill it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "input/table_types.h"

// Counts `bytes` of cells for table t against the run's memory account (what it counted before is
// given back or added to); false when they would not fit.
bool account_cells(table_text *t, size_t bytes);

// Makes room for nb_cells cells in t->cells, counted with account_cells; false, t as it was,
// when they do not fit.
bool grow_cells(table_text *t, int64_t nb_cells);

// Faults in the fresh pages under [p, p + n) in one go, before numbers are stored there.
void touch_cells(float *p, size_t n);

// Faults in cells[from, to) on every pool thread, a huge page to each task.
void populate_cells(float *cells, int64_t from, int64_t to);

// The text table source: a whitespace-separated table of numbers read as a table_text.
#pragma once

#include "input/table_types.h"

// Reads fd once to its end with every pool thread; pipes and files alike, never seeking back.
// Its reading window is kept for the next table it reads, until scan_release_window.
void scan_table(int fd, table_text *t);

// How much memory the run may still take without the system killing it.
#pragma once
#include <cstdint>

// Bytes the process can add before exhausting the machine's available memory or its control
// group's limit, whichever is less; INT64_MAX when neither can be read.
int64_t memory_headroom();

// Bytes of free memory the system holds in blocks of 2 MiB or more, which huge pages can take
// without compacting memory first; 0 when that cannot be read.
int64_t free_huge_blocks();

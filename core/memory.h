// How much memory the run may still take without the system killing it.
#pragma once
#include <cstdint>

// Bytes the process can add before exhausting the machine's available memory or its control
// group's limit, whichever is less; INT64_MAX when neither can be read.
int64_t memory_headroom();

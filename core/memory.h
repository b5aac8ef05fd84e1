// How much memory the run may still take without the system killing it.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes the process can add before exhausting the machine's available memory or its control
// group's limit, whichever is less; INT64_MAX when neither can be read.
int64_t memory_headroom();

// Advises huge pages for the len bytes mapped at p, whose last `fresh` bytes are yet to be
// touched, where the system has free blocks of 2 MiB for all of those; otherwise advises against
// them, since finding them would mean compacting memory first, a slower fill.
void advise_huge_pages(void *p, size_t len, size_t fresh);

// Gives the memory from base + *given up to base + bytes back to the system in whole 2 MiB pages,
// once there are 8 MiB of them, and moves *given past them; it reads as zeros afterwards.
// For private anonymous memory that nothing will read again.
void give_back_upto(char *base, size_t bytes, size_t *given);

// Bytes of free memory the system holds in blocks of 2 MiB or more, which huge pages can take
// without compacting memory first; 0 when that cannot be read.
int64_t free_huge_blocks();

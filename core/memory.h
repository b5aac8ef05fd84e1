// How much memory the run may still take, and the mappings it counts against that.
#pragma once
#include <cstddef>
#include <cstdint>

// The run's memory account: what the machine and the job leave to the run when it starts, less
// what the run has taken since. Every large buffer is taken from it before it is made, so that a
// run too large stops with a message instead of being killed, and is given back when freed.
// Opens the account at headroom bytes (memory_headroom), less what nb_threads threads and the
// run's small allocations use, which nothing takes from it. Until it is opened, the first use
// opens it from the machine's own headroom for the pool's threads and two writers.
void memory_account_open(int64_t headroom, int nb_threads);

// What memory_account_open sets aside for nb_threads threads and the run's small allocations.
int64_t memory_set_aside(int nb_threads);

// Bytes left in the account.
int64_t memory_left();

// The most that was taken from the account at once since it was opened: what the run counted at
// its peak, to set against what it really held.
int64_t memory_most_taken();

// Takes bytes from the account; false, and nothing taken, when fewer are left. Safe on any thread.
bool memory_take(int64_t bytes);

// Gives back bytes taken earlier.
void memory_give(int64_t bytes);

// What a mapping of n bytes costs the account: whole huge pages, and the page tables that map it.
int64_t counted_bytes(size_t n);

// Maps n bytes of private anonymous memory, counted_bytes(n) taken from the account; nullptr,
// nothing taken, when the account or the system has no room.
void *map_counted(size_t n);

// Grows or shrinks a map_counted mapping of old_n bytes to n, moving it if need be; nullptr, the
// mapping and the account as they were, when there is no room.
void *remap_counted(void *p, size_t old_n, size_t n);

// Unmaps a map_counted mapping of n bytes and gives its bytes back.
void unmap_counted(void *p, size_t n);

// Advises huge pages for the len bytes mapped at p, whose last `fresh` bytes are yet to be
// touched, where the system has free blocks of 2 MiB for all of those; otherwise advises against
// them, since finding them would mean compacting memory first, a slower fill.
void advise_huge_pages(void *p, size_t len, size_t fresh);

// Gives the memory from base + *given up to base + bytes back to the system in whole 2 MiB pages,
// once there are 8 MiB of them, and moves *given past them; it reads as zeros afterwards.
// For private anonymous memory that nothing will read again.
void give_back_upto(char *base, size_t bytes, size_t *given);

// Bytes of free memory the system holds in blocks of 2 MiB or more, which huge pages can take
// without compacting memory first, from root's proc/buddyinfo ("" for the machine's); 0 when
// that cannot be read.
int64_t free_huge_blocks(const char *root);

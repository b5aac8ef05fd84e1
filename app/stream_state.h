// What the parts of a streamed run share: its state from the readers' opening to their closing,
// the plan of its memory, and the reading on to both tables' ends where a pipe cannot be read again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/stream.h"
#include "input/identity.h"
#include "input/tables.h"
#include "input/words.h"

struct stream_state {
    snp_block_reader fam, pop;  // the population-based one VCF or BCF
    vcf_block_reader rsq;
    rsqr_words *rsq_text = nullptr;
    rsqr_text rsq_seen;  // what the text R-square file's reading met
    int64_t rsq_read = 0;  // its pairs read so far
    table_identity fam_head, pop_head, rsq_head, rsq_block;
    std::vector<float> fam_cells, pop_cells, rsqr, fam_freq, pop_freq;
    std::vector<unsigned char> fam_flip, pop_flip;
    table_identity fam_block, pop_block;
    int64_t block = 1 << 12;  // SNPs a block
    int64_t last[2] = {0, 0};  // SNPs of each table read into the block that is not written yet
    // The CHROMs an index beside the population-based table names and its header lacks, added to
    // pop_head's contigs once it is open.
    std::vector<std::string> index_contigs;
    vcf_writer_keep *keep = nullptr;  // the writer's state, kept from block to block
    int64_t counted = 0;
};

// Gives back all that the stream holds.
void release(stream_state *s);

// Where reader t's table is one that the held reading stops (r.stop), or cannot read (r.failed),
// the stream ends with it.
bool took_stop(const stream_job *job, const vcf_block_reader &r, int t, stream_end *end);

// The stop of what only the held run can word: where the stream has stopped, after its SNPs.
run_stop held_only(const stream_end *end);

// The stop for an output that failed.
run_stop write_failed(const stream_job *job);

// What a stream takes from the memory account once its readers are open: the threads it runs
// on, the SNPs of a block and the largest batch of text or records its VCF readers read at once.
struct stream_plan {
    int threads = 1;
    int64_t block = 0;
    size_t batch = 0;
    int64_t need = 0;  // all of it
};

// Both tables' blocks of k SNPs: three floats of each sample, and the per-SNP state beside them.
int64_t blocks_memory(int32_t ns, int64_t k);

// The plan that fits in the memory left with the most threads, then the largest blocks and
// batches: a job short of memory runs on fewer threads, then with smaller blocks, before it gives
// up. The pool is left limited to the plan's threads. False where even one thread's smallest
// plan does not fit: *p is that plan, the pool limited to one thread.
bool plan_stream(const stream_job *job, const stream_state *s, int32_t ns, stream_plan *p);

// Reads both tables on to their ends with their entries, as the held run's checks see them, where
// the inputs cannot be read again: each table's records counted, those both have compared, the
// palindromic SNPs told apart, a table that the held reading stops found (end->from_table, true) and
// each table's first unreadable entry noted by its reader. The block that the stream stopped at,
// where it read it from both tables (s->last), comes first. False where a table cannot be read on
// as a table, or its counts are over what they hold.
bool read_to_ends(const stream_job *job, stream_state *s, int64_t at, stream_end *end);

// The held run reads the family-based table whole before the population-based one: where the
// latter stops, the former's own stop, if it has one, is the run's.
void family_table_first(const stream_job *job, stream_state *s, stream_end *end);

#include "app/stream_state.h"

#include <algorithm>
#include <cstdint>

#include "core/memory.h"
#include "core/pool.h"

namespace {

// Bytes of one table's block: a block of SNPs takes about this much of each table, whatever the
// number of samples, and at least one block of the writer's SNPs, at most eight a thread: enough
// for every thread to have several, each read and written on all of them.
constexpr int64_t table_block_bytes = 32 << 20, blocks_per_thread = 8;

int64_t test_block = 0;  // SNPs a block where a test asks for them

// The SNPs of a block on the pool as it stands: about table_block_bytes of each table, at least
// one block of the writer's SNPs and at most blocks_per_thread a thread. The writer formats a
// block of its SNPs a task: as many of them as threads, or a multiple, keep every thread busy to
// the block's end.
int64_t block_snps_of(int32_t ns, int64_t most_bytes)
{
    const int64_t writer_block = vcf_block_snps(ns), threads = pool_size();
    int64_t m = std::clamp<int64_t>(most_bytes / (12 * (int64_t)std::max(ns, 1)) / writer_block, 1,
                                    blocks_per_thread * threads);
    if (m > threads)
        m = (m + threads / 2) / threads * threads;
    return writer_block * m;
}

// What plan p takes from here on, on the pool as it stands: the blocks, the writer's buffers
// (which it takes as it writes), each VCF reader's batches and decoding threads.
int64_t plan_need(const stream_job *job, const stream_state *s, int32_t ns, const stream_plan &p)
{
    bool bgzf = job->kinds[0] != OUT_VCF || job->kinds[1] != OUT_VCF;
    int64_t readers = snp_blocks_memory(&s->fam, p.batch) + snp_blocks_memory(&s->pop, p.batch);
    if (job->rsqr_fd >= 0 && !job->rsqr_text)
        readers += block_reader_memory(&s->rsq, p.batch);
    return blocks_memory(ns, p.block) + vcf_records_memory(ns, (int32_t)p.block, bgzf) + readers;
}

}  // namespace

int64_t blocks_memory(int32_t ns, int64_t k) { return 2 * 12 * (int64_t)ns * k + 24 * k; }

bool plan_stream(const stream_job *job, const stream_state *s, int32_t ns, stream_plan *p)
{
    pool_limit(0);
    const int all = pool_size();
    const int64_t left = memory_left();
    for (int t = all; t >= 1; t--) {
        pool_limit(t);
        // Blocks too small to keep every thread busy, or batches of a few records, cost more than
        // the threads give: the smallest shape is one thread's alone.
        const struct {
            int64_t block_bytes;
            size_t batch;
        } shapes[] = {{table_block_bytes, batch_bytes}, {table_block_bytes / 4, batch_bytes / 4}, {0, first_batch_bytes}};
        for (const auto &shape : shapes) {
            if (shape.block_bytes == 0 && t > 1)
                continue;
            p->threads = t;
            p->block = block_snps_of(ns, shape.block_bytes);
            p->batch = shape.batch;
            if (test_block > 0 && shape.block_bytes == table_block_bytes)
                p->block = test_block;
            p->need = plan_need(job, s, ns, *p);
            if (p->need <= left)
                return true;
        }
    }
    return false;
}

void stream_blocks_for_tests(int64_t snps) { test_block = snps; }

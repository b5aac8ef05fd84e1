/*
 * Reads a VCF or BCF for its R-square values alone, batch by batch into one buffer, then cuts or
 * pads them to the number of SNPs asked for.
 */
#include "input/vcf_rsqr.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "core/memory.h"
#include "input/vcf_reader.h"

void keep_rsqr(rsqr_text *r, int64_t nb_snps)
{
    // With nb_snps 100, a first bad line of 101 is forgotten, and one of 100 stays.
    if (r->first_bad_line > nb_snps) {
        r->first_bad_line = 0;
        r->bad_at.clear();
    }
    // Missing values at the end become 0, and a negative count keeps none.
    r->values.resize((size_t)std::max<int64_t>(nb_snps, 0), 0.0f);
}

void read_vcf_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id)
{
    // Must come before the reset, which clears the count.
    memory_give(r->counted);
    *r = rsqr_text{};
    release_identity(id);
    vcf_input v;
    batch_reader br;
    batch head;
    // Without samples in the header, htslib skips their data.
    bool opened = start_input(fd, &v, &head, id, &br, true) && bcf_hdr_set_samples(v.hdr, nullptr, 0) == 0;
    br.table = false;
    std::vector<std::string>().swap(id->samples);
    r->out_of_memory = v.no_memory || !count_identity(id);
    bool failed = !opened && !r->out_of_memory;
    batch b;
    while (opened && !failed && !r->out_of_memory) {
        fill_batch(&br, &b);
        // Freed only after the first fill, which takes the records' start from it.
        free_batch(&head);
        try {
            take_batch(&b, id, r);
        } catch (const std::bad_alloc &) {
            r->out_of_memory = true;
            break;
        }
        failed = b.failed;
        r->out_of_memory = r->out_of_memory || b.no_memory;
        if (b.no_memory || (b.size == 0 && b.stop_record < 0))
            break;
    }
    if (failed) {
        r->read_errno = EIO;
        r->corrupt = v.fp && vcf_corrupt(&v);
    }
    // Counts every record taken: 120 records with nb_snps 100 give 120 here and 100 values.
    r->shape.nb_lf = (int64_t)id->snps.size();
    free_batch(&head);
    end_reading(&b, 1, &br, &v);
    keep_rsqr(r, nb_snps);
}

#include "input/identity.h"

#include <algorithm>
#include <new>

#include "core/memory.h"

std::string snp_place(const snp_id &s) { return s.chrom + ":" + std::to_string(s.pos); }

bool identities_differ(const table_identity *a, const char *a_name, const table_identity *b, const char *b_name,
                       std::string *line)
{
    size_t n = std::min(a->snps.size(), b->snps.size());
    for (size_t j = 0; j < n; j++) {
        const snp_id &x = a->snps[j], &y = b->snps[j];
        if (x.chrom == y.chrom && x.pos == y.pos && x.ref == y.ref && x.alt == y.alt)
            continue;
        *line = std::string("The ") + a_name + " and the " + b_name + " differ at SNP " + std::to_string(j + 1) + ": " +
                snp_place(x) + " " + x.ref + ">" + x.alt + " against " + snp_place(y) + " " + y.ref + ">" + y.alt +
                ". Check your files!";
        return true;
    }
    if (a->samples.empty() || b->samples.empty())
        return false;
    n = std::min(a->samples.size(), b->samples.size());
    for (size_t s = 0; s < n; s++) {
        if (a->samples[s] == b->samples[s])
            continue;
        *line = std::string("The ") + a_name + " and the " + b_name + " differ at sample " + std::to_string(s + 1) +
                ": " + a->samples[s] + " against " + b->samples[s] + ". Check your files!";
        return true;
    }
    return false;
}

namespace {

// A string's own memory beyond the struct: none while it fits in place (15 characters here).
int64_t text_bytes(const std::string &s) { return s.capacity() > 15 ? (int64_t)s.capacity() + 1 : 0; }

}  // namespace

int64_t snp_text_bytes(const snp_id &s)
{
    return text_bytes(s.chrom) + text_bytes(s.id) + text_bytes(s.ref) + text_bytes(s.alt);
}

int64_t identity_bytes(const table_identity *id)
{
    // Room reserved beyond the last of each list is never touched, and takes no memory.
    int64_t n = (int64_t)(id->samples.size() * sizeof(std::string) + id->snps.size() * sizeof(snp_id) +
                          id->contigs.size() * sizeof(contig_id));
    for (const std::string &s : id->samples)
        n += text_bytes(s);
    for (const snp_id &s : id->snps)
        n += snp_text_bytes(s);
    for (const contig_id &c : id->contigs)
        n += text_bytes(c.name);
    return n;
}

bool count_identity(table_identity *id)
{
    int64_t more = identity_bytes(id) - id->counted;
    if (more > 0 && !memory_take(more))
        return false;
    if (more < 0)
        memory_give(-more);
    id->counted += more;
    return true;
}

void grow_identity(table_identity *id, size_t n)
{
    size_t size = id->snps.size();
    int64_t fresh = (int64_t)(n * sizeof(snp_id));
    // A growth copies the records into a new buffer, where they are held twice until the old one
    // goes; room reserved beyond them is not touched until records fill it.
    int64_t copy = size + n > id->snps.capacity() ? (int64_t)(size * sizeof(snp_id)) : 0;
    if (!memory_take(fresh + copy))
        throw std::bad_alloc();
    id->counted += fresh;
    if (copy)
        id->snps.reserve(std::max(size + n, 2 * id->snps.capacity()));
    memory_give(copy);
}

void release_identity(table_identity *id)
{
    memory_give(id->counted);
    *id = table_identity{};
}

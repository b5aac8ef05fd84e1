#include "input/identity.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string_view>

#include "core/memory.h"

std::string snp_place(const snp_id &s) { return s.chrom + ":" + std::to_string(s.pos); }

namespace {

char complement(char c)
{
    switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'a': return 't';
    case 't': return 'a';
    case 'c': return 'g';
    case 'g': return 'c';
    default: return 0;
    }
}

bool complements(const std::string &x, const std::string &y)
{
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); i++)
        if (!complement(x[i]) || complement(x[i]) != y[i])
            return false;
    return true;
}

enum snp_kind { SNP_SAME, SNP_SWAPPED, SNP_POSITION, SNP_STRAND, SNP_ALLELES };

snp_kind compare_snp(const snp_id &x, const snp_id &y)
{
    if (x.chrom != y.chrom || x.pos != y.pos)
        return SNP_POSITION;
    if (x.ref == y.ref && x.alt == y.alt)
        return SNP_SAME;
    if (x.ref == y.alt && x.alt == y.ref)
        return SNP_SWAPPED;
    if ((complements(x.ref, y.ref) && complements(x.alt, y.alt)) ||
        (complements(x.ref, y.alt) && complements(x.alt, y.ref)))
        return SNP_STRAND;
    return SNP_ALLELES;
}

}  // namespace

void compare_more(const snp_id *a, const snp_id *b, int64_t n, int64_t at, snp_comparison *c)
{
    for (int64_t j = 0; j < n; j++) {
        snp_kind k = compare_snp(a[j], b[j]);
        if (k == SNP_SAME)
            continue;
        if (k == SNP_SWAPPED) {
            c->swapped.push_back(at + j);
            if (complements(a[j].ref, b[j].ref) && complements(a[j].alt, b[j].alt))
                c->palindromic.push_back(at + j);
            continue;
        }
        (k == SNP_POSITION ? c->in_position : k == SNP_STRAND ? c->other_strand : c->in_alleles)++;
        if (c->first < 0)
            c->first = at + j;
    }
}

snp_comparison compare_snps(const table_identity *a, const table_identity *b)
{
    snp_comparison c;
    compare_more(a->snps.data(), b->snps.data(), (int64_t)std::min(a->snps.size(), b->snps.size()), 0, &c);
    return c;
}

std::string snps_differ_line(const snp_comparison *c, const table_identity *a, const char *a_name,
                             const table_identity *b, const char *b_name)
{
    return snps_differ_line(c, a->snps[(size_t)c->first], a_name, b->snps[(size_t)c->first], b_name);
}

std::string snps_differ_line(const snp_comparison *c, const snp_id &x, const char *a_name, const snp_id &y,
                             const char *b_name)
{
    const char *kinds[] = {", in position", ", on the other strand", ", in alleles"};
    snp_kind k = compare_snp(x, y);
    std::string counts;
    const struct {
        int64_t n;
        const char *what;
    } parts[] = {{c->in_position, " in position"}, {c->other_strand, " on the other strand"},
                 {c->in_alleles, " in alleles"}};
    for (const auto &p : parts)
        if (p.n > 0)
            counts += (counts.empty() ? "" : ", ") + std::to_string(p.n) + p.what;
    return std::string("The ") + a_name + " and the " + b_name + " differ at SNP " + std::to_string(c->first + 1) +
           ": " + snp_place(x) + " " + x.ref + ">" + x.alt + " against " + snp_place(y) + " " + y.ref + ">" + y.alt +
           kinds[k - SNP_POSITION] + "; SNPs that differ: " +
           std::to_string(c->in_position + c->other_strand + c->in_alleles) + " (" + counts + "). Check your files!";
}

namespace {

// The names of a list by their places in it, in an open table of at least twice as many slots as
// names, each a place from 1 (0 for a free one): 4 bytes a slot, counted against the run's memory
// account while it is held, where a hash map's nodes for millions of names would take ten times
// as much, uncounted. Throws std::bad_alloc when the account has no room for it.
struct name_table {
    const std::vector<std::string> *names;
    std::vector<uint32_t> slots;
    int64_t counted = 0;
    explicit name_table(const std::vector<std::string> &list) : names(&list)
    {
        size_t n = std::bit_ceil(std::max<size_t>(2 * list.size(), 16));
        if (!memory_take((int64_t)(n * sizeof(uint32_t))))
            throw std::bad_alloc();
        counted = (int64_t)(n * sizeof(uint32_t));
        slots.assign(n, 0);
        for (size_t i = 0; i < list.size(); i++) {
            size_t at = slot_of(list[i]);
            if (!slots[at])
                slots[at] = (uint32_t)(i + 1);  // a name listed twice keeps its first place
        }
    }
    ~name_table()
    {
        std::vector<uint32_t>().swap(slots);
        memory_give(counted);
    }
    // The slot that holds name, or the free one where it would go.
    size_t slot_of(std::string_view name) const
    {
        size_t at = std::hash<std::string_view>{}(name) & (slots.size() - 1);
        while (slots[at] && (*names)[slots[at] - 1] != name)
            at = (at + 1) & (slots.size() - 1);
        return at;
    }
    // The place of name in the list, or -1.
    int64_t find(std::string_view name) const
    {
        uint32_t k = slots[slot_of(name)];
        return k ? (int64_t)k - 1 : -1;
    }
};

}  // namespace

bool same_samples(const std::vector<std::string> &want, const std::vector<std::string> &have,
                  std::vector<int32_t> *row_of)
{
    row_of->clear();
    if (want.size() != have.size())
        return false;
    if (want == have)
        return true;
    name_table place(want);
    row_of->resize(have.size());
    for (size_t s = 0; s < have.size(); s++) {
        int64_t at = place.find(have[s]);
        if (at < 0) {
            row_of->clear();
            return false;
        }
        (*row_of)[s] = (int32_t)at;
    }
    return true;
}

std::string samples_differ_line(const std::vector<std::string> &a, const char *a_name,
                                const std::vector<std::string> &b, const char *b_name)
{
    name_table in_a(a), in_b(b);
    int64_t shared = 0;
    const std::string *only_a = nullptr, *only_b = nullptr;
    for (const std::string &s : a) {
        if (in_b.find(s) >= 0)
            shared++;
        else if (!only_a)
            only_a = &s;
    }
    for (const std::string &s : b)
        if (in_a.find(s) < 0) {
            only_b = &s;
            break;
        }
    std::string line = std::string("The ") + a_name + " and the " + b_name + " have different samples: " +
                       std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", " + std::to_string(shared) +
                       " of them in both";
    const char *sep = "; ";
    if (only_a) {
        line += sep + std::string("the first only in the ") + a_name + " is " + *only_a;
        sep = ", ";
    }
    if (only_b)
        line += sep + std::string("the first only in the ") + b_name + " is " + *only_b;
    return line + ". Check your files!";
}

void reorder_samples(table_identity *id, const std::vector<int32_t> &row_of)
{
    // In place, cycle by cycle: a copy of millions of names would be hundreds of megabytes.
    std::vector<bool> placed(row_of.size(), false);
    for (size_t s = 0; s < row_of.size(); s++) {
        if (placed[s])
            continue;
        // The name at s goes to row_of[s], whose name goes on to its own place, until the cycle closes.
        std::string moving = std::move(id->samples[s]);
        for (size_t at = s; !placed[at];) {
            placed[at] = true;
            size_t to = (size_t)row_of[at];
            std::swap(moving, id->samples[to]);
            at = to;
        }
    }
}

namespace {

int64_t text_bytes(const std::string &s) { return string_bytes(s.capacity()); }

}  // namespace

// A string's own memory beyond the struct: none while it fits in place (15 characters here).
int64_t string_bytes(size_t n) { return n > 15 ? (int64_t)n + 1 : 0; }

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

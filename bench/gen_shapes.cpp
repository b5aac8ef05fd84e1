// Writes the unusual VCF shapes that bench/failures.sh runs DUOPICK on, and finds the block
// boundaries of a BGZF file:
//   gen_shapes skew <samples> <certain records> <varied records>   VCF on standard output
//   gen_shapes wide <samples> <records>                            VCF on standard output
//   gen_shapes blocks <BGZF file>                                  one line per block
//
// skew: the first records give every sample the same certain genotype ("0/0:0:1,0,0"), the rest
// varied probabilities with six decimals. Once bgzipped, the first megabytes compress several
// hundred times and the rest about twice: a reader that guesses the whole file's text from its
// first blocks is far off.
// wide: a few records of very many samples, so that one line of text is hundreds of megabytes.
// Both write GT:DS:GP per sample, INFO/DR2 and a contig line (so bcftools takes them too), records
// on chromosome 20 at positions 1000, 2000, ...; the values come from a fixed seed, so two
// machines write the same bytes.
//
// blocks: "<offset> <size>" of every block, in file order, then "end <file size>". A block's total
// size is its BC extra subfield (BSIZE) + 1; a file that is not BGZF all the way, or whose last
// block is cut short, stops with status 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "gen_shapes: %s\n", why.c_str());
    std::exit(1);
}

uint64_t splitmix64(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

long count(const char *text, const char *what)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end || v < 0 || v > 100000000)
        fail(std::string("bad ") + what + " '" + text + "'");
    return v;
}

// Output through one large buffer: the wide shape's lines are written piece by piece.
std::string out;

void flush()
{
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
        fail("cannot write");
    out.clear();
}

void put(const char *s, size_t n)
{
    out.append(s, n);
    if (out.size() >= (8u << 20))
        flush();
}

void put(const std::string &s) { put(s.data(), s.size()); }

void header(long samples)
{
    put("##fileformat=VCFv4.2\n##source=bench/gen_shapes\n"
        "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-Squared\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"estimated ALT dose [P(RA) + 2*P(AA)]\">\n"
        "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">\n"
        "##contig=<ID=20>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT");
    char b[32];
    for (long s = 0; s < samples; s++)
        put(b, (size_t)std::snprintf(b, sizeof b, "\tS%ld", s + 1));
    put("\n", 1);
}

void record_start(long j, const char *dr2)
{
    char b[128];
    put(b, (size_t)std::snprintf(b, sizeof b, "20\t%ld\trs%ld\tA\tG\t.\tPASS\tDR2=%s\tGT:DS:GP", 1000 * (j + 1), j + 1,
                                 dr2));
}

// One varied entry, "\tGT:DS:GP" with six decimals, its triple summing to exactly 1.
void varied_entry(uint64_t &rng, char *b, size_t &n)
{
    long p0 = (long)(splitmix64(rng) % 1000001);
    long p1 = (long)(splitmix64(rng) % (uint64_t)(1000001 - p0));
    long p2 = 1000000 - p0 - p1;
    const char *gt = p1 > p0 ? (p2 > p1 ? "1/1" : "0/1") : (p2 > p0 ? "1/1" : "0/0");
    long ds = p1 + 2 * p2;
    n = (size_t)std::snprintf(b, 96, "\t%s:%ld.%06ld:%ld.%06ld,%ld.%06ld,%ld.%06ld", gt, ds / 1000000, ds % 1000000,
                              p0 / 1000000, p0 % 1000000, p1 / 1000000, p1 % 1000000, p2 / 1000000, p2 % 1000000);
}

void skew(long samples, long certain, long varied)
{
    header(samples);
    uint64_t rng = 0x5EEDD00B1CC0FFEEull;
    for (long j = 0; j < certain + varied; j++) {
        record_start(j, j < certain ? "1.00" : "0.73");
        if (j < certain) {
            for (long s = 0; s < samples; s++)
                put("\t0/0:0:1,0,0", 12);
        } else {
            char b[96];
            size_t n;
            for (long s = 0; s < samples; s++) {
                varied_entry(rng, b, n);
                put(b, n);
            }
        }
        put("\n", 1);
    }
    flush();
}

void wide(long samples, long records)
{
    header(samples);
    // A few dozen entries of the same length drawn in turn: the text is that of real probabilities,
    // without the cost of formatting millions of random ones.
    uint64_t rng = 0x0DDBA11C0FFEE5EEull;
    char pool[64][96];
    size_t lens[64];
    for (int k = 0; k < 64; k++)
        varied_entry(rng, pool[k], lens[k]);
    for (long j = 0; j < records; j++) {
        record_start(j, "0.81");
        for (long s = 0; s < samples; s++) {
            int k = (int)(splitmix64(rng) & 63);
            put(pool[k], lens[k]);
        }
        put("\n", 1);
    }
    flush();
}

void blocks(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        fail(std::string("cannot open ") + path);
    if (std::fseek(f, 0, SEEK_END) != 0)
        fail(std::string("cannot seek in ") + path);
    const long file_size = std::ftell(f);
    std::rewind(f);
    unsigned char h[18];
    long at = 0;
    for (;;) {
        size_t n = std::fread(h, 1, sizeof h, f);
        if (n == 0)
            break;
        // gzip magic, deflate, FEXTRA; XLEN at 10-11; the BC subfield (SLEN 2) first, as bgzip and
        // htslib write it.
        if (n < sizeof h || h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4) || h[12] != 'B' || h[13] != 'C' ||
            h[14] != 2 || h[15] != 0)
            fail(std::string(path) + ": no BGZF block header at offset " + std::to_string(at));
        long size = (long)(h[16] | (h[17] << 8)) + 1;
        std::printf("%ld %ld\n", at, size);
        at += size;
        if (at > file_size)
            fail(std::string(path) + ": its last block is cut short");
        if (std::fseek(f, at, SEEK_SET) != 0)
            fail(std::string("cannot seek in ") + path);
    }
    std::printf("end %ld\n", at);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "skew") == 0)
        skew(count(argv[2], "sample count"), count(argv[3], "record count"), count(argv[4], "record count"));
    else if (argc == 4 && std::strcmp(argv[1], "wide") == 0)
        wide(count(argv[2], "sample count"), count(argv[3], "record count"));
    else if (argc == 3 && std::strcmp(argv[1], "blocks") == 0)
        blocks(argv[2]);
    else {
        std::fprintf(stderr, "usage: gen_shapes skew <samples> <certain records> <varied records>\n"
                             "       gen_shapes wide <samples> <records>\n"
                             "       gen_shapes blocks <BGZF file>\n");
        return 2;
    }
    if (std::fflush(stdout) != 0)
        fail("cannot write");
    return 0;
}

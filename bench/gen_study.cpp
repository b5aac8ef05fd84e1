// Writes a synthetic family study for the benchmark:
//   gen_study <samples> <snps> <folder>
// creates fam.prob, pop.prob, rsqr.txt, params.thresh, params.cert and study.txt (a summary).
//
// The output depends only on the two sizes: a fixed seed, a hand-written PRNG and integer
// arithmetic for every drawn value, so two machines or two standard libraries write the same
// bytes. Every sample row draws from its own stream seeded by the row number, which lets the
// rows be generated in parallel without changing a byte.
//
// What the study looks like, and why:
// - each SNP has a minor allele frequency skewed towards rare alleles (about a third below the
//   0.05 threshold, so both branches of the threshold rule are taken), and for about half of the
//   SNPs the common allele comes first, so the tool swaps those;
// - genotypes follow Hardy-Weinberg proportions and both tables describe the same genotypes;
// - the family-based calls are mostly confident, the population-based ones are less so for SNPs
//   of low R-square and sometimes lean to a neighbouring genotype: similar tables, not identical;
// - each probability has three decimals and each triple sums to exactly 1.000;
// - about 2% of the family-based entries are missing ("99 99 99"): 1% of the samples lack half of
//   their SNPs, the others lose an entry here and there; a few population-based entries are
//   missing too, so some entries are missing in both.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t study_seed = 0x5EEDD00B1CC0FFEEull;

uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A value in [0, n) from the top 32 bits; the slight bias is irrelevant here.
uint32_t below(uint64_t& state, uint32_t n)
{
    return static_cast<uint32_t>(((splitmix64(state) >> 32) * n) >> 32);
}

struct snp_info {
    uint64_t first_allele_cut;  // P(an allele is the first one) scaled to 2^64
    uint32_t rsqr_e4;           // R-square in units of 1e-4
};

struct study {
    int nb_samples;
    int nb_snps;
    std::vector<snp_info> snps;
};

// "0.ddd " for every thousandth, so writing a probability is one 6-byte copy.
char thousandths[1001][6];

void fill_thousandths()
{
    for (int v = 0; v <= 1000; ++v) {
        char* w = thousandths[v];
        w[0] = static_cast<char>('0' + v / 1000);
        w[1] = '.';
        w[2] = static_cast<char>('0' + v / 100 % 10);
        w[3] = static_cast<char>('0' + v / 10 % 10);
        w[4] = static_cast<char>('0' + v % 10);
        w[5] = ' ';
    }
}

char* put_triple(char* w, const int p[3])
{
    for (int k = 0; k < 3; ++k) {
        std::memcpy(w, thousandths[p[k]], 6);
        w += 6;
    }
    return w;
}

char* put_missing(char* w)
{
    std::memcpy(w, "99 99 99 ", 9);
    return w + 9;
}

// Spreads 1000 thousandths over (p0, p1, p2): `confidence` on the called genotype, most of the
// rest on the neighbouring genotype.
void make_triple(uint64_t& rng, int genotype, int confidence, int p[3])
{
    const int rest = 1000 - confidence;
    const int near = rest * (700 + static_cast<int>(below(rng, 301))) / 1000;
    int a = 1;
    int b = 2 - genotype;
    if (genotype == 1) {
        a = (splitmix64(rng) >> 63) ? 0 : 2;
        b = 2 - a;
    }
    p[genotype] = confidence;
    p[a] = near;
    p[b] = rest - near;
}

study make_study(int nb_samples, int nb_snps)
{
    study s{nb_samples, nb_snps, std::vector<snp_info>(static_cast<size_t>(nb_snps))};
    uint64_t rng = study_seed;
    for (snp_info& snp : s.snps) {
        // Minor allele frequency 0.5 u^2 (at least 0.002): a third of the SNPs fall below 0.05.
        const double u = static_cast<double>(splitmix64(rng) >> 11) * 0x1p-53;
        const double minor = std::max(0.002, 0.5 * u * u);
        const bool common_first = (splitmix64(rng) >> 63) != 0;
        const double first = common_first ? 1.0 - minor : minor;
        snp.first_allele_cut = static_cast<uint64_t>(first * 0x1p64);  // first <= 0.998: no overflow
        // R-square between 0.3 and 0.9999, leaning high as imputation quality usually does.
        snp.rsqr_e4 = 3000 + std::max(below(rng, 7000), below(rng, 7000));
    }
    return s;
}

struct row_counts {
    long fam_missing = 0;
    long pop_missing = 0;
    long both_missing = 0;
};

// Formats sample `r` of both tables into fam_out and pop_out (each big enough for 27 bytes per
// SNP) and returns the two lengths; adds its missing entries to `total`.
void make_row(const study& s, int r, char* fam_out, size_t& fam_len, char* pop_out, size_t& pop_len,
              row_counts& total)
{
    row_counts counts;  // local: the threads' totals sit side by side in memory
    uint64_t rng = study_seed ^ (0xD1B54A32D192ED03ull * static_cast<uint64_t>(r + 1));
    splitmix64(rng);
    // 1% of the samples were barely typed in the family data: half of their entries are missing.
    const bool sparse = below(rng, 100) == 0;
    const uint32_t fam_missing_per_1e4 = sparse ? 5000 : 150;
    const uint32_t pop_missing_per_1e4 = 20;

    char* fw = fam_out;
    char* pw = pop_out;
    for (const snp_info& snp : s.snps) {
        const int firsts = (splitmix64(rng) < snp.first_allele_cut) + (splitmix64(rng) < snp.first_allele_cut);
        const int genotype = 2 - firsts;  // 0: homozygote of the first allele

        const bool fam_gone = below(rng, 10000) < fam_missing_per_1e4;
        const bool pop_gone = below(rng, 10000) < pop_missing_per_1e4;
        counts.fam_missing += fam_gone;
        counts.pop_missing += pop_gone;
        counts.both_missing += fam_gone && pop_gone;

        int p[3];
        // Family-based: 80% of calls above 0.9, the rest between 0.55 and 0.85.
        const int fam_conf = below(rng, 10) < 8 ? 900 + static_cast<int>(below(rng, 100))
                                                : 550 + static_cast<int>(below(rng, 301));
        make_triple(rng, genotype, fam_conf, p);
        fw = fam_gone ? put_missing(fw) : put_triple(fw, p);

        // Population-based: confidence grows with R-square (0.4 + 0.59 rsqr max(u1,u2,u3)), and a
        // poorly imputed SNP sometimes leans to a neighbouring genotype.
        const uint32_t u3 = std::max({below(rng, 1001), below(rng, 1001), below(rng, 1001)});
        const int pop_conf = 400 + static_cast<int>(uint64_t{590} * snp.rsqr_e4 * u3 / 10000000);
        int pop_genotype = genotype;
        if (below(rng, 40000) < 10000 - snp.rsqr_e4)
            pop_genotype = genotype == 1 ? static_cast<int>(splitmix64(rng) >> 63) * 2 : 1;
        make_triple(rng, pop_genotype, pop_conf, p);
        pw = pop_gone ? put_missing(pw) : put_triple(pw, p);
    }
    // The last entry's trailing space becomes the line feed.
    fw[-1] = '\n';
    pw[-1] = '\n';
    fam_len = static_cast<size_t>(fw - fam_out);
    pop_len = static_cast<size_t>(pw - pop_out);
    total.fam_missing += counts.fam_missing;
    total.pop_missing += counts.pop_missing;
    total.both_missing += counts.both_missing;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "gen_study: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

FILE* open_out(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot create " + path);
    return f;
}

void put(FILE* f, const char* data, size_t len, const std::string& path)
{
    if (len && std::fwrite(data, 1, len, f) != len)
        fail("cannot write " + path);
}

void close_out(FILE* f, const std::string& path)
{
    if (std::fclose(f) != 0)
        fail("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text)
{
    FILE* f = open_out(path);
    put(f, text.data(), text.size(), path);
    close_out(f, path);
}

void write_tables(const study& s, const std::string& dir, row_counts& total)
{
    const std::string fam_path = dir + "/fam.prob";
    const std::string pop_path = dir + "/pop.prob";
    FILE* fam = open_out(fam_path);
    FILE* pop = open_out(pop_path);

    // Rows are formatted in blocks, one slice per thread, then written in order.
    const size_t row_cap = static_cast<size_t>(s.nb_snps) * 27 + 1;
    const int nb_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    const int block_rows = std::max(1, std::min(s.nb_samples, static_cast<int>((256u << 20) / (2 * row_cap))));
    std::vector<char> fam_buf(row_cap * static_cast<size_t>(block_rows));
    std::vector<char> pop_buf(row_cap * static_cast<size_t>(block_rows));
    std::vector<size_t> fam_len(static_cast<size_t>(block_rows));
    std::vector<size_t> pop_len(static_cast<size_t>(block_rows));
    std::vector<row_counts> counts(static_cast<size_t>(nb_threads));

    for (int first = 0; first < s.nb_samples; first += block_rows) {
        const int rows = std::min(block_rows, s.nb_samples - first);
        std::vector<std::thread> workers;
        for (int t = 0; t < nb_threads; ++t) {
            workers.emplace_back([&, t] {
                for (int k = t; k < rows; k += nb_threads) {
                    const size_t at = row_cap * static_cast<size_t>(k);
                    make_row(s, first + k, fam_buf.data() + at, fam_len[static_cast<size_t>(k)],
                             pop_buf.data() + at, pop_len[static_cast<size_t>(k)], counts[static_cast<size_t>(t)]);
                }
            });
        }
        for (std::thread& w : workers)
            w.join();
        for (int k = 0; k < rows; ++k) {
            const size_t at = row_cap * static_cast<size_t>(k);
            put(fam, fam_buf.data() + at, fam_len[static_cast<size_t>(k)], fam_path);
            put(pop, pop_buf.data() + at, pop_len[static_cast<size_t>(k)], pop_path);
        }
    }
    close_out(fam, fam_path);
    close_out(pop, pop_path);
    for (const row_counts& c : counts) {
        total.fam_missing += c.fam_missing;
        total.pop_missing += c.pop_missing;
        total.both_missing += c.both_missing;
    }
}

void write_rsqr(const study& s, const std::string& dir)
{
    std::string text;
    text.reserve(static_cast<size_t>(s.nb_snps) * 20);
    char line[48];
    for (int j = 0; j < s.nb_snps; ++j) {
        const uint32_t v = s.snps[static_cast<size_t>(j)].rsqr_e4;
        const int n = std::snprintf(line, sizeof line, "rs%d %u.%04u\n", 100000 + 37 * j, v / 10000, v % 10000);
        text.append(line, static_cast<size_t>(n));
    }
    write_text(dir + "/rsqr.txt", text);
}

int parse_size(const char* text, const char* what)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 1 || v > 100000000) {
        std::fprintf(stderr, "gen_study: bad %s '%s'\n", what, text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: gen_study <samples> <snps> <folder>\n");
        return 2;
    }
    const int nb_samples = parse_size(argv[1], "sample count");
    const int nb_snps = parse_size(argv[2], "SNP count");
    const std::string dir = argv[3];

    fill_thousandths();
    const study s = make_study(nb_samples, nb_snps);
    row_counts missing;
    write_tables(s, dir, missing);
    write_rsqr(s, dir);
    write_text(dir + "/params.thresh", "maf 0.05\nmethod DUOPICK_thresh\n");
    write_text(dir + "/params.cert", "maf 0.05\nmethod DUOPICK\n");

    int common_first = 0;
    int rare = 0;
    for (const snp_info& snp : s.snps) {
        const double first = static_cast<double>(snp.first_allele_cut) * 0x1p-64;
        common_first += first > 0.5;
        rare += std::min(first, 1.0 - first) < 0.05;
    }
    const double entries = static_cast<double>(nb_samples) * nb_snps;
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "%d samples x %d SNPs; common allele first at %.1f%% of the SNPs, minor allele below 0.05 at "
                  "%.1f%%; missing entries: family-based %.2f%%, population-based %.2f%%, both %.3f%%\n",
                  nb_samples, nb_snps, 100.0 * common_first / nb_snps, 100.0 * rare / nb_snps,
                  100.0 * static_cast<double>(missing.fam_missing) / entries,
                  100.0 * static_cast<double>(missing.pop_missing) / entries,
                  100.0 * static_cast<double>(missing.both_missing) / entries);
    write_text(dir + "/study.txt", summary);
    return 0;
}

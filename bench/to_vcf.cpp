// Writes the benchmark study's population-based side as BEAGLE 5 writes an imputed VCF, to
// standard output:   to_vcf <study folder> [contig]
// GT:DS:GP per sample with two decimals, INFO/DR2 from rsqr.txt, records on chromosome 20 at
// positions 1000, 2000, ... BEAGLE writes no contig lines; with the word "contig" one is written,
// as bcftools needs it to make a BCF of the same records.
//
// The study's three-decimal probabilities are rounded to two, as BEAGLE prints them, so the VCF is
// the same study to two decimals; a missing entry (99 99 99) is written "./.:.:.". GT is the most
// likely genotype, DS is P(REF/ALT) + 2 P(ALT/ALT).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "to_vcf: %s\n", why.c_str());
    std::exit(1);
}

std::string slurp(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        fail("cannot open " + path);
    std::string s;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Hundredths of the study's words: "0.ddd" and "1.000" rounded half up, "99" as -1.
int hundredths(const char *w, const char *e)
{
    if (e - w == 2 && w[0] == '9' && w[1] == '9')
        return -1;
    if (e - w != 5 || w[1] != '.')
        fail("unexpected word " + std::string(w, e));
    int v = (w[0] - '0') * 1000 + (w[2] - '0') * 100 + (w[3] - '0') * 10 + (w[4] - '0');
    return (v + 5) / 10;
}

void put_hundredths(std::string *out, int v)
{
    // BEAGLE prints 0 and 1 bare and the others with two decimals, trailing zeros dropped.
    if (v == 0 || v == 100) {
        out->push_back(v ? '1' : '0');
        return;
    }
    char b[8];
    int n = v % 10 ? std::snprintf(b, sizeof b, "0.%02d", v) : std::snprintf(b, sizeof b, "0.%d", v / 10);
    out->append(b, (size_t)n);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: to_vcf <study folder> [contig]");
    std::string dir = argv[1];
    bool contig = argc > 2 && std::strcmp(argv[2], "contig") == 0;
    std::string pop = slurp(dir + "/pop.prob"), rsqr = slurp(dir + "/rsqr.txt");

    // The table, sample-major as the study holds it, in hundredths.
    std::vector<std::vector<int8_t>> rows;
    for (const char *p = pop.data(), *end = p + pop.size(); p < end;) {
        const char *eol = (const char *)std::memchr(p, '\n', (size_t)(end - p));
        if (!eol)
            eol = end;
        std::vector<int8_t> row;
        for (const char *w = p; w < eol;) {
            while (w < eol && *w == ' ')
                w++;
            const char *we = w;
            while (we < eol && *we != ' ')
                we++;
            if (we > w)
                row.push_back((int8_t)hundredths(w, we));
            w = we;
        }
        rows.push_back(std::move(row));
        p = eol + 1;
    }
    size_t nb_samples = rows.size(), nb_snps = rows.empty() ? 0 : rows[0].size() / 3;
    std::vector<std::string> r2;
    for (const char *p = rsqr.data(), *end = p + rsqr.size(); p < end;) {
        const char *sp = (const char *)std::memchr(p, ' ', (size_t)(end - p));
        const char *eol = (const char *)std::memchr(p, '\n', (size_t)(end - p));
        if (!sp || !eol)
            break;
        // Two decimals, as BEAGLE prints DR2.
        double v = std::strtod(std::string(sp + 1, eol).c_str(), nullptr);
        char b[16];
        std::snprintf(b, sizeof b, "%.2f", v);
        r2.push_back(b);
        p = eol + 1;
    }
    if (r2.size() < nb_snps)
        fail("rsqr.txt has fewer lines than SNPs");

    std::string out = "##fileformat=VCFv4.2\n##filedate=20260101\n##source=\"beagle.22Jul22.46e.jar\"\n";
    out += "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Estimated ALT Allele Frequencies\">\n"
           "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-Squared: estimated squared correlation "
           "between estimated REF dose [P(RA) + 2*P(RR)] and true REF dose\">\n"
           "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"estimated ALT dose [P(RA) + 2*P(AA)]\">\n"
           "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">\n";
    if (contig)
        out += "##contig=<ID=20>\n";
    out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (size_t s = 0; s < nb_samples; s++)
        out += "\tS" + std::to_string(s + 1);
    out += "\n";
    for (size_t j = 0; j < nb_snps; j++) {
        long alt_sum = 0;
        for (size_t s = 0; s < nb_samples; s++)
            if (rows[s][3 * j] >= 0)
                alt_sum += rows[s][3 * j + 1] + 2 * rows[s][3 * j + 2];
        char af[16];
        std::snprintf(af, sizeof af, "%.2f", (double)alt_sum / (200.0 * (double)nb_samples));
        out += "20\t" + std::to_string(1000 * (j + 1)) + "\trs" + std::to_string(j + 1) + "\tA\tG\t.\tPASS\tDR2=" +
               r2[j] + ";AF=" + af + ";IMP\tGT:DS:GP";
        for (size_t s = 0; s < nb_samples; s++) {
            const int8_t *e = &rows[s][3 * j];
            if (e[0] < 0) {
                out += "\t./.:.:.";
                continue;
            }
            static const char *gts[] = {"0|0", "0|1", "1|1"};
            int best = e[1] > e[0] ? (e[2] > e[1] ? 2 : 1) : (e[2] > e[0] ? 2 : 0);
            out += '\t';
            out += gts[best];
            out += ':';
            int ds = e[1] + 2 * e[2];
            char b[16];
            int n = ds % 100 == 0 ? std::snprintf(b, sizeof b, "%d", ds / 100)
                                  : ds % 10 == 0 ? std::snprintf(b, sizeof b, "%d.%d", ds / 100, ds % 100 / 10)
                                                 : std::snprintf(b, sizeof b, "%d.%02d", ds / 100, ds % 100);
            out.append(b, (size_t)n);
            for (int k = 0; k < 3; k++) {
                out += k ? ',' : ':';
                put_hundredths(&out, e[k]);
            }
        }
        out += '\n';
        if (out.size() > (8u << 20)) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                fail("cannot write");
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        fail("cannot write");
    return 0;
}

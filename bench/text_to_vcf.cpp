// Writes a benchmark table as the VCF a population-based imputation would give (GT:GP, one record
// per SNP, the R-square as INFO/DR2), the same numbers with the same digits:
//   text_to_vcf <table> <rsqr.txt> <nb samples> <nb SNPs> > pop.vcf
// The table is sample-major, the VCF SNP-major, so the whole table is held: 5 bytes an entry value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: text_to_vcf <table> <rsqr.txt> <nb samples> <nb SNPs>\n");
        return 2;
    }
    FILE *t = fopen(argv[1], "r"), *r = fopen(argv[2], "r");
    if (!t || !r) {
        fprintf(stderr, "text_to_vcf: cannot open the inputs\n");
        return 1;
    }
    long n = atol(argv[3]), m = atol(argv[4]);
    // Each number as a float and its count of decimals, so that it prints back as it was read.
    std::vector<float> value((size_t)(n * m * 3));
    std::vector<unsigned char> decimals(value.size());
    char word[64];
    for (size_t k = 0; k < value.size(); k++) {
        if (fscanf(t, "%63s", word) != 1) {
            fprintf(stderr, "text_to_vcf: the table ends early\n");
            return 1;
        }
        value[k] = strtof(word, nullptr);
        const char *dot = strchr(word, '.');
        decimals[k] = (unsigned char)(dot ? strlen(dot + 1) : 0);
    }
    std::vector<std::string> names((size_t)m), rsqr((size_t)m);
    for (long j = 0; j < m; j++) {
        char a[64], b[64];
        if (fscanf(r, "%63s %63s", a, b) != 2) {
            fprintf(stderr, "text_to_vcf: the R-square file ends early\n");
            return 1;
        }
        names[(size_t)j] = a;
        rsqr[(size_t)j] = b;
    }
    static char buf[1 << 20];
    setvbuf(stdout, buf, _IOFBF, sizeof buf);
    printf("##fileformat=VCFv4.2\n##contig=<ID=1>\n"
           "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT");
    for (long s = 0; s < n; s++)
        printf("\tS%ld", s + 1);
    printf("\n");
    for (long j = 0; j < m; j++) {
        printf("1\t%ld\t%s\tA\tG\t.\tPASS\tDR2=%s\tGT:GP", 1000 + 10 * j, names[(size_t)j].c_str(),
               rsqr[(size_t)j].c_str());
        for (long s = 0; s < n; s++) {
            size_t k = (size_t)((s * m + j) * 3);
            if (value[k] == 99.0f) {
                fputs("\t./.:.", stdout);
                continue;
            }
            printf("\t0/1:%.*f,%.*f,%.*f", decimals[k], (double)value[k], decimals[k + 1], (double)value[k + 1],
                   decimals[k + 2], (double)value[k + 2]);
        }
        printf("\n");
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

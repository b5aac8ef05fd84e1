// VCF and BCF inputs: the numbers are the text reader's, every way an entry may be given, the
// R-square keys, the faults, and recognising the format by content through files and pipes.
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "input/identity.h"
#include "input/tables.h"
#include "input/text_table.h"
#include "input/vcf_format.h"
#include "input/vcf_table.h"
#include "shared_helpers.h"
#include "unit_helpers.h"

namespace {

const std::string fixtures = std::string(SOURCE_DIR) + "/tests/vcf/";

struct read_vcf {
    table_text t;
    table_identity id;
};

// read_table on a fixture file.
void read_fixture(const std::string &name, read_vcf *r)
{
    int fd = open((fixtures + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    read_table(fd, &r->t, &r->id);
    close(fd);
}

void read_text(const std::string &text, read_vcf *r)
{
    int fd = file_with(text);
    read_table(fd, &r->t, &r->id);
    close(fd);
}

// The text as a BGZF file, written by htslib.
int bgzf_file_with(const std::string &text)
{
    int fd = temp_fd();
    BGZF *z = bgzf_dopen(dup(fd), "w");
    EXPECT_TRUE(z != nullptr);
    EXPECT_EQ(bgzf_write(z, text.data(), text.size()), (ssize_t)text.size());
    EXPECT_EQ(bgzf_close(z), 0);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::vector<float> cells_of(const table_text &t)
{
    int64_t n = t.shape.nb_lf * t.shape.nb_fields_first;
    return std::vector<float>(t.cells, t.cells + n);
}

testing::AssertionResult same_bits(const std::vector<float> &have, const std::vector<float> &want)
{
    if (have.size() != want.size())
        return testing::AssertionFailure() << have.size() << " cells, want " << want.size();
    for (size_t i = 0; i < have.size(); i++)
        if (bits_of(have[i]) != bits_of(want[i]))
            return testing::AssertionFailure() << "cell " << i << ": " << have[i] << " against " << want[i];
    return testing::AssertionSuccess();
}

// One record's sample columns: n entries, each "0/0:1,0,0".
std::string repeat_entry(int n)
{
    std::string e;
    for (int s = 0; s < n; s++)
        e += "\t0/0:1,0,0";
    return e;
}

std::string vcf_header(int nb_samples)
{
    std::string h = "##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        h += "\tS" + std::to_string(s + 1);
    return h + "\n";
}

// A probability as imputation programs write one: 1 to 6 decimals, 0, 1, or an exponent form.
// One in fifty is a decimal just above the midpoint between two floats, which strtof rounds up
// but a reading through double first rounds to the midpoint and then to even, downwards.
std::string random_probability(draws &d)
{
    char w[64];
    switch (d.below(50)) {
    case 0:
        return "0";
    case 1:
        return "1";
    case 2:
        return "0.5000000298023223876953126";
    case 3:
    case 4:
    case 5:
        snprintf(w, sizeof w, "%d.%0*de-%d", 1 + d.below(9), 1 + d.below(4), d.below(10000), 1 + d.below(9));
        if (d.below(2))
            *strchr(w, 'e') = 'E';
        return w;
    default: {
        int decimals = 1 + d.below(6);
        snprintf(w, sizeof w, "%.*f", decimals, (double)(d() % 1000001) / 1e6);
        return w;
    }
    }
}

// The same random study as a VCF (GT:GP) and as a text table, record after record.
void random_study(int nb_samples, int nb_records, std::string *vcf, std::string *text)
{
    std::vector<std::vector<std::string>> rows((size_t)nb_samples);
    *vcf = vcf_header(nb_samples);
    draws d{42};
    for (int j = 0; j < nb_records; j++) {
        *vcf += "1\t" + std::to_string(j + 1) + "\t.\tA\tC\t.\t.\t.\tGT:GP";
        for (int s = 0; s < nb_samples; s++) {
            std::string g[3] = {random_probability(d), random_probability(d), random_probability(d)};
            *vcf += "\t0/1:" + g[0] + "," + g[1] + "," + g[2];
            for (const std::string &x : g)
                rows[(size_t)s].push_back(x);
        }
        *vcf += "\n";
    }
    text->clear();
    for (const auto &row : rows) {
        for (const std::string &x : row)
            *text += x + " ";
        *text += "\n";
    }
}

// 5000 records: two batches, so the table is spread wider once and closed up at the end.
TEST(vcf_numbers, random_values_read_as_the_text_reader_reads_them)
{
    std::string vcf, text;
    random_study(13, 5000, &vcf, &text);
    read_vcf want;
    read_text(text, &want);
    ASSERT_EQ(want.t.read_errno, 0);
    ASSERT_EQ(want.t.bad_word, -1);
    ASSERT_FALSE(want.id.known);
    std::vector<float> want_cells = cells_of(want.t);

    auto check = [&](read_vcf &r, const char *how) {
        EXPECT_EQ(r.t.read_errno, 0) << how;
        EXPECT_TRUE(r.id.known) << how;
        EXPECT_EQ(r.t.shape.nb_lf, 13) << how;
        EXPECT_EQ(r.t.shape.nb_fields_first, 15000) << how;
        EXPECT_EQ(r.t.nb_words, want.t.nb_words) << how;
        EXPECT_EQ(r.t.nb_stored, r.t.nb_words) << how;
        EXPECT_EQ(r.t.bad_word, -1) << how;
        EXPECT_TRUE(same_bits(cells_of(r.t), want_cells)) << how;
        EXPECT_EQ(r.id.snps.size(), 5000u) << how;
        free_table(&r.t);
    };
    read_vcf plain, bgzf, piped;
    read_text(vcf, &plain);
    check(plain, "plain VCF file");
    int fd = bgzf_file_with(vcf);
    read_table(fd, &bgzf.t, &bgzf.id);
    close(fd);
    check(bgzf, "BGZF VCF file");
    through_pipe(vcf, [&](int p) { read_table(p, &piped.t, &piped.id); });
    check(piped, "VCF through a pipe");
    free_table(&want.t);
}

// The entries of tests/vcf/entries.vcf, worked out from the rules one by one.
std::vector<float> expected_entries()
{
    auto ap = [](float a1, float a2) {
        long double x = a1, y = a2;
        return std::vector<float>{(float)((1 - x) * (1 - y)), (float)(x * (1 - y) + (1 - x) * y), (float)(x * y)};
    };
    const float M = 99.0f, N = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> rows = {
        // H, haploid: GP of two values; AP2 missing, so GT 0; GT 1; GT 0; missing; no FORMAT.
        {0.25f, 0, 0.75f, 1, 0, 0, 0, 0, 1, 1, 0, 0, M, M, M, M, M, M},
        // A: GP; AP1 and AP2; a GP with a value missing, unreadable (NaN: no entry); GT 0/1;
        // missing; no FORMAT.
        {0.1f, 0.2f, 0.7f, 0, 0, 0, N, N, N, 0, 1, 0, M, M, M, M, M, M},
        // B: GP; AP1 and AP2; GP missing, so AP1 and AP2; GT 1|1; a GP of two values; no FORMAT.
        {0, 0.05f, 0.95f, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0.2f, 0, 0.3f, M, M, M},
    };
    std::vector<float> a = ap(0.1f, 0.8f), c = ap(0.95f, 0.9f), e = ap(0.6f, 0.125f);
    std::copy(a.begin(), a.end(), rows[1].begin() + 3);
    std::copy(c.begin(), c.end(), rows[2].begin() + 3);
    std::copy(e.begin(), e.end(), rows[2].begin() + 6);
    std::vector<float> all;
    for (const auto &r : rows)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

TEST(vcf_entries, each_entry_from_the_first_field_it_has)
{
    for (const char *name : {"entries.vcf", "entries.bcf"}) {
        read_vcf r;
        read_fixture(name, &r);
        ASSERT_EQ(r.t.read_errno, 0) << name;
        EXPECT_EQ(r.t.stop, 0) << name;
        // A GP with a value missing is no fall-through to AP1 and AP2: sample A at SNP 3.
        EXPECT_EQ(r.t.bad_word, 18 + 6) << name;
        EXPECT_EQ(r.t.bad_at, "SNP 3 (20:30), sample A") << name;
        EXPECT_EQ(r.t.shape.nb_lf, 3) << name;
        EXPECT_EQ(r.t.shape.nb_fields_first, 18) << name;
        EXPECT_TRUE(same_bits(cells_of(r.t), expected_entries())) << name;
        EXPECT_EQ(r.id.samples, (std::vector<std::string>{"H", "A", "B"})) << name;
        free_table(&r.t);
    }
}

// bcftools merge of an imputed file (I1, I2) with a phased-only one (P1, P2): the phased-only
// samples have GT and missing GP and DS, so their called genotypes give certain entries.
TEST(vcf_entries, merged_phased_only_samples_take_their_genotypes)
{
    read_vcf r;
    read_fixture("merged.vcf.gz", &r);
    ASSERT_EQ(r.t.read_errno, 0);
    ASSERT_EQ(r.t.stop, 0);
    const float M = 99.0f;
    std::vector<float> want = {0.2f, 0.7f, 0.1f, 0, 0.1f, 0.9f,  // I1
                               0.9f, 0.1f, 0,    0.2f, 0.6f, 0.2f,  // I2
                               0,    0,    1,    1, 0, 0,           // P1: 1|1, 0|0
                               0,    1,    0,    M, M, M};          // P2: 0|1, missing
    EXPECT_TRUE(same_bits(cells_of(r.t), want));
    EXPECT_EQ(r.id.samples, (std::vector<std::string>{"I1", "I2", "P1", "P2"}));
    free_table(&r.t);
}

// The VCF text as htslib writes it as a BCF: every record parsed against its header, as bcftools
// view -Ob does (its CHROMs must be the header's contigs).
int bcf_file_with(const std::string &vcf) { return file_with(bcf_of(vcf)); }

// A VCF of two samples A and B and one record at POS `pos` whose FORMAT is `format`, each sample
// with its words, the header declaring `declared` ("GP:Float,GT:String" style, G for GP's Number).
std::string one_record(const std::string &declared, const std::string &format, const std::string &a,
                       const std::string &b, const std::string &names = "A\tB", int pos = 5)
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=1>\n";
    for (const std::string &d : split(declared, ',')) {
        std::vector<std::string> kt = split(d, ':');
        const char *number = kt[0] == "GP" || kt[0] == "GL" || kt[0] == "PL" ? "G" : kt[0] == "HDS" ? "." : "1";
        v += "##FORMAT=<ID=" + kt[0] + ",Number=" + number + ",Type=" + kt[1] + ",Description=\"" + kt[0] + "\">\n";
    }
    v += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + names + "\n";
    return v + "1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\t" + format + "\t" + a + "\t" + b + "\n";
}

// Two haplotypes' ALT probabilities as one entry: (1-x)(1-y), x(1-y) + (1-x)y, xy, rounded once.
std::vector<float> haplotypes(float x, float y)
{
    long double a = x, b = y;
    return {(float)((1 - a) * (1 - b)), (float)(a * (1 - b) + (1 - a) * b), (float)(a * b)};
}

std::vector<float> joined(std::vector<float> a, const std::vector<float> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every program's FORMAT fields, as a VCF and as the BCF htslib writes of it, read alike: minimac's
// HDS (diploid, haploid, and as the GP of the same triples), a field declared String or Integer (a
// BCF holds it as its type, a VCF as words), a field no sample gives (htslib's getters would end the
// process on it), and what cannot be read: an HDS or GP with a value missing or out of range, a
// genotype code naming no allele, names that cannot name rows, a POS below 1, a header of
// likelihoods alone.
TEST(vcf_entries, every_program_s_fields_as_vcf_and_bcf)
{
    const float M = 99.0f;
    struct fields_case {
        const char *name;
        std::string vcf;
        std::vector<float> want;  // the cells, when the table reads whole
        int64_t bad_word = -1;    // else the first unreadable entry's first cell
        int stop = 0;             // or the table's stop, with what it names
        std::string stop_at = "";
        bool no_entries = false;
        bool as_bcf = true;  // htslib writes the same data as a BCF
    };
    const std::string gp_str = "GT:String,GP:String,DS:Float";
    const std::vector<fields_case> cases = {
        {"HDS, diploid", one_record("HDS:Float", "HDS", "0.1,0.8", "1,0.25"),
         joined(haplotypes(0.1f, 0.8f), haplotypes(1, 0.25f))},
        {"HDS, haploid", one_record("HDS:Float", "HDS", "0.3", "0"), {0.7f, 0, 0.3f, 1, 0, 0}},
        {"HDS beside GT, which it comes before", one_record("GT:String,HDS:Float", "GT:HDS", "1|1:0.5,0.5", "0|0:."),
         {0.25f, 0.5f, 0.25f, 1, 0, 0}},
        {"GP of the triples HDS gives", one_record("GP:Float", "GP", "0.25,0.5,0.25", "0.375,0.5,0.125"),
         joined(haplotypes(0.5f, 0.5f), haplotypes(0.25f, 0.5f))},
        {"HDS beyond 1", one_record("HDS:Float", "HDS", "0.5,0.5", "1.5,0.2"), {}, 3},
        {"HDS with a value missing", one_record("HDS:Float", "HDS", "0.2,.", "0.5,0.5"), {}, 0},
        {"HDS that is no number", one_record("HDS:String", "HDS", "0.5,0.5", "x,0.2"), {}, 3},
        {"GP with a value missing, beside DS", one_record("GT:String,DS:Float,GP:Float", "GT:DS:GP",
                                                          "0/1:0.9:0.2,.,0.1", "0/0:0:1,0,0"),
         {}, 0},
        {"GP with a value missing, beside GT", one_record("GT:String,GP:Float", "GT:GP", "0/0:1,0,0", "0/1:0.2,.,0.1"),
         {}, 3},
        {"GP all missing, so GT", one_record("GT:String,GP:Float", "GT:GP", "0/1:.,.,.", "1/1:."), {0, 1, 0, 0, 0, 1}},
        {"GP declared String", one_record(gp_str, "GT:GP:DS", "0/0:0.1,0.8,0.1:0.9", "1/1:0,0.25,0.75:1.75"),
         {0.1f, 0.8f, 0.1f, 0, 0.25f, 0.75f}},
        {"GP declared Integer", one_record("GP:Integer", "GP", "0,1,0", "1,0,0"), {0, 1, 0, 1, 0, 0}},
        {"a field no sample gives", one_record(gp_str, "GT:GP:DS", "0/1:0.2,0.5,0.3", "1/1"), {0.2f, 0.5f, 0.3f, 0, 0, 1}},
        {"AP1 and AP2 declared Integer", one_record("AP1:Integer,AP2:Integer", "AP1:AP2", "1:0", ".:1"),
         {0, 1, 0, M, M, M}},
        {"GL alone", one_record("GL:Float", "GL", "-0.1,-1,-2", "-2,-1,-0.1"), {M, M, M, M, M, M}, -1, 0, "", true},
        {"PL alone", one_record("PL:Integer", "PL", "0,10,20", "20,10,0"), {M, M, M, M, M, M}, -1, 0, "", true},
        {"a sample without a name", one_record("GP:Float", "GP", "1,0,0", "0,1,0", "A\t"), {}, -1,
         TABLE_STOP_NAMELESS, "2", false, false},
        {"two samples of one name", one_record("GP:Float", "GP", "1,0,0", "0,1,0", "A\tA"), {}, -1,
         TABLE_STOP_TWICE_NAMED, "A", false, false},
        {"POS 0", one_record("GP:Float", "GP", "1,0,0", "0,1,0", "A\tB", 0), {}, -1, TABLE_STOP_POSITION,
         "SNP 1 (1:0)", false, false},
        // htslib reads a negative POS as 0.
        {"POS -5", one_record("GP:Float", "GP", "1,0,0", "0,1,0", "A\tB", -5), {}, -1, TABLE_STOP_POSITION,
         "SNP 1 (1:0)", false, false},
    };
    for (const fields_case &c : cases) {
        for (bool bcf : {false, true}) {
            if (bcf && !c.as_bcf)
                continue;
            SCOPED_TRACE(std::string(c.name) + (bcf ? ", BCF" : ", VCF"));
            read_vcf r;
            int fd = bcf ? bcf_file_with(c.vcf) : file_with(c.vcf);
            read_table(fd, &r.t, &r.id);
            close(fd);
            ASSERT_EQ(r.t.read_errno, 0);
            EXPECT_EQ(r.t.stop, c.stop);
            EXPECT_EQ(r.t.stop_at, c.stop_at);
            EXPECT_EQ(r.t.no_entries, c.no_entries);
            if (!c.stop) {
                EXPECT_EQ(r.t.bad_word, c.bad_word);
            }
            if (!c.stop && c.bad_word < 0) {
                EXPECT_TRUE(same_bits(cells_of(r.t), c.want));
            }
            free_table(&r.t);
            release_identity(&r.id);
        }
    }
    // A genotype code naming no allele, which htslib writes into a BCF for a lone '.' after the
    // first FORMAT key: unreadable, named by SNP and sample.
    read_vcf g;
    int fd = bcf_file_with(one_record("DS:Float,GP:Float,GT:String", "DS:GP:GT", ".:0,0,1:.", "."));
    read_table(fd, &g.t, &g.id);
    close(fd);
    EXPECT_EQ(g.t.bad_word, 3);
    EXPECT_EQ(g.t.bad_at, "SNP 1 (1:5), sample B");
    free_table(&g.t);
    release_identity(&g.id);
}

TEST(vcf_identity, records_samples_and_contigs)
{
    read_vcf r;
    read_fixture("study_pop.bcf", &r);
    ASSERT_EQ(r.t.read_errno, 0);
    ASSERT_EQ(r.id.snps.size(), 3u);
    EXPECT_EQ(r.id.snps[1].chrom, "20");
    EXPECT_EQ(r.id.snps[1].pos, 200);
    EXPECT_EQ(r.id.snps[1].id, "rs2");
    EXPECT_EQ(r.id.snps[1].ref, "C");
    EXPECT_EQ(r.id.snps[1].alt, "T");
    ASSERT_EQ(r.id.contigs.size(), 1u);
    EXPECT_EQ(r.id.contigs[0].name, "20");
    EXPECT_EQ(r.id.contigs[0].length, 64444167);
    free_table(&r.t);

    // A sites-only line and a record without ALT or ID, from a header without contigs.
    read_vcf s;
    read_text(vcf_header(1) + "7\t55\t.\tT\t.\t.\t.\t.\tGT:GP\t0/0:1,0,0\n", &s);
    ASSERT_EQ(s.t.read_errno, 0);
    ASSERT_EQ(s.id.snps.size(), 1u);
    EXPECT_EQ(s.id.snps[0].chrom, "7");
    EXPECT_EQ(s.id.snps[0].id, ".");
    EXPECT_EQ(s.id.snps[0].alt, ".");
    EXPECT_TRUE(s.id.contigs.empty());
    free_table(&s.t);
}

// The header is read ahead of htslib's parsing, in whatever form a writer left it: Windows line
// ends, blank lines, no records after it, no line feed after its sample line, longer than the
// first read; plain and BGZF alike, with the same samples and records as the plain form.
TEST(vcf_header, read_in_every_form_a_writer_leaves)
{
    const std::string record = "1\t5\t.\tA\tC\t.\t.\t.\tGT:GP\t0/1:0.2,0.5,0.3\t1/1:0,0,1\n";
    std::string many = vcf_header(12000);  // a sample line of some 80 KiB
    struct form {
        const char *name;
        std::string text;
        size_t samples, records;
    };
    std::string crlf = vcf_header(2) + record;
    for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
        crlf.insert(at, "\r");
    const std::vector<form> forms = {
        {"as written", vcf_header(2) + record, 2, 1},
        {"Windows line ends", crlf, 2, 1},
        {"blank lines in the header", vcf_header(2).insert(vcf_header(2).find("##FORMAT"), "\n\n") + record, 2, 1},
        {"no records", vcf_header(2), 2, 0},
        {"no line feed after the sample line", vcf_header(2).substr(0, vcf_header(2).size() - 1), 2, 0},
        {"a header longer than the first read", many + "1\t5\t.\tA\tC\t.\t.\t.\tGT:GP" + repeat_entry(12000) + "\n",
         12000, 1},
    };
    for (const form &f : forms) {
        for (bool bgzf : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (bgzf ? ", BGZF" : ", plain"));
            read_vcf r;
            int fd = bgzf ? bgzf_file_with(f.text) : file_with(f.text);
            read_table(fd, &r.t, &r.id);
            close(fd);
            EXPECT_EQ(r.t.read_errno, 0);
            ASSERT_EQ(r.id.samples.size(), f.samples);
            EXPECT_EQ(r.id.samples.back(), "S" + std::to_string(f.samples));
            EXPECT_EQ(r.id.snps.size(), f.records);
            EXPECT_EQ(r.t.shape.nb_fields_first, 3 * (int64_t)f.records);
            if (f.records == 1 && f.samples == 2) {
                EXPECT_TRUE(same_bits(cells_of(r.t), {0.2f, 0.5f, 0.3f, 0, 0, 1}));
            }
            free_table(&r.t);
            release_identity(&r.id);
        }
    }
    // A record before the sample line is no header.
    read_vcf bad;
    read_text("##fileformat=VCFv4.2\n" + record + vcf_header(2).substr(21), &bad);
    EXPECT_EQ(bad.t.read_errno, EIO);
    free_table(&bad.t);
}

// What the run counts for an input's identity covers its records and its long texts: a record's
// alleles or ID of any length, a sample name of any length.
TEST(vcf_identity, its_memory_is_counted_texts_included)
{
    table_identity none;
    EXPECT_EQ(identity_bytes(&none), 0);
    const std::string long_text(300, 'A');
    table_identity id;
    id.samples = {"S1", long_text};
    for (int i = 0; i < 1000; i++)
        id.snps.push_back({"20", i + 1, i % 2 ? "." : long_text, "A", i % 3 ? "G" : long_text});
    int64_t structs = 2 * (int64_t)sizeof(std::string) + 1000 * (int64_t)sizeof(snp_id);
    int64_t texts = (1 + 500 + 334) * (int64_t)long_text.size();
    EXPECT_GE(identity_bytes(&id), structs + texts);
    // Short texts live in their strings: the count stays close to what is held.
    EXPECT_LE(identity_bytes(&id), structs + texts + 2 * (1 + 500 + 334) * 16 + 4096);
}

TEST(vcf_faults, unreadable_numbers_stops_and_damage)
{
    for (const char *name : {"phred.vcf", "phred.bcf"}) {
        read_vcf r;
        read_fixture(name, &r);
        EXPECT_EQ(r.t.read_errno, 0) << name;
        EXPECT_EQ(r.t.bad_word, 9) << name;  // sample 2, record 2: row 1 of 6 cells, column 3
        EXPECT_EQ(r.t.bad_at, "SNP 2 (20:200), sample S2") << name;
        free_table(&r.t);
    }
    for (const char *name : {"multiallelic.vcf", "multiallelic.bcf"}) {
        read_vcf r;
        read_fixture(name, &r);
        EXPECT_EQ(r.t.stop, TABLE_STOP_ALLELES) << name;
        EXPECT_EQ(r.t.stop_at, "20:150") << name;
        free_table(&r.t);
    }
    read_vcf ds;
    read_fixture("dosage.vcf.gz", &ds);
    EXPECT_EQ(ds.t.stop, TABLE_STOP_DOSAGES);
    free_table(&ds.t);
    for (auto [name, corrupt] : {std::pair{"cut.vcf.gz", true}, {"cut.bcf", true}, {"cut.vcf", false}}) {
        read_vcf r;
        read_fixture(name, &r);
        EXPECT_NE(r.t.read_errno, 0) << name;
        EXPECT_EQ(r.t.corrupt, corrupt) << name;
        free_table(&r.t);
    }
    // Cut within its last line, a plain VCF whose columns all remain is damaged all the same.
    read_vcf cut;
    read_text(vcf_header(1) + "1\t5\t.\tA\tC\t.\t.\t.\tGT:GP\t0/0:0.2,0.5", &cut);
    EXPECT_NE(cut.t.read_errno, 0);
    EXPECT_FALSE(cut.t.corrupt);
    free_table(&cut.t);
    // Values that are no probabilities, one per run; each is the first fault.
    for (const char *gp : {"0.1,0.2,x", "-0.1,0.5,0.6", "0.1,1.5,0", "nan,0,1", "0.5", "0.1,0.2,0.3,0.4"}) {
        read_vcf r;
        read_text(vcf_header(2) + "1\t5\t.\tA\tC\t.\t.\t.\tGT:GP\t0/0:1,0,0\t0/0:" + gp + "\n", &r);
        EXPECT_EQ(r.t.bad_at, "SNP 1 (1:5), sample S2") << gp;
        free_table(&r.t);
    }
}

TEST(vcf_rsqr, dr2_then_r2_then_info)
{
    for (const char *name : {"study_pop.vcf", "study_pop.bcf", "study_pop.vcf.gz", "study_pop_r2.vcf",
                             "study_pop_info.vcf"}) {
        int fd = open((fixtures + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        rsqr_text r;
        table_identity id;
        read_rsqr(fd, 3, &r, &id);
        close(fd);
        EXPECT_EQ(r.read_errno, 0) << name;
        EXPECT_EQ(r.shape.nb_lf, 3) << name;
        EXPECT_EQ(r.first_bad_line, 0) << name;
        EXPECT_EQ(r.values, (std::vector<float>{0.9f, 0.5f, 0.8f})) << name;
        EXPECT_TRUE(id.known && id.samples.empty() && id.snps.size() == 3) << name;
    }
    int fd = open((fixtures + "study_pop_nodr2.vcf").c_str(), O_RDONLY | O_CLOEXEC);
    rsqr_text r;
    table_identity id;
    read_rsqr(fd, 3, &r, &id);
    close(fd);
    EXPECT_EQ(r.first_bad_line, 3);
    EXPECT_EQ(r.bad_at, "SNP 3 (20:300): its record has no INFO/DR2 (its INFO keys: AF)");
    // Fewer SNPs than records: the first values only, every record counted.
    fd = open((fixtures + "study_pop.vcf").c_str(), O_RDONLY | O_CLOEXEC);
    read_rsqr(fd, 2, &r, &id);
    close(fd);
    EXPECT_EQ(r.shape.nb_lf, 3);
    EXPECT_EQ(r.values, (std::vector<float>{0.9f, 0.5f}));
    // A record with more than two alleles ends a table, not an R-square file: every record
    // after it still counts and keeps its place.
    for (const char *name : {"multiallelic.vcf", "multiallelic.bcf"}) {
        fd = open((fixtures + name).c_str(), O_RDONLY | O_CLOEXEC);
        read_rsqr(fd, 3, &r, &id);
        close(fd);
        EXPECT_EQ(r.shape.nb_lf, 3) << name;
        ASSERT_EQ(id.snps.size(), 3u) << name;
        EXPECT_EQ(id.snps[2].pos, 200) << name;
    }
}

// The first record without the R-square the header's key promises, as VCF and as BCF: the key
// looked for, and the record's INFO keys in its order where it lacks it.
TEST(vcf_rsqr, the_first_record_without_its_value_and_why)
{
    const std::string dr2 = "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"DR2\">\n",
                      r2 = "##INFO=<ID=R2,Number=1,Type=Float,Description=\"R2\">\n",
                      info = "##INFO=<ID=INFO,Number=1,Type=Float,Description=\"INFO\">\n",
                      af = "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                           "##INFO=<ID=MAF,Number=1,Type=Float,Description=\"MAF\">\n",
                      imputed = "##INFO=<ID=IMPUTED,Number=0,Type=Flag,Description=\"Imputed\">\n";
    const struct {
        const char *name;
        std::string header;
        std::vector<std::string> infos;  // of records 1, 2, 3 at 1:100, 1:200, 1:300
        std::string bad_at;
        bool as_bcf = true;
    } cases[] = {
        {"a merged minimac4 file: DR2 declared, R2 in the records", dr2 + r2 + af + imputed,
         {"AF=0.1;MAF=0.1;R2=0.9;IMPUTED", "R2=0.5", "R2=0.8"},
         "SNP 1 (1:100): its record has no INFO/DR2 (its INFO keys: AF, MAF, R2, IMPUTED)"},
        {"no INFO at all", dr2, {"DR2=0.9", ".", "DR2=0.8"}, "SNP 2 (1:200): its record has no INFO/DR2 (its INFO keys: none)"},
        {"R2 looked for, INFO given", r2 + info, {"R2=0.9", "R2=0.5", "INFO=0.8"},
         "SNP 3 (1:300): its record has no INFO/R2 (its INFO keys: INFO)"},
        {"none of the keys declared", af, {"AF=0.2", "AF=0.3", "AF=0.4"},
         "SNP 1 (1:100): its record has no INFO/DR2 (its INFO keys: AF)"},
        {"a value missing", info, {"INFO=0.9", "INFO=.", "INFO=0.8"}, "SNP 2 (1:200): its INFO/INFO is not a number"},
        {"a value that is no number", af + dr2, {"AF=0.1;DR2=high", "DR2=0.5", "DR2=0.8"},
         "SNP 1 (1:100): its INFO/DR2 is not a number", false},
        {"a flag of the key's name", r2, {"R2=0.1", "R2", "R2=0.8"}, "SNP 2 (1:200): its INFO/R2 is not a number", false},
    };
    for (const auto &c : cases)
        for (bool bcf : {false, true}) {
            if (bcf && !c.as_bcf)
                continue;
            SCOPED_TRACE(std::string(c.name) + (bcf ? ", BCF" : ", VCF"));
            std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=1>\n" + c.header +
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
            for (int j = 0; j < 3; j++)
                vcf += "1\t" + std::to_string(100 * (j + 1)) + "\t.\tA\tC\t.\t.\t" + c.infos[(size_t)j] + "\n";
            int fd = bcf ? bcf_file_with(vcf) : file_with(vcf);
            rsqr_text r;
            table_identity id;
            read_rsqr(fd, 3, &r, &id);
            close(fd);
            EXPECT_EQ(r.read_errno, 0);
            EXPECT_EQ(r.bad_at, c.bad_at);
            EXPECT_EQ(r.first_bad_line, c.bad_at[4] - '0');
            release_identity(&id);
        }
}

// Told by content: a text table that starts like nothing else, gzip text and a VCF whose writer
// pauses after its first bytes, all through pipes, and each read whole as what it is.
TEST(vcf_detect, by_content_through_pipes)
{
    std::string text = "0.1 0.2 0.7 0.3 0.3 0.4\n0.5 0.5 0 1 0 0\n";
    through_pipe(text, [&](int p) {
        EXPECT_FALSE(is_vcf_input(p));
        table_text t;
        scan_table(p, &t);
        EXPECT_EQ(t.nb_words, 12);
        EXPECT_EQ(t.shape.nb_lf, 2);
        free_table(&t);
    });
    int gz = bgzf_file_with(text);
    std::string stored = contents_of(gz);
    close(gz);
    through_pipe(stored, [&](int p) {
        EXPECT_FALSE(is_vcf_input(p));
        table_text t;
        scan_table(p, &t);
        EXPECT_EQ(t.nb_words, 12);
        free_table(&t);
    });

    std::string vcf = vcf_header(2) + "1\t5\t.\tA\tC\t.\t.\t.\tGT:GP\t0/0:1,0,0\t0/1:0.1,0.8,0.1\n";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        write_fully(p[1], vcf.data(), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_fully(p[1], vcf.data() + 5, vcf.size() - 5);
        close(p[1]);
    });
    read_vcf r;
    read_table(p[0], &r.t, &r.id);
    writer.join();
    close(p[0]);
    EXPECT_TRUE(r.id.known);
    EXPECT_EQ(r.t.read_errno, 0);
    EXPECT_TRUE(same_bits(cells_of(r.t), {1, 0, 0, 0.1f, 0.8f, 0.1f}));
    free_table(&r.t);

    // An empty input and one shorter than any header are text.
    through_pipe("", [&](int q) { EXPECT_FALSE(is_vcf_input(q)); });
    through_pipe("##", [&](int q) { EXPECT_FALSE(is_vcf_input(q)); });
}

// Samples matched by name in another order: each one's place in the wanted order, and the names
// put in that order in place, over cycles of every length; sets that differ give no places, and
// their line counts what they share.
TEST(SampleOrder, PlacesAndReorderingOverCyclesOfEveryLength)
{
    struct {
        const char *name;
        std::vector<std::string> want, have;
        std::vector<int32_t> places;  // empty: the same order, or not one set
        bool same_set;
    } cases[] = {
        {"the same order", {"a", "b", "c"}, {"a", "b", "c"}, {}, true},
        {"two traded", {"a", "b", "c"}, {"a", "c", "b"}, {0, 2, 1}, true},
        {"one cycle of five", {"a", "b", "c", "d", "e"}, {"b", "c", "d", "e", "a"}, {1, 2, 3, 4, 0}, true},
        {"a cycle of three, one of two and one in place",
         {"s1", "s2", "s3", "s4", "s5", "s6"}, {"s3", "s1", "s2", "s5", "s4", "s6"}, {2, 0, 1, 4, 3, 5}, true},
        {"long names", {std::string(40, 'x') + "1", std::string(40, 'x') + "2"},
         {std::string(40, 'x') + "2", std::string(40, 'x') + "1"}, {1, 0}, true},
        {"another set", {"a", "b", "c"}, {"a", "b", "d"}, {}, false},
        {"fewer", {"a", "b", "c"}, {"b", "a"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> row_of;
        EXPECT_EQ(same_samples(c.want, c.have, &row_of), c.same_set);
        EXPECT_EQ(row_of, c.places);
        if (!c.same_set || row_of.empty())
            continue;
        table_identity id;
        id.samples = c.have;
        reorder_samples(&id, row_of);
        EXPECT_EQ(id.samples, c.want);
    }
    EXPECT_EQ(samples_differ_line({"a", "b", "c"}, "family-based table", {"c", "d", "a", "e"}, "population-based table"),
              "The family-based table and the population-based table have different samples: 3 and 4, 2 of them in "
              "both; the first only in the family-based table is b, the first only in the population-based table is "
              "d. Check your files!");
}

}  // namespace

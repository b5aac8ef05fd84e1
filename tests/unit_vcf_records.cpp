// The VCF and BCF outputs: records checked by hand on a small study, against the text outputs of
// the same run on a large one, and read back by Debian's bcftools and plink2.
#include <sys/stat.h>

#include <htslib/bgzf.h>
#include <htslib/vcf.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "input/tables.h"
#include "merge/methods.h"
#include "merge/vcf_records.h"
#include "orient/orient.h"
#include "shared_helpers.h"
#include "unit_helpers.h"

namespace {

const float M = MISSING_PROB;

// A fresh directory for a test's files.
std::string temp_dir()
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/duopick_vcf_XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    return name.data();
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A study with its identity: tables, the orientation of both sources, and what it records of its SNPs.
struct study {
    int32_t nb_lines = 0, nb_snps = 0;
    std::vector<float> fam, pop, fam_freq, pop_freq, rsqr;
    std::vector<unsigned char> fam_flip, pop_flip;
    table_identity id;
    merge_input in;
};

void finish(study *s, float maf)
{
    int32_t nb_cols = 3 * s->nb_snps;
    s->fam_freq.resize((size_t)s->nb_snps);
    s->pop_freq.resize((size_t)s->nb_snps);
    s->fam_flip.resize((size_t)s->nb_snps);
    s->pop_flip.resize((size_t)s->nb_snps);
    if (s->rsqr.empty())
        s->rsqr.assign((size_t)s->nb_snps, 0.8f);
    prob_matrix f{s->fam.data(), s->nb_lines, nb_cols}, p{s->pop.data(), s->nb_lines, nb_cols};
    orient_sources(f, p, s->nb_snps, s->fam_freq.data(), s->pop_freq.data(), s->fam_flip.data(), s->pop_flip.data());
    s->in = merge_input{f,   p, s->nb_snps, s->fam_freq.data(), s->rsqr.data(), maf, s->fam_flip.data(),
                        s->pop_flip.data()};
    s->id.known = true;
    for (int32_t r = (int32_t)s->id.samples.size(); r < s->nb_lines; r++)
        s->id.samples.push_back(std::string("S").append(std::to_string(r + 1)));
    for (int32_t j = (int32_t)s->id.snps.size(); j < s->nb_snps; j++)
        s->id.snps.push_back(snp_id{j < s->nb_snps / 2 ? "1" : "2", 1000 + 10 * j, std::string("rs").append(std::to_string(j)), "A", "G"});
}

// A random study: entries of two to four decimals, some missing, many SNPs with the sources'
// swaps in disagreement.
study random_study(int32_t nb_lines, int32_t nb_snps, unsigned seed)
{
    study s;
    s.nb_lines = nb_lines;
    s.nb_snps = nb_snps;
    std::mt19937 rng(seed);
    for (auto *t : {&s.fam, &s.pop})
        for (int64_t k = 0; k < (int64_t)nb_lines * nb_snps; k++) {
            if (rng() % 10 == 0) {
                t->insert(t->end(), {M, M, M});
                continue;
            }
            int scale = (int)std::pow(10, 2 + rng() % 3);
            int a = (int)(rng() % (scale + 1)), b = (int)(rng() % (scale + 1 - a));
            t->insert(t->end(), {(float)a / scale, (float)b / scale, (float)(scale - a - b) / scale});
        }
    for (int32_t j = 0; j < nb_snps; j++)
        s.rsqr.push_back((float)(rng() % 1000) / 1000);
    finish(&s, 0.3f);
    return s;
}

// What a run wrote to a VCF or BCF output, and whether every step succeeded.
struct written {
    std::string path;
    bool ok = false;
};

// Writes the study by one method to dir/name.<ending> as each output that is not "" asks.
void write_study(const study &s, bool certainty, const std::string &prob_path, const std::string &dose_path,
                 bool *ok)
{
    choice_rule rule;
    prepare_rule(&rule, &s.in, certainty);
    out_file files[2];
    vcf_target t[2];
    out_file *outs[2] = {nullptr, nullptr};
    const std::string *paths[2] = {&prob_path, &dose_path};
    *ok = true;
    for (int o = 0; o < 2; o++) {
        if (paths[o]->empty())
            continue;
        files[o].fd = open(paths[o]->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        *ok = *ok && open_vcf(&files[o], output_kind(paths[o]->c_str()), &s.id, "9.9.9+test", "DUOPICK a b c d e f", &t[o]);
        outs[o] = &files[o];
    }
    *ok = *ok && write_vcf_records(&rule, &s.id, outs[0], outs[1]) == ROWS_WRITTEN;
    for (int o = 0; o < 2; o++)
        if (outs[o])
            *ok = close_vcf(&t[o]) && *ok;
}

std::string text_output(const study &s, bool certainty, std::string *dose)
{
    out_file p{temp_fd(), false}, d{temp_fd(), false};
    EXPECT_EQ(certainty ? method_certainty(&s.in, &p, &d) : method_thresh(&s.in, &p, &d), ROWS_WRITTEN);
    std::string prob = contents_of(p.fd);
    *dose = contents_of(d.fd);
    close(p.fd);
    close(d.fd);
    return prob;
}

// The record lines of a VCF's text.
std::vector<std::string> records_of(const std::string &vcf)
{
    std::vector<std::string> lines;
    for (const std::string &l : split(vcf, '\n'))
        if (!l.empty() && l[0] != '#')
            lines.push_back(l);
    return lines;
}

TEST(VcfOut, KindByName)
{
    const struct {
        const char *name;
        out_kind kind;
    } cases[] = {
        {"merged.vcf", OUT_VCF},        {"merged.vcf.gz", OUT_VCF_BGZF}, {"a/b.vcf.bgz", OUT_VCF_BGZF},
        {"merged.bcf", OUT_BCF},        {"merged.prob", OUT_TEXT},       {"/dev/null", OUT_TEXT},
        {"/dev/stdout", OUT_TEXT},      {"merged.VCF", OUT_TEXT},        {"merged.vcf.xz", OUT_TEXT},
        {"vcf", OUT_TEXT},              {".vcf", OUT_VCF},               {"merged.gz", OUT_TEXT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(output_kind(c.name), c.kind) << c.name;
}

TEST(VcfOut, SmallStudyByHand)
{
    // Threshold 0.2. SNP 0: nobody swaps, family-based frequency 0.05: the family-based entry is
    // preferred; sample 1 has none (the population-based one is written), sample 2 has neither.
    // SNP 1: both sources swap, family-based frequency 0.25 once swapped: the population-based
    // entries are preferred, written as stored; sample 2's p0 and p1 tie (0/0). SNP 2: only the
    // family-based source swaps (frequency 0.4 once swapped); sample 0's p1 and p2 tie (0/1);
    // sample 1 has no population-based entry, and its family-based one, stored with the missing
    // mark as p0 but present once swapped, is written missing, as its own coding reads it.
    study s;
    s.nb_lines = 3;
    s.nb_snps = 3;
    s.fam = {0.1f, 0.1f, 0.8f,    0.5f, 0.5f, 0.f,  0.6f, 0.2f, 0.2f,  //
             M, M, M,             1.f, 0.f, 0.f,    M, 0.2f, 0.8f,     //
             M, M, M,             0.f, 1.f, 0.f,    1.f, 0.f, 0.f};
    s.pop = {0.8f, 0.15f, 0.05f,  0.5005f, 0.499f, 0.0005f, 0.2f, 0.4f, 0.4f,  //
             0.25f, 0.25f, 0.5f,  0.9996f, 0.0004f, 0.f,    M, M, M,           //
             M, M, M,             0.4f, 0.4f, 0.2f,         0.f, 0.f, 1.f};
    s.id.contigs = {{"1", 249250621}};
    s.id.snps = {{"1", 100, "rs1", "A", "G"}, {"1", 200, ".", "C", "T"}, {"2", 300, "rs3", "G", "GA"}};
    s.id.samples = {"fam1_a", "fam1_b", "fam2_a"};
    finish(&s, 0.2f);
    ASSERT_EQ(s.fam_flip, (std::vector<unsigned char>{0, 1, 1}));
    ASSERT_EQ(s.pop_flip, (std::vector<unsigned char>{0, 1, 0}));
    std::string dir = temp_dir();
    bool ok;
    write_study(s, false, dir + "/m.vcf", dir + "/d.vcf", &ok);
    ASSERT_TRUE(ok);
    std::string vcf = read_file(dir + "/m.vcf");
    EXPECT_EQ(vcf.substr(0, vcf.find('\n') + 1), "##fileformat=VCFv4.2\n");
    EXPECT_NE(vcf.find("\n##DUOPICK_version=9.9.9+test\n##DUOPICK_command=DUOPICK a b c d e f\n"), std::string::npos);
    EXPECT_NE(vcf.find("\n##contig=<ID=1,length=249250621>\n##contig=<ID=2>\n"), std::string::npos);
    for (const char *field : {"GT", "DS", "GP"})
        EXPECT_NE(vcf.find(std::string("\n##FORMAT=<ID=") + field + ","), std::string::npos) << field;
    EXPECT_NE(vcf.find("\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tfam1_a\tfam1_b\tfam2_a\n"),
              std::string::npos);
    // SNP 1, sample 0: 0.5005 and 0.0005 as floats lie above the halfway points (0.501, 0.001);
    // DS is 0.499 + 2 · 0.0005 in their exact values, 0.50000001..., so 0.500.
    // INFO by hand from the entries as written. SNP 0: DS 1.7 and 1.25, AF 2.95 / 4; the variance
    // 0.050625 over 2 AF (1 - AF) = 0.3871875; DR2 (4.4525 - 8.7025 / 2) / (3.3 + 2.25 - 4.35125);
    // one of two entries family-based. SNP 1: DS 0.5, 0, 0.8; DR2 (0.89 - 1.69 / 3) / (0.503 + 1.2 -
    // 1.69 / 3); all population-based. SNP 2: DS 1.2 and 2, AF 0.8, R2 0.16 / 0.32, DR2 0.32 / 0.88;
    // the missing entry written for sample 1 counts for nothing.
    std::vector<std::string> want = {
        "1\t100\trs1\tA\tG\t.\t.\tAF=0.7375;MAF=0.2625;R2=0.1308;DR2=0.0845;FAM_SHARE=0.5000\tGT:DS:GP"
        "\t1/1:1.700:0.100,0.100,0.800\t1/1:1.250:0.250,0.250,0.500\t./.:.:.",
        "1\t200\t.\tC\tT\t.\t.\tAF=0.2167;MAF=0.2167;R2=0.3208;DR2=0.2866;FAM_SHARE=0.0000\tGT:DS:GP"
        "\t0/0:0.500:0.501,0.499,0.001\t0/0:0.000:1.000,0.000,0.000\t0/0:0.800:0.400,0.400,0.200",
        "2\t300\trs3\tG\tGA\t.\t.\tAF=0.8000;MAF=0.2000;R2=0.5000;DR2=0.3636;FAM_SHARE=0.0000\tGT:DS:GP"
        "\t0/1:1.200:0.200,0.400,0.400\t./.:.:.\t1/1:2.000:0.000,0.000,1.000"};
    EXPECT_EQ(records_of(vcf), want);
    std::vector<std::string> dose_want;
    for (const std::string &r : want) {
        std::string t;
        for (const std::string &f : split(r, '\t')) {
            std::string g = f == "GT:DS:GP" ? "GT:DS" : f.find(':') != std::string::npos ? f.substr(0, f.rfind(':')) : f;
            t += (t.empty() ? "" : "\t") + g;
        }
        dose_want.push_back(t);
    }
    EXPECT_EQ(records_of(read_file(dir + "/d.vcf")), dose_want);
}

// What a VCF can hold: a probability that prints as -0.000 is 0 and written so (its DS too); one
// that prints below 0 or above 1 (a text table's -9 for missing) is refused, the first such entry
// in SNP order, then row order, named by SNP, row and table, however the blocks of SNPs were
// shared among the threads; one that prints as 1.000 is written.
TEST(VcfOut, ProbabilitiesAVcfCannotHoldAreRefused)
{
    struct hold_case {
        const char *name;
        float p0, p1, p2;  // the family-based entry of row 1 at SNP 150 of 300, every other certain
        std::string written;  // its record's entry, or "" when refused
    };
    const std::vector<hold_case> cases = {
        {"negative zeros", -0.0f, -0.0f, 1.0f, "1/1:2.000:0.000,0.000,1.000"},
        {"printing as -0.000", -0.0004f, 0.0001f, 1.0f, "1/1:2.000:0.000,0.000,1.000"},
        {"printing as 1.000", 1.0004f, 0, 0, "0/0:0.000:1.000,0.000,0.000"},
        {"a text table's -9", -9, -9, -9, ""},
        {"above 1", 0.5f, 0.0f, 1.5f, ""},
        {"not a number", std::nanf(""), 0.5f, 0.5f, ""},
        // A dosage of 2e30 or 3·FLT_MAX has more digits than the record's sums can hold.
        {"1e30", 0, 0, 1e30f, ""},
        {"FLT_MAX", 0, FLT_MAX, FLT_MAX, ""},
        {"-FLT_MAX", -FLT_MAX, 0.5f, -FLT_MAX, ""},
    };
    for (const hold_case &c : cases) {
        SCOPED_TRACE(c.name);
        study s;
        s.nb_lines = 3;
        s.nb_snps = 300;
        for (auto *t : {&s.fam, &s.pop})
            for (int64_t k = 0; k < 3 * 300; k++)
                t->insert(t->end(), {1.0f, 0.0f, 0.0f});
        std::copy_n(&c.p0, 1, &s.fam[(size_t)(300 + 150) * 3]);
        s.fam[(size_t)(300 + 150) * 3 + 1] = c.p1;
        s.fam[(size_t)(300 + 150) * 3 + 2] = c.p2;
        // The population-based entry there is missing, so the family-based one is written; where
        // it cannot be, a later SNP holds another that cannot, which must not be the one named.
        std::fill_n(&s.pop[(size_t)(300 + 150) * 3], 3, M);
        if (c.written.empty()) {
            std::fill_n(&s.fam[(size_t)(600 + 299) * 3], 3, -9.0f);
            std::fill_n(&s.pop[(size_t)(600 + 299) * 3], 3, M);
        }
        finish(&s, 0.0f);
        choice_rule rule;
        prepare_rule(&rule, &s.in, false);
        std::string dir = temp_dir();
        out_file f;
        vcf_target t;
        f.fd = open((dir + "/m.vcf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_TRUE(open_vcf(&f, OUT_VCF, &s.id, "9.9.9+test", "DUOPICK", &t));
        unwritable_entry where;
        write_end end = write_vcf_records(&rule, &s.id, &f, nullptr, &where);
        close_vcf(&t);
        if (c.written.empty()) {
            EXPECT_EQ(end, WRITE_REFUSED);
            EXPECT_EQ(where.snp, 150);
            EXPECT_EQ(where.row, 1);
            EXPECT_FALSE(where.from_pop);
            continue;
        }
        EXPECT_EQ(end, ROWS_WRITTEN);
        std::vector<std::string> records = records_of(read_file(dir + "/m.vcf"));
        ASSERT_EQ(records.size(), 300u);
        EXPECT_EQ(split(records[150], '\t')[10], c.written);
    }
}

// Every float of the BCF's records, INFO and FORMAT, as htslib reads them; *ok false where it cannot.
std::vector<float> bcf_floats(const std::string &path, bool *ok)
{
    std::vector<float> all;
    htsFile *fp = hts_open(path.c_str(), "r");
    bcf_hdr_t *hdr = fp ? bcf_hdr_read(fp) : nullptr;
    bcf1_t *rec = bcf_init();
    *ok = hdr != nullptr;
    while (*ok && bcf_read(fp, hdr, rec) == 0) {
        bcf_unpack(rec, BCF_UN_ALL);
        float *v = nullptr;
        int cap = 0;
        for (const char *key : {"AF", "MAF", "R2", "DR2", "FAM_SHARE"}) {
            int n = bcf_get_info_float(hdr, rec, key, &v, &cap);
            all.insert(all.end(), v, v + std::max(n, 0));
        }
        for (const char *key : {"DS", "GP"}) {
            int n = bcf_get_format_float(hdr, rec, key, &v, &cap);
            *ok = *ok && n > 0;
            all.insert(all.end(), v, v + std::max(n, 0));
        }
        free(v);
    }
    bcf_destroy(rec);
    if (hdr)
        bcf_hdr_destroy(hdr);
    if (fp)
        hts_close(fp);
    return all;
}

// A value that is 0 is written 0.000 or 0.0000, never with a minus: in the INFO, where a
// variance of 0 comes out of its formula a rounding below 0, and where a frequency a rounding
// above 1 leaves MAF below 0; in DS and GP, for entries stored as -0. The text outputs print the
// stored value as printf does (-0.000), and are not at issue here. A BCF holds no float -0.
TEST(VcfOut, NoNegativeZeroInARecord)
{
    struct zero_case {
        const char *name;
        std::vector<float> entries;  // the one SNP's entry of each sample, the same in both tables
        bool certainty;
        std::string record;  // INFO to the last entry
    };
    const std::vector<zero_case> cases = {
        {"dosages that do not vary, 3 decimals", {0.9f, 0.1f, 0, 0.9f, 0.1f, 0, 0.9f, 0.1f, 0}, false,
         "AF=0.0500;MAF=0.0500;R2=0.0000;DR2=0.0000;FAM_SHARE=1.0000\tGT:DS:GP"
         "\t0/0:0.100:0.900,0.100,0.000\t0/0:0.100:0.900,0.100,0.000\t0/0:0.100:0.900,0.100,0.000"},
        {"dosages that do not vary, 4 decimals", {0.9f, 0.1f, 0, 0.9f, 0.1f, 0, 0.9f, 0.1f, 0}, true,
         "AF=0.0500;MAF=0.0500;R2=0.0000;DR2=0.0000;FAM_SHARE=1.0000\tGT:DS:GP"
         "\t0/0:0.1000:0.9000,0.1000,0.0000\t0/0:0.1000:0.9000,0.1000,0.0000\t0/0:0.1000:0.9000,0.1000,0.0000"},
        {"entries stored as -0", {1, -0.0f, -0.0f, 1, -0.0f, 0, -0.0f, 1, -0.0f}, false,
         "AF=0.1667;MAF=0.1667;R2=0.8000;DR2=1.0000;FAM_SHARE=0.0000\tGT:DS:GP"
         "\t0/0:0.000:1.000,0.000,0.000\t0/0:0.000:1.000,0.000,0.000\t0/1:1.000:0.000,1.000,0.000"},
        {"a frequency a rounding above 1", {0, 0.0001f, 1, 0, 0, 1, 0, 0, 1}, true,
         "AF=1.0000;MAF=0.0000;R2=.;DR2=.;FAM_SHARE=1.0000\tGT:DS:GP"
         "\t1/1:2.0001:0.0000,0.0001,1.0000\t1/1:2.0000:0.0000,0.0000,1.0000\t1/1:2.0000:0.0000,0.0000,1.0000"},
    };
    for (const zero_case &c : cases) {
        SCOPED_TRACE(c.name);
        study s;
        s.nb_lines = 3;
        s.nb_snps = 1;
        s.fam = s.pop = c.entries;
        finish(&s, 0.05f);
        std::string dir = temp_dir();
        bool ok;
        write_study(s, c.certainty, dir + "/m.vcf", "", &ok);
        ASSERT_TRUE(ok);
        write_study(s, c.certainty, dir + "/m.bcf", "", &ok);
        ASSERT_TRUE(ok);
        std::vector<std::string> rec = records_of(read_file(dir + "/m.vcf"));
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].substr(rec[0].find("\tAF=") + 1), c.record);
        std::vector<float> floats = bcf_floats(dir + "/m.bcf", &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(floats.size(), 5u + 3 + 9);
        for (float f : floats)
            EXPECT_FALSE(f == 0 && std::signbit(f)) << "a float -0 in the BCF";
    }
}

TEST(VcfOut, CertaintyWritesFourDecimalsAndDosageRoundedOnce)
{
    // One sample, one SNP; whichever source wins, the entry below is written: DS = p1 + 2·p2 in
    // extended precision, rounded once.
    for (const float p2 : {0.00005f, 0.33335f, 0.12345f, 0.99995f}) {
        study s;
        s.nb_lines = 1;
        s.nb_snps = 1;
        float p1 = 1 - p2;
        s.fam = {0.f, p1, p2};
        s.pop = s.fam;
        finish(&s, 0.05f);
        std::string dir = temp_dir();
        bool ok;
        write_study(s, true, dir + "/m.vcf", "", &ok);
        ASSERT_TRUE(ok);
        char ds[64], gp[128];
        snprintf(ds, sizeof ds, "%.4f", (double)((long double)p1 + 2.0L * (long double)p2));
        snprintf(gp, sizeof gp, "%.4f,%.4f,%.4f", 0.0, (double)p1, (double)p2);
        std::vector<std::string> rec = records_of(read_file(dir + "/m.vcf"));
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(split(rec[0], '\t')[9], std::string(p1 >= p2 ? "0/1:" : "1/1:") + ds + ":" + gp);
    }
}

// Every entry of the VCF, against the text outputs of the same run: its GP the text triple with
// p0 and p2 traded back where the family-based source swapped, its DS and GT those of the stored
// entry of one source whose digits it shows.
void expect_like_text(const study &s, bool certainty, const std::string &vcf_text)
{
    std::string dose;
    std::string prob = text_output(s, certainty, &dose);
    std::vector<std::string> prob_rows = split(prob, '\n'), dose_rows = split(dose, '\n');
    std::vector<std::vector<std::string>> recs;
    for (const std::string &rec : records_of(vcf_text)) {
        recs.push_back(split(rec, '\t'));
        ASSERT_EQ(recs.back().size(), (size_t)(9 + s.nb_lines));
    }
    ASSERT_EQ(recs.size(), (size_t)s.nb_snps);
    const char *f = certainty ? "%.4f" : "%.3f";
    auto fixed = [&](double v) {
        char b[64];
        snprintf(b, sizeof b, f, v);
        return std::string(b);
    };
    int failures = 0;
    for (int32_t r = 0; r < s.nb_lines && failures < 5; r++) {
        std::vector<std::string> tp = split(prob_rows[(size_t)r], ' '), td = split(dose_rows[(size_t)r], ' ');
        for (int32_t j = 0; j < s.nb_snps && failures < 5; j++) {
            const std::string &got = recs[(size_t)j][(size_t)(9 + r)];
            std::string t0 = tp[(size_t)(3 * j)], t1 = tp[(size_t)(3 * j + 1)], t2 = tp[(size_t)(3 * j + 2)];
            if (t0 == "99") {
                if (got != "./.:.:.")
                    failures++, ADD_FAILURE() << "row " << r << " SNP " << j << ": " << got;
                continue;
            }
            if (s.fam_flip[(size_t)j])
                std::swap(t0, t2);
            std::string want_gp = t0 + "," + t1 + "," + t2;
            std::string want;
            for (const std::vector<float> *t : {&s.fam, &s.pop}) {
                const float *e = t->data() + ((size_t)r * s.nb_snps + j) * 3;
                if (fixed(e[0]) + "," + fixed(e[1]) + "," + fixed(e[2]) != want_gp)
                    continue;
                const char *gt = e[0] >= e[1] && e[0] >= e[2] ? "0/0" : e[1] >= e[2] ? "0/1" : "1/1";
                want = std::string(gt) + ":" + fixed((double)((long double)e[1] + 2.0L * e[2])) + ":" + want_gp;
                if (s.fam_flip[(size_t)j] && fixed((double)((long double)e[1] + 2.0L * e[2])) != td[(size_t)j])
                    want = "the text dosage " + td[(size_t)j];
                break;
            }
            if (got != want)
                failures++, ADD_FAILURE() << "row " << r << " SNP " << j << ": " << got << " against " << want;
        }
    }
}

TEST(VcfOut, LargeStudyLikeTheTextOutputs)
{
    // Blocks of 256 SNPs for 40 samples: the records of one block span several, the last one short.
    study s = random_study(40, 700, 7);
    int disagreeing = 0;
    for (int32_t j = 0; j < s.nb_snps; j++)
        disagreeing += s.fam_flip[(size_t)j] != s.pop_flip[(size_t)j];
    ASSERT_GT(disagreeing, 10);
    for (bool certainty : {false, true}) {
        std::string dir = temp_dir();
        bool ok;
        write_study(s, certainty, dir + "/m.vcf", "", &ok);
        ASSERT_TRUE(ok);
        expect_like_text(s, certainty, read_file(dir + "/m.vcf"));
    }
}

TEST(VcfOut, ManySamplesOneSnpABlock)
{
    // 70,000 samples: a block holds one SNP, and each record is megabytes long.
    study s = random_study(70000, 5, 11);
    std::string dir = temp_dir();
    bool ok;
    write_study(s, true, dir + "/m.vcf", "", &ok);
    ASSERT_TRUE(ok);
    expect_like_text(s, true, read_file(dir + "/m.vcf"));
}

// The BGZF output, decompressed by htslib, is the plain VCF byte for byte, and valid BGZF to its
// end-of-file block: records spanning blocks (40 samples, many SNPs to a block of SNPs) and records
// of many blocks each (70,000 samples).
TEST(VcfOut, BgzfIsThePlainVcfCompressed)
{
    const struct {
        int32_t nb_lines, nb_snps;
        bool certainty;
    } cases[] = {{40, 700, false}, {40, 700, true}, {70000, 3, true}, {1, 1, false}, {2000, 70, true}};
    for (const auto &c : cases) {
        study s = random_study(c.nb_lines, c.nb_snps, 13);
        std::string dir = temp_dir(), what = std::to_string(c.nb_lines) + " x " + std::to_string(c.nb_snps);
        bool ok;
        write_study(s, c.certainty, dir + "/m.vcf", dir + "/d.vcf", &ok);
        ASSERT_TRUE(ok) << what;
        write_study(s, c.certainty, dir + "/m.vcf.gz", dir + "/d.vcf.gz", &ok);
        ASSERT_TRUE(ok) << what;
        for (const char *name : {"m", "d"}) {
            std::string path = dir + "/" + name + ".vcf.gz", got;
            BGZF *fp = bgzf_open(path.c_str(), "r");
            ASSERT_NE(fp, nullptr) << path;
            EXPECT_EQ(bgzf_compression(fp), 2) << path;  // BGZF, not plain gzip
            char buf[1 << 16];
            ssize_t n;
            while ((n = bgzf_read(fp, buf, sizeof buf)) > 0)
                got.append(buf, (size_t)n);
            EXPECT_EQ(n, 0) << path;
            EXPECT_EQ(bgzf_check_EOF(fp), 1) << path;
            bgzf_close(fp);
            EXPECT_TRUE(got == read_file(dir + "/" + name + ".vcf")) << what << " " << name;
        }
    }
}

bool has(const char *tool)
{
    int st;
    shell(std::string("command -v ") + tool, &st);
    return st == 0;
}

TEST(VcfOut, BcftoolsReadsEveryFormatBack)
{
    ASSERT_TRUE(has("bcftools")) << "Debian's bcftools is needed: sh scripts/install-deps.sh";
    study s = random_study(30, 300, 3);
    std::string dir = temp_dir();
    bool ok;
    write_study(s, false, dir + "/m.vcf", dir + "/d.vcf", &ok);
    ASSERT_TRUE(ok);
    std::string plain = read_file(dir + "/m.vcf");
    int st;
    std::string err;
    // The query's lines, as this output writes them: CHROM to ALT, then each sample's GT:DS:GP.
    std::string want;
    for (const std::string &r : records_of(plain)) {
        std::vector<std::string> f = split(r, '\t');
        want += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4];
        for (size_t k = 9; k < f.size(); k++)
            want += "\t" + f[k];
        want += "\n";
    }
    const std::string query = " query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT[\\t%GT:%DS:%GP]\\n' ";
    for (const char *name : {"m.vcf.gz", "m.vcf.bgz", "m.bcf"}) {
        write_study(s, false, dir + "/" + name, "", &ok);
        ASSERT_TRUE(ok) << name;
        std::string path = dir + "/" + name;
        std::string got = shell("bcftools" + query + path, &st, &err);
        EXPECT_EQ(st, 0) << name;
        EXPECT_EQ(err, "") << name;
        if (output_kind(name) != OUT_BCF) {
            // BGZF as bgzip writes it: it decompresses to the plain VCF, byte for byte, and tabix indexes it.
            EXPECT_TRUE(shell("bgzip -dc " + path, &st) == plain) << name;
            shell("tabix -p vcf " + path, &st, &err);
            EXPECT_EQ(st, 0) << name << err;
        }
        // bcftools prints the floats it read in its own digits: each the float of ours.
        std::vector<std::string> g = split(got, '\n'), w = split(want, '\n');
        ASSERT_EQ(g.size(), w.size());
        for (size_t i = 0; i < g.size(); i++) {
            std::vector<std::string> gf = split(g[i], '\t'), wf = split(w[i], '\t');
            ASSERT_EQ(gf.size(), wf.size());
            for (size_t k = 0; k < gf.size(); k++) {
                if (k < 5) {
                    EXPECT_EQ(gf[k], wf[k]);
                    continue;
                }
                std::vector<std::string> gv = split(gf[k], ':'), wv = split(wf[k], ':');
                ASSERT_EQ(gv.size(), 3u);
                EXPECT_EQ(gv[0], wv[0]);
                std::string gn = gv[1] + "," + gv[2], wn = wv[1] + "," + wv[2];
                std::vector<std::string> gs = split(gn, ','), ws = split(wn, ',');
                ASSERT_EQ(gs.size(), ws.size()) << g[i];
                for (size_t q = 0; q < gs.size(); q++)
                    if (ws[q] == ".")
                        EXPECT_EQ(gs[q], ".");
                    else
                        EXPECT_EQ(strtof(gs[q].c_str(), nullptr), strtof(ws[q].c_str(), nullptr)) << g[i];
            }
        }
    }
    // The plain VCF, both outputs, read without a warning.
    for (const char *name : {"m.vcf", "d.vcf"}) {
        std::string v = shell("bcftools view " + dir + "/" + name, &st, &err);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(err, "") << name;
        EXPECT_EQ(records_of(v).size(), (size_t)s.nb_snps);
    }
    // The dosage output: the same entries without their GP.
    std::string dose, dose_want;
    for (const std::string &r : records_of(read_file(dir + "/d.vcf"))) {
        std::vector<std::string> f = split(r, '\t');
        for (size_t k = 9; k < f.size(); k++)
            dose += f[k] + "\t";
        dose += "\n";
    }
    for (const std::string &r : records_of(plain)) {
        std::vector<std::string> f = split(r, '\t');
        for (size_t k = 9; k < f.size(); k++)
            dose_want += f[k].substr(0, f[k].rfind(':')) + "\t";
        dose_want += "\n";
    }
    EXPECT_EQ(dose, dose_want);
    // Contigs made from the CHROM values, the samples of the identity.
    std::string header = shell("bcftools view -h " + dir + "/m.bcf", &st, &err);
    EXPECT_NE(header.find("##contig=<ID=1>\n##contig=<ID=2>\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\tS1\tS2\tS3\t"), std::string::npos);
}

TEST(VcfOut, Plink2ImportsTheDosages)
{
    ASSERT_TRUE(has("plink2")) << "Debian's plink2 is needed: sh scripts/install-deps.sh";
    study s = random_study(25, 40, 5);
    std::string dir = temp_dir();
    bool ok;
    write_study(s, true, dir + "/m.vcf.gz", "", &ok);
    ASSERT_TRUE(ok);
    int st;
    std::string err;
    shell("cd " + dir + " && plink2 --vcf m.vcf.gz dosage=DS --make-pgen --out m >/dev/null && "
          "plink2 --pfile m --export A --out m >/dev/null", &st, &err);
    ASSERT_EQ(st, 0) << err;
    std::vector<std::string> rows = split(read_file(dir + "/m.raw"), '\n');
    ASSERT_GE(rows.size(), (size_t)s.nb_lines + 1);
    std::vector<std::string> recs = records_of(shell("bgzip -dc " + dir + "/m.vcf.gz", &st));
    // The column of each SNP names the allele plink2 counts: ALT (G) is DS itself, REF (A) 2 - DS.
    std::vector<std::string> names = split(rows[0], '\t');
    ASSERT_EQ(names.size(), (size_t)(6 + s.nb_snps));
    for (int32_t r = 0; r < s.nb_lines; r++) {
        std::vector<std::string> f = split(rows[(size_t)r + 1], '\t');
        ASSERT_EQ(f.size(), (size_t)(6 + s.nb_snps));
        EXPECT_EQ(f[1], s.id.samples[(size_t)r]);
        for (int32_t j = 0; j < s.nb_snps; j++) {
            std::string e = split(recs[(size_t)j], '\t')[(size_t)(9 + r)];
            std::string ds = split(e, ':')[1];
            if (ds == ".") {
                EXPECT_EQ(f[(size_t)(6 + j)], "NA");
                continue;
            }
            const std::string &name = names[(size_t)(6 + j)];
            ASSERT_TRUE(name == s.id.snps[(size_t)j].id + "_G" || name == s.id.snps[(size_t)j].id + "_A") << name;
            double want = strtod(ds.c_str(), nullptr);
            if (name.back() == 'A')
                want = 2 - want;
            // plink2 keeps dosages in steps of 1/16384.
            EXPECT_NEAR(strtod(f[(size_t)(6 + j)].c_str(), nullptr), want, 1.0 / 16384)
                << "sample " << r << " SNP " << j;
        }
    }
}

TEST(VcfOut, FailedWritesAreReported)
{
    study s = random_study(3, 4, 1);
    choice_rule rule;
    prepare_rule(&rule, &s.in, false);
    for (out_kind kind : {OUT_VCF, OUT_VCF_BGZF, OUT_BCF}) {
        out_file full{open("/dev/full", O_WRONLY), false};
        ASSERT_GE(full.fd, 0);
        vcf_target t;
        // The header may sit in a buffer until the records or the close push it out.
        bool ok = open_vcf(&full, kind, &s.id, "9.9.9+test", "DUOPICK", &t);
        ok = ok && write_vcf_records(&rule, &s.id, &full, nullptr) == ROWS_WRITTEN;
        ok = close_vcf(&t) && ok;
        EXPECT_FALSE(ok) << kind;
    }
}

}  // namespace

// VCF and BCF outputs end to end: the base study of e2e_runner.h given as VCF (tests/vcf) and
// written as VCF, BGZF VCF and BCF, byte for byte; the stop when no table carries samples and
// SNPs; bcftools and plink2 reading what the tool wrote; and the round trip: a random study given
// as VCF and as text, its VCF output read back by bcftools equals its text outputs once their
// orientation is undone.
#include <cmath>

#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

const std::string vcf_dir = std::string(SOURCE_DIR) + "/tests/vcf/";

const std::string stop_line =
    "A VCF or BCF output needs the samples and SNPs of a VCF or BCF table among the inputs. Check your files!\n";

// Text tables, or a VCF R-square file alone, carry no samples and SNPs to write a VCF with: the
// run stops before writing, whichever output asks for it.
std::vector<e2e_case> stop_cases()
{
    std::vector<e2e_case> all;
    const struct {
        const char *name, *prob, *dose;
    } outs[] = {{"vcf_prob", "@out.vcf", "@out.dose"},
                {"bgzf_dose", "@out.prob", "@out.vcf.gz"},
                {"bcf_both", "@out.bcf", "@out.vcf.bgz"}};
    for (const auto &o : outs)
        for (bool cert : {false, true}) {
            e2e_case c{.name = std::string(o.name) + (cert ? "_certainty" : "_thresh"), .fam = base_fam,
                       .pop = base_pop, .rsqr = base_rsqr, .params = cert ? certainty : thresh,
                       .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", o.prob, o.dose}, .status = 1,
                       .out = base_report + (cert ? certainty_echo : thresh_echo) + stop_line,
                       .prob = std::string(o.prob) == "@out.prob" ? std::optional<std::string>("") : absent,
                       .dose = std::string(o.dose) == "@out.dose" ? std::optional<std::string>("") : absent};
            all.push_back(c);
        }
    // A text table's -9 for a missing entry: numbers in a text output, but no probability a VCF can hold.
    all.push_back({.name = "minus_nine_to_a_vcf",
                   .fam = {text, "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7\n0.1 0.8 0.1 0 0.1 0.9 -9 -9 -9\n0.7 0.2 0.1 0 0 1 99 0 0\n"},
                   .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
                   .extra = {{"ids.txt", {text, "S1\nS2\nS3\n"}}},
                   .args = {"--samples", "@ids.txt", "@fam.prob", vcf_dir + "study_pop.vcf", "@rsqr.txt", "@params.txt",
                            "@out.vcf", "@out.dose"},
                   .status = 1,
                   .out = base_report + thresh_echo +
                          "The family-based table has a probability below 0 or above 1 at SNP 3 (20:300), sample S2, "
                          "which a VCF or BCF output cannot hold: write a missing entry as 99 99 99. Check your files!\n",
                   .prob = absent, .dose = ""});
    // 1e30 as P(ALT/ALT): its dosage 2e30 has 31 digits before the point, refused like -9.
    all.push_back({.name = "p2_of_1e30_to_a_vcf",
                   .fam = {text, "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7\n0.1 0.8 0.1 0 0.1 0.9 0 0 1e30\n0.7 0.2 0.1 0 0 1 99 0 0\n"},
                   .pop = base_pop, .rsqr = base_rsqr, .params = certainty,
                   .extra = {{"ids.txt", {text, "S1\nS2\nS3\n"}}},
                   .args = {"--samples", "@ids.txt", "@fam.prob", vcf_dir + "study_pop.vcf", "@rsqr.txt", "@params.txt",
                            "@out.vcf", "@out.dose"},
                   .status = 1,
                   .out = base_report + certainty_echo +
                          "The family-based table has a probability below 0 or above 1 at SNP 3 (20:300), sample S2, "
                          "which a VCF or BCF output cannot hold: write a missing entry as 99 99 99. Check your files!\n",
                   .prob = absent, .dose = ""});
    all.push_back({.name = "vcf_rsqr_alone", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
                   .args = {"@fam.prob", "@pop.prob", vcf_dir + "study_pop.vcf", "@params.txt", "@out.prob",
                            "@out.vcf"},
                   .status = 1, .out = base_report + thresh_echo + stop_line, .prob = "", .dose = absent});
    return all;
}

class vcf_out_stop : public testing::TestWithParam<e2e_case> {};

TEST_P(vcf_out_stop, run) { run_case(GetParam()); }

// Where the run streams, its blocks' borders fall between SNPs of the small studies: blocks of 2 SNPs
// leave the same.
TEST_P(vcf_out_stop, in_blocks_of_two) { run_case(GetParam(), 2); }

INSTANTIATE_TEST_SUITE_P(vcf_out, vcf_out_stop, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<e2e_case> &p) { return p.param.name; });

// The base study's records, worked out from the text outputs of e2e_runner.h: both sources swap
// SNP 1 (rs1), so its entries are written with p0 and p2 traded back; rs2 and rs3 as stored.
const std::string thresh_records =
    "20\t100\trs1\tA\tG\t.\t.\tAF=0.2667;MAF=0.2667;R2=0.3466;DR2=0.2811;FAM_SHARE=0.0000\tGT:DS:GP"
    "\t0/0:0.100:0.900,0.100,0.000\t0/1:1.000:0.250,0.500,0.250"
    "\t0/0:0.500:0.600,0.300,0.100\n"
    "20\t200\trs2\tC\tT\t.\t.\tAF=0.9833;MAF=0.0167;R2=0.0678;DR2=0.0690;FAM_SHARE=1.0000\tGT:DS:GP"
    "\t1/1:2.000:0.000,0.000,1.000\t1/1:1.900:0.000,0.100,0.900"
    "\t1/1:2.000:0.000,0.000,1.000\n"
    "20\t300\trs3\tG\tA\t.\t.\tAF=0.5750;MAF=0.4250;R2=0.0460;DR2=0.0427;FAM_SHARE=0.5000\tGT:DS:GP"
    "\t1/1:1.300:0.200,0.300,0.500\t0/1:1.000:0.200,0.600,0.200\t./.:.:.\n";
const std::string certainty_dose_records =
    "20\t100\trs1\tA\tG\t.\t.\tAF=0.2500;MAF=0.2500;R2=0.3733;DR2=0.3652;FAM_SHARE=0.6667\tGT:DS"
    "\t0/0:0.1000\t0/1:1.0000\t0/0:0.4000\n"
    "20\t200\trs2\tC\tT\t.\t.\tAF=0.9833;MAF=0.0167;R2=0.0678;DR2=0.0690;FAM_SHARE=1.0000\tGT:DS"
    "\t1/1:2.0000\t1/1:1.9000\t1/1:2.0000\n"
    "20\t300\trs3\tG\tA\t.\t.\tAF=0.6500;MAF=0.3500;R2=0.1978;DR2=0.1765;FAM_SHARE=1.0000\tGT:DS"
    "\t1/1:1.6000\t0/1:1.0000\t./.:.\n";

// Each record's INFO, as the header declares it.
const std::string info_lines =
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"ALT allele frequency: the sum of DS over twice the number of "
    "present entries\">\n"
    "##INFO=<ID=MAF,Number=1,Type=Float,Description=\"Minor allele frequency, min(AF, 1 - AF)\">\n"
    "##INFO=<ID=R2,Number=1,Type=Float,Description=\"Estimated imputation accuracy (MaCH r2): the variance of DS over "
    "the present entries, over 2 AF (1 - AF)\">\n"
    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage r2 as BEAGLE estimates it: (S(d2) - S(d)2/n) / (S(P(RA) "
    "+ 4 P(AA)) - S(d)2/n), d the DS of n present entries\">\n"
    "##INFO=<ID=FAM_SHARE,Number=1,Type=Float,Description=\"Fraction of the present entries taken from the "
    "family-based table\">\n";

// The build's version, as --version gives it: "DUOPICK <version>+<commit>".
std::string version()
{
    run_result r = run_tool({"--version"}, std::nullopt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("DUOPICK ", 0), 0u) << r.out;
    return r.out.size() > 9 ? r.out.substr(8, r.out.size() - 9) : "";
}

std::string header(const std::string &command)
{
    return "##fileformat=VCFv4.2\n"
           "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
           "##DUOPICK_version=" + version() + "\n"
           "##DUOPICK_command=" + command + "\n"
           "##contig=<ID=20,length=64444167>\n" + info_lines +
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Expected ALT allele count, P(REF/ALT) + 2 "
           "P(ALT/ALT)\">\n"
           "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities P(REF/REF), P(REF/ALT), "
           "P(ALT/ALT)\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
}

// htslib loads its plugins for remote files (libcurl and some thirty libraries with it, 15 ms and
// more) the first time it opens a name with a scheme; nothing the tool opens needs one, so no run
// pays for them, whatever it reads and writes. The dynamic linker names every file it loads.
TEST(vcf_out, no_run_loads_an_htslib_plugin)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    for (auto [name, text] : {std::pair{"fam.prob", &fam_text}, {"pop.prob", &pop_text}, {"rsqr.txt", &rsqr_text},
                              {"cert.txt", &certainty_params}})
        ASSERT_TRUE(write_text(folder + "/" + name, *text));
    const std::string fam = vcf_dir + "study_fam.bcf", pop = vcf_dir + "study_pop.vcf.gz";
    const std::vector<std::vector<std::string>> runs = {
        {folder + "/fam.prob", folder + "/pop.prob", folder + "/rsqr.txt"},
        {fam, pop, pop},
        {"--samples", folder + "/ids.txt", folder + "/fam.prob", vcf_dir + "study_pop.vcf", vcf_dir + "study_pop.bcf"},
    };
    ASSERT_TRUE(write_text(folder + "/ids.txt", "S1\nS2\nS3\n"));
    setenv("LD_DEBUG", "files", 1);
    for (const auto &in : runs)
        for (const char *outs : {"m.prob d.dose", "m.vcf.gz d.bcf"}) {
            bool text_only = in[1] == folder + "/pop.prob";
            const std::string &pop_in = in[in.size() - 2];
            if (text_only && outs[2] == 'v')
                continue;  // a VCF output needs a VCF table
            std::vector<std::string> args = in;
            args.push_back(folder + "/cert.txt");
            args.push_back(folder + "/" + std::string(outs, strchr(outs, ' ')));
            args.push_back(folder + "/" + std::string(strchr(outs, ' ') + 1));
            run_result res = run_tool(args, std::nullopt);
            EXPECT_EQ(res.status, 0) << pop_in << " " << outs << res.out;
            EXPECT_EQ(res.err.find("htslib/hfile_"), std::string::npos) << pop_in << " " << outs;
            // The linker's lines are there: the check above could not pass for want of them.
            EXPECT_NE(res.err.find("libhts.so"), std::string::npos);
        }
    unsetenv("LD_DEBUG");
}

// --version gives the one version of the build, as every VCF or BCF output's header records it.
TEST(vcf_out, version_of_the_build)
{
    std::string v = version();
    EXPECT_EQ(v.rfind(DUOPICK_PROJECT_VERSION "+", 0), 0u) << v;
    EXPECT_GT(v.size(), 6u);
    EXPECT_EQ(v.find_first_of(" \t\n"), std::string::npos) << v;
}

TEST(vcf_out, base_study_in_every_form)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(write_text(folder + "/thresh.txt", thresh_params));
    ASSERT_TRUE(write_text(folder + "/cert.txt", certainty_params));
    const std::string fam = vcf_dir + "study_fam.vcf", pop = vcf_dir + "study_pop.vcf.gz";
    const struct {
        const char *params, *prob, *dose;
        bool certainty;
    } runs[] = {
        {"thresh.txt", "m.vcf", "d.dose", false},   {"thresh.txt", "m.vcf.gz", "d.vcf", false},
        {"cert.txt", "m.prob", "d.vcf.bgz", true},  {"cert.txt", "m.bcf", "d.bcf", true},
        {"thresh.txt", "m.vcf", "/dev/null", false},
    };
    for (const auto &r : runs) {
        std::string prob = folder + "/" + r.prob, dose = r.dose[0] == '/' ? r.dose : folder + "/" + r.dose;
        std::vector<std::string> args = {fam, pop, pop, folder + "/" + r.params, prob, dose};
        run_result res = run_tool(args, std::nullopt);
        std::string what = std::string(r.prob) + " " + r.dose;
        EXPECT_EQ(res.status, 0) << what << res.out;
        EXPECT_EQ(res.err, "") << what;
        EXPECT_TRUE(same_text(res.out, base_report + (r.certainty ? certainty_echo : thresh_echo))) << what;
        std::string command = "DUOPICK";
        for (const std::string &a : args)
            command += " " + a;
        command += r.certainty ? "; method=DUOPICK; maf=0.05" : "; method=DUOPICK_thresh; maf=0.05";
        // Each output as its name asks; a text one exactly as today.
        for (const char *name : {r.prob, r.dose}) {
            std::string path = name[0] == '/' ? name : folder + "/" + name, got, err;
            int st;
            if (std::string(name) == "/dev/null")
                continue;
            bool is_prob = name == r.prob;
            if (!strstr(name, ".vcf") && !strstr(name, ".bcf")) {
                ASSERT_TRUE(read_file(path, &got));
                EXPECT_TRUE(same_text(got, r.certainty ? (is_prob ? certainty_prob : certainty_dose)
                                                       : (is_prob ? thresh_prob : thresh_dose)))
                    << what;
                continue;
            }
            // Every kind decompressed or decoded by bcftools, without a word on standard error.
            got = shell("bcftools view --no-version " + path, &st, &err);
            EXPECT_EQ(st, 0) << path;
            EXPECT_EQ(err, "") << path;
            // bcftools prints the floats it read in its own digits: the header as written, the
            // records (a BCF's too) in the round trip below.
            EXPECT_TRUE(same_text(got.substr(0, got.find("\n20\t") + 1), header(command))) << path;
            std::string records;
            if (r.certainty)
                records = is_prob ? "" : certainty_dose_records;
            else
                records = is_prob ? thresh_records : "";
            if (records.empty() || strstr(name, ".bcf"))
                continue;
            std::string want = header(command) + records, raw;
            if (strstr(name, ".gz") || strstr(name, ".bgz"))
                raw = shell("bgzip -dc " + path, &st, &err);
            else
                ASSERT_TRUE(read_file(path, &raw));
            EXPECT_TRUE(same_text(raw, want)) << path << " as written";
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// ---------------------------------------------------------------------------------------------
// The round trip

struct round_trip_study {
    std::string fam_prob, pop_prob, rsqr_txt, fam_vcf, pop_vcf;
};

// 41 samples x 300 SNPs. Each SNP leans to one allele in each source on its own, so that many SNPs
// are swapped in one source only; entries of 1 to 4 decimals, missing ones, genotypes alone.
round_trip_study make_study()
{
    const int nb_samples = 41, nb_snps = 800;
    round_trip_study f;
    draws d{19};
    std::vector<std::string> rows[2] = {std::vector<std::string>(nb_samples), std::vector<std::string>(nb_samples)};
    std::string head = "##fileformat=VCFv4.2\n##contig=<ID=7,length=159345973>\n"
                       "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        head += "\tP" + std::to_string(s);
    f.fam_vcf = f.pop_vcf = head + "\n";
    for (int j = 0; j < nb_snps; j++) {
        char r2[16];
        snprintf(r2, sizeof r2, "%.3f", d.below(1001) / 1000.0);
        std::string fixed = "7\t" + std::to_string(5000 + 13 * j) + "\t.\tC\tA\t.\tPASS\t";
        f.fam_vcf += fixed + ".\tGT:GP";
        f.pop_vcf += fixed + "DR2=" + r2 + "\tGT:GP";
        f.rsqr_txt += "snp" + std::to_string(j) + " " + r2 + "\n";
        for (int src = 0; src < 2; src++) {
            bool lean_ref = d.below(2);
            std::string &vcf = src ? f.pop_vcf : f.fam_vcf;
            for (int s = 0; s < nb_samples; s++) {
                int kind = d.below(25);
                if (kind == 0) {
                    vcf += "\t./.:.";
                    rows[src][s] += "99 99 99 ";
                } else if (kind == 1) {
                    static const char *gts[] = {"0/0", "0/1", "1/1"};
                    static const char *triples[] = {"1 0 0 ", "0 1 0 ", "0 0 1 "};
                    int g = d.below(3);
                    vcf += std::string("\t") + gts[g] + ":.";
                    rows[src][s] += triples[g];
                } else {
                    int digits = 1 + d.below(4), scale = 1;
                    for (int k = 0; k < digits; k++)
                        scale *= 10;
                    int a = d.below(scale + 1), b = d.below(scale + 1 - a), c = scale - a - b;
                    if (lean_ref != (a >= c))
                        std::swap(a, c);
                    char w[64];
                    snprintf(w, sizeof w, "%.*f,%.*f,%.*f", digits, (double)a / scale, digits, (double)b / scale,
                             digits, (double)c / scale);
                    vcf += std::string("\t0/1:") + w;
                    std::string t = w;
                    for (char &ch : t)
                        if (ch == ',')
                            ch = ' ';
                    rows[src][s] += t + " ";
                }
            }
            vcf += "\n";
        }
    }
    for (int s = 0; s < nb_samples; s++) {
        f.fam_prob += rows[0][s] + "\n";
        f.pop_prob += rows[1][s] + "\n";
    }
    return f;
}

// The text outputs against what bcftools reads from the VCF or BCF output: per SNP one of the two
// orientations, the same for every sample, makes each text triple the GP read back; where it is
// the traded one the text dosage is DS itself, else DS is 2 minus it, within two roundings.
void expect_round_trip(const std::string &prob, const std::string &dose, const std::string &query, int decimals,
                       int *traded_snps)
{
    std::vector<std::string> prob_rows = split(prob, '\n'), dose_rows = split(dose, '\n');
    std::vector<std::string> recs = split(query, '\n');
    ASSERT_EQ(recs.back(), "");
    recs.pop_back();
    const size_t nb_snps = recs.size();
    ASSERT_EQ(prob_rows.size(), 42u);
    std::vector<std::vector<std::string>> entries;
    for (const std::string &r : recs)
        entries.push_back(split(r, '\t'));
    const double tolerance = 2 * 0.5 * std::pow(10.0, -decimals) + 1e-9;
    int bad = 0;
    for (size_t j = 0; j < nb_snps && bad < 5; j++) {
        int orientation = -1;  // 0 as written, 1 traded
        for (size_t s = 0; s + 1 < prob_rows.size() && bad < 5; s++) {
            std::vector<std::string> t = split(prob_rows[s], ' '), td = split(dose_rows[s], ' ');
            std::vector<std::string> e = split(entries[j][s], ':');
            ASSERT_EQ(e.size(), 3u) << entries[j][s];
            if (t[3 * j] == "99") {
                if (e[0] != "./." || e[1] != "." || e[2] != ".")
                    bad++, ADD_FAILURE() << "SNP " << j << " sample " << s << ": " << entries[j][s];
                continue;
            }
            std::vector<std::string> gp = split(e[2], ',');
            ASSERT_EQ(gp.size(), 3u);
            auto same = [&](int k, int q) { return strtof(t[3 * j + k].c_str(), nullptr) == strtof(gp[q].c_str(), nullptr); };
            bool as_is = same(0, 0) && same(1, 1) && same(2, 2), traded = same(0, 2) && same(1, 1) && same(2, 0);
            if (orientation < 0 && as_is != traded)
                orientation = traded;
            bool fits = orientation == 1 ? traded : as_is;
            double ds = strtod(e[1].c_str(), nullptr), text_dose = strtod(td[j].c_str(), nullptr);
            bool dose_fits = orientation == 1 ? (float)ds == (float)text_dose : std::fabs(ds - (2 - text_dose)) <= tolerance;
            if (!fits || !dose_fits)
                bad++, ADD_FAILURE() << "SNP " << j << " sample " << s << ": text " << t[3 * j] << " " << t[3 * j + 1]
                                     << " " << t[3 * j + 2] << " dose " << td[j] << ", read back " << entries[j][s];
        }
        *traded_snps += orientation == 1;
    }
}

TEST(vcf_out, round_trip_through_bcftools_and_plink2)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    round_trip_study f = make_study();
    for (auto [name, text] : {std::pair{"fam.prob", &f.fam_prob}, {"pop.prob", &f.pop_prob},
                              {"rsqr.txt", &f.rsqr_txt}, {"fam.vcf", &f.fam_vcf}, {"pop.vcf", &f.pop_vcf}})
        ASSERT_TRUE(write_text(folder + "/" + name, *text));
    ASSERT_TRUE(write_text(folder + "/thresh.txt", "maf 0.3\nmethod DUOPICK_thresh\n"));
    ASSERT_TRUE(write_text(folder + "/cert.txt", "maf 0.3\nmethod DUOPICK\n"));
    int st;
    std::string err;
    shell("bcftools view -Ob -o " + folder + "/pop.bcf " + folder + "/pop.vcf", &st, &err);
    ASSERT_EQ(st, 0) << err;
    for (const char *params : {"thresh.txt", "cert.txt"}) {
        std::string p = folder + "/" + params;
        run_result text = run_tool({folder + "/fam.prob", folder + "/pop.prob", folder + "/rsqr.txt", p,
                                    folder + "/t.prob", folder + "/t.dose"},
                                   std::nullopt);
        ASSERT_EQ(text.status, 0) << text.out;
        std::string prob, dose;
        ASSERT_TRUE(read_file(folder + "/t.prob", &prob));
        ASSERT_TRUE(read_file(folder + "/t.dose", &dose));
        for (const char *out : {"m.vcf.gz", "m.bcf"}) {
            run_result v = run_tool({folder + "/fam.vcf", folder + "/pop.bcf", folder + "/pop.vcf", p,
                                     folder + "/" + out, folder + "/d.vcf"},
                                    std::nullopt);
            ASSERT_EQ(v.status, 0) << v.out;
            EXPECT_TRUE(same_text(v.out, text.out)) << out;
            if (std::string(out).ends_with(".vcf.gz")) {
                // The BGZF blocks are cut where each block of SNPs ends, not where a thread's
                // share of them does: one CPU writes the same bytes.
                std::string many, one;
                run_limits one_cpu;
                one_cpu.nb_cpus = 1;
                ASSERT_TRUE(read_file(folder + "/" + out, &many));
                run_result v1 = run_tool({folder + "/fam.vcf", folder + "/pop.bcf", folder + "/pop.vcf", p,
                                          folder + "/" + out, folder + "/d.vcf"},
                                         std::nullopt, one_cpu);
                ASSERT_EQ(v1.status, 0) << v1.out;
                ASSERT_TRUE(read_file(folder + "/" + out, &one));
                EXPECT_TRUE(many == one) << out << ": " << many.size() << " bytes on all CPUs, " << one.size()
                                         << " on one";
            }
            std::string q = shell("bcftools query -f '[%GT:%DS:%GP\\t]\\n' " + folder + "/" + out, &st, &err);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(err, "");
            int traded = 0;
            expect_round_trip(prob, dose, q, params[0] == 'c' ? 4 : 3, &traded);
            // Both codings occur: the check above compared each of them.
            EXPECT_GT(traded, 20) << out;
            EXPECT_LT(traded, 780) << out;
        }
        // plink2 takes the dosages: the dosage file's DS equal to the VCF's, and each plink2 dosage
        // of the allele it names equal to it within plink2's steps of 1/16384.
        std::string q = shell("bcftools query -f '[%DS\\t]\\n' " + folder + "/d.vcf", &st, &err);
        std::string qm = shell("bcftools query -f '[%DS\\t]\\n' " + folder + "/m.vcf.gz", &st, &err);
        EXPECT_EQ(q, qm);
        shell("cd " + folder + " && plink2 --vcf m.vcf.gz dosage=DS --make-pgen --out pg && plink2 --pfile pg "
              "--export A --out pg", &st, &err);
        ASSERT_EQ(st, 0) << err;
        std::string raw;
        ASSERT_TRUE(read_file(folder + "/pg.raw", &raw));
        std::vector<std::string> rows = split(raw, '\n'), ds_rows = split(qm, '\n');
        std::vector<std::string> names = split(rows[0], '\t');
        ASSERT_EQ(names.size(), 6u + 800u);
        for (size_t s = 1; s + 1 < rows.size(); s++) {
            std::vector<std::string> cells = split(rows[s], '\t');
            ASSERT_EQ(cells.size(), names.size());
            EXPECT_EQ(cells[1], std::string("P").append(std::to_string(s - 1)));
            for (size_t j = 0; j < 800; j++) {
                std::string ds = split(ds_rows[j], '\t')[s - 1];
                if (ds == ".") {
                    EXPECT_EQ(cells[6 + j], "NA");
                    continue;
                }
                double want = strtod(ds.c_str(), nullptr);
                char counted = names[6 + j].back();
                ASSERT_TRUE(counted == 'A' || counted == 'C') << names[6 + j];
                if (counted == 'C')  // REF
                    want = 2 - want;
                EXPECT_NEAR(strtod(cells[6 + j].c_str(), nullptr), want, 1.0 / 16384) << "SNP " << j << " sample " << s;
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// INFO as a reader of the file computes it again, in decimal from each record's words: AF, MAF, R2
// and DR2 from the DS and GP written, FAM_SHARE a fraction of the present entries; then the R2
// filters of bcftools and plink2 keep exactly the records whose R2 passes, as the file says.
std::string info_from_words(const std::vector<std::string> &cols)
{
    long double n = 0, sd = 0, sd2 = 0, se = 0;
    for (size_t s = 9; s < cols.size(); s++) {
        std::vector<std::string> w = split(cols[s], ':');
        if (w[1] == ".")
            continue;
        std::vector<std::string> g = split(w[2], ',');
        long double d = strtold(w[1].c_str(), nullptr);
        n++, sd += d, sd2 += d * d;
        se += strtold(g[1].c_str(), nullptr) + 4 * strtold(g[2].c_str(), nullptr);
    }
    auto f4 = [](long double v) {
        char b[64];
        snprintf(b, sizeof b, "%.4f", (double)v);
        return std::string(b);
    };
    if (n == 0)
        return "AF=.;MAF=.;R2=.;DR2=.";
    long double af = sd / (2 * n), mean = sd / n, bottom = se - sd * sd / n;
    bool varies = af > 0 && af < 1;
    return "AF=" + f4(af) + ";MAF=" + f4(std::min(af, 1 - af)) + ";R2=" +
           (varies ? f4((sd2 / n - mean * mean) / (2 * af * (1 - af))) : ".") + ";DR2=" +
           (varies && bottom != 0 ? f4((sd2 - sd * sd / n) / bottom) : ".");
}

TEST(vcf_out, info_as_a_reader_computes_it_and_filters_on_it)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    round_trip_study f = make_study();
    for (auto [name, text] : {std::pair{"fam.vcf", &f.fam_vcf}, {"pop.vcf", &f.pop_vcf}})
        ASSERT_TRUE(write_text(folder + "/" + name, *text));
    ASSERT_TRUE(write_text(folder + "/cert.txt", "maf 0.3\nmethod DUOPICK\n"));
    run_result v = run_tool({folder + "/fam.vcf", folder + "/pop.vcf", folder + "/pop.vcf", folder + "/cert.txt",
                             folder + "/m.vcf", folder + "/m.vcf.gz"},
                            std::nullopt);
    ASSERT_EQ(v.status, 0) << v.out;
    std::string vcf;
    ASSERT_TRUE(read_file(folder + "/m.vcf", &vcf));
    int passing = 0, records = 0, rounding = 0;
    for (const std::string &line : split(vcf, '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols = split(line, '\t');
        std::string info = cols[7], share = info.substr(info.find(";FAM_SHARE=") + 11);
        std::string want = info_from_words(cols);
        // Decimal sums of the words may land on the other side of a 4th decimal's rounding than
        // the exact ones: the two agree to within that step.
        if (info.substr(0, info.find(";FAM_SHARE=")) != want) {
            rounding++;
            std::vector<std::string> a = split(info, ';'), b = split(want, ';');
            for (int k = 0; k < 4; k++) {
                std::string x = a[(size_t)k].substr(a[(size_t)k].find('=') + 1), y = b[(size_t)k].substr(b[(size_t)k].find('=') + 1);
                if (x == "." || y == ".")
                    EXPECT_EQ(x, y) << line.substr(0, 120);
                else
                    EXPECT_NEAR(strtod(x.c_str(), nullptr), strtod(y.c_str(), nullptr), 1.5e-4) << line.substr(0, 120);
            }
        }
        double fs = strtod(share.c_str(), nullptr);
        EXPECT_TRUE(fs >= 0 && fs <= 1 && share.size() == 6) << share;
        std::string r2 = info.substr(info.find(";R2=") + 4);
        r2 = r2.substr(0, r2.find(';'));
        passing += r2 != "." && strtod(r2.c_str(), nullptr) >= 0.5;
        records++;
    }
    EXPECT_EQ(records, 800);
    EXPECT_LT(rounding, 8);
    ASSERT_GT(passing, 0);
    ASSERT_LT(passing, records);
    int st;
    std::string err;
    std::string kept = shell("bcftools view -H -i 'R2>=0.5' " + folder + "/m.vcf.gz | wc -l", &st, &err);
    EXPECT_EQ(st, 0) << err;
    EXPECT_EQ(atoi(kept.c_str()), passing);
    shell("cd " + folder + " && plink2 --vcf m.vcf.gz dosage=DS --extract-if-info 'R2>=0.5' --make-pgen --out f",
          &st, &err);
    ASSERT_EQ(st, 0) << err;
    std::string pvar;
    ASSERT_TRUE(read_file(folder + "/f.pvar", &pvar));
    int variants = 0;
    for (const std::string &line : split(pvar, '\n'))
        variants += !line.empty() && line[0] != '#';
    EXPECT_EQ(variants, passing);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

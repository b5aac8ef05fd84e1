// VCF and BCF inputs end to end. A table of cases on the fixtures of tests/vcf (made by
// make_fixtures.sh): the base study of e2e_runner.h as VCF, BGZF, gzip and BCF, from files and
// FIFOs, every new message, and the identity checks. Then the central check: one random study
// as text tables, as VCF, as BCF (made here with bcftools) and through a pipe gives the same
// console lines and outputs, byte for byte, under both methods.
#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

const std::string dir = std::string(SOURCE_DIR) + "/tests/vcf/";

std::string fixture(const std::string &name) { return dir + name; }

std::string bytes_of(const std::string &name)
{
    std::string s;
    // EXPECT, not ASSERT: a fatal assertion can only be used in a function returning void. A
    // fixture that cannot be read is reported by name, and the string is returned all the same.
    // vcf_cases() calls this while the parameters are being built, before the first test runs.
    EXPECT_TRUE(read_file(fixture(name), &s)) << name;
    return s;
}

// A case of the base study whose arguments 1 to 3 are the given paths ("@name" for the case's
// own files), run with the given parameters.
e2e_case study_case(const std::string &name, const std::string &fam, const std::string &pop, const std::string &rsqr,
                    bool certainty_method)
{
    // The expected console and outputs are chosen by the method alone, never by the paths. A
    // fixture passed here must therefore hold the same numbers as the base text tables, and a
    // change to those tables needs the fixtures made anew. The base texts stay in the case even
    // when the arguments point elsewhere, for the "@" names that refer to them.
    e2e_case c{.name = name, .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
               .params = certainty_method ? certainty : thresh,
               .args = {fam, pop, rsqr, "@params.txt", "@out.prob", "@out.dose"}, .status = 0,
               .out = base_report + (certainty_method ? certainty_echo : thresh_echo),
               .prob = certainty_method ? certainty_prob : thresh_prob,
               .dose = certainty_method ? certainty_dose : thresh_dose};
    return c;
}

// A case that stops: its console and empty outputs.
e2e_case stop_case(const std::string &name, const std::string &fam, const std::string &pop, const std::string &rsqr,
                   const input &params, const std::string &out)
{
    // The expected console is the whole text, so a caller whose run gets further before stopping
    // must put the earlier lines in front of the message. The outputs are expected as empty text,
    // which is not the same as the absent value used where no file may be left.
    return {.name = name, .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = params,
            .args = {fam, pop, rsqr, "@params.txt", "@out.prob", "@out.dose"}, .status = 1, .out = out, .prob = "",
            .dose = ""};
}

// The case with its text table's lines named by --samples, as a text table beside a VCF must be:
// the fixtures' own samples, in their order.
e2e_case named(e2e_case c, const std::string &ids = "S1\nS2\nS3\n")
{
    c.args.insert(c.args.begin(), {"--samples", "@ids.txt"});
    c.extra.push_back({"ids.txt", {text, ids}});
    return c;
}

// A text table of two samples and two SNPs, beside the two-record fixtures.
const input two_by_two = {text, "0.2 0.5 0.3 1 0 0\n0.1 0.8 0.1 0 1 0\n"};

std::vector<e2e_case> vcf_cases()
{
    std::vector<e2e_case> all;
    for (bool cert : {false, true}) {
        std::string m = cert ? "_certainty" : "_thresh";
        // BEAGLE's one line: the same VCF as the population-based table and the R-square file.
        all.push_back(named(study_case("beagle_vcf_as_table_and_rsqr" + m, "@fam.prob", fixture("study_pop.vcf.gz"),
                                 fixture("study_pop.vcf.gz"), cert)));
        all.push_back(study_case("all_three_vcf" + m, fixture("study_fam.vcf"), fixture("study_pop.vcf"),
                                 fixture("study_pop.vcf"), cert));
        all.push_back(study_case("all_three_bcf" + m, fixture("study_fam.bcf"), fixture("study_pop.bcf"),
                                 fixture("study_pop.bcf"), cert));
        all.push_back(study_case("gzip_vcf_and_text_rsqr" + m, fixture("study_fam.vcf"), fixture("study_pop.vcf.gzip"),
                                 "@rsqr.txt", cert));
        all.push_back(named(study_case("minimac_r2" + m, "@fam.prob", fixture("study_pop_r2.vcf"),
                                 fixture("study_pop_r2.vcf"), cert)));
        all.push_back(named(study_case("impute_info" + m, "@fam.prob", fixture("study_pop.bcf"),
                                 fixture("study_pop_info.vcf"), cert)));
        // Through FIFOs: a BGZF VCF, a BCF and a plain VCF, each recognised without being consumed.
        e2e_case c = study_case("fifos" + m, "@fam.prob", "@pop.prob", "@rsqr.txt", cert);
        c.fam = {fifo, bytes_of("study_fam.vcf")};
        c.pop = {fifo, bytes_of("study_pop.bcf")};
        c.rsqr = {fifo, bytes_of("study_pop.vcf.gz")};
        all.push_back(c);
        c = study_case("standard_input" + m, "/dev/stdin", fixture("study_pop.vcf"), "@rsqr.txt", cert);
        c.stdin_text = bytes_of("study_fam.bcf");
        all.push_back(c);
    }

    const std::string cut = "Error reading the population-based table";
    const std::string no_dr2_line =
        "Unreadable R-square value at SNP 3 (20:300): its record has no INFO/DR2 (its INFO keys: AF). Check your "
        "files!\n";
    const std::string two_report = report(2, 6, 2, 6);
    std::vector<e2e_case> stops = {
        stop_case("population_dosages_without_probabilities", "@fam.prob", fixture("dosage.vcf.gz"), "@rsqr.txt",
                  thresh,
                  "The population-based table has dosages but no genotype probabilities (FORMAT/GP): run the "
                  "imputation with them (BEAGLE: gp=true). Check your files!\n"),
        stop_case("family_dosages_without_probabilities", fixture("dosage.vcf.gz"), "@pop.prob", "@rsqr.txt", thresh,
                  "The family-based table has dosages but no genotype probabilities (FORMAT/GP): run the imputation "
                  "with them (BEAGLE: gp=true). Check your files!\n"),
        stop_case("population_multiallelic", "@fam.prob", fixture("multiallelic.vcf"), "@rsqr.txt", thresh,
                  "The population-based table has a SNP with more than two alleles at 20:150: split it with bcftools "
                  "norm -m -any. Check your files!\n"),
        stop_case("family_multiallelic_bcf", fixture("multiallelic.bcf"), "@pop.prob", "@rsqr.txt", thresh,
                  "The family-based table has a SNP with more than two alleles at 20:150: split it with bcftools "
                  "norm -m -any. Check your files!\n"),
        stop_case("population_bgzf_cut_short", "@fam.prob", fixture("cut.vcf.gz"), "@rsqr.txt", thresh,
                  cut + ": " + fixture("cut.vcf.gz") + " is corrupt or truncated compressed data. Check your files!\n"),
        stop_case("population_bcf_cut_short", "@fam.prob", fixture("cut.bcf"), "@rsqr.txt", thresh,
                  cut + ": " + fixture("cut.bcf") + " is corrupt or truncated compressed data. Check your files!\n"),
        stop_case("population_plain_vcf_cut_short", "@fam.prob", fixture("cut.vcf"), "@rsqr.txt", thresh,
                  cut + ". Check your files!\n"),
        stop_case("rsqr_vcf_cut_short", "@fam.prob", "@pop.prob", fixture("cut.vcf.gz"), thresh,
                  "Error reading the R-square file: " + fixture("cut.vcf.gz") +
                      " is corrupt or truncated compressed data. Check your files!\n"),
        // Samples are matched by name: another set stops the run (another order is read in the
        // family-based order, below).
        stop_case("samples_differ", fixture("study_fam.vcf"), fixture("study_pop_other_samples.vcf"), "@rsqr.txt",
                  thresh,
                  base_report +
                      "The family-based table and the population-based table have different samples: 3 and 3, 2 of "
                      "them in both; the first only in the family-based table is S3, the first only in the "
                      "population-based table is S4. Check your files!\n"),
        stop_case("snps_differ", fixture("study_fam.bcf"), fixture("study_pop_snps.vcf"), "@rsqr.txt", thresh,
                  base_report +
                      "The family-based table and the population-based table differ at SNP 2: 20:200 C>T against "
                      "20:201 C>T, in position; SNPs that differ: 1 (1 in position). Check your files!\n"),
        named(stop_case("rsqr_snps_differ_from_population", "@fam.prob", fixture("study_pop.vcf.gz"),
                  fixture("study_pop_snps.vcf"), thresh,
                  base_report +
                      "The population-based table and the R-square file differ at SNP 2: 20:200 C>T against 20:201 "
                      "C>T, in position; SNPs that differ: 1 (1 in position). Check your files!\n")),
        named(stop_case("rsqr_snps_differ_from_family", fixture("study_fam.vcf"), "@pop.prob", fixture("study_pop_snps.vcf"),
                  certainty,
                  base_report +
                      "The family-based table and the R-square file differ at SNP 2: 20:200 C>T against 20:201 C>T, "
                      "in position; SNPs that differ: 1 (1 in position). Check your files!\n")),
        named(stop_case("rsqr_value_missing", "@fam.prob", fixture("study_pop.vcf"), fixture("study_pop_nodr2.vcf"),
                  certainty,
                  base_report + certainty_echo + no_dr2_line)),
        // The same file as both: its R-square values come from the one reading of the table.
        named(stop_case("rsqr_value_missing_in_the_population_table", "@fam.prob", fixture("study_pop_nodr2.vcf"),
                  fixture("study_pop_nodr2.vcf"), certainty,
                  base_report + certainty_echo + no_dr2_line)),
    };
    // A merged minimac4 file declares DR2 beside R2, its records carry R2: the line names the key
    // looked for and the keys there are; a value that is no number is named by its key.
    const std::string rsqr_head = "##fileformat=VCFv4.2\n##contig=<ID=20>\n"
                                  "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                                  "##INFO=<ID=MAF,Number=1,Type=Float,Description=\"MAF\">\n"
                                  "##INFO=<ID=R2,Number=1,Type=Float,Description=\"R2\">\n"
                                  "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"DR2\">\n"
                                  "##INFO=<ID=IMPUTED,Number=0,Type=Flag,Description=\"Imputed\">\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const struct {
        const char *name, *info2;
        std::string why;
    } rsqr_records[] = {
        {"rsqr_merged_minimac4_r2_where_dr2_is_declared", "AF=0.9;MAF=0.1;R2=0.5;IMPUTED",
         "its record has no INFO/DR2 (its INFO keys: AF, MAF, R2, IMPUTED)"},
        {"rsqr_dr2_not_a_number", "DR2=0.5x", "its INFO/DR2 is not a number"},
    };
    for (const auto &r : rsqr_records) {
        e2e_case c = stop_case(r.name, "@fam.prob", fixture("study_pop.vcf"), "@rsqr.txt", certainty,
                               base_report + certainty_echo + "Unreadable R-square value at SNP 2 (20:200): " + r.why +
                                   ". Check your files!\n");
        c.rsqr = {text, rsqr_head + "20\t100\trs1\tA\tG\t.\tPASS\tDR2=0.9\n20\t200\trs2\tC\tT\t.\tPASS\t" + r.info2 +
                            "\n20\t300\trs3\tG\tA\t.\tPASS\tDR2=0.8\n"};
        stops.push_back(named(c));
    }
    for (auto [name, file] : {std::pair{"phred_scaled_gp", "phred.vcf"}, {"phred_scaled_gp_bcf", "phred.bcf"}}) {
        e2e_case c = stop_case(name, "@fam.prob", fixture(file), "@rsqr.txt", thresh,
                               two_report + thresh_echo +
                                   "Unreadable number in the population-based table at SNP 2 (20:200), sample S2. "
                                   "Check your files!\n");
        c.fam = two_by_two;
        stops.push_back(named(c, "S1\nS2\n"));
    }
    // The R-square file's SNPs are checked under the threshold method too, which never reads its values.
    e2e_case differ = stop_case("rsqr_snps_checked_under_threshold", "@fam.prob", fixture("study_pop.bcf"),
                                fixture("study_pop_snps.vcf"), thresh,
                                base_report +
                                    "The population-based table and the R-square file differ at SNP 2: 20:200 C>T "
                                    "against 20:201 C>T, in position; SNPs that differ: 1 (1 in position). Check your "
                                    "files!\n");
    stops.push_back(named(differ));
    all.insert(all.end(), stops.begin(), stops.end());

    // Tables a VCF output could not carry, or with nothing to read, given inline as the population-based
    // table beside the base study's text: three samples and three records.
    auto inline_vcf = [](const std::string &format_lines, const std::string &names, int pos, const std::string &entry) {
        std::string v = "##fileformat=VCFv4.2\n" + format_lines + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
                        names + "\n";
        for (int j = 0; j < 3; j++)
            v += "1\t" + std::to_string(j ? 100 * j : pos) + "\t.\tA\tC\t.\t.\t.\t" + entry + "\n";
        return input{text, v};
    };
    const std::string gp_line = "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"GP\">\n";
    const std::string gp3 = "GP\t1,0,0\t0,1,0\t0,0,1";
    struct inline_stop {
        const char *name;
        input pop;
        std::string out;
    };
    const inline_stop inline_stops[] = {
        {"population_likelihoods_alone",
         inline_vcf("##FORMAT=<ID=GL,Number=G,Type=Float,Description=\"GL\">\n", "S1\tS2\tS3", 1,
                    "GL\t0,-1,-2\t-1,0,-2\t-2,-1,0"),
         base_report + "The population-based table has no genotype probabilities (GP, AP1/AP2, HDS) nor genotypes "
                       "(GT): run the imputation with GP or HDS output. Check your files!\n"},
        {"population_sample_without_a_name", inline_vcf(gp_line, "S1\t\tS3", 1, gp3),
         "The population-based table has a sample without a name, sample 2 of its header. Check your files!\n"},
        {"population_two_samples_of_one_name", inline_vcf(gp_line, "S1\tS2\tS1", 1, gp3),
         "The population-based table has two samples named S1. Check your files!\n"},
        {"population_pos_0", inline_vcf(gp_line, "S1\tS2\tS3", 0, gp3),
         "The population-based table has a record at a POS below 1, SNP 1 (1:0). Check your files!\n"},
        {"population_gp_with_a_value_missing", inline_vcf(gp_line, "S1\tS2\tS3", 1, "GP\t1,0,0\t0.2,.,0.8\t0,0,1"),
         base_report + thresh_echo +
             "Unreadable number in the population-based table at SNP 1 (1:1), sample S2. Check your files!\n"},
    };
    for (const inline_stop &st : inline_stops) {
        e2e_case c = stop_case(st.name, "@fam.prob", "@pop.prob", "@rsqr.txt", thresh, st.out);
        c.pop = st.pop;
        all.push_back(named(c));
    }

    // A text table's lines have no names: beside a VCF, without --samples, nothing could say that its
    // lines are the VCF's samples in the VCF's order. Either table may be the text one.
    e2e_case shape = stop_case("text_beside_vcf_needs_samples", "@fam.prob", fixture("phred.vcf"), "@rsqr.txt", thresh,
                               report(3, 9, 2, 6) + unnamed_lines("family-based"));
    all.push_back(shape);
    all.push_back(stop_case("vcf_beside_text_needs_samples", fixture("study_fam.vcf"), "@pop.prob", "@rsqr.txt",
                            certainty, base_report + unnamed_lines("population-based")));
    // With the lines named, the shapes are compared as between any two tables.
    e2e_case fewer = stop_case("text_beside_vcf_shapes_differ", "@fam.prob", fixture("study_pop.vcf"), "@rsqr.txt",
                               thresh, report(3, 6, 3, 9) + inconsistent(3, 6, 3, 9));
    fewer.fam = {text, repeat("0.2 0.5 0.3 1 0 0\n", 3)};
    all.push_back(named(fewer));
    return all;
}

struct vcf_case : testing::TestWithParam<e2e_case> {};

TEST_P(vcf_case, run) { run_case(GetParam()); }

// Where the run streams, its blocks' borders fall between SNPs of the small studies: blocks of 2 SNPs
// leave the same.
TEST_P(vcf_case, in_blocks_of_two) { run_case(GetParam(), 2); }

// Without this generator googletest would number the cases. The names it returns must be unique
// and made of letters, digits and underscores, or the registration fails.
INSTANTIATE_TEST_SUITE_P(vcf, vcf_case, testing::ValuesIn(vcf_cases()),
                         [](const testing::TestParamInfo<e2e_case> &p) { return p.param.name; });

// The population-based table's samples in another order (S1 S3 S2 over the base study's columns)
// are read in the family-based table's order: the run equals one on the text table whose second
// and third lines are those columns, in that order.
TEST(vcf, samples_in_another_order_are_read_in_the_family_based_order)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(write_text(folder + "/rsqr.txt", rsqr_text));
    ASSERT_TRUE(write_text(folder + "/thresh.txt", thresh_params));
    ASSERT_TRUE(write_text(folder + "/pop.prob", join({pop_rows[0], pop_rows[2], pop_rows[1]}, "\n")));
    std::string outs[2][2];
    const std::string pops[2] = {fixture("study_pop_samples.vcf"), folder + "/pop.prob"};
    ASSERT_TRUE(write_text(folder + "/ids.txt", "S1\nS2\nS3\n"));
    for (int k = 0; k < 2; k++) {
        // The text table's lines named in the family-based order.
        std::vector<std::string> args = {fixture("study_fam.vcf"), pops[k], folder + "/rsqr.txt",
                                         folder + "/thresh.txt", folder + "/m.prob", folder + "/m.dose"};
        if (k == 1)
            args.insert(args.begin(), {"--samples", folder + "/ids.txt"});
        run_result r = run_tool(args, std::nullopt);
        EXPECT_EQ(r.status, 0) << pops[k] << r.out;
        EXPECT_EQ(r.out, base_report + thresh_echo) << pops[k];
        ASSERT_TRUE(read_file(folder + "/m.prob", &outs[k][0]));
        ASSERT_TRUE(read_file(folder + "/m.dose", &outs[k][1]));
    }
    EXPECT_EQ(outs[0][0], outs[1][0]);
    EXPECT_EQ(outs[0][1], outs[1][1]);
    // Not the run in the file's own order.
    EXPECT_NE(outs[0][0], thresh_prob);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// ---------------------------------------------------------------------------------------------
// One random study in every form

// A probability as the programs write one, with few enough digits that htslib's conversion to
// BCF stores the float the text reader gives (the unit tests cover the digits where it does not).
std::string probability_word(draws &d)
{
    char w[32];
    // Of the twenty values drawn, one gives a bare 0, one a bare 1 and one an exponent; the other
    // seventeen give plain decimals.
    switch (d.below(20)) {
    case 0:
        return "0";
    case 1:
        return "1";
    case 2:
        // The draws 3, 45 and 1 give 3.45e-1, that is 0.345. The exponent is at least 1 in size
        // and the largest mantissa is 9.99, so the value stays below 1.
        snprintf(w, sizeof w, "%d.%de-%d", 1 + d.below(9), d.below(100), 1 + d.below(3));
        return w;
    default:
        // One to six decimals of a value in steps of a millionth, both ends included. Rounding to
        // few digits can reach the ends as well: 0.962345 with one decimal is written 1.0.
        snprintf(w, sizeof w, "%.*f", 1 + d.below(6), (double)d.below(1000001) / 1e6);
        return w;
    }
}

struct study_files {
    std::string fam_prob, pop_prob, rsqr_txt, fam_vcf, pop_vcf, ids;
};

// 37 samples x 211 SNPs of every kind of entry: GP triples, haploid GP, genotypes alone and
// missing entries, in both sources; R-square values in INFO/DR2 and in the text file.
study_files random_study()
{
    const int nb_samples = 37, nb_snps = 211;
    study_files f;
    draws d{7};
    std::vector<std::string> fam_rows(nb_samples), pop_rows(nb_samples);
    auto header = [&] {
        std::string h = "##fileformat=VCFv4.2\n##contig=<ID=22>\n"
                        "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
                        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                        "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
        for (int s = 0; s < nb_samples; s++)
            h += "\tID" + std::to_string(s);
        return h + "\n";
    };
    for (int s = 0; s < nb_samples; s++)
        f.ids += "ID" + std::to_string(s) + "\n";
    f.fam_vcf = f.pop_vcf = header();
    for (int j = 0; j < nb_snps; j++) {
        std::string r2 = probability_word(d);
        std::string fixed = "22\t" + std::to_string(1000 + 7 * j) + "\trs" + std::to_string(j) + "\tA\tG\t.\tPASS\t";
        f.fam_vcf += fixed + ".\tGT:GP";
        f.pop_vcf += fixed + "DR2=" + r2 + "\tGT:GP";
        f.rsqr_txt += "rs" + std::to_string(j) + " " + r2 + "\n";
        for (int src = 0; src < 2; src++) {
            std::string &vcf = src ? f.pop_vcf : f.fam_vcf;
            std::vector<std::string> &rows = src ? pop_rows : fam_rows;
            for (int s = 0; s < nb_samples; s++) {
                int kind = d.below(20);
                std::string a = probability_word(d), b = probability_word(d), c = probability_word(d);
                if (kind == 0) {  // missing
                    vcf += "\t./.:.";
                    rows[s] += "99 99 99 ";
                } else if (kind == 1) {  // a genotype alone
                    static const char *gts[] = {"0/0", "0|1", "1/1"};
                    static const char *triples[] = {"1 0 0 ", "0 1 0 ", "0 0 1 "};
                    int g = d.below(3);
                    vcf += std::string("\t") + gts[g] + ":.";
                    rows[s] += triples[g];
                } else if (kind == 2) {  // haploid
                    vcf += "\t1:" + a + "," + c;
                    rows[s] += a + " 0 " + c + " ";
                } else {
                    vcf += "\t0/1:" + a + "," + b + "," + c;
                    rows[s] += a + " " + b + " " + c + " ";
                }
            }
            vcf += "\n";
        }
    }
    for (int s = 0; s < nb_samples; s++) {
        f.fam_prob += fam_rows[s] + "\n";
        f.pop_prob += pop_rows[s] + "\n";
    }
    return f;
}

// Runs bcftools view with the output type (z: BGZF VCF, b: BCF) from `from` to `to`.
void bcftools_view(const std::string &type, const std::string &from, const std::string &to)
{
    std::string cmd = "bcftools view -O" + type + " -o '" + to + "' '" + from + "'";
    // ASSERT leaves this function only, not the test that called it.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (bcftools comes from the Debian package bcftools)";
}

struct run_outputs {
    run_result r;
    std::string prob, dose;
};

run_outputs run_in(const std::string &folder, const std::vector<std::string> &inputs, const std::string &params,
                   const std::optional<std::string> &stdin_text = std::nullopt)
{
    run_outputs o;
    std::vector<std::string> args;
    for (const std::string &a : inputs)
        args.push_back(a[0] == '/' || a.starts_with("--") ? a : folder + "/" + a);
    args.push_back(folder + "/" + params);
    args.push_back(folder + "/out.prob");
    args.push_back(folder + "/out.dose");
    o.r = run_tool(args, stdin_text);
    EXPECT_TRUE(read_file(folder + "/out.prob", &o.prob));
    EXPECT_TRUE(read_file(folder + "/out.dose", &o.dose));
    return o;
}

TEST(vcf_study, text_vcf_bcf_and_pipe_give_the_same_run)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    study_files f = random_study();
    for (auto [name, text] : {std::pair{"fam.prob", &f.fam_prob}, {"pop.prob", &f.pop_prob},
                              {"rsqr.txt", &f.rsqr_txt}, {"fam.vcf", &f.fam_vcf}, {"pop.vcf", &f.pop_vcf},
                              {"ids.txt", &f.ids}})
        ASSERT_TRUE(write_text(folder + "/" + name, *text));
    ASSERT_TRUE(write_text(folder + "/thresh.txt", "maf 0.2\nmethod DUOPICK_thresh\n"));
    ASSERT_TRUE(write_text(folder + "/cert.txt", "maf 0.2\nmethod DUOPICK\n"));
    bcftools_view("z", folder + "/pop.vcf", folder + "/pop.vcf.gz");
    bcftools_view("b", folder + "/pop.vcf", folder + "/pop.bcf");
    bcftools_view("b", folder + "/fam.vcf", folder + "/fam.bcf");
    std::string pop_gz;
    ASSERT_TRUE(read_file(folder + "/pop.vcf.gz", &pop_gz));

    for (const char *params : {"thresh.txt", "cert.txt"}) {
        run_outputs want = run_in(folder, {"fam.prob", "pop.prob", "rsqr.txt"}, params);
        ASSERT_EQ(want.r.status, 0) << want.r.out;
        ASSERT_NE(want.prob, "");
        const std::vector<std::pair<const char *, std::vector<std::string>>> forms = {
            {"vcf", {"fam.vcf", "pop.vcf", "pop.vcf"}},
            {"bcf", {"fam.bcf", "pop.bcf", "pop.bcf"}},
            {"bgzf vcf beside text", {"--samples", "ids.txt", "fam.prob", "pop.vcf.gz", "pop.vcf.gz"}},
            {"vcf and bcf mixed", {"fam.vcf", "pop.bcf", "rsqr.txt"}},
            {"pipe", {"fam.bcf", "/dev/stdin", "pop.vcf"}},
        };
        for (const auto &[how, inputs] : forms) {
            run_outputs have = run_in(folder, inputs, params,
                                      std::string(how) == "pipe" ? std::optional<std::string>(pop_gz) : std::nullopt);
            EXPECT_EQ(have.r.status, 0) << how << " " << params;
            EXPECT_TRUE(same_text(have.r.out, want.r.out)) << how << " " << params;
            EXPECT_EQ(have.r.err, "") << how << " " << params;
            EXPECT_TRUE(same_text(have.prob, want.prob)) << how << " " << params;
            EXPECT_TRUE(same_text(have.dose, want.dose)) << how << " " << params;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

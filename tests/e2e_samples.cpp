// Samples matched by ID and SNPs matched by their alleles, end to end. Where both tables are VCF
// or BCF, the population-based one is read in the family-based one's order; --samples names a
// text table's lines, so that the VCF or BCF beside it is read in their order; a family-based
// record whose REF and ALT are the population-based one's swapped is read with p0 and p2 traded.
// Each such run is checked against a run on files put right by hand (bcftools view -S, or the
// study written in the population-based coding): the console and both outputs byte for byte,
// under both methods, to text and to VCF outputs. Then the runs that stop, with their lines, as a
// table; and --threads, which changes nothing in what a run gives.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

// ---------------------------------------------------------------------------------------------
// Random studies

struct snp {
    std::string chrom;
    int64_t pos;
    std::string ref, alt;
};

// "22:17042925 A>C", as the tool names a record.
std::string place(const snp &s) { return s.chrom + ":" + std::to_string(s.pos) + " " + s.ref + ">" + s.alt; }

char complement(char b)
{
    switch (b) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    default: return 'C';
    }
}

// The record read on the other strand.
snp other_strand(snp s)
{
    s.ref = std::string(1, complement(s.ref[0]));
    s.alt = std::string(1, complement(s.alt[0]));
    return s;
}

// Another ALT, neither the old one nor REF: neither a swap nor the other strand.
snp other_alt(snp s)
{
    for (char b : std::string("ACGT"))
        if (b != s.ref[0] && b != s.alt[0]) {
            s.alt = std::string(1, b);
            break;
        }
    return s;
}

using triple = std::array<int, 3>;  // thousandths; p0 below 0 for a missing entry

// A study in the population-based table's coding: more samples than one table needs, so that two
// tables can hold different sets; its SNPs (none with complementary alleles, so that a swap is
// never the other strand too); their DR2; and both sources' entries, [source][sample][SNP].
struct study {
    std::vector<std::string> ids;
    std::vector<snp> snps;
    std::vector<std::string> dr2;
    std::vector<std::vector<triple>> gp[2];
};

enum { fam_side = 0, pop_side = 1 };

// GP of 3 decimals, one entry in 25 missing; a third of the SNPs rare in both sources, so that the
// threshold rule takes the family-based side at some.
study make_study(int nb_samples, int nb_snps, uint64_t seed)
{
    static const char *alleles[][2] = {{"A", "C"}, {"A", "G"}, {"C", "A"}, {"C", "T"},
                                       {"G", "A"}, {"G", "T"}, {"T", "C"}, {"T", "G"}};
    study st;
    draws d{seed};
    for (int i = 0; i < nb_samples; i++)
        st.ids.push_back("NA" + std::to_string(12000 + 7 * i));
    std::vector<bool> rare;
    for (int j = 0; j < nb_snps; j++) {
        const auto &a = alleles[d.below(8)];
        st.snps.push_back({"22", 17000000 + 1000LL * j + d.below(900), a[0], a[1]});
        char w[16];
        snprintf(w, sizeof w, "%.2f", d.below(101) / 100.0);
        st.dr2.push_back(w);
        rare.push_back(d.below(3) == 0);
    }
    for (auto &source : st.gp) {
        source.assign(nb_samples, std::vector<triple>(nb_snps));
        for (auto &row : source)
            for (int j = 0; j < nb_snps; j++) {
                if (d.below(25) == 0) {
                    row[j] = {-1, 0, 0};
                    continue;
                }
                int a = rare[j] ? 900 + d.below(101) : d.below(1001), b = d.below(1001 - a);
                row[j] = {a, b, 1000 - a - b};
            }
    }
    return st;
}

// The study's first nb_snps SNPs.
study first_snps(study st, int nb_snps)
{
    st.snps.resize(nb_snps);
    st.dr2.resize(nb_snps);
    for (auto &source : st.gp)
        for (auto &row : source)
            row.resize(nb_snps);
    return st;
}

std::vector<int> first(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; i++)
        v[i] = i;
    return v;
}

// 0 to n - 1 in a seeded order that moves every one of them.
std::vector<int> shuffled(int n, uint64_t seed)
{
    draws d{seed};
    for (;;) {
        std::vector<int> v = first(n);
        for (int i = n - 1; i > 0; i--)
            std::swap(v[i], v[d.below(i + 1)]);
        bool all_moved = true;
        for (int i = 0; i < n; i++)
            all_moved = all_moved && v[i] != i;
        if (all_moved)
            return v;
    }
}

struct vcf_form {
    std::vector<int> order;        // the study's samples whose entries the columns hold
    bool dr2 = false;              // INFO/DR2 in each record
    std::set<int> swapped = {};    // SNPs written with REF and ALT swapped, GP reversed, 0/0 and 1/1 traded
    std::map<int, snp> moved = {};  // SNPs written at another place or with other alleles
    std::vector<int> names = {};   // the samples the header names, when not those of order
};

// One source of the study as a VCF: GT:GP, contigs 21, 22 and X declared.
std::string vcf(const study &st, int source, const vcf_form &f)
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=21,length=46709983>\n##contig=<ID=22,length=50818468>\n"
                    "##contig=<ID=X,length=156040895>\n";
    if (f.dr2)
        v += "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n";
    v += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int i : f.names.empty() ? f.order : f.names)
        v += "\t" + st.ids[i];
    v += "\n";
    static const char *gts[] = {"0/0", "0/1", "1/1"};
    char w[64];
    for (size_t j = 0; j < st.snps.size(); j++) {
        snp s = st.snps[j];
        bool swap = f.swapped.count((int)j) > 0;
        if (swap)
            std::swap(s.ref, s.alt);
        if (auto m = f.moved.find((int)j); m != f.moved.end())
            s = m->second;
        v += s.chrom + "\t" + std::to_string(s.pos) + "\trs" + std::to_string(j) + "\t" + s.ref + "\t" + s.alt +
             "\t.\tPASS\t" + (f.dr2 ? "DR2=" + st.dr2[j] : ".") + "\tGT:GP";
        for (int i : f.order) {
            triple t = st.gp[source][i][j];
            if (t[0] < 0) {
                v += "\t./.:.";
                continue;
            }
            int g = (int)(std::max_element(t.begin(), t.end()) - t.begin());
            if (swap) {
                std::swap(t[0], t[2]);
                g = 2 - g;
            }
            snprintf(w, sizeof w, "\t%s:%.3f,%.3f,%.3f", gts[g], t[0] / 1000.0, t[1] / 1000.0, t[2] / 1000.0);
            v += w;
        }
        v += "\n";
    }
    return v;
}

// One source of the study as a text table, a line per sample of order, the SNPs of swapped with p0
// and p2 traded; tail ends each line.
std::string text_table(const study &st, int source, const std::vector<int> &order, const std::string &tail = "",
                       const std::set<int> &swapped = {})
{
    std::string t;
    char w[64];
    for (int i : order) {
        for (size_t j = 0; j < st.snps.size(); j++) {
            triple e = st.gp[source][i][j];
            if (swapped.count((int)j))
                std::swap(e[0], e[2]);
            if (e[0] < 0 || e[2] < 0)
                t += "99 99 99 ";
            else {
                snprintf(w, sizeof w, "%.3f %.3f %.3f ", e[0] / 1000.0, e[1] / 1000.0, e[2] / 1000.0);
                t += w;
            }
        }
        t += tail + "\n";
    }
    return t;
}

std::string rsqr_text_of(const study &st)
{
    std::string r;
    for (size_t j = 0; j < st.dr2.size(); j++)
        r += "rs" + std::to_string(j) + " " + st.dr2[j] + "\n";
    return r;
}

// A samples file of one ID a line.
std::string id_list(const study &st, const std::vector<int> &order)
{
    std::string r;
    for (int i : order)
        r += st.ids[i] + "\n";
    return r;
}

// A PLINK .fam of the samples (family, ID, father, mother, sex, phenotype), its words separated by
// sep; the line of one_word (an index into order, or -1) holds the ID alone.
std::string fam_file(const study &st, const std::vector<int> &order, const std::string &sep, int one_word = -1)
{
    std::string r;
    for (size_t k = 0; k < order.size(); k++) {
        int i = order[k];
        if ((int)k == one_word)
            r += st.ids[i] + "\n";
        else
            r += "FAM" + std::to_string(100 + i) + sep + st.ids[i] + sep + "0" + sep + "0" + sep +
                 std::to_string(1 + i % 2) + sep + "-9\n";
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Runs that stop

const std::string recoded = "SNPs re-coded from the family-based table's swapped REF and ALT: ";

std::string different_samples(const std::string &counts)
{
    return "The family-based table and the population-based table have different samples: " + counts +
           ". Check your files!\n";
}

std::vector<e2e_case> stop_cases()
{
    const study st = make_study(10, 20, 41);
    auto id = [&](int i) { return st.ids[i]; };
    auto file = [](const std::string &name, const std::string &content) { return extra_file{name, {text, content}}; };
    auto stop = [&](const std::string &name, std::vector<extra_file> files, std::vector<std::string> args,
                    const std::string &out) {
        for (const char *o : {"@params.txt", "@out.prob", "@out.dose"})
            args.push_back(o);
        return e2e_case{.name = name,
                        .fam = {text, ""},
                        .pop = {text, ""},
                        .rsqr = {text, rsqr_text_of(st)},
                        .params = thresh,
                        .extra = files,
                        .args = args,
                        .status = 1,
                        .out = out,
                        .prob = "",
                        .dose = ""};
    };
    const std::vector<int> eight = first(8), t8 = {3, 0, 1, 2, 4, 5, 6, 7};
    const std::string r88 = report(8, 60, 8, 60);
    const std::string fam8 = vcf(st, fam_side, {eight}), pop8 = vcf(st, pop_side, {eight, true});
    std::vector<e2e_case> all;

    // Two VCF tables of different sets: the counts, and the first sample only in each table in
    // that table's own order (not the lowest name).
    const struct {
        const char *name;
        std::vector<int> fam, pop;
        std::string counts;
    } sets[] = {
        {"each_table_has_its_own",
         {0, 1, 9, 2, 3, 7, 4, 5},
         {5, 8, 4, 3, 2, 1, 0, 6},
         "8 and 8, 6 of them in both; the first only in the family-based table is " + id(9) +
             ", the first only in the population-based table is " + id(8)},
        {"population_a_subset",
         {0, 1, 2, 7, 3, 4, 5, 6},
         {3, 1, 0, 2, 5, 4},
         "8 and 6, 6 of them in both; the first only in the family-based table is " + id(7)},
        {"population_a_superset",
         {0, 1, 2, 3, 4, 5},
         {9, 2, 0, 1, 8, 3, 4, 5},
         "6 and 8, 6 of them in both; the first only in the population-based table is " + id(9)},
        {"none_in_common",
         {0, 1, 2},
         {5, 4, 3},
         "3 and 3, 0 of them in both; the first only in the family-based table is " + id(0) +
             ", the first only in the population-based table is " + id(5)},
    };
    for (const auto &s : sets)
        all.push_back(stop(
            s.name, {file("fam.vcf", vcf(st, fam_side, {s.fam})), file("pop.vcf", vcf(st, pop_side, {s.pop, true}))},
            {"@fam.vcf", "@pop.vcf", "@pop.vcf"},
            report((int)s.fam.size(), 60, (int)s.pop.size(), 60) + different_samples(s.counts)));

    // --samples: the text table's IDs against the VCF's, by the text table's role.
    all.push_back(
        stop("samples_file_names_one_the_vcf_lacks",
             {file("fam.txt", text_table(st, fam_side, {3, 0, 1, 9, 4, 5, 6, 7})),
              file("ids.txt", id_list(st, {3, 0, 1, 9, 4, 5, 6, 7})), file("pop.vcf", pop8)},
             {"--samples", "@ids.txt", "@fam.txt", "@pop.vcf", "@pop.vcf"},
             r88 + different_samples("8 and 8, 7 of them in both; the first only in the family-based table is " +
                                     id(9) + ", the first only in the population-based table is " + id(2))));
    all.push_back(
        stop("samples_fam_file_of_the_population_table_names_one_the_vcf_lacks",
             {file("fam.vcf", fam8), file("pop.txt", text_table(st, pop_side, {1, 0, 2, 3, 4, 5, 6, 8})),
              file("ids.fam", fam_file(st, {1, 0, 2, 3, 4, 5, 6, 8}, " "))},
             {"--samples", "@ids.fam", "@fam.vcf", "@pop.txt", "@rsqr.txt"},
             r88 + different_samples("8 and 8, 7 of them in both; the first only in the family-based table is " +
                                     id(7) + ", the first only in the population-based table is " + id(8))));
    all.push_back(stop("samples_file_one_short",
                       {file("fam.txt", text_table(st, fam_side, t8)),
                        file("ids.txt", id_list(st, {3, 0, 1, 2, 4, 5, 6})), file("pop.vcf", pop8)},
                       {"--samples", "@ids.txt", "@fam.txt", "@pop.vcf", "@pop.vcf"},
                       r88 + "The samples file names 7 samples, and the family-based table has 8 lines. Check your "
                             "files!\n"));
    all.push_back(stop("samples_fam_file_one_long_for_the_population_table",
                       {file("fam.vcf", fam8), file("pop.txt", text_table(st, pop_side, t8)),
                        file("ids.fam", fam_file(st, {3, 0, 1, 2, 4, 5, 6, 7, 8}, "\t"))},
                       {"--samples", "@ids.fam", "@fam.vcf", "@pop.txt", "@rsqr.txt"},
                       r88 + "The samples file names 9 samples, and the population-based table has 8 lines. Check "
                             "your files!\n"));
    // The samples file is read before the tables: a name on two of its lines stops the run at once,
    // and so does a line of one word in a pedigree (here through a pipe, its name as given).
    e2e_case one_word = stop("samples_pedigree_with_a_line_of_one_word",
                             {file("fam.txt", text_table(st, fam_side, t8)), file("pop.vcf", pop8)},
                             {"--samples", "/dev/stdin", "@fam.txt", "@pop.vcf", "@pop.vcf"},
                             "The samples file /dev/stdin has one word on line 6, where the lines before it give a "
                             "family and a sample ID. Check your files!\n");
    one_word.stdin_text = "# FID IID PAT MAT SEX PHENO\n" + fam_file(st, t8, " ", 4);
    all.push_back(one_word);
    all.push_back(stop("samples_file_names_one_twice",
                       {file("fam.txt", text_table(st, fam_side, t8)),
                        file("ids.txt", id_list(st, {3, 0, 1, 2, 4, 1, 6, 7})), file("pop.vcf", pop8)},
                       {"--samples", "@ids.txt", "@fam.txt", "@pop.vcf", "@pop.vcf"},
                       "The samples file names sample " + id(1) + " twice. Check your files!\n"));
    all.push_back(stop(
        "samples_with_two_vcf_tables",
        {file("fam.vcf", fam8), file("pop.vcf", vcf(st, pop_side, {t8, true})), file("ids.txt", id_list(st, eight))},
        {"--samples", "@ids.txt", "@fam.vcf", "@pop.vcf", "@pop.vcf"},
        r88 + "--samples names the rows of a text table, and both tables are VCF or BCF. Check your "
              "files!\n"));

    // Shapes that differ, text beside VCF and VCF beside VCF.
    all.push_back(stop("text_columns_not_a_multiple_of_three",
                       {file("fam.txt", text_table(st, fam_side, eight, "0.5")), file("pop.vcf", pop8),
                        file("ids.txt", id_list(st, eight))},
                       {"--samples", "@ids.txt", "@fam.txt", "@pop.vcf", "@pop.vcf"},
                       report(8, 61, 8, 60) +
                           "Inconsistency in Column/Line numbers: the family-based table has 8 samples and 20 SNPs "
                           "(61 columns), the population-based table 8 samples and 20 SNPs. Check your files!\n"));
    // Without --samples, a text table's lines cannot be matched to the VCF's samples, whatever their count.
    all.push_back(stop("text_lines_against_vcf_samples",
                       {file("fam.vcf", fam8), file("pop.txt", text_table(st, pop_side, first(7)))},
                       {"@fam.vcf", "@pop.txt", "@rsqr.txt"},
                       report(8, 60, 7, 60) + unnamed_lines("population-based")));
    all.push_back(stop("vcf_records_against_vcf_records",
                       {file("fam.vcf", fam8), file("pop.vcf", vcf(first_snps(st, 19), pop_side, {eight, true}))},
                       {"@fam.vcf", "@pop.vcf", "@rsqr.txt"},
                       report(8, 60, 8, 57) +
                           "Inconsistency in Column/Line numbers: the family-based table has 8 samples and 20 SNPs, "
                           "the population-based table 8 samples and 19 SNPs. Check your files!\n"));

    // SNPs that differ other than by a swap: the first, of its kind, and the count of each kind in
    // the order position, other strand, alleles, whatever order they come in.
    auto moved_pos = [&](int j, int64_t by) {
        snp s = st.snps[j];
        s.pos += by;
        return s;
    };
    auto moved_chrom = [&](int j, const char *chrom) {
        snp s = st.snps[j];
        s.chrom = chrom;
        return s;
    };
    auto swapped_other_strand = [&](int j) {
        snp s = other_strand(st.snps[j]);
        std::swap(s.ref, s.alt);
        return s;
    };
    const struct {
        const char *name;
        std::map<int, snp> moved;
        int first_snp;
        std::string kind, counts;
    } differ[] = {
        {"first_on_the_other_strand",
         {{4, other_strand(st.snps[4])}, {9, moved_pos(9, 1)}, {14, swapped_other_strand(14)}},
         4,
         "on the other strand",
         "3 (1 in position, 2 on the other strand)"},
        {"first_in_alleles",
         {{2, other_alt(st.snps[2])}, {7, moved_chrom(7, "21")}},
         2,
         "in alleles",
         "2 (1 in position, 1 in alleles)"},
        {"first_in_position_on_another_chromosome", {{0, moved_chrom(0, "X")}}, 0, "in position", "1 (1 in position)"},
        {"every_kind",
         {{3, moved_pos(3, -1)},
          {5, other_alt(st.snps[5])},
          {6, other_strand(st.snps[6])},
          {8, other_alt(st.snps[8])},
          {19, swapped_other_strand(19)}},
         3,
         "in position",
         "5 (1 in position, 2 on the other strand, 2 in alleles)"},
    };
    for (const auto &d : differ)
        all.push_back(stop(d.name,
                           {file("fam.vcf", fam8), file("pop.vcf", vcf(st, pop_side, {eight, true, {}, d.moved}))},
                           {"@fam.vcf", "@pop.vcf", "@rsqr.txt"},
                           r88 + "The family-based table and the population-based table differ at SNP " +
                               std::to_string(d.first_snp + 1) + ": " + place(st.snps[d.first_snp]) + " against " +
                               place(d.moved.at(d.first_snp)) + ", " + d.kind + "; SNPs that differ: " + d.counts +
                               ". Check your files!\n"));

    // Options: a mistake in them is a mistyped command line, before any file is opened.
    const std::vector<std::string> six = {"@fam.vcf", "@pop.vcf", "@pop.vcf", "@params.txt", "@out.prob", "@out.dose"};
    auto with = [&](std::vector<std::string> options) {
        options.insert(options.end(), six.begin(), six.end());
        return options;
    };
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string line;
    } options[] = {
        {"unknown_option", with({"--foo"}), "Unknown option: --foo"},
        {"unknown_option_after_threads_and_its_value", with({"--threads", "2", "--foo"}), "Unknown option: --foo"},
        {"threads_without_a_value", {"--threads"}, "Option --threads needs a value"},
        {"samples_without_a_value", {"--samples"}, "Option --samples needs a value"},
        {"threads_not_a_number", with({"--threads", "abc"}), "Option --threads takes a whole number from 1: abc"},
        {"threads_zero", with({"--threads=0"}), "Option --threads takes a whole number from 1: 0"},
        {"threads_a_fraction", with({"--threads=2.5"}), "Option --threads takes a whole number from 1: 2.5"},
        {"threads_a_number_then_letters", with({"--threads", "4x"}),
         "Option --threads takes a whole number from 1: 4x"},
    };
    for (const auto &o : options) {
        e2e_case c = stop(o.name, {file("fam.vcf", fam8), file("pop.vcf", pop8)}, {}, usage + o.line + "\n");
        c.args = o.args;
        c.prob = c.dose = absent;
        all.push_back(c);
    }
    return all;
}

class samples_stop : public testing::TestWithParam<e2e_case>
{
};

TEST_P(samples_stop, run) { run_case(GetParam()); }

// Where the run streams, its blocks' borders fall between SNPs of the small studies: blocks of 2 SNPs
// leave the same.
TEST_P(samples_stop, in_blocks_of_two) { run_case(GetParam(), 2); }

INSTANTIATE_TEST_SUITE_P(samples, samples_stop, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<e2e_case> &p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Runs against runs on files put right by hand

struct outcome {
    int status = -1;
    std::string console, err, prob, dose;
};

// A VCF output without its ##DUOPICK_command line, which names the files of the run.
std::string without_command(const std::string &vcf_text)
{
    size_t at = vcf_text.find("##DUOPICK_command=");
    if (at == std::string::npos)
        return vcf_text;
    size_t end = vcf_text.find('\n', at);
    return vcf_text.substr(0, at) + (end == std::string::npos ? "" : vcf_text.substr(end + 1));
}

std::string in_folder(const std::string &folder, const std::string &name)
{
    return name[0] == '/' ? name : folder + "/" + name;
}

// Both methods, each to text outputs and to VCF outputs: four runs of the options and inputs
// (names in folder).
std::vector<outcome> four_runs(const std::string &folder, const std::vector<std::string> &options,
                               const std::vector<std::string> &inputs)
{
    std::vector<outcome> all;
    for (const char *params : {"thresh.txt", "cert.txt"})
        for (auto [prob, dose] : {std::pair{"m.prob", "m.dose"}, {"m.vcf", "d.vcf"}}) {
            std::vector<std::string> args = options;
            for (const std::string &a : inputs)
                args.push_back(in_folder(folder, a));
            args.push_back(folder + "/" + params);
            args.push_back(folder + "/" + prob);
            args.push_back(folder + "/" + dose);
            std::error_code ec;
            std::filesystem::remove(folder + "/" + prob, ec);
            std::filesystem::remove(folder + "/" + dose, ec);
            run_result r = run_tool(args, std::nullopt);
            outcome o{.status = r.status, .console = r.out, .err = r.err, .prob = "(absent)", .dose = "(absent)"};
            read_file(folder + "/" + prob, &o.prob);
            read_file(folder + "/" + dose, &o.dose);
            o.prob = without_command(o.prob);
            o.dose = without_command(o.dose);
            all.push_back(o);
        }
    return all;
}

const std::string *const echoes[4] = {&thresh_echo, &thresh_echo, &certainty_echo, &certainty_echo};
const char *const run_names[4] = {"threshold, text outputs", "threshold, VCF outputs", "certainty, text outputs",
                                  "certainty, VCF outputs"};

// have and want both succeed with the report lines (have with its extra line after them) and the
// same outputs.
void expect_same(const std::vector<outcome> &have, const std::vector<outcome> &want, const std::string &report_lines,
                 const std::string &extra_line, const std::string &what)
{
    ASSERT_EQ(have.size(), 4u);
    ASSERT_EQ(want.size(), 4u);
    for (int k = 0; k < 4; k++) {
        std::string where = what + ", " + run_names[k];
        EXPECT_EQ(want[k].status, 0) << where << " (the run on the files put right)\n" << want[k].console;
        EXPECT_TRUE(same_text(want[k].console, report_lines + *echoes[k]))
            << where << " (the run on the files put right)";
        EXPECT_EQ(have[k].status, 0) << where << "\n" << have[k].console;
        EXPECT_TRUE(same_text(have[k].console, report_lines + extra_line + *echoes[k])) << where;
        EXPECT_EQ(have[k].err, "") << where;
        EXPECT_TRUE(same_text(have[k].prob, want[k].prob)) << where << ": probabilities";
        EXPECT_TRUE(same_text(have[k].dose, want[k].dose)) << where << ": dosages";
    }
}

std::string new_folder()
{
    std::string folder = make_temp_dir();
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(write_text(folder + "/thresh.txt", thresh_params));
    EXPECT_TRUE(write_text(folder + "/cert.txt", certainty_params));
    return folder;
}

void put(const std::string &folder, const std::string &name, const std::string &content)
{
    ASSERT_TRUE(write_text(folder + "/" + name, content)) << name;
}

// Runs a bcftools command in folder.
void bcftools(const std::string &folder, const std::string &args)
{
    int st;
    std::string err;
    shell("cd '" + folder + "' && bcftools " + args, &st, &err);
    ASSERT_EQ(st, 0) << "bcftools " << args << "\n" << err;
}

void remove_folder(const std::string &folder)
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The population-based table's samples shuffled: read in the family-based order, the run equals
// one on the table put in that order by bcftools, whichever of the two is BCF.
TEST(samples_vcf, population_table_read_in_the_family_based_order)
{
    const int n = 16, m = 80;
    const study st = make_study(n, m, 3);
    const std::vector<int> pop_order = shuffled(n, 11);
    std::string folder = new_folder();
    put(folder, "fam.vcf", vcf(st, fam_side, {first(n)}));
    put(folder, "pop.vcf", vcf(st, pop_side, {pop_order, true}));
    put(folder, "fam_ids.txt", id_list(st, first(n)));
    bcftools(folder, "view --no-version -Ob -o fam.bcf fam.vcf");
    bcftools(folder, "view --no-version -Ob -o pop.bcf pop.vcf");
    bcftools(folder, "view --no-version -S fam_ids.txt -o pop_by_fam.vcf pop.vcf");
    bcftools(folder, "view --no-version -S fam_ids.txt -Ob -o pop_by_fam.bcf pop.bcf");
    const std::string rep = report(n, 3 * m, n, 3 * m);

    const struct {
        const char *fam, *pop, *put_right;
    } forms[] = {{"fam.vcf", "pop.vcf", "pop_by_fam.vcf"},
                 {"fam.bcf", "pop.vcf", "pop_by_fam.vcf"},
                 {"fam.vcf", "pop.bcf", "pop_by_fam.bcf"},
                 {"fam.bcf", "pop.bcf", "pop_by_fam.bcf"}};
    std::vector<outcome> put_right;
    for (const auto &f : forms) {
        std::vector<outcome> want = four_runs(folder, {}, {f.fam, f.put_right, f.put_right});
        std::vector<outcome> have = four_runs(folder, {}, {f.fam, f.pop, f.pop});
        expect_same(have, want, rep, "", std::string(f.fam) + " and " + f.pop);
        if (put_right.empty())
            put_right = want;
    }
    // The study tells the orders apart: the shuffled entries under the family-based names, as a tool
    // that went by the columns alone would read them, give other results.
    put(folder, "pop_relabelled.vcf", vcf(st, pop_side, {pop_order, true, {}, {}, first(n)}));
    std::vector<outcome> by_columns = four_runs(folder, {}, {"fam.vcf", "pop_relabelled.vcf", "pop_relabelled.vcf"});
    for (int k = 0; k < 4; k++)
        EXPECT_NE(by_columns[k].prob, put_right[k].prob) << run_names[k];

    // A BCF of a subset stops the run, with nothing written.
    const int gone[2] = {pop_order[0], pop_order[5]};
    bcftools(folder,
             "view --no-version -s ^" + st.ids[gone[0]] + "," + st.ids[gone[1]] + " -Ob -o pop_less.bcf pop.bcf");
    for (const char *fam : {"fam.vcf", "fam.bcf"}) {
        std::vector<outcome> stopped = four_runs(folder, {}, {fam, "pop_less.bcf", "pop_less.bcf"});
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(stopped[k].status, 1) << fam << ", " << run_names[k];
            EXPECT_TRUE(same_text(stopped[k].console,
                                  report(n, 3 * m, n - 2, 3 * m) +
                                      different_samples(std::to_string(n) + " and " + std::to_string(n - 2) + ", " +
                                                        std::to_string(n - 2) +
                                                        " of them in both; the first only in the family-based table "
                                                        "is " +
                                                        st.ids[std::min(gone[0], gone[1])])))
                << fam << ", " << run_names[k];
            EXPECT_EQ(stopped[k].prob, "") << fam << ", " << run_names[k];
            EXPECT_EQ(stopped[k].dose, "") << fam << ", " << run_names[k];
        }
    }
    remove_folder(folder);
}

// A text table's lines named by --samples, as a list, a .fam, a pedigree or a plink2 .psam with or
// without its FID column: the VCF or BCF beside it is read in their order, so the run equals one
// on the VCF put in that order by bcftools. Without --samples nothing could tell the orders apart,
// and the entries would be merged with other samples' (the study tells the orders apart): the run
// stops after the report lines, nothing written.
TEST(samples_file, text_table_lines_matched_to_the_vcf_by_id)
{
    const int n = 12, m = 60;
    const study st = make_study(n, m, 5);
    const std::vector<int> lines = shuffled(n, 21);
    std::string folder = new_folder();
    put(folder, "fam.txt", text_table(st, fam_side, lines));
    put(folder, "pop.txt", text_table(st, pop_side, lines));
    put(folder, "rsqr.txt", rsqr_text_of(st));
    put(folder, "fam.vcf", vcf(st, fam_side, {first(n)}));
    put(folder, "pop.vcf", vcf(st, pop_side, {first(n), true}));
    put(folder, "ids.txt", id_list(st, lines));
    put(folder, "ids.fam", fam_file(st, lines, "\t"));
    put(folder, "ids.ped", fam_file(st, lines, " "));
    put(folder, "ids.psam", "#FID\tIID\tPAT\tMAT\tSEX\tPHENO1\n" + fam_file(st, lines, "\t"));
    put(folder, "ids_iid.psam", "## written by plink2\n#IID SEX\n" + id_list(st, lines));
    bcftools(folder, "view --no-version -S ids.txt -o pop_by_lines.vcf pop.vcf");
    bcftools(folder, "view --no-version -S ids.txt -o fam_by_lines.vcf fam.vcf");
    bcftools(folder, "view --no-version -Ob -o fam.bcf fam.vcf");
    const std::string rep = report(n, 3 * m, n, 3 * m);
    const std::string ids = folder + "/ids.txt", ids_fam = folder + "/ids.fam", ids_ped = folder + "/ids.ped",
                      ids_psam = folder + "/ids.psam", ids_iid_psam = folder + "/ids_iid.psam";

    // The family-based table as text.
    // The VCF put in the lines' order by bcftools, its names then in the order they are given.
    std::vector<outcome> want = four_runs(folder, {"--samples", ids}, {"fam.txt", "pop_by_lines.vcf", "pop_by_lines.vcf"});
    const std::vector<std::vector<std::string>> ways = {{"--samples", ids},
                                                        {"--samples=" + ids_fam},
                                                        {"--samples", ids_ped, "--"},
                                                        {"--samples", ids_psam},
                                                        {"--samples", ids_iid_psam},
                                                        {"--threads", "2", "--samples", ids}};
    for (const auto &options : ways) {
        std::vector<outcome> have = four_runs(folder, options, {"fam.txt", "pop.vcf", "pop.vcf"});
        expect_same(have, want, rep, "", "family-based text, " + options[0] + " " + options.back());
    }
    std::vector<outcome> in_vcf_order = four_runs(folder, {}, {"fam.txt", "pop_by_lines.vcf", "pop_by_lines.vcf"});
    std::vector<outcome> lines_order = four_runs(folder, {}, {"fam.txt", "pop.vcf", "pop.vcf"});
    auto expect_unnamed = [&](const std::vector<outcome> &unnamed, const char *table) {
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(unnamed[k].status, 1) << run_names[k] << unnamed[k].console;
            EXPECT_TRUE(same_text(unnamed[k].console, rep + unnamed_lines(table))) << run_names[k];
            EXPECT_EQ(unnamed[k].prob, "") << run_names[k];
            EXPECT_EQ(unnamed[k].dose, "") << run_names[k];
        }
    };
    // In the VCF's order or not, nothing tells which.
    expect_unnamed(in_vcf_order, "family-based");
    expect_unnamed(lines_order, "family-based");

    // The population-based table as text, beside a VCF and a BCF family-based table.
    want = four_runs(folder, {"--samples", ids}, {"fam_by_lines.vcf", "pop.txt", "rsqr.txt"});
    for (const char *fam : {"fam.vcf", "fam.bcf"})
        for (const std::string &named : {ids, ids_fam}) {
            std::vector<outcome> have = four_runs(folder, {"--samples", named}, {fam, "pop.txt", "rsqr.txt"});
            expect_same(have, want, rep, "", std::string("population-based text beside ") + fam + ", " + named);
        }
    expect_unnamed(four_runs(folder, {}, {"fam.vcf", "pop.txt", "rsqr.txt"}), "population-based");
    remove_folder(folder);
}

// 100 of 150 family-based records with REF and ALT swapped: read with p0 and p2 traded, the run
// equals one on the family-based table in the population-based coding, the count of them on the
// console. A swap against a VCF R-square file is no difference at all.
TEST(samples_alleles, swapped_family_based_snps_recoded)
{
    const int n = 24, m = 150;
    const study st = make_study(n, m, 9);
    const std::vector<int> snp_order = shuffled(m, 31);
    const std::set<int> hundred(snp_order.begin(), snp_order.begin() + 100),
        thirty(snp_order.begin() + 100, snp_order.end() - 20);
    std::string folder = new_folder();
    put(folder, "fam.vcf", vcf(st, fam_side, {first(n)}));
    put(folder, "fam_swapped.vcf", vcf(st, fam_side, {first(n), false, hundred}));
    put(folder, "pop.vcf", vcf(st, pop_side, {first(n), true}));
    put(folder, "pop_shuffled.vcf", vcf(st, pop_side, {shuffled(n, 13), true}));
    put(folder, "rsqr_swapped.vcf", vcf(st, pop_side, {first(n), true, thirty}));
    put(folder, "fam.txt", text_table(st, fam_side, first(n)));
    put(folder, "ids.txt", id_list(st, first(n)));
    const std::vector<std::string> named = {"--samples", folder + "/ids.txt"};
    bcftools(folder, "view --no-version -Ob -o fam_swapped.bcf fam_swapped.vcf");
    const std::string rep = report(n, 3 * m, n, 3 * m);

    std::vector<outcome> want = four_runs(folder, {}, {"fam.vcf", "pop.vcf", "pop.vcf"});
    for (const char *fam : {"fam_swapped.vcf", "fam_swapped.bcf"})
        expect_same(four_runs(folder, {}, {fam, "pop.vcf", "pop.vcf"}), want, rep, recoded + "100\n", fam);
    // Swapped and in another order at once.
    expect_same(four_runs(folder, {}, {"fam_swapped.vcf", "pop_shuffled.vcf", "pop_shuffled.vcf"}), want, rep,
                recoded + "100\n", "swapped beside shuffled samples");
    // The R-square file's swapped records: nothing re-coded, nothing said.
    expect_same(four_runs(folder, {}, {"fam.vcf", "pop.vcf", "rsqr_swapped.vcf"}), want, rep, "",
                "swapped in the R-square file");
    expect_same(four_runs(folder, {}, {"fam_swapped.vcf", "pop.vcf", "rsqr_swapped.vcf"}), want, rep, recoded + "100\n",
                "swapped in the family-based table and the R-square file");
    // The study tells the codings apart: the swapped entries read as they stand, from a text table
    // that has no alleles to compare, give other results.
    put(folder, "fam_swapped.txt", text_table(st, fam_side, first(n), "", hundred));
    std::vector<outcome> as_they_stand = four_runs(folder, named, {"fam_swapped.txt", "pop.vcf", "pop.vcf"});
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(as_they_stand[k].status, 0) << run_names[k] << as_they_stand[k].console;
        EXPECT_NE(as_they_stand[k].prob, want[k].prob) << run_names[k];
    }
    std::vector<outcome> text_want = four_runs(folder, named, {"fam.txt", "pop.vcf", "pop.vcf"});
    expect_same(four_runs(folder, named, {"fam.txt", "pop.vcf", "rsqr_swapped.vcf"}), text_want, rep, "",
                "family-based text, swapped in the R-square file");
    remove_folder(folder);
}

// Palindromic SNPs (A/T, C/G) whose REF and ALT the family-based table has the other way round: a
// swap and a strand flip give the same alleles, and the entries tell them apart. A swap (entries
// reversed with the alleles) is re-coded; the other strand (alleles complemented, entries as they
// stand) is read as it stands; where the ALT frequencies of both tables lie near one half, or no
// sample has an entry in both, the run stops, naming the SNP, whether streamed (VCF outputs) or
// held (text outputs).
TEST(samples_alleles, palindromic_snps_told_by_their_frequencies)
{
    const int n = 30, m = 40;
    study st = make_study(n, m, 17);
    // Four palindromic SNPs, their ALT frequencies near 0.2 in both tables but one.
    const int pal[] = {3, 10, 21, 33};
    const char *alleles[][2] = {{"A", "T"}, {"C", "G"}, {"T", "A"}, {"G", "C"}};
    for (int k = 0; k < 4; k++) {
        st.snps[pal[k]].ref = alleles[k][0];
        st.snps[pal[k]].alt = alleles[k][1];
        for (auto &source : st.gp)
            for (int i = 0; i < n; i++)
                source[i][pal[k]] = i % 7 == 0 ? triple{-1, 0, 0} : i % 2 ? triple{700, 200, 100} : triple{600, 300, 100};
    }
    std::string folder = new_folder();
    const std::set<int> all_four(std::begin(pal), std::end(pal));
    std::map<int, snp> flipped;
    for (int j : all_four)
        flipped[j] = other_strand(st.snps[j]);
    put(folder, "fam.vcf", vcf(st, fam_side, {first(n)}));
    put(folder, "pop.vcf", vcf(st, pop_side, {first(n), true}));
    put(folder, "fam_swapped.vcf", vcf(st, fam_side, {first(n), false, all_four}));
    put(folder, "fam_flipped.vcf", vcf(st, fam_side, {first(n), false, {}, flipped}));
    // Two of them swapped and the two others on the other strand, beside ordinary swapped SNPs.
    std::map<int, snp> flipped_two = {{pal[1], flipped[pal[1]]}, {pal[3], flipped[pal[3]]}};
    put(folder, "fam_mixed.vcf", vcf(st, fam_side, {first(n), false, {pal[0], pal[2], 5, 6, 7}, flipped_two}));
    const std::string rep = report(n, 3 * m, n, 3 * m);
    const std::string flipped_line = "Palindromic SNPs (A/T or C/G) on the other strand in the family-based table, told "
                                     "from REF and ALT swapped by their ALT frequencies and read as they stand: ";
    const std::string of_them = " (%d of them palindromic, A/T or C/G, told from a strand flip by their ALT frequencies)";
    auto palindromic = [&](int total, int pals) {
        char w[160];
        snprintf(w, sizeof w, of_them.c_str(), pals);
        return recoded + std::to_string(total) + w + "\n";
    };
    std::vector<outcome> want = four_runs(folder, {}, {"fam.vcf", "pop.vcf", "pop.vcf"});
    expect_same(four_runs(folder, {}, {"fam_swapped.vcf", "pop.vcf", "pop.vcf"}), want, rep, palindromic(4, 4),
                "palindromes swapped");
    expect_same(four_runs(folder, {}, {"fam_flipped.vcf", "pop.vcf", "pop.vcf"}), want, rep, flipped_line + "4\n",
                "palindromes on the other strand");
    expect_same(four_runs(folder, {}, {"fam_mixed.vcf", "pop.vcf", "pop.vcf"}), want, rep,
                palindromic(5, 2) + flipped_line + "2\n", "palindromes swapped and flipped");

    // Frequencies near one half in both tables, or no entry in both: the run cannot tell.
    const struct {
        const char *name;
        triple fam, pop;
        std::string told;
    } open[] = {
        {"near one half", {250, 500, 250}, {300, 450, 250}, "its ALT frequencies (0.500 and 0.475) cannot tell which it is"},
        {"no entry in both", {-1, 0, 0}, {700, 200, 100}, "no sample has an entry in both tables to tell which it is"},
    };
    for (const auto &o : open) {
        study half = st;
        for (int i = 0; i < n; i++)
            half.gp[fam_side][i][pal[2]] = o.fam, half.gp[pop_side][i][pal[2]] = o.pop;
        put(folder, "fam_open.vcf", vcf(half, fam_side, {first(n), false, all_four}));
        put(folder, "pop_open.vcf", vcf(half, pop_side, {first(n), true}));
        const snp &x = half.snps[pal[2]];
        std::string line = "The family-based table and the population-based table have REF and ALT the other way "
                           "round at SNP " +
                           std::to_string(pal[2] + 1) + " (" + x.chrom + ":" + std::to_string(x.pos) + " " + x.alt +
                           ">" + x.ref + " against " + x.ref + ">" + x.alt +
                           "): a palindromic SNP, which a strand flip gives the same alleles, and " + o.told +
                           ". Give the family-based table the population-based table's REF and ALT there, or remove "
                           "the SNP from both. Check your files!\n";
        std::vector<outcome> stopped = four_runs(folder, {}, {"fam_open.vcf", "pop_open.vcf", "pop_open.vcf"});
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(stopped[k].status, 1) << o.name << ", " << run_names[k];
            EXPECT_TRUE(same_text(stopped[k].console, rep + line)) << o.name << ", " << run_names[k];
            EXPECT_EQ(stopped[k].prob, "") << o.name << ", " << run_names[k];
            EXPECT_EQ(stopped[k].dose, "") << o.name << ", " << run_names[k];
        }
    }
    remove_folder(folder);
}

// --threads changes nothing in what a run gives: every count, in both spellings, on a study of
// thousands of SNPs with swapped records and samples to match, as VCF beside VCF and as text named
// by --samples beside a VCF.
TEST(samples_threads, every_thread_count_gives_the_same_bytes)
{
    const int n = 40, m = 2000;
    const study st = make_study(n, m, 17);
    std::set<int> every_third;
    for (int j = 0; j < m; j += 3)
        every_third.insert(j);
    const std::vector<int> lines = shuffled(n, 23);
    std::string folder = new_folder();
    put(folder, "fam.vcf", vcf(st, fam_side, {first(n), false, every_third}));
    put(folder, "pop.vcf", vcf(st, pop_side, {shuffled(n, 29), true}));
    put(folder, "fam.txt", text_table(st, fam_side, lines));
    put(folder, "ids.txt", id_list(st, lines));
    const std::string rep = report(n, 3 * m, n, 3 * m);
    const std::string ids = folder + "/ids.txt";

    const struct {
        const char *what;
        std::vector<std::string> options, inputs;
        std::string extra_line;
    } studies[] = {
        {"VCF beside VCF", {}, {"fam.vcf", "pop.vcf", "pop.vcf"}, recoded + std::to_string(every_third.size()) + "\n"},
        {"text beside VCF", {"--samples", ids}, {"fam.txt", "pop.vcf", "pop.vcf"}, ""},
    };
    for (const auto &s : studies) {
        std::vector<outcome> one;
        for (const char *threads : {"1", "2", "7"})
            for (bool joined : {false, true}) {
                std::vector<std::string> options = s.options;
                if (joined)
                    options.push_back(std::string("--threads=") + threads);
                else
                    options.insert(options.end(), {"--threads", threads});
                std::vector<outcome> have = four_runs(folder, options, s.inputs);
                if (one.empty()) {
                    one = have;
                    for (int k = 0; k < 4; k++) {
                        EXPECT_EQ(one[k].status, 0) << s.what << ", " << run_names[k] << one[k].console;
                        EXPECT_TRUE(same_text(one[k].console, rep + s.extra_line + *echoes[k])) << s.what;
                        EXPECT_NE(one[k].prob, "") << s.what;
                    }
                    continue;
                }
                std::string what = std::string(s.what) + ", " + (joined ? "--threads=" : "--threads ") + threads;
                for (int k = 0; k < 4; k++) {
                    EXPECT_EQ(have[k].status, 0) << what << ", " << run_names[k];
                    EXPECT_TRUE(same_text(have[k].console, one[k].console)) << what << ", " << run_names[k];
                    EXPECT_EQ(have[k].err, "") << what << ", " << run_names[k];
                    EXPECT_TRUE(same_text(have[k].prob, one[k].prob)) << what << ", " << run_names[k];
                    EXPECT_TRUE(same_text(have[k].dose, one[k].dose)) << what << ", " << run_names[k];
                }
            }
    }
    remove_folder(folder);
}

}  // namespace

// The CSI index beside a BGZF VCF or BCF output: the same bytes as bcftools index makes from the
// finished file, for several chromosomes, many blocks and records wider than a block; region
// queries through it give what a scan gives; and the runs that make none (plain VCF, a pipe,
// --no-index, unsorted SNPs, a stop, an index that names an input or the other output).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

struct snp_at {
    std::string chrom;
    int64_t pos;
};

// A VCF of nb_samples samples at the given SNPs, GP of 3 decimals with a missing entry now and then;
// contig lines for the names in contigs (name, length), none for the others.
std::string make_vcf(int nb_samples, const std::vector<snp_at> &snps, const std::vector<std::pair<std::string, int64_t>> &contigs,
                     uint64_t seed)
{
    std::string v = "##fileformat=VCFv4.2\n";
    for (const auto &[name, length] : contigs)
        v += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
    v += "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < nb_samples; s++)
        v += "\tS" + std::to_string(s);
    v += "\n";
    draws d{seed};
    char w[64];
    for (const snp_at &p : snps) {
        snprintf(w, sizeof w, "%.2f", d.below(101) / 100.0);
        v += p.chrom + "\t" + std::to_string(p.pos) + "\t.\tA\tG\t.\tPASS\tDR2=" + w + "\tGT:GP";
        for (int s = 0; s < nb_samples; s++) {
            if (d.below(30) == 0) {
                v += "\t./.:.";
                continue;
            }
            int a = d.below(1001), b = d.below(1001 - a), c = 1000 - a - b;
            snprintf(w, sizeof w, "\t0/1:%.3f,%.3f,%.3f", a / 1000.0, b / 1000.0, c / 1000.0);
            v += w;
        }
        v += "\n";
    }
    return v;
}

// The records of a bcftools view -H listing that overlap chrom:from-to, as a scan finds them
// (REF is one base, so a record covers its POS alone).
std::string scan(const std::string &listing, const std::string &chrom, int64_t from, int64_t to)
{
    std::string kept;
    for (const std::string &line : split(listing, '\n')) {
        if (line.empty())
            continue;
        std::vector<std::string> c = split(line, '\t');
        int64_t pos = strtoll(c[1].c_str(), nullptr, 10);
        if (c[0] == chrom && pos >= from && pos <= to)
            kept += line + "\n";
    }
    return kept;
}

struct index_study {
    const char *name;
    int nb_samples;
    std::vector<snp_at> snps;
    std::vector<std::pair<std::string, int64_t>> contigs;
    std::vector<std::tuple<std::string, int64_t, int64_t>> regions;
};

std::vector<index_study> index_studies()
{
    std::vector<index_study> all;
    // Thousands of narrow records on three chromosomes: many BGZF blocks, many 16 kb windows and
    // bins, repeated positions, and a chromosome longer than the default levels of a CSI cover.
    index_study longs{.name = "long", .nb_samples = 24, .snps = {}, .contigs = {{"1", 248956422}, {"big", 1200000000}}, .regions = {}};
    for (int j = 0; j < 4000; j++)
        longs.snps.push_back({"1", 10000 + 2711LL * j});
    for (int j = 0; j < 2500; j++)
        longs.snps.push_back({"2", 500 + 40LL * (j / 3) + (j % 3 == 2 ? 13 : 0)});  // pairs at one POS
    for (int j = 0; j < 300; j++)
        longs.snps.push_back({"big", 1000 + 3900000LL * j});
    longs.regions = {{"1", 1, 20000}, {"1", 5000000, 5100000}, {"1", 10850000, 20000000}, {"2", 600, 2600},
                     {"2", 33333, 99999}, {"big", 560000000, 700000000}, {"big", 1, 1000}, {"3", 1, 1000}};
    all.push_back(longs);
    // Records of some 70 KiB each, wider than a BGZF block.
    index_study wide{.name = "wide", .nb_samples = 2600, .snps = {}, .contigs = {{"3", 198295559}, {"4", 190214555}}, .regions = {}};
    for (int j = 0; j < 20; j++)
        wide.snps.push_back({j < 12 ? "3" : "4", 70000 + 50000LL * j});
    wide.regions = {{"3", 100000, 300000}, {"4", 1, 650000}, {"4", 690000, 690000}};
    all.push_back(wide);
    return all;
}

TEST(vcf_index, same_bytes_as_bcftools_index_and_regions_as_a_scan)
{
    for (const index_study &study : index_studies()) {
        std::string folder = make_temp_dir();
        ASSERT_FALSE(folder.empty());
        ASSERT_TRUE(write_text(folder + "/fam.vcf", make_vcf(study.nb_samples, study.snps, study.contigs, 3)));
        ASSERT_TRUE(write_text(folder + "/pop.vcf", make_vcf(study.nb_samples, study.snps, study.contigs, 4)));
        ASSERT_TRUE(write_text(folder + "/cert.txt", "maf 0.05\nmethod DUOPICK\n"));
        int st;
        std::string err;
        shell("cd " + folder + " && bcftools view -Oz -o pop.vcf.gz pop.vcf", &st, &err);
        ASSERT_EQ(st, 0) << err;
        // GT:DS:GP records in the probability output, GT:DS ones in the dosage output.
        for (auto [prob, dose] : {std::pair{"m.vcf.gz", "d.bcf"}, {"m.bcf", "d.vcf.bgz"}}) {
            run_result r = run_tool({folder + "/fam.vcf", folder + "/pop.vcf.gz", folder + "/pop.vcf.gz",
                                     folder + "/cert.txt", folder + "/" + prob, folder + "/" + dose},
                                    std::nullopt);
            ASSERT_EQ(r.status, 0) << study.name << " " << prob << r.out;
            EXPECT_EQ(r.out.find("No index"), std::string::npos) << r.out;
            for (const char *out : {prob, dose}) {
                std::string what = std::string(study.name) + " " + out, path = folder + "/" + out;
                std::string ext = strrchr(out, '.'), copy = folder + "/copy" + (ext == ".bcf" ? ".bcf" : ".vcf.gz");
                std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
                shell("bcftools index -f " + copy, &st, &err);
                ASSERT_EQ(st, 0) << what << err;
                std::string ours, theirs;
                ASSERT_TRUE(read_file(path + ".csi", &ours)) << what;
                ASSERT_TRUE(read_file(copy + ".csi", &theirs)) << what;
                EXPECT_TRUE(ours == theirs) << what << ": " << ours.size() << " bytes against bcftools' " << theirs.size();
                // bcftools 1.16 finds no index for a name ending .bgz when it counts, even its own
                // (its region queries do find it).
                if (!std::string(out).ends_with(".bgz")) {
                    std::string n = shell("bcftools index -n " + path, &st, &err);
                    EXPECT_EQ(st, 0) << what << err;
                    EXPECT_EQ(atoll(n.c_str()), (long long)study.snps.size()) << what;
                    // A BCF's index names no contigs; bcftools says so of its own index too.
                    if (ext != ".bcf") {
                        EXPECT_EQ(err, "") << what;
                    }
                }
                // bcftools prints the floats it read in its own digits, tabix the lines as written.
                std::string all = shell("bcftools view -H " + path, &st, &err);
                ASSERT_EQ(st, 0) << what << err;
                std::string raw = ext == ".bcf" ? "" : shell("bgzip -dc " + path + " | grep -v '^#'", &st, &err);
                for (const auto &[chrom, from, to] : study.regions) {
                    std::string region = chrom + ":" + std::to_string(from) + "-" + std::to_string(to);
                    std::string want = scan(all, chrom, from, to);
                    std::string got = shell("bcftools view -H -r " + region + " " + path, &st, &err);
                    EXPECT_EQ(st, 0) << what << " " << region << err;
                    EXPECT_TRUE(got == want) << what << " " << region << ": " << std::count(got.begin(), got.end(), '\n')
                                             << " records against " << std::count(want.begin(), want.end(), '\n');
                    if (ext == ".bcf")
                        continue;
                    std::string t = shell("tabix " + path + " " + region, &st, &err);
                    EXPECT_EQ(st, 0) << what << " " << region << err;
                    EXPECT_EQ(err, "") << what << " " << region;
                    EXPECT_TRUE(t == scan(raw, chrom, from, to)) << what << " tabix " << region;
                }
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// ---------------------------------------------------------------------------------------------
// Runs that make no index

const std::string small_vcf = make_vcf(3, {{"20", 100}, {"20", 200}, {"20", 300}, {"21", 50}}, {{"20", 64444167}}, 7);
const std::string unsorted_vcf = make_vcf(3, {{"20", 100}, {"21", 50}, {"20", 300}}, {{"20", 64444167}}, 7);

struct no_index_case {
    const char *name;
    std::string fam;                     // the family-based table; the population-based one is small_vcf
    std::vector<std::string> options;    // before the six arguments
    const char *prob, *dose;             // the outputs, in the case's folder
    const char *stale;                   // a file made beside them beforehand, holding "stale", or null
    const char *link_to_fam;             // a hard link to the family-based table made beforehand, or null
    bool fifo_prob;                      // the probability output is a FIFO that the test drains
    int status;
    std::string line;                    // a console line the run prints
    std::vector<std::string> gone;       // files absent after the run
    std::vector<std::string> kept;       // files that hold what they held before the run
};

std::vector<no_index_case> no_index_cases()
{
    const std::string unsorted_line =
        "No index for {}/m.vcf.gz: its SNPs are not sorted by position within each chromosome (bcftools sort sorts "
        "them).\n";
    const std::string clash = "Output files must differ from the inputs and from each other. Check your files!\n";
    return {
        {"plain_vcf", small_vcf, {}, "m.vcf", "d.dose", nullptr, nullptr, false, 0, "", {"m.vcf.csi"}, {}},
        {"fifo_output", small_vcf, {}, "m.vcf.gz", "d.bcf", nullptr, nullptr, true, 0, "", {"m.vcf.gz.csi"}, {}},
        {"no_index_removes_a_stale_one", small_vcf, {"--no-index"}, "m.vcf.gz", "d.bcf", "m.vcf.gz.csi", nullptr,
         false, 0, "", {"m.vcf.gz.csi", "d.bcf.csi"}, {}},
        {"unsorted_snps", unsorted_vcf, {}, "m.vcf.gz", "d.dose", "m.vcf.gz.csi", nullptr, false, 0, unsorted_line,
         {"m.vcf.gz.csi"}, {}},
        // A text table's -9 is a probability no VCF holds: the run stops, and the stale index goes with it.
        {"stopped_run", "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7 0.3 0.3 0.4\n0.1 0.8 0.1 0 0.1 0.9 -9 -9 -9 1 0 0\n"
                        "0.7 0.2 0.1 0 0 1 99 0 0 0 1 0\n",
         {}, "m.vcf.gz", "d.dose", "m.vcf.gz.csi", nullptr, false, 1, "", {"m.vcf.gz.csi"}, {}},
        {"index_names_an_input", small_vcf, {}, "m.vcf.gz", "d.dose", nullptr, "m.vcf.gz.csi", false, 1, clash, {},
         {"m.vcf.gz.csi", "fam.in"}},
        {"index_names_the_other_output", small_vcf, {}, "m.vcf.gz", "m.vcf.gz.csi", nullptr, nullptr, false, 1, clash,
         {}, {}},
    };
}

class vcf_no_index : public testing::TestWithParam<no_index_case> {};

TEST_P(vcf_no_index, run)
{
    const no_index_case &c = GetParam();
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    std::string fam = folder + "/fam.in", pop = folder + "/pop.vcf";
    ASSERT_TRUE(write_text(fam, c.fam));
    ASSERT_TRUE(write_text(pop, c.fam.rfind("##", 0) == 0 ? c.fam : small_vcf));
    ASSERT_TRUE(write_text(folder + "/thresh.txt", "maf 0.05\nmethod DUOPICK_thresh\n"));
    if (c.stale) {
        ASSERT_TRUE(write_text(folder + "/" + c.stale, "stale"));
    }
    if (c.link_to_fam) {
        ASSERT_EQ(link(fam.c_str(), (folder + "/" + c.link_to_fam).c_str()), 0);
    }
    std::map<std::string, std::string> before;
    for (const std::string &k : c.kept)
        ASSERT_TRUE(read_file(folder + "/" + k, &before[k]));
    std::thread drain;
    if (c.fifo_prob) {
        ASSERT_EQ(mkfifo((folder + "/" + c.prob).c_str(), 0600), 0);
        drain = std::thread([path = folder + "/" + c.prob] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[1 << 16];
            while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
            }
            if (fd >= 0)
                close(fd);
        });
    }
    std::vector<std::string> args = c.options;
    for (const std::string &a : {fam, pop, pop, folder + "/thresh.txt", folder + "/" + c.prob, folder + "/" + c.dose})
        args.push_back(a);
    run_result r = run_tool(args, std::nullopt);
    if (drain.joinable())
        drain.join();
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.line.empty()) {
        std::string line = c.line;
        if (size_t at = line.find("{}"); at != std::string::npos)
            line.replace(at, 2, folder);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    for (const std::string &g : c.gone)
        EXPECT_FALSE(exists(folder + "/" + g)) << g;
    for (const std::string &k : c.kept) {
        std::string now;
        EXPECT_TRUE(read_file(folder + "/" + k, &now) && now == before[k]) << k;
    }
    // A run that writes its outputs whole gives them to bcftools as they are.
    if (c.status == 0 && !c.fifo_prob) {
        int st;
        std::string err;
        shell("bcftools view -H " + folder + "/" + c.prob, &st, &err);
        EXPECT_EQ(st, 0) << err;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

INSTANTIATE_TEST_SUITE_P(vcf_index, vcf_no_index, testing::ValuesIn(no_index_cases()),
                         [](const testing::TestParamInfo<no_index_case> &p) { return p.param.name; });

// --no-info writes records without INFO and a header that declares none; the records' entries
// are those of a run with INFO.
TEST(vcf_index, no_info_leaves_the_info_column_empty)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(write_text(folder + "/pop.vcf", small_vcf));
    ASSERT_TRUE(write_text(folder + "/thresh.txt", "maf 0.05\nmethod DUOPICK_thresh\n"));
    std::string p = folder + "/pop.vcf", with, without;
    for (bool info : {true, false}) {
        std::vector<std::string> args = {p, p, p, folder + "/thresh.txt", folder + "/m.vcf", "/dev/null"};
        if (!info)
            args.insert(args.begin(), "--no-info");
        run_result r = run_tool(args, std::nullopt);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(read_file(folder + "/m.vcf", info ? &with : &without));
    }
    EXPECT_EQ(without.find("##INFO"), std::string::npos);
    EXPECT_NE(with.find("##INFO=<ID=R2"), std::string::npos);
    std::vector<std::string> a = split(with, '\n'), b = split(without, '\n');
    size_t records = 0;
    for (size_t i = 0, k = 0; i < a.size() && k < b.size(); i++) {
        if (a[i].rfind("##INFO", 0) == 0)
            continue;
        if (!a[i].empty() && a[i][0] != '#') {
            std::vector<std::string> x = split(a[i], '\t'), y = split(b[k], '\t');
            ASSERT_EQ(x.size(), y.size());
            EXPECT_EQ(y[7], ".");
            EXPECT_NE(x[7], ".");
            x[7] = ".";
            EXPECT_EQ(x, y);
            records++;
        } else if (a[i].rfind("##DUOPICK_command=", 0) != 0) {
            EXPECT_EQ(a[i], b[k]);
        }
        k++;
    }
    EXPECT_EQ(records, 4u);
}

}  // namespace

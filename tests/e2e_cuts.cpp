// Compressed inputs cut short, as a copy stopped halfway or a disk that filled leaves them: the
// run stops with the file's own line and empty outputs, on one CPU and on all of them, every time.
// The inputs are written by the field's own tools (bgzip, bcftools, gzip) and cut in their header,
// inside a block, and between two blocks, where every record before the cut is whole and only the
// missing end-of-file block tells.
#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

// The ends of the blocks of BGZF data, in order: each block's size is in its header.
std::vector<size_t> block_ends(const std::string &bg)
{
    std::vector<size_t> ends;
    for (size_t at = 0; at + 18 <= bg.size();) {
        at += (size_t)((unsigned char)bg[at + 16] | (unsigned char)bg[at + 17] << 8) + 1;
        ends.push_back(at);
    }
    return ends;
}

// A VCF of 40 samples and 1,500 records as an imputation writes it (GT:DS:GP, INFO/DR2): enough
// text for some twenty BGZF blocks.
std::string study_vcf()
{
    draws d{0xC075};
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=20>\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Dosage\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < 40; s++)
        v += "\tS" + std::to_string(s);
    v += "\n";
    for (int j = 0; j < 1500; j++) {
        char head[96];
        snprintf(head, sizeof head, "20\t%d\trs%d\tA\tG\t.\tPASS\tDR2=0.%02d\tGT:DS:GP", 1000 + 10 * j, j, d.below(100));
        v += head;
        for (int s = 0; s < 40; s++) {
            int a = d.below(1001), b = d.below(1001 - a);
            char e[64];
            snprintf(e, sizeof e, "\t0/1:%.3f:%.3f,%.3f,%.3f", (b + 2.0 * (1000 - a - b)) / 1000, a / 1000.0, b / 1000.0,
                     (1000 - a - b) / 1000.0);
            v += e;
        }
        v += "\n";
    }
    return v;
}

// The same samples and SNPs as a text table: three numbers per record.
std::string study_table()
{
    draws d{0x7AB1E};
    std::string t;
    for (int s = 0; s < 40; s++) {
        for (int j = 0; j < 1500; j++) {
            int a = d.below(1001), b = d.below(1001 - a);
            char e[48];
            snprintf(e, sizeof e, "%s%.3f %.3f %.3f", j ? " " : "", a / 1000.0, b / 1000.0, (1000 - a - b) / 1000.0);
            t += e;
        }
        t += "\n";
    }
    return t;
}

struct cut_point {
    std::string name;
    size_t at;  // bytes kept
};

// Where a file written by `how` is cut: BGZF in its header, in a block and at two block ends;
// gzip in its header, in its data and in its trailer.
std::vector<cut_point> cut_points(const std::string &stored, bool bgzf)
{
    if (!bgzf)
        return {{"in the header", 6}, {"in the data", stored.size() / 2}, {"in the trailer", stored.size() - 3}};
    std::vector<size_t> ends = block_ends(stored);
    EXPECT_GE(ends.size(), 6u);
    EXPECT_EQ(ends.back(), stored.size());
    size_t mid = ends[ends.size() / 2];
    return {{"in the header", 40},
            {"in the header's block", ends[0] - 10},
            {"in a block", mid + (ends[ends.size() / 2 + 1] - mid) / 2},
            {"between two blocks", mid},
            {"without its end-of-file block", ends[ends.size() - 2]}};
}

struct cut_input {
    std::string name;
    std::string make;  // the shell command that writes the compressed file $out from $in
    bool vcf, bgzf;
};

TEST(CutInputs, StopTheRunOnOneCpuAndOnAll)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string vcf = dir + "/study.vcf", table = dir + "/study.prob", rsqr = dir + "/rsqr.txt",
                      params = dir + "/params.txt";
    ASSERT_TRUE(write_text(vcf, study_vcf()));
    ASSERT_TRUE(write_text(table, study_table()));
    std::string r;
    for (int j = 0; j < 1500; j++)
        r += "rs" + std::to_string(j) + " 0.9\n";
    ASSERT_TRUE(write_text(rsqr, r));
    ASSERT_TRUE(write_text(params, "maf 0.05\nmethod DUOPICK\n"));
    const std::vector<cut_input> inputs = {
        {"BGZF VCF by bcftools", "bcftools view --no-version -Oz -o \"$out\" \"$in\"", true, true},
        {"BCF by bcftools", "bcftools view --no-version -Ob -o \"$out\" \"$in\"", true, true},
        {"BGZF VCF by bgzip", "bgzip -c \"$in\" > \"$out\"", true, true},
        {"gzip VCF", "gzip -nc \"$in\" > \"$out\"", true, false},
        {"BGZF text table", "bgzip -c \"$in\" > \"$out\"", false, true},
        {"gzip text table", "gzip -nc \"$in\" > \"$out\"", false, false},
    };
    for (const cut_input &in : inputs) {
        const std::string whole = dir + "/whole.gz", cut = dir + "/cut.gz";
        int status = 0;
        shell("in=" + (in.vcf ? vcf : table) + " out=" + whole + "; " + in.make, &status);
        ASSERT_EQ(status, 0) << in.name;
        std::string stored;
        ASSERT_TRUE(read_file(whole, &stored));
        for (const cut_point &c : cut_points(stored, in.bgzf)) {
            ASSERT_TRUE(write_text(cut, stored.substr(0, c.at)));
            // The cut file as both tables (and, for a VCF, as the R-square file too).
            std::vector<std::string> args = {cut, cut, in.vcf ? cut : rsqr, params, dir + "/out.prob",
                                             dir + "/out.dose"};
            for (int cpus : {1, 0, 0, 0}) {
                SCOPED_TRACE(in.name + ", cut " + c.name + " (" + std::to_string(c.at) + " of " +
                             std::to_string(stored.size()) + " bytes), " + (cpus ? "one CPU" : "all CPUs"));
                ASSERT_TRUE(write_text(dir + "/out.prob", "stale"));
                ASSERT_TRUE(write_text(dir + "/out.dose", "stale"));
                run_limits lim;
                lim.nb_cpus = cpus;
                run_result res = run_tool(args, std::nullopt, lim);
                EXPECT_EQ(res.status, 1);
                EXPECT_EQ(res.out, "Error reading the family-based table: " + cut +
                                       " is corrupt or truncated compressed data. Check your files!\n");
                std::string prob, dose;
                EXPECT_TRUE(read_file(dir + "/out.prob", &prob) && prob.empty());
                EXPECT_TRUE(read_file(dir + "/out.dose", &dose) && dose.empty());
            }
        }
        // Uncut, the same file runs to the end: the cuts, not the files, stopped the runs.
        run_result res = run_tool({whole, whole, in.vcf ? whole : rsqr, params, dir + "/out.prob", dir + "/out.dose"},
                                  std::nullopt);
        EXPECT_EQ(res.status, 0) << in.name << ": " << res.out;
    }
    std::filesystem::remove_all(dir);
}

// A pipe has no size to check a cut against: the end of its data must say where the file ends.
TEST(CutInputs, StopTheRunThroughAPipe)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string vcf = dir + "/study.vcf", whole = dir + "/study.vcf.gz";
    ASSERT_TRUE(write_text(vcf, study_vcf()));
    ASSERT_TRUE(write_text(dir + "/params.txt", "maf 0.05\nmethod DUOPICK\n"));
    int status = 0;
    shell("bcftools view --no-version -Oz -o " + whole + " " + vcf, &status);
    ASSERT_EQ(status, 0);
    std::string stored;
    ASSERT_TRUE(read_file(whole, &stored));
    for (const cut_point &c : cut_points(stored, true)) {
        SCOPED_TRACE("cut " + c.name);
        run_result res = run_tool({"/dev/stdin", vcf, vcf, dir + "/params.txt", dir + "/out.prob", dir + "/out.dose"},
                                  stored.substr(0, c.at));
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "Error reading the family-based table: /dev/stdin is corrupt or truncated compressed data. "
                           "Check your files!\n");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// Which runs the streamed run finishes and which it gives up, for the held run to make: it must
// finish the plain ones (else the end-to-end comparison with the held run would pass for want of
// streaming), and give up where the held run's lines or header would differ from what it can do.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/stream.h"
#include "merge/out_file.h"
#include "shared_helpers.h"
#include "unit_helpers.h"

namespace {

const std::string vcf_dir = std::string(SOURCE_DIR) + "/tests/vcf/";

TEST(Stream, FinishesPlainRunsAndGivesUpTheOthers)
{
    // BEAGLE's VCF declares no contig: the held run's header lists each CHROM as the records meet
    // it, which an index beside the file names before the first record; without one the stream
    // cannot write that header.
    std::string dir = testing::TempDir() + "duopick_stream_unit";
    std::filesystem::create_directories(dir);
    int st;
    std::string err;
    shell("grep -v '^##contig' " + vcf_dir + "study_pop.vcf | bgzip -c > " + dir + "/beagle.vcf.gz && cp " + dir +
              "/beagle.vcf.gz " + dir + "/indexed.vcf.gz && tabix -p vcf " + dir + "/indexed.vcf.gz",
          &st, &err);
    ASSERT_EQ(st, 0) << err;
    // The base study's family-based entries as a text table: read by position beside the VCF.
    ASSERT_TRUE(write_text(dir + "/fam.txt", "0.2 0.5 0.3 0 0 1 0.1 0.2 0.7\n0.1 0.8 0.1 0 0.1 0.9 0.2 0.6 0.2\n"
                                             "0.7 0.2 0.1 0 0 1 99 99 99\n"));
    shell("bgzip -c " + dir + "/fam.txt > " + dir + "/fam.txt.bgz && gzip -c " + dir + "/fam.txt > " + dir +
              "/fam.txt.gz",
          &st, &err);
    ASSERT_EQ(st, 0) << err;
    // The same numbers in right-aligned columns, parted by runs of blanks, some far longer than a
    // window (16 KiB at the least), over the BGZF blocks' borders too.
    std::string runs = "    0.2 \t 0.5   0.3" + std::string(40 << 10, ' ') + "0\t\t0  1\t0.1 " +
                       std::string(70 << 10, '\t') + "0.2    0.7  \n" + std::string(20 << 10, ' ') +
                       "0.1  0.8\v\f0.1 0 0.1 0.9  0.2 0.6 0.2\n   0.7 \r 0.2" + std::string(100 << 10, '\f') +
                       "0.1     0     0     1    99    99    99 \t\n";
    ASSERT_TRUE(write_text(dir + "/runs.txt", runs));
    shell("bgzip -c " + dir + "/runs.txt > " + dir + "/runs.txt.bgz", &st, &err);
    ASSERT_EQ(st, 0) << err;
    ASSERT_TRUE(write_text(dir + "/short.txt", "0.2 0.5 0.3 0 0 1\n0.1 0.8 0.1 0 0.1 0.9\n0.7 0.2 0.1 0 0 1\n"));
    // R-square files of their own, read in step with the tables.
    ASSERT_TRUE(write_text(dir + "/rsqr.txt", "rs1 0.9\nrs2 0.8\nrs3 0.7\n"));
    ASSERT_TRUE(write_text(dir + "/rsqr_short.txt", "rs1 0.9\nrs2 0.8\n"));
    const struct {
        std::string fam, pop;
        bool done;
        int64_t snps;
        std::string rsqr = "";  // the population-based table, unless named
        bool certainty = false;
        bool unnamed = false;   // a text table's lines without the names that --samples gives them
    } cases[] = {
        {"study_fam.vcf", dir + "/indexed.vcf.gz", true, 3},
        {dir + "/fam.txt", "study_pop.vcf.gz", true, 3},
        {dir + "/fam.txt", "study_pop.vcf.gz", false, 0, "", false, true},
        {dir + "/fam.txt", "study_pop_samples.vcf", true, 3},  // read in the order of the lines' names
        {dir + "/short.txt", "study_pop.vcf.gz", false, 0},  // two SNPs beside three records
        {dir + "/fam.txt.bgz", "study_pop.bcf", true, 3},     // read through its BGZF blocks
        {dir + "/fam.txt.gz", "study_pop.bcf", false, 0},     // one gzip stream: held
        {dir + "/runs.txt", "study_pop.vcf.gz", true, 3},
        {dir + "/runs.txt.bgz", "study_pop.bcf", true, 3},
        {"study_fam.vcf", dir + "/beagle.vcf.gz", false, 0},
        {"study_fam.vcf", "study_pop.vcf.gz", true, 3},
        {"study_fam.bcf", "study_pop.bcf", true, 3},
        {"study_fam.vcf", "study_pop_samples.vcf", true, 3},     // the same samples in another order
        {"study_fam.vcf", "study_pop_snps.vcf", false, 0},       // a record at another POS
        {"study_fam.vcf", "study_pop_other_samples.vcf", false, 0},
        // A record without its R-square: the threshold rule reads none, the certainty rule needs it.
        {"study_fam.vcf", "study_pop_nodr2.vcf", true, 3},
        {"study_fam.vcf", "study_pop_nodr2.vcf", false, 0, "", true},
        {"study_fam.vcf", "phred.vcf", false, 0},                // an unreadable entry
        {"study_fam.vcf", "multiallelic.vcf", false, 0},
        {"study_fam.vcf", "study_pop_nodr2.vcf", true, 3, "study_pop.bcf"},
        {"study_fam.bcf", "study_pop.vcf.gz", true, 3, "study_pop_r2.vcf", true},
        {"study_fam.vcf", "study_pop.vcf.gz", false, 0, "study_pop_snps.vcf"},  // the R-square file's record moved
        {"study_fam.vcf", "study_pop.vcf.gz", true, 3, "study_pop_nodr2.vcf"},
        {"study_fam.vcf", "study_pop.vcf.gz", false, 0, "study_pop_nodr2.vcf", true},
        {dir + "/fam.txt", "study_pop_nodr2.vcf", true, 3, dir + "/rsqr.txt", true},
        {"study_fam.vcf", "study_pop.vcf.gz", true, 3, dir + "/rsqr_short.txt"},  // the threshold reads none
        {"study_fam.vcf", "study_pop.vcf.gz", false, 0, dir + "/rsqr_short.txt", true},
    };
    for (const auto &c : cases) {
        std::string what = c.fam + " " + c.pop, pop_path = c.pop[0] == '/' ? c.pop : vcf_dir + c.pop;
        std::string fam_path = c.fam[0] == '/' ? c.fam : vcf_dir + c.fam;
        int fam = open(fam_path.c_str(), O_RDONLY | O_CLOEXEC), pop = open(pop_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fam, 0);
        ASSERT_GE(pop, 0);
        int rsqr = -1;
        if (!c.rsqr.empty()) {
            std::string rsqr_path = c.rsqr[0] == '/' ? c.rsqr : vcf_dir + c.rsqr;
            rsqr = open(rsqr_path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(rsqr, 0);
            what += " " + c.rsqr;
        }
        out_file out;
        out.fd = temp_fd();
        stream_job job;
        job.fam_fd = fam, job.pop_fd = pop, job.pop_path = pop_path.c_str();
        job.fam_text = fam_path.find(".txt") != std::string::npos;
        const std::vector<std::string> names = {"S1", "S2", "S3"};
        job.names = job.fam_text && !c.unnamed ? &names : nullptr;
        job.maf = 0.05f;
        job.rsqr_fd = rsqr, job.rsqr_text = c.rsqr.ends_with(".txt");
        job.certainty = c.certainty;
        job.outs[0] = &out;
        job.kinds[0] = OUT_VCF_BGZF;
        job.command = "test";
        vcf_target targets[2];
        stream_end e = run_streamed(&job, targets);
        EXPECT_EQ(e.done, c.done) << what;
        EXPECT_EQ(e.done ? e.nb_snps : 0, c.snps) << what;
        for (vcf_target &t : targets)
            close_vcf(&t);
        close_out(&out);
        close(fam);
        close(pop);
        if (rsqr >= 0)
            close(rsqr);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

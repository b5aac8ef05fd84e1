// The tool's own BCF record reader against htslib's bcf_read, the reader it stands in for: over a
// BCF whose records carry every kind of value (FILTER keys, INFO floats, integers, a flag and a
// text, FORMAT integers, floats and texts), and over copies of it with bytes changed at random, both
// accept and reject the same records and read them alike.
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/vcf.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "input/bcf_record.h"
#include "shared_helpers.h"
#include "unit_helpers.h"

namespace {

std::string study_vcf()
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=1>\n##contig=<ID=2>\n"
                    "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
                    "##INFO=<ID=DR2,Number=1,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
                    "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed\">\n"
                    "##INFO=<ID=SRC,Number=1,Type=String,Description=\"Source\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                    "##FORMAT=<ID=XX,Number=1,Type=String,Description=\"Text\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\tS4";
    v += "\n";
    for (int j = 0; j < 16; j++) {
        v += std::string(j < 8 ? "1" : "2") + "\t" + std::to_string(100 + 37 * j) + "\trs" + std::to_string(j) +
             "\tA\t" + (j % 3 ? "G" : "GT") + "\t" + (j % 2 ? "30" : ".") + "\t" + (j % 4 ? "PASS" : "q10") +
             "\tDR2=0.9" + std::to_string(j % 10) + ";AC=" + std::to_string(j * 300) + (j % 2 ? ";IMP" : "") +
             ";SRC=s" + std::to_string(j) + "\tGT:GP:DP:XX";
        for (int s = 0; s < 4; s++)
            v += "\t0/1:0.2,0.5,0.3:" + std::to_string(s * 1000 + j) + ":" + std::string((size_t)(s + j % 3), 'x');
        v += "\n";
    }
    return v;
}

// The VCF's BCF, as htslib writes it, without BGZF around it: every byte of it a record's or the
// header's. The bytes, and where the records start.
std::string raw_bcf(const std::string &vcf, size_t *records_at)
{
    std::string bytes = bcf_of(vcf, "wbu");
    EXPECT_EQ(bytes.compare(0, 5, "BCF\2\2"), 0);
    const unsigned char *l = (const unsigned char *)bytes.data() + 5;
    *records_at = 9 + ((size_t)l[0] | (size_t)l[1] << 8 | (size_t)l[2] << 16 | (size_t)l[3] << 24);
    return bytes;
}

// What reading the BCF in `bytes` gives, record by record, with htslib's reader or the tool's: each
// read's result and, for a record read, its fixed fields and both parts' bytes.
std::vector<std::string> reads_of(const std::string &bytes, bool ours)
{
    std::vector<std::string> got;
    int fd = file_with(bytes);
    htsFile *fp = hts_hopen(hdopen(dup(fd), "r"), "bcf", "r");
    bcf_hdr_t *h = fp ? bcf_hdr_read(fp) : nullptr;
    bcf1_t *r = bcf_init();
    int64_t counted = 0;
    for (int i = 0; h && i < 64; i++) {
        int n = ours ? read_bcf_record(fp->fp.bgzf, h, r, &counted) : bcf_read(fp, h, r);
        std::string s = std::to_string(n);
        if (n == 0)
            s += " " + std::to_string(r->rid) + ":" + std::to_string(r->pos) + " rlen " + std::to_string(r->rlen) +
                 " " + std::to_string(r->n_allele) + "/" + std::to_string(r->n_info) + "/" +
                 std::to_string(r->n_fmt) + "/" + std::to_string(r->n_sample) + " " +
                 std::string(r->shared.s, r->shared.l) + std::string(r->indiv.s, r->indiv.l);
        got.push_back(s);
        if (n != 0)
            break;
    }
    memory_give(counted);
    bcf_destroy(r);
    if (h)
        bcf_hdr_destroy(h);
    if (fp)
        hts_close(fp);
    close(fd);
    return got;
}

TEST(BcfRecord, ReadsAndRejectsWhatHtslibDoes)
{
    hts_set_log_level(HTS_LOG_OFF);
    size_t at = 0;
    const std::string bcf = raw_bcf(study_vcf(), &at);
    ASSERT_GT(bcf.size(), at);
    std::vector<std::string> whole = reads_of(bcf, true);
    ASSERT_EQ(whole.size(), 17u);  // every record, then the end
    EXPECT_EQ(whole.back(), "-1");
    EXPECT_EQ(whole, reads_of(bcf, false));
    // Bytes of the records changed: lengths, types, keys, counts and values alike.
    draws d{20270104};
    int rejected = 0;
    for (int t = 0; t < 3000; t++) {
        std::string m = bcf;
        // A type's nibble or a count's, no values of any type, a byte at its most, or any byte.
        for (int k = 1 + d.below(3); k > 0; k--) {
            unsigned char &b = (unsigned char &)m[at + (size_t)d.below((int)(bcf.size() - at))];
            int how = d.below(5);
            b = how == 0   ? (b & 0xf0) | d.below(16)
                : how == 1 ? (b & 0x0f) | d.below(16) << 4
                : how == 2 ? d.below(16)
                : how == 3 ? 0xff
                           : d.below(256);
        }
        std::vector<std::string> ours = reads_of(m, true), theirs = reads_of(m, false);
        ASSERT_EQ(ours, theirs) << "bytes changed, draw " << t;
        rejected += ours.back() == "-2";
    }
    // The draws hit what a record is checked for, not only the values it carries.
    EXPECT_GT(rejected, 300);
}

}  // namespace

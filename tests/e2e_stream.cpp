// Streamed runs: two VCF or BCF tables (or a text table beside one), the population-based one
// also the R-square file or an R-square file of its own read in step, written to VCF or BCF
// outputs a block of SNPs at a time. Each case runs streamed and held (--no-stream)
// and the two must agree byte for byte: the console, the status, every record and header line but
// the command, which records the option; each index equals bcftools index of its output. Runs the
// stream cannot finish as the held run would (a record that differs, an unreadable entry, a CHROM
// the header lacks, tables of other lengths) are made held from the start: the same lines.
#include <filesystem>

#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

struct stream_study {
    int nb_samples = 20, nb_snps = 300;
    bool contigs = true;      // the header's contig lines; BEAGLE writes none
    bool indexed = false;     // the population-based BGZF VCF with its index beside it (tabix)
    bool shuffled = false;    // the population-based samples in another order
    int swapped = 0;          // family-based records with REF and ALT the other way round
    bool unsorted = false;    // a CHROM that comes back after another
    int bad_at = -1;          // a family-based record with an unreadable GP, or -1
    int pop_bad_at = -1;      // a population-based record with one, its first sample's, or -1
    int moved_at = -1;        // a population-based record one base further on, or -1
    int moved_step = 0;       // and with it every moved_step-th after it
    int extra = 0;            // population-based records beyond the family-based ones
    int palindrome_at = -1;   // a record A/T in one table and T/A in the other, whose entries cannot tell
                              // a swap from the other strand, or -1
    int no_dr2_at = -1;       // a population-based record whose INFO is ".", or -1
    bool fam_dosages = false; // the family-based records GT:DS, a dosage and no probabilities
    bool unwritable = false;  // bad_at's value kept as a number above 1 in a text table
};

struct site {
    std::string chrom;
    int64_t pos;
};

std::vector<site> sites_of(const stream_study &st)
{
    std::vector<site> s;
    for (int j = 0; j < st.nb_snps + st.extra; j++) {
        const char *chrom = j < st.nb_snps / 2 ? "7" : "8";
        if (st.unsorted && j >= st.nb_snps * 3 / 4)
            chrom = "7";
        s.push_back({chrom, 1000 + 37LL * j});
    }
    return s;
}

// One table's VCF text: GT:GP of 3 decimals, now and then missing; the population-based table
// with DR2.
std::string table_vcf(const stream_study &st, bool pop, uint64_t seed)
{
    std::vector<site> sites = sites_of(st);
    std::string v = "##fileformat=VCFv4.2\n";
    if (st.contigs)
        v += "##contig=<ID=7,length=159345973>\n##contig=<ID=8,length=145138636>\n";
    v += "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probability\">\n"
         "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    std::vector<int> order(st.nb_samples);
    for (int s = 0; s < st.nb_samples; s++)
        order[s] = pop && st.shuffled ? (s * 7 + 3) % st.nb_samples : s;
    for (int s = 0; s < st.nb_samples; s++)
        v += "\tS" + std::to_string(order[s]);
    v += "\n";
    draws d{seed};
    char w[64];
    int nb = pop ? st.nb_snps + st.extra : st.nb_snps;
    for (int j = 0; j < nb; j++) {
        bool traded = !pop && j % 3 == 1 && j / 3 < st.swapped;
        bool moved = st.moved_at >= 0 && (j == st.moved_at || (st.moved_step > 0 && j > st.moved_at &&
                                                                  (j - st.moved_at) % st.moved_step == 0));
        int64_t pos = sites[j].pos + (pop && moved ? 1 : 0);
        snprintf(w, sizeof w, "%.2f", d.below(101) / 100.0);
        bool palindrome = j == st.palindrome_at;
        const char *alleles = palindrome ? (pop ? "\tA\tT" : "\tT\tA") : traded ? "\tG\tA" : "\tA\tG";
        v += sites[j].chrom + "\t" + std::to_string(pos) + "\trs" + std::to_string(j) + alleles + "\t.\tPASS\t" +
             (pop && j != st.no_dr2_at ? std::string("DR2=") + w : std::string(".")) +
             (!pop && st.fam_dosages ? "\tGT:DS" : "\tGT:GP");
        for (int s = 0; s < st.nb_samples; s++) {
            if (d.below(25) == 0) {
                v += "\t./.:.";
                continue;
            }
            int a = j % 5 == 0 ? 900 + d.below(101) : d.below(1001), b = d.below(1001 - a), c = 1000 - a - b;
            if ((!pop && j == st.bad_at && s == st.nb_samples - 1) || (pop && j == st.pop_bad_at && s == 0))
                a = 1500;
            if (palindrome)
                a = 250, b = 500, c = 250;
            if (!pop && st.fam_dosages)
                snprintf(w, sizeof w, "\t0/1:%.3f", (b + 2 * c) / 1000.0);
            else
                snprintf(w, sizeof w, "\t0/1:%.3f,%.3f,%.3f", a / 1000.0, b / 1000.0, c / 1000.0);
            v += w;
        }
        v += "\n";
    }
    return v;
}

// The family-based VCF's entries as a text table: a line per sample, p0 p1 p2 per SNP, a missing
// entry 99 99 99; break > 0 cuts every line after that many SNPs, as the stream rule lets it.
std::string text_of_vcf(const std::string &vcf, int nb_samples, int cut)
{
    std::vector<std::string> rows((size_t)nb_samples);
    int j = 0;
    for (const std::string &line : split(vcf, '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> c = split(line, '\t');
        for (int s = 0; s < nb_samples; s++) {
            std::string gp = split(c[9 + (size_t)s], ':')[1];
            std::string &r = rows[(size_t)s];
            r += (j ? (cut > 0 && j % cut == 0 ? "\n" : " ") : "");
            if (gp == ".") {
                r += "99 99 99";
            } else {
                for (char &ch : gp)
                    if (ch == ',')
                        ch = ' ';
                r += gp;
            }
        }
        j++;
    }
    return join(rows, "\n");
}

// The text table with other blanks between its numbers, as other tools write it: ":fixed" sets
// every number right-aligned in a column of 8 bytes; ":blanks" parts them with runs of spaces,
// tabs and the other blanks of any length, one of them on each line 100 KiB long (longer than any
// window), and ends the lines with CRLF. The first line's fields are parted by spaces and tabs
// alone, as the held reading counts them.
std::string respaced(const std::string &text, const std::string &form)
{
    draws d{31};
    std::vector<std::string> lines = split(text, '\n');
    lines.pop_back();  // after the last line feed, which join gives back
    for (size_t r = 0; r < lines.size(); r++) {
        std::string out;
        std::vector<std::string> words = split(lines[r], ' ');
        for (size_t k = 0; k < words.size(); k++) {
            if (form.ends_with(":fixed")) {
                out += std::string(8 - std::min<size_t>(8, words[k].size()), ' ') + words[k];
                continue;
            }
            const char kinds[] = {' ', '\t', '\v', '\f', '\r'};
            int n = k == words.size() / 2 ? 100 << 10 : d.below(5) ? 1 + d.below(3) : 1 + d.below(200);
            if (k == 0)
                n = d.below(3) ? 0 : d.below(9);  // blanks before a line's first number
            for (int b = 0; b < n; b++)
                out += kinds[d.below(r ? 5 : 2)];
            out += words[k];
        }
        lines[r] = form.ends_with(":blanks") ? out + "\r" : out;
    }
    return join(lines, "\n");
}

struct stream_case {
    const char *name;
    stream_study study;
    const char *fam_form, *pop_form;  // "vcf", "vcf.gz" or "bcf"; the family-based one also "txt", "txt.bgz"
    const char *params;               // "thresh" or "cert"
    const char *prob, *dose;          // output names, in the case's folder unless absolute
    std::vector<std::string> options = {};
    // The R-square file: the population-based table itself, or one of its own: its sites as a VCF
    // ("vcf"), as a BCF ("bcf") or as text pairs ("txt"), ":short" without the last ten SNPs.
    std::string rsqr = "";
    // The population-based table through a pipe (standard input), as table and R-square file
    // unless rsqr names another: read once, so the run cannot be made again held. What the
    // streamed run then says where it differs from the held run of the same pipe, or "".
    bool piped = false;
    std::string piped_says = "";
    bool rsqr_piped = false;  // the R-square file of its own through standard input instead
    std::string held_says = "";  // the line both runs end with, where it is given
    bool unnamed = false;     // a text table's lines not named by --samples
    bool cut = false;         // the piped table cut in the middle of its bytes
    // Why a run that could stream is held, which the run without --no-stream says after the report
    // lines ("{pop}" the population-based table's path), or "".
    std::string held_why = "";
};

std::vector<stream_case> stream_cases()
{
    stream_study many;
    many.nb_snps = 5000;
    stream_study shuffled = many, swapped = many, unsorted = many, bad = many, moved = many, beagle = many, longer = many;
    shuffled.shuffled = true;
    swapped.swapped = 100;
    unsorted.unsorted = true;
    bad.bad_at = 4990;
    moved.moved_at = 4999;
    beagle.contigs = false;
    stream_study beagle_indexed = beagle;
    beagle_indexed.indexed = true;
    longer.extra = 1;
    stream_study moved_often = many, much_longer = many, palindrome = many, palindrome_moved = many, none;
    none.nb_snps = 0;
    stream_study fam_dosages = many, bad_longer = bad, bad_both = many;
    fam_dosages.fam_dosages = true;
    stream_study unwritable = bad;
    unwritable.unwritable = true;
    bad_longer.extra = 2;
    // An unreadable entry in each table, the population-based one's first in the cell order.
    bad_both.bad_at = 4990, bad_both.pop_bad_at = 4500;
    palindrome.palindrome_at = 4500;
    // A record that differs after the palindrome: the held run's checks find it first.
    palindrome_moved.palindrome_at = 300, palindrome_moved.moved_at = 4800;
    moved_often.moved_at = 100, moved_often.moved_step = 700;
    much_longer.extra = 3000;
    stream_study no_dr2 = many;
    no_dr2.no_dr2_at = 4990;
    const std::string no_dr2_line = "Unreadable R-square value at SNP 4991 (8:185630): its record has no INFO/DR2 "
                                    "(its INFO keys: none). Check your files!\n";
    return {
        {"vcf_to_bgzf_and_bcf", {}, "vcf", "vcf", "thresh", "m.vcf.gz", "d.bcf"},
        {"bcf_beside_bgzf_certainty", {}, "bcf", "vcf.gz", "cert", "m.bcf", "d.vcf.bgz"},
        // One thread takes blocks of 2048 SNPs: three of them.
        {"blocks_on_one_thread", many, "vcf.gz", "bcf", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"blocks_on_every_thread_certainty", many, "bcf", "bcf", "cert", "m.vcf", "/dev/null"},
        {"shuffled_samples", shuffled, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"swapped_alleles", swapped, "bcf", "vcf.gz", "thresh", "m.bcf", "d.vcf.gz", {"--threads", "2"}},
        {"unsorted_records", unsorted, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"no_info_no_index", many, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--no-info", "--no-index"}},
        // The CHROMs that the header lacks named by the index beside it.
        {"no_contig_lines_indexed", beagle_indexed, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        // A text table beside the VCF, read by position.
        {"text_beside_vcf", many, "txt", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"text_beside_bcf_certainty", shuffled, "txt", "bcf", "cert", "m.bcf", "d.vcf.gz"},
        // A BGZF text table, read through its blocks.
        {"text_bgzf_beside_bcf", many, "txt.bgz", "bcf", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"text_bgzf_lines_cut_certainty", many, "txt.bgz:cut", "vcf.gz", "cert", "m.bcf", "d.vcf.gz"},
        {"text_bgzf_in_pieces", shuffled, "txt.bgz:pieces", "bcf", "cert", "m.vcf.gz", "d.bcf", {"--threads", "3"}},
        {"text_bgzf_unreadable_entry", bad, "txt.bgz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf"},
        // Runs of blanks between the numbers, across the windows and the BGZF blocks.
        {"text_fixed_width", many, "txt:fixed", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"text_mixed_blanks_certainty", many, "txt:blanks", "bcf", "cert", "m.bcf", "d.vcf.gz"},
        {"text_bgzf_fixed_width", shuffled, "txt.bgz:fixed", "bcf", "cert", "m.vcf.gz", "d.bcf"},
        {"text_bgzf_mixed_blanks", many, "txt.bgz:blanks", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        // Made held from the start.
        {"text_lines_cut", many, "txt:cut", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"text_unreadable_entry", bad, "txt", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"text_gzip", many, "txt.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "", false, "", false, "", false,
         false, "the family-based text table is gzip, not BGZF, which cannot be read by position (bgzip lets it stream)."},
        {"unreadable_entry_late", bad, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"record_differs_at_the_last_snp", moved, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"no_contig_lines", beagle, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "", false, "", false, "", false,
         false, "the population-based table has no contig lines and no index beside it (bcftools index {pop} lets it "
                "stream)."},
        // A plain VCF cannot have an index until it is BGZF.
        {"no_contig_lines_plain", beagle, "vcf.gz", "vcf", "thresh", "m.vcf.gz", "d.bcf", {}, "", false, "", false, "",
         false, false,
         "the population-based table has no contig lines and no index beside it (bgzip, then bcftools index, let it "
         "stream)."},
        {"one_table_longer", longer, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        // An R-square file apart from the tables, read in step with them.
        {"rsqr_vcf_apart_certainty", many, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "vcf"},
        {"rsqr_bcf_apart", shuffled, "vcf.gz", "bcf", "cert", "m.bcf", "d.vcf.gz", {}, "bcf"},
        {"rsqr_text_certainty", many, "txt", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "txt"},
        {"rsqr_text_beside_vcfs", swapped, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "txt"},
        {"rsqr_text_short_certainty", many, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "txt:short"},
        {"rsqr_text_short_threshold", many, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "txt:short"},
        {"rsqr_vcf_short", many, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "vcf:short"},
        // A record without its R-square, late: the stream gives up to the held run, which names it.
        {"rsqr_missing_in_the_table_certainty", no_dr2, "vcf.gz", "bcf", "cert", "m.vcf.gz", "d.bcf", {}, "", false, "",
         false, no_dr2_line},
        {"piped_rsqr_missing_in_the_table_certainty", no_dr2, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "",
         true, "", false, no_dr2_line},
        {"rsqr_missing_in_a_vcf_apart_certainty", no_dr2, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf",
         {"--threads", "1"}, "vcf", false, "", false, no_dr2_line},
        {"rsqr_missing_threshold", no_dr2, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "bcf"},
        // The population-based table through a pipe: streamed, or stopped with the held run's line.
        {"piped_vcf", many, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "", true},
        {"piped_bcf_beside_text_certainty", shuffled, "txt", "bcf", "cert", "m.bcf", "d.vcf.gz", {"--threads", "1"}, "",
         true},
        {"piped_shuffled_swapped", shuffled, "bcf", "vcf", "cert", "m.vcf.gz", "/dev/null", {}, "", true},
        {"piped_with_rsqr_text", swapped, "vcf.gz", "bcf", "cert", "m.vcf.gz", "d.bcf", {}, "txt", true},
        {"piped_record_differs_at_the_last_snp", moved, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf",
         {"--threads", "1"}, "", true},
        {"piped_records_differ_in_many_blocks", moved_often, "vcf.gz", "bcf", "thresh", "m.vcf.gz", "d.bcf",
         {"--threads", "1"}, "", true},
        {"piped_table_much_longer", much_longer, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "",
         true},
        {"piped_one_table_longer", longer, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "", true},
        {"piped_beside_shorter_text", longer, "txt", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "", true},
        {"piped_beside_fixed_width_text", many, "txt:fixed", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "", true},
        {"piped_beside_bgzf_mixed_blanks_text", shuffled, "txt.bgz:blanks", "bcf", "thresh", "m.bcf", "d.vcf.gz",
         {"--threads", "1"}, "", true},
        {"piped_rsqr_vcf_short", many, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "vcf:short", true},
        {"piped_rsqr_vcf_short_certainty", many, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"},
         "vcf:short", true,
         "The run, streamed from a pipe, stops after SNP 4096 at an input that only a held run reports on: run it "
         "again with --no-stream, or with the inputs as files, to see what it is. Check your files!\n"},
        {"piped_unreadable_entry_late", bad, "vcf.gz", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "",
         true},
        {"piped_rsqr_text", many, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "txt", false, "", true},
        // Only the R-square file through the pipe: the table's header is not the pipe's to blame.
        {"piped_rsqr_beside_no_contig_lines", beagle, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "txt",
         false,
         "The run, streamed from a pipe, stops after SNP 0 at an input that only a held run reports on: run it "
         "again with --no-stream, or with the inputs as files, to see what it is. Check your files!\n",
         true},
        // Through a pipe, what the held run stops at, read to the ends as it reads them.
        {"piped_cut_short", many, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "", true, "", false, "", false,
         true},
        {"piped_cut_short_bcf", many, "vcf.gz", "bcf", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "", true, "",
         false, "", false, true},
        {"piped_beside_a_dosage_only_family_table", fam_dosages, "vcf.gz", "bcf", "thresh", "m.vcf.gz", "d.bcf", {}, "",
         true},
        {"piped_longer_with_an_unreadable_entry", bad_longer, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf",
         {"--threads", "1"}, "", true},
        {"piped_unreadable_entries_in_both", bad_both, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "", true},
        {"text_with_an_unwritable_entry", unwritable, "txt", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf"},
        {"piped_beside_text_with_an_unwritable_entry", unwritable, "txt", "bcf", "thresh", "m.vcf.gz", "d.bcf",
         {"--threads", "1"}, "", true},
        // Tables of no record: the header alone, through a pipe too.
        {"no_records", none, "bcf", "vcf.gz", "cert", "m.vcf.gz", "d.bcf"},
        {"piped_no_records", none, "vcf", "vcf", "thresh", "m.vcf.gz", "d.bcf", {}, "", true},
        {"piped_no_records_bcf", none, "vcf.gz", "bcf", "cert", "m.bcf", "d.vcf.gz", {}, "", true},
        // A palindromic SNP that its entries cannot tell: the held run's line, through a pipe too.
        {"palindrome_untold", palindrome, "bcf", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {"--threads", "1"}},
        {"piped_palindrome_untold", palindrome, "vcf.gz", "bcf", "cert", "m.vcf.gz", "d.bcf", {"--threads", "1"}, "",
         true},
        {"piped_palindrome_before_a_record_that_differs", palindrome_moved, "bcf", "vcf.gz", "thresh", "m.vcf.gz",
         "d.bcf", {"--threads", "1"}, "", true},
        // A text table's lines must be named beside a VCF: both runs stop after the report lines.
        {"text_lines_unnamed", shuffled, "txt", "vcf.gz", "thresh", "m.vcf.gz", "d.bcf", {}, "", false, "", false, "",
         true},
        {"piped_beside_unnamed_text", many, "txt.bgz", "bcf", "cert", "m.vcf.gz", "d.bcf", {}, "", true, "", false, "",
         true},
        {"piped_no_contig_lines", beagle, "vcf.gz", "vcf.gz", "cert", "m.vcf.gz", "d.bcf", {}, "", true,
         "The population-based table comes through a pipe, and its header has no contig line for CHROM 7, which a "
         "streamed VCF or BCF output names before its records: run with --no-stream, or give the table as a file. "
         "Check your files!\n"},
    };
}

// A VCF or BCF output as bcftools reads it, without the command line; a text output as it is.
std::string readable(const std::string &path)
{
    int st;
    std::string err, text = shell("bcftools view --no-version " + path + " | grep -v '^##DUOPICK_command'", &st, &err);
    return text;
}

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

class stream_run : public testing::TestWithParam<stream_case> {};

// Runs case c streamed and held and compares them; with blocks above 0, the streamed run takes
// blocks of that many SNPs, whatever its memory (through run_under), so that their borders fall
// everywhere in the records.
void same_as_held(const stream_case &c, int blocks)
{
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty());
    int st;
    std::string err;
    std::string fam_form = c.fam_form;
    for (int t = 0; t < 2; t++) {
        std::string name = t ? "pop" : "fam", form = t ? c.pop_form : c.fam_form;
        ASSERT_TRUE(write_text(folder + "/" + name + ".vcf", table_vcf(c.study, t == 1, 11 + t)));
        if (form.rfind("txt", 0) == 0) {
            std::string vcf;
            ASSERT_TRUE(read_file(folder + "/fam.vcf", &vcf));
            // An unreadable GP in a text table is a word that is not a number.
            std::string text = text_of_vcf(vcf, c.study.nb_samples, form.ends_with(":cut") ? 7 : 0);
            // Or a probability above 1, which only a VCF output cannot hold.
            for (size_t at; !c.study.unwritable && (at = text.find("1.500")) != std::string::npos;)
                text.replace(at, 5, "1.5x0");
            if (form.ends_with(":fixed") || form.ends_with(":blanks"))
                text = respaced(text, form);
            ASSERT_TRUE(write_text(folder + "/fam.txt", text));
            fam_form = "txt";
            if (form == "txt.gz") {
                shell("gzip " + folder + "/fam.txt", &st, &err);
                ASSERT_EQ(st, 0) << err;
                fam_form = "txt.gz";
            }
            if (form.rfind("txt.bgz", 0) == 0) {
                // In pieces: many small BGZF files one after the other, each with its empty last
                // block, cut anywhere in a word.
                std::string make = form == "txt.bgz:pieces"
                                       ? "cd " + folder + " && split -b 777 fam.txt piece. && for f in piece.*; do "
                                                          "bgzip -c $f; done > fam.txt.bgz"
                                       : "bgzip -c " + folder + "/fam.txt > " + folder + "/fam.txt.bgz";
                shell(make, &st, &err);
                ASSERT_EQ(st, 0) << err;
                fam_form = "txt.bgz";
            }
            continue;
        }
        if (form != "vcf") {
            shell("cd " + folder + " && bcftools view --no-version " + (form == "bcf" ? "-Ob" : "-Oz") + " -o " + name +
                      "." + form + " " + name + ".vcf",
                  &st, &err);
            ASSERT_EQ(st, 0) << err;
        }
        if (t == 1 && c.study.indexed) {
            shell("tabix -p vcf " + folder + "/pop.vcf.gz", &st, &err);
            ASSERT_EQ(st, 0) << err;
        }
    }
    std::string rsqr = folder + "/pop." + c.pop_form;
    if (!c.rsqr.empty()) {
        bool text = c.rsqr.rfind("txt", 0) == 0, cut = c.rsqr.ends_with(":short");
        std::string form = c.rsqr.substr(0, c.rsqr.find(':'));
        rsqr = folder + "/rsqr." + form;
        std::string head = cut ? " | head -n -10" : "";
        std::string make = text ? "bcftools query -f '%ID %INFO/DR2\\n' " + folder + "/pop.vcf" + head + " > " + rsqr
                           : cut ? "bcftools view --no-version -G " + folder + "/pop.vcf" + head + " > " + rsqr
                                 : "bcftools view --no-version -G " + std::string(form == "bcf" ? "-Ob" : "-Ov") +
                                       " -o " + rsqr + " " + folder + "/pop.vcf";
        shell(make, &st, &err);
        ASSERT_EQ(st, 0) << err;
    }
    // The text table's lines are the family-based VCF's samples, in its order.
    std::vector<std::string> options = c.options;
    if (fam_form.rfind("txt", 0) == 0 && !c.unnamed) {
        std::string ids;
        for (int s = 0; s < c.study.nb_samples; s++)
            ids += "S" + std::to_string(s) + "\n";
        ASSERT_TRUE(write_text(folder + "/ids", ids));
        options.insert(options.begin(), {"--samples", folder + "/ids"});
    }
    ASSERT_TRUE(write_text(folder + "/thresh", "maf 0.05\nmethod DUOPICK_thresh\n"));
    ASSERT_TRUE(write_text(folder + "/cert", "maf 0.05\nmethod DUOPICK\n"));
    std::string fam = folder + "/fam." + fam_form, pop = folder + "/pop." + c.pop_form;
    std::optional<std::string> piped;
    if (c.piped) {
        piped.emplace();
        ASSERT_TRUE(read_file(pop, &*piped));
        pop = "/dev/stdin";
        if (c.rsqr.empty())
            rsqr = pop;
    }
    if (c.cut && piped)
        piped->resize(piped->size() / 2);
    if (c.rsqr_piped) {
        piped.emplace();
        ASSERT_TRUE(read_file(rsqr, &*piped));
        rsqr = "/dev/stdin";
    }
    auto path = [&](const char *out, const char *run) {
        return out[0] == '/' ? std::string(out) : folder + "/" + run + "." + out;
    };
    run_result got[2];
    for (int held = 0; held < 2; held++) {
        const char *run = held ? "held" : "streamed";
        std::vector<std::string> args = options;
        if (held)
            args.push_back("--no-stream");
        for (const std::string &a : {fam, pop, rsqr, folder + "/" + c.params, path(c.prob, run), path(c.dose, run)})
            args.push_back(a);
        run_limits how;
        if (blocks > 0 && !held) {
            how.program = RUN_UNDER_BIN;
            args.insert(args.begin(), {"--blocks", std::to_string(blocks), ""});
        }
        got[held] = run_tool(args, piped, how);
        // run_under's own last line of standard error, its figures.
        if (!how.program.empty() && !got[held].err.empty())
            got[held].err.erase(got[held].err.rfind('\n', got[held].err.size() - 2) + 1);
        EXPECT_EQ(got[held].err, "") << run;
    }
    if (!c.piped_says.empty()) {
        // The held run says what the input is, or holds what a stream cannot write; the stream
        // stops.
        EXPECT_EQ(got[0].status, 1);
        // The SNPs before the block it stops in follow the blocks.
        auto blocks_apart = [&](std::string s) {
            const std::string lead = "stops after SNP ";
            if (size_t at = s.find(lead); blocks > 0 && at != std::string::npos)
                s.replace(at + lead.size(), s.find(' ', at + lead.size()) - at - lead.size(), "N");
            return s;
        };
        EXPECT_EQ(blocks_apart(got[0].out), blocks_apart(c.piped_says));
        for (const char *out : {c.prob, c.dose}) {
            if (out[0] != '/') {
                EXPECT_EQ(std::filesystem::file_size(path(out, "streamed")), 0u) << out;
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return;
    }
    // The console names the outputs, whose names differ by their run.
    EXPECT_EQ(got[0].status, got[1].status);
    std::string console = got[0].out;
    for (size_t at; (at = console.find("/streamed.")) != std::string::npos;)
        console.replace(at, 10, "/held.");
    std::string held = got[1].out;
    if (!c.held_why.empty()) {
        // Said after the report lines, where the held run has them.
        std::string why = c.held_why;
        if (size_t at = why.find("{pop}"); at != std::string::npos)
            why.replace(at, 5, pop);
        size_t after = 0;
        for (int l = 0; l < 3 && after != std::string::npos; l++)
            after = held.find('\n', after) + 1;
        ASSERT_NE(after, 0u);
        held.insert(after, "Held in memory: " + why + "\n");
    }
    EXPECT_EQ(console, held);
    if (!c.held_says.empty()) {
        EXPECT_TRUE(got[1].out.ends_with(c.held_says)) << got[1].out;
    }
    for (const char *out : {c.prob, c.dose}) {
        if (out[0] == '/')
            continue;
        std::string s = path(out, "streamed"), h = path(out, "held");
        std::string s_bytes, h_bytes;
        ASSERT_TRUE(read_file(s, &s_bytes));
        ASSERT_TRUE(read_file(h, &h_bytes));
        EXPECT_EQ(s_bytes.empty(), h_bytes.empty()) << out;
        if (!h_bytes.empty()) {
            EXPECT_TRUE(readable(s) == readable(h)) << out;
        }
        EXPECT_EQ(exists(s + ".csi"), exists(h + ".csi")) << out;
        if (exists(s + ".csi")) {
            // The index of the streamed output, against the one bcftools makes of it.
            std::string copy = folder + "/copy" + (strstr(out, ".bcf") ? ".bcf" : ".vcf.gz"), ours, theirs;
            std::filesystem::copy_file(s, copy, std::filesystem::copy_options::overwrite_existing);
            shell("bcftools index -f " + copy, &st, &err);
            ASSERT_EQ(st, 0) << err;
            ASSERT_TRUE(read_file(s + ".csi", &ours));
            ASSERT_TRUE(read_file(copy + ".csi", &theirs));
            EXPECT_TRUE(ours == theirs) << out;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

TEST_P(stream_run, same_as_held) { same_as_held(GetParam(), 0); }

// Blocks of 7 SNPs: every border between two blocks, a block's carried state and the reading on to
// the tables' ends, many times over.
TEST_P(stream_run, same_as_held_in_blocks_of_seven) { same_as_held(GetParam(), 7); }

INSTANTIATE_TEST_SUITE_P(stream, stream_run, testing::ValuesIn(stream_cases()),
                         [](const testing::TestParamInfo<stream_case> &p) { return p.param.name; });

}  // namespace

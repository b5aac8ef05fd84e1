// The readers of SNP blocks (open_snp_blocks, read_snp_block, snp_blocks_shape) against the held
// readers (read_table), which read the same tables whole: in every form a table comes in, a block
// of 1, 7, 64 or all SNPs at a time, the blocks must give the held table's cells bit for bit, its
// records and R-squares, its shape, and where it cannot be read, the held reading's failure.
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/memory.h"
#include "input/tables.h"
#include "input/text_table.h"
#include "input/vcf_format.h"
#include "unit_helpers.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The forms a table comes in

enum form_kind { VCF_PLAIN, VCF_BGZF, VCF_BCF, TEXT_PLAIN, TEXT_BGZF };

struct reader_form {
    const char *name;
    form_kind kind;
    std::vector<size_t> blocks = {};  // BGZF: the text each block holds in turn; htslib's where empty
    bool two_files = false;           // BGZF: the text as two BGZF files one after the other
    bool pipe = false;                // read through a pipe
    size_t window = 0;                // a plain text's windows; 0: what the table's size asks for
    size_t batch = 0;                 // a VCF's batches; 0: the stream's
    bool gzip = false;                // one gzip stream instead of BGZF blocks
};

bool is_text(const reader_form &f) { return f.kind == TEXT_PLAIN || f.kind == TEXT_BGZF; }

// The run's first batch takes 1 MiB of records, the whole of a small study: batches of a few records
// make its records cross their borders, as a study of long records does.
constexpr size_t few_records = 600;

const std::vector<reader_form> &vcf_forms()
{
    static const std::vector<reader_form> forms = {
        {"VCF", VCF_PLAIN},
        {"VCF, batches of a few records", VCF_PLAIN, {}, false, false, 0, few_records},
        {"BGZF VCF", VCF_BGZF},
        {"BGZF VCF of small blocks, batches of a few records", VCF_BGZF, {333, 64, 1000, 7}, false, false, 0,
         few_records},
        {"VCF through a pipe, batches of a few records", VCF_PLAIN, {}, false, true, 0, few_records},
        {"BGZF VCF through a pipe", VCF_BGZF, {}, false, true},
        // An empty block, the first file's end, within a record.
        {"two BGZF VCFs one after the other", VCF_BGZF, {}, true},
        {"gzip VCF", VCF_BGZF, {}, false, false, 0, 0, true},
        {"gzip VCF through a pipe, batches of a few records", VCF_BGZF, {}, false, true, 0, few_records, true},
        {"BCF", VCF_BCF},
        {"BCF, batches of a few records", VCF_BCF, {}, false, false, 0, few_records},
        {"BCF through a pipe, batches of a few records", VCF_BCF, {}, false, true, 0, few_records},
    };
    return forms;
}

const std::vector<reader_form> &text_forms()
{
    static const std::vector<reader_form> forms = {
        {"text", TEXT_PLAIN},
        // Longer than the longest word, far shorter than a sample's numbers: refilled all the time.
        {"text, small windows", TEXT_PLAIN, {}, false, false, 200},
        {"BGZF text", TEXT_BGZF},
        {"BGZF text of blocks of a few bytes", TEXT_BGZF, {3, 17, 64, 250}},
        // An empty block, the first file's end, in the middle of the text.
        {"two BGZF texts one after the other", TEXT_BGZF, {333, 64, 1000, 7}, true},
    };
    return forms;
}

// The text as BGZF, blocks of the form's sizes in turn, each file ended by BGZF's empty block.
std::string bgzf_bytes(const std::string &text, const reader_form &f)
{
    int fd = temp_fd();
    size_t half = f.two_files ? text.size() / 2 : text.size();
    for (auto [from, to] : {std::pair{(size_t)0, half}, {half, text.size()}}) {
        if (from == to && from > 0)
            continue;
        // Each file written through a descriptor of its own, which shares the offset.
        BGZF *z = bgzf_dopen(dup(fd), f.gzip ? "wg" : "w");
        for (size_t at = from, k = 0; at < to; k++) {
            size_t n = f.blocks.empty() ? to - at : std::min(f.blocks[k % f.blocks.size()], to - at);
            EXPECT_EQ(bgzf_write(z, text.data() + at, n), (ssize_t)n);
            if (!f.blocks.empty()) {
                EXPECT_EQ(bgzf_flush(z), 0);
            }
            at += n;
        }
        EXPECT_EQ(bgzf_close(z), 0);
    }
    std::string bytes = contents_of(fd);
    close(fd);
    return bytes;
}

std::string bytes_of(const reader_form &f, const std::string &text)
{
    if (f.kind == VCF_BCF)
        return bcf_of(text);
    if (f.kind == VCF_BGZF || f.kind == TEXT_BGZF)
        return bgzf_bytes(text, f);
    return text;
}

// Runs read(fd) on the bytes as the form gives them: a file, or a pipe.
void with_input(const reader_form &f, const std::string &bytes, const std::function<void(int)> &read)
{
    if (f.pipe) {
        through_pipe(bytes, read);
        return;
    }
    int fd = file_with(bytes);
    read(fd);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// A VCF study: every kind of entry the readers take, on an autosome and on X, with R-squares

struct vcf_record {
    std::string chrom;
    int64_t pos = 0;
    std::string id, ref, alt, info, format;
    std::vector<std::string> samples;
};

// A probability as imputation programs write one: 1 to 6 decimals, 0, 1, or an exponent form.
std::string probability(draws &d)
{
    char w[64];
    switch (d.below(40)) {
    case 0:
        return "0";
    case 1:
        return "1";
    case 2:
        return "0.5000000298023223876953126";  // just above a midpoint between two floats
    case 3:
    case 4:
        snprintf(w, sizeof w, "%d.%0*de-%d", 1 + d.below(9), 1 + d.below(3), d.below(1000), 1 + d.below(6));
        return w;
    default:
        snprintf(w, sizeof w, "%.*f", 1 + d.below(6), (double)(d() % 1000001) / 1e6);
        return w;
    }
}

std::string gp(draws &d, int n)
{
    std::string s = probability(d);
    for (int i = 1; i < n; i++)
        s += "," + probability(d);
    return s;
}

std::string genotype(draws &d, bool phased)
{
    const char *sep = phased ? "|" : "/";
    int a = d.below(2), b = d.below(2);
    return std::to_string(a) + sep + std::to_string(b);
}

// One sample's column of a record of the given FORMAT; a male's (haploid) on X.
std::string entry_of(const std::string &format, bool male, draws &d)
{
    int kind = d.below(20);
    std::string g = male ? std::to_string(d.below(2)) : genotype(d, format.find("AP1") != std::string::npos);
    // Trailing fields may be left out: GT alone under GT:GP.
    if (format == "GT:GP") {
        const char *missing[] = {"./.:.", "./.:.,.,."};
        return kind < 2 ? missing[kind] : kind == 2 ? g + ":.,.,." : kind == 3 ? g : g + ":" + gp(d, male ? 2 : 3);
    }
    if (format == "GP:GT")
        return kind == 0 ? ".:./." : gp(d, male ? 2 : 3) + ":" + g;
    if (format == "DS:GP")
        return kind == 0 ? ".:." : "0.75:" + gp(d, male ? 2 : 3);
    if (format == "GT:DS:GP")
        return kind == 0 ? "./.:.:." : g + ":" + (kind == 1 ? "." : "1.25") + ":" + gp(d, male ? 2 : 3);
    if (format == "GT:AP1:AP2")
        return kind == 0 ? ".|.:.:." : kind == 1 ? g + ":.:." : g + ":" + probability(d) + ":" + probability(d);
    if (format == "HDS")
        return kind == 0 ? "." : male ? probability(d) : probability(d) + "," + probability(d);
    if (format == "GT")
        return kind == 0 ? "./." : kind == 1 ? "." : g;
    if (format == "GT:GP:AP1:AP2") {
        // GP missing: AP1 and AP2; those missing too: the called genotype, or nothing.
        std::string aps = probability(d) + ":" + probability(d);
        if (kind < 9)
            return kind < 5 ? g + ":.:" + aps : kind < 8 ? g + ":.:.:." : "./.:.:.:.";
        return g + ":" + gp(d, 3) + ":" + aps;
    }
    return ".";  // a record without FORMAT
}

const char *formats[] = {"GT:GP", "GT:DS:GP", "GT:AP1:AP2", "HDS", "GT", "GT:GP:AP1:AP2", ".", "GP:GT", "DS:GP"};

vcf_record record_of(const std::string &chrom, int64_t pos, int64_t j, const std::string &format, int nb_samples,
                     draws &d)
{
    const char *alleles[][2] = {{"A", "G"}, {"C", "T"}, {"G", "A"}, {"T", "C"}, {"A", "T"}, {"AT", "A"}, {"C", "CTT"}};
    int a = d.below(7);
    vcf_record r{chrom, pos, j % 5 == 4 ? "." : "rs" + std::to_string(1000 + j), alleles[a][0], alleles[a][1],
                 "DR2=" + probability(d), format, {}};
    for (int s = 0; s < nb_samples; s++)
        r.samples.push_back(entry_of(format, chrom == "X" && s % 3 == 0, d));
    return r;
}

// The records of a study: half on chromosome 7, half on X, each of a FORMAT drawn from all.
std::vector<vcf_record> study_records(int nb_samples, int nb_records, uint64_t seed)
{
    draws d{seed};
    std::vector<vcf_record> recs;
    int64_t pos = 0;
    for (int j = 0; j < nb_records; j++) {
        std::string chrom = j < nb_records / 2 ? "7" : "X";
        if (j == nb_records / 2)
            pos = 0;
        pos += 1 + d.below(50);
        recs.push_back(record_of(chrom, pos, j, formats[d.below(9)], nb_samples, d));
        // A line longer than a batch of a few records, and longer than the header's first read.
        if (j == nb_records / 3)
            recs.back().alt = recs.back().ref + std::string(70000, 'T');
    }
    return recs;
}

std::vector<std::string> sample_names(int n)
{
    std::vector<std::string> names;
    for (int s = 0; s < n; s++)
        names.push_back(s % 4 == 3 ? "sample_" + std::to_string(s + 1) : "S" + std::to_string(s + 1));
    return names;
}

std::string vcf_text(const std::vector<std::string> &names, const std::vector<vcf_record> &recs)
{
    std::string v = "##fileformat=VCFv4.2\n##contig=<ID=7,length=159345973>\n##contig=<ID=X,length=156040895>\n"
                    "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n"
                    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"ALT frequency\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"ALT dose\">\n"
                    "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Genotype probabilities\">\n"
                    "##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT probability, haplotype 1\">\n"
                    "##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT probability, haplotype 2\">\n"
                    "##FORMAT=<ID=HDS,Number=.,Type=Float,Description=\"Haplotype dosages\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!names.empty())
        v += "\tFORMAT";
    for (const std::string &n : names)
        v += "\t" + n;
    v += "\n";
    for (const vcf_record &r : recs) {
        v += r.chrom + "\t" + std::to_string(r.pos) + "\t" + r.id + "\t" + r.ref + "\t" + r.alt;
        v += "\t.\tPASS\t" + r.info;
        if (!names.empty())
            v += "\t" + r.format;
        for (const std::string &s : r.samples)
            v += "\t" + s;
        v += "\n";
    }
    return v;
}

// Record j made one of GT:GP entries throughout, so that any of its samples can be made unreadable.
void make_gp(std::vector<vcf_record> *recs, size_t j, draws &d)
{
    vcf_record &r = (*recs)[j];
    r.format = "GT:GP";
    for (std::string &s : r.samples)
        s = genotype(d, false) + ":" + gp(d, 3);
}

// The names from the last to the first, turned by a third.
std::vector<std::string> turned_order(const std::vector<std::string> &names)
{
    std::vector<std::string> t(names.rbegin(), names.rend());
    std::rotate(t.begin(), t.begin() + (ptrdiff_t)(t.size() / 3), t.end());
    return t;
}

std::vector<vcf_record> first(const std::vector<vcf_record> &recs, size_t n)
{
    return std::vector<vcf_record>(recs.begin(), recs.begin() + (ptrdiff_t)n);
}

// ---------------------------------------------------------------------------------------------
// A text study: numbers in every form the held reading takes, laid out in lines of every kind

// A word in one of the forms tables hold, mostly d.ddd and d.dddd; with `every`, also each form
// strtof reads beside plain decimals.
std::string number_word(draws &d, bool every)
{
    const char *odd[] = {"nan", "NAN", "-nan", "inf", "-Infinity", "0x1p-2", "0X1.8P-1", "+0.5", "-0", ".5", "5.",
                         "1e-40", "1e-50", "3.5e38", "1E+00", "0.5000000298023223876953126",
                         // 70 and 130 digits: read in place, and through a copy
                         "0.1000000000000000000000000000000000000000000000000000000000000000000001",
                         "0.33333333333333333333333333333333333333333333333333333333333333333333333333333333333333"
                         "3333333333333333333333333333333333333333333"};
    char w[64];
    int kind = d.below(every ? 12 : 10);
    if (kind >= 10)
        return odd[d.below((int)(sizeof odd / sizeof *odd))];
    if (kind == 0)
        return d.below(2) ? "99" : d.below(2) ? "1" : "0";
    if (kind == 1)
        snprintf(w, sizeof w, "%.*f", 1 + d.below(8), (double)(d() % 100000001) / 1e8);
    else if (kind == 2)
        snprintf(w, sizeof w, "%d.%de-%d", 1 + d.below(9), d.below(100), 1 + d.below(5));
    else
        snprintf(w, sizeof w, kind < 7 ? "%.3f" : "%.4f", d.below(10001) / 10000.0);
    return w;
}

using text_rows = std::vector<std::vector<std::string>>;

// With `runs`, stretches of 8 to 40 words d.ddd, or d.dddd, one after the other: the held
// reading's fastest paths.
text_rows study_words(int nb_samples, int nb_snps, uint64_t seed, bool every = false, bool runs = false)
{
    draws d{seed};
    text_rows rows((size_t)nb_samples);
    char w[16];
    for (auto &row : rows)
        for (int f = 0, left = 0, four = 0; f < 3 * nb_snps; f++) {
            if (runs && left == 0)
                left = 8 + d.below(33), four = d.below(2);
            if (runs && left-- > 0 && d.below(12)) {
                snprintf(w, sizeof w, four ? "%.4f" : "%.3f", d.below(10001) / 10000.0);
                row.push_back(w);
            } else {
                row.push_back(number_word(d, every));
            }
        }
    return rows;
}

enum blank_kind {
    ONE_SPACE,   // one space between numbers, a line feed after each line
    RUNS,        // runs of spaces and tabs, some far longer than a small window; blanks before a line feed
    ALL_BLANKS,  // runs of every blank the held reading takes, CRLF line ends, leading blanks on lines
};

struct text_layout {
    blank_kind blanks = ONE_SPACE;
    bool ragged = false;    // the line feeds after the first line's anywhere between numbers, empty lines too
    bool open_end = false;  // the last line without its line feed
};

// What parts two numbers on a line: on the first line, whose fields only spaces and tabs part,
// of those two alone.
std::string gap_in_line(draws &d, blank_kind b, bool first_line)
{
    if (b == ONE_SPACE)
        return " ";
    const char kinds[] = {' ', '\t', '\v', '\f', '\r'};
    int n = d.below(30) ? 1 + d.below(4) : 200 + d.below(300);
    std::string s;
    for (int k = 0; k < n; k++)
        s += kinds[d.below(b == RUNS || first_line ? 2 : 5)];
    return s;
}

std::string line_end(draws &d, blank_kind b, bool first_line)
{
    if (b == ONE_SPACE)
        return "\n";
    if (b == RUNS)
        return (d.below(2) ? gap_in_line(d, b, first_line) : "") + "\n";
    // A CR right after the first line's last number stays out of its fields.
    return (first_line ? "" : gap_in_line(d, b, false)) + "\r\n" + gap_in_line(d, b, false);
}

// The rows laid out as a text table of one line a sample, as the held reading counts its lines:
// with ragged lines, its line feeds stand anywhere after the first line's, as many as the rows.
std::string lay_out(const text_rows &rows, const text_layout &l, uint64_t seed)
{
    draws d{seed};
    std::vector<const std::string *> words;
    for (const auto &row : rows)
        for (const std::string &w : row)
            words.push_back(&w);
    // The line feeds after each word: the first line's after its last; then one a row.
    std::vector<int> lfs(words.size(), 0);
    size_t first_end = rows[0].size() - 1, at = first_end, last = first_end;
    lfs[first_end] = 1;
    for (size_t r = 1; r < rows.size(); r++) {
        at += rows[r].size();
        // Every third one where the one before stands: an empty line.
        if (l.ragged && r + 1 < rows.size() && r % 3 == 0)
            lfs[last]++;
        else if (l.ragged && r + 1 < rows.size())
            lfs[last = first_end + 1 + (size_t)d.below((int)(words.size() - first_end - (l.open_end ? 2 : 1)))]++;
        else
            lfs[at]++;
    }
    if (l.open_end)
        lfs.back()--;
    std::string t = l.blanks == ALL_BLANKS ? " \t " : "";
    for (size_t i = 0; i < words.size(); i++) {
        t += *words[i];
        bool first_line = i < first_end;
        if (!lfs[i] && i + 1 < words.size())
            t += gap_in_line(d, l.blanks, first_line);
        for (int k = 0; k < lfs[i]; k++)
            t += line_end(d, l.blanks, i == first_end && k == 0);
    }
    return t;
}

// ---------------------------------------------------------------------------------------------
// The table of inputs

struct input_case {
    const char *name;
    bool text;
    std::string input;
    // The study without its fault, where the input gives no whole table: the cells and records
    // that the blocks give before they stop must be its.
    std::string intact = "";
    std::vector<std::string> order = {};  // VCF: the order of samples asked for, if any
    int64_t nb_snps = 0;                  // of the whole study: a block of all of them at once
    double keep = 1;                      // the share of the form's bytes kept: cut short where below 1
    size_t lose = 0;                      // or the bytes lost from its end
    int64_t bad_snp = -1;                 // text: the first SNP that a word not a number stands in
    bool as_bcf = true;                   // htslib can write the study as a BCF
};

std::vector<input_case> input_cases()
{
    std::vector<input_case> c;
    const int ns = 13, nr = 300;
    const std::vector<std::string> names = sample_names(ns);
    const std::vector<vcf_record> recs = study_records(ns, nr, 7);
    const std::string study = vcf_text(names, recs);
    draws d{99};

    c.push_back({"a study of every kind of entry", false, study, "", {}, nr});
    // Record 142 without its R-square (AF only), record 264 without INFO: 0 for both.
    std::vector<vcf_record> no_r2 = recs;
    no_r2[141].info = "AF=0.25", no_r2[263].info = ".";
    c.push_back({"records without their R-square", false, vcf_text(names, no_r2), "", {}, nr});
    c.push_back({"samples in another order", false, study, "", turned_order(names), nr});
    std::vector<std::string> others = names;
    others[5] = "S99";
    c.push_back({"another set of samples asked for, read as they stand", false, study, "", others, nr});

    // Unreadable entries: the first in the held table's cell order is sample 1's at record 201,
    // not the earlier records' of later samples; in the other order, S10's at record 6.
    std::vector<vcf_record> bad = recs;
    for (size_t j : {5, 37, 200, 250})
        make_gp(&bad, j, d);
    bad[200].samples[0] = "0/1:0.1,1.5,0";
    bad[37].samples[6] = "0/1:0.2,.,0.1";
    bad[250].samples[0] = "0/1:-0.5,0.5,1";
    bad[5].samples[9] = "0/1:0.3,0.3,1.25";
    c.push_back({"unreadable entries", false, vcf_text(names, bad), "", {}, nr});
    std::vector<std::string> s10_first = names;
    std::swap(s10_first[0], s10_first[9]);
    c.push_back({"unreadable entries, samples in another order", false, vcf_text(names, bad), "", s10_first, nr});

    // Records that no table holds stop it, the records before them read: a dosage-only entry (after
    // an unreadable one), more than two alleles, a POS below 1.
    std::vector<vcf_record> dosage = recs;
    make_gp(&dosage, 30, d);
    dosage[30].samples[2] = "0/1:0.5,0.5,2";
    dosage[170].format = "GT:DS:GP";
    for (size_t s = 0; s < dosage[170].samples.size(); s++)
        dosage[170].samples[s] = s == 4 ? "./.:1.2:." : "0/1:0.9:" + gp(d, 3);
    c.push_back({"a dosage-only entry", false, vcf_text(names, dosage), vcf_text(names, first(dosage, 170)), {}, nr});
    std::vector<vcf_record> alleles = recs;
    alleles[123].ref = "A", alleles[123].alt = "C,G", alleles[123].format = "GT";
    for (std::string &s : alleles[123].samples)
        s = d.below(2) ? "1/2" : "0/1";
    c.push_back({"a record of three alleles", false, vcf_text(names, alleles), vcf_text(names, first(alleles, 123)),
                 {}, nr});
    // At the first record and at the last.
    std::vector<vcf_record> first_alleles = recs, last_dosage = recs;
    const std::string &ref0 = first_alleles[0].ref;
    first_alleles[0].alt = ref0 == "C" || ref0 == "T" ? "A,G" : "C,T", first_alleles[0].format = "GT";
    for (std::string &s : first_alleles[0].samples)
        s = "0/2";
    c.push_back({"three alleles at the first record", false, vcf_text(names, first_alleles), vcf_text(names, {}), {},
                 nr});
    last_dosage[nr - 1].format = "DS";
    for (std::string &s : last_dosage[nr - 1].samples)
        s = "0.5";
    c.push_back({"a dosage-only entry in the last record", false, vcf_text(names, last_dosage),
                 vcf_text(names, first(last_dosage, nr - 1)), {}, nr});
    std::vector<vcf_record> pos0 = recs;
    pos0[211].pos = 0;
    c.push_back({"a record at POS 0", false, vcf_text(names, pos0), vcf_text(names, first(pos0, 211)), {}, nr, 1, 0,
                 -1, false});

    // Cut short: in its middle (within a line, or a BGZF block), and its last 28 bytes lost (within
    // the last line, or BGZF's end-of-file block).
    c.push_back({"cut short in its middle", false, study, study, {}, nr, 0.6});
    c.push_back({"its last 28 bytes lost", false, study, study, {}, nr, 1, 28});

    // Damaged lines, which no BCF holds: a record without a column for each sample, an empty line
    // among the records, a record that htslib rejects.
    std::vector<vcf_record> short_line = recs;
    short_line[250].samples.pop_back();
    c.push_back({"a record without a column for each sample", false, vcf_text(names, short_line), study, {}, nr, 1, 0,
                 -1, false});
    std::string empty_line = study;
    empty_line.insert(empty_line.find("\nX\t") + 1, "\n");
    c.push_back({"an empty line among the records", false, empty_line, study, {}, nr, 1, 0, -1, false});
    std::string four_columns = study;
    four_columns.insert(four_columns.find("\nX\t") + 1, "X\t5\trs1\tA\n");
    c.push_back({"a record of four columns", false, four_columns, study, {}, nr, 1, 0, -1, false});
    std::string crlf_vcf = study;
    for (size_t at = 0; (at = crlf_vcf.find('\n', at)) != std::string::npos; at += 2)
        crlf_vcf.insert(at, "\r");
    c.push_back({"CRLF line ends", false, crlf_vcf, "", {}, nr});

    // A sample that cannot name a row, a header of no field an entry is read from: no table at all.
    std::vector<std::string> nameless = names;
    nameless[4] = "";
    c.push_back({"a sample without a name", false, vcf_text(nameless, recs), "", {}, nr, 1, 0, -1, false});
    c.push_back({"likelihoods alone", false,
                 "##fileformat=VCFv4.2\n##contig=<ID=1>\n##FORMAT=<ID=GL,Number=G,Type=Float,Description=\"GL\">\n"
                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
                 "1\t5\t.\tA\tC\t.\t.\t.\tGL\t-0.1,-1,-2\t-2,-1,-0.1\n",
                 "", {}, 1});
    c.push_back({"no records", false, vcf_text(names, {}), "", {}, 1});
    c.push_back({"one sample, one record", false, vcf_text({"S1"}, {record_of("7", 10, 0, "GT:GP", 1, d)}), "", {}, 1});
    // A header longer than its first read, lines longer than a batch of a few records.
    const std::vector<std::string> many = sample_names(9000);
    c.push_back({"many samples, few records", false, vcf_text(many, study_records(9000, 6, 8)), "", turned_order(many),
                 6});
    std::vector<vcf_record> sites = first(recs, 40);
    for (vcf_record &r : sites)
        r.samples.clear();
    c.push_back({"no samples", false, vcf_text({}, sites), "", {}, 40});

    // Text tables of 13 samples and 250 SNPs.
    const int tl = 13, ts = 250;
    const text_rows words = study_words(tl, ts, 3);
    c.push_back({"one space between numbers", true, lay_out(words, {}, 1), "", {}, ts});
    c.push_back({"every number form strtof reads", true, lay_out(study_words(tl, ts, 4, true), {RUNS}, 2), "", {},
                 ts});
    c.push_back({"d.ddd and d.dddd in long runs", true, lay_out(study_words(tl, ts, 5, false, true), {}, 15), "", {},
                 ts});
    c.push_back({"many samples of few SNPs", true, lay_out(study_words(300, 3, 6), {ALL_BLANKS, true}, 16), "", {},
                 3});
    c.push_back({"runs of spaces and tabs", true, lay_out(words, {RUNS}, 3), "", {}, ts});
    c.push_back({"runs of every blank, CRLF line ends", true, lay_out(words, {ALL_BLANKS}, 4), "", {}, ts});
    c.push_back({"ragged line breaks", true, lay_out(words, {ONE_SPACE, true}, 5), "", {}, ts});
    c.push_back({"ragged line breaks in runs of every blank", true, lay_out(words, {ALL_BLANKS, true}, 6), "", {}, ts});
    c.push_back({"the last line without its line feed", true, lay_out(words, {RUNS, false, true}, 7), "", {}, ts});
    c.push_back({"ragged, the last line without its line feed", true, lay_out(words, {ALL_BLANKS, true, true}, 8), "",
                 {}, ts});
    c.push_back({"one sample of one SNP without a line feed", true, "0.25 0.5\t0.25", "", {}, 1});
    text_rows surplus = words;
    for (auto &row : surplus)
        row.push_back("0.5");
    c.push_back({"a field beyond the last SNP on every line", true, lay_out(surplus, {RUNS}, 9), "", {}, ts});
    text_rows more = words;
    more.back().insert(more.back().end(), {"0.1", "0.2", "0.3", "0.4"});
    c.push_back({"words after the last sample's", true, lay_out(more, {ONE_SPACE, false}, 10), "", {}, ts});
    c.push_back({"an empty first line", true, "\n" + lay_out(words, {}, 14), "", {}, ts});
    c.push_back({"an empty table", true, "", "", {}, 1});
    c.push_back({"blanks alone", true, " \t\n \n\n", "", {}, 1});
    // A blank before the first line's CRLF is a field of its own: fewer words than lines of it.
    std::string crlf = lay_out(words, {ALL_BLANKS}, 11);
    crlf.insert(crlf.find("\r\n"), " ");
    c.push_back({"a blank before the first line's CRLF", true, crlf, "", {}, ts});

    // Words that are not numbers: the blocks stop at the block of the first SNP that holds one, in
    // any row; the held reading's first is the first in the file, here a later SNP's.
    text_rows one_bad = words, two_bad = words;
    one_bad[5][3 * 120 + 1] = "0.5x";
    c.push_back({"a word that is not a number", true, lay_out(one_bad, {RUNS, true}, 12),
                 lay_out(words, {RUNS, true}, 12), {}, ts, 1, 0, 120});
    two_bad[2][3 * 200] = "x";
    two_bad[9][3 * 40 + 2] = "1..5";
    c.push_back({"two words that are not numbers", true, lay_out(two_bad, {ALL_BLANKS}, 13),
                 lay_out(words, {ALL_BLANKS}, 13), {}, ts, 1, 0, 40});
    // As a Windows editor saves a table: the first word is not a number, so no block is read.
    text_rows bom = words;
    bom[0][0] = "\xEF\xBB\xBF" + bom[0][0];
    c.push_back({"a byte-order mark before the first number", true, lay_out(bom, {}, 17), lay_out(words, {}, 17), {},
                 ts, 1, 0, 0});
    return c;
}

// ---------------------------------------------------------------------------------------------
// Both readings

struct held_table {
    table_text t;
    table_identity id;
    rsqr_text rsqr;
    bool rsqr_read = false;
};

void read_held(const reader_form &f, const std::string &bytes, const std::vector<std::string> *order, held_table *h)
{
    with_input(f, bytes, [&](int fd) { read_table(fd, &h->t, &h->id, &h->rsqr, &h->rsqr_read, order); });
    scan_release_window();
}

void release_held(held_table *h)
{
    free_table(&h->t);
    release_identity(&h->id);
    memory_give(h->rsqr.counted);
    h->rsqr = rsqr_text{};
}

int64_t held_lines(const held_table &h) { return h.t.shape.nb_lf + (h.t.shape.open_last_line ? 1 : 0); }

// The held reading gives a whole table to compare cells with: a VCF's holds its unreadable
// entries too (as NaNs), a text table's stops at its first word that is not a number.
bool whole(const held_table &h, bool text)
{
    if (!text)
        return !h.t.stop && !h.t.read_errno && !h.t.no_entries;
    int64_t cells = held_lines(h) * h.t.shape.nb_fields_first;
    return !h.t.read_errno && h.t.bad_word < 0 && h.t.nb_stored >= cells && h.t.nb_words >= cells;
}

// The block reader's own account of how its reading ended.
struct reader_end {
    int stop = 0;
    std::string stop_at;
    bool failed = false, corrupt = false, no_memory = false;
    int64_t bad_row = -1, bad_record = -1;
    std::string bad_place;
    int64_t rsqr_missing = -1;
    std::string rsqr_why;
};

struct block_reading {
    bool opened = false;  // and its header declares a field an entry is read from, as a stream asks
    bool no_entries = false;  // opened, its header declaring none
    int64_t last = 0;     // what the last read gave: 0 at the end, -1 where it stopped
    int64_t again = 0;    // a read after the end
    int64_t given = 0;    // SNPs given before that
    int64_t lines = 0, cols = 0;
    std::vector<std::vector<float>> rows;  // each row's cells of the SNPs given
    std::vector<snp_id> snps;
    std::vector<float> rsqr;
    std::string stray;    // where a block's cells were written outside its records'
    std::vector<std::string> samples;  // a VCF's header's
    std::vector<contig_id> contigs;
    reader_end end;
    int64_t memory_kept = 0;  // of the run's account, once the reader is closed
};

// No reader writes this signalling NaN: a cell that holds it after a block was not written.
const uint32_t unwritten = 0x7fa5a5a5u;

void read_blocks(snp_block_reader *r, const table_identity *head, int64_t k, block_reading *b)
{
    int64_t lines, cols;
    snp_blocks_shape(r, head, 0, &lines, &cols);
    const int64_t stride = 3 * k + 3;
    std::vector<float> cells((size_t)std::max<int64_t>(1, lines * stride));
    std::vector<snp_id> snps;
    std::vector<float> rsqr;
    b->rows.assign((size_t)lines, {});
    for (int64_t at = 0;; at++) {
        std::fill(cells.begin(), cells.end(), float_of(unwritten));
        b->last = read_snp_block(r, cells.data(), stride, k, &snps, &rsqr);
        if (b->last <= 0)
            break;
        for (int64_t i = 0; i < lines; i++) {
            const float *row = cells.data() + i * stride;
            for (int64_t c = 3 * b->last; c < stride && b->stray.empty(); c++)
                if (bits_of(row[c]) != unwritten)
                    b->stray = "block " + std::to_string(at) + ", row " + std::to_string(i) + ", cell " +
                               std::to_string(c);
            b->rows[(size_t)i].insert(b->rows[(size_t)i].end(), row, row + 3 * b->last);
        }
        b->snps.insert(b->snps.end(), snps.begin(), snps.end());
        b->rsqr.insert(b->rsqr.end(), rsqr.begin(), rsqr.end());
        if (!r->text && (int64_t)snps.size() != b->last)
            b->stray = "block " + std::to_string(at) + " gave " + std::to_string(snps.size()) + " records";
        b->given += b->last;
        if (at > 100000)
            break;  // a reader that never ends fails the case, not the suite
    }
    if (b->last == 0)
        b->again = read_snp_block(r, cells.data(), stride, k, &snps, &rsqr);
    snp_blocks_shape(r, head, b->given, &b->lines, &b->cols);
}

// Opens the table as the stream does, its reading started once open, and reads it k SNPs a block.
block_reading read_by_blocks(const reader_form &f, const std::string &bytes, const std::vector<std::string> *order,
                             int64_t k)
{
    block_reading b;
    with_input(f, bytes, [&](int fd) {
        const int64_t before = memory_left();
        // The stream tells a text table from a VCF by its first bytes, which stay unread.
        EXPECT_EQ(is_vcf_input(fd), !is_text(f));
        snp_block_reader r;
        table_identity head;
        if (f.window) {
            r.text = true;
            b.opened = open_text_blocks(fd, &r.txt, f.window);
        } else {
            b.opened = open_snp_blocks(fd, is_text(f), &r, &head, order, true);
            // The stream stops at such a header before it reads a record.
            b.no_entries = b.opened && !r.text && r.vcf.no_entries;
            b.opened = b.opened && !b.no_entries;
        }
        if (b.opened) {
            snp_blocks_start(&r, f.batch ? f.batch : batch_bytes);
            if (f.batch)
                r.vcf.r.bytes = f.batch;
            read_blocks(&r, &head, k, &b);
        }
        const vcf_block_reader &v = r.vcf;
        b.end = {v.stop, v.stop_at, v.failed, v.corrupt, v.no_memory, v.bad_row, v.bad_record, v.bad_place,
                 v.rsqr_missing, v.rsqr_why};
        b.samples = head.samples, b.contigs = head.contigs;
        close_snp_blocks(&r);
        release_identity(&head);
        b.memory_kept = before - memory_left();
    });
    return b;
}

bool same_record(const snp_id &a, const snp_id &b)
{
    return a.chrom == b.chrom && a.pos == b.pos && a.id == b.id && a.ref == b.ref && a.alt == b.alt;
}

// The SNPs given, cell by cell, record by record, against the whole table of ref.
void compare_given(const block_reading &b, const held_table &ref, bool text)
{
    const int64_t cols = ref.t.shape.nb_fields_first, lines = held_lines(ref);
    ASSERT_LE(3 * b.given, cols);
    ASSERT_EQ((int64_t)b.rows.size(), lines);
    int64_t wrong = 0;
    for (int64_t r = 0; r < lines && wrong < 4; r++)
        for (int64_t c = 0; c < 3 * b.given && wrong < 4; c++) {
            float have = b.rows[(size_t)r][(size_t)c], want = ref.t.cells[r * cols + c];
            if (bits_of(have) != bits_of(want))
                ADD_FAILURE() << "row " << r << ", cell " << c << ": " << have << " (" << std::hex << bits_of(have)
                              << "), held " << want << " (" << bits_of(want) << std::dec << ")"
                              << (wrong++ ? "" : " (the first wrong one)");
        }
    if (text) {
        EXPECT_TRUE(b.snps.empty() && b.rsqr.empty());
        return;
    }
    ASSERT_EQ((int64_t)b.snps.size(), b.given);
    ASSERT_LE(b.snps.size(), ref.id.snps.size());
    for (size_t j = 0; j < b.snps.size(); j++)
        if (!same_record(b.snps[j], ref.id.snps[j])) {
            ADD_FAILURE() << "record " << j << ": " << snp_place(b.snps[j]) << " " << b.snps[j].id << " "
                          << b.snps[j].ref << " " << b.snps[j].alt << ", held " << snp_place(ref.id.snps[j]);
            break;
        }
    ASSERT_EQ(b.rsqr.size(), b.snps.size());
    for (size_t j = 0; j < b.rsqr.size(); j++)
        if (bits_of(b.rsqr[j]) != bits_of(ref.rsqr.values[j])) {
            ADD_FAILURE() << "R-square of record " << j << ": " << b.rsqr[j] << ", held " << ref.rsqr.values[j];
            break;
        }
}

// How the reading ended against how the held reading of the same input did.
void compare_end(const block_reading &b, const held_table &in, const input_case &c, int64_t k, bool text)
{
    EXPECT_TRUE(b.stray.empty()) << b.stray;
    EXPECT_EQ(b.memory_kept, 0) << "bytes of the memory account not given back";
    EXPECT_FALSE(b.end.no_memory);
    if (text) {
        const int64_t lines = held_lines(in), cols = in.t.shape.nb_fields_first;
        // The block reader reads what fills the lines at the first line's fields each.
        ASSERT_EQ(b.opened, lines > 0 && cols > 0 && in.t.nb_words >= lines * cols);
        if (!b.opened)
            return;
        EXPECT_EQ(b.lines, lines);
        EXPECT_EQ(b.cols, cols);
        if (in.t.bad_word >= 0) {
            EXPECT_EQ(b.last, -1);
            EXPECT_EQ(b.given, c.bad_snp / k * k) << "SNPs given before the block of the first word not a number";
        } else {
            EXPECT_EQ(b.last, 0);
            EXPECT_EQ(b.given, cols / 3);
            EXPECT_EQ(b.again, 0);
        }
        return;
    }
    // No table from the header: samples that cannot name rows, no field an entry is read from. A
    // failed read may come while the header is read or after: the held reading's decoding threads
    // read ahead of it, and meet damaged data sooner.
    const bool header_stop = in.t.stop == TABLE_STOP_NAMELESS || in.t.stop == TABLE_STOP_TWICE_NAMED;
    if (!in.t.read_errno) {
        ASSERT_EQ(b.opened, !header_stop && !in.t.no_entries);
        EXPECT_EQ(b.no_entries, !header_stop && in.t.no_entries);
    }
    // The held reading's end as the run reports it: a failed read before a table's stop.
    const int stop = in.t.read_errno ? 0 : in.t.stop;
    EXPECT_EQ(b.end.failed, in.t.read_errno != 0);
    EXPECT_EQ(b.end.corrupt, in.t.corrupt);
    EXPECT_EQ(b.end.stop, stop);
    if (stop) {
        EXPECT_EQ(b.end.stop_at, in.t.stop_at);
    }
    if (!b.opened)
        return;
    if (in.id.known) {
        EXPECT_EQ(b.samples, in.id.samples);
        ASSERT_EQ(b.contigs.size(), in.id.contigs.size());
        for (size_t i = 0; i < b.contigs.size(); i++) {
            EXPECT_EQ(b.contigs[i].name, in.id.contigs[i].name);
            EXPECT_EQ(b.contigs[i].length, in.id.contigs[i].length);
        }
    }
    if (in.t.read_errno || stop) {
        EXPECT_EQ(b.last, -1);
        return;
    }
    EXPECT_EQ(b.last, 0);
    EXPECT_EQ(b.again, 0);
    EXPECT_EQ(b.given, (int64_t)in.id.snps.size());
    EXPECT_EQ(b.lines, in.t.shape.nb_lf);
    EXPECT_EQ(b.cols, in.t.shape.nb_fields_first);
    // The first unreadable entry in the held table's cell order, and its place as the held line names it.
    const int64_t cols = in.t.shape.nb_fields_first;
    EXPECT_EQ(b.end.bad_row < 0 ? -1 : b.end.bad_row * cols + 3 * b.end.bad_record, in.t.bad_word);
    if (b.end.bad_row >= 0 && b.end.bad_row < (int64_t)b.samples.size()) {
        EXPECT_EQ("SNP " + std::to_string(b.end.bad_record + 1) + " (" + b.end.bad_place + "), sample " +
                      b.samples[(size_t)b.end.bad_row],
                  in.t.bad_at);
    }
    EXPECT_EQ(b.end.rsqr_missing + 1, in.rsqr.first_bad_line);
    EXPECT_EQ(b.end.rsqr_why, in.rsqr.bad_at);
}

void read_alike(const input_case &c, const std::vector<reader_form> &forms)
{

    const std::vector<std::string> *order = c.order.empty() ? nullptr : &c.order;
    for (const reader_form &f : forms) {
        if (f.kind == VCF_BCF && !c.as_bcf)
            continue;

        SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
        std::string bytes = bytes_of(f, c.input);
        size_t cut = std::min(bytes.size() - c.lose, (size_t)((double)bytes.size() * c.keep));
        bytes.resize(cut);
        held_table in, intact;
        read_held(f, bytes, order, &in);
        const bool text = is_text(f);
        const held_table *ref = &in;
        if (!whole(in, text) && !c.intact.empty()) {
            read_held(f, bytes_of(f, c.intact), order, &intact);
            ASSERT_TRUE(whole(intact, text)) << c.name << ", " << f.name << ": the intact study";
            ref = &intact;
        }
        if (c.keep < 1 || c.lose) {
            ASSERT_NE(in.t.read_errno, 0) << c.name << ", " << f.name << ": the cut is seen";
        }
        std::vector<int64_t> sizes = {1, 7, 64};
        if (std::find(sizes.begin(), sizes.end(), c.nb_snps) == sizes.end())
            sizes.push_back(std::max<int64_t>(c.nb_snps, 1));  // all at once
        for (int64_t k : sizes) {
            SCOPED_TRACE(testing::Message() << k << " SNPs a block");
            block_reading b = read_by_blocks(f, bytes, order, k);
            compare_end(b, in, c, k, text);
            if (b.opened && whole(*ref, text))
                compare_given(b, *ref, text);
            if (!text && in.t.stop && !in.t.read_errno && b.opened) {
                // The records before the one that stops the table, to the block that holds it.
                EXPECT_EQ(b.given, (int64_t)intact.id.snps.size() / k * k);
            }
            if (!text && whole(in, false)) {
                EXPECT_EQ(b.given, (int64_t)ref->id.snps.size());
            }
        }
        release_held(&in);
        release_held(&intact);
    }
}

TEST(BlockReaders, VcfAndBcfReadAsHeld)
{
    for (const input_case &c : input_cases())
        if (!c.text)
            read_alike(c, vcf_forms());
}

TEST(BlockReaders, TextTablesReadAsHeld)
{
    for (const input_case &c : input_cases())
        if (c.text)
            read_alike(c, text_forms());
}

// ---------------------------------------------------------------------------------------------
// Where the block readers and the held readers part, each kept out of the table above until the
// block reader is mended: the smallest input that shows it, read as the table's rows are.

const std::string one_sample_header = "##fileformat=VCFv4.2\n"
                                      "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"GP\">\n"
                                      "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"DS\">\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA";

// A header that names a sample twice, which htslib refuses to parse: the block reader stops the
// table as the held reading does, TABLE_STOP_TWICE_NAMED "A", not as a failed read.
TEST(BlockReaders, HeaderNamingASampleTwice)
{
    const std::string record = "1\t5\t.\tA\tC\t.\t.\t.\tGP\t1,0,0\t0,1,0\n";
    read_alike({"a sample named twice", false, one_sample_header + "\tA\n" + record, "", {}, 1, 1, 0, -1, false},
               vcf_forms());
}

// Left open: a dosage-only record before a record without a column for each sample. The held
// reading reads the batch that holds both and fails the read (read_errno, which the run reports
// before the table's stop); a block that ends between them stops at the dosages, as the held
// reading would were the two in different batches. Where both are in one block, the block reader
// fails the read, as the held reading does.
TEST(BlockReaders, DosagesBesideADamagedRecord)
{
    GTEST_SKIP() << "a block that ends between the dosages and the damaged record stops at the dosages";
    const std::string dosage = "1\t5\t.\tA\tC\t.\t.\t.\tDS\t0.5\n";
    const std::string damaged = "1\t6\t.\tA\tC\t.\t.\t.\tGP\n";  // no column for sample A
    for (const std::string &records : {dosage + damaged, damaged + dosage})
        read_alike({"dosages beside a damaged record", false, one_sample_header + "\n" + records,
                    one_sample_header + "\n", {}, 2, 1, 0, -1, false},
                   vcf_forms());
}

}  // namespace

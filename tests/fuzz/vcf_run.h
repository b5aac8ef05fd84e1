// A whole run on VCF and BCF tables. The fuzz bytes steer a generator of small studies (a few
// samples and SNPs, every way an entry can be given, odd values and headers) whose tables are
// written as plain VCF, BGZF VCF, BCF or text, and whose outputs are asked for as VCF, BGZF VCF, BCF
// or text. Each run is checked three ways:
// - against the text model of checks.h (expected_run), on the same study written as text tables,
//   wherever the README says what the VCF entries give (the VCF-only stops are placed from it);
// - a run with VCF or BCF outputs against the same study run again with text outputs: the records,
//   samples and numbers, turned back to the input's REF/ALT coding;
// - tables given as VCF against the same tables given as BCF: the same console and output bytes;
// - a run that streams against the same run held (--no-stream): the same console and outputs;
// - now and then, the population-based table or R-square file through a pipe against the held run
//   of the files: the same, or where a stream cannot fall back, the line that says so.
// A text table beside a VCF table mostly has its lines named with --samples.
// A compressed input cut short must stop the run with its own line and empty outputs.
#pragma once
#include <dirent.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <poll.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/checks.h"
#include "shared_helpers.h"

namespace fuzz {
namespace vcf_run {

// ---- the study ---------------------------------------------------------------------------------

struct header_opts {
    bool gp_string = false;      // GP declared Type=String, as some programs do
    const char *gp_number = "G";
    unsigned info_keys = 1;      // the R-square keys declared: bit 0 DR2, bit 1 R2, bit 2 INFO
    bool contigs = false;        // ##contig lines, with lengths, for the CHROMs used
    bool pass = false;           // a ##FILTER line for PASS
};

struct site {
    std::string chrom;
    int64_t pos = 1;
    std::string ref, alt;
};

struct vcf_rec {
    site at;
    std::string id = ".", filter = ".";
    std::vector<std::pair<std::string, std::string>> info;  // key and value; a flag has no value
    std::vector<std::string> format;                          // FORMAT keys
    std::vector<std::vector<std::string>> cols;               // each sample's words; trailing ones may be left out
};

struct vcf_doc {
    header_opts h;
    std::vector<std::string> samples;  // none: a sites-only VCF, without FORMAT
    std::vector<vcf_rec> recs;
};

inline std::string joined(const std::vector<std::string> &w, const char *sep)
{
    std::string t;
    for (size_t i = 0; i < w.size(); i++)
        t += (i ? sep : "") + w[i];
    return t;
}

inline std::string place_of(const site &s) { return s.chrom + ":" + std::to_string(s.pos); }

// The CHROMs of the records, each once, in the order they first appear.
inline std::vector<std::string> chroms_of(const vcf_doc &d)
{
    std::vector<std::string> c;
    for (const vcf_rec &r : d.recs)
        if (std::find(c.begin(), c.end(), r.at.chrom) == c.end())
            c.push_back(r.at.chrom);
    return c;
}

constexpr int64_t contig_length = 250000000;

inline std::string vcf_text(const vcf_doc &d)
{
    std::string t = "##fileformat=VCFv4.2\n";
    if (d.h.pass)
        t += "##FILTER=<ID=PASS,Description=\"All filters passed\">\n";
    if (d.h.contigs)
        for (const std::string &c : chroms_of(d))
            t += "##contig=<ID=" + c + ",length=" + std::to_string(contig_length) + ">\n";
    static const char *info_lines[] = {
        "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"Dosage R-squared\">\n",
        "##INFO=<ID=R2,Number=1,Type=Float,Description=\"Estimated imputation accuracy\">\n",
        "##INFO=<ID=INFO,Number=1,Type=Float,Description=\"IMPUTE info score\">\n"};
    for (int k = 0; k < 3; k++)
        if (d.h.info_keys >> k & 1)
            t += info_lines[k];
    t += "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">\n";
    bool samples = !d.samples.empty();
    if (samples) {
        t += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
             "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Estimated ALT dose\">\n";
        t += std::string("##FORMAT=<ID=GP,Number=") + d.h.gp_number + ",Type=" + (d.h.gp_string ? "String" : "Float") +
             ",Description=\"Estimated genotype probability\">\n";
        t += "##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT probability, first haplotype\">\n"
             "##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT probability, second haplotype\">\n";
    }
    t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (samples)
        t += "\tFORMAT\t" + joined(d.samples, "\t");
    t += "\n";
    for (const vcf_rec &r : d.recs) {
        std::vector<std::string> info;
        for (const auto &kv : r.info)
            info.push_back(kv.second.empty() ? kv.first : kv.first + "=" + kv.second);
        t += r.at.chrom + "\t" + std::to_string(r.at.pos) + "\t" + r.id + "\t" + r.at.ref + "\t" + r.at.alt + "\t.\t" +
             r.filter + "\t" + (info.empty() ? "." : joined(info, ";"));
        if (samples) {
            t += "\t" + joined(r.format, ":");
            for (const std::vector<std::string> &c : r.cols)
                t += "\t" + joined(c, ":");
        }
        t += "\n";
    }
    return t;
}

// ---- what each entry gives, by the README's rules for VCF text --------------------------------------

enum entry_kind { TRIPLE, MISSING, BAD, DOSAGE, UNDESCRIBED };

struct entry {
    entry_kind kind = MISSING;
    float p[3] = {0, 0, 0};
};

inline const std::string *word_of(const vcf_rec &r, size_t s, const char *key)
{
    for (size_t i = 0; i < r.format.size(); i++)
        if (r.format[i] == key)
            return i < r.cols[s].size() ? &r.cols[s][i] : nullptr;
    return nullptr;
}

inline bool absent(const std::string *w) { return !w || w->empty() || *w == "."; }

inline bool probability_word(const std::string &w, float *v) { return ref_number(w, v) && *v >= 0.0f && *v <= 1.0f; }

// GP with all its values, else AP1 and AP2, else (no DS) a called GT, else missing; a DS alone stops
// the run. What the README leaves open (a GP with some values missing or of another length, a GT
// half called, a bad AP beside a good GP) is UNDESCRIBED: such a study is checked without the model.
inline entry resolve(const vcf_rec &r, size_t s)
{
    entry e;
    const std::string *gp = word_of(r, s, "GP"), *a1 = word_of(r, s, "AP1"), *a2 = word_of(r, s, "AP2"),
                      *ds = word_of(r, s, "DS"), *gt = word_of(r, s, "GT");
    bool called = false;
    int ploidy = 0, alt = 0;
    if (!absent(gt)) {
        std::string g = *gt;
        std::replace(g.begin(), g.end(), '|', '/');
        std::vector<std::string> alleles = split(g, '/');
        int uncalled = 0;
        for (const std::string &a : alleles) {
            if (a == ".")
                uncalled++;
            else if (a == "0" || a == "1")
                alt += a == "1";
            else
                return {UNDESCRIBED, {0, 0, 0}};
        }
        ploidy = (int)alleles.size();
        if (ploidy > 2 || (uncalled && uncalled < ploidy))
            return {UNDESCRIBED, {0, 0, 0}};
        called = uncalled == 0;
    }
    bool gp_given = false, gp_bad = false;
    float g[3] = {0, 0, 0};
    size_t n = 0;
    if (!absent(gp)) {
        std::vector<std::string> v = split(*gp, ',');
        for (const std::string &x : v)
            if (x.empty() || x == ".")
                return {UNDESCRIBED, {0, 0, 0}};
        if (v.size() < 2 || v.size() > 3)
            return {UNDESCRIBED, {0, 0, 0}};
        for (size_t i = 0; i < v.size(); i++)
            gp_bad = !probability_word(v[i], &g[i]) || gp_bad;
        gp_given = true;
        n = v.size();
    }
    bool ap_given = !absent(a1) && !absent(a2), ap_bad = false;
    float x1 = 0, x2 = 0;
    if (ap_given)
        ap_bad = !probability_word(*a1, &x1) || !probability_word(*a2, &x2);
    if (gp_bad)
        return {BAD, {0, 0, 0}};
    if (gp_given) {
        if (ap_bad)
            return {UNDESCRIBED, {0, 0, 0}};
        e.kind = TRIPLE;
        if (n == 3) {
            e.p[0] = g[0], e.p[1] = g[1], e.p[2] = g[2];
        } else {
            e.p[0] = g[0], e.p[1] = 0.0f, e.p[2] = g[1];
        }
        return e;
    }
    if (ap_given) {
        if (ap_bad)
            return {BAD, {0, 0, 0}};
        long double b1 = x1, b2 = x2;
        e.kind = TRIPLE;
        e.p[0] = (float)((1 - b1) * (1 - b2));
        e.p[1] = (float)(b1 * (1 - b2) + (1 - b1) * b2);
        e.p[2] = (float)(b1 * b2);
        return e;
    }
    if (!absent(ds))
        return {DOSAGE, {0, 0, 0}};
    if (called) {
        int hom = ploidy == 2 ? 2 : 1;
        e.kind = TRIPLE;
        e.p[0] = alt == 0 ? 1.0f : 0.0f;
        e.p[1] = ploidy == 2 && alt == 1 ? 1.0f : 0.0f;
        e.p[2] = alt == hom ? 1.0f : 0.0f;
        return e;
    }
    e.kind = MISSING;
    e.p[0] = e.p[1] = e.p[2] = missing;
    return e;
}

// A VCF table as the README reads it: its entries, and the stop at the first record with more than
// two alleles or with an entry that has a dosage only.
struct table_model {
    bool known = true;  // false: something before the stop, or anywhere without one, is undescribed
    int stop = 0;       // 1 dosages only, 2 more than two alleles
    std::string stop_at;
    std::vector<entry> e;  // sample by sample, record by record
};

inline table_model model_of(const vcf_doc &d)
{
    table_model m;
    size_t ns = d.samples.size(), nr = d.recs.size();
    m.e.resize(ns * nr);
    bool undescribed = false;
    for (size_t j = 0; j < nr && !m.stop; j++) {
        const vcf_rec &r = d.recs[j];
        if (r.at.alt.find(',') != std::string::npos) {
            m.stop = 2;
            m.stop_at = place_of(r.at);
            break;
        }
        bool here_undescribed = false;
        for (size_t s = 0; s < ns; s++) {
            entry x = resolve(r, s);
            m.e[s * nr + j] = x;
            here_undescribed = here_undescribed || x.kind == UNDESCRIBED;
            if (x.kind == DOSAGE && !m.stop) {
                m.stop = 1;
                m.stop_at = place_of(r.at);
            }
        }
        // An undescribed entry may itself stop the run: past it, nothing is known.
        if (!m.stop)
            undescribed = undescribed || here_undescribed;
    }
    m.known = !undescribed;
    return m;
}

inline bool same_float(float a, float b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

inline bool same_model(const table_model &a, const table_model &b)
{
    if (a.known != b.known || a.stop != b.stop || a.stop_at != b.stop_at || a.e.size() != b.e.size())
        return false;
    for (size_t i = 0; i < a.e.size(); i++) {
        if (a.e[i].kind != b.e[i].kind)
            return false;
        for (int k = 0; k < 3; k++)
            if (a.e[i].kind == TRIPLE && !same_float(a.e[i].p[k], b.e[i].p[k]))
                return false;
    }
    return true;
}

// The same table as a text table: "BAD" stands where an entry is unreadable.
// Line s holds the entries of sample rows[s] where rows is given; SNPs marked in traded have p0
// and p2 traded.
inline std::string text_table_of(const table_model &m, size_t ns, size_t nr, const std::vector<size_t> *rows = nullptr,
                                 const std::vector<bool> *traded = nullptr)
{
    std::string t;
    for (size_t s = 0; s < ns; s++) {
        for (size_t j = 0; j < nr; j++) {
            const entry &x = m.e[(rows ? (*rows)[s] : s) * nr + j];
            t += j ? " " : "";
            bool trade = traded && (*traded)[j];
            if (x.kind == TRIPLE)
                t += text_of("%.9g %.9g %.9g", (double)x.p[trade ? 2 : 0], (double)x.p[1], (double)x.p[trade ? 0 : 2]);
            else if (x.kind == BAD)
                t += "BAD 0 0";
            else
                t += "99 99 99";
        }
        t += "\n";
    }
    return t;
}

// The R-square key: the first of DR2, R2 and INFO that the header declares.
inline const char *rsqr_key(const header_opts &h)
{
    static const char *keys[] = {"DR2", "R2", "INFO"};
    for (int k = 0; k < 3; k++)
        if (h.info_keys >> k & 1)
            return keys[k];
    return nullptr;
}

// The R-square file the VCF stands for: a name and the record's value on each line, "x" where
// it has none.
inline std::string rsqr_text_of(const vcf_doc &d)
{
    const char *key = rsqr_key(d.h);
    std::string t;
    for (size_t j = 0; j < d.recs.size(); j++) {
        std::string value;
        for (const auto &kv : d.recs[j].info)
            if (key && kv.first == key) {
                value = split(kv.second, ',')[0];
                break;
            }
        t += text_of("rs%zu ", j + 1) + (value.empty() ? "x" : value) + "\n";
    }
    return t;
}

// Why a record gives no R-square value, as the README says it: the key looked for (DR2 where the
// header declares none) is not among its INFO keys, which are listed, or holds no number.
inline std::string rsqr_fault_of(const header_opts &h, const vcf_rec &r)
{
    const char *key = rsqr_key(h);
    std::vector<std::string> keys;
    for (const auto &kv : r.info) {
        if (key && kv.first == key)
            return std::string("its INFO/") + key + " is not a number";
        keys.push_back(kv.first);
    }
    return std::string("its record has no INFO/") + (key ? key : "DR2") + " (its INFO keys: " +
           (keys.empty() ? "none" : joined(keys, ", ")) + ")";
}

// ---- the generator ------------------------------------------------------------------------------

// How far from imputation programs' output the words go: 0 none, 1 unreadable values too (which
// the README places), 2 anything, also what it leaves open.
struct wildness {
    int level = 0;
};

inline std::string probability(byte_reader *in, const wildness &w)
{
    static const char *exact[] = {"0",    "1",     "0.5",   "0.25",       "0.75",       "0.125",
                                  "1.000", "0.000", "0.0",  "1e-45",      "-0",         "0.99999999",
                                  "5e-1",  ".5",    "+0.5", "0.333333343", "0x1p-2",    "0.5000000298023223876953125001"};
    static const char *odd[] = {"1.5", "-0.25", "nan", "inf", "10", "0.5x", "abc", "1.0000001", "99", "2", "-nan", "1e40"};
    uint8_t t = in->next();
    if (t < 150 || (t >= 230 && w.level == 0))
        return text_of(t & 1 ? "%.4f" : "%.3f", in->next() / 255.0);
    if (t < 230)
        return exact[in->next() % (sizeof exact / sizeof *exact)];
    return odd[in->next() % (sizeof odd / sizeof *odd)];
}

inline std::string gp_word(byte_reader *in, const wildness &w)
{
    static const char *exact[] = {"1,0,0",         "0,1,0",     "0,0,1",       "0.5,0.5,0", "0.25,0.5,0.25",
                                  "0,0.5,0.5",     "0.000,0.000,1.000", "0.75,0.25,0", "1,1,1", "0,0,0"};
    static const char *haploid[] = {"1,0", "0,1", "0.3,0.7", "0.5,0.5", "0.875,0.125"};
    uint8_t k = in->next();
    if (k < 100) {
        double p0 = in->next() / 255.0, p1 = (1 - p0) * (in->next() / 255.0);
        const char *f = k & 1 ? "%.4f" : "%.3f";
        return text_of(f, p0) + "," + text_of(f, p1) + "," + text_of(f, std::max(0.0, 1 - p0 - p1));
    }
    if (k < 150)
        return exact[in->next() % (sizeof exact / sizeof *exact)];
    if (k < 170)
        return haploid[in->next() % (sizeof haploid / sizeof *haploid)];
    if (k < 178)
        return ".";
    if (k < 240 || w.level < 2) {
        std::string a = probability(in, w), b = probability(in, w), c = probability(in, w);
        return a + "," + b + "," + c;
    }
    if (k < 245)
        return probability(in, w) + ",.," + probability(in, w);
    if (k < 250)
        return probability(in, w);
    if (k < 253)
        return "0.1,0.2,0.3,0.4";
    return ".,.,.";
}

inline std::string gt_word(byte_reader *in, const wildness &w)
{
    static const char *words[] = {"0/0", "0/1", "1/1", "1/0", "0|1", "1|0", "0|0", "1|1", "0", "1", "./.", ".", ".|."};
    uint8_t k = in->next();
    if (w.level == 2 && k >= 250)
        return k & 1 ? "0/." : "2/2";
    return words[k % (sizeof words / sizeof *words)];
}

inline std::string ds_word(byte_reader *in)
{
    uint8_t k = in->next();
    return k < 60 ? "." : text_of("%.3f", 2.0 * (k - 60) / 195.0);
}

// FORMAT layouts: BEAGLE's with gp=true, with ap=true too, a genotyped marker, a dosage only, ...
inline std::vector<std::string> format_of(uint8_t k, const wildness &w)
{
    if (k % 11 == 7 && w.level == 0)
        k = 0;
    static const char *layouts[] = {"GT:DS:GP", "GT:DS:GP", "GT:DS:AP1:AP2:GP", "GT:DS:AP1:AP2", "GT:GP", "GP",
                                    "GT",       "GT:DS",    "DS:GP:GT",         "GT:AP1",        "GP:AP1:AP2"};
    return split(layouts[k % (sizeof layouts / sizeof *layouts)], ':');
}

inline std::vector<std::string> sample_words(byte_reader *in, const std::vector<std::string> &format, const wildness &w)
{
    std::vector<std::string> c;
    for (const std::string &key : format) {
        if (key == "GT")
            c.push_back(gt_word(in, w));
        else if (key == "DS")
            c.push_back(ds_word(in));
        else if (key == "GP")
            c.push_back(gp_word(in, w));
        else
            c.push_back(probability(in, w));
    }
    // Imputation programs give a DS with a GP, so a DS alone (which stops the run) is made rare.
    auto gp = std::find(format.begin(), format.end(), "GP"), ds = std::find(format.begin(), format.end(), "DS");
    if (gp != format.end() && ds != format.end() && c[(size_t)(gp - format.begin())] == "." && in->next() < 200)
        c[(size_t)(ds - format.begin())] = ".";
    // Trailing fields may be left out, as VCF allows.
    uint8_t d = in->next();
    if (d < 10 && c.size() > 1)
        c.resize(c.size() - 1 - d % (c.size() - 1));
    return c;
}

inline std::string rsqr_word(byte_reader *in, const wildness &w)
{
    static const char *odd[] = {"1.5", "nan", "x", ".", "0.9,0.8", "1e-3", "-0.1", "0.5000000298023223876953125001"};
    uint8_t v = in->next();
    if (v < 220 || w.level == 0)
        return text_of("%.2f", (v % 220) / 219.0);
    return odd[v % (sizeof odd / sizeof *odd)];
}

inline header_opts header_of(byte_reader *in)
{
    static const unsigned keys[] = {1, 1, 1, 1, 2, 4, 3, 6, 0};
    static const char *numbers[] = {"G", "G", "3", "."};
    header_opts h;
    uint8_t b = in->next();
    h.gp_string = b % 8 == 0;
    h.gp_number = numbers[(b >> 3) % 4];
    h.contigs = b & 0x20;
    h.pass = b & 0x40;
    h.info_keys = keys[in->next() % (sizeof keys / sizeof *keys)];
    return h;
}

// INFO of a record: each declared R-square key, mostly with a value.
inline std::vector<std::pair<std::string, std::string>> info_of(byte_reader *in, const header_opts &h, const wildness &w)
{
    static const char *keys[] = {"DR2", "R2", "INFO"};
    std::vector<std::pair<std::string, std::string>> info;
    uint8_t b = in->next();
    if (b & 1)
        info.push_back({"IMP", ""});
    for (int k = 0; k < 3; k++)
        if (h.info_keys >> k & 1 && !(w.level > 0 && (b >> (k + 1) & 7) == 0))
            info.push_back({keys[k], rsqr_word(in, w)});
    return info;
}

// One table's VCF: its samples, and per site an ID, the INFO, a FORMAT and each sample's words;
// a population-based table sometimes repeats the family-based one's entries (ties, for the methods).
inline vcf_doc table_doc(byte_reader *in, const std::vector<std::string> &samples, const std::vector<site> &sites,
                         const wildness &w, const vcf_doc *fam)
{
    vcf_doc d;
    d.h = header_of(in);
    d.samples = samples;
    uint8_t style = in->next();
    for (size_t j = 0; j < sites.size(); j++) {
        vcf_rec r;
        r.at = sites[j];
        uint8_t b = in->next();
        r.id = b & 1 ? text_of("rs%zu", 100 + j) : ".";
        r.filter = b & 2 ? "PASS" : ".";
        r.info = info_of(in, d.h, w);
        if (!samples.empty()) {
            r.format = format_of(b < 200 ? style : in->next(), w);
            const vcf_rec *f = fam && j < fam->recs.size() ? &fam->recs[j] : nullptr;
            for (size_t s = 0; s < samples.size(); s++) {
                if (f && f->format == r.format && in->next() < 50)
                    r.cols.push_back(f->cols[s]);
                else
                    r.cols.push_back(sample_words(in, r.format, w));
            }
        }
        d.recs.push_back(r);
    }
    return d;
}

// ---- files --------------------------------------------------------------------------------------

enum form { TEXT, VCF_PLAIN, VCF_BGZF, BCF };

// The text as BGZF by htslib's writer: one block, or (many_blocks) a block for the header and one
// for each record, so that a file can be cut between blocks where its records look whole.
inline bool write_bgzf(const std::string &path, const std::string &text, bool many_blocks)
{
    htsFile *fp = hts_open(path.c_str(), "wz");
    if (!fp)
        return false;
    BGZF *z = hts_get_bgzfp(fp);
    std::vector<size_t> ends;
    size_t chrom = text.find("\n#CHROM");
    for (size_t p = many_blocks && chrom != std::string::npos ? text.find('\n', chrom + 1) : std::string::npos;
         p != std::string::npos; p = text.find('\n', p + 1))
        ends.push_back(p + 1);
    ends.push_back(text.size());
    bool ok = z != nullptr;
    for (size_t i = 0, at = 0; ok && i < ends.size(); at = ends[i++])
        if (ends[i] > at)
            ok = bgzf_write(z, text.data() + at, ends[i] - at) == (ssize_t)(ends[i] - at) &&
                 (!many_blocks || bgzf_flush(z) == 0);
    return hts_close(fp) == 0 && ok;
}

// The VCF at vcf_path as a BCF written by htslib: every record read first, so that the header
// written has the contigs that htslib adds for CHROMs the VCF does not declare.
inline bool write_bcf(const std::string &path, const std::string &vcf_path, bool many_blocks)
{
    htsFile *in = hts_open(vcf_path.c_str(), "r");
    if (!in)
        return false;
    bcf_hdr_t *h = bcf_hdr_read(in);
    std::vector<bcf1_t *> recs;
    bool ok = h != nullptr;
    while (ok) {
        bcf1_t *r = bcf_init();
        int ret = bcf_read(in, h, r);
        if (ret == -1) {
            bcf_destroy(r);
            break;
        }
        // A CHROM the header lacks is added to it, and the header is written after every record
        // is read: the BCF declares it, as a BCF must.
        r->errcode &= ~BCF_ERR_CTG_UNDEF;
        if (ret < 0 || r->errcode) {
            bcf_destroy(r);
            ok = false;
            break;
        }
        recs.push_back(r);
    }
    hts_close(in);
    if (ok) {
        htsFile *out = hts_open(path.c_str(), "wb");
        ok = out && bcf_hdr_write(out, h) == 0;
        for (bcf1_t *r : recs)
            ok = ok && (!many_blocks || bgzf_flush(hts_get_bgzfp(out)) == 0) && bcf_write(out, h, r) == 0;
        if (out)
            ok = hts_close(out) == 0 && ok;
    }
    for (bcf1_t *r : recs)
        bcf_destroy(r);
    if (h)
        bcf_hdr_destroy(h);
    return ok;
}

inline std::string float_word(float v) { return text_of("%.9g", (double)v); }

// The VCF as the BCF at path holds it: every Float value of the sample columns and of INFO as
// htslib stored it (false when the BCF does not hold the VCF's records).
inline bool stored_doc(const std::string &path, const vcf_doc &orig, vcf_doc *out)
{
    *out = orig;
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp)
        return false;
    bcf_hdr_t *h = bcf_hdr_read(fp);
    bcf1_t *b = bcf_init();
    bool ok = h && bcf_hdr_nsamples(h) == (int)orig.samples.size();
    size_t j = 0, ns = orig.samples.size();
    float *v = nullptr;
    int32_t *gt = nullptr;
    int nv = 0, ngt = 0;
    while (ok) {
        int ret = bcf_read(fp, h, b);
        if (ret == -1)
            break;
        if (ret < 0 || j >= orig.recs.size() || bcf_unpack(b, BCF_UN_ALL) != 0) {
            ok = false;
            break;
        }
        vcf_rec &r = out->recs[j++];
        for (size_t i = 0; i < r.format.size(); i++) {
            const char *key = r.format[i].c_str();
            int id = bcf_hdr_id2int(h, BCF_DT_ID, key);
            // A field that no sample gives is stored without a type, which htslib's getters do
            // not take: every sample's is missing.
            bcf_fmt_t *fmt = bcf_get_fmt(h, b, key);
            if (fmt && (fmt->type == BCF_BT_NULL || fmt->n == 0)) {
                for (size_t s = 0; s < ns; s++)
                    if (i < r.cols[s].size())
                        r.cols[s][i] = ".";
                continue;
            }
            if (fmt && r.format[i] == "GT") {
                int n = bcf_get_genotypes(h, b, &gt, &ngt);
                int k = n > 0 && ns ? n / (int)ns : 0;
                for (size_t s = 0; s < ns; s++) {
                    std::string word;
                    for (int x = 0; x < k && gt[s * k + x] != bcf_int32_vector_end; x++) {
                        int32_t g = gt[s * k + x];
                        int allele = bcf_gt_allele(g);
                        if (x)
                            word += bcf_gt_is_phased(g) ? "|" : "/";
                        // A code that is no allele of the record: nothing the README describes.
                        word += bcf_gt_is_missing(g) ? "." : allele == 0 || allele == 1 ? std::to_string(allele) : "?";
                    }
                    if (r.cols[s].size() <= i)
                        r.cols[s].resize(i + 1, ".");
                    r.cols[s][i] = word.empty() ? "." : word;
                }
                continue;
            }
            if (id < 0 || bcf_hdr_id2type(h, BCF_HL_FMT, id) != BCF_HT_REAL)
                continue;
            int n = bcf_get_format_float(h, b, key, &v, &nv);
            int k = n > 0 && ns ? n / (int)ns : 0;
            for (size_t s = 0; s < ns; s++) {
                std::vector<std::string> values;
                bool any = false;
                for (int x = 0; x < k && !bcf_float_is_vector_end(v[s * k + x]); x++) {
                    bool miss = bcf_float_is_missing(v[s * k + x]);
                    values.push_back(miss ? "." : float_word(v[s * k + x]));
                    any = any || !miss;
                }
                if (r.cols[s].size() <= i)
                    r.cols[s].resize(i + 1, ".");
                r.cols[s][i] = any ? joined(values, ",") : ".";
            }
        }
        for (auto &kv : r.info) {
            if (kv.second.empty())
                continue;
            int id = bcf_hdr_id2int(h, BCF_DT_ID, kv.first.c_str());
            bcf_info_t *info = bcf_get_info(h, b, kv.first.c_str());
            if (id < 0 || bcf_hdr_id2type(h, BCF_HL_INFO, id) != BCF_HT_REAL || (info && info->type == BCF_BT_NULL))
                continue;
            int n = bcf_get_info_float(h, b, kv.first.c_str(), &v, &nv);
            kv.second = n > 0 && !bcf_float_is_missing(v[0]) ? float_word(v[0]) : ".";
        }
    }
    ok = ok && j == orig.recs.size();
    free(v);
    free(gt);
    bcf_destroy(b);
    if (h)
        bcf_hdr_destroy(h);
    hts_close(fp);
    return ok;
}

// True when both R-square files give the same value, or none, on every line.
inline bool same_rsqr(const std::string &a, const std::string &b)
{
    std::vector<ref_word> x = ref_words(a), y = ref_words(b);
    if (x.size() != y.size())
        return false;
    for (size_t i = 1; i < x.size(); i += 2) {
        float u = 0, v = 0;
        bool p = ref_number(x[i].text, &u), q = ref_number(y[i].text, &v);
        if (p != q || (p && !same_float(u, v)))
            return false;
    }
    return true;
}

// The offsets where the BGZF blocks of a file start, its length last.
inline std::vector<size_t> bgzf_blocks(const std::string &bytes)
{
    std::vector<size_t> at;
    size_t p = 0;
    while (p + 18 <= bytes.size()) {
        at.push_back(p);
        size_t bsize = (unsigned char)bytes[p + 16] | (size_t)(unsigned char)bytes[p + 17] << 8;
        p += bsize + 1;
    }
    at.push_back(bytes.size());
    return at;
}

// One of the run's first three inputs.
struct input_file {
    form kind = TEXT;
    std::string path, text;  // text: the text table, or the VCF text
    vcf_doc doc;             // as the file holds it (a BCF: as stored)
    table_model model;
    bool damaged = false;    // bytes of its VCF text overwritten: nothing is known of it
    bool faithful = true;    // a BCF that holds what its VCF text says
    bool cut = false;        // compressed data cut short, or without its end-of-file block
    bool many_blocks = false;  // compressed: a BGZF block for the header and one for each record
    bool is_vcf() const { return kind != TEXT; }
    // Nothing in it can stop the run while it is read.
    bool clean() const { return !is_vcf() || (!damaged && model.known && !model.stop); }
};

// Writes the VCF text in the file's form; a BCF that htslib will not make of it is written as plain VCF.
inline bool lay_out(input_file *f, const std::string &dir)
{
    f->model = model_of(f->doc);
    if (f->kind == TEXT || f->kind == VCF_PLAIN)
        return write_file(f->path, f->text);
    if (f->kind == VCF_BGZF)
        return write_bgzf(f->path, f->text, f->many_blocks);
    std::string plain = dir + "/bcf_source.vcf";
    if (!write_file(plain, f->text))
        return false;
    vcf_doc held;
    if (!write_bcf(f->path, plain, f->many_blocks) || (!f->damaged && !stored_doc(f->path, f->doc, &held))) {
        f->kind = VCF_PLAIN;
        return write_file(f->path, f->text);
    }
    if (!f->damaged) {
        table_model m = model_of(held);
        f->faithful = same_model(m, f->model) && same_rsqr(rsqr_text_of(held), rsqr_text_of(f->doc));
        f->doc = held;
        f->model = m;
    }
    return true;
}

// ---- running the tool ---------------------------------------------------------------------------

enum out_kind_here { OUT_TXT, OUT_VCF_TEXT, OUT_VCF_GZ, OUT_BCF_FILE, OUT_NULL };

inline std::string output_name(const std::string &dir, const char *base, out_kind_here k, bool bgz)
{
    switch (k) {
    case OUT_VCF_TEXT: return dir + "/" + base + ".vcf";
    case OUT_VCF_GZ: return dir + "/" + base + (bgz ? ".vcf.bgz" : ".vcf.gz");
    case OUT_BCF_FILE: return dir + "/" + base + ".bcf";
    case OUT_NULL: return "/dev/null";
    default: return dir + "/" + base + ".txt";
    }
}

struct run_got {
    int status = 0;
    std::string console, prob, dose;  // the outputs' bytes ("" for /dev/null)
    bool index[2] = {false, false};      // the output's <output>.csi is there after the run
    std::string index_bytes[2];
    bool unindexed[2] = {false, false};  // the run said the output cannot be indexed
};

// Argument i (from 0) of the six that follow the options.
inline const std::string &arg_of(const std::vector<std::string> &args, int i)
{
    return args[args.size() - 6 + (size_t)i];
}

inline run_got run_study(const std::string &dir, const std::vector<std::string> &args)
{
    run_got g;
    // Every output, and the index a BGZF VCF or BCF one gets, stale from an earlier run.
    for (int o = 4; o < 6; o++)
        if (arg_of(args, o) != "/dev/null" &&
            (!write_file(arg_of(args, o), "stale") || !write_file(arg_of(args, o) + ".csi", "stale")))
            abort();
    g.status = run_args(dir, args, &g.console);
    if (arg_of(args, 4) != "/dev/null")
        g.prob = read_file(arg_of(args, 4));
    if (arg_of(args, 5) != "/dev/null")
        g.dose = read_file(arg_of(args, 5));
    // The line of an output that cannot be indexed, taken out of the console for the model's lines.
    for (int o = 0; o < 2; o++) {
        const std::string &out = arg_of(args, o + 4);
        struct stat sb;
        g.index[o] = out != "/dev/null" && stat((out + ".csi").c_str(), &sb) == 0;
        if (g.index[o])
            g.index_bytes[o] = read_file(out + ".csi");
        std::string line = "No index for " + out +
                           ": its SNPs are not sorted by position within each chromosome (bcftools sort sorts them).\n";
        size_t at = g.console.find(line);
        g.unindexed[o] = at != std::string::npos;
        if (g.unindexed[o])
            g.console.erase(at, line.size());
    }
    return g;
}

// The outputs and indexes of run g back in their files, as the run left them, after other runs
// of the same outputs.
inline bool put_back(const run_got &g, const std::vector<std::string> &args)
{
    for (int o = 0; o < 2; o++) {
        const std::string &out = arg_of(args, o + 4);
        if (out == "/dev/null")
            continue;
        if (!write_file(out, o ? g.dose : g.prob))
            return false;
        bool index_back = g.index[o] ? write_file(out + ".csi", g.index_bytes[o])
                                     : unlink((out + ".csi").c_str()) == 0 || errno == ENOENT;
        if (!index_back)
            return false;
    }
    return true;
}

// ---- reading a VCF or BCF output back -------------------------------------------------------------

struct out_entry {
    bool missing = false;
    std::string gt, ds, gp[3];  // as written (a BCF: the floats printed back)
    float fds = 0, fgp[3] = {0, 0, 0};
};

struct out_rec {
    std::string chrom, id, ref, alt;
    int64_t pos = 0;
    std::vector<out_entry> e;
};

struct out_vcf {
    std::vector<std::string> samples, contigs;
    std::vector<int64_t> lengths;
    std::string command;
    std::vector<out_rec> recs;
};

// The raw lines of a VCF output, decompressed.
inline bool raw_text(const std::string &path, bool bgzf, std::string *text)
{
    if (!bgzf) {
        *text = read_file(path);
        return true;
    }
    BGZF *z = bgzf_open(path.c_str(), "r");
    if (!z)
        return false;
    char buf[1 << 14];
    ssize_t n;
    while ((n = bgzf_read(z, buf, sizeof buf)) > 0)
        text->append(buf, (size_t)n);
    bool ok = n == 0;
    return bgzf_close(z) == 0 && ok;
}

// Reads the output at path through htslib, every record and every sample; "" when it reads whole
// and as VCF text or BCF should, else what is wrong.
// A written number in units of its last decimal: its digits as one integer, with its sign.
inline int64_t units(const std::string &w)
{
    int64_t k = 0;
    for (char c : w)
        if (c >= '0' && c <= '9')
            k = k * 10 + (c - '0');
    return !w.empty() && w[0] == '-' ? -k : k;
}

// An INFO value as a record writes it: 4 decimals, and no negative zero.
inline std::string info_fixed(long double v)
{
    std::string t = fixed((double)v, 4);
    return t == "-0.0000" ? "0.0000" : t;
}

// A record's INFO (column 8) against what its entries as written give: AF, MAF and R2 from the DS
// of its present entries and, where the GP is written (GT:DS:GP), DR2 from the DS and the GP;
// FAM_SHARE, which the entries cannot tell, a fraction of the present entries.
inline std::string info_checked(const std::vector<std::string> &cols, bool with_gp)
{
    std::vector<std::string> f = split(cols[7], ';');
    const char *keys[] = {"AF=", "MAF=", "R2=", "DR2=", "FAM_SHARE="};
    if (f.size() != 5)
        return "INFO " + shown(cols[7]);
    for (int i = 0; i < 5; i++)
        if (f[(size_t)i].rfind(keys[i], 0) != 0)
            return "INFO " + shown(cols[7]);
    int64_t n = 0, d = 0, d2 = 0, e2 = 0, scale = 0;
    for (size_t s = 9; s < cols.size(); s++) {
        std::vector<std::string> w = split(cols[s], ':');
        if (w.size() < 2 || w[1] == ".")
            continue;
        n++;
        int64_t k = units(w[1]);
        d += k, d2 += k * k;
        scale = (int64_t)w[1].size() - (int64_t)w[1].find('.') - 1;
        if (with_gp && w.size() == 3) {
            std::vector<std::string> g = split(w[2], ',');
            e2 += units(g[1]) + 4 * units(g[2]);
        }
    }
    auto value = [](const std::string &kv) { return kv.substr(kv.find('=') + 1); };
    if (n == 0) {
        for (const std::string &kv : f)
            if (value(kv) != ".")
                return "INFO of a record without present entries " + shown(cols[7]);
        return "";
    }
    long double unit = powl(10.0L, (long double)scale), nn = (long double)n;
    long double sum = d / unit, af = sum / (2 * nn), mean = sum / nn;
    bool varies = d > 0 && d < 2 * (int64_t)unit * n;
    long double r2 = (d2 / (unit * unit) / nn - mean * mean) / (2 * af * (1 - af));
    long double top = d2 / (unit * unit) - sum * sum / nn, bottom = e2 / unit - sum * sum / nn;
    std::string want[4] = {info_fixed(af), info_fixed(std::min(af, 1 - af)), varies ? info_fixed(r2) : ".",
                           varies && bottom != 0 ? info_fixed(top / bottom) : "."};
    for (int i = 0; i < 4; i++)
        if ((i < 3 || with_gp) && value(f[(size_t)i]) != want[i])
            return text_of("INFO %s is %s, the entries give %s", keys[i], value(f[(size_t)i]).c_str(), want[i].c_str());
    long double share = strtold(value(f[4]).c_str(), nullptr);
    if (!(share >= 0 && share <= 1) || value(f[4]).size() != 6)
        return "INFO FAM_SHARE " + shown(value(f[4]));
    return "";
}

inline std::string read_output(const std::string &path, out_kind_here kind, bool with_gp, out_vcf *o)
{
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp)
        return "htslib cannot open it";
    std::string bad;
    bool want_bcf = kind == OUT_BCF_FILE, want_bgzf = kind != OUT_VCF_TEXT;
    if ((fp->format.format == bcf) != want_bcf || (fp->format.format != bcf && fp->format.format != vcf) ||
        (fp->format.compression == bgzf) != want_bgzf)
        bad = "not the format its name asks for";
    bcf_hdr_t *h = bad.empty() ? bcf_hdr_read(fp) : nullptr;
    if (bad.empty() && !h)
        bad = "htslib cannot read its header";
    bcf1_t *b = bcf_init();
    int32_t *gt = nullptr;
    float *fv = nullptr;
    int ngt = 0, nfv = 0;
    if (h) {
        int ns = bcf_hdr_nsamples(h);
        for (int s = 0; s < ns; s++)
            o->samples.push_back(h->samples[s]);
        int nc = 0;
        const char **names = bcf_hdr_seqnames(h, &nc);
        for (int c = 0; c < nc; c++) {
            o->contigs.push_back(names[c]);
            int id = bcf_hdr_name2id(h, names[c]);
            o->lengths.push_back(id >= 0 ? (int64_t)h->id[BCF_DT_CTG][id].val->info[0] : -1);
        }
        free(names);
        if (bcf_hrec_t *hr = bcf_hdr_get_hrec(h, BCF_HL_GEN, "DUOPICK_command", nullptr, nullptr))
            o->command = hr->value ? hr->value : "";
        for (const char *key : {"GT", "DS", "GP"}) {
            int id = bcf_hdr_id2int(h, BCF_DT_ID, key);
            if (id < 0 || !bcf_hdr_idinfo_exists(h, BCF_HL_FMT, id))
                bad = std::string("the header does not declare FORMAT/") + key;
        }
        int ret = -1;
        while (bad.empty() && (ret = bcf_read(fp, h, b)) == 0) {
            size_t j = o->recs.size();
            if (bcf_unpack(b, BCF_UN_ALL) != 0 || b->errcode) {
                bad = text_of("record %zu does not decode", j + 1);
                break;
            }
            out_rec r;
            r.chrom = bcf_seqname_safe(h, b);
            r.pos = (int64_t)b->pos + 1;
            r.id = b->d.id ? b->d.id : ".";
            r.ref = b->n_allele > 0 ? b->d.allele[0] : "";
            r.alt = b->n_allele > 1 ? b->d.allele[1] : "";
            std::vector<std::string> fmt;
            for (int i = 0; i < b->n_fmt; i++)
                fmt.push_back(h->id[BCF_DT_ID][b->d.fmt[i].id].key);
            std::string want_fmt = with_gp ? "GT:DS:GP" : "GT:DS";
            if (b->n_allele != 2)
                bad = text_of("record %zu has %d alleles", j + 1, (int)b->n_allele);
            else if (!bcf_float_is_missing(b->qual) || b->d.n_flt != 0 || b->n_info != 5)
                bad = text_of("record %zu has a QUAL or FILTER, or not the five INFO values", j + 1);
            else if (ns > 0 && joined(fmt, ":") != want_fmt)
                bad = text_of("record %zu has FORMAT %s, not %s", j + 1, joined(fmt, ":").c_str(), want_fmt.c_str());
            for (const char *key : {"GT", "DS", "GP"}) {
                bcf_fmt_t *fmt = bad.empty() && ns > 0 && (with_gp || key[1] != 'P') ? bcf_get_fmt(h, b, key) : nullptr;
                if (fmt && (fmt->type == BCF_BT_NULL || fmt->n == 0))
                    bad = text_of("record %zu gives FORMAT/%s for no sample", j + 1, key);
            }
            if (!bad.empty())
                break;
            int n_gt = bcf_get_genotypes(h, b, &gt, &ngt);
            int n_ds = bcf_get_format_float(h, b, "DS", &fv, &nfv);
            if (bad.empty() && ns > 0 && (n_gt != 2 * ns || n_ds != ns))
                bad = text_of("record %zu: %d GT values and %d DS values for %d samples", j + 1, n_gt, n_ds, ns);
            for (int s = 0; bad.empty() && s < ns; s++) {
                out_entry e;
                int32_t a = gt[2 * s], c = gt[2 * s + 1];
                if (bcf_gt_is_phased(c))
                    bad = text_of("record %zu sample %d: a phased GT", j + 1, s + 1);
                bool gt_missing = bcf_gt_is_missing(a) && bcf_gt_is_missing(c);
                e.gt = gt_missing ? "./." : text_of("%d/%d", bcf_gt_allele(a), bcf_gt_allele(c));
                e.fds = fv[s];
                e.ds = bcf_float_is_missing(fv[s]) ? "." : float_word(fv[s]);
                e.missing = gt_missing;
                if (gt_missing != bcf_float_is_missing(fv[s]))
                    bad = text_of("record %zu sample %d: GT %s with DS %s", j + 1, s + 1, e.gt.c_str(), e.ds.c_str());
                r.e.push_back(e);
            }
            if (bad.empty() && with_gp && ns > 0) {
                // Three values a sample, or one (missing) where every entry is missing.
                int n_gp = bcf_get_format_float(h, b, "GP", &fv, &nfv);
                int k = n_gp / ns;
                if (n_gp <= 0 || n_gp % ns != 0 || k > 3)
                    bad = text_of("record %zu: %d GP values for %d samples", j + 1, n_gp, ns);
                for (int s = 0; bad.empty() && s < ns; s++) {
                    out_entry &e = r.e[(size_t)s];
                    const float *g = fv + k * s;
                    bool gp_missing = bcf_float_is_missing(g[0]);
                    if (gp_missing != e.missing || (!gp_missing && k != 3))
                        bad = text_of("record %zu sample %d: GT %s with %d GP values, the first missing %d", j + 1,
                                      s + 1, e.gt.c_str(), k, gp_missing);
                    for (int x = 0; bad.empty() && x < 3 && !gp_missing; x++) {
                        if (bcf_float_is_vector_end(g[x]) || bcf_float_is_missing(g[x]))
                            bad = text_of("record %zu sample %d: GP value %d absent", j + 1, s + 1, x + 1);
                        e.fgp[x] = g[x];
                        e.gp[x] = float_word(g[x]);
                    }
                }
            }
            o->recs.push_back(r);
        }
        if (bad.empty() && ret != -1)
            bad = text_of("htslib stops after %zu records (%d)", o->recs.size(), ret);
        if (bad.empty() && want_bgzf && bgzf_check_EOF(hts_get_bgzfp(fp)) != 1)
            bad = "no BGZF end-of-file block";
    }
    free(gt);
    free(fv);
    bcf_destroy(b);
    if (h)
        bcf_hdr_destroy(h);
    if (hts_close(fp) != 0 && bad.empty())
        bad = "htslib fails to close it";
    if (!bad.empty() || want_bcf)
        return bad;

    // A VCF's numbers as written, digit for digit.
    std::string text;
    if (!raw_text(path, want_bgzf, &text))
        return "its BGZF blocks do not decompress";
    size_t j = 0;
    for (const std::string &line : split(text, '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols = split(line, '\t');
        size_t want_cols = o->samples.empty() ? cols.size() : 9 + o->samples.size();
        if (j >= o->recs.size() || cols.size() < 8 || cols.size() != want_cols)
            return text_of("line %zu of the records has %zu columns", j + 1, cols.size());
        if (cols[5] != "." || cols[6] != ".")
            return text_of("record %zu: QUAL FILTER are %s %s", j + 1, cols[5].c_str(), cols[6].c_str());
        if (std::string why = info_checked(cols, with_gp); !why.empty())
            return text_of("record %zu: ", j + 1) + why;
        for (size_t s = 0; s < o->samples.size(); s++) {
            std::vector<std::string> w = split(cols[9 + s], ':');
            out_entry &e = o->recs[j].e[s];
            if (w.size() != (with_gp ? 3u : 2u))
                return text_of("record %zu sample %zu: %s", j + 1, s + 1, shown(cols[9 + s]).c_str());
            e.gt = w[0];
            e.ds = w[1];
            if (e.missing && (w[0] != "./." || w[1] != "." || (with_gp && w[2] != ".")))
                return text_of("record %zu sample %zu: a missing entry written %s", j + 1, s + 1, shown(cols[9 + s]).c_str());
            if (with_gp && !e.missing) {
                std::vector<std::string> g = split(w[2], ',');
                if (g.size() != 3)
                    return text_of("record %zu sample %zu: GP %s", j + 1, s + 1, shown(w[2]).c_str());
                for (int k = 0; k < 3; k++)
                    e.gp[k] = g[(size_t)k];
            }
        }
        j++;
    }
    if (j != o->recs.size())
        return text_of("%zu record lines for %zu records", j, o->recs.size());
    return "";
}

// ---- what an output entry may be ----------------------------------------------------------------

struct entry_want {
    bool missing = false;
    bool any_present = false;   // any entry present (see want_from_text)
    std::string gp[3], ds;      // as printf writes them
    bool ds_near = false;       // ds only known to about the decimals: within ds_tol of ds_value
    long double ds_value = 0, ds_tol = 0;
    std::vector<std::string> gts;
};

// The genotypes that may be the most likely of these three values: the first of the largest, or
// any of those that may be where the values are only known to their digits.
inline std::vector<std::string> likeliest(const long double v[3], bool ties_open)
{
    static const char *names[] = {"0/0", "0/1", "1/1"};
    if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]))
        return {names[0], names[1], names[2]};
    long double top = std::max(v[0], std::max(v[1], v[2]));
    std::vector<std::string> g;
    for (int k = 0; k < 3; k++)
        if (v[k] == top && (ties_open || g.empty()))
            g.push_back(names[k]);
    return g;
}

// An output number against the printf word expected: the same word in a VCF, its float in a BCF
// (the float of those digits, as strtof or through double).
// A number as a VCF output writes it: one printed -0.000 is 0, written 0.000.
inline std::string vcf_word(std::string w)
{
    if (!w.empty() && w[0] == '-' && w.find_first_not_of("-0.") == std::string::npos)
        w.erase(0, 1);
    return w;
}

// The words of a text output's entry (p0 p1 p2) hold a probability that a VCF cannot: one that
// prints below 0 (not a negative zero) or above 1. An entry with 99 as p0 or p2 (a missing one
// among them) may be another in the input's coding, or missing there, which a VCF writes as
// missing: it counts only where `may` asks whether the entry may stop the run, not whether it must.
inline bool unwritable_words(const std::string *t, bool may)
{
    auto mark = [](const std::string &w) { return std::fabs(strtold(w.c_str(), nullptr) - 99) < 0.001L; };
    if (mark(t[0]) || mark(t[2]))
        return may;
    for (int k = 0; k < 3; k++) {
        std::string w = vcf_word(t[k]);
        long double v = strtold(w.c_str(), nullptr);
        if (w[0] == '-' || w.find_first_not_of("-0123456789.") != std::string::npos || v > 1)
            return true;
    }
    return false;
}

inline std::vector<std::vector<std::string>> words_by_line(const std::string &text);

// Some present entry of the text output holds a probability that a VCF cannot (may: or may hold).
inline bool unwritable_in_text(const std::string &prob, bool may)
{
    for (const std::vector<std::string> &line : words_by_line(prob))
        for (size_t k = 0; k + 2 < line.size(); k += 3)
            if (unwritable_words(&line[k], may))
                return true;
    return false;
}

inline bool number_is(const std::string &got, float got_f, bool bcf, const std::string &want)
{
    if (!bcf)
        return got == want;
    char *end = nullptr;
    float a = strtof(want.c_str(), &end), b = (float)strtod(want.c_str(), nullptr);
    return bits_of(got_f) == bits_of(a) || bits_of(got_f) == bits_of(b) || (std::isnan(got_f) && std::isnan(a));
}

inline long double value_of(const std::string &w) { return strtold(w.c_str(), nullptr); }

inline bool near_99(const std::string &w) { return std::fabs(value_of(w) - 99) < 0.001L; }

inline std::string shown_entry(const out_entry &e, bool with_gp)
{
    if (e.missing)
        return "missing";
    return e.gt + ":" + e.ds + (with_gp ? ":" + e.gp[0] + "," + e.gp[1] + "," + e.gp[2] : "");
}

inline bool matches(const out_entry &g, const entry_want &w, bool bcf, bool with_gp)
{
    if (g.missing || w.missing)
        return g.missing && w.missing;
    if (w.any_present)
        return true;
    if (std::find(w.gts.begin(), w.gts.end(), g.gt) == w.gts.end())
        return false;
    if (w.ds_near) {
        long double d = bcf ? (long double)g.fds : value_of(g.ds);
        if (std::isfinite(w.ds_value) && !(std::fabs(d - w.ds_value) <= w.ds_tol))
            return false;
    } else if (!number_is(g.ds, g.fds, bcf, w.ds)) {
        return false;
    }
    for (int k = 0; k < 3 && with_gp; k++)
        if (!number_is(g.gp[k], g.fgp[k], bcf, w.gp[k]))
            return false;
    return true;
}

// The entry an output holds in the input's coding, from the floats of the chosen entry as the
// input held it: missing where its p0 is the mark; DS = p1 + 2 p2, extended precision rounded once.
inline entry_want want_from_floats(const float *e, int d)
{
    entry_want w;
    if (e[0] == missing) {
        w.missing = true;
        return w;
    }
    long double v[3];
    for (int k = 0; k < 3; k++) {
        w.gp[k] = vcf_word(fixed((double)e[k], d));
        v[k] = e[k];
    }
    w.ds = vcf_word(fixed((double)((long double)e[1] + 2.0L * e[2]), d));
    w.gts = likeliest(v, false);
    return w;
}

// What a VCF entry may be, from the text output's words of the same entry (t: p0 p1 p2 in the
// family-based orientation, dose) and whether the family-based source swapped that SNP: the
// triple turned back where it did; the dose is the VCF's DS there, and elsewhere p1 + 2 p2 to the
// digits. An entry whose p0 in the input's coding prints as the mark may be missing in a VCF; a
// missing text entry whose p2 is the mark once turned back may be present in it.
inline std::vector<entry_want> wants_from_text(const std::string *t, const std::string &dose, bool swapped, int d)
{
    std::vector<entry_want> w;
    entry_want m;
    m.missing = true;
    if (t[0] == "99" && t[1] == "99" && t[2] == "99" && dose == "99") {
        w.push_back(m);
        if (swapped) {
            entry_want any;
            any.any_present = true;
            w.push_back(any);
        }
        return w;
    }
    entry_want p;
    long double v[3];
    for (int k = 0; k < 3; k++) {
        p.gp[k] = vcf_word(t[swapped ? 2 - k : k]);
        v[k] = value_of(p.gp[k]);
    }
    p.gts = likeliest(v, true);
    if (swapped) {
        p.ds = vcf_word(dose);
    } else {
        p.ds_near = true;
        p.ds_value = v[1] + 2 * v[2];
        p.ds_tol = 3.0L * powl(10.0L, -d) + fabsl(p.ds_value) * 1e-6L;
    }
    w.push_back(p);
    if (near_99(p.gp[0]))
        w.push_back(m);
    return w;
}

// ---- the expected run -----------------------------------------------------------------------------

struct study {
    int nb_samples = 0, nb_snps = 0;
    std::vector<std::string> samples;
    std::vector<site> sites;
    std::string params, method;
    float maf = 0;
    bool maf_ok = false;
    input_file in[3];        // family-based table, population-based table, R-square file
    bool rsqr_is_pop = false;  // the population-based table's own file as the R-square file
    std::string params_path;
    // --samples FILE, given where a text table stands beside a VCF or BCF table: the names that
    // FILE gives, in its order (mostly the text table's own, now and then other ones).
    bool named = false;
    std::string samples_path;
    std::vector<std::string> names;
};

// The table that is text beside a VCF or BCF one (0 or 1), else -1.
inline int text_beside_vcf(const study &st)
{
    return st.in[0].is_vcf() == st.in[1].is_vcf() ? -1 : st.in[0].is_vcf() ? 1 : 0;
}

// The first name given twice, or "".
inline std::string named_twice(const std::vector<std::string> &names)
{
    for (size_t i = 0; i < names.size(); i++)
        if (std::find(names.begin(), names.begin() + (long)i, names[i]) != names.begin() + (long)i)
            return names[i];
    return "";
}

// The line that reading the --samples file stops the run with before anything else, or "".
inline std::string samples_file_stop(const study &st)
{
    if (!st.named)
        return "";
    if (st.names.empty())
        return "The samples file " + st.samples_path + " names no sample. Check your files!\n";
    std::string twice = named_twice(st.names);
    return twice.empty() ? "" : "The samples file names sample " + twice + " twice. Check your files!\n";
}

constexpr const char *input_names[] = {"family-based table", "population-based table", "R-square file"};

struct expected {
    bool known = false;
    run_result r;                 // status, console, and the text outputs
    std::vector<float> cells[2];  // both tables' cells in the input's coding, rows of cols
    int32_t cols = 0;
};

// How two records of one place compare: the same, REF and ALT traded, or a difference of a kind.
enum site_match { SITE_SAME, SITE_TRADED, SITE_PLACE, SITE_STRAND, SITE_ALLELES };

inline std::string complement_of(const std::string &a)
{
    std::string c;
    for (char ch : a) {
        const char *from = "ACGTacgt", *to = "TGCAtgca";
        const char *at = strchr(from, ch);
        if (!ch || !at)
            return "";
        c += to[at - from];
    }
    return c;
}

inline site_match match_of(const site &x, const site &y)
{
    if (x.chrom != y.chrom || x.pos != y.pos)
        return SITE_PLACE;
    if (x.ref == y.ref && x.alt == y.alt)
        return SITE_SAME;
    if (x.ref == y.alt && x.alt == y.ref)
        return SITE_TRADED;
    std::string cr = complement_of(x.ref), ca = complement_of(x.alt);
    if (!cr.empty() && !ca.empty() && ((cr == y.ref && ca == y.alt) || (cr == y.alt && ca == y.ref)))
        return SITE_STRAND;
    return SITE_ALLELES;
}

// The first difference between two VCF inputs' records as the tool words it, with the count of
// each kind; "" for none. Records with REF and ALT traded are no difference: *traded marks them.
inline std::string identity_difference(const vcf_doc &a, const char *an, const vcf_doc &b, const char *bn,
                                       std::vector<bool> *traded)
{
    size_t n = std::min(a.recs.size(), b.recs.size()), first = n;
    long long kinds[5] = {0, 0, 0, 0, 0};
    traded->assign(n, false);
    for (size_t j = 0; j < n; j++) {
        site_match m = match_of(a.recs[j].at, b.recs[j].at);
        kinds[m]++;
        (*traded)[j] = m == SITE_TRADED;
        if (m >= SITE_PLACE && first == n)
            first = j;
    }
    if (first == n)
        return "";
    const site &x = a.recs[first].at, &y = b.recs[first].at;
    static const char *words[] = {"", "", "in position", "on the other strand", "in alleles"};
    std::string counts;
    for (int k = SITE_PLACE; k <= SITE_ALLELES; k++)
        if (kinds[k])
            counts += (counts.empty() ? "" : ", ") + std::to_string(kinds[k]) + " " + words[k];
    return text_of("The %s and the %s differ at SNP %zu: ", an, bn, first + 1) + place_of(x) + " " + x.ref + ">" +
           x.alt + " against " + place_of(y) + " " + y.ref + ">" + y.alt + ", " + words[match_of(x, y)] +
           "; SNPs that differ: " + std::to_string(kinds[2] + kinds[3] + kinds[4]) + " (" + counts +
           "). Check your files!\n";
}

// Two tables' samples by name: "" when they are one set (*rows then gives, for each of a's samples
// in order, its place in b), else the tool's line.
inline std::string samples_difference(const std::vector<std::string> &a, const std::vector<std::string> &b,
                                      std::vector<size_t> *rows)
{
    rows->clear();
    long long shared = 0;
    std::string only_a, only_b;
    for (const std::string &s : a) {
        auto at = std::find(b.begin(), b.end(), s);
        if (at == b.end()) {
            if (only_a.empty())
                only_a = s;
        } else {
            shared++;
            rows->push_back((size_t)(at - b.begin()));
        }
    }
    for (const std::string &s : b)
        if (std::find(a.begin(), a.end(), s) == a.end()) {
            only_b = s;
            break;
        }
    if (only_a.empty() && only_b.empty())
        return "";
    rows->clear();
    std::string line = text_of("The family-based table and the population-based table have different samples: %zu "
                               "and %zu, %lld of them in both",
                               a.size(), b.size(), shared);
    if (!only_a.empty())
        line += "; the first only in the family-based table is " + only_a;
    if (!only_b.empty())
        line += (only_a.empty() ? "; " : ", ") + std::string("the first only in the population-based table is ") + only_b;
    return line + ". Check your files!\n";
}

inline std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> l = split(s, '\n');
    if (!l.empty() && l.back().empty())
        l.pop_back();
    return l;
}

// The run the README gives for the study: the VCF-only stops where it places them, else the text
// model on the same tables and R-square values written as text, its lines for unreadable values
// then naming the SNP and sample. known is false where the README leaves the run open.
inline expected expected_of(const study &st, bool vcf_outputs)
{
    expected x;
    const input_file *in = st.in;
    const input_file &rs = st.rsqr_is_pop ? in[1] : in[2];
    auto stop_with = [&](const std::string &line) {
        x.known = true;
        x.r.status = 1;
        x.r.console = line;
        return x;
    };
    // The samples file is read first of all.
    if (std::string line = samples_file_stop(st); !line.empty())
        return stop_with(line);
    for (int t = 0; t < 2; t++) {
        if (!in[t].is_vcf())
            continue;
        if (in[t].damaged || !in[t].model.known)
            return x;
        if (in[t].model.stop == 1)
            return stop_with(std::string("The ") + input_names[t] +
                             " has dosages but no genotype probabilities (FORMAT/GP): run the imputation with them "
                             "(BEAGLE: gp=true). Check your files!\n");
        if (in[t].model.stop == 2)
            return stop_with(std::string("The ") + input_names[t] + " has a SNP with more than two alleles at " +
                             in[t].model.stop_at + ": split it with bcftools norm -m -any. Check your files!\n");
        if (in[t].doc.samples.empty())
            return x;
    }
    // The R-square file is read next: damaged, anything may happen.
    if (rs.is_vcf() && rs.damaged)
        return x;
    // Two VCF tables of one set of samples: the population-based one is read in the family-based
    // order; where one trades REF and ALT, the family-based entries are read in the other coding.
    bool both = in[0].is_vcf() && in[1].is_vcf();
    std::vector<size_t> rows;
    std::vector<bool> traded;
    std::string samples_line = both ? samples_difference(in[0].doc.samples, in[1].doc.samples, &rows) : "";
    // A text table's lines named by --samples: the VCF or BCF table beside it is read in their
    // order (named_rows: for each line, the VCF's sample of its name), where the sets agree.
    int text_t = text_beside_vcf(st), vcf_t = 1 - text_t;
    std::vector<size_t> named_rows;
    if (text_t >= 0 && st.named) {
        std::vector<size_t> unused;
        samples_line = text_t == 0 ? samples_difference(st.names, in[1].doc.samples, &unused)
                                   : samples_difference(in[0].doc.samples, st.names, &unused);
        const std::vector<std::string> &own = in[vcf_t].doc.samples;
        for (size_t s = 0; s < st.names.size() && samples_line.empty(); s++)
            named_rows.push_back((size_t)(std::find(own.begin(), own.end(), st.names[s]) - own.begin()));
    }
    // The rows of each VCF table's text, where it is read in another order than its own.
    const std::vector<size_t> *rows_of[2] = {nullptr, nullptr};
    if (both && !rows.empty())
        rows_of[1] = &rows;
    if (!named_rows.empty())
        rows_of[vcf_t] = &named_rows;
    std::string tables_line = both ? identity_difference(in[0].doc, input_names[0], in[1].doc, input_names[1], &traded) : "";
    // Palindromic SNPs among the traded ones: told apart by the tables' ALT frequencies over the
    // samples present in both, a strand flip read as it stands; the first that cannot be told stops
    // the run once the records agree.
    long long pal_swapped = 0, pal_flipped = 0;
    std::string palindrome_line;
    for (size_t j = 0; j < traded.size() && palindrome_line.empty(); j++) {
        const site &x = in[0].doc.recs[j].at, &y = in[1].doc.recs[j].at;
        if (!traded[j] || complement_of(x.ref) != y.ref || complement_of(x.alt) != y.alt)
            continue;
        size_t nr = in[0].doc.recs.size(), ns = in[0].doc.samples.size();
        long double sf = 0, sp = 0;
        long long n = 0;
        for (size_t s = 0; s < ns; s++) {
            const entry &a = in[0].model.e[s * nr + j], &b = in[1].model.e[(rows.empty() ? s : rows[s]) * nr + j];
            if (a.kind != TRIPLE || b.kind != TRIPLE || a.p[0] == 99 || b.p[0] == 99)
                continue;
            sf += (long double)a.p[1] + 2.0L * a.p[2];
            sp += (long double)b.p[1] + 2.0L * b.p[2];
            n++;
        }
        float ff = n ? (float)(sf / (2.0L * n)) : 0, fp = n ? (float)(sp / (2.0L * n)) : 0;
        long double flip = std::fabs((long double)ff - fp), swap = std::fabs((long double)ff - (1 - (long double)fp));
        bool near_half = std::fabs(ff - 0.5L) <= 0.1f && std::fabs(fp - 0.5L) <= 0.1f;
        if (n == 0 || near_half || flip == swap) {
            std::string told = n ? text_of("its ALT frequencies (%.3f and %.3f) cannot tell which it is", (double)ff,
                                           (double)fp)
                                 : "no sample has an entry in both tables to tell which it is";
            palindrome_line = text_of("The family-based table and the population-based table have REF and ALT the "
                                      "other way round at SNP %zu (",
                                      j + 1) +
                              place_of(x) + " " + x.ref + ">" + x.alt + " against " + y.ref + ">" + y.alt +
                              "): a palindromic SNP, which a strand flip gives the same alleles, and " + told +
                              ". Give the family-based table the population-based table's REF and ALT there, or "
                              "remove the SNP from both. Check your files!\n";
        } else if (flip < swap) {
            traded[j] = false;
            pal_flipped++;
        } else {
            pal_swapped++;
        }
    }
    long long nb_traded = std::count(traded.begin(), traded.end(), true);
    study_files f;
    f.fam = in[0].is_vcf() ? text_table_of(in[0].model, in[0].doc.samples.size(), in[0].doc.recs.size(), rows_of[0],
                                           nb_traded ? &traded : nullptr)
                           : in[0].text;
    f.pop = in[1].is_vcf() ? text_table_of(in[1].model, in[1].doc.samples.size(), in[1].doc.recs.size(), rows_of[1])
                           : in[1].text;
    f.rsqr = rs.is_vcf() ? rsqr_text_of(rs.doc) : rs.text;
    f.params = st.params;
    x.r = expected_run(f);
    x.known = true;
    std::vector<std::string> lines = lines_of(x.r.console);
    auto stop_after = [&](size_t keep, const std::string &line) {
        x.r.console.clear();
        for (size_t i = 0; i < keep && i < lines.size(); i++)
            x.r.console += lines[i] + "\n";
        x.r.console += line;
        x.r.status = 1;
        x.r.prob.clear();
        x.r.dose.clear();
        return x;
    };
    // After the report lines: a text table beside a VCF, its lines unnamed or named by a file of
    // another count; the two tables' samples, the shape check, then the VCF inputs' records.
    if (text_t >= 0 && !st.named && lines.size() >= 3)
        return stop_after(3, std::string("The ") + input_names[text_t] +
                                 " is a text table beside a VCF or BCF table: name its rows with --samples FILE (a "
                                 ".fam, a .psam or a list of IDs; bcftools query -l lists the VCF's own order). Check "
                                 "your files!\n");
    int64_t text_lines = text_t >= 0 ? ref_table_lines(in[text_t].text) : 0;
    if (text_t >= 0 && (int64_t)st.names.size() != text_lines && lines.size() >= 3)
        return stop_after(3, text_of("The samples file names %zu samples, and the %s has %lld lines. Check your "
                                     "files!\n",
                                     st.names.size(), input_names[text_t], (long long)text_lines));
    if (!samples_line.empty())
        return stop_after(3, samples_line);
    if (lines.size() < 4 || lines[3].rfind("Inconsistency in Column/Line numbers", 0) != 0) {
        const input_file *v[3] = {&in[0], &in[1], st.rsqr_is_pop ? nullptr : &in[2]};
        for (int a = 0; a < 3; a++)
            for (int b = a + 1; b < 3; b++)
                if (v[a] && v[b] && v[a]->is_vcf() && v[b]->is_vcf()) {
                    if (v[b]->damaged)
                        return expected{};
                    std::vector<bool> unused;
                    std::string d = identity_difference(v[a]->doc, input_names[a], v[b]->doc, input_names[b], &unused);
                    if (!d.empty())
                        return stop_after(3, d);
                }
        if (!palindrome_line.empty() && tables_line.empty())
            return stop_after(3, palindrome_line);
        // The SNPs read in the other coding are counted once the inputs agree.
        if ((nb_traded || pal_flipped) && tables_line.empty() && lines.size() >= 3) {
            std::vector<std::string> counts;
            if (nb_traded)
                counts.push_back(
                    text_of("SNPs re-coded from the family-based table's swapped REF and ALT: %lld", nb_traded) +
                    (pal_swapped ? text_of(" (%lld of them palindromic, A/T or C/G, told from a strand flip by their "
                                           "ALT frequencies)",
                                           pal_swapped)
                                 : ""));
            if (pal_flipped)
                counts.push_back(text_of("Palindromic SNPs (A/T or C/G) on the other strand in the family-based table, "
                                         "told from REF and ALT swapped by their ALT frequencies and read as they "
                                         "stand: %lld",
                                         pal_flipped));
            lines.insert(lines.begin() + 3, counts.begin(), counts.end());
            x.r.console.clear();
            for (const std::string &l : lines)
                x.r.console += l + "\n";
        }
    }
    // The place of an unreadable value, in the words of a VCF.
    if (x.r.status == 1 && !lines.empty()) {
        std::string &last = lines.back();
        long long l = 0, fld = 0;
        char which[32] = "";
        if (sscanf(last.c_str(), "Unreadable number in the %31s table at line %lld, field %lld.", which, &l, &fld) == 3) {
            int t = std::string(which) == "family-based" ? 0 : 1;
            if (in[t].is_vcf()) {
                size_t j = (size_t)(fld - 1) / 3, s = (size_t)(l - 1);
                // The VCF's samples in the other table's order, where they were put so.
                if (rows_of[t])
                    s = (*rows_of[t])[s];
                return stop_after(lines.size() - 1,
                                  text_of("Unreadable number in the %s table at SNP %zu (", which, j + 1) +
                                      place_of(in[t].doc.recs[j].at) + "), sample " + in[t].doc.samples[s] +
                                      ". Check your files!\n");
            }
        }
    }
    // A VCF output without a VCF table stops the run once the method is known, before the
    // R-square values are looked at.
    bool rsqr_fault = x.r.status == 1 && !lines.empty() &&
                      (lines.back().rfind("RSQR file has", 0) == 0 || lines.back().rfind("Unreadable R-square", 0) == 0 ||
                       lines.back().rfind("The R-square file ends", 0) == 0);
    if ((x.r.status == 0 || rsqr_fault) && vcf_outputs && !in[0].is_vcf() && !in[1].is_vcf())
        return stop_after(lines.size() - rsqr_fault, "A VCF or BCF output needs the samples and SNPs of a VCF or BCF "
                                                     "table among the inputs. Check your files!\n");
    if (x.r.status == 1 && !lines.empty()) {
        long long l = 0;
        if (sscanf(lines.back().c_str(), "Unreadable R-square value at line %lld.", &l) == 1 && rs.is_vcf()) {
            const vcf_rec &rec = rs.doc.recs[(size_t)l - 1];
            return stop_after(lines.size() - 1, text_of("Unreadable R-square value at SNP %lld (", l) +
                                                    place_of(rec.at) + "): " + rsqr_fault_of(rs.doc.h, rec) +
                                                    ". Check your files!\n");
        }
    }
    if (x.r.status == 0) {
        int32_t rows = (int32_t)ref_table_lines(f.fam);
        x.cols = (int32_t)ref_first_fields(f.fam);
        const std::string *t[2] = {&f.fam, &f.pop};
        for (int s = 0; s < 2; s++) {
            std::vector<ref_word> w = ref_words(*t[s]);
            for (int64_t k = 0; k < (int64_t)rows * x.cols; k++) {
                float v = 0;
                ref_number(w[(size_t)k].text, &v);
                x.cells[s].push_back(v);
            }
        }
    }
    return x;
}

// Whether the family-based source swaps each SNP: its first frequency above one half.
inline std::vector<bool> family_swaps(const expected &x, int32_t rows, int32_t snps)
{
    std::vector<bool> sw((size_t)snps);
    for (int32_t j = 0; j < snps; j++) {
        float sum = 0;
        for (int32_t r = 0; r < rows; r++) {
            const float *e = &x.cells[0][(size_t)r * x.cols + 3 * (size_t)j];
            if (e[0] != missing)
                sum = (float)((2.0L * e[0] + sum) + e[1]);
        }
        sw[(size_t)j] = (float)(sum / (2.0L * rows)) > 0.5f;
    }
    return sw;
}

// The words of a text output, line by line.
inline std::vector<std::vector<std::string>> words_by_line(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : lines_of(text)) {
        std::vector<std::string> w;
        for (const ref_word &x : ref_words(line))
            w.push_back(x.text);
        rows.push_back(w);
    }
    return rows;
}

// ---- the checks of one VCF or BCF output ------------------------------------------------------------

// The output at path against the study and the text outputs of the same run (prob and dose
// words): samples, records and header from the VCF table that gives them, every entry one that the
// text entry allows. With the model (x known), each entry must be that of one of the two sources
// whose text the text output shows; without, one orientation per SNP must fit every sample.
// The index beside a BGZF VCF or BCF output: there exactly when the records are sorted, each CHROM
// in one run and POS never falling (else the run said so instead), and a region query through it
// finds at each record's CHROM:POS the records a scan finds there.
inline std::string check_index(const std::string &path, out_kind_here kind, const run_got &got, int o, const out_vcf &v)
{
    bool indexed_kind = kind == OUT_VCF_GZ || kind == OUT_BCF_FILE;
    if (!indexed_kind)
        return got.unindexed[o] ? "an output without an index said it cannot be indexed" : "";
    bool sorted = true;
    std::vector<std::string> ended;
    for (size_t j = 1; j < v.recs.size() && sorted; j++) {
        const out_rec &a = v.recs[j - 1], &b = v.recs[j];
        if (a.chrom == b.chrom) {
            sorted = b.pos >= a.pos;
        } else {
            sorted = std::find(ended.begin(), ended.end(), b.chrom) == ended.end();
            ended.push_back(a.chrom);
        }
    }
    if (sorted == got.unindexed[o])
        return sorted ? "sorted records said to be unindexable" : "unsorted records not said to be unindexable";
    if (got.index[o] != sorted)
        return sorted ? "no index beside a sorted output" : "an index beside an output that cannot have one";
    if (!sorted)
        return "";
    std::string idx_path = path + ".csi", bad;
    htsFile *fp = hts_open(path.c_str(), "r");
    bcf_hdr_t *h = fp ? bcf_hdr_read(fp) : nullptr;
    bool bcf_file = kind == OUT_BCF_FILE;
    hts_idx_t *idx = h && bcf_file ? bcf_index_load2(path.c_str(), idx_path.c_str()) : nullptr;
    tbx_t *tbx = h && !bcf_file ? tbx_index_load2(path.c_str(), idx_path.c_str()) : nullptr;
    if (!idx && !tbx)
        bad = "htslib cannot load the index";
    bcf1_t *b = bcf_init();
    kstring_t line = {0, 0, nullptr};
    for (size_t j = 0; j < v.recs.size() && bad.empty(); j++) {
        const out_rec &r = v.recs[j];
        if (j > 0 && v.recs[j - 1].chrom == r.chrom && v.recs[j - 1].pos == r.pos)
            continue;
        size_t scan = 0, found = 0;
        for (const out_rec &q : v.recs)
            scan += q.chrom == r.chrom && q.pos == r.pos;
        std::string region = r.chrom + ":" + std::to_string(r.pos) + "-" + std::to_string(r.pos);
        hts_itr_t *it = idx ? bcf_itr_querys(idx, h, region.c_str()) : tbx_itr_querys(tbx, region.c_str());
        if (!it) {
            bad = "no query for " + region;
            break;
        }
        if (idx) {
            while (bcf_itr_next(fp, it, b) >= 0)
                found += bcf_seqname_safe(h, b) == r.chrom && b->pos + 1 == r.pos;
        } else {
            while (tbx_itr_next(fp, tbx, it, &line) >= 0) {
                std::string l(line.s, line.l);
                size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
                found += l.substr(0, t1) == r.chrom && l.substr(t1 + 1, t2 - t1 - 1) == std::to_string(r.pos);
            }
        }
        hts_itr_destroy(it);
        if (found != scan)
            bad = text_of("the index finds %zu records at %s, a scan %zu", found, region.c_str(), scan);
    }
    free(line.s);
    bcf_destroy(b);
    if (tbx)
        tbx_destroy(tbx);
    if (idx)
        hts_idx_destroy(idx);
    if (h)
        bcf_hdr_destroy(h);
    if (fp)
        hts_close(fp);
    return bad;
}

inline std::string check_output(const study &st, const std::vector<std::string> &args, int o, out_kind_here kind,
                                const run_got &text_run, const expected &x)
{
    bool with_gp = o == 4;
    out_vcf v;
    std::string bad = read_output(arg_of(args, o), kind, with_gp, &v);
    const char *what = with_gp ? "OUT_PROB" : "OUT_DOSE";
    if (!bad.empty())
        return text_of("%s as read back: ", what) + bad;
    const input_file &idf = st.in[1].is_vcf() ? st.in[1] : st.in[0];
    std::vector<std::vector<std::string>> tp = words_by_line(text_run.prob), td = words_by_line(text_run.dose);
    size_t ns = tp.size(), nr = idf.damaged ? v.recs.size() : idf.doc.recs.size();
    if (!idf.damaged) {
        // Two VCF tables of one set of samples: in the family-based table's order; a VCF table
        // beside a text one: in the order of the text table's lines that --samples names.
        const std::vector<std::string> &samples = st.in[0].is_vcf() && st.in[1].is_vcf() ? st.in[0].doc.samples
                                                  : st.named                              ? st.names
                                                                                          : idf.doc.samples;
        if (v.samples != samples)
            return text_of("%s has %zu samples, not the input's %zu (or other names)", what, v.samples.size(),
                           samples.size());
        if (v.contigs != chroms_of(idf.doc))
            return text_of("%s has contigs %s", what, joined(v.contigs, ",").c_str());
        for (size_t c = 0; c < v.lengths.size() && idf.doc.h.contigs; c++)
            if (v.lengths[c] != contig_length)
                return text_of("%s has contig %s of length %lld", what, v.contigs[c].c_str(), (long long)v.lengths[c]);
        if (v.recs.size() != nr)
            return text_of("%s has %zu records for %zu", what, v.recs.size(), nr);
        for (size_t j = 0; j < nr; j++) {
            const vcf_rec &r = idf.doc.recs[j];
            const out_rec &g = v.recs[j];
            if (g.chrom != r.at.chrom || g.pos != r.at.pos || g.id != r.id || g.ref != r.at.ref || g.alt != r.at.alt)
                return text_of("%s record %zu is %s:%lld %s %s>%s, not ", what, j + 1, g.chrom.c_str(), (long long)g.pos,
                               g.id.c_str(), g.ref.c_str(), g.alt.c_str()) +
                       place_of(r.at) + " " + r.id + " " + r.at.ref + ">" + r.at.alt;
        }
        std::string command = "DUOPICK " + joined(args, " ") + "; method=" + st.method + "; maf=";
        float maf = 0;
        if (v.command.compare(0, command.size(), command) != 0 ||
            !ref_number(v.command.substr(std::min(command.size(), v.command.size())), &maf) || bits_of(maf) != bits_of(st.maf))
            return text_of("%s has the command line %s", what, shown(v.command).c_str());
    }
    if (v.samples.size() != ns || v.recs.size() != nr || td.size() != ns)
        return text_of("%s: %zu samples and %zu records, the text outputs %zu and %zu lines", what, v.samples.size(),
                       v.recs.size(), tp.size(), td.size());
    for (size_t s = 0; s < ns; s++)
        if (tp[s].size() != 3 * nr || td[s].size() != nr)
            return text_of("text output line %zu has %zu and %zu words for %zu SNPs", s + 1, tp[s].size(), td[s].size(), nr);
    int d = st.method == "DUOPICK" ? 4 : 3;
    bool bcf_out = kind == OUT_BCF_FILE;
    std::vector<bool> swaps;
    if (x.known)
        swaps = family_swaps(x, (int32_t)ns, (int32_t)nr);
    for (size_t j = 0; j < nr; j++) {
        std::string why;
        for (int sw = 0; sw < 2; sw++) {
            if (x.known && (bool)sw != swaps[j])
                continue;
            why.clear();
            for (size_t s = 0; s < ns && why.empty(); s++) {
                const std::string *t = &tp[s][3 * j];
                std::vector<entry_want> wants = wants_from_text(t, td[s][j], sw, d);
                if (x.known) {
                    // Each source's entry whose text the text output shows, in the input's coding.
                    wants.clear();
                    if (t[0] == "99" && t[1] == "99" && t[2] == "99") {
                        entry_want m;
                        m.missing = true;
                        wants.push_back(m);
                    }
                    for (int c = 0; c < 2; c++) {
                        const float *e = &x.cells[c][s * (size_t)x.cols + 3 * j];
                        float w[3] = {e[sw ? 2 : 0], e[1], e[sw ? 0 : 2]};
                        bool shows = w[0] == missing ? t[0] == "99" && t[1] == "99" && t[2] == "99"
                                                     : t[0] == fixed((double)w[0], d) && t[1] == fixed((double)w[1], d) &&
                                                           t[2] == fixed((double)w[2], d);
                        if (shows)
                            wants.push_back(want_from_floats(e, d));
                    }
                    if (wants.empty())
                        return text_of("harness: the text entry of sample %zu at SNP %zu is neither source's", s + 1, j + 1);
                }
                bool ok = false;
                for (const entry_want &w : wants)
                    ok = ok || matches(v.recs[j].e[s], w, bcf_out, with_gp);
                if (!ok)
                    why = text_of("%s sample %zu SNP %zu is %s; text output %s %s %s, dose %s (family-based swap %d)",
                                  what, s + 1, j + 1, shown_entry(v.recs[j].e[s], with_gp).c_str(), t[0].c_str(),
                                  t[1].c_str(), t[2].c_str(), td[s][j].c_str(), sw);
            }
            if (why.empty())
                break;
        }
        if (!why.empty())
            return why;
    }
    return "";
}

// ---- options, a second run held, and pipes ------------------------------------------------------

// --samples for a text table beside a VCF or BCF one, most of the time: a file that names the
// text table's lines in their order (the study's own names for that table), as a list of IDs, a
// .fam or a .psam, with or without a comment, blank lines and CRLF; now and then none, or a file
// of another count, with a name the VCF lacks, or with a name twice.
inline bool name_text_rows(byte_reader *in, study *st, const std::string &dir)
{
    int t = text_beside_vcf(*st);
    uint8_t how = in->next(), form = in->next();
    if (t < 0 || (how >= 200 && how < 216))
        return true;
    std::vector<std::string> names = st->in[t].doc.samples;
    if (how >= 216 && how < 228) {
        if (how & 1 && !names.empty())
            names.pop_back();
        else
            names.push_back("extra_" + std::to_string(names.size() + 1));
    } else if (how >= 228 && how < 240 && !names.empty()) {
        names[how % names.size()] += "x";
    } else if (how >= 240 && how < 248 && names.size() > 1) {
        size_t k = 1 + how % (names.size() - 1);
        names[k] = names[k - 1];
    }
    st->named = true;
    st->names = names;
    st->samples_path = dir + "/samples.txt";
    const char *eol = form & 16 ? "\r\n" : "\n";
    std::string text = form & 4 ? std::string("# the text table's samples, in its line order") + eol : "";
    if (form % 4 == 2)
        text += std::string("#FID\tIID\tSEX") + eol;
    if (form % 4 == 3)
        text += std::string("#IID\tSEX") + eol;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string &n = names[i];
        switch (form % 4) {
        case 0: text += n; break;
        case 1: text += "fam1 " + n + " 0 0 " + (i % 2 ? "1" : "2") + " -9"; break;
        case 2: text += "fam1\t" + n + "\t1"; break;
        default: text += n + "\t2";
        }
        text += eol;
        if (form & 8 && i == 0)
            text += eol;
    }
    if (form & 32 && !text.empty())
        text.resize(text.size() - strlen(eol));  // no line feed after the last line
    return write_file(st->samples_path, text);
}

// Whether the tool streams a run of this study to these outputs, as the README gives the rule:
// the population-based table VCF or BCF, each output a VCF or BCF file or /dev/null (one of them
// at least a file), and --samples only beside a family-based text table.
inline bool streams_here(const study &st, const out_kind_here kinds[2]);

// A run that could stream but is held says why after its report lines; a population-based VCF
// without contig lines is such a table. The line, where it stands, must be the one for this study's
// table, and it goes from the console, so that the run compares as the held run and the model have
// it: "" or what is wrong.
inline std::string take_held_line(const study &st, const out_kind_here kinds[2], run_got *got)
{
    const std::string head = "Held in memory: ";
    size_t at = got->console.find("\n" + head);
    if (at == std::string::npos)
        return "";
    at++;
    size_t end = got->console.find('\n', at);
    std::string line = got->console.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    const input_file &pop = st.in[1];
    std::string index = pop.kind == VCF_PLAIN ? "bgzip, then bcftools index, let it stream"
                                              : "bcftools index " + pop.path + " lets it stream";
    std::string want = head + "the population-based table has no contig lines and no index beside it (" + index + ").\n";
    // The report's SNPs: a run of none needs no contig.
    size_t snps_at = got->console.rfind("#SNPs ", at);
    long long nb_snps = snps_at == std::string::npos ? 0 : atoll(got->console.c_str() + snps_at + 6);
    if (!streams_here(st, kinds) || pop.kind == BCF || (pop.doc.h.contigs && !pop.doc.recs.empty()) ||
        nb_snps == 0 || line != want)
        return "a line saying why the run is held: " + shown(line);
    if (std::count(got->console.begin(), got->console.begin() + (long)at, '\n') != 3)
        return "the held line where the report lines are not just before it: " + shown(got->console);
    got->console.erase(at, line.size());
    return "";
}

inline bool streams_here(const study &st, const out_kind_here kinds[2])
{
    if (kinds[0] == OUT_TXT || kinds[1] == OUT_TXT || (kinds[0] == OUT_NULL && kinds[1] == OUT_NULL))
        return false;
    return st.in[1].is_vcf() && (!st.in[0].is_vcf() || !st.named);
}

// The members of a gzip or BGZF stream, decompressed; false where they do not decompress whole.
inline bool inflate_members(const std::string &in, std::string *out)
{
    out->clear();
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    char buf[1 << 14];
    int ret = Z_OK;
    for (;;) {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out->append(buf, sizeof buf - z.avail_out);
        if (ret == Z_STREAM_END && z.avail_in > 0 && inflateReset(&z) == Z_OK)
            continue;
        if (ret != Z_OK)
            break;
    }
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

// An output's bytes without its ##DUOPICK_command line, which records the options and the paths
// of the run: a BGZF output decompressed, a BCF's header text without the line (and its length)
// before its records. Bytes that do not decompress, and text outputs, are given as they are.
inline std::string without_command(const std::string &bytes, out_kind_here kind)
{
    if (bytes.empty() || kind == OUT_TXT || kind == OUT_NULL)
        return bytes;
    std::string text = bytes;
    if (kind != OUT_VCF_TEXT && !inflate_members(bytes, &text))
        return bytes;
    auto drop_command = [](std::string *t) {
        size_t at = t->find("\n##DUOPICK_command=");
        size_t end = at == std::string::npos ? at : t->find('\n', at + 1);
        if (end != std::string::npos)
            t->erase(at + 1, end - at);
    };
    if (kind != OUT_BCF_FILE) {
        drop_command(&text);
        return text;
    }
    if (text.size() < 9 || text.compare(0, 5, "BCF\2\2") != 0)
        return bytes;
    size_t l = (size_t)(unsigned char)text[5] | (size_t)(unsigned char)text[6] << 8 |
               (size_t)(unsigned char)text[7] << 16 | (size_t)(unsigned char)text[8] << 24;
    if (9 + l > text.size())
        return bytes;
    std::string head = text.substr(9, l);
    drop_command(&head);
    return "BCF\2\2" + head + text.substr(9 + l);
}

// Two runs that must end alike: status, console, outputs (records and header, the command line
// aside) and whether each output got an index, or was said to have none.
inline std::string same_run(const run_got &a, const run_got &b, const out_kind_here kinds[2])
{
    if (a.status != b.status || a.console != b.console)
        return text_of("status %d against %d; ", a.status, b.status) +
               first_difference("console", a.console, b.console);
    for (int o = 0; o < 2; o++)
        if (a.index[o] != b.index[o] || a.unindexed[o] != b.unindexed[o])
            return text_of("%s: an index %d against %d, said unindexable %d against %d", o ? "OUT_DOSE" : "OUT_PROB",
                           a.index[o], b.index[o], a.unindexed[o], b.unindexed[o]);
    const std::string *outs[2][2] = {{&a.prob, &b.prob}, {&a.dose, &b.dose}};
    for (int o = 0; o < 2; o++) {
        std::string x = without_command(*outs[o][0], kinds[o]), y = without_command(*outs[o][1], kinds[o]);
        if (x != y)
            return first_difference(o ? "OUT_DOSE" : "OUT_PROB", x, y);
    }
    return "";
}

// One input given through a pipe for a run: a FIFO at the input's own path, or /dev/stdin, fed by
// a thread with the file's bytes. Its descriptors are opened before the run, above those that the
// run's leftovers are looked for among. /dev/stdin keeps a reader of its own, which reads nothing,
// until the run is over, so that the writer never meets a pipe without a reader; a FIFO's writer,
// opened beside a reader that goes at once (the run's open of a FIFO with a writer does not
// wait), writes once the run has opened it, or gives up when the run is over.
struct pipe_feed {
    std::string path, bytes;
    bool is_stdin = false;
    int write_fd = -1, saved_stdin = -1;
    std::atomic<bool> over{false};
    std::thread writer;
};

constexpr int feed_fds_from = 300;

inline int high_fd(int fd)
{
    if (fd < 0)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, feed_fds_from);
    close(fd);
    return high;
}

inline bool start_feed(pipe_feed *p)
{
    if (p->is_stdin) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        p->saved_stdin = high_fd(fcntl(0, F_DUPFD_CLOEXEC, 0));
        if (dup2(fds[0], 0) < 0)
            return false;
        close(fds[0]);
        p->write_fd = high_fd(fds[1]);
    } else {
        unlink(p->path.c_str());
        if (mkfifo(p->path.c_str(), 0600) != 0)
            return false;
        int keep = open(p->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        p->write_fd = high_fd(open(p->path.c_str(), O_WRONLY | O_CLOEXEC));
        if (keep >= 0)
            close(keep);
    }
    if (p->write_fd < 0)
        return false;
    p->writer = std::thread([p] {
        // A FIFO without a reader polls with an error: the run has not opened it yet.
        for (;;) {
            pollfd q{p->write_fd, POLLOUT, 0};
            int r = poll(&q, 1, 1);
            if (r > 0 && !(q.revents & POLLERR) && (q.revents & POLLOUT)) {
                write_fully(p->write_fd, p->bytes.data(), p->bytes.size());
                break;
            }
            if (p->over)
                break;
            if (r > 0)
                usleep(20);
        }
        close(p->write_fd);
    });
    return true;
}

// After the run: the reader kept for it goes, the writer ends, and a FIFO's file is back at its path.
inline bool end_feed(pipe_feed *p)
{
    p->over = true;
    if (p->is_stdin) {
        if (p->saved_stdin >= 0) {
            dup2(p->saved_stdin, 0);
            close(p->saved_stdin);
        } else {
            close(0);
        }
    }
    if (p->writer.joinable())
        p->writer.join();
    return p->is_stdin || (unlink(p->path.c_str()) == 0 && write_file(p->path, p->bytes));
}

inline bool any_non_number(const std::string &text)
{
    float v;
    for (const ref_word &w : ref_words(text))
        if (!ref_number(w.text, &v))
            return true;
    return false;
}

inline std::string last_line_of(const std::string &console)
{
    std::vector<std::string> l = lines_of(console);
    return l.empty() ? "" : l.back();
}

// A population-based VCF whose header declares none of the CHROMs of its records (a BCF declares
// them all): the first of them, else "".
inline std::string contig_lacking(const study &st)
{
    const input_file &p = st.in[1];
    if (p.kind == BCF || p.kind == TEXT || p.doc.h.contigs || p.doc.recs.empty())
        return "";
    return p.doc.recs[0].at.chrom;
}

// A line of the R-square file's own faults: its records, its values, its count, its bytes.
inline bool rsqr_fault_line(const std::string &last)
{
    return last.rfind("RSQR file has", 0) == 0 || last.rfind("Unreadable R-square value", 0) == 0 ||
           last.rfind("The R-square file ends", 0) == 0 || last.rfind("Error reading the R-square file", 0) == 0 ||
           last.find(" and the R-square file differ at SNP ") != std::string::npos;
}

// A held run that a stream would take past its first records' CHROMs: one that ends well, at an
// entry that a VCF output cannot hold, which only the writing finds, or at the R-square file's own
// fault, which a stream through a pipe may meet only later.
inline bool goes_past_contigs(const run_got &held)
{
    std::string last = last_line_of(held.console);
    return held.status == 0 || last.find("which a VCF or BCF output cannot hold") != std::string::npos ||
           rsqr_fault_line(last);
}

// The run again with the population-based table, the R-square file or both through pipes (mode 1:
// the table through a FIFO at its path, 2: the table and the R-square file each through one, 3:
// the R-square file alone, 4: the table as /dev/stdin; where they are one file, both as one
// /dev/stdin), now and then with --no-stream. It ends as the held run of the same files does, or,
// streamed, with the line of what only a held run reports on where that is what it met (the
// R-square file's own faults, a text table's word that is not a number, an entry that an R-square
// VCF of its own, unread, may come before, a CHROM without a contig line) and empty outputs.
inline std::string check_piped(const study &st, const std::string &dir, const std::vector<std::string> &args,
                               const out_kind_here kinds[2], bool streams, const run_got &held, uint8_t how)
{
    int mode = how % 16;
    bool no_stream = how & 16;
    if (mode < 1 || mode > 4)
        return "";
    const std::string &pop_path = st.in[1].path;
    bool own_rsqr = !st.rsqr_is_pop;
    // One FIFO given twice would be opened twice, the second time perhaps after its writer has
    // gone (which would wait for another): the one pipe given twice is /dev/stdin.
    bool via_stdin = mode == 4 || !own_rsqr;
    bool pop_piped = mode != 3 || !own_rsqr, rsqr_piped = !own_rsqr ? pop_piped : mode == 2 || mode == 3;
    std::vector<std::string> pargs = args;
    size_t base = pargs.size() - 6;
    pipe_feed feeds[2];
    int nb_feeds = 0;
    if (pop_piped) {
        pipe_feed &f = feeds[nb_feeds++];
        f.path = pop_path, f.bytes = read_file(pop_path), f.is_stdin = via_stdin;
        if (via_stdin)
            pargs[base + 1] = "/dev/stdin";
        if (!own_rsqr)
            pargs[base + 2] = pargs[base + 1];
    }
    if (own_rsqr && rsqr_piped) {
        pipe_feed &f = feeds[nb_feeds++];
        f.path = st.in[2].path, f.bytes = read_file(st.in[2].path);
    }
    if (no_stream)
        pargs.insert(pargs.begin(), "--no-stream");
    bool started = true;
    for (int i = 0; i < nb_feeds; i++)
        started = start_feed(&feeds[i]) && started;
    run_got piped;
    if (started)
        piped = run_study(dir, pargs);
    bool ended = true;
    for (int i = 0; i < nb_feeds; i++)
        ended = end_feed(&feeds[i]) && ended;
    if (!started || !ended)
        return "harness: cannot feed an input through a pipe";

    run_got want = held;
    for (size_t at; via_stdin && (at = want.console.find(pop_path)) != std::string::npos;)
        want.console.replace(at, pop_path.size(), "/dev/stdin");
    std::string differ = same_run(piped, want, kinds);
    if (differ.empty())
        return "";
    std::string what = text_of("through a pipe (mode %d%s), against the held run of the files: ", mode,
                               no_stream ? ", --no-stream" : "");
    if (!streams || no_stream || piped.status != 1 || !piped.prob.empty() || !piped.dose.empty())
        return what + differ;
    const std::string generic = " at an input that only a held run reports on: run it again with --no-stream, or with "
                                "the inputs as files, to see what it is. Check your files!\n";
    const std::string lead = "The run, streamed from a pipe, stops after SNP ";
    const std::string &c = piped.console;
    size_t digits = c.rfind(lead, 0) == 0 ? c.find_first_not_of("0123456789", lead.size()) : std::string::npos;
    if (digits != std::string::npos && digits > lead.size() && c.compare(digits, std::string::npos, generic) == 0) {
        std::string last = held.status == 1 ? last_line_of(held.console) : "";
        bool rsqr_fault = rsqr_fault_line(last);
        bool entry = last.rfind("Unreadable number in the ", 0) == 0;
        bool text_word = entry && !st.in[0].is_vcf() && any_non_number(st.in[0].text);
        // An R-square VCF of its own is not read on to its end for its records, which the held
        // run compares before the entries and what it writes.
        bool unwritable = last.find(" has a probability below 0 or above 1 at ") != std::string::npos;
        bool rsqr_unread = (entry || unwritable) && own_rsqr && st.in[2].is_vcf();
        bool contig_elsewhere = !pop_piped && !contig_lacking(st).empty() && goes_past_contigs(held);
        if (rsqr_fault || text_word || rsqr_unread || contig_elsewhere)
            return "";
        return what + "the line of what only a held run reports on, where the held run ends with " + shown(last);
    }
    std::string chrom = contig_lacking(st);
    if (pop_piped && !chrom.empty() && goes_past_contigs(held) &&
        c == "The population-based table comes through a pipe, and its header has no contig line for CHROM " + chrom +
                 ", which a streamed VCF or BCF output names before its records: run with --no-stream, or give the "
                 "table as a file. Check your files!\n")
        return "";
    return what + differ;
}

// ---- the study from the fuzz bytes ----------------------------------------------------------------

inline void make_study(byte_reader *in, study *st, const std::string &dir)
{
    wildness w;
    uint8_t b = in->next();
    w.level = b < 128 ? 0 : b < 208 ? 1 : 2;
    static const int sample_counts[] = {1, 2, 3, 4, 2, 3, 1, 0};
    st->nb_samples = sample_counts[in->next() % 8];
    st->nb_snps = in->next() % 6;
    static const char *prefixes[] = {"S", "NA1287", "HG0", "kid_", "fam.A"};
    const char *prefix = prefixes[in->next() % 5];
    for (int s = 0; s < st->nb_samples; s++)
        st->samples.push_back(prefix + std::to_string(s + 1));
    static const char *chroms[] = {"1", "1", "2", "chr3", "X", "22"};
    static const char *alleles[][2] = {{"A", "G"}, {"C", "T"}, {"G", "A"}, {"T", "C"}, {"AT", "A"}, {"A", "ACG"}, {"G", "C"}};
    int64_t pos = 1 + 1000 * (int64_t)in->next();
    for (int j = 0; j < st->nb_snps; j++) {
        site s;
        uint8_t c = in->next();
        s.chrom = chroms[c % 6];
        pos += in->next() % 40;
        s.pos = pos;
        const char **a = alleles[(c >> 3) % 7];
        s.ref = a[0];
        s.alt = a[1];
        if (w.level > 0 && c >= 250)
            s.alt += s.ref == "T" ? ",G" : ",T";
        st->sites.push_back(s);
    }

    // Parameters as the text study writes them.
    uint8_t how = in->next();
    static const char *methods[] = {"DUOPICK_thresh", "DUOPICK", "duopick", ""};
    int m = how % 16;
    st->method = methods[m < 7 ? 0 : m < 15 ? 1 : 2 + (how >> 7)];
    std::string maf;
    switch (in->next() % 8) {
    case 5: maf = "0.5"; break;
    case 6: maf = "0"; break;
    case 7: maf = w.level ? "abc" : "0.25"; break;
    default: maf = text_of("%.3f", in->next() / 255.0);
    }
    st->params = "maf " + maf + "\nmethod " + st->method + "\n";
    st->maf_ok = ref_number(maf, &st->maf);

    input_file *fam = &st->in[0], *pop = &st->in[1], *rs = &st->in[2];
    fam->path = dir + "/fam.in";
    pop->path = dir + "/pop.in";
    rs->path = dir + "/rsqr.in";
    fam->doc = table_doc(in, st->samples, st->sites, w, nullptr);
    pop->doc = table_doc(in, st->samples, st->sites, w, &fam->doc);
    // The population-based table's own records or samples, now and then not the family-based one's.
    uint8_t differ = in->next();
    if (w.level > 0 && differ < 24) {
        if (differ % 3 == 0 && !pop->doc.samples.empty())
            pop->doc.samples[differ / 3 % pop->doc.samples.size()] += "b";
        else if (!pop->doc.recs.empty())
            (differ % 3 == 1 ? pop->doc.recs[differ / 3 % pop->doc.recs.size()].at.pos
                             : pop->doc.recs.back().at.pos) += 1;
    } else if (differ < 72) {
        // One study still, as another program writes it: the population-based samples in another
        // order, or family-based records with REF and ALT traded (their entries as written), and
        // now and then a record on the other strand.
        uint8_t how = in->next();
        std::vector<std::string> &names = pop->doc.samples;
        if (differ % 2 == 0 && names.size() > 1) {
            std::rotate(names.begin(), names.begin() + (long)(1 + how % (names.size() - 1)), names.end());
        } else {
            for (size_t j = 0; j < fam->doc.recs.size(); j++)
                if ((how >> (j % 7) & 1) && fam->doc.recs[j].at.alt.find(',') == std::string::npos)
                    std::swap(fam->doc.recs[j].at.ref, fam->doc.recs[j].at.alt);
            if (w.level > 0 && (how & 128) && !pop->doc.recs.empty()) {
                site &s = pop->doc.recs[how % pop->doc.recs.size()].at;
                std::string r = complement_of(s.ref), a = complement_of(s.alt);
                if (!r.empty() && !a.empty())
                    s.ref = r, s.alt = a;
            }
        }
    }
    static const form forms[] = {TEXT, VCF_PLAIN, VCF_PLAIN, VCF_BGZF, VCF_BGZF, BCF, BCF, TEXT};
    for (input_file *t : {fam, pop}) {
        t->kind = forms[in->next() % 8];
        if (t->kind != TEXT) {
            t->text = vcf_text(t->doc);
            continue;
        }
        // A text table: the entries of the VCF written as text, or the text study's own words.
        table_model mo = model_of(t->doc);
        uint8_t k = in->next();
        if (k < 128 && mo.known && !mo.stop) {
            t->text = text_table_of(mo, t->doc.samples.size(), t->doc.recs.size());
            std::string bad = "BAD 0 0";
            for (size_t p; (p = t->text.find(bad)) != std::string::npos;)
                t->text.replace(p, bad.size(), "0.5x 0 0");
        } else {
            std::vector<entry_words> fam_entries;
            t->text = table_of(in, st->nb_samples, st->nb_snps, k % 16 == 0 ? 1 : 0, " ", k % 16 == 1 ? "\r\n" : "\n",
                               &fam_entries, true);
        }
    }

    // The R-square file: text, the population-based VCF itself, or a VCF of its own.
    uint8_t r = in->next();
    int rmode = r % 8;
    if ((rmode == 3 || rmode == 4) && pop->is_vcf()) {
        st->rsqr_is_pop = true;
    } else if (rmode >= 5) {
        rs->kind = forms[1 + (r >> 3) % 6];
        rs->doc = rmode == 5 ? pop->doc : vcf_doc{};
        if (rmode != 5) {
            rs->doc.h = header_of(in);
            for (const site &s : st->sites) {
                vcf_rec x;
                x.at = s;
                x.info = info_of(in, rs->doc.h, w);
                rs->doc.recs.push_back(x);
            }
        }
        rs->text = vcf_text(rs->doc);
    } else {
        uint8_t fault = in->next();
        int lines = st->nb_snps + (w.level && fault % 16 == 1) - (w.level && fault % 16 == 2 && st->nb_snps > 0);
        for (int j = 0; j < lines; j++)
            rs->text += text_of("rs%d ", j + 1) + rsqr_word(in, w) + "\n";
    }

    // Damage: bytes of one VCF's text overwritten.
    uint8_t dmg = in->next();
    if (w.level == 2 && dmg < 24) {
        input_file *t = &st->in[dmg % 3];
        if (t->is_vcf() && !t->text.empty()) {
            size_t at = ((size_t)in->next() << 8 | in->next()) % t->text.size();
            for (int n = 1 + in->next() % 4; n > 0 && at < t->text.size(); n--)
                t->text[at++] = (char)in->next();
            t->damaged = true;
        }
    }
}

inline std::string check_whole_run_vcf(const uint8_t *data, size_t size, const std::string &dir)
{
    hts_set_log_level(HTS_LOG_OFF);
    byte_reader in{data, size};
    study st;
    make_study(&in, &st, dir);
    st.params_path = dir + "/params";
    if (!write_file(st.params_path, st.params))
        return "cannot write the parameter file in " + dir;
    // A compressed input cut at a byte, between two blocks, or just before its end-of-file block.
    uint8_t cut = in.next();
    for (input_file &f : st.in)
        f.many_blocks = cut & 0x80;
    for (int i = 0; i < 3; i++)
        if ((i < 2 || !st.rsqr_is_pop) && !lay_out(&st.in[i], dir))
            return "cannot write the study's files in " + dir;
    if (cut % 8 == 0) {
        for (int k = 0; k < 3; k++) {
            input_file &f = st.in[((cut >> 3) + k) % 3];
            if (f.kind != VCF_BGZF && f.kind != BCF)
                continue;
            if (&f == &st.in[2] && st.rsqr_is_pop)
                continue;
            std::string bytes = read_file(f.path);
            if (bytes.size() < 3)
                continue;
            std::vector<size_t> blocks = bgzf_blocks(bytes);
            int how = (cut >> 5) % 4;
            size_t keep;
            if (how == 0 && blocks.size() >= 2)
                keep = blocks[blocks.size() - 2];
            else if (how == 1 && blocks.size() >= 4)
                keep = blocks[1 + in.next() % (blocks.size() - 3)];
            else
                keep = 2 + ((size_t)in.next() << 8 | in.next()) % (bytes.size() - 2);
            if (!write_file(f.path, bytes.substr(0, keep)))
                return "cannot cut a file";
            f.cut = true;
            break;
        }
    }

    uint8_t outs = in.next();
    out_kind_here kinds[2] = {(out_kind_here)(outs % 4), (out_kind_here)(outs >> 2 & 3)};
    if ((outs >> 4) % 8 == 0)
        kinds[1] = OUT_NULL;
    bool bgz = outs & 0x80;
    if (!name_text_rows(&in, &st, dir))
        return "cannot write the samples file in " + dir;
    uint8_t piping = in.next();
    std::vector<std::string> args;
    if (st.named)
        args = {"--samples", st.samples_path};
    for (const std::string &a : {st.in[0].path, st.in[1].path, st.rsqr_is_pop ? st.in[1].path : st.in[2].path,
                                 st.params_path, output_name(dir, "prob", kinds[0], bgz),
                                 output_name(dir, "dose", kinds[1], bgz)})
        args.push_back(a);
    bool vcf_outputs = (kinds[0] != OUT_TXT && kinds[0] != OUT_NULL) || (kinds[1] != OUT_TXT && kinds[1] != OUT_NULL);

    run_got got = run_study(dir, args);
    if (got.status != 0 && got.status != 1)
        return text_of("status %d", got.status);
    if (std::string bad = take_held_line(st, kinds, &got); !bad.empty())
        return bad;
    if (got.status == 1 && (!got.prob.empty() || !got.dose.empty()))
        return "a stopped run left an output that is not empty; console: " + shown(got.console);
    for (int o = 0; o < 2; o++)
        if (got.status == 1 && got.index[o] && (kinds[o] == OUT_VCF_GZ || kinds[o] == OUT_BCF_FILE))
            return "a stopped run left an index beside an output; console: " + shown(got.console);

    // A streamed run is the held run, byte for byte: the same run again with --no-stream.
    bool streams = streams_here(st, kinds);
    run_got held = got;
    if (streams) {
        std::vector<std::string> hargs = args;
        hargs.insert(hargs.begin(), "--no-stream");
        held = run_study(dir, hargs);
        if (std::string bad = same_run(got, held, kinds); !bad.empty())
            return "streamed, against the held run (--no-stream): " + bad;
    }
    if (std::string bad = check_piped(st, dir, args, kinds, streams, held, piping); !bad.empty())
        return bad;
    if (!put_back(got, args))
        return "cannot put the outputs back in " + dir;

    // A cut input stops the run with its own line, unless an input read before it, or the samples
    // file, stopped it first.
    for (int i = 0; i < 3 && samples_file_stop(st).empty(); i++) {
        const input_file &f = st.in[i];
        if (!f.cut)
            continue;
        if (got.status != 1)
            return std::string("the run on a cut ") + input_names[i] + " ends with status 0";
        bool first = true;
        for (int k = 0; k < i; k++)
            first = first && st.in[k].clean();
        std::string line = text_of("Error reading the %s: %s is corrupt or truncated compressed data. Check your files!\n",
                                   input_names[i], f.path.c_str());
        if (first && got.console != line)
            return std::string("the run on a cut ") + input_names[i] + " prints " + shown(got.console);
        return "";
    }

    expected want = expected_of(st, vcf_outputs);
    // A VCF output's entry that a VCF cannot hold stops the run after the model's lines; the run
    // with text outputs below tells whether there was one.
    bool refusal = vcf_outputs && got.status == 1 && want.known && want.r.status == 0 &&
                   got.console.compare(0, want.r.console.size(), want.r.console) == 0 &&
                   got.console.find("has a probability below 0 or above 1 at SNP ", want.r.console.size()) !=
                       std::string::npos;
    if (want.known && !refusal) {
        if (got.status != want.r.status)
            return text_of("status %d, expected %d; console: ", got.status, want.r.status) + shown(got.console) +
                   "; expected " + shown(want.r.console);
        if (got.console != want.r.console)
            return first_difference("console", got.console, want.r.console);
    }

    // The same run with text outputs: those must be the model's, and the VCF outputs must hold them.
    run_got text_run = got;
    expected text_want = want;
    if (kinds[0] != OUT_TXT || kinds[1] != OUT_TXT) {
        std::vector<std::string> targs = args;
        targs[targs.size() - 2] = output_name(dir, "prob", OUT_TXT, false);
        targs[targs.size() - 1] = output_name(dir, "dose", OUT_TXT, false);
        text_run = run_study(dir, targs);
        text_want = expected_of(st, false);
        if (text_run.status != 0 && text_run.status != 1)
            return text_of("status %d with text outputs", text_run.status);
        if (text_run.status == 1 && (!text_run.prob.empty() || !text_run.dose.empty()))
            return "a stopped run with text outputs left one that is not empty";
        bool tables_vcf = st.in[0].is_vcf() || st.in[1].is_vcf();
        if (vcf_outputs && !tables_vcf) {
            // The same run up to its stop, or up to the R-square check, where this one stops instead.
            std::string line = "A VCF or BCF output needs the samples and SNPs of a VCF or BCF table among the inputs. "
                               "Check your files!\n";
            std::vector<std::string> tl = lines_of(text_run.console);
            std::string before = text_run.console;
            if (text_run.status == 1 && !tl.empty() && before.size() > tl.back().size())
                before.resize(before.size() - tl.back().size() - 1);
            bool ok = got.status == 1 && (got.console == text_run.console + line || got.console == before + line ||
                                          (text_run.status == 1 && got.console == text_run.console));
            if (!ok)
                return "VCF outputs from text tables: " + shown(got.console) + "; with text outputs " +
                       shown(text_run.console);
        } else if (got.status == 1 && text_run.status == 0 && unwritable_in_text(text_run.prob, true)) {
            // An entry to be written holds a probability a VCF cannot: the run stops there.
            const std::string refused = "has a probability below 0 or above 1 at SNP ";
            std::string tail = got.console.substr(std::min(got.console.size(), text_run.console.size()));
            if (got.console.compare(0, text_run.console.size(), text_run.console) != 0 ||
                (tail.rfind("The family-based table " + refused, 0) != 0 &&
                 tail.rfind("The population-based table " + refused, 0) != 0) ||
                std::count(tail.begin(), tail.end(), '\n') != 1)
                return "an unwritable entry stopped the run with " + shown(got.console);
            return "";
        } else if (got.status != text_run.status || got.console != text_run.console) {
            return text_of("with VCF outputs status %d, with text outputs %d; ", got.status, text_run.status) +
                   first_difference("console", got.console, text_run.console);
        }
    }
    if (text_want.known) {
        if (text_run.status != text_want.r.status || text_run.console != text_want.r.console)
            return text_of("text outputs: status %d, expected %d; ", text_run.status, text_want.r.status) +
                   first_difference("console", text_run.console, text_want.r.console);
        if (text_run.prob != text_want.r.prob)
            return first_difference("OUT_PROB (text)", text_run.prob, text_want.r.prob);
        if (text_run.dose != text_want.r.dose)
            return first_difference("OUT_DOSE (text)", text_run.dose, text_want.r.dose);
    }
    if (got.status == 0 && vcf_outputs) {
        if (text_run.status != 0)
            return "the run with text outputs stopped";
        if (unwritable_in_text(text_run.prob, false))
            return "a VCF output was written with a probability below 0 or above 1";
        for (int o = 4; o < 6; o++) {
            out_kind_here k = kinds[o - 4];
            if (k == OUT_TXT) {
                if ((o == 4 ? got.prob : got.dose) != (o == 4 ? text_run.prob : text_run.dose))
                    return text_of("the text %s beside a VCF output differs from the text run's", o == 4 ? "OUT_PROB" : "OUT_DOSE");
                continue;
            }
            if (k == OUT_NULL)
                continue;
            std::string bad = check_output(st, args, o, k, text_run, text_want);
            out_vcf v;
            if (bad.empty() && read_output(arg_of(args, o), k, o == 4, &v).empty())
                bad = check_index(arg_of(args, o), k, got, o - 4, v);
            if (!bad.empty())
                return (o == 4 ? "OUT_PROB: " : "OUT_DOSE: ") + bad;
        }
    }

    // Both tables as VCF, then as BCF (or the other way round): the same run, byte for byte.
    bool flip = st.in[0].is_vcf() && st.in[1].is_vcf();
    for (int t = 0; t < 2 && flip; t++)
        flip = !st.in[t].damaged && st.in[t].faithful && !st.in[t].cut;
    flip = flip && !st.in[2].cut && !st.in[2].damaged;
    if (flip) {
        for (int t = 0; t < 2; t++) {
            input_file &f = st.in[t];
            if (f.kind == BCF) {
                if (!(in.next() & 1 ? write_bgzf(f.path, f.text, f.many_blocks) : write_file(f.path, f.text)))
                    return "cannot write a VCF table again";
                continue;
            }
            // A BCF that does not hold what the VCF says gives another run, rightly.
            vcf_doc held;
            std::string plain = dir + "/bcf_source.vcf";
            if (!write_file(plain, f.text) || !write_bcf(f.path, plain, f.many_blocks) || !stored_doc(f.path, f.doc, &held) ||
                !same_model(model_of(held), f.model) || !same_rsqr(rsqr_text_of(held), rsqr_text_of(f.doc)))
                return "";
        }
        run_got again = run_study(dir, args);
        // A BCF declares its contigs; its VCF may not, and a run that streamed the BCF is then held,
        // which it says after the report lines.
        if (size_t at = again.console.find("\nHeld in memory: "); at != std::string::npos)
            again.console.erase(at + 1, again.console.find('\n', at + 1) - at);
        if (again.status != got.status || again.console != got.console)
            return text_of("tables as VCF and as BCF: status %d against %d; ", got.status, again.status) +
                   first_difference("console", again.console, got.console);
        if (again.prob != got.prob)
            return first_difference("OUT_PROB with the tables as VCF and as BCF", again.prob, got.prob);
        if (again.dose != got.dose)
            return first_difference("OUT_DOSE with the tables as VCF and as BCF", again.dose, got.dose);
    }
    return "";
}

}  // namespace vcf_run

using vcf_run::check_whole_run_vcf;

// Removes the files a whole run leaves in dir, then dir.
inline void remove_run_dir(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace fuzz

// What every fuzz input must satisfy, shared by the libFuzzer targets and by the unit test that
// replays the seeds and the inputs that once failed. Each check returns "" when the code behaved,
// else what went wrong. The expected results are worked out here the plainest way, word by word
// with strtof and snprintf, independently of the fast paths under test.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "input/numbers.h"
#include "input/tables.h"
#include "input/text_table.h"
#include "input/words.h"
#include "merge/format.h"
#include "merge/text_rows.h"
#include "../write_fully.h"

namespace fuzz {

// ---- small helpers -------------------------------------------------------------------------

inline std::string text_of(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string text_of(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, (size_t)std::max(0, std::min(n, (int)sizeof buf - 1)));
}

inline uint32_t bits_of(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// Shows a word with its odd bytes escaped, for failure messages.
inline std::string shown(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s.substr(0, 80)) {
        if (c >= 32 && c < 127 && c != '"' && c != '\\')
            o += (char)c;
        else
            o += text_of("\\x%02x", c);
    }
    return o + (s.size() > 80 ? "\"..." : "\"");
}

// Consumes the fuzz bytes one at a time; zeros once they run out.
struct byte_reader {
    const uint8_t *p;
    size_t n;
    uint8_t next()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    std::string rest() { return std::string((const char *)p, n); }
};


// An anonymous regular file holding junk, then text; positioned where the text starts, so that
// readers are also tried from an offset other than 0.
inline int memfd_with(const std::string &text, size_t junk)
{
    int fd = memfd_create("fuzz_input", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    std::string lead(junk, 'J');
    write_fully(fd, lead.data(), lead.size());
    write_fully(fd, text.data(), text.size());
    lseek(fd, (off_t)junk, SEEK_SET);
    return fd;
}

// Runs read(fd) on a pipe that another thread fills with text and then closes.
template <class F> void via_pipe(const std::string &text, F &&read)
{
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writer with EPIPE, not a signal
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        abort();
    std::thread writer([&] {
        write_fully(p[1], text.data(), text.size());
        close(p[1]);
    });
    read(p[0]);
    close(p[0]);
    writer.join();
}

// ---- the plainest reading of a text input --------------------------------------------------

struct ref_word {
    std::string text;
    int64_t line, field;  // line feeds counted from 1; place on that line from 1
};

// Words separated by any whitespace byte the loader knows, with where each one stands.
inline std::vector<ref_word> ref_words(const std::string &s)
{
    std::vector<ref_word> words;
    int64_t line = 1, field = 0;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        if (is_space(c)) {
            if (c == '\n') {
                line++;
                field = 0;
            }
            i++;
            continue;
        }
        size_t j = i;
        while (j < s.size() && !is_space((unsigned char)s[j]))
            j++;
        words.push_back({s.substr(i, j - i), line, ++field});
        i = j;
    }
    return words;
}

// True when strtof reads the whole of w (C locale); a NUL inside w stops it early.
inline bool ref_number(const std::string &w, float *out)
{
    if (w.empty())
        return false;
    char *stop = nullptr;
    float v = strtof(w.c_str(), &stop);
    if (stop != w.c_str() + w.size())
        return false;
    *out = v;
    return true;
}

inline int64_t ref_line_feeds(const std::string &s)
{
    int64_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// True when a word follows the last line feed (or stands in a text without one).
inline bool ref_open_last_line(const std::string &s)
{
    for (size_t i = s.size(); i-- > 0 && s[i] != '\n';)
        if (!is_space((unsigned char)s[i]))
            return true;
    return false;
}

// The lines of a probability table: its line feeds, and its last line when a word stands there
// without one.
inline int64_t ref_table_lines(const std::string &s) { return ref_line_feeds(s) + ref_open_last_line(s); }

// Fields of the first line: runs of bytes other than space, tab and line feed, up to the first LF.
inline int64_t ref_first_fields(const std::string &s)
{
    int64_t n = 0;
    bool in_field = false;
    for (char c : s) {
        if (c == '\n')
            break;
        if (c == ' ' || c == '\t') {
            in_field = false;
        } else if (!in_field) {
            in_field = true;
            n++;
        }
    }
    return n;
}

// Inputs that begin as gzip data are decompressed by the reader; the plain reading here does not
// model that, so for them the checks ask only for consistency between the ways of reading.
inline bool compressed(const std::string &text) { return text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b'; }

inline std::string fixed(double v, int decimals)
{
    char buf[400];
    int n = snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return std::string(buf, (size_t)n);
}

// ---- parse_number --------------------------------------------------------------------------

// The whole input is one word: parse_number and its strtof form must agree with strtof, bit for bit;
// the 8-byte probability reader must agree with both and take exactly the d.ddd and d.dddd words.
inline std::string check_parse_number(const uint8_t *data, size_t size)
{
    std::string w((const char *)data, size);
    float want = 0, got = 0, slow = 0;
    bool ok = ref_number(w, &want);
    bool got_ok = parse_number(w.data(), w.data() + w.size(), &got);
    bool slow_ok = parse_number_strtof(w.data(), w.data() + w.size(), &slow);
    if (got_ok != ok || (ok && bits_of(got) != bits_of(want)))
        return text_of("parse_number(%s) = %d %08x, strtof %d %08x", shown(w).c_str(), got_ok, bits_of(got), ok,
                      bits_of(want));
    if (slow_ok != ok || (ok && bits_of(slow) != bits_of(want)))
        return text_of("parse_number_strtof(%s) = %d %08x, strtof %d %08x", shown(w).c_str(), slow_ok,
                      bits_of(slow), ok, bits_of(want));

    // The same bytes followed by whitespace, as the table reader meets them.
    std::string padded = w + "        ";
    float pw = 0;
    const char *end = parse_probability_word(padded.data(), &pw);
    size_t len = w.find_first_of(std::string(" \t\n\v\f\r", 6));
    std::string word = w.substr(0, len);
    bool shape = (word.size() == 5 || word.size() == 6) && word[1] == '.';
    for (size_t i = 0; shape && i < word.size(); i++)
        shape = i == 1 || (word[i] >= '0' && word[i] <= '9');
    // The word as the readers hold it, followed by whitespace or by a NUL: long ones read in place.
    float ref_v = 0;
    bool ref_ok = ref_number(word, &ref_v);
    for (const char *after : {" ", "\r", ""}) {
        std::string held = word + after;
        float v = 0;
        bool v_ok = parse_spaced_number(held.data(), held.data() + word.size(), &v);
        if (v_ok != ref_ok || (ref_ok && bits_of(v) != bits_of(ref_v)))
            return text_of("parse_spaced_number(%s) = %d %08x, strtof %d %08x", shown(held).c_str(), v_ok,
                          bits_of(v), ref_ok, bits_of(ref_v));
    }
    if ((end != nullptr) != shape)
        return text_of("parse_probability_word(%s) %s the word", shown(padded).c_str(), end ? "took" : "refused");
    if (end) {
        float v = 0;
        if ((size_t)(end - padded.data()) != word.size() || !ref_number(word, &v) || bits_of(v) != bits_of(pw))
            return text_of("parse_probability_word(%s) = %08x ending at %d, strtof %08x", shown(padded).c_str(),
                          bits_of(pw), (int)(end - padded.data()), bits_of(v));
    }
    return "";
}

// ---- put_fixed -----------------------------------------------------------------------------

// One number through every formatter, in a buffer of exactly the room the writer reserves.
inline std::string check_one_fixed(double v, int decimals)
{
    std::string want = fixed(v, decimals);
    if (want.size() > (size_t)max_fixed_len)
        return text_of("%.17g needs %zu characters, more than max_fixed_len", v, want.size());
    std::vector<char> buf((size_t)max_fixed_len + 1);
    for (int how = 0; how < 3; how++) {
        char *end = how == 0   ? put_fixed(buf.data(), v, decimals)
                    : how == 1 ? put_fixed_slow(buf.data(), v, decimals)
                    : decimals == 3 ? put_fixed_d<3>(buf.data(), v)
                                    : put_fixed_d<4>(buf.data(), v);
        std::string got(buf.data(), (size_t)(end - buf.data()));
        if (got != want) {
            uint64_t b;
            memcpy(&b, &v, 8);
            static const char *names[] = {"put_fixed", "put_fixed_slow", "put_fixed_d"};
            return text_of("%s(%016llx, %d) = %s, printf %s", names[how], (unsigned long long)b, decimals,
                          shown(got).c_str(), want.c_str());
        }
    }
    std::vector<char> room((size_t)max_fixed_len + 3);
    char *end = decimals == 3 ? put_fixed_spaced<3>(room.data(), v) : put_fixed_spaced<4>(room.data(), v);
    std::string got(room.data(), (size_t)(end - room.data()));
    if (got != want + " ")
        return text_of("put_fixed_spaced(%.17g, %d) = %s, printf %s", v, decimals, shown(got).c_str(), want.c_str());
    return "";
}

// The probabilities an entry's general writer puts in the prob output, whether or not the entry is short.
inline std::string general_entry_prob(const float *e, int decimals)
{
    row_out o;
    reserve_more(&o.prob, long_entry_prob);
    reserve_more(&o.dose, long_entry_dose);
    write_entry_general(&o, e, decimals);
    std::string got(o.prob.data, o.prob.len);
    free_buf(&o.prob);
    free_buf(&o.dose);
    return got;
}

// An entry's three floats written at once, against printf of each followed by a space.
inline std::string check_three_fixed(const float *e, int decimals)
{
    std::string want;
    for (int k = 0; k < 3; k++)
        want += fixed((double)e[k], decimals) + " ";
    std::string got = general_entry_prob(e, decimals);
    if (got != want)
        return text_of("write_entry_general(%08x %08x %08x, %d) = %s, printf %s", bits_of(e[0]), bits_of(e[1]),
                      bits_of(e[2]), decimals, shown(got).c_str(), want.c_str());
    return "";
}

// The entry writer on an entry: its three floats and its dosage 2·p0 + p1 (extended precision,
// rounded once to double), each against printf followed by a space.
inline std::string check_entry_writer(const float *e, int decimals)
{
    std::string want, want_dose = fixed((double)(2.0L * e[0] + (long double)e[1]), decimals) + " ";
    for (int k = 0; k < 3; k++)
        want += fixed((double)e[k], decimals) + " ";
    row_out o;
    write_entry(&o, e, decimals);
    std::string got(o.prob.data, o.prob.len), got_dose(o.dose.data, o.dose.len);
    free_buf(&o.prob);
    free_buf(&o.dose);
    if (got != want || got_dose != want_dose)
        return text_of("write_entry(%08x %08x %08x, %d) = %s| %s, printf %s| %s", bits_of(e[0]), bits_of(e[1]),
                      bits_of(e[2]), decimals, shown(got).c_str(), shown(got_dose).c_str(), want.c_str(),
                      want_dose.c_str());
    return "";
}

// The bytes are a double; their first 4 and next 4 are also floats, widened and taken as a dosage;
// bytes 4 to 16 are an entry's three floats.
inline std::string check_put_fixed(const uint8_t *data, size_t size)
{
    uint8_t raw[16] = {0};
    memcpy(raw, data, std::min<size_t>(size, sizeof raw));
    double d;
    float f0, f1;
    memcpy(&d, raw, 8);
    memcpy(&f0, raw, 4);
    memcpy(&f1, raw + 4, 4);
    float entry[3];
    memcpy(entry, raw + 4, sizeof entry);
    for (int decimals : {3, 4}) {
        for (double v : {d, (double)f0, (double)f1, dosage(f0, f1)}) {
            std::string bad = check_one_fixed(v, decimals);
            if (!bad.empty())
                return bad;
        }
        std::string bad = check_three_fixed(entry, decimals);
        if (bad.empty())
            bad = check_entry_writer(entry, decimals);
        if (!bad.empty())
            return bad;
    }
    return "";
}

// ---- scan_table ----------------------------------------------------------------------------

inline std::string compare_table(const table_text &t, const std::string &text, const char *how)
{
    std::vector<ref_word> words = ref_words(text);
    int64_t bad = -1;
    std::vector<float> cells;
    for (const ref_word &w : words) {
        float v;
        if (!ref_number(w.text, &v)) {
            bad = (int64_t)cells.size();
            break;
        }
        cells.push_back(v);
    }
    int64_t lf = ref_line_feeds(text), ff = ref_first_fields(text);
    if (t.read_errno || t.out_of_memory)
        return text_of("%s: read_errno %d, out_of_memory %d", how, t.read_errno, t.out_of_memory);
    if (t.shape.nb_lf != lf || t.shape.nb_fields_first != ff)
        return text_of("%s: shape %lld LF, %lld fields; expected %lld, %lld", how, (long long)t.shape.nb_lf,
                      (long long)t.shape.nb_fields_first, (long long)lf, (long long)ff);
    if (t.shape.open_last_line != ref_open_last_line(text))
        return text_of("%s: open last line %d, expected %d", how, t.shape.open_last_line, ref_open_last_line(text));
    if (t.nb_words != (int64_t)words.size())
        return text_of("%s: %lld words, expected %zu", how, (long long)t.nb_words, words.size());
    if (t.nb_stored > t.nb_words)
        return text_of("%s: %lld numbers stored of %lld words", how, (long long)t.nb_stored, (long long)t.nb_words);
    if (t.bad_word != bad)
        return text_of("%s: bad_word %lld, expected %lld", how, (long long)t.bad_word, (long long)bad);
    if (bad >= 0) {
        const ref_word &w = words[(size_t)bad];
        if (t.bad_line != w.line || t.bad_field != w.field)
            return text_of("%s: bad word %s at line %lld field %lld, expected %lld %lld", how, shown(w.text).c_str(),
                          (long long)t.bad_line, (long long)t.bad_field, (long long)w.line, (long long)w.field);
    }
    if (t.nb_stored != (int64_t)cells.size())
        return text_of("%s: %lld numbers stored, expected %zu", how, (long long)t.nb_stored, cells.size());
    if (!cells.empty() && (!t.cells || t.cells_bytes < cells.size() * sizeof(float)))
        return text_of("%s: %zu bytes of cells for %zu numbers", how, t.cells_bytes, cells.size());
    for (size_t i = 0; i < cells.size(); i++)
        if (bits_of(t.cells[i]) != bits_of(cells[i]))
            return text_of("%s: cell %zu (%s) = %08x, strtof %08x", how, i, shown(words[i].text).c_str(),
                          bits_of(t.cells[i]), bits_of(cells[i]));
    return "";
}

// Piece and window sizes of the reader with a pool of four threads: the fuzz bytes are placed
// across those boundaries, after a filler, so that the pieces' hand-over is exercised too.
constexpr size_t piece_bytes = 1u << 20, window_bytes = 16u << 20;

// The text a scan_table input stands for. First byte: bits 0-2 the layout, bit 3 words and a line
// before the filler, bit 4 a file read from an offset; 0xFF the window boundary. Second byte, for
// the filler layouts: how far before the boundary the fuzz bytes begin.
inline std::string table_input(const uint8_t *data, size_t size, size_t *junk)
{
    byte_reader in{data, size};
    uint8_t mode = in.next();
    *junk = (mode & 0x10) ? 5 : 0;
    int layout = mode & 7;
    if (layout < 5 && mode != 0xFF)
        return in.rest();
    size_t back = in.next() % 64;
    size_t boundary = mode == 0xFF ? window_bytes : piece_bytes;
    std::string text = (mode & 0x08) ? "0.25 0.5\n0.75 " : layout == 7 ? "0.25 0.5 " : "";
    if (layout == 6) {
        text.resize(boundary - back, '\n');  // many lines before the fuzz bytes
    } else {
        text.resize(boundary - back, ' ');
    }
    return text + in.rest();
}

// What any reading must hold to, whatever the input: the counts agree with one another.
inline std::string table_invariants(const table_text &t, const char *how)
{
    if (t.read_errno)
        return t.nb_stored <= t.nb_words ? "" : text_of("%s: more stored than words after a failed read", how);
    if (t.nb_stored > t.nb_words || t.nb_stored < 0)
        return text_of("%s: %lld numbers stored of %lld words", how, (long long)t.nb_stored, (long long)t.nb_words);
    if (t.bad_word >= 0 && (t.nb_stored != t.bad_word || t.bad_line < 1 || t.bad_field < 1))
        return text_of("%s: bad word %lld at line %lld field %lld with %lld stored", how, (long long)t.bad_word,
                      (long long)t.bad_line, (long long)t.bad_field, (long long)t.nb_stored);
    if (t.bad_word < 0 && t.nb_stored != t.nb_words)
        return text_of("%s: %lld of %lld words stored, none bad", how, (long long)t.nb_stored, (long long)t.nb_words);
    if (t.shape.nb_fields_first > t.nb_words + 1 || t.shape.nb_lf < 0)
        return text_of("%s: shape %lld LF, %lld fields for %lld words", how, (long long)t.shape.nb_lf,
                      (long long)t.shape.nb_fields_first, (long long)t.nb_words);
    return "";
}

inline std::string same_tables(const table_text &a, const table_text &b)
{
    if (a.read_errno != b.read_errno || a.corrupt != b.corrupt || a.shape.nb_lf != b.shape.nb_lf ||
        a.shape.open_last_line != b.shape.open_last_line || a.shape.nb_fields_first != b.shape.nb_fields_first || a.nb_words != b.nb_words ||
        a.nb_stored != b.nb_stored || a.bad_word != b.bad_word || a.bad_line != b.bad_line ||
        a.bad_field != b.bad_field)
        return text_of("file and pipe differ: errno %d/%d, %lld/%lld words, %lld/%lld stored, bad %lld/%lld",
                      a.read_errno, b.read_errno, (long long)a.nb_words, (long long)b.nb_words,
                      (long long)a.nb_stored, (long long)b.nb_stored, (long long)a.bad_word, (long long)b.bad_word);
    for (int64_t i = 0; i < a.nb_stored && !a.read_errno; i++)
        if (bits_of(a.cells[i]) != bits_of(b.cells[i]))
            return text_of("file and pipe differ at cell %lld", (long long)i);
    return "";
}

inline std::string check_scan_table(const uint8_t *data, size_t size)
{
    size_t junk;
    std::string text = table_input(data, size, &junk);
    table_text t, tp;
    int fd = memfd_with(text, junk);
    scan_table(fd, &t);
    close(fd);
    std::string bad = table_invariants(t, "file");
    if (bad.empty() && !compressed(text))
        bad = compare_table(t, text, "file");
    if (bad.empty() && text.size() < window_bytes) {
        via_pipe(text, [&](int p) { scan_table(p, &tp); });
        bad = table_invariants(tp, "pipe");
        if (bad.empty())
            bad = same_tables(t, tp);
        free_table(&tp);
    }
    free_table(&t);
    return bad;
}

// ---- read_table on VCF text -------------------------------------------------------------

// First byte below 64: the rest is the whole input as it is. Otherwise the rest follows a VCF
// header of two samples that declares GT, DS, GP, AP1 and AP2, so that the records' bytes are
// what gets tried: damaged, cut or odd records must end in a message, never in a crash, and a
// file and a pipe holding the same bytes must give the same table, identity and R-square values.
inline std::string vcf_input(const uint8_t *data, size_t size)
{
    if (size == 0 || data[0] < 64)
        return std::string((const char *)data + (size ? 1 : 0), size ? size - 1 : 0);
    return "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
           "##INFO=<ID=DR2,Number=A,Type=Float,Description=\"R2\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
           "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"DS\">\n"
           "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"GP\">\n"
           "##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"AP1\">\n"
           "##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"AP2\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n" +
           std::string((const char *)data + 1, size - 1);
}

inline std::string same_identity(const table_identity &a, const table_identity &b)
{
    if (a.known != b.known || a.samples != b.samples || a.snps.size() != b.snps.size())
        return text_of("file and pipe differ in identity: known %d/%d, %zu/%zu SNPs", a.known, b.known,
                       a.snps.size(), b.snps.size());
    for (size_t i = 0; i < a.snps.size(); i++) {
        const snp_id &x = a.snps[i], &y = b.snps[i];
        if (x.chrom != y.chrom || x.pos != y.pos || x.id != y.id || x.ref != y.ref || x.alt != y.alt)
            return text_of("file and pipe differ at record %zu", i + 1);
    }
    return "";
}

inline std::string check_vcf_table(const uint8_t *data, size_t size)
{
    std::string text = vcf_input(data, size);
    table_text t[2];
    table_identity id[2];
    rsqr_text r[2];
    bool rsqr_read[2] = {false, false};
    int fd = memfd_with(text, 0);
    read_table(fd, &t[0], &id[0], &r[0], &rsqr_read[0]);
    close(fd);
    via_pipe(text, [&](int p) { read_table(p, &t[1], &id[1], &r[1], &rsqr_read[1]); });
    std::string bad = same_tables(t[0], t[1]);
    if (bad.empty() && (t[0].stop != t[1].stop || t[0].stop_at != t[1].stop_at || t[0].bad_at != t[1].bad_at))
        bad = "file and pipe differ in why the table stops or where it is unreadable";
    // Damaged data stops the run with the same line however far each reading got before it.
    if (bad.empty() && !t[0].read_errno)
        bad = same_identity(id[0], id[1]);
    // A pipe cannot be read again for the R-square values, so only a file gets them with the table.
    if (bad.empty() && rsqr_read[0] && (r[0].values.size() != id[0].snps.size() || r[0].shape.nb_lf != (int64_t)id[0].snps.size()))
        bad = text_of("R-square values of %zu records for %zu records", r[0].values.size(), id[0].snps.size());
    if (bad.empty() && id[0].known && !t[0].read_errno && !t[0].stop &&
        (t[0].shape.nb_lf != (int64_t)id[0].samples.size() || t[0].shape.nb_fields_first != 3 * (int64_t)id[0].snps.size()))
        bad = text_of("a VCF of %zu samples and %zu records read as %lld lines of %lld fields", id[0].samples.size(),
                      id[0].snps.size(), (long long)t[0].shape.nb_lf, (long long)t[0].shape.nb_fields_first);
    for (table_text &x : t)
        free_table(&x);
    return bad;
}

// ---- scan_rsqr and read_params ---------------------------------------------------------------

// Size of the small readers' buffer: the fuzz bytes can be placed across its boundary.
constexpr size_t word_buffer_bytes = 1u << 16;

// First byte: bits 0-4 a count (of SNPs), bit 5 a file read from an offset, bit 6 a filler of
// blank lines so that the fuzz bytes start just before the reader's buffer boundary (the second
// byte says how far), bit 7 reading from a pipe.
inline std::string words_input(byte_reader *in, uint8_t mode)
{
    if (!(mode & 0x40))
        return in->rest();
    size_t back = in->next() % 64;
    std::string text(word_buffer_bytes - back, ' ');
    for (size_t i = 0; i < text.size(); i += 100)
        text[i] = '\n';
    return text + in->rest();
}

template <class F> void read_input(const std::string &text, uint8_t mode, F &&read)
{
    if (mode & 0x80) {
        via_pipe(text, read);
    } else {
        int fd = memfd_with(text, (mode & 0x20) ? 3 : 0);
        read(fd);
        close(fd);
    }
}

inline std::string check_rsqr(const uint8_t *data, size_t size)
{
    byte_reader in{data, size};
    uint8_t mode = in.next();
    int64_t nb_snps = mode & 31;
    std::string text = words_input(&in, mode);
    rsqr_text r;
    read_input(text, mode, [&](int fd) { scan_rsqr(fd, nb_snps, &r); });
    if (compressed(text))
        return r.values.size() == (size_t)nb_snps ? "" : "scan_rsqr: wrong number of values";

    std::vector<ref_word> words = ref_words(text);
    int64_t first_bad = 0, ends_before = 0;
    std::vector<float> values((size_t)nb_snps, 0.0f);
    for (int64_t j = 0; j < nb_snps; j++) {
        bool both = (size_t)(2 * j + 1) < words.size();
        float v;
        if (both && ref_number(words[(size_t)(2 * j + 1)].text, &v))
            values[(size_t)j] = v;
        else if (!first_bad && !ends_before && both)
            first_bad = words[(size_t)(2 * j + 1)].line;
        else if (!first_bad && !ends_before)
            ends_before = j + 1;
    }
    if (r.read_errno)
        return text_of("scan_rsqr: read_errno %d", r.read_errno);
    if (r.shape.nb_lf != ref_line_feeds(text))
        return text_of("scan_rsqr: %lld LF, expected %lld", (long long)r.shape.nb_lf, (long long)ref_line_feeds(text));
    if (r.first_bad_line != first_bad || r.ends_before_snp != ends_before)
        return text_of("scan_rsqr: first_bad_line %lld, ends_before_snp %lld; expected %lld, %lld",
                      (long long)r.first_bad_line, (long long)r.ends_before_snp, (long long)first_bad,
                      (long long)ends_before);
    if (r.shape.open_last_line)
        return "scan_rsqr: an open last line, where only line feeds count";
    if (r.values.size() != values.size())
        return text_of("scan_rsqr: %zu values for %lld SNPs", r.values.size(), (long long)nb_snps);
    for (size_t j = 0; j < values.size(); j++)
        if (bits_of(r.values[j]) != bits_of(values[j]))
            return text_of("scan_rsqr: value %zu = %08x, expected %08x", j, bits_of(r.values[j]), bits_of(values[j]));
    return "";
}

inline std::string check_params(const uint8_t *data, size_t size)
{
    byte_reader in{data, size};
    uint8_t mode = in.next();
    std::string text = words_input(&in, mode);
    params_text p;
    read_input(text, mode, [&](int fd) { read_params(fd, &p); });
    if (compressed(text))
        return p.maf_ok || bits_of(p.maf) == 0 ? "" : "read_params: a threshold without a number";

    std::vector<ref_word> words = ref_words(text);
    float maf = 0;
    bool maf_ok = words.size() >= 2 && ref_number(words[1].text, &maf);
    if (!maf_ok)
        maf = 0;
    std::string method = maf_ok && words.size() >= 4 ? words[3].text : "";
    if (p.read_errno)
        return text_of("read_params: read_errno %d", p.read_errno);
    if (p.maf_ok != maf_ok || bits_of(p.maf) != bits_of(maf))
        return text_of("read_params: maf %d %08x, expected %d %08x", p.maf_ok, bits_of(p.maf), maf_ok, bits_of(maf));
    if (p.method != method)
        return text_of("read_params: method %s, expected %s", shown(p.method).c_str(), shown(method).c_str());
    return "";
}

// ---- a whole run ---------------------------------------------------------------------------

// The four input files of a run.
struct study_files {
    std::string fam, pop, rsqr, params;
};

// What a run must print, return and write, worked out from the four files.
struct run_result {
    int status = 0;
    std::string console, prob, dose;
};

constexpr float missing = 99.0f;

inline run_result expected_run(const study_files &f)
{
    run_result x;
    int32_t lines_fam = (int32_t)ref_table_lines(f.fam), cols_fam = (int32_t)ref_first_fields(f.fam);
    int32_t lines_pop = (int32_t)ref_table_lines(f.pop), cols_pop = (int32_t)ref_first_fields(f.pop);
    int32_t nb_snps = cols_fam / 3;
    x.console += text_of("#Lines and #Cols of family-based approach %d %d \n", lines_fam, cols_fam);
    x.console += text_of("#Lines and #Cols of population-based approach %d %d \n", lines_pop, cols_pop);
    x.console += text_of("#SNPs %d \n", nb_snps);
    auto stop = [&](const std::string &line) {
        x.console += line;
        x.status = 1;
        return x;
    };
    if (cols_fam != cols_pop || lines_fam != lines_pop) {
        auto shape = [](int32_t lines, int32_t cols) {
            std::string s = text_of("%d samples and %d SNPs", lines, cols / 3);
            return cols % 3 ? s + text_of(" (%d columns)", cols) : s;
        };
        return stop("Inconsistency in Column/Line numbers: the family-based table has " + shape(lines_fam, cols_fam) +
                    ", the population-based table " + shape(lines_pop, cols_pop) + ". Check your files!\n");
    }

    std::vector<ref_word> pw = ref_words(f.params);
    float maf = 0;
    if (pw.size() < 2 || !ref_number(pw[1].text, &maf))
        return stop("The threshold in the parameter file is not a number. Check your files!\n");
    std::string method = pw.size() >= 4 ? pw[3].text : "";
    x.console += "Your method and your maf are: " + method + text_of(" %.3f \n", (double)maf);

    // Both tables number by number, family-based first: the first failure stops the run.
    int64_t needed = (int64_t)lines_fam * cols_fam;
    const std::string *texts[2] = {&f.fam, &f.pop};
    std::vector<float> cells[2];
    for (int s = 0; s < 2; s++) {
        std::vector<ref_word> w = ref_words(*texts[s]);
        for (int64_t k = 0; k < needed && k < (int64_t)w.size(); k++) {
            float v;
            if (!ref_number(w[(size_t)k].text, &v))
                break;
            cells[s].push_back(v);
        }
    }
    for (int64_t k = 0; k < needed; k++) {
        for (int s = 0; s < 2; s++) {
            if (k < (int64_t)cells[s].size())
                continue;
            const char *which = s == 0 ? "family-based" : "population-based";
            std::vector<ref_word> w = ref_words(*texts[s]);
            if (k < (int64_t)w.size())
                return stop(text_of("Unreadable number in the %s table at line %lld, field %lld. Check your files!\n",
                                   which, (long long)w[(size_t)k].line, (long long)w[(size_t)k].field));
            return stop(text_of("The %s table ends before sample %lld is complete. Check your files!\n", which,
                               (long long)(k / cols_fam + 1)));
        }
    }

    if (method != "DUOPICK_thresh" && method != "DUOPICK")
        return stop("Unknown method in the parameter file: it must be DUOPICK_thresh or DUOPICK. Check your files!\n");

    // Orientation: frequencies, swap above one half, frequencies again.
    auto at = [&](int s, int64_t r, int32_t j) { return &cells[s][(size_t)(r * cols_fam + 3 * (int64_t)j)]; };
    std::vector<float> freq[2] = {std::vector<float>((size_t)nb_snps), std::vector<float>((size_t)nb_snps)};
    auto frequencies = [&] {
        for (int s = 0; s < 2; s++)
            for (int32_t j = 0; j < nb_snps; j++) {
                float sum = 0;
                for (int64_t r = 0; r < lines_fam; r++) {
                    const float *e = at(s, r, j);
                    if (e[0] != missing)
                        sum = (float)((2.0L * e[0] + sum) + e[1]);
                }
                freq[s][(size_t)j] = (float)(sum / (2.0L * lines_fam));
            }
    };
    frequencies();
    std::vector<bool> swapped[2] = {std::vector<bool>((size_t)nb_snps), std::vector<bool>((size_t)nb_snps)};
    for (int s = 0; s < 2; s++)
        for (int32_t j = 0; j < nb_snps; j++)
            if (freq[s][(size_t)j] > 0.5f) {
                swapped[s][(size_t)j] = true;
                for (int64_t r = 0; r < lines_fam; r++)
                    std::swap(at(s, r, j)[0], at(s, r, j)[2]);
            }
    frequencies();

    auto put_missing = [&] {
        x.prob += "99 99 99 ";
        x.dose += "99 ";
    };
    // Entry j of row r from source s, written in the family-based coding: a population-based entry
    // at a SNP that only one source swapped is traded back, and is missing if its p0 then holds the mark.
    auto put = [&](int s, int64_t r, int32_t j, int d) {
        const float *e = at(s, r, j);
        float w[3] = {e[0], e[1], e[2]};
        if (s == 1 && swapped[0][(size_t)j] != swapped[1][(size_t)j])
            std::swap(w[0], w[2]);
        if (w[0] == missing)
            return put_missing();
        for (int k = 0; k < 3; k++)
            x.prob += fixed((double)w[k], d) + " ";
        x.dose += fixed((double)(2.0L * w[0] + (long double)w[1]), d) + " ";
    };
    if (method == "DUOPICK_thresh") {
        for (int64_t r = 0; r < lines_fam; r++) {
            for (int32_t j = 0; j < nb_snps; j++) {
                int pref = freq[0][(size_t)j] > maf ? 1 : 0;
                if (at(pref, r, j)[0] != missing)
                    put(pref, r, j, 3);
                else if (at(1 - pref, r, j)[0] != missing)
                    put(1 - pref, r, j, 3);
                else
                    put_missing();
            }
            x.prob += "\n";
            x.dose += "\n";
        }
    }
    if (method == "DUOPICK") {
        if (ref_line_feeds(f.rsqr) != nb_snps)
            return stop("RSQR file has less/more SNPs than should be. Check your files!\n");
        std::vector<ref_word> rw = ref_words(f.rsqr);
        std::vector<float> rsqr((size_t)nb_snps);
        for (int32_t j = 0; j < nb_snps; j++) {
            size_t v = 2 * (size_t)j + 1;
            if (v >= rw.size())
                return stop(text_of("The R-square file ends before the value of SNP %lld (each line holds a name and "
                                   "a value). Check your files!\n",
                                   (long long)j + 1));
            if (!ref_number(rw[v].text, &rsqr[(size_t)j]))
                return stop(text_of("Unreadable R-square value at line %lld. Check your files!\n", (long long)rw[v].line));
        }
        const float c = 1.0f / 3.0f;
        auto cert = [&](const float *e) {
            long double d0 = e[0] - (long double)c, d1 = e[1] - (long double)c, d2 = e[2] - (long double)c;
            return (float)((d0 * d0 + d1 * d1) + d2 * d2);
        };
        for (int64_t r = 0; r < lines_fam; r++) {
            for (int32_t j = 0; j < nb_snps; j++) {
                const float *fe = at(0, r, j), *pe = at(1, r, j);
                bool fam_here = fe[0] != missing, pop_here = pe[0] != missing;
                if (!fam_here && !pop_here) {
                    put_missing();
                } else if (!fam_here || !pop_here) {
                    put(fam_here ? 0 : 1, r, j, 4);
                } else {
                    float cert_pop = cert(pe), cert_fam = cert(fe);
                    float w_pop = maf >= freq[0][(size_t)j] ? (float)(((long double)rsqr[(size_t)j] * cert_pop) / 2)
                                                            : (float)((long double)cert_pop / 2);
                    float w_fam = (float)((long double)cert_fam / 2);
                    put(w_pop > w_fam ? 1 : 0, r, j, 4);
                }
            }
            x.prob += "\n";
            x.dose += "\n";
        }
    }
    return x;
}

// Words a generated table cell can be: mostly probabilities, some markers, oddities and junk.
inline std::string cell_word(byte_reader *in)
{
    static const char *odd[] = {"nan",  "-nan",   "inf",    "-inf",       "1e40",  "-0",         "1e-50",
                                "0x1p-2", ".5",   "5.",     "+0.5",       "1e-45", "3.4028236e38", "99.0000001",
                                "98.9999999", "INFINITY", "nan(1)", "0.33333334", "1", "0",   "-0.000"};
    static const char *junk[] = {"0.5x", "--1", "\x01", "e5", "0,5", "0.5.5", "\x00", "0x", "+", "."};
    // Binary fractions make sums exact, so that frequencies meet the threshold and weights tie.
    static const char *exact[] = {"0", "0.25", "0.5", "0.75", "1", "0.125", "0.000", "1.000"};
    uint8_t t = in->next();
    if (t < 110)
        return text_of(t & 1 ? "%.4f" : "%.3f", in->next() / 255.0);
    if (t < 150)
        return exact[in->next() % (sizeof exact / sizeof *exact)];
    if (t < 200)
        return t & 1 ? "99" : "99.000";
    if (t < 245)
        return odd[in->next() % (sizeof odd / sizeof *odd)];
    const char *j = junk[in->next() % (sizeof junk / sizeof *junk)];
    return std::string(j, j[0] ? strlen(j) : 1);
}

using entry_words = std::vector<std::string>;  // the three words of one sample at one SNP

// One entry from the fuzz bytes: words of any kind, an exact triple, a missing one, a triple that
// sums to one; for the population-based table also the family-based entry (a tie) or its mirror
// (as orientation would make it), so that the methods' boundaries are met, not only their middles.
inline entry_words entry_of(byte_reader *in, const entry_words *fam)
{
    static const char *exact[][3] = {{"1", "0", "0"},      {"0", "1", "0"},    {"0", "0", "1"},
                                     {"0.5", "0.5", "0"},  {"0.25", "0.5", "0.25"}, {"0", "0.5", "0.5"},
                                     {"0.000", "0.000", "1.000"}, {"0.75", "0.25", "0"}};
    uint8_t k = in->next();
    if (k < 64)
        return {cell_word(in), cell_word(in), cell_word(in)};
    if (k < 128) {
        const char **e = exact[in->next() % (sizeof exact / sizeof *exact)];
        return {e[0], e[1], e[2]};
    }
    if (k < 150)
        return {"99", k & 1 ? "99" : cell_word(in), k & 2 ? "99" : cell_word(in)};
    if (fam && k < 180)
        return *fam;
    if (fam && k < 200)
        return {(*fam)[2], (*fam)[1], (*fam)[0]};
    double p0 = in->next() / 255.0, p1 = (1 - p0) * (in->next() / 255.0);
    const char *f = k & 1 ? "%.4f" : "%.3f";
    return {text_of(f, p0), text_of(f, p1), text_of(f, 1 - p0 - p1)};
}

// A table of samples rows of snps entries (plus extra cells), rows ended as `eol` says; fam_entries
// gets the entries of a family-based table, or gives them to a population-based one.
inline std::string table_of(byte_reader *in, int samples, int snps, int extra, const char *sep, const char *eol,
                            std::vector<entry_words> *fam_entries, bool is_fam)
{
    std::string t;
    for (int r = 0; r < samples; r++) {
        std::vector<std::string> words;
        for (int j = 0; j < snps; j++) {
            size_t at = (size_t)(r * snps + j);
            const entry_words *fam = !is_fam && at < fam_entries->size() ? &(*fam_entries)[at] : nullptr;
            entry_words e = entry_of(in, fam);
            if (is_fam)
                fam_entries->push_back(e);
            words.insert(words.end(), e.begin(), e.end());
        }
        for (int c = 0; c < extra; c++)
            words.push_back(cell_word(in));
        for (size_t w = 0; w < words.size(); w++)
            t += (w ? sep : "") + words[w];
        t += eol;
    }
    return t;
}

// The study a whole-run input stands for. A first byte below 64: the rest is the four files
// as they are, separated by "~~~". Otherwise the bytes steer a generator of small, mostly
// consistent studies with oddities in every place, so that runs get past the shape checks.
inline study_files study_of(const uint8_t *data, size_t size)
{
    byte_reader in{data, size};
    uint8_t mode = in.next();
    study_files f;
    if (mode < 64) {
        std::string rest = in.rest(), *parts[] = {&f.fam, &f.pop, &f.rsqr, &f.params};
        size_t at = 0;
        for (int i = 0; i < 4; i++) {
            size_t end = i < 3 ? rest.find("~~~", at) : std::string::npos;
            *parts[i] = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (end == std::string::npos) {
                at = rest.size();
            } else {
                at = end + 3;
            }
        }
        return f;
    }
    int samples = in.next() % 7, snps = in.next() % 6;
    uint8_t shape = in.next();
    int extra = shape % 8 == 0 ? 1 + (shape >> 3) % 2 : 0;
    static const char *eols[] = {"\n", "\n", " \n", "\r\n", " \r\n", "\n\n"};
    const char *eol = eols[(shape >> 4) % 6];
    const char *sep = shape & 0x80 ? "\t" : " ";
    uint8_t how = in.next();
    static const char *methods[] = {"DUOPICK_thresh", "DUOPICK", "duopick", ""};
    int m = how % 16;
    std::string method = methods[m < 7 ? 0 : m < 14 ? 1 : m - 12];
    if (how & 0x20)
        method += " extra";  // further words after the keyword change nothing
    std::string maf;
    switch (in.next() % 12) {
    case 5: maf = "0.5"; break;
    case 6: maf = "nan"; break;
    case 7: maf = "abc"; break;
    case 8: maf = "0"; break;
    case 9: maf = "0.25"; break;
    case 10: maf = "0.125"; break;
    case 11: maf = "0.375"; break;
    default: maf = text_of("%.3f", in.next() / 255.0);
    }
    f.params = "maf " + maf + ((how & 0x40) ? " method " : "\nmethod ") + method + "\n";

    uint8_t fault = in.next();
    std::vector<entry_words> fam_entries;
    f.fam = table_of(&in, samples, snps, extra, sep, eol, &fam_entries, true);
    f.pop = table_of(&in, samples + (fault % 32 == 0), snps, extra, sep, eol, &fam_entries, false);
    if (fault % 32 == 1 && !f.fam.empty())
        f.fam.pop_back();  // no line feed after the last line
    if (fault % 32 == 2)
        f.pop.insert(0, "0.5 ");  // every later number moves one place
    if (fault % 32 == 3)
        f.pop.resize(f.pop.size() / 2);  // cut short
    int rsqr_lines = snps + (fault % 32 == 4) - (fault % 32 == 5 && snps > 0);
    for (int j = 0; j < rsqr_lines; j++) {
        uint8_t v = in.next();
        std::string value = v < 240 ? text_of("%.2f", v / 239.0) : v < 250 ? "1.5" : v < 254 ? "nan" : "x";
        f.rsqr += text_of("rs%d ", j) + value + "\n";
    }
    if (fault % 32 == 6 && !f.rsqr.empty())
        f.rsqr.pop_back();
    return f;
}

inline bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    write_fully(fd, text.data(), text.size());
    return close(fd) == 0;
}

inline std::string read_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buf[1 << 16];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)r);
    close(fd);
    return s;
}

// Where two texts first differ, for failure messages.
inline std::string first_difference(const char *what, const std::string &got, const std::string &want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    size_t from = i > 40 ? i - 40 : 0;
    return text_of("%s differs at byte %zu: got %s, expected %s", what, i, shown(got.substr(from, 100)).c_str(),
                  shown(want.substr(from, 100)).c_str());
}

// Runs the tool in this process on its six arguments, its console captured in folder dir and the
// job's limits read under root ("" for the machine's own); returns its status, and closes whatever
// descriptors the run left open (a stopped run leaves its files to the process end, and a fuzzer's
// process runs on for millions of inputs).
inline int run_args(const std::string &dir, const std::vector<std::string> &args, std::string *console,
                    const std::string &root = "")
{
    std::vector<std::string> own = args;
    std::vector<char *> argv = {(char *)"DUOPICK"};
    for (std::string &a : own)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    bool open_before[256];
    for (int fd = 0; fd < 256; fd++)
        open_before[fd] = fcntl(fd, F_GETFD) != -1;
    std::string capture = dir + "/console";
    int cap = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (cap < 0)
        abort();
    fflush(stdout);
    int saved = dup(1);
    dup2(cap, 1);
    close(cap);
    int status = run_duopick_under((int)argv.size() - 1, argv.data(), root.c_str());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    for (int fd = 0; fd < 256; fd++)
        if (!open_before[fd] && fcntl(fd, F_GETFD) != -1)
            close(fd);
    *console = read_file(capture);
    return status;
}

// The tool on the study's six files in dir (fam.prob, pop.prob, rsqr.txt, params, out.prob, out.dose).
inline int run_in_process(const std::string &dir, std::string *console, const std::string &root = "")
{
    return run_args(dir,
                    {dir + "/fam.prob", dir + "/pop.prob", dir + "/rsqr.txt", dir + "/params", dir + "/out.prob",
                     dir + "/out.dose"},
                    console, root);
}

// A whole run on the study of the fuzz bytes: status 0 or 1, the console lines, and outputs that
// are byte for byte the expected ones (empty after a stopped run). Works in folder dir.
inline std::string check_whole_run(const uint8_t *data, size_t size, const std::string &dir)
{
    study_files f = study_of(data, size);
    if (!write_file(dir + "/fam.prob", f.fam) || !write_file(dir + "/pop.prob", f.pop) ||
        !write_file(dir + "/rsqr.txt", f.rsqr) || !write_file(dir + "/params", f.params) ||
        !write_file(dir + "/out.prob", "stale") || !write_file(dir + "/out.dose", "stale"))
        return "cannot write the study's files in " + dir;
    run_result got;
    got.status = run_in_process(dir, &got.console);
    got.prob = read_file(dir + "/out.prob");
    got.dose = read_file(dir + "/out.dose");
    if (got.status != 0 && got.status != 1)
        return text_of("status %d", got.status);
    if (compressed(f.fam) || compressed(f.pop) || compressed(f.rsqr) || compressed(f.params)) {
        if (got.status == 1 && (!got.prob.empty() || !got.dose.empty()))
            return "a stopped run wrote output";
        return "";
    }
    run_result want = expected_run(f);
    if (got.status != want.status)
        return text_of("status %d, expected %d; console: ", got.status, want.status) + shown(got.console);
    if (got.console != want.console)
        return first_difference("console", got.console, want.console);
    if (got.prob != want.prob)
        return first_difference("OUT_PROB", got.prob, want.prob);
    if (got.dose != want.dose)
        return first_difference("OUT_DOSE", got.dose, want.dose);
    return "";
}

}  // namespace fuzz

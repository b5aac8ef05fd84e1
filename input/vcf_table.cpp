#include "input/vcf_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "input/cells.h"
#include "input/numbers.h"
#include "input/vcf_reader.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Recognising

// Enough of an input's start for htslib to tell VCF and BCF, compressed or not, from anything else.
constexpr size_t head_size = 16 << 10;

// Copies up to head_size bytes from the start of the pipe fd without taking them from it: tee(2)
// duplicates what the pipe holds. Waits until the pipe holds head_size bytes or its writer is gone.
ssize_t peek_pipe(int fd, char *buf)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    ssize_t n;
    for (;;) {
        n = tee(fd, p[1], head_size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (size_t)n >= head_size)
            break;
        struct pollfd pf = {fd, POLLIN, 0};
        // The writer may still be writing the start; POLLHUP says it is done.
        if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP))
            break;
        // The copy so far must be drained before the next, longer one.
        char sink[4096];
        for (ssize_t left = n; left > 0;) {
            ssize_t r = read(p[0], sink, std::min<ssize_t>(left, sizeof sink));
            if (r <= 0)
                break;
            left -= r;
        }
        usleep(1000);
    }
    ssize_t got = 0;
    while (n > 0 && got < n) {
        ssize_t r = read(p[0], buf + got, (size_t)(n - got));
        if (r <= 0)
            break;
        got += r;
    }
    close(p[0]);
    close(p[1]);
    return n < 0 ? -1 : got;
}

// The first bytes of fd, left unread: in place for a regular file, by tee(2) for a pipe.
ssize_t peek_head(int fd, char *buf)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode)) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0)
            return -1;
        ssize_t n;
        do
            n = pread(fd, buf, head_size, at);
        while (n < 0 && errno == EINTR);
        return n;
    }
    if (S_ISFIFO(st.st_mode))
        return peek_pipe(fd, buf);
    return -1;  // a terminal or a socket: read as text
}

// ---------------------------------------------------------------------------------------------
// The table while records arrive: row s starts at cells + s * cap, and its first `used` columns
// hold numbers. The number of records is known only at the end, so the rows are spread further
// apart as they fill and closed up once all are in.

struct spread_rows {
    table_text *t;
    int64_t rows = 0, cap = 0, used = 0;
    int64_t last_expect = 0;  // what the batch before foretold of the columns of the whole input
    // Where samples go to other rows: the row of each sample in header order, and the sample of
    // each row; null when each sample has its own row.
    const int32_t *row_of = nullptr, *sample_of = nullptr;
};

int64_t row_of(const spread_rows *m, int64_t s) { return m->row_of ? m->row_of[s] : s; }

// Where record j's entry of sample s is made: in the table, or in the record's own entries, in
// header order, when the samples go to other rows.
float *entry_out(const spread_rows *m, float *entries, int64_t s, int64_t j)
{
    return entries ? entries + 3 * s : m->t->cells + s * m->cap + 3 * j;
}

// Record j's entries, made in header order, put in their rows in row order: the table's rows are
// far apart, and walking them in order keeps each huge page's rows together.
void scatter_entries(const spread_rows *m, const float *entries, int64_t j)
{
    float *out = m->t->cells + 3 * j;
    for (int64_t r = 0; r < m->rows; r++, out += m->cap) {
        const float *e = entries + 3 * (int64_t)m->sample_of[r];
        out[0] = e[0], out[1] = e[1], out[2] = e[2];
    }
}

const size_t small_page = 4096;

// Gives back the whole pages within cells [from, to) of the table, when they are many: each call
// stops every thread to flush its TLB, and splits the huge pages at its ends.
void drop_pages(spread_rows *m, int64_t from, int64_t to)
{
    uintptr_t b = (uintptr_t)(m->t->cells + from), e = (uintptr_t)(m->t->cells + to);
    b = (b + small_page - 1) & ~(uintptr_t)(small_page - 1);
    e &= ~(uintptr_t)(small_page - 1);
    if (e >= b + (8u << 20))
        madvise((void *)b, e - b, MADV_DONTNEED);
}

// Moves every row from stride m->cap to stride cap, in waves of rows whose moves cannot meet,
// each wave on all threads; the pages left behind go back as each wave ends.
void restride(spread_rows *m, int64_t cap)
{
    int64_t c0 = m->cap, used = m->used;
    float *cells = m->t->cells;
    auto move = [&](int64_t a, int64_t b) {
        parallel_for(b - a, [&](int64_t i) {
            int64_t r = a + i;
            memmove(cells + r * cap, cells + r * c0, (size_t)used * sizeof(float));
        });
    };
    if (cap > c0) {
        // Wider: from the last row down; a wave's targets lie beyond every source still to move.
        for (int64_t b = m->rows; b > 1;) {
            int64_t a = std::max<int64_t>(1, std::min(b - 1, (b * c0 + cap - 1) / cap));
            move(a, b);
            drop_pages(m, a * c0, std::min(b * c0, a * cap));
            b = a;
        }
    } else {
        // Narrower: from the second row up; a wave's targets end before every source still to move.
        for (int64_t a = 1; a < m->rows;) {
            int64_t b = std::min(m->rows, std::max(a + 1, a * c0 / cap));
            move(a, b);
            drop_pages(m, std::max(a * c0, b * cap), b * c0);
            a = b;
        }
    }
    m->cap = cap;
}

// Columns a row is spread to at first: a small table is not moved at every batch while it starts,
// and many samples never spread over more than 16 MiB before their records are seen.
int64_t least_cap(int64_t rows) { return std::clamp<int64_t>((16 << 20) / (4 * rows), 3, 3 * 1024); }

// The mapping of rows spread cap columns apart, in whole huge pages: what it may make resident.
size_t spread_bytes(int64_t rows, int64_t cap)
{
    const size_t huge = 2u << 20;
    return ((size_t)(rows * cap) * sizeof(float) + huge - 1) & ~(huge - 1);
}

// Makes room for `need` columns in every row; false when the memory for them cannot be had.
// `expect` is the number of columns the whole input is expected to need, or 0 when unknown:
// rows spread that far apart are seldom moved.
// Every page of the mapping may be touched (a huge page holds several rows' starts, and a row's
// end may reach into the next page), so the whole mapping is counted before it is made. The
// widest spread that the account allows is taken: the input's share so far foretells the whole
// only as well as its start compresses like the rest, so it is trusted up to eight times what the
// rows need now, unless two batches in a row foretold about the same; then twice that; then just
// what they need.
bool make_room(spread_rows *m, int64_t need, int64_t expect)
{
    bool steady = m->last_expect > 0 && expect > 0 && std::abs(expect - m->last_expect) * 4 <= m->last_expect;
    m->last_expect = expect;
    if (need <= m->cap || m->rows == 0)
        return true;
    table_text *t = m->t;
    int64_t trusted = steady ? expect : std::min(expect, 8 * need);
    int64_t foretold = std::max({need, expect ? trusted : 2 * m->cap, least_cap(m->rows)});
    const int64_t caps[] = {foretold, std::max(need, 2 * m->cap), need};
    int64_t cap = 0;
    for (int64_t c : caps)
        if (account_cells(t, spread_bytes(m->rows, c))) {
            cap = c;
            break;
        }
    if (cap == 0)
        return false;
    size_t bytes = spread_bytes(m->rows, cap);
    void *p = t->cells ? mremap(t->cells, t->cells_bytes, bytes, MREMAP_MAYMOVE)
                       : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        account_cells(t, t->cells_bytes);  // gives back what was counted for the growth
        return false;
    }
    // Huge pages, where the system has them free: they fill the gaps between rows, but the whole
    // mapping is counted already, and a pipe's table, whose end nothing foretells, would otherwise
    // take a fault for every 4 KiB of its cells.
    advise_huge_pages(p, bytes, bytes - t->cells_bytes);
    t->cells = (float *)p;
    t->cells_bytes = bytes;
    if (m->cap == 0)
        m->cap = cap;
    else
        restride(m, cap);
    return true;
}

// Closes the rows up to stride `used` and gives back the rest of the mapping.
void close_up(spread_rows *m)
{
    table_text *t = m->t;
    if (!t->cells || m->rows == 0)
        return;
    if (m->cap > m->used && m->used > 0)
        restride(m, m->used);
    size_t keep = ((size_t)(m->rows * m->used) * sizeof(float) + small_page - 1) & ~(small_page - 1);
    if (keep == 0)
        keep = small_page;
    if (keep < t->cells_bytes) {
        void *p = mremap(t->cells, t->cells_bytes, keep, 0);
        if (p != MAP_FAILED) {
            t->cells = (float *)p;
            t->cells_bytes = keep;
            account_cells(t, keep);  // gives back the gaps' pages, gone with the mapping's end
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One entry: what a sample's fields at a record give, the same rules for VCF text and BCF values.

enum entry_fault { ENTRY_OK, ENTRY_BAD, ENTRY_DOSAGE };

struct entry_fields {
    int nb_gp = 0;          // GP values given, all present, 2 or 3; 0 when GP is absent or all missing
    float gp[3] = {0, 0, 0};
    bool ap = false;        // AP1 and AP2 both given
    float a1 = 0, a2 = 0;
    int nb_hds = 0;         // HDS values given (minimac's haplotype dosages), 1 or 2; 0 when absent
    float hds[2] = {0, 0};
    bool ds = false;        // a DS value is given
    int ploidy = 0;         // of a called GT: 1 or 2; 0 when GT is absent or not fully called
    int alt = 0;            // ALT alleles in that GT
    bool bad = false;       // a probability that is not a number from 0 to 1, or a GT beyond the alleles
};

bool probability(float v) { return v >= 0.0f && v <= 1.0f; }

// The triple of one entry into out[0..3), in the order GP, AP1 and AP2, the called genotype, missing.
entry_fault make_entry(const entry_fields *f, float *out)
{
    if (f->bad)
        return ENTRY_BAD;
    if (f->nb_gp == 3) {
        out[0] = f->gp[0], out[1] = f->gp[1], out[2] = f->gp[2];
    } else if (f->nb_gp == 2) {
        out[0] = f->gp[0], out[1] = 0.0f, out[2] = f->gp[1];
    } else if (f->ap || f->nb_hds == 2) {
        // Two haplotypes' ALT probabilities (BEAGLE's AP1 and AP2, minimac's diploid HDS).
        long double a1 = f->ap ? f->a1 : f->hds[0], a2 = f->ap ? f->a2 : f->hds[1];
        out[0] = (float)((1 - a1) * (1 - a2));
        out[1] = (float)(a1 * (1 - a2) + (1 - a1) * a2);
        out[2] = (float)(a1 * a2);
    } else if (f->nb_hds == 1) {
        out[0] = (float)(1 - (long double)f->hds[0]), out[1] = 0.0f, out[2] = f->hds[0];  // a haploid HDS
    } else if (f->ds) {
        return ENTRY_DOSAGE;
    } else if (f->ploidy > 0) {
        int hom_alt = f->ploidy == 2 ? 2 : 1;
        out[0] = f->alt == 0 ? 1.0f : 0.0f;
        out[1] = f->ploidy == 2 && f->alt == 1 ? 1.0f : 0.0f;
        out[2] = f->alt == hom_alt ? 1.0f : 0.0f;
    } else {
        out[0] = out[1] = out[2] = MISSING_PROB;
    }
    return ENTRY_OK;
}

// What the records of one task found: its first fault in the table's cell order.
struct task_faults {
    int64_t bad_sample = -1, bad_record = -1;  // the first unreadable entry, sample first
    int64_t dosage_record = -1;                // the first record with a dosage-only entry
};

void note_fault(task_faults *f, entry_fault e, int64_t s, int64_t j)
{
    if (e == ENTRY_BAD && (f->bad_sample < 0 || s < f->bad_sample || (s == f->bad_sample && j < f->bad_record))) {
        f->bad_sample = s;
        f->bad_record = j;
    }
    if (e == ENTRY_DOSAGE && (f->dosage_record < 0 || j < f->dosage_record))
        f->dosage_record = j;
}

void merge_faults(task_faults *into, const task_faults *f)
{
    if (f->bad_sample >= 0)
        note_fault(into, ENTRY_BAD, f->bad_sample, f->bad_record);
    if (f->dosage_record >= 0)
        note_fault(into, ENTRY_DOSAGE, 0, f->dosage_record);
}

// ---------------------------------------------------------------------------------------------
// VCF text: the sample columns are read here, their numbers by the text reader's own parser.

// Where FORMAT's keys of interest stand in a record's sample columns; -1 when absent.
struct format_keys {
    int gt = -1, ds = -1, gp = -1, ap1 = -1, ap2 = -1, hds = -1, last = -1;
};

format_keys find_keys(const char *b, const char *e)
{
    format_keys k;
    for (int i = 0; b <= e; i++) {
        const char *c = (const char *)memchr(b, ':', (size_t)(e - b));
        if (!c)
            c = e;
        std::string_view key(b, (size_t)(c - b));
        int *slot = key == "GT" ? &k.gt : key == "DS" ? &k.ds : key == "GP" ? &k.gp : key == "AP1" ? &k.ap1
                  : key == "AP2" ? &k.ap2 : key == "HDS" ? &k.hds : nullptr;
        if (slot && *slot < 0) {
            *slot = i;
            k.last = std::max(k.last, i);
        }
        b = c + 1;
    }
    return k;
}

bool missing_text(const char *b, const char *e) { return b == e || (e - b == 1 && *b == '.'); }

// A probability written in [b, e): the float the text reader gives, checked to lie in [0, 1].
bool read_probability(const char *b, const char *e, float *out) { return parse_number(b, e, out) && probability(*out); }

// A list of probabilities in [b, e), as GP and HDS write them: all of its values given (returns
// how many), or all missing or absent (0); else *bad: a value that is not a number from 0 to 1, more
// than `most` values, or some given and some missing, which no rule can read.
int read_list(const char *b, const char *e, int most, float *out, bool *bad)
{
    if (missing_text(b, e))
        return 0;
    int n = 0, given = 0;
    for (;;) {
        const char *c = (const char *)memchr(b, ',', (size_t)(e - b));
        c = c ? c : e;
        if (!missing_text(b, c)) {
            if (n >= most || !read_probability(b, c, &out[n]))
                *bad = true;
            given++;
        }
        n++;
        if (c == e)
            break;
        b = c + 1;
    }
    if (n > most || (given > 0 && given < n))
        *bad = true;
    return *bad ? 0 : given;
}

// GP's values in [b, e): all given, two or three of them, or absent or all missing.
void read_gp(const char *b, const char *e, entry_fields *f)
{
    f->nb_gp = read_list(b, e, 3, f->gp, &f->bad);
    if (f->nb_gp == 1)
        f->bad = true, f->nb_gp = 0;
}

// GT in [b, e): its ploidy and ALT count when every allele is called.
void read_gt(const char *b, const char *e, entry_fields *f)
{
    int ploidy = 0, alt = 0;
    bool called = true;
    while (b < e) {
        const char *c = b;
        while (c < e && *c != '/' && *c != '|')
            c++;
        if (missing_text(b, c)) {
            called = false;
        } else if (c - b == 1 && (*b == '0' || *b == '1')) {
            alt += *b == '1';
        } else {
            f->bad = true;
        }
        ploidy++;
        b = c < e ? c + 1 : c;
    }
    if (ploidy > 2)
        f->bad = true;
    if (called && ploidy > 0) {
        f->ploidy = ploidy;
        f->alt = alt;
    }
}

// Reads the sample column that starts at p, of a record whose FORMAT is k, into *f; returns
// where the column ends, at its tab or at e. One pass over its bytes: the columns are short and
// many, so a call that searches costs more than it saves.
const char *read_sample_text(const char *p, const char *e, const format_keys &k, entry_fields *f)
{
    const char *ap1_b = nullptr, *ap1_e = nullptr, *ap2_b = nullptr, *ap2_e = nullptr;
    const char *c = p;
    for (int i = 0;; i++) {
        while (c < e && *c != ':' && *c != '\t')
            c++;
        if (i == k.gp)
            read_gp(p, c, f);
        else if (i == k.gt)
            read_gt(p, c, f);
        else if (i == k.ds)
            f->ds = !missing_text(p, c);
        else if (i == k.hds)
            f->nb_hds = read_list(p, c, 2, f->hds, &f->bad);
        else if (i == k.ap1)
            ap1_b = p, ap1_e = c;
        else if (i == k.ap2)
            ap2_b = p, ap2_e = c;
        if (c == e || *c == '\t')
            break;
        if (i >= k.last) {  // the fields after the last one of interest
            c = (const char *)memchr(c, '\t', (size_t)(e - c));
            c = c ? c : e;
            break;
        }
        p = ++c;
    }
    if (ap1_b && ap2_b && !missing_text(ap1_b, ap1_e) && !missing_text(ap2_b, ap2_e)) {
        f->ap = read_probability(ap1_b, ap1_e, &f->a1) && read_probability(ap2_b, ap2_e, &f->a2);
        f->bad = f->bad || !f->ap;
    }
    return c;
}

// Reads the sample columns of the VCF line [p, e) as record j into the table; false when the line
// does not hold one column per sample.
bool read_samples_text(const char *p, const char *e, int64_t j, spread_rows *m, task_faults *faults, float *entries)
{
    // A VCF without samples has no table to fill (and no cells to point into).
    if (m->rows == 0)
        return true;
    p = after_tabs(p, e, 8);
    if (!p)
        return false;
    const char *fmt_end = (const char *)memchr(p, '\t', (size_t)(e - p));
    if (!fmt_end)
        return false;
    format_keys k = find_keys(p, fmt_end);
    p = fmt_end + 1;
    for (int64_t s = 0; s < m->rows; s++) {
        entry_fields f;
        const char *c = read_sample_text(p, e, k, &f);
        if ((c == e) != (s == m->rows - 1))
            return false;
        note_fault(faults, make_entry(&f, entry_out(m, entries, s, j)), row_of(m, s), j);
        p = c + 1;
    }
    if (entries)
        scatter_entries(m, entries, j);
    return true;
}

// ---------------------------------------------------------------------------------------------
// BCF: the values as stored.

// The buffers htslib fills with one record's values, kept by a task from record to record: a few
// values per sample each, counted against the run's memory account as a task starts (what a
// record of three probabilities, two alleles and three single values needs), and again after any
// record that took more. The fields kept as text (declared String) have their texts instead.
enum { GP, AP1, AP2, HDS, DS, NB_FIELDS };
const char *const field_keys[NB_FIELDS] = {"GP", "AP1", "AP2", "HDS", "DS"};

struct bcf_values {
    float *num[NB_FIELDS] = {};
    int n_num[NB_FIELDS] = {};
    char **text[NB_FIELDS] = {};  // one NUL-ended text per sample, in one buffer
    int n_text[NB_FIELDS] = {};
    bool as_text[NB_FIELDS] = {};  // the field of the last record read was a text
    int32_t *ints = nullptr, *gt = nullptr;  // a field declared Integer, read before it is turned to floats
    int n_ints = 0, n_gt = 0;
    int64_t counted = 0;
};

int64_t values_held(const bcf_values *v, int64_t nb_samples)
{
    int64_t n = 4 * ((int64_t)v->n_ints + v->n_gt);
    for (int f = 0; f < NB_FIELDS; f++)
        n += 4 * (int64_t)v->n_num[f] + v->n_text[f] + (v->text[f] ? nb_samples * (int64_t)sizeof(char *) : 0);
    return n;
}

// Takes room for the values of records of nb_samples samples; throws std::bad_alloc when the
// account has none, which ends the table as out of memory.
void count_values(bcf_values *v, int64_t nb_samples)
{
    int64_t need = std::max({v->counted, nb_samples * 8 * (int64_t)sizeof(float), values_held(v, nb_samples)});
    if (need > v->counted && !memory_take(need - v->counted))
        throw std::bad_alloc();
    v->counted = need;
}

void free_values(bcf_values *v)
{
    for (int f = 0; f < NB_FIELDS; f++) {
        free(v->num[f]);
        if (v->text[f])
            free(v->text[f][0]);
        free(v->text[f]);
    }
    free(v->ints), free(v->gt);
    memory_give(v->counted);
    *v = bcf_values{};
}

// The count an htslib getter returned, 0 for none; its allocation failing (-4) is the table not
// fitting, as when its cells do not.
int values_got(int n)
{
    if (n == -4)
        throw std::bad_alloc();
    return std::max(0, n);
}

// The htslib type that record rec stores FORMAT key with, 0 when it has none: absent, or listed
// with no sample giving it, which htslib stores without a type and whose getters end the process on.
int stored_type(const bcf_hdr_t *h, bcf1_t *rec, const char *key)
{
    bcf_fmt_t *f = bcf_get_fmt(h, rec, key);
    return f && f->p && f->n > 0 ? f->type : 0;
}

// Field f of the record, per sample: k numbers into v->num[f] (Integer ones as the floats they
// are), or a text into v->text[f] where the header declares it String, read then as the VCF text
// is. Returns k, 0 when the record does not give the field as either.
int field_values(bcf_hdr_t *h, bcf1_t *rec, int f, int64_t ns, bcf_values *v)
{
    const char *key = field_keys[f];
    int t = stored_type(h, rec, key);  // 0 too when the header does not declare the key
    if (t == 0)
        return 0;
    int declared = bcf_hdr_id2type(h, BCF_HL_FMT, bcf_hdr_id2int(h, BCF_DT_ID, key));
    v->as_text[f] = declared == BCF_HT_STR;
    if (v->as_text[f])
        return t == BCF_BT_CHAR && values_got(bcf_get_format_string(h, rec, key, &v->text[f], &v->n_text[f])) > 0;
    if (t == BCF_BT_CHAR)
        return 0;
    if (declared == BCF_HT_REAL)
        return values_got(bcf_get_format_float(h, rec, key, &v->num[f], &v->n_num[f])) / (int)ns;
    int n = declared == BCF_HT_INT ? values_got(bcf_get_format_int32(h, rec, key, &v->ints, &v->n_ints)) : 0;
    if (n <= 0)
        return 0;
    if (v->n_num[f] < n) {
        float *p = (float *)realloc(v->num[f], (size_t)n * sizeof(float));
        if (!p)
            throw std::bad_alloc();
        v->num[f] = p, v->n_num[f] = n;
    }
    for (int i = 0; i < n; i++) {
        if (v->ints[i] == bcf_int32_missing)
            bcf_float_set_missing(v->num[f][i]);
        else if (v->ints[i] == bcf_int32_vector_end)
            bcf_float_set_vector_end(v->num[f][i]);
        else
            v->num[f][i] = (float)v->ints[i];
    }
    return n / (int)ns;
}

// A list of k numbers of one sample, as GP and HDS store them, read as read_list reads its text:
// all given (returns how many, at most `most`), all missing (0), or else *bad.
int list_numbers(const float *g, int k, int most, float *out, bool *bad)
{
    int n = 0, given = 0;
    for (; n < k && !bcf_float_is_vector_end(g[n]); n++) {
        if (bcf_float_is_missing(g[n]))
            continue;
        if (n >= most || !probability(g[n]))
            *bad = true;
        else
            out[n] = g[n];
        given++;
    }
    if (n > most || (given > 0 && given < n))
        *bad = true;
    return *bad ? 0 : given;
}

// GT's alleles of one sample: its ploidy and ALT count when every allele is called. A code that
// names no allele of the record (htslib writes one for a lone '.' after the first FORMAT key) is
// unreadable, as an allele beyond ALT is.
void gt_alleles(const int32_t *g, int k, entry_fields *f)
{
    int ploidy = 0, alt = 0;
    bool called = true;
    for (; ploidy < k && g[ploidy] != bcf_int32_vector_end; ploidy++) {
        int a = bcf_gt_allele(g[ploidy]);
        if (bcf_gt_is_missing(g[ploidy]))
            called = false;
        else if (a < 0 || a > 1)
            f->bad = true;
        else
            alt += a;
    }
    if (ploidy > 2)
        f->bad = true;
    if (called && ploidy > 0)
        f->ploidy = ploidy, f->alt = alt;
}

// Reads the BCF record as record j into the table; false when its data cannot be decoded.
bool read_samples_bcf(const bcf_hdr_t *hdr, bcf1_t *rec, int64_t j, spread_rows *m, task_faults *faults, bcf_values *v,
                      float *entries)
{
    errno = 0;
    if (bcf_unpack(rec, BCF_UN_ALL) != 0) {
        if (errno == ENOMEM)
            throw std::bad_alloc();  // the table does not fit, as when its cells do not
        return false;
    }
    int64_t ns = std::max<int64_t>(m->rows, 1);
    bcf_hdr_t *h = const_cast<bcf_hdr_t *>(hdr);
    int k[NB_FIELDS];
    for (int f = 0; f < NB_FIELDS; f++)
        k[f] = field_values(h, rec, f, ns, v);
    int k_gt = stored_type(h, rec, "GT") ? values_got(bcf_get_genotypes(h, rec, &v->gt, &v->n_gt)) / (int)ns : 0;
    count_values(v, ns);
    // A text field's word of sample s, read as the VCF text reader reads it; present() reads a number.
    auto word = [&](int f, int64_t s) { return std::string_view(v->text[f][s]); };
    auto given = [&](int f, int64_t s) {
        if (k[f] == 0)
            return false;
        if (!v->as_text[f])
            return present(v->num[f][s * k[f]]);
        std::string_view w = word(f, s);
        return !missing_text(w.data(), w.data() + w.size());
    };
    for (int64_t s = 0; s < m->rows; s++) {
        entry_fields f;
        if (k[GP] > 0 && v->as_text[GP]) {
            std::string_view w = word(GP, s);
            read_gp(w.data(), w.data() + w.size(), &f);
        } else if (k[GP] > 0) {
            f.nb_gp = list_numbers(v->num[GP] + s * k[GP], k[GP], 3, f.gp, &f.bad);
            if (f.nb_gp == 1)
                f.bad = true, f.nb_gp = 0;
        }
        if (k[HDS] > 0 && v->as_text[HDS]) {
            std::string_view w = word(HDS, s);
            f.nb_hds = read_list(w.data(), w.data() + w.size(), 2, f.hds, &f.bad);
        } else if (k[HDS] > 0) {
            f.nb_hds = list_numbers(v->num[HDS] + s * k[HDS], k[HDS], 2, f.hds, &f.bad);
        }
        // AP1 and AP2, as numbers or as texts alike, read only where both are given.
        if (given(AP1, s) && given(AP2, s)) {
            float a[2] = {0, 0};
            bool read = true;
            for (int i = 0; i < 2; i++) {
                std::string_view w = v->as_text[AP1 + i] ? word(AP1 + i, s) : std::string_view();
                if (!v->as_text[AP1 + i])
                    a[i] = v->num[AP1 + i][s * k[AP1 + i]];
                else
                    read = read_probability(w.data(), w.data() + w.size(), &a[i]) && read;
            }
            f.a1 = a[0], f.a2 = a[1];
            f.ap = read && probability(f.a1) && probability(f.a2);
            f.bad = f.bad || !f.ap;
        }
        f.ds = given(DS, s);
        if (k_gt > 0)
            gt_alleles(v->gt + s * k_gt, k_gt, &f);
        note_fault(faults, make_entry(&f, entry_out(m, entries, s, j)), row_of(m, s), j);
    }
    if (entries)
        scatter_entries(m, entries, j);
    return true;
}

// True when the header declares a FORMAT field that an entry is read from: GP, AP1 and AP2, HDS or
// GT. A file of dosages (DS) or likelihoods (GL, PL) alone has nothing a probability comes from.
bool declares_entries(const bcf_hdr_t *h)
{
    auto declared = [h](const char *key) {
        return bcf_hdr_idinfo_exists(h, BCF_HL_FMT, bcf_hdr_id2int(h, BCF_DT_ID, key));
    };
    return declared("GP") || (declared("AP1") && declared("AP2")) || declared("HDS") || declared("GT");
}

void fail_read(table_text *t, const vcf_input *v)
{
    t->read_errno = v->no_memory ? ENOMEM : EIO;
    t->corrupt = !v->no_memory && v->fp && vcf_corrupt(v);
}

// Reads the sample data of the batch's records, record j0 of the table onwards, on every
// thread; false when a record's data cannot be read.
bool read_batch_samples(const batch *b, const vcf_input *v, int64_t j0, spread_rows *m, task_faults *faults)
{
    int64_t nb = b->size;
    int64_t per = std::max<int64_t>(1, nb / ((int64_t)pool_size() * 4));
    int64_t nb_tasks = (nb + per - 1) / per;
    std::vector<task_faults> tf((size_t)nb_tasks);
    std::vector<char> broken((size_t)nb_tasks, 0);
    parallel_for(nb_tasks, [&](int64_t k) {
        bcf_values vals;
        // Given back however the task ends, a failed count included.
        std::unique_ptr<bcf_values, void (*)(bcf_values *)> freed(&vals, free_values);
        if (v->bcf)
            count_values(&vals, m->rows);
        // Counted with the rows' map, for every thread at once.
        std::vector<float> entries(m->row_of ? 3 * (size_t)m->rows : 0);
        float *own = m->row_of ? entries.data() : nullptr;
        for (int64_t i = k * per; i < std::min(nb, (k + 1) * per); i++) {
            const char *t = b->text.data();
            bool ok = v->bcf ? read_samples_bcf(v->hdr, b->recs[(size_t)i], j0 + i, m, &tf[(size_t)k], &vals, own)
                             : read_samples_text(t + b->lines[(size_t)i].b, t + b->lines[(size_t)i].e, j0 + i, m,
                                                 &tf[(size_t)k], own);
            if (!ok)
                broken[(size_t)k] = 1;
        }
    });
    bool ok = true;
    for (int64_t k = 0; k < nb_tasks; k++) {
        merge_faults(faults, &tf[(size_t)k]);
        ok = ok && !broken[(size_t)k];
    }
    return ok;
}

// The shape and the first unreadable entry of a table read whole, in the terms of a text table:
// samples as lines, three fields per record, cells in row order.
void finish_table(table_text *t, const table_identity *id, bool stored, const task_faults *faults)
{
    int64_t nb_samples = (int64_t)id->samples.size(), nb_cols = 3 * (int64_t)id->snps.size();
    t->shape.nb_lf = nb_samples;
    t->shape.nb_fields_first = nb_cols;
    t->nb_words = nb_samples * nb_cols;
    t->nb_stored = stored ? t->nb_words : 0;
    if (faults->bad_sample >= 0) {
        t->bad_word = faults->bad_sample * nb_cols + 3 * faults->bad_record;
        t->nb_stored = t->bad_word;
        t->bad_at = "SNP " + std::to_string(faults->bad_record + 1) + " (" +
                    snp_place(id->snps[(size_t)faults->bad_record]) + "), sample " +
                    id->samples[(size_t)faults->bad_sample];
    }
}

}  // namespace

bool is_vcf_input(int fd)
{
    char *head = (char *)malloc(head_size);
    if (!head)
        return false;
    ssize_t n = peek_head(fd, head);
    if (n <= 0) {
        free(head);
        return false;
    }
    quiet_htslib();
    // htslib tells the formats apart from an hFILE of the first bytes. One over memory ("mem:")
    // would first have htslib load its plugins for remote files, libcurl and some thirty libraries
    // with it, a fixed 6 to 10 ms that every run paid, plain text tables too; a descriptor of its
    // own that holds the bytes needs none.
    hFILE *hf = nullptr;
    int m = memfd_create("duopick-head", MFD_CLOEXEC);
    if (m >= 0 && write(m, head, (size_t)n) == n && lseek(m, 0, SEEK_SET) == 0)
        hf = hdopen(m, "r");
    if (hf) {
        free(head);
    } else {
        if (m >= 0)
            close(m);
        // htslib then frees its own copy of the bytes.
        hf = hopen("mem:", "r:", head, (size_t)n);
        if (!hf) {
            free(head);
            return false;
        }
    }
    htsFormat fmt;
    bool vcf_like = hts_detect_format(hf, &fmt) == 0 && (fmt.format == vcf || fmt.format == bcf);
    hclose_abruptly(hf);
    return vcf_like;
}

void read_vcf_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr, const std::vector<std::string> *order)
{
    *t = table_text{};
    release_identity(id);
    if (rsqr) {
        memory_give(rsqr->counted);
        *rsqr = rsqr_text{};
    }
    vcf_input v;
    batch_reader r;
    batch head;
    bool started = start_input(fd, &v, &head, id, &r, rsqr != nullptr);
    if (!started || v.stop) {
        if (v.stop)
            t->stop = v.stop, t->stop_at = v.stop_at;
        else
            fail_read(t, &v);
        end_reading(&head, 1, &r, &v);
        return;
    }
    t->no_entries = !declares_entries(v.hdr);
    spread_rows m{t, v.nb_samples, 0, 0};
    // Each sample's row where the order asks for the same samples in another one: one number a
    // sample, small beside the sample's name that the identity holds.
    // Both ways, and each thread's entries of a record in header order.
    std::vector<int32_t> rows, samples;
    int64_t rows_bytes = order ? (int64_t)id->samples.size() * (2 * 4 + 3 * 4 * pool_size()) : 0;
    if (rows_bytes && !memory_take(rows_bytes)) {
        t->read_errno = ENOMEM;
        end_reading(&head, 1, &r, &v);
        return;
    }
    if (order && same_samples(*order, id->samples, &rows) && !rows.empty()) {
        samples.resize(rows.size());
        for (size_t s = 0; s < rows.size(); s++)
            samples[(size_t)rows[s]] = (int32_t)s;
        m.row_of = rows.data();
        m.sample_of = samples.data();
    }
    task_faults faults;
    bool storing = true, failed = false;
    batch bufs[2];
    batch *cur = &bufs[0], *next = &bufs[1];
    fill_batch(&r, cur);
    free_batch(&head);  // the first batch took the records' start from it
    try {
        for (;;) {
            int64_t j0 = (int64_t)id->snps.size();
            take_batch(cur, id, rsqr);
            failed = cur->failed;
            if (cur->no_memory)
                t->read_errno = ENOMEM;
            if (failed || cur->no_memory || (cur->size == 0 && cur->stop_record < 0))
                break;
            // Joined however this round ends: an exception leaving it must not find the thread running.
            std::jthread reader;
            bool read_ahead = cur->stop_record < 0;
            try {
                if (read_ahead)
                    reader = std::jthread([&] { fill_batch(&r, next); });
            } catch (const std::system_error &) {
                // No thread to be had: the next batch is read after this one, not beside it.
            }
            // The records so far, scaled by the share of the file they took, foretell the whole.
            int64_t need = 3 * (j0 + cur->size);
            int64_t expect = cur->share > 0 ? (int64_t)((double)need / cur->share * 1.01) + 3 * 64 : 0;
            if (storing && !make_room(&m, need, expect)) {
                storing = false;
                t->out_of_memory = true;
            }
            if (storing && cur->size > 0) {
                failed = !read_batch_samples(cur, &v, j0, &m, &faults);
                m.used = need;
            }
            if (reader.joinable())
                reader.join();
            else if (read_ahead)
                fill_batch(&r, next);
            if (faults.dosage_record >= 0) {
                t->stop = TABLE_STOP_DOSAGES;
                t->stop_at = snp_place(id->snps[(size_t)faults.dosage_record]);
            } else if (cur->stop_record >= 0) {
                t->stop = cur->stop_kind;
                const snp_id &s = id->snps.back();
                t->stop_at = cur->stop_kind == TABLE_STOP_ALLELES
                                 ? snp_place(s)
                                 : "SNP " + std::to_string(id->snps.size()) + " (" + snp_place(s) + ")";
            }
            if (failed || t->stop)
                break;
            std::swap(cur, next);
        }
    } catch (const std::bad_alloc &) {
        // The records' identities, or a task's buffers, outgrew the account: a table that does
        // not fit, as when its cells do not.
        t->read_errno = ENOMEM;
    } catch (...) {
        end_reading(bufs, 2, &r, &v);
        memory_give(rows_bytes);
        throw;
    }
    if (failed && !t->read_errno)
        fail_read(t, &v);
    end_reading(bufs, 2, &r, &v);
    memory_give(rows_bytes);
    if (t->read_errno || t->stop)
        return;
    close_up(&m);
    if (m.row_of)
        reorder_samples(id, rows);
    finish_table(t, id, storing, &faults);
}

void read_vcf_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id)
{
    memory_give(r->counted);
    *r = rsqr_text{};
    release_identity(id);
    vcf_input v;
    batch_reader br;
    batch head;
    // Without samples in the header, htslib skips their data.
    bool opened = start_input(fd, &v, &head, id, &br, true) && bcf_hdr_set_samples(v.hdr, nullptr, 0) == 0;
    br.table = false;
    std::vector<std::string>().swap(id->samples);
    r->out_of_memory = v.no_memory || !count_identity(id);
    bool failed = !opened && !r->out_of_memory;
    batch b;
    while (opened && !failed && !r->out_of_memory) {
        fill_batch(&br, &b);
        free_batch(&head);
        try {
            take_batch(&b, id, r);
        } catch (const std::bad_alloc &) {
            r->out_of_memory = true;
            break;
        }
        failed = b.failed;
        r->out_of_memory = r->out_of_memory || b.no_memory;
        if (b.no_memory || (b.size == 0 && b.stop_record < 0))
            break;
    }
    if (failed) {
        r->read_errno = EIO;
        r->corrupt = v.fp && vcf_corrupt(&v);
    }
    r->shape.nb_lf = (int64_t)id->snps.size();
    free_batch(&head);
    end_reading(&b, 1, &br, &v);
    keep_rsqr(r, nb_snps);
}

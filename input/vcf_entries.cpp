#include "input/vcf_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "core/memory.h"
#include "input/numbers.h"
#include "input/table_types.h"
#include "input/vcf_reader.h"

namespace {

const char *const field_keys[NB_FIELDS] = {"GP", "AP1", "AP2", "HDS", "DS"};

bool probability(float v) { return v >= 0.0f && v <= 1.0f; }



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

int64_t values_held(const bcf_values *v, int64_t nb_samples)
{
    int64_t n = 4 * ((int64_t)v->n_ints + v->n_gt);
    for (int f = 0; f < NB_FIELDS; f++)
        n += 4 * (int64_t)v->n_num[f] + v->n_text[f] + (v->text[f] ? nb_samples * (int64_t)sizeof(char *) : 0);
    return n;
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

// Takes room, before an htslib getter or a conversion fills it, for a buffer of v that holds
// `has` bytes now and is to hold `bytes`: a field of many values for each of millions of samples
// is hundreds of megabytes. Throws std::bad_alloc when the account has none.
void room_before(bcf_values *v, int64_t nb_samples, int64_t has, int64_t bytes)
{
    int64_t need = values_held(v, nb_samples) + std::max<int64_t>(0, bytes - has);
    if (need > v->counted && !memory_take(need - v->counted))
        throw std::bad_alloc();
    v->counted = std::max(v->counted, need);
}

// The values a sample has of FORMAT key in rec, as the getters size their buffers; 0 when absent.
int64_t values_per_sample(const bcf_hdr_t *h, bcf1_t *rec, const char *key)
{
    bcf_fmt_t *f = bcf_get_fmt(h, rec, key);
    return f ? f->n : 0;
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
    int64_t per = values_per_sample(h, rec, key);
    if (v->as_text[f]) {
        if (t != BCF_BT_CHAR)
            return 0;
        room_before(v, ns, v->n_text[f] + (v->text[f] ? ns * (int64_t)sizeof(char *) : 0),
                    (per + 1) * ns + ns * (int64_t)sizeof(char *));
        return values_got(bcf_get_format_string(h, rec, key, &v->text[f], &v->n_text[f])) > 0;
    }
    if (t == BCF_BT_CHAR)
        return 0;
    if (declared == BCF_HT_REAL) {
        room_before(v, ns, 4 * (int64_t)v->n_num[f], 4 * per * ns);
        return values_got(bcf_get_format_float(h, rec, key, &v->num[f], &v->n_num[f])) / (int)ns;
    }
    if (declared != BCF_HT_INT)
        return 0;
    room_before(v, ns, 4 * (int64_t)v->n_ints, 4 * per * ns);
    int n = values_got(bcf_get_format_int32(h, rec, key, &v->ints, &v->n_ints));
    if (n <= 0)
        return 0;
    room_before(v, ns, 4 * (int64_t)v->n_num[f], 4 * (int64_t)n);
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

}  // namespace

entry_fault make_entry(const entry_fields *f, float *out)
{
    if (f->bad) {
        out[0] = out[1] = out[2] = std::numeric_limits<float>::quiet_NaN();
        return ENTRY_BAD;
    }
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

bool read_bcf_fields(const bcf_hdr_t *hdr, bcf1_t *rec, int64_t ns, bcf_values *v, bcf_fields *fl)
{
    errno = 0;
    if (bcf_unpack(rec, BCF_UN_ALL) != 0) {
        if (errno == ENOMEM)
            throw std::bad_alloc();  // the table does not fit, as when its cells do not
        return false;
    }
    bcf_hdr_t *h = const_cast<bcf_hdr_t *>(hdr);
    for (int f = 0; f < NB_FIELDS; f++)
        fl->k[f] = field_values(h, rec, f, ns, v);
    fl->k_gt = 0;
    if (stored_type(h, rec, "GT")) {
        room_before(v, ns, 4 * (int64_t)v->n_gt, 4 * values_per_sample(h, rec, "GT") * ns);
        fl->k_gt = values_got(bcf_get_genotypes(h, rec, &v->gt, &v->n_gt)) / (int)ns;
    }
    count_values(v, ns);
    return true;
}

void bcf_sample_fields(const bcf_values *v, const bcf_fields *fl, int64_t s, entry_fields *f)
{
    const int *k = fl->k;
    // A text field's word of sample s, read as the VCF text reader reads it; present() reads a number.
    auto word = [&](int fld) { return std::string_view(v->text[fld][s]); };
    auto given = [&](int fld) {
        if (k[fld] == 0)
            return false;
        if (!v->as_text[fld])
            return present(v->num[fld][s * k[fld]]);
        std::string_view w = word(fld);
        return !missing_text(w.data(), w.data() + w.size());
    };
    if (k[GP] > 0 && v->as_text[GP]) {
        std::string_view w = word(GP);
        read_gp(w.data(), w.data() + w.size(), f);
    } else if (k[GP] > 0) {
        f->nb_gp = list_numbers(v->num[GP] + s * k[GP], k[GP], 3, f->gp, &f->bad);
        if (f->nb_gp == 1)
            f->bad = true, f->nb_gp = 0;
    }
    if (k[HDS] > 0 && v->as_text[HDS]) {
        std::string_view w = word(HDS);
        f->nb_hds = read_list(w.data(), w.data() + w.size(), 2, f->hds, &f->bad);
    } else if (k[HDS] > 0) {
        f->nb_hds = list_numbers(v->num[HDS] + s * k[HDS], k[HDS], 2, f->hds, &f->bad);
    }
    // AP1 and AP2, as numbers or as texts alike, read only where both are given.
    if (given(AP1) && given(AP2)) {
        float a[2] = {0, 0};
        bool read = true;
        for (int i = 0; i < 2; i++) {
            std::string_view w = v->as_text[AP1 + i] ? word(AP1 + i) : std::string_view();
            if (!v->as_text[AP1 + i])
                a[i] = v->num[AP1 + i][s * k[AP1 + i]];
            else
                read = read_probability(w.data(), w.data() + w.size(), &a[i]) && read;
        }
        f->a1 = a[0], f->a2 = a[1];
        f->ap = read && probability(f->a1) && probability(f->a2);
        f->bad = f->bad || !f->ap;
    }
    f->ds = given(DS);
    if (fl->k_gt > 0)
        gt_alleles(v->gt + s * fl->k_gt, fl->k_gt, f);
}

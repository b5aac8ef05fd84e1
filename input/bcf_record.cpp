#include "input/bcf_record.h"

#include <htslib/bgzf.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memory.h"

namespace {

uint32_t u32_at(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Makes ks hold n bytes, what it held dropped: a buffer of exactly n bytes, counted into *counted
// before it is made and the old one given back once it is gone. A record's parts are read whole
// into their buffers, which need none of their old bytes: no copy is made while one grows.
void room_for(kstring_t *ks, size_t n, int64_t *counted)
{
    n = n ? n : 1;
    if (ks->m >= n)
        return;
    if (!memory_take((int64_t)n))
        throw std::bad_alloc();
    *counted += (int64_t)n;
    free(ks->s);
    memory_give((int64_t)ks->m);
    *counted -= (int64_t)ks->m;
    ks->m = 0;
    ks->s = (char *)malloc(n);
    if (!ks->s)
        throw std::bad_alloc();
    ks->m = n;
}

// A typed integer at p: its value into *v and p past it; false when it runs past end or is of
// another type.
bool typed_int(const uint8_t **p, const uint8_t *end, int32_t *v)
{
    if (end - *p < 2)
        return false;
    int t = **p & 0xf;
    const uint8_t *q = *p + 1;
    if (t == BCF_BT_INT8) {
        *v = (int8_t)*q;
        *p = q + 1;
        return true;
    }
    if (t == BCF_BT_INT16 && end - q >= 2) {
        *v = (int16_t)((uint16_t)q[0] | (uint16_t)q[1] << 8);
        *p = q + 2;
        return true;
    }
    if (t == BCF_BT_INT32 && end - q >= 4) {
        *v = (int32_t)u32_at(q);
        *p = q + 4;
        return true;
    }
    return false;
}

// A typed vector's descriptor at p: its type and number of values, p past it; false when it runs
// past end or gives a negative number.
bool typed_size(const uint8_t **p, const uint8_t *end, int *type, int32_t *num)
{
    if (*p >= end)
        return false;
    *type = **p & 0xf;
    if (**p >> 4 != 15) {
        *num = **p >> 4;
        ++*p;
        return true;
    }
    ++*p;
    return typed_int(p, end, num) && *num >= 0;
}

// Steps p over num values of type, false when they run past end.
bool skip_values(const uint8_t **p, const uint8_t *end, int type, int64_t num, int64_t per)
{
    uint64_t bytes = (uint64_t)num * (uint64_t)per << bcf_type_shift[type];
    if ((uint64_t)(end - *p) < bytes)
        return false;
    *p += bytes;
    return true;
}

// The types a record's values may have, as htslib reads them: no 64-bit integers.
constexpr uint32_t integer_types = 1u << BCF_BT_INT8 | 1u << BCF_BT_INT16 | 1u << BCF_BT_INT32;
constexpr uint32_t value_types = integer_types | 1u << BCF_BT_NULL | 1u << BCF_BT_FLOAT | 1u << BCF_BT_CHAR;

bool declared_key(const bcf_hdr_t *hdr, int32_t key)
{
    return key >= 0 && key < hdr->n[BCF_DT_ID] && hdr->id[BCF_DT_ID][key].key != nullptr;
}

// A key and its typed values, num per sample for per samples: false when they run past end, or
// the key or the type is not one a record can hold.
bool keyed_values(const uint8_t **p, const uint8_t *end, const bcf_hdr_t *hdr, int64_t per)
{
    int32_t key = -1, num = 0;
    int type = 0;
    if (!typed_int(p, end, &key) || !typed_size(p, end, &type, &num))
        return false;
    if (!declared_key(hdr, key) || !((1u << type) & value_types) || (type == BCF_BT_NULL && num > 0))
        return false;
    return skip_values(p, end, type, num, per);
}

}  // namespace

bool bcf_record_fits(const bcf_hdr_t *hdr, bcf1_t *rec)
{
    if (rec->rid < 0 || rec->rid >= hdr->n[BCF_DT_CTG] || hdr->id[BCF_DT_CTG][rec->rid].key == nullptr)
        return false;
    const uint8_t *p = (const uint8_t *)rec->shared.s, *end = p + rec->shared.l;
    int type = 0;
    int32_t num = 0, ref_len = 0;
    // ID, then REF and the ALT alleles: texts.
    if (!typed_size(&p, end, &type, &num) || type != BCF_BT_CHAR || !skip_values(&p, end, type, num, 1))
        return false;
    if (rec->n_allele < 1)
        return false;
    for (uint32_t a = 0; a < rec->n_allele; a++) {
        if (!typed_size(&p, end, &type, &num) || type != BCF_BT_CHAR || !skip_values(&p, end, type, num, 1))
            return false;
        if (a == 0)
            ref_len = num;
    }
    // FILTER: the keys of the filters, integers each declared.
    if (!typed_size(&p, end, &type, &num))
        return false;
    if (num > 0 && !((1u << type) & integer_types))
        return false;
    for (int32_t f = 0; f < num; f++) {
        size_t size = (size_t)1 << bcf_type_shift[type];
        if ((size_t)(end - p) < size)
            return false;
        int32_t key = type == BCF_BT_INT8    ? (int8_t)p[0]
                      : type == BCF_BT_INT16 ? (int16_t)((uint16_t)p[0] | (uint16_t)p[1] << 8)
                      : type == BCF_BT_INT32 ? (int32_t)u32_at(p)
                                             : -1;
        if (!declared_key(hdr, key))
            return false;
        p += size;
    }
    for (uint32_t i = 0; i < rec->n_info; i++)
        if (!keyed_values(&p, end, hdr, 1))
            return false;
    p = (const uint8_t *)rec->indiv.s;
    end = p + rec->indiv.l;
    for (uint32_t i = 0; i < rec->n_fmt; i++)
        if (!keyed_values(&p, end, hdr, rec->n_sample))
            return false;
    if (rec->rlen < 0)
        rec->rlen = ref_len >= 0 ? ref_len : 0;
    return true;
}

int read_bcf_record(BGZF *fp, const bcf_hdr_t *hdr, bcf1_t *rec, int64_t *counted)
{
    // The lengths of the shared and the samples' parts, then CHROM, POS, rlen, QUAL and the counts.
    uint8_t x[32];
    ssize_t got = bgzf_read(fp, x, sizeof x);
    if (got == 0)
        return -1;
    if (got != (ssize_t)sizeof x)
        return -2;
    bcf_clear(rec);
    uint32_t shared = u32_at(x), indiv = u32_at(x + 4);
    if (shared < 24)
        return -2;
    shared -= 24;  // the six integers just read
    room_for(&rec->shared, shared, counted);
    room_for(&rec->indiv, indiv, counted);
    rec->rid = (int32_t)u32_at(x + 8);
    uint32_t pos = u32_at(x + 12);
    rec->pos = pos == UINT32_MAX ? -1 : (hts_pos_t)pos;
    rec->rlen = (int32_t)u32_at(x + 16);
    memcpy(&rec->qual, x + 20, sizeof(float));
    rec->n_info = (uint32_t)x[24] | (uint32_t)x[25] << 8;
    rec->n_allele = (uint32_t)x[26] | (uint32_t)x[27] << 8;
    rec->n_sample = u32_at(x + 28) & 0xffffff;
    rec->n_fmt = x[31];
    rec->shared.l = shared;
    rec->indiv.l = indiv;
    // Records without samples' data carry no FORMAT fields, whatever older writers said.
    if ((!rec->indiv.l || !rec->n_sample) && rec->n_fmt)
        rec->n_fmt = 0;
    if (bgzf_read(fp, rec->shared.s, shared) != (ssize_t)shared || bgzf_read(fp, rec->indiv.s, indiv) != (ssize_t)indiv)
        return -2;
    if (!bcf_record_fits(hdr, rec))
        return -2;
    // A header whose samples were all set aside keeps none of their data.
    if (hdr->keep_samples && bcf_hdr_nsamples(hdr) == 0)
        rec->indiv.l = rec->n_sample = 0;
    return 0;
}

#include "merge/methods.h"

#include <vector>

#include "orient/orient.h"

namespace {

struct row_ctx {
    const merge_input *in;
    std::vector<unsigned char> per_snp;  // thresh: population-based preferred; certainty: R-square discount
    std::vector<unsigned char> no_flips;
    const unsigned char *fam_flip, *pop_flip;
};

void init_context(row_ctx *c, const merge_input *in)
{
    c->in = in;
    c->per_snp.assign((size_t)in->nb_snps, 0);
    if (!in->fam_flip || !in->pop_flip)
        c->no_flips.assign((size_t)in->nb_snps, 0);
    c->fam_flip = in->fam_flip ? in->fam_flip : c->no_flips.data();
    c->pop_flip = in->pop_flip ? in->pop_flip : c->no_flips.data();
}

bool present(const float *e) { return e[0] != MISSING_PROB; }

void thresh_row(void *ctx, int64_t r, row_out *o)
{
    const row_ctx *c = (const row_ctx *)ctx;
    const float *fam = matrix_row(c->in->fam, r), *pop = matrix_row(c->in->pop, r);
    for (int32_t j = 0; j < c->in->nb_snps; j++) {
        float tf[3], tp[3];
        const float *f = oriented(fam + 3 * (int64_t)j, c->fam_flip[j], tf);
        const float *p = oriented(pop + 3 * (int64_t)j, c->pop_flip[j], tp);
        const float *pref = c->per_snp[(size_t)j] ? p : f, *alt = c->per_snp[(size_t)j] ? f : p;
        if (present(pref))
            write_entry(o, pref, 3);
        else if (present(alt))
            write_entry(o, alt, 3);
        else
            write_missing(o);
    }
    end_row(o);
}

void certainty_row(void *ctx, int64_t r, row_out *o)
{
    const row_ctx *c = (const row_ctx *)ctx;
    const float *fam = matrix_row(c->in->fam, r), *pop = matrix_row(c->in->pop, r);
    for (int32_t j = 0; j < c->in->nb_snps; j++) {
        float tf[3], tp[3];
        const float *f = oriented(fam + 3 * (int64_t)j, c->fam_flip[j], tf);
        const float *p = oriented(pop + 3 * (int64_t)j, c->pop_flip[j], tp);
        if (!present(f) && !present(p))
            write_missing(o);
        else
            write_entry(o, certainty_prefers_pop(f, p, c->in->rsqr[j], c->per_snp[(size_t)j]) ? p : f, 4);
    }
    end_row(o);
}

}  // namespace

float certainty(const float *e)
{
    long double d0 = (long double)e[0] - THIRD, d1 = (long double)e[1] - THIRD, d2 = (long double)e[2] - THIRD;
    return (float)((d0 * d0 + d1 * d1) + d2 * d2);
}

bool certainty_prefers_pop(const float *fam, const float *pop, float rsqr, bool discount)
{
    if (!present(fam))
        return true;
    if (!present(pop))
        return false;
    float cert_pop = certainty(pop), cert_fam = certainty(fam);
    float w_pop = discount ? (float)(((long double)rsqr * cert_pop) / 2) : (float)((long double)cert_pop / 2);
    float w_fam = (float)((long double)cert_fam / 2);
    return w_pop > w_fam;
}

bool method_thresh(const merge_input *in, out_file *prob, out_file *dose)
{
    row_ctx c;
    init_context(&c, in);
    for (int32_t j = 0; j < in->nb_snps; j++)
        c.per_snp[(size_t)j] = in->fam_freq[j] > in->maf;
    return write_rows(in->fam.nb_lines, (size_t)in->nb_snps * 24 + 2, thresh_row, &c, prob, dose);
}

bool method_certainty(const merge_input *in, out_file *prob, out_file *dose)
{
    row_ctx c;
    init_context(&c, in);
    for (int32_t j = 0; j < in->nb_snps; j++)
        c.per_snp[(size_t)j] = in->maf >= in->fam_freq[j];
    return write_rows(in->fam.nb_lines, (size_t)in->nb_snps * 28 + 2, certainty_row, &c, prob, dose);
}

// The entry writer and both selection methods, checked to the byte on small hand-made studies
// and against a plain reference on a large random one.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "exact.h"
#include "merge/format.h"
#include "merge/methods.h"
#include "merge/text_rows.h"
#include "merge/writer.h"
#include "unit_helpers.h"

namespace {

const float M = MISSING_PROB;

struct outputs {
    std::string prob, dose;
    bool ok;
};

outputs run_method(bool certainty_rule, const merge_input &in)
{
    out_file p{temp_fd(), false}, d{temp_fd(), false};
    bool ok = (certainty_rule ? method_certainty(&in, &p, &d) : method_thresh(&in, &p, &d)) == ROWS_WRITTEN;
    outputs o{contents_of(p.fd), contents_of(d.fd), ok};
    close(p.fd);
    close(d.fd);
    return o;
}

std::string prob_text(const row_out &o) { return std::string(o.prob.data, o.prob.len); }
std::string dose_text(const row_out &o) { return std::string(o.dose.data, o.dose.len); }

void free_row(row_out *o)
{
    free_buf(&o->prob);
    free_buf(&o->dose);
}

TEST(WriteEntry, ThreeAndFourDecimals)
{
    row_out o;
    const float e[] = {0.2f, 0.5f, 0.3f};
    write_entry(&o, e, 3);
    EXPECT_EQ(prob_text(o), "0.200 0.500 0.300 ");
    EXPECT_EQ(dose_text(o), "0.900 ");
    write_entry(&o, e, 4);
    write_missing(&o);
    end_row(&o);
    EXPECT_EQ(prob_text(o), "0.200 0.500 0.300 0.2000 0.5000 0.3000 99 99 99 \n");
    EXPECT_EQ(dose_text(o), "0.900 0.9000 99 \n");
    free_row(&o);
}

TEST(WriteEntry, NumbersAsPrintfPrintsThem)
{
    struct {
        float e[3];
        int decimals;
        const char *prob, *dose;
    } cases[] = {
        {{1, 0, 0}, 4, "1.0000 0.0000 0.0000 ", "2.0000 "},
        {{0, 99, 0}, 3, "0.000 99.000 0.000 ", "99.000 "},  // only p0 marks an entry missing
        {{-0.0f, -0.0001f, 0}, 3, "-0.000 -0.000 0.000 ", "-0.000 "},
        {{0.0625f, 0.1875f, 0.75f}, 3, "0.062 0.188 0.750 ", "0.312 "},  // ties to even; 0.3125 too
        {{0x1.0624dcp-12f, 0.5f, 0.5f}, 3, "0.000 0.500 0.500 ", "0.500 "},  // dosage kept in double
        {{INFINITY, -INFINITY, NAN}, 3, "inf -inf nan ", "-nan "},  // inf - inf: x86's default NaN, sign set
        {{1e30f, 0, 0}, 3, "1000000015047466219876688855040.000 0.000 0.000 ", "2000000030094932439753377710080.000 "},
    };
    for (auto &c : cases) {
        row_out o;
        write_entry(&o, c.e, c.decimals);
        EXPECT_EQ(prob_text(o), c.prob);
        EXPECT_EQ(dose_text(o), c.dose);
        free_row(&o);
    }
}

bool present(const float *e) { return e[0] != 99.0f; }

// The certainty rule worked out in exact arithmetic, each operation rounded to the 64-bit
// significand of extended precision as the rule says, each stored value to single precision:
// independent of the code under test and of the machine's long double.
// `step` rounds each operation: extended precision as the rule says, or, to show what the rule
// rules out, double precision or no rounding at all.
exact::num exact_certainty(const float *e, exact::num (*step)(const exact::num &) = exact::extended)
{
    using namespace exact;
    const num c = of_float(0.3333333432674408f);  // one third in single precision
    num sq[3];
    for (int k = 0; k < 3; k++) {
        num d = step(sub(of_float(e[k]), c));
        sq[k] = step(mul(d, d));
    }
    return single(step(add(step(add(sq[0], sq[1])), sq[2])));
}

exact::num in_double(const exact::num &x) { return exact::rounded(x, 53, -1074, 1023); }
exact::num unrounded(const exact::num &x) { return x; }

float reference_certainty(const float *e) { return exact::to_float(exact_certainty(e)); }

bool reference_prefers_pop(const float *fam, const float *pop, float rsqr, bool discount)
{
    using namespace exact;
    if (!present(fam) || !present(pop))
        return !present(fam);
    num cert_pop = exact_certainty(pop), cert_fam = exact_certainty(fam);
    num w_pop = single(discount ? extended(half(extended(mul(of_float(rsqr), cert_pop)))) : extended(half(cert_pop)));
    num w_fam = single(extended(half(cert_fam)));
    return greater(w_pop, w_fam);
}

// Both NaN, or the same bits.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

TEST(Certainty, KnownValuesAndReference)
{
    const float flat[] = {THIRD, THIRD, THIRD}, sure[] = {1, 0, 0}, het[] = {0, 1, 0};
    EXPECT_EQ(certainty(flat), 0.0f);
    EXPECT_FLOAT_EQ(certainty(sure), 2.0f / 3.0f);
    EXPECT_EQ(certainty(sure), certainty(het));
    EXPECT_EQ(THIRD, (float)(1.0 / 3.0));
    const float missing[] = {M, M, M};
    EXPECT_GT(certainty(missing), 28000.0f);  // why missing entries must never reach the comparison
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(21, i);
        float e[3];
        for (float &x : e)
            x = i % 2 ? (float)g.below(10001) / 10000.0f : float_of((uint32_t)(g() & 0x3fffffffu));
        rep->checked++;
        if (!same_float(certainty(e), reference_certainty(e))) {
            char msg[128];
            snprintf(msg, sizeof msg, "(%a, %a, %a): %a instead of %a", e[0], e[1], e[2], certainty(e),
                     reference_certainty(e));
            sweep_fail(rep, msg);
        }
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

// Triples whose exact certainty lies next to a midpoint between two floats, found by search: summed
// in double precision, or with no step rounded, it rounds to the other float; only extended
// precision rounded at each step gives the rule's float.
TEST(Certainty, NextToAMidpointBetweenFloats)
{
    const float near_midpoint[][3] = {
        {0x1.f6928ep-10f, 0x1.e5fbeap-10f, 0x1.2f0178p-10f}, {0x1.240dfcp-10f, 0x1.db888ep-10f, 0x1.45dfb4p-10f},
        {0x1.48fbf6p-10f, 0x1.ea70e2p-10f, 0x1.abe6bep-10f}, {0x1.769c52p-20f, 0x1.f2f2p-20f, 0x1.38725ep-20f},
        {0x1.768914p-20f, 0x1.c9d00cp-20f, 0x1.79a792p-20f}, {0x1.f8f05ap-20f, 0x1.63200ep-20f, 0x1.e1f076p-20f},
        {0x1.a5ad76p-20f, 0x1.aa7f84p-20f, 0x1.bdd3dp-20f},  {0x1.46893p-20f, 0x1.b81f6ap-20f, 0x1.5b57fep-20f},
    };
    for (const float *e : near_midpoint) {
        float want = reference_certainty(e);
        EXPECT_EQ(bits_of(certainty(e)), bits_of(want)) << e[0] << " " << e[1] << " " << e[2];
        // The fixture: each triple tells extended precision from at least one of the others.
        float dbl = exact::to_float(exact_certainty(e, in_double)), raw = exact::to_float(exact_certainty(e, unrounded));
        EXPECT_TRUE(dbl != want || raw != want) << "the fixture: " << e[0];
    }
}

TEST(CertaintyPrefersPop, Rules)
{
    const float c = THIRD;
    struct {
        const char *name;
        float fam[3], pop[3];
        float rsqr;
        bool discount, pop_wins;
    } cases[] = {
        {"identical triples tie: family-based kept", {0.1f, 0.2f, 0.7f}, {0.1f, 0.2f, 0.7f}, 0.3f, false, false},
        {"identical, discounted by an R-square of 1", {0.1f, 0.2f, 0.7f}, {0.1f, 0.2f, 0.7f}, 1, true, false},
        {"different triples, same certainty", {0.5f, 0.5f, 0}, {0.5f, 0, 0.5f}, 1, false, false},
        {"R-square 0 at a discounted SNP", {0.4f, 0.3f, 0.3f}, {1, 0, 0}, 0, true, false},
        {"R-square 0 is ignored above the threshold", {0.4f, 0.3f, 0.3f}, {1, 0, 0}, 0, false, true},
        {"R-square above 1 raises pop", {0.9f, 0.05f, 0.05f}, {0.8f, 0.1f, 0.1f}, 2, true, true},
        {"the same pair undiscounted", {0.9f, 0.05f, 0.05f}, {0.8f, 0.1f, 0.1f}, 2, false, false},
        {"R-square 1.4 falls short", {0.9f, 0.05f, 0.05f}, {0.8f, 0.1f, 0.1f}, 1.4f, true, false},
        {"(1,0,0) against (0.9,0.1,0)", {1, 0, 0}, {0.9f, 0.1f, 0}, 0.9f, false, false},
        {"(0.9,0.1,0) against (1,0,0)", {0.9f, 0.1f, 0}, {1, 0, 0}, 0.9f, false, true},
        {"family-based missing", {M, 0, 0}, {0.4f, 0.3f, 0.3f}, 1, false, true},
        {"family-based missing, R-square 0", {M, M, M}, {c, c, c}, 0, true, true},
        {"population-based missing", {0.4f, 0.3f, 0.3f}, {M, M, M}, 1, false, false},
        {"population-based missing against a flat triple", {c, c, c}, {M, 0, 0}, 5, true, false},
        {"p1 of 99 is present, and very certain", {0, 99, 0}, {1, 0, 0}, 1, false, false},
        {"p2 of 99 on the population-based side", {1, 0, 0}, {0, 0, 99}, 1, false, true},
        {"NaN certainty on the pop side loses", {0.4f, 0.3f, 0.3f}, {NAN, 0, 0}, 1, false, false},
        {"NaN certainty on the fam side keeps fam", {NAN, 0, 0}, {1, 0, 0}, 1, false, false},
        {"NaN R-square at a discounted SNP", {0.4f, 0.3f, 0.3f}, {1, 0, 0}, NAN, true, false},
        {"NaN R-square ignored above the threshold", {0.4f, 0.3f, 0.3f}, {1, 0, 0}, NAN, false, true},
    };
    for (auto &k : cases) {
        EXPECT_EQ(certainty_prefers_pop(k.fam, k.pop, k.rsqr, k.discount), k.pop_wins) << k.name;
        EXPECT_EQ(reference_prefers_pop(k.fam, k.pop, k.rsqr, k.discount), k.pop_wins) << "the fixture: " << k.name;
    }
    // (1,0,0) weighs one third; (0.9,0.1,0) less.
    const float fam[] = {1, 0, 0}, pop[] = {0.9f, 0.1f, 0};
    EXPECT_NEAR(certainty(fam) / 2, 1.0f / 3.0f, 1e-7);
    EXPECT_LT(certainty(pop) / 2, certainty(fam) / 2);
}

TEST(CertaintyPrefersPop, RandomPairsAgainstReference)
{
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(22, i);
        float fam[3], pop[3];
        for (float *e : {fam, pop}) {
            for (int k = 0; k < 3; k++)
                e[k] = (float)g.below(1001) / 1000.0f;
            if (g.below(10) == 0)
                e[0] = M;
        }
        if (!present(fam) && !present(pop))
            return;  // the methods write such pairs as missing without asking
        if (i % 3 == 0)
            std::copy(fam, fam + 3, pop);  // ties
        float rsqr = i % 5 == 0 ? 0.0f : (float)g.below(1201) / 1000.0f;
        bool discount = g.below(2);
        rep->checked++;
        if (certainty_prefers_pop(fam, pop, rsqr, discount) != reference_prefers_pop(fam, pop, rsqr, discount)) {
            char msg[200];
            snprintf(msg, sizeof msg, "fam (%g %g %g) pop (%g %g %g) rsqr %g discount %d", fam[0], fam[1], fam[2],
                     pop[0], pop[1], pop[2], rsqr, discount);
            sweep_fail(rep, msg);
        }
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(MethodThresh, SmallStudyByHand)
{
    // SNP 0 at the threshold prefers fam, SNP 1 above it prefers pop, SNP 2 at 0 prefers fam.
    std::vector<float> fam = {0.2f, 0.5f, 0.3f, 1, 0, 0, M, 0, 0,        //
                              M, 0.5f, 0.5f, 0.3f, 0.3f, 0.4f, 0, 0, 1};
    std::vector<float> pop = {0.1f, 0.1f, 0.8f, 0, 1, 0, 0.25f, 0.5f, 0.25f,  //
                              M, M, M, M, M, M, 0.6f, 0.4f, 0};
    const float freq[] = {0.05f, 0.2f, 0.0f}, rsqr[] = {0, 0, 0};
    merge_input in{{fam.data(), 2, 9}, {pop.data(), 2, 9}, 3, freq, rsqr, 0.05f};
    outputs o = run_method(false, in);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.prob, "0.200 0.500 0.300 0.000 1.000 0.000 0.250 0.500 0.250 \n"
                      "99 99 99 0.300 0.300 0.400 0.000 0.000 1.000 \n");
    EXPECT_EQ(o.dose, "0.900 1.000 1.000 \n"
                      "99 0.900 0.000 \n");
}

TEST(MethodThresh, ThresholdRule)
{
    // fam (1,0,0) and pop (0,0,1) tell at a glance which source was written.
    struct {
        float maf, freq;
        bool pop;
    } cases[] = {
        {0.05f, 0.05f, false},                          // equal to the threshold keeps fam
        {0.05f, std::nextafter(0.05f, 1.0f), true},
        {0.05f, 0.01f, false},
        {0.0125f, 0.0125f, false},                      // compared as stored floats
        {0.0125f, 0.013f, true},
        {0.0f, 0.0f, false},                            // maf 0: frequency 0 keeps fam
        {0.0f, 1e-7f, true},                            // any frequency above 0 prefers pop
        {0.0f, 0.5f, true},
        {0.5f, 0.5f, false},                            // maf 0.5: every oriented SNP keeps fam
        {0.5f, 0.3f, false},
        {0.05f, NAN, false},                            // NaN is not greater
    };
    std::vector<float> fam = {1, 0, 0}, pop = {0, 0, 1};
    for (auto &c : cases) {
        const float freq[] = {c.freq}, rsqr[] = {0};
        merge_input in{{fam.data(), 1, 3}, {pop.data(), 1, 3}, 1, freq, rsqr, c.maf};
        outputs o = run_method(false, in);
        EXPECT_EQ(o.prob, c.pop ? "0.000 0.000 1.000 \n" : "1.000 0.000 0.000 \n") << c.maf << " " << c.freq;
        EXPECT_EQ(o.dose, c.pop ? "0.000 \n" : "2.000 \n") << c.maf << " " << c.freq;
    }
}

TEST(MethodThresh, FallbackIsPerEntry)
{
    // One SNP preferring pop; pop missing in rows 1 and 3, both missing in row 4.
    std::vector<float> fam = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, M, 0, 1};
    std::vector<float> pop = {0, 0, 1, M, 0, 1, 0, 0, 1, M, M, M, M, 1, 0};
    const float freq[] = {0.3f}, rsqr[] = {0};
    merge_input in{{fam.data(), 5, 3}, {pop.data(), 5, 3}, 1, freq, rsqr, 0.1f};
    outputs o = run_method(false, in);
    EXPECT_EQ(o.prob, "0.000 0.000 1.000 \n1.000 0.000 0.000 \n0.000 0.000 1.000 \n1.000 0.000 0.000 \n99 99 99 \n");
    EXPECT_EQ(o.dose, "0.000 \n2.000 \n0.000 \n2.000 \n99 \n");
}

TEST(MethodCertainty, SmallStudyByHand)
{
    // Two samples, two SNPs and a surplus column (9 then -9) that must never be read.
    // SNP 0 above the threshold; SNP 1 at it, with an R-square of 0.
    std::vector<float> fam = {1, 0, 0, M, 0, 0, 9,  //
                              0.4f, 0.3f, 0.3f, 0.5f, 0.25f, 0.25f, -9};
    std::vector<float> pop = {0.9f, 0.1f, 0, 0.2f, 0.5f, 0.3f, 9,  //
                              0.8f, 0.1f, 0.1f, 1, 0, 0, -9};
    const float freq[] = {0.2f, 0.1f}, rsqr[] = {0.5f, 0.0f};
    merge_input in{{fam.data(), 2, 7}, {pop.data(), 2, 7}, 2, freq, rsqr, 0.1f};
    outputs o = run_method(true, in);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.prob, "1.0000 0.0000 0.0000 0.2000 0.5000 0.3000 \n"
                      "0.8000 0.1000 0.1000 0.5000 0.2500 0.2500 \n");
    EXPECT_EQ(o.dose, "2.0000 0.9000 \n"
                      "1.7000 1.2500 \n");
}

TEST(MethodCertainty, MissingEntries)
{
    // One side missing gives the other, whatever the scores; both missing is written as missing.
    std::vector<float> fam = {M, 0, 0, 0.4f, 0.3f, 0.3f, M, M, M, M, 1, 0};
    std::vector<float> pop = {0.4f, 0.3f, 0.3f, M, 1, 0, M, M, M, M, 0, 1};
    const float freq[] = {0.01f}, rsqr[] = {0.0f};
    merge_input in{{fam.data(), 4, 3}, {pop.data(), 4, 3}, 1, freq, rsqr, 0.05f};
    outputs o = run_method(true, in);
    EXPECT_EQ(o.prob, "0.4000 0.3000 0.3000 \n0.4000 0.3000 0.3000 \n99 99 99 \n99 99 99 \n");
    EXPECT_EQ(o.dose, "1.1000 \n1.1000 \n99 \n99 \n");
}

TEST(MethodCertainty, DiscountRule)
{
    // fam (0.9,0.05,0.05) against pop (0.8,0.1,0.1) with an R-square of 2: pop wins only where
    // the R-square applies, that is where maf >= the family-based frequency.
    struct {
        float maf, freq;
        bool discounted;
    } cases[] = {
        {0.05f, 0.05f, true},
        {0.05f, 0.06f, false},
        {0.05f, 0.01f, true},
        {0.0f, 0.0f, true},
        {0.5f, 0.3f, true},
        {0.05f, NAN, false},
    };
    std::vector<float> fam = {0.9f, 0.05f, 0.05f}, pop = {0.8f, 0.1f, 0.1f};
    for (auto &c : cases) {
        const float freq[] = {c.freq}, rsqr[] = {2.0f};
        merge_input in{{fam.data(), 1, 3}, {pop.data(), 1, 3}, 1, freq, rsqr, c.maf};
        outputs o = run_method(true, in);
        EXPECT_EQ(o.prob, c.discounted ? "0.8000 0.1000 0.1000 \n" : "0.9000 0.0500 0.0500 \n")
            << c.maf << " " << c.freq;
    }
}

TEST(Methods, NoSnpsWriteOneEmptyLinePerSample)
{
    std::vector<float> none(1);
    for (bool rule : {false, true}) {
        merge_input in{{none.data(), 3, 0}, {none.data(), 3, 0}, 0, none.data(), none.data(), 0.05f};
        outputs o = run_method(rule, in);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.prob, "\n\n\n");
        EXPECT_EQ(o.dose, "\n\n\n");
    }
}

TEST(Methods, NoSamplesWriteNothing)
{
    std::vector<float> none(3);
    for (bool rule : {false, true}) {
        merge_input in{{none.data(), 0, 3}, {none.data(), 0, 3}, 1, none.data(), none.data(), 0.05f};
        outputs o = run_method(rule, in);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.prob, "");
        EXPECT_EQ(o.dose, "");
    }
}

// Both rules written out plainly, one row at a time, with snprintf.
std::string reference_entry(const float *e, int decimals, std::string *dose)
{
    char b[400];
    const char *f = decimals == 3 ? "%.3f " : "%.4f ";
    snprintf(b, sizeof b, f, (double)(2.0L * e[0] + (long double)e[1]));
    *dose += b;
    std::string s;
    for (int k = 0; k < 3; k++) {
        snprintf(b, sizeof b, f, (double)e[k]);
        s += b;
    }
    return s;
}

// Rows of the tables as oriented (swaps done in place); where the two sources' swaps differ at a
// SNP (fam_flip and pop_flip, null for none), a population-based entry is written traded back.
void reference_row(bool certainty_rule, const merge_input &in, const unsigned char *fam_flip,
                   const unsigned char *pop_flip, int64_t r, std::string *prob, std::string *dose)
{
    for (int32_t j = 0; j < in.nb_snps; j++) {
        const float *f = matrix_row(in.fam, r) + 3 * j, *p = matrix_row(in.pop, r) + 3 * j;
        const float *chosen;
        if (!certainty_rule) {
            bool pref_pop = in.fam_freq[j] > in.maf;
            const float *pref = pref_pop ? p : f, *alt = pref_pop ? f : p;
            chosen = present(pref) ? pref : present(alt) ? alt : nullptr;
        } else {
            chosen = !present(f) && !present(p) ? nullptr
                     : reference_prefers_pop(f, p, in.rsqr[j], in.maf >= in.fam_freq[j]) ? p : f;
        }
        float traded[3];
        if (chosen == p && fam_flip && fam_flip[j] != pop_flip[j]) {
            traded[0] = p[2];
            traded[1] = p[1];
            traded[2] = p[0];
            chosen = present(traded) ? traded : nullptr;
        }
        if (chosen) {
            *prob += reference_entry(chosen, certainty_rule ? 4 : 3, dose);
        } else {
            *prob += "99 99 99 ";
            *dose += "99 ";
        }
    }
    *prob += '\n';
    *dose += '\n';
}

// A copy of table m with p0 and p2 traded at every SNP whose flag is set: how the written stage
// left the tables, for the reference to read.
std::vector<float> swapped_copy(const std::vector<float> &m, int32_t nb_lines, int32_t nb_cols,
                                const std::vector<unsigned char> &flip)
{
    std::vector<float> s = m;
    for (int32_t r = 0; r < nb_lines; r++)
        for (size_t j = 0; j < flip.size(); j++)
            if (flip[j])
                std::swap(s[(size_t)r * nb_cols + 3 * j], s[(size_t)r * nb_cols + 3 * j + 2]);
    return s;
}

// The method's two files equal the reference's, row for row, for the input as it reads it
// (in) and the same input with its swaps done in place (ref).
void expect_like_reference(bool rule, const merge_input &in, const merge_input &ref, const char *what)
{
    outputs o = run_method(rule, in);
    EXPECT_TRUE(o.ok);
    std::vector<std::string> rp((size_t)in.fam.nb_rows), rd((size_t)in.fam.nb_rows);
    parallel_for(in.fam.nb_rows, [&](int64_t r) {
        reference_row(rule, ref, in.fam_flip, in.pop_flip, r, &rp[(size_t)r], &rd[(size_t)r]);
    });
    std::string want_prob, want_dose;
    for (int32_t r = 0; r < in.fam.nb_rows; r++) {
        want_prob += rp[(size_t)r];
        want_dose += rd[(size_t)r];
    }
    ASSERT_EQ(o.prob.size(), want_prob.size()) << what;
    EXPECT_TRUE(o.prob == want_prob) << what << ": first difference at byte "
                                     << std::mismatch(o.prob.begin(), o.prob.end(), want_prob.begin()).first -
                                            o.prob.begin();
    EXPECT_TRUE(o.dose == want_dose) << what;
}

TEST(Methods, LargeStudyAgainstReference)
{
    // Enough rows for many tasks of formatting and writing, more than the writers' ring holds at
    // once: rows must stay in order across them.
    const int32_t nb_lines = 16000, nb_snps = 50, nb_cols = 3 * nb_snps + 1;
    std::vector<float> fam((size_t)nb_lines * nb_cols), pop(fam.size());
    draws g{555};
    for (std::vector<float> *m : {&fam, &pop})
        for (int32_t r = 0; r < nb_lines; r++) {
            float *row = m->data() + (size_t)r * nb_cols;
            for (int32_t j = 0; j < nb_snps; j++) {
                float *e = row + 3 * j;
                int a = g.below(10001), b = g.below(10001 - a);
                e[0] = (float)a / 10000.0f;
                e[1] = (float)b / 10000.0f;
                e[2] = (float)(10000 - a - b) / 10000.0f;
                if (g.below(12) == 0)
                    e[0] = M;
                else if (g.below(12) == 0)
                    e[2] = M;  // missing once the SNP is read swapped
            }
            row[nb_cols - 1] = M;
        }
    // Each source reads some SNPs swapped; the reference reads tables swapped in place instead.
    std::vector<unsigned char> fam_flip((size_t)nb_snps), pop_flip((size_t)nb_snps);
    for (int32_t j = 0; j < nb_snps; j++) {
        fam_flip[(size_t)j] = (unsigned char)g.below(2);
        pop_flip[(size_t)j] = (unsigned char)g.below(2);
    }
    std::vector<float> fam_swapped = swapped_copy(fam, nb_lines, nb_cols, fam_flip),
                       pop_swapped = swapped_copy(pop, nb_lines, nb_cols, pop_flip);
    std::vector<float> freq((size_t)nb_snps), rsqr((size_t)nb_snps);
    for (int32_t j = 0; j < nb_snps; j++) {
        freq[(size_t)j] = j % 10 == 0 ? 0.05f : (float)g.below(501) / 1000.0f;
        rsqr[(size_t)j] = j % 7 == 0 ? 0.0f : (float)g.below(1201) / 1000.0f;
    }
    freq[3] = NAN;
    for (int run = 0; run < 4; run++) {
        bool rule = run % 2, flips = run / 2;
        merge_input in{{fam.data(), nb_lines, nb_cols}, {pop.data(), nb_lines, nb_cols}, nb_snps, freq.data(),
                       rsqr.data(), 0.05f};
        merge_input ref = in;
        if (flips) {
            in.fam_flip = fam_flip.data();
            in.pop_flip = pop_flip.data();
            ref.fam.cells = fam_swapped.data();
            ref.pop.cells = pop_swapped.data();
        }
        expect_like_reference(rule, in, ref,
                              rule ? (flips ? "certainty, swapped SNPs" : "certainty")
                                   : (flips ? "threshold, swapped SNPs" : "threshold"));
    }
}

// One float next to x: k steps up (k > 0) or down in the order of float bit patterns.
float nudged(float x, int k)
{
    for (; k > 0; k--)
        x = std::nextafter(x, INFINITY);
    for (; k < 0; k++)
        x = std::nextafter(x, -INFINITY);
    return x;
}

// The certainty rule decides most pairs from a quick estimate and the close ones exactly: pairs
// built to be close (ties, swapped triples, triples one or a few float steps apart), values at and
// beyond the edges of the estimate's range, and R-squares at the edges of the range it accepts.
TEST(MethodCertainty, ClosePairsAndOddValuesAgainstReference)
{
    const int32_t nb_lines = 3000, nb_snps = 63, nb_cols = 3 * nb_snps;  // 63: a tail of three SNPs
    const float odd[] = {0, -0.0f, THIRD, nudged(THIRD, 1), nudged(THIRD, -2), 1, -1, 0.5f, 1e-45f, 1e-39f,
                         0x1p-30f, 0x1p59f, 0x1p60f, 0x1p61f, 1.8e19f, 1e19f, 3e38f, INFINITY, -INFINITY, NAN,
                         99, -99};
    const int nb_odd = (int)(sizeof odd / sizeof odd[0]);
    const float huge[] = {0x1p59f, 0x1p60f, 0x1p63f, 1.84e19f, 1.9e19f, 0x1p64f, 1e30f, 3e38f};
    const int nb_huge = (int)(sizeof huge / sizeof huge[0]);
    std::vector<float> fam((size_t)nb_lines * nb_cols), pop(fam.size());
    draws g{777};
    auto probability = [&] { return (float)g.below(10001) / 10000.0f; };
    for (int32_t r = 0; r < nb_lines; r++)
        for (int32_t j = 0; j < nb_snps; j++) {
            float *f = fam.data() + (size_t)r * nb_cols + 3 * j, *p = pop.data() + (size_t)r * nb_cols + 3 * j;
            for (int k = 0; k < 3; k++)
                f[k] = probability();
            switch (g.below(9)) {
            case 0:  // the same triple: a tie
                std::copy(f, f + 3, p);
                break;
            case 1:  // the same numbers, p0 and p2 traded: the same certainty, summed in another order
                p[0] = f[2], p[1] = f[1], p[2] = f[0];
                break;
            case 2:  // one number a few float steps away
            case 3:
                std::copy(f, f + 3, p);
                p[g.below(3)] = nudged(f[g.below(3)], g.below(9) - 4);
                break;
            case 4:  // odd values anywhere, on either side
                std::copy(f, f + 3, p);
                (g.below(2) ? f : p)[g.below(3)] = odd[g.below(nb_odd)];
                if (g.below(2))
                    (g.below(2) ? f : p)[g.below(3)] = odd[g.below(nb_odd)];
                break;
            case 5:  // any bits at all
                for (int k = 0; k < 3; k++)
                    p[k] = float_of((uint32_t)g());
                break;
            case 6:  // both certainties near or beyond the largest float, or the family-based one 0
                if (g.below(4) == 0) {
                    f[0] = f[1] = f[2] = THIRD;
                    break;
                }
                f[g.below(3)] = huge[g.below(nb_huge)];
                p[g.below(3)] = huge[g.below(nb_huge)];
                break;
            default:
                for (int k = 0; k < 3; k++)
                    p[k] = probability();
            }
        }
    const float rsqr_edges[] = {0, -0.0f, 1, 0.5f, 16, 0x1p-60f, nudged(0x1p-60f, -1), 1e-45f, -1e-45f,
                                -0.5f, 1e30f, INFINITY, NAN, 0.999f, 1.2f};
    std::vector<float> freq((size_t)nb_snps), rsqr((size_t)nb_snps);
    std::vector<unsigned char> fam_flip((size_t)nb_snps), pop_flip((size_t)nb_snps);
    for (int32_t j = 0; j < nb_snps; j++) {
        freq[(size_t)j] = j % 2 ? 0.01f : 0.3f;  // discounted at the odd SNPs
        rsqr[(size_t)j] = j < 30 ? rsqr_edges[(j / 2) % 15] : (float)g.below(1201) / 1000.0f;
        fam_flip[(size_t)j] = (unsigned char)g.below(2);
        pop_flip[(size_t)j] = (unsigned char)g.below(2);
    }
    std::vector<float> fam_swapped = swapped_copy(fam, nb_lines, nb_cols, fam_flip),
                       pop_swapped = swapped_copy(pop, nb_lines, nb_cols, pop_flip);
    merge_input in{{fam.data(), nb_lines, nb_cols}, {pop.data(), nb_lines, nb_cols}, nb_snps, freq.data(),
                   rsqr.data(), 0.05f, fam_flip.data(), pop_flip.data()};
    merge_input ref = in;
    ref.fam.cells = fam_swapped.data();
    ref.pop.cells = pop_swapped.data();
    ref.fam_flip = ref.pop_flip = nullptr;
    expect_like_reference(true, in, ref, "certainty, close pairs and odd values");
}

TEST(Methods, FailedWritesAreReported)
{
    std::vector<float> fam = {0.2f, 0.5f, 0.3f}, pop = fam;
    const float freq[] = {0.1f}, rsqr[] = {1};
    merge_input in{{fam.data(), 1, 3}, {pop.data(), 1, 3}, 1, freq, rsqr, 0.05f};
    for (bool rule : {false, true}) {
        out_file full{open("/dev/full", O_WRONLY), false}, good{temp_fd(), false};
        ASSERT_GE(full.fd, 0);
        EXPECT_EQ(rule ? method_certainty(&in, &full, &good) : method_thresh(&in, &full, &good), WRITE_FAILED);
        EXPECT_TRUE(full.failed);
        EXPECT_FALSE(close_out(&full));
        EXPECT_EQ(full.fd, -1);
        EXPECT_TRUE(close_out(&good));

        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);  // nobody reads: EPIPE, with SIGPIPE ignored
        out_file prob{temp_fd(), false}, gone{p[1], false};
        EXPECT_EQ(rule ? method_certainty(&in, &prob, &gone) : method_thresh(&in, &prob, &gone), WRITE_FAILED);
        EXPECT_TRUE(gone.failed);
        EXPECT_FALSE(close_out(&gone));
        EXPECT_TRUE(close_out(&prob));
    }
}

// Appends line to both outputs.
void put_in_both(row_out *o, const std::string &line)
{
    for (text_buf *b : {&o->prob, &o->dose}) {
        reserve_more(b, line.size());
        memcpy(b->data + b->len, line.data(), line.size());
        b->len += line.size();
    }
}

// Each row's number on a line of its own, in both outputs.
void number_row(void *, int64_t r, row_out *o) { put_in_both(o, std::to_string(r) + "\n"); }

void note_rows_done(void *ctx, int64_t n) { ((std::vector<int64_t> *)ctx)->push_back(n); }

// A row far longer than any guess: its number, then 50,000 letters.
std::string wide_line(int64_t r) { return std::to_string(r) + std::string(50000, (char)('a' + r % 26)) + "\n"; }

void wide_row(void *, int64_t r, row_out *o) { put_in_both(o, wide_line(r)); }

// Rows that outgrow the buffers sized from the guess keep what was written before them.
TEST(WriteRows, RowsLongerThanGuessed)
{
    for (int64_t nb_rows : {1, 3, 100, 300}) {
        SCOPED_TRACE(std::to_string(nb_rows) + " rows");
        std::string want;
        for (int64_t r = 0; r < nb_rows; r++)
            want += wide_line(r);
        out_file p{temp_fd(), false}, d{temp_fd(), false};
        ASSERT_EQ(write_rows(nb_rows, 8, wide_row, nullptr, nullptr, &p, &d), ROWS_WRITTEN);
        EXPECT_TRUE(contents_of(p.fd) == want);
        EXPECT_TRUE(contents_of(d.fd) == want);
        close_out(&p);
        close_out(&d);
    }
}

// However many rows and whatever the size of the tasks they are cut into (small ones first),
// every row is written once and in order, and the rows reported done grow to all of them.
TEST(WriteRows, EveryRowOnceInOrder)
{
    for (size_t bytes_per_row : {(size_t)4 << 20, (size_t)1 << 20, (size_t)300 << 10, (size_t)40 << 10, (size_t)1}) {
        for (int64_t nb_rows : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 31, 50, 51, 52, 53, 64, 65, 200}) {
            SCOPED_TRACE(std::to_string(nb_rows) + " rows of " + std::to_string(bytes_per_row) + " bytes");
            std::string want;
            for (int64_t r = 0; r < nb_rows; r++)
                want += std::to_string(r) + "\n";
            std::vector<int64_t> done;
            out_file p{temp_fd(), false}, d{temp_fd(), false};
            ASSERT_EQ(write_rows(nb_rows, bytes_per_row, number_row, note_rows_done, &done, &p, &d), ROWS_WRITTEN);
            EXPECT_EQ(contents_of(p.fd), want);
            EXPECT_EQ(contents_of(d.fd), want);
            EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
            EXPECT_EQ(done.empty() ? 0 : done.back(), nb_rows);
            close_out(&p);
            close_out(&d);
        }
    }
}

// Tables whose rows go back to the system as they are formatted give the same outputs as tables
// kept whole, on many threads and on one: no row is given back before it is formatted. The first
// rows are given back by the end.
TEST(Methods, RowsGivenBackOnlyOnceFormatted)
{
    const int32_t nb_lines = 1200, nb_snps = 1000, nb_cols = 3 * nb_snps + 1;  // 12 MB a table
    const size_t cells = (size_t)nb_lines * nb_cols, bytes = cells * sizeof(float), huge = 2u << 20;
    std::vector<float> fam(cells), pop(cells);
    draws g{777};
    for (std::vector<float> *m : {&fam, &pop})
        for (float &x : *m)
            x = g.below(40) == 0 ? M : (float)(1 + g.below(999)) / 1000.0f;
    std::vector<float> freq((size_t)nb_snps), rsqr((size_t)nb_snps);
    for (int32_t j = 0; j < nb_snps; j++) {
        freq[(size_t)j] = (float)g.below(501) / 1000.0f;
        rsqr[(size_t)j] = (float)g.below(1001) / 1000.0f;
    }
    for (bool rule : {false, true}) {
        SCOPED_TRACE(rule ? "certainty" : "threshold");
        merge_input kept{{fam.data(), nb_lines, nb_cols}, {pop.data(), nb_lines, nb_cols}, nb_snps, freq.data(),
                         rsqr.data(), 0.05f};
        outputs want = run_method(rule, kept);
        // Anonymous memory on a huge-page boundary, as the tables are held.
        char *room[2];
        float *tables[2];
        for (int t = 0; t < 2; t++) {
            room[t] = (char *)mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(room[t], MAP_FAILED);
            tables[t] = (float *)(((uintptr_t)room[t] + huge - 1) & ~(uintptr_t)(huge - 1));
            memcpy(tables[t], (t ? pop : fam).data(), bytes);
        }
        merge_input given = kept;
        given.fam.cells = tables[0];
        given.pop.cells = tables[1];
        given.give_back_rows = true;
        outputs got = run_method(rule, given);
        EXPECT_TRUE(got.ok);
        EXPECT_TRUE(got.prob == want.prob);
        EXPECT_TRUE(got.dose == want.dose);
        for (int t = 0; t < 2; t++) {
            EXPECT_EQ(tables[t][0], 0.0f) << "the first rows are still held";
            munmap(room[t], bytes + huge);
        }
    }
}

// A study whose every entry, in both tables, is (0.2, 0.5, 0.3), with the same values for every SNP.
struct uniform_study {
    std::vector<float> fam, pop, freq, rsqr;
    merge_input in;
};

void make_uniform_study(int32_t nb_lines, int32_t nb_snps, uniform_study *u)
{
    const int32_t nb_cols = 3 * nb_snps;
    u->fam.resize((size_t)nb_lines * nb_cols);
    for (size_t i = 0; i < u->fam.size(); i++)
        u->fam[i] = i % 3 == 0 ? 0.2f : i % 3 == 1 ? 0.5f : 0.3f;
    u->pop = u->fam;
    u->freq.assign((size_t)nb_snps, 0.3f);
    u->rsqr.assign((size_t)nb_snps, 1.0f);
    u->in = merge_input{{u->fam.data(), nb_lines, nb_cols}, {u->pop.data(), nb_lines, nb_cols}, nb_snps,
                        u->freq.data(), u->rsqr.data(), 0.05f};
}

// Whatever the writer does to speed up writing a regular file, the file ends up as plain writes at
// its offset would leave it, with no more blocks than its bytes need: fresh, written after or in the
// middle of earlier bytes, or appended to.
TEST(Methods, OutputFilesHoldJustWhatIsWritten)
{
    uniform_study u;
    make_uniform_study(3000, 40, &u);
    const merge_input &in = u.in;
    outputs whole = run_method(false, in);
    ASSERT_TRUE(whole.ok);
    const std::string before(100, 'x'), longer(whole.prob.size() + 5000, 'y');
    struct {
        const char *what;
        const std::string &earlier;
        off_t at;  // where the writes start, -1 for appending
    } cases[] = {
        {"fresh file", std::string(), 0},
        {"after earlier bytes", before, (off_t)before.size()},
        {"inside longer earlier bytes", longer, 1000},
        {"appended", before, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        out_file p{file_with(c.earlier), false}, d{temp_fd(), false};
        if (c.at < 0)
            ASSERT_EQ(fcntl(p.fd, F_SETFL, O_APPEND), 0);
        else
            lseek(p.fd, c.at, SEEK_SET);
        ASSERT_EQ(method_thresh(&in, &p, &d), ROWS_WRITTEN);
        std::string want = c.earlier;
        size_t start = c.at < 0 ? want.size() : (size_t)c.at;
        want.replace(start, std::min(want.size() - start, whole.prob.size()), whole.prob);
        EXPECT_TRUE(contents_of(p.fd) == want);
        EXPECT_TRUE(contents_of(d.fd) == whole.dose);
        // Some filesystems keep a little room past the end of a growing file of their own accord
        // (XFS does, until the file is closed); the writer's reservation is tens of megabytes.
        for (const out_file *f : {&p, &d}) {
            struct stat st;
            ASSERT_EQ(fstat(f->fd, &st), 0);
            EXPECT_LE((int64_t)st.st_blocks * 512, st.st_size + (4 << 20)) << "blocks past the end";
        }
        close_out(&p);
        close_out(&d);
    }
}

// A write that fails part way through a run of many tasks stops the run without hanging it,
// whichever output fails; what the other output got is the start of what it would have got.
TEST(Methods, WritesFailingPartWayStopTheRun)
{
    uniform_study u;
    make_uniform_study(20000, 40, &u);
    const merge_input &in = u.in;
    for (bool rule : {false, true}) {
        outputs whole = run_method(rule, in);
        ASSERT_TRUE(whole.ok);
        for (int failing : {0, 1}) {
            SCOPED_TRACE(std::string(rule ? "certainty" : "threshold") + (failing ? ", dose fails" : ", prob fails"));
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            // The reader takes the first 64 KiB, then leaves: later writes fail with EPIPE.
            std::thread reader([fd = p[0]] {
                std::vector<char> buf(64 << 10);
                size_t got = 0;
                while (got < buf.size()) {
                    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
                    if (n <= 0)
                        break;
                    got += (size_t)n;
                }
                close(fd);
            });
            out_file pipe_end{p[1], false}, file{temp_fd(), false};
            out_file *prob = failing ? &file : &pipe_end, *dose = failing ? &pipe_end : &file;
            EXPECT_EQ(rule ? method_certainty(&in, prob, dose) : method_thresh(&in, prob, dose), WRITE_FAILED);
            reader.join();
            EXPECT_TRUE(pipe_end.failed);
            EXPECT_FALSE(file.failed);
            std::string got = contents_of(file.fd), want = failing ? whole.prob : whole.dose;
            EXPECT_LT(got.size(), want.size());
            EXPECT_TRUE(want.compare(0, got.size(), got) == 0);
            close_out(&pipe_end);
            close_out(&file);
        }
    }
}

}  // namespace

// Allele frequencies and the swap that puts the rarer allele first, on small tables built by hand.
#include <cmath>

#include "orient/orient.h"
#include "unit_helpers.h"

namespace {

const float M = MISSING_PROB;

prob_matrix matrix_of(std::vector<float> &cells, int32_t nb_lines, int32_t nb_cols)
{
    EXPECT_EQ(cells.size(), (size_t)nb_lines * (size_t)nb_cols);
    return prob_matrix{cells.data(), nb_lines, nb_cols};
}

// The frequency of each SNP, written out plainly: the sum rounded to float after each present
// entry, s = (float)((2·p0 + s) + p1), then (float)(s / (2·nb_lines)).
std::vector<float> reference_freq(const std::vector<float> &cells, int32_t nb_lines, int32_t nb_cols, int32_t nb_snps)
{
    std::vector<float> freq((size_t)nb_snps);
    for (int32_t j = 0; j < nb_snps; j++) {
        float s = 0;
        for (int32_t r = 0; r < nb_lines; r++) {
            const float *e = &cells[(size_t)r * (size_t)nb_cols + 3 * (size_t)j];
            if (e[0] != 99.0f)
                s = (float)((2.0L * e[0] + s) + (long double)e[1]);
        }
        freq[(size_t)j] = (float)((long double)s / (2.0L * nb_lines));
    }
    return freq;
}

void reference_flip(std::vector<float> &cells, int32_t nb_lines, int32_t nb_cols, const std::vector<float> &freq)
{
    for (size_t j = 0; j < freq.size(); j++)
        if (freq[j] > 0.5f)
            for (int32_t r = 0; r < nb_lines; r++) {
                float *e = &cells[(size_t)r * (size_t)nb_cols + 3 * j];
                std::swap(e[0], e[2]);
            }
}

void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want, const char *what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    int64_t wrong = 0, first = -1;
    for (size_t i = 0; i < got.size(); i++)
        if (bits_of(got[i]) != bits_of(want[i]) && wrong++ == 0)
            first = (int64_t)i;
    EXPECT_EQ(wrong, 0) << what << ": first difference at " << first << ", "
                        << (first >= 0 ? got[(size_t)first] : 0) << " instead of "
                        << (first >= 0 ? want[(size_t)first] : 0);
}

TEST(ComputeFreq, MissingEntriesLeftOutButCountedInTheDivisor)
{
    // One SNP, four samples; two family-based entries missing (one of them with p2 not 99).
    std::vector<float> fam = {0.2f, 0.5f, 0.3f, M, 0.0f, 0.0f, 0.1f, 0.3f, 0.6f, M, M, M};
    std::vector<float> pop = {M, 0.5f, 0.5f, M, M, M, M, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    float ff = -1, pf = -1;
    compute_freq(matrix_of(fam, 4, 3), matrix_of(pop, 4, 3), 1, &ff, &pf);
    EXPECT_FLOAT_EQ(ff, 1.4f / 8);  // (0.9 + 0.5) over 2·4, not over the 2·2 present
    EXPECT_EQ(bits_of(ff), bits_of(reference_freq(fam, 4, 3, 1)[0]));
    EXPECT_EQ(pf, 2.0f / 8);
}

TEST(ComputeFreq, EveryEntryMissingGivesZero)
{
    std::vector<float> fam = {M, M, M, M, 0.0f, 1.0f}, pop = {M, 0.2f, 0.3f, M, M, M};
    float ff = -1, pf = -1;
    compute_freq(matrix_of(fam, 2, 3), matrix_of(pop, 2, 3), 1, &ff, &pf);
    EXPECT_EQ(bits_of(ff), bits_of(0.0f));
    EXPECT_EQ(bits_of(pf), bits_of(0.0f));
}

// The tables as their readers see them: each entry through oriented() with its SNP's flag.
std::vector<float> seen(const std::vector<float> &cells, int32_t nb_lines, int32_t nb_cols,
                        const std::vector<unsigned char> &flip)
{
    std::vector<float> out = cells;
    for (int32_t r = 0; r < nb_lines; r++)
        for (size_t j = 0; j < flip.size(); j++) {
            float tmp[3];
            const float *e = oriented(&cells[(size_t)r * (size_t)nb_cols + 3 * j], flip[j], tmp);
            std::copy(e, e + 3, &out[(size_t)r * (size_t)nb_cols + 3 * j]);
        }
    return out;
}

// orient_sources on whole tables: the frequencies, both sources' flags, and the tables left as they were.
struct oriented_study {
    std::vector<float> ff, pf;
    std::vector<unsigned char> fam_flip, pop_flip;
};

oriented_study orient(std::vector<float> &fam, std::vector<float> &pop, int32_t nb_lines, int32_t nb_cols,
                      int32_t nb_snps)
{
    std::vector<float> fam0 = fam, pop0 = pop;
    oriented_study o{std::vector<float>((size_t)nb_snps, -1), std::vector<float>((size_t)nb_snps, -1),
                     std::vector<unsigned char>((size_t)nb_snps, 7), std::vector<unsigned char>((size_t)nb_snps, 7)};
    orient_sources(matrix_of(fam, nb_lines, nb_cols), matrix_of(pop, nb_lines, nb_cols), nb_snps, o.ff.data(),
                   o.pf.data(), o.fam_flip.data(), o.pop_flip.data());
    expect_same_bits(fam, fam0, "family-based table");  // the readers swap, not the tables
    expect_same_bits(pop, pop0, "population-based table");
    return o;
}

TEST(ComputeFreq, NotANumberIsNotMissing)
{
    // Only a p0 of exactly 99 marks an entry missing; a NaN p0 is summed and poisons the SNP,
    // which is then never swapped.
    std::vector<float> fam = {NAN, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, pop = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    oriented_study o = orient(fam, pop, 2, 3, 1);
    EXPECT_TRUE(std::isnan(o.ff[0]));
    EXPECT_EQ(o.fam_flip[0], 0);
    EXPECT_EQ(o.pop_flip[0], 1);
    EXPECT_EQ(o.pf[0], 1.0f);  // the frequency that decided the swap
}

TEST(OrientSources, ExactlyOneHalfIsNotSwapped)
{
    // SNP 0 sums to exactly 0.5; SNP 1 to just above it.
    std::vector<float> fam = {0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0002f, 0.4998f};
    std::vector<float> pop = fam;
    float ff[2], pf[2];
    compute_freq(matrix_of(fam, 2, 6), matrix_of(pop, 2, 6), 2, ff, pf);
    EXPECT_EQ(ff[0], 0.5f);
    EXPECT_GT(ff[1], 0.5f);
    oriented_study o = orient(fam, pop, 2, 6, 2);
    EXPECT_EQ(o.fam_flip, (std::vector<unsigned char>{0, 1}));
    EXPECT_EQ(o.pop_flip, o.fam_flip);
    EXPECT_EQ(o.ff[0], 0.5f);
    EXPECT_LT(o.ff[1], 0.5f);
}

TEST(OrientSources, SwapMakesAHalfMissingEntryPresent)
{
    // Three samples certain of the first homozygote, one missing with p2 = 0.5, one all 99:
    // 6 / 10 = 0.6, so the SNP swaps; the half-missing entry then counts, the all-99 one does not.
    std::vector<float> fam = {1, 0, 0, 1, 0, 0, 1, 0, 0, M, 0.2f, 0.5f, M, M, M};
    std::vector<float> pop = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    float ff = 0, pf = 0;
    compute_freq(matrix_of(fam, 5, 3), matrix_of(pop, 5, 3), 1, &ff, &pf);
    EXPECT_FLOAT_EQ(ff, 0.6f);
    oriented_study o = orient(fam, pop, 5, 3, 1);
    EXPECT_EQ(o.fam_flip[0], 1);
    EXPECT_EQ(o.pop_flip[0], 0);
    std::vector<float> want = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0.5f, 0.2f, M, M, M, M};
    EXPECT_EQ(seen(fam, 5, 3, o.fam_flip), want);
    float s = (float)(2.0L * 0.5f + 0.2f);  // the old p2 now counts; the others add 0
    EXPECT_EQ(bits_of(o.ff[0]), bits_of((float)(s / 10.0L)));
    EXPECT_FLOAT_EQ(o.ff[0], 0.12f);
}

TEST(OrientSources, CertainFirstHomozygoteGoesFromOneToZero)
{
    std::vector<float> fam(4 * 3), pop(4 * 3);
    for (int r = 0; r < 4; r++) {
        fam[(size_t)r * 3] = 1.0f;
        pop[(size_t)r * 3 + 1] = 1.0f;  // heterozygous everywhere: exactly 0.5, kept
    }
    oriented_study o = orient(fam, pop, 4, 3, 1);
    EXPECT_EQ(bits_of(o.ff[0]), bits_of(0.0f));
    EXPECT_EQ(o.pf[0], 0.5f);
    EXPECT_EQ(o.fam_flip[0], 1);
    EXPECT_EQ(o.pop_flip[0], 0);
}

TEST(FlipAlleles, EachSourceSwapsByItsOwnFrequency)
{
    // SNP 0: fam above one half, pop at it; SNP 1 the reverse; SNP 2 NaN in both.
    const float ff[] = {0.6f, 0.4f, NAN}, pf[] = {0.5f, 0.50001f, NAN};
    unsigned char fam_flip[3], pop_flip[3];
    flip_alleles(3, ff, pf, fam_flip, pop_flip);
    EXPECT_EQ(std::vector<unsigned char>(fam_flip, fam_flip + 3), (std::vector<unsigned char>{1, 0, 0}));
    EXPECT_EQ(std::vector<unsigned char>(pop_flip, pop_flip + 3), (std::vector<unsigned char>{0, 1, 0}));
}

TEST(Oriented, ReadsTheEntryEitherWay)
{
    struct {
        std::vector<float> entry;
        unsigned char flip;
        std::vector<float> seen;
    } cases[] = {
        {{0.1f, 0.2f, 0.7f}, 0, {0.1f, 0.2f, 0.7f}},
        {{0.1f, 0.2f, 0.7f}, 1, {0.7f, 0.2f, 0.1f}},
        {{M, 0.5f, 0.25f}, 1, {0.25f, 0.5f, M}},  // a missing entry read as present
        {{0.25f, 0.5f, M}, 1, {M, 0.5f, 0.25f}},
        {{-0.0f, NAN, 1e30f}, 1, {1e30f, NAN, -0.0f}},
    };
    for (auto &c : cases) {
        float tmp[3];
        const float *e = oriented(c.entry.data(), c.flip, tmp);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(bits_of(e[k]), bits_of(c.seen[(size_t)k])) << "flip " << (int)c.flip << ", place " << k;
    }
}

// A study with many SNPs (several per-thread ranges), surplus columns, missing entries and SNPs on
// both sides of one half, against the plain reference.
struct study {
    int32_t nb_lines, nb_snps, nb_cols;
    std::vector<float> fam, pop;
};

study random_study(uint64_t seed, int32_t nb_lines, int32_t nb_snps, int32_t surplus)
{
    study s{nb_lines, nb_snps, 3 * nb_snps + surplus, {}, {}};
    draws g{seed};
    for (std::vector<float> *m : {&s.fam, &s.pop}) {
        m->assign((size_t)nb_lines * (size_t)s.nb_cols, -7.0f);
        for (int32_t j = 0; j < nb_snps; j++) {
            float lean = (float)g.below(1001) / 1000.0f;  // how likely the first homozygote is
            int missing_rate = g.below(4) == 0 ? 2 : 20;
            for (int32_t r = 0; r < nb_lines; r++) {
                float *e = &(*m)[(size_t)r * (size_t)s.nb_cols + 3 * (size_t)j];
                if (g.below(missing_rate) == 0) {
                    e[0] = M;
                    e[1] = g.below(2) ? M : 0.0f;
                    e[2] = g.below(2) ? M : (float)g.below(10001) / 10000.0f;
                    continue;
                }
                float a = (float)g.below(1 << 24) / (float)(1 << 24), b = (float)g.below(1 << 24) / (float)(1 << 24);
                e[0] = a < lean ? 1.0f - b * 0.1f : b * 0.3f;
                e[1] = (1.0f - e[0]) * (float)g.below(1 << 20) / (float)(1 << 20);
                e[2] = 1.0f - e[0] - e[1];
            }
        }
    }
    return s;
}

TEST(OrientSources, AgreesWithThePlainReferenceOnALargeStudy)
{
    study s = random_study(2024, 300, 4500, 2);
    std::vector<float> fam0 = s.fam, pop0 = s.pop;
    std::vector<float> ff((size_t)s.nb_snps), pf((size_t)s.nb_snps);
    compute_freq(matrix_of(s.fam, s.nb_lines, s.nb_cols), matrix_of(s.pop, s.nb_lines, s.nb_cols), s.nb_snps,
                 ff.data(), pf.data());
    std::vector<float> rf = reference_freq(fam0, s.nb_lines, s.nb_cols, s.nb_snps);
    std::vector<float> rp = reference_freq(pop0, s.nb_lines, s.nb_cols, s.nb_snps);
    expect_same_bits(ff, rf, "family-based frequencies");
    expect_same_bits(pf, rp, "population-based frequencies");
    EXPECT_EQ(s.fam, fam0);  // computing frequencies changes nothing

    // The fixture tells rounding after each entry from one rounding of the whole sum.
    int differ = 0;
    for (int32_t j = 0; j < s.nb_snps; j++) {
        long double sum = 0;
        for (int32_t r = 0; r < s.nb_lines; r++) {
            const float *e = &fam0[(size_t)r * (size_t)s.nb_cols + 3 * (size_t)j];
            if (e[0] != M)
                sum = (2.0L * e[0] + sum) + e[1];
        }
        differ += (float)(sum / (2.0L * s.nb_lines)) != rf[(size_t)j];
    }
    EXPECT_GT(differ, 0);
    int swapped = 0;
    for (float f : rf)
        swapped += f > 0.5f;
    EXPECT_GT(swapped, 0);
    EXPECT_LT(swapped, s.nb_snps);

    oriented_study o = orient(s.fam, s.pop, s.nb_lines, s.nb_cols, s.nb_snps);
    std::vector<unsigned char> rf_flip, rp_flip;
    for (int32_t j = 0; j < s.nb_snps; j++) {
        rf_flip.push_back(rf[(size_t)j] > 0.5f);
        rp_flip.push_back(rp[(size_t)j] > 0.5f);
    }
    EXPECT_EQ(o.fam_flip, rf_flip);
    EXPECT_EQ(o.pop_flip, rp_flip);
    expect_same_bits(o.pf, rp, "population-based frequencies that decide the swaps");
    reference_flip(fam0, s.nb_lines, s.nb_cols, rf);
    reference_flip(pop0, s.nb_lines, s.nb_cols, rp);
    expect_same_bits(seen(s.fam, s.nb_lines, s.nb_cols, o.fam_flip), fam0, "family-based table as read");
    expect_same_bits(seen(s.pop, s.nb_lines, s.nb_cols, o.pop_flip), pop0, "population-based table as read");
    expect_same_bits(o.ff, reference_freq(fam0, s.nb_lines, s.nb_cols, s.nb_snps), "family-based after the swap");
}

// Sums that a shortcut through double precision would get wrong: entries whose sums are not exact
// in double (tiny and huge numbers, full-width fractions), NaN, infinities, negative numbers, -0,
// the missing mark in p0 or p2, over a number of SNPs that is not a multiple of four or eight.
TEST(OrientSources, OddValuesAgainstThePlainReference)
{
    const float odd[] = {1e-30f, 1e-40f, -1e-40f, 0x1p-60f, 1e20f, 3e38f, -3e38f, INFINITY, -INFINITY, NAN, -0.0f,
                         -0.5f, M, 0x1.fffffep-1f, 0x1.000002p-24f, 16777217.0f, 0.1f, 1.0f / 3};
    const int nb_odd = (int)(sizeof odd / sizeof odd[0]);
    const int32_t nb_lines = 97, nb_snps = 203, nb_cols = 3 * nb_snps + 1;
    std::vector<float> fam((size_t)nb_lines * nb_cols), pop(fam.size());
    draws g{99};
    for (std::vector<float> *m : {&fam, &pop})
        for (int32_t j = 0; j < nb_snps; j++) {
            int kind = j % 4;  // 0: printed probabilities, 1: full fractions, 2 and 3: some odd values
            for (int32_t r = 0; r < nb_lines; r++) {
                float *e = &(*m)[(size_t)r * nb_cols + 3 * (size_t)j];
                for (int k = 0; k < 3; k++)
                    e[k] = kind == 0 ? (float)g.below(1001) / 1000.0f : float_of((uint32_t)g.below(1 << 30));
                if (kind >= 2 && g.below(kind == 2 ? 40 : 4) == 0)
                    e[g.below(3)] = odd[g.below(nb_odd)];
            }
        }
    // A sum whose second addition is inexact in double only, where rounding twice decides the float:
    // 1 + 2^-24 (a tie between two floats) + 2^-60 rounds up in extended precision, to even in
    // double. SNP 7 holds it in p0 of both sources, SNP 11 in p2 of the family-based one (which
    // swaps, its p0 being 1).
    for (int32_t r = 0; r < nb_lines; r++)
        for (float *e : {&fam[(size_t)r * nb_cols + 21], &pop[(size_t)r * nb_cols + 21], &fam[(size_t)r * nb_cols + 33]}) {
            bool in_p2 = e == &fam[(size_t)r * nb_cols + 33];
            float first = r == 0 ? 0.5f : r == 1 ? 0x1p-25f : 0.0f;
            e[in_p2 ? 2 : 0] = first;
            e[in_p2 ? 0 : 2] = in_p2 ? 1.0f : 0.0f;
            e[1] = r == 1 ? 0x1p-60f : 0.0f;
        }
    std::vector<float> ff((size_t)nb_snps), pf((size_t)nb_snps);
    compute_freq(matrix_of(fam, nb_lines, nb_cols), matrix_of(pop, nb_lines, nb_cols), nb_snps, ff.data(), pf.data());
    EXPECT_NE(ff[7], (float)(1.0 / (2.0 * nb_lines)));  // not what one double sum and division give
    expect_same_bits(ff, reference_freq(fam, nb_lines, nb_cols, nb_snps), "family-based frequencies");
    expect_same_bits(pf, reference_freq(pop, nb_lines, nb_cols, nb_snps), "population-based frequencies");
    std::vector<float> rf = ff;
    oriented_study o = orient(fam, pop, nb_lines, nb_cols, nb_snps);
    std::vector<float> swapped = fam;
    reference_flip(swapped, nb_lines, nb_cols, rf);
    expect_same_bits(o.ff, reference_freq(swapped, nb_lines, nb_cols, nb_snps), "family-based after the swap");
}

// Sums of printed probabilities are exact in double precision, which the sweep relies on to skip
// extended precision; each trap below is not, and rounds to another float there. A trap sits in p0
// of SNP 66 of both sources (in the last range's vector part), and in p2 of the family-based SNP 9,
// which swaps (its p0 is 1 in all other samples); the rest of each range is printed probabilities and missing entries.
TEST(OrientSources, SumsThatDoublePrecisionWouldRoundDifferently)
{
    struct step {
        float first, second;  // p0 (or p2) and p1 of one sample
    };
    struct trap_case {
        const char *name;
        std::vector<step> steps;
    };
    const trap_case cases[] = {
        {"no trap", {}},
        // 1 + 2^-24 is a tie between two floats; 2^-60 more, beyond double's reach, breaks it upwards.
        {"a value far below the others", {{0.5f, 0.0f}, {0x1p-25f, 0x1p-60f}}},
        // The same tie at 2^44, broken by 2^-9, which is not below the printed probabilities.
        {"a sum far above the others", {{0x1p43f, 0.0f}, {0x1p19f, 0x1p-9f}}},
        // The same tie at 2^50, broken by 2^-4, then cancelled by a negative number, leaving 2^27 or
        // nothing, which alone would pass for a small sum.
        {"a negative number", {{0x1p49f, 0.0f}, {0x1p25f, 0x1p-4f}, {0.0f, -0x1p50f}}},
    };
    const int32_t nb_lines = 40, nb_snps = 70, nb_cols = 3 * nb_snps + 2;
    for (const trap_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> fam((size_t)nb_lines * nb_cols, -7.0f), pop(fam.size(), -7.0f);
        draws g{5};
        for (std::vector<float> *m : {&fam, &pop})
            for (int32_t r = 0; r < nb_lines; r++)
                for (int32_t j = 0; j < nb_snps; j++) {
                    float *e = &(*m)[(size_t)r * nb_cols + 3 * (size_t)j];
                    for (int k = 0; k < 3; k++)
                        e[k] = (float)g.below(1001) / 1000.0f;
                    if (g.below(10) == 0)
                        e[g.below(2) * 2] = M;
                }
        for (int32_t r = 0; r < nb_lines; r++) {
            float *at66[] = {&fam[(size_t)r * nb_cols + 3 * 66], &pop[(size_t)r * nb_cols + 3 * 66]};
            for (float *e : at66) {
                e[0] = e[2] = M;
                if ((size_t)r < c.steps.size())
                    e[0] = c.steps[(size_t)r].first, e[1] = c.steps[(size_t)r].second;
            }
            float *e = &fam[(size_t)r * nb_cols + 3 * 9];
            e[0] = 1.0f, e[1] = 0.0f, e[2] = M;
            if ((size_t)r < c.steps.size())
                e[0] = M, e[1] = c.steps[(size_t)r].second, e[2] = c.steps[(size_t)r].first;
        }
        std::vector<float> ff((size_t)nb_snps), pf((size_t)nb_snps);
        compute_freq(matrix_of(fam, nb_lines, nb_cols), matrix_of(pop, nb_lines, nb_cols), nb_snps, ff.data(),
                     pf.data());
        expect_same_bits(ff, reference_freq(fam, nb_lines, nb_cols, nb_snps), "family-based frequencies");
        expect_same_bits(pf, reference_freq(pop, nb_lines, nb_cols, nb_snps), "population-based frequencies");
        oriented_study o = orient(fam, pop, nb_lines, nb_cols, nb_snps);
        EXPECT_EQ(o.fam_flip[9], 1);
        std::vector<float> swapped = fam;
        reference_flip(swapped, nb_lines, nb_cols, ff);
        expect_same_bits(o.ff, reference_freq(swapped, nb_lines, nb_cols, nb_snps), "family-based after the swap");
    }
}

}  // namespace

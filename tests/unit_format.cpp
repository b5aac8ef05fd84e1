// put_fixed against snprintf("%.3f") and snprintf("%.4f"), byte for byte.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "fuzz/checks.h"
#include "merge/format.h"
#include "merge/text_rows.h"
#include "unit_helpers.h"

namespace {

std::string fixed(double v, int decimals)
{
    char buf[max_fixed_len + 8];
    char *e = put_fixed(buf, v, decimals);
    return std::string(buf, (size_t)(e - buf));
}

std::string printf_fixed(double v, int decimals)
{
    char buf[512];
    int n = snprintf(buf, sizeof buf, decimals == 3 ? "%.3f" : "%.4f", v);
    return std::string(buf, (size_t)n);
}

// Checks put_fixed and put_fixed_spaced on v against snprintf; with `entry`, also the three
// floats of an entry written at once, the middle one being v.
void check_value(double v, int decimals, sweep_report *r, const float *entry = nullptr)
{
    r->checked++;
    char got[3 * (max_fixed_len + 1) + 8], spaced[max_fixed_len + 8], want[1600];
    size_t n_got = (size_t)(put_fixed(got, v, decimals) - got);
    size_t n_want = (size_t)snprintf(want, sizeof want, decimals == 3 ? "%.3f" : "%.4f", v);
    char msg[128];
    snprintf(msg, sizeof msg, "%a with %d decimals: ", v, decimals);
    if (n_got != n_want || memcmp(got, want, n_got) != 0)
        sweep_fail(r, msg + std::string(got, n_got) + " instead of " + std::string(want, n_want));
    char *end = decimals == 3 ? put_fixed_spaced<3>(spaced, v) : put_fixed_spaced<4>(spaced, v);
    if (std::string(spaced, (size_t)(end - spaced)) != std::string(want, n_want) + " ")
        sweep_fail(r, std::string(msg) + "spaced " + std::string(spaced, (size_t)(end - spaced)));
    if (!entry)
        return;
    const char *f = decimals == 3 ? "%.3f %.3f %.3f " : "%.4f %.4f %.4f ";
    n_want = (size_t)snprintf(want, sizeof want, f, (double)entry[0], (double)entry[1], (double)entry[2]);
    std::string three = fuzz::general_entry_prob(entry, decimals);
    if (three != std::string(want, n_want))
        sweep_fail(r, std::string(msg) + "entry " + three + " instead of " + std::string(want, n_want));
}

// The entry writer on e against printf (the fuzz target's check): its three probabilities, and
// its dosage 2·p0 + p1 summed in extended precision and rounded once, to double.
void check_entry(const float *e, int decimals, sweep_report *r)
{
    r->checked++;
    std::string bad = fuzz::check_entry_writer(e, decimals);
    if (!bad.empty())
        sweep_fail(r, bad);
}

// check_value on a float, also written as the middle of an entry with the two given neighbours,
// and that entry through the entry writer.
void check_float(float v, float before, float after, int decimals, sweep_report *r)
{
    const float entry[] = {before, v, after};
    check_value((double)v, decimals, r, entry);
    check_entry(entry, decimals, r);
}

void check_both(double v, sweep_report *r)
{
    check_value(v, 3, r);
    check_value(v, 4, r);
}

TEST(PutFixed, SpecialValues)
{
    struct {
        double v;
        int decimals;
        const char *text;
    } cases[] = {
        {0.0, 3, "0.000"},
        {0.0, 4, "0.0000"},
        {-0.0, 3, "-0.000"},
        {-0.0, 4, "-0.0000"},
        {-1e-300, 3, "-0.000"},
        {-0.0004, 3, "-0.000"},
        {-0.00004, 4, "-0.0000"},
        {-DBL_TRUE_MIN, 4, "-0.0000"},
        {INFINITY, 3, "inf"},
        {-INFINITY, 4, "-inf"},
        {NAN, 3, "nan"},
        {-NAN, 4, "-nan"},
        {1.0, 4, "1.0000"},
        {0.0625, 3, "0.062"},  // exact ties go to the even digit
        {0.1875, 3, "0.188"},
        {1.0625, 3, "1.062"},
        {0.03125, 4, "0.0312"},
        {0.09375, 4, "0.0938"},
        {0.00125, 4, "0.0013"},               // the double lies just above the tie
        {(double)0.00125f, 4, "0.0012"},      // the float lies just below it
        {0.9995, 3, "1.000"},                 // 0.99950000000000006: the carry reaches the units
        {(double)0.9995f, 3, "0.999"},        // 0.99949997663497925
        {0.99995, 4, "1.0000"},                // the carry reaches the units
        {9.99995, 4, "10.0000"},
        {-9.99995, 4, "-10.0000"},
        {99.0, 3, "99.000"},
        {297.0, 4, "297.0000"},
        {0x1p40, 3, "1099511627776.000"},
        {1e30, 3, "1000000000000000019884624838656.000"},
        {(double)FLT_MAX, 3, "340282346638528859811704183484516925440.000"},
        {-(double)FLT_MAX, 4, "-340282346638528859811704183484516925440.0000"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.v;
        EXPECT_EQ(printf_fixed(c.v, c.decimals), c.text) << "the fixture itself: " << c.v;
    }
    sweep_report r;
    for (double v : {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, (double)FLT_MIN, (double)FLT_TRUE_MIN,
                     0x1p40, -0x1p40, std::nextafter(0x1p40, 0.0), std::nextafter(0x1p40, 1e300),
                     0x1p40 - 0.00005, 0x1p40 - 0.0005, 0x1p53, 0x1p63, 0x1p64, 1e19, 1e20, 0.0005, 0.00005,
                     -0.0005, -0.00005, 0.5, 2.5e-4, 999999.9995, 1e15 + 0.5})
        check_both(v, &r);
    EXPECT_EQ(r.failed, 0) << r.first;
}

// The text and the units of what a VCF record sums: the short numbers from their table slot,
// every other as printf prints it, its digits as one signed integer while an int64_t holds them,
// the largest of the sign beyond (1e30 and FLT_MAX print 31 and 39 digits before the point).
TEST(PutFixed, UnitsOfAnyFiniteFloat)
{
    struct {
        double v;
        int decimals;
        int64_t units;
    } cases[] = {
        {0.25, 3, 250},
        {2.0, 4, 20000},                      // the last slot of the 4-decimal table
        {2.5, 4, 25000},                      // past it
        {0.0, 4, 0},
        {-0.0, 3, 0},                         // -0.000
        {-0.001, 3, -1},                      // a dosage a VCF writes as it prints
        {-2.5, 4, -25000},
        {0x1p40, 3, 1099511627776000},
        {9223372036854774.0, 3, 9223372036854774000},  // 19 digits, below INT64_MAX
        {9223372036854776.0, 3, INT64_MAX},            // 19 digits, above it
        {922337203685477.5, 4, 9223372036854775000},
        {1e15, 4, INT64_MAX},
        {1e30, 3, INT64_MAX},
        {1e30, 4, INT64_MAX},
        {2e30, 4, INT64_MAX},                 // the dosage of 1e30 as P(ALT/ALT)
        {(double)FLT_MAX, 3, INT64_MAX},
        {(double)FLT_MAX, 4, INT64_MAX},
        {-(double)FLT_MAX, 4, -INT64_MAX},
        {3.0 * (double)FLT_MAX, 4, INT64_MAX},  // the dosage of an entry of FLT_MAX, beyond float
        {-1e30, 3, -INT64_MAX},
    };
    for (auto &c : cases) {
        char buf[max_fixed_len + 8];
        int64_t units = 12345;
        char *e = c.decimals == 3 ? put_fixed_units<3>(buf, c.v, &units) : put_fixed_units<4>(buf, c.v, &units);
        EXPECT_EQ(std::string(buf, (size_t)(e - buf)), printf_fixed(c.v, c.decimals) + " ") << c.v;
        EXPECT_EQ(units, c.units) << c.v << " with " << c.decimals << " decimals";
    }
}

TEST(PutFixed, StaysWithinTheLongestText)
{
    // A buffer of max_fixed_len + 1 bytes is enough for any value: the text, and whatever scratch
    // bytes or terminator the formatting leaves after it.
    for (double v : {DBL_MAX, -DBL_MAX, -(double)NAN, 1e300, 0.0, -0.0, 1.5, -123456.789, 0x1p38, 0x1p39 + 0.25})
        for (int d : {3, 4}) {
            char buf[max_fixed_len + 64];
            memset(buf, '#', sizeof buf);
            char *e = put_fixed(buf, v, d);
            EXPECT_LE(e - buf, max_fixed_len) << v;
            for (size_t i = max_fixed_len + 1; i < sizeof buf; i++)
                ASSERT_EQ(buf[i], '#') << v << " with " << d << " decimals, byte " << i;
            EXPECT_EQ(std::string(buf, (size_t)(e - buf)), printf_fixed(v, d));
        }
}

TEST(PutFixed, AroundEveryPrintedStep)
{
    // Each multiple of 10^-d and each midpoint between two of them, as a double and as a float,
    // with its two neighbours on either side: the places where rounding decides a digit.
    // 0 to 20 with 3 decimals, 0 to 10 with 4.
    const int64_t top3 = 20000, top4 = 100000;
    sweep_report r = sweep(top3 + 1 + top4 + 1, [](int64_t i, sweep_report *rep) {
        int d = i <= top3 ? 3 : 4;
        int64_t k = i <= top3 ? i : i - top3 - 1;
        double scale = d == 3 ? 1000.0 : 10000.0;
        for (double x : {(double)k / scale, ((double)k + 0.5) / scale}) {
            double dn = x, up = x;
            float fd = (float)x, fu = (float)x;
            for (int step = 0; step < 3; step++) {
                check_value(dn, d, rep);
                check_value(up, d, rep);
                check_float(fd, fu, (float)k, d, rep);
                check_float(fu, (float)x, -fd, d, rep);
                dn = std::nextafter(dn, -1.0);
                up = std::nextafter(up, 100.0);
                fd = std::nextafter(fd, -1.0f);
                fu = std::nextafter(fu, 100.0f);
            }
            if (k % 7 == 0) {
                check_value(-x, d, rep);
                check_float(-(float)x, (float)x, 0.5f, d, rep);
            }
        }
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(PutFixed, DyadicTiesAndTheirNeighbours)
{
    // i / 2^q holds every exact tie of 3 decimals (odd multiples of 1/16) and of 4 (of 1/32).
    sweep_report r;
    for (int q = 0; q <= 12; q++)
        for (int64_t i = 0; i < (int64_t)20 << q; i++) {
            double x = std::ldexp((double)i, -q);
            check_both(x, &r);
            if (i % 16 == 1)
                check_both(-x, &r);
        }
    // Ties far from zero, where the integer part takes most of the significand.
    for (double base : {0x1p20, 0x1p30, 0x1p39, 1e6, 123456789.0, 0x1p40 - 1})
        for (int i = -40; i <= 40; i++)
            check_both(base + i / 32.0, &r);
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(PutFixed, FloatsFromZeroToTwoWithAStride)
{
    const uint32_t stride = 509;
    sweep_report r = sweep(0x40000000 / stride + 1, [](int64_t i, sweep_report *rep) {
        uint32_t u = (uint32_t)i * stride;
        float v = float_of(u), around = float_of(u * 7 + 3);
        for (int d : {3, 4})
            check_float(u % 2 ? -v : v, around, v, d, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(PutFixed, RandomFloatsWidenedToDouble)
{
    sweep_report r = sweep(2000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(11, i);
        float f;
        if (i % 2) {
            f = float_of((uint32_t)g());  // all exponents, NaN and inf included
        } else {
            // Magnitudes from 2^-24 to 2^44, around where the formatting leaves its exact path.
            int e = g.below(69) - 24;
            f = std::ldexp(1.0f + (float)(g() % (1u << 23)) / (float)(1u << 23), e);
            if (g() % 2)
                f = -f;
        }
        float other = float_of((uint32_t)g());
        for (int d : {3, 4})
            check_float(f, i % 4 ? f * 0.5f : other, i % 3 ? 1.0f - f : other, d, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(PutFixed, RandomDoubles)
{
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(12, i);
        double x;
        if (i % 10 == 0) {
            x = double_of(g());  // half of these print hundreds of digits
        } else {
            x = std::ldexp(1.0 + (double)(g() >> 12) / 0x1p52, g.below(75) - 30);
            if (g() % 2)
                x = -x;
        }
        check_both(x, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(PutFixed, DosagesOfRandomEntries)
{
    std::vector<float> words(10001);
    char w[16];
    for (int k = 0; k <= 10000; k++) {
        snprintf(w, sizeof w, "%d.%04d", k / 10000, k % 10000);
        words[(size_t)k] = strtof(w, nullptr);
    }
    sweep_report r = sweep(1000000, [&](int64_t i, sweep_report *rep) {
        draws g = draws_for(13, i);
        float p0, p1;
        if (i % 2) {
            // Probabilities as the imputation programs print them.
            p0 = words[(size_t)g.below(10001)];
            p1 = words[(size_t)g.below(10001)];
        } else {
            p0 = (float)(g() % (1u << 24)) / (float)(1u << 24);
            p1 = (float)(g() % (1u << 24)) / (float)(1u << 24);
        }
        check_both(dosage(p0, p1), rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(WriteEntry, ShortEntriesAndTheEdgesOfTheirPath)
{
    // Entries whose numbers all print as one digit, the point and the decimals are written from
    // tables; which ones qualify, and that both kinds print as printf does.
    const float below = std::nextafter(0x1p-24f, 0.0f), after_tiny = std::nextafter(0x1p-24f, 1.0f),
                two_up = std::nextafter(2.0f, 3.0f);
    struct {
        float e[3];
        bool short3, short4;
    } cases[] = {
        {{0.2f, 0.5f, 0.3f}, true, true},
        {{1, 0, 0}, true, true},                    // dosage 2: the last slot of the 4-decimal table
        {{0, 0, 1}, true, true},
        {{0x1p-24f, 0.5f, 0}, true, true},          // the smallest number the path takes
        {{below, 0.5f, 0}, false, false},           // 2·p0 + p1 might not be exact in double
        {{0.5f, below, 0}, false, false},
        {{0.5f, 0.25f, below}, false, false},       // p2 too, though it is not summed
        {{-0.0f, 0.5f, 0.5f}, false, false},        // prints -0.000
        {{0.5f, -0.001f, 0.5f}, false, false},
        {{0, 2.0001f, 0}, true, false},             // past 2.0000, where the 4-decimal table ends
        {{0, two_up, 0}, true, true},               // the float above 2 still prints 2.0000
        {{2.0f, 0.0f, 2.0f}, true, false},          // dosage 4
        {{4.5f, 0, 0}, true, false},                // dosage 9: one digit with 3 decimals
        {{9.9994f, 0, 0}, false, false},            // dosage beyond 10
        {{0, 9.9994f, 0}, true, false},             // 9.999 with 3 decimals, 9.9994 with 4
        {{0, 9.99951f, 0}, false, false},           // rounds up to 10.000
        {{99, 0, 0}, false, false},
        {{0, 0, NAN}, false, false},
        {{0, INFINITY, 0}, false, false},
        {{1e30f, 0, 0}, false, false},
        {{0x1.0624dcp-12f, 0.5f, 0.5f}, true, true},  // the dosage rounded to double, not float
        {{1.0f / 3, 1.0f / 3, 1.0f / 3}, true, true},
        {{after_tiny, 1.5f, 0}, false, false},      // dosage with 47 significant bits: ·10^D may round
    };
    sweep_report r;
    for (auto &c : cases)
        for (int d : {3, 4}) {
            char prob[64], dose[64];
            bool got = d == 3 ? put_entry_short<3>(prob, dose, c.e[0], c.e[1], c.e[2])
                              : put_entry_short<4>(prob, dose, c.e[0], c.e[1], c.e[2]);
            EXPECT_EQ(got, d == 3 ? c.short3 : c.short4) << c.e[0] << " " << c.e[1] << " " << c.e[2] << ", " << d;
            check_entry(c.e, d, &r);
        }
    EXPECT_EQ(r.failed, 0) << r.first;
}

// Four entries at once take the same ones as one at a time, wherever among the four the entry in
// question stands, and write the same bytes.
TEST(WriteEntry, FourShortEntriesTakeTheSameOnes)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2: entries are written one at a time";
    const float below = std::nextafter(0x1p-24f, 0.0f), after_tiny = std::nextafter(0x1p-24f, 1.0f);
    const float cases[][3] = {
        {0.2f, 0.5f, 0.3f},   {1, 0, 0},          {0x1p-24f, 0.5f, 0}, {below, 0.5f, 0},     {0.5f, 0.25f, below},
        {-0.0f, 0.5f, 0.5f},  {0.5f, -0.001f, 0}, {0, 2.0001f, 0},     {2.0f, 0.0f, 2.0f},   {0, 9.99951f, 0},
        {99, 0, 0},           {0, 0, NAN},        {0, INFINITY, 0},    {0x1.0624dcp-12f, 0.5f, 0.5f},
        {after_tiny, 1.5f, 0}, {0.9999f, 0.0001f, 0}, {0.0005f, 0.0015f, 0.998f},
    };
    const float plain[3] = {0.123f, 0.0005f, 0.8765f};
    for (auto &c : cases)
        for (int place = 0; place < 4; place++) {
            float four[12];
            for (int k = 0; k < 4; k++)
                std::copy(k == place ? c : plain, (k == place ? c : plain) + 3, four + 3 * k);
            for (int d : {3, 4}) {
                char prob[4 * 21 + 8], dose[4 * 7 + 8], want_prob[sizeof prob], want_dose[sizeof dose];
                bool one_by_one = true;
                for (int k = 0; k < 4; k++) {
                    const float *e = four + 3 * k;
                    one_by_one &= d == 3 ? put_entry_short<3>(want_prob + 3 * 6 * k, want_dose + 6 * k, e[0], e[1], e[2])
                                         : put_entry_short<4>(want_prob + 3 * 7 * k, want_dose + 7 * k, e[0], e[1], e[2]);
                }
                bool got = d == 3 ? put_four_short<3>(prob, dose, four) : put_four_short<4>(prob, dose, four);
                SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2] << " in place " << place << ", " << d);
                ASSERT_EQ(got, one_by_one);
                if (got) {
                    EXPECT_EQ(std::string(prob, 4 * 3 * (d + 3)), std::string(want_prob, 4 * 3 * (d + 3)));
                    EXPECT_EQ(std::string(dose, 4 * (d + 3)), std::string(want_dose, 4 * (d + 3)));
                }
            }
        }
}

TEST(WriteEntry, DosagesAtTheEdgesAgainstPrintf)
{
    // Pairs p0, p1 where the dosage's digits are decided: near 2^-24, near ties of the last digit
    // (dyadic ones exactly), near 1 and 2, and printed probabilities with their float neighbours.
    std::vector<float> edge;
    for (float x : {0x1p-24f, 0x1p-23f, 0x1p-20f, 0.5f, 1.0f, 2.0f, 0.0625f, 0.03125f, 0.00005f, 0.99995f, 0.4999f})
        for (int k = -3; k <= 3; k++) {
            float y = x;
            for (int s = 0; s < (k < 0 ? -k : k); s++)
                y = std::nextafter(y, k < 0 ? 0.0f : 3.0f);
            edge.push_back(y);
        }
    for (int q = 4; q <= 12; q++)
        for (int i = 1; i < 32; i += 3)
            edge.push_back(std::ldexp((float)i, -q));
    sweep_report r = sweep((int64_t)edge.size() * (int64_t)edge.size() + 400000, [&](int64_t i, sweep_report *rep) {
        float p0, p1;
        int64_t n = (int64_t)edge.size();
        if (i < n * n) {
            p0 = edge[(size_t)(i / n)];
            p1 = edge[(size_t)(i % n)];
        } else {
            draws g = draws_for(14, i);
            p0 = (float)g.below(10001) / (g.below(2) ? 10000.0f : 1000.0f);
            p1 = std::nextafter(p0 * 0.5f, g.below(2) ? 0.0f : 1.0f);
        }
        const float e[] = {p0, p1, 0.25f};
        check_entry(e, 3, rep);
        check_entry(e, 4, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(Dosage, RoundedOnceToDoubleNeverToFloat)
{
    // p0 is the float just below 0.00025, 0.000249999982771...; 2·p0 + p1 is 0.50049999996554...,
    // printed 0.500, while the same sum rounded to float, 0.50050002336502075, would print 0.501.
    float p0 = 0x1.0624dcp-12f, p1 = 0.5f;
    EXPECT_EQ(bits_of(p0), 0x3983126eu);
    EXPECT_EQ(fixed(dosage(p0, p1), 3), "0.500");
    EXPECT_EQ(fixed((double)(float)(2.0 * p0 + p1), 3), "0.501");
    EXPECT_EQ(dosage(0x1p-30f, 1.0f), 1.0 + 0x1p-29);
    EXPECT_EQ(dosage(0.2f, 0.5f), 2.0 * (double)0.2f + (double)0.5f);
    EXPECT_EQ(dosage(99.0f, 99.0f), 297.0);
    EXPECT_EQ(dosage(FLT_MAX, FLT_MAX), 3.0 * (double)FLT_MAX);  // beyond float, not beyond double
    EXPECT_EQ(dosage(FLT_MAX, 0.0f), 2.0 * (double)FLT_MAX);
}

}  // namespace

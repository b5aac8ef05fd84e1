// Fixed-point numbers, digit for digit as printf("%.3f") and printf("%.4f") print them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cpu.h"
#include "core/precision.h"

#include <immintrin.h>

// Longest text put_fixed writes, for any double and 3 or 4 decimals.
constexpr int max_fixed_len = 330;

// The dosage 2·p0 + p1, evaluated in extended precision and rounded once, to double.
inline double dosage(float p0, float p1) { return (double)(2.0L * p0 + (long double)p1); }

namespace format_detail {

// The fraction of a rounded value as text: ".ddd" for 3 decimals, ".dddd" for 4.
template <int D> struct fraction_table {
    char text[D == 3 ? 1000 : 10000][D == 3 ? 4 : 8];
};

template <int D> constexpr fraction_table<D> make_fractions()
{
    fraction_table<D> t{};
    constexpr int n = D == 3 ? 1000 : 10000;
    for (int i = 0; i < n; i++) {
        t.text[i][0] = '.';
        int v = i;
        for (int k = D; k >= 1; k--) {
            t.text[i][k] = (char)('0' + v % 10);
            v /= 10;
        }
    }
    return t;
}

template <int D> inline constexpr fraction_table<D> fractions = make_fractions<D>();

// Short numbers followed by a space, 8 bytes a slot: "w.ddd " for n / 10^3, n = 0 to 9999, and
// "w.dddd " for n / 10^4, n = 0 to 20000 (probabilities and dosages lie between 0 and 2). A slot
// is copied whole: the bytes past the space are overwritten by what follows.
template <int D> struct spaced_table {
    static constexpr int size = D == 3 ? 10000 : 20001;
    char text[size][8];
};

template <int D> constexpr spaced_table<D> make_spaced()
{
    spaced_table<D> t{};
    constexpr int unit = D == 3 ? 1000 : 10000;
    for (int n = 0; n < spaced_table<D>::size; n++) {
        char *s = t.text[n];
        int frac = n % unit;
        s[0] = (char)('0' + n / unit);
        s[1] = '.';
        for (int k = D + 1; k >= 2; k--) {
            s[k] = (char)('0' + frac % 10);
            frac /= 10;
        }
        s[D + 2] = ' ';
    }
    return t;
}

template <int D> inline constexpr spaced_table<D> spaced = make_spaced<D>();

// printf prints the exact value of a number rounded to the decimals, ties to even; when a·10^D is
// exact, rounding that product half to even gives the same digits. A double whose low 11
// significand bits are clear has at most 42 significant bits, so a·10^4 (10^4 = 2^4·625, 625 <
// 2^10) fits in double's 53; floats widened to double always qualify. For a below 2^38 the
// product is below 2^52, where adding and subtracting 2^52 leaves no fraction bits: the product
// rounded half to even. Sets *n to that for a not negative and true, or false for any a it cannot.
template <int D> [[gnu::always_inline]] inline bool scaled_exactly(double a, uint64_t *n)
{
    uint64_t bits;
    memcpy(&bits, &a, 8);
    if (!(a < 0x1p38) || (bits & 0x7FF) != 0)
        return false;
    double y = a * (D == 3 ? 1000.0 : 10000.0);
    *n = (uint64_t)(int64_t)((y + 0x1p52) - 0x1p52);
    return true;
}

// The four values of lo and hi times 10^D rounded half to even as scaled_exactly rounds them, as
// 32-bit integers, right where the products are exact; NaN, infinities and magnitudes past 2^31
// give INT32_MIN.
template <int D> [[gnu::always_inline]] inline __m128i rounded_scaled4(__m128d lo, __m128d hi)
{
    const __m128d scale = _mm_set1_pd(D == 3 ? 1000.0 : 10000.0), big = _mm_set1_pd(0x1p52);
    lo = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(lo, scale), big), big);
    hi = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(hi, scale), big), big);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

// rounded_scaled4 for the four values of one register.
template <int D> __attribute__((target("avx2"))) inline __m128i rounded_scaled4_avx2(__m256d x)
{
    const __m256d scale = _mm256_set1_pd(D == 3 ? 1000.0 : 10000.0), big = _mm256_set1_pd(0x1p52);
    return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, scale), big), big));
}

// Writes the rounded value n / 10^D, n < 2^54, with the sign given.
template <int D> [[gnu::always_inline]] inline char *put_scaled(char *out, uint64_t n, bool negative)
{
    *out = '-';
    out += negative;
    constexpr uint64_t unit = D == 3 ? 1000 : 10000;
    uint64_t whole = n / unit, frac = n % unit;
    if (whole < 10) [[likely]] {
        *out++ = (char)('0' + whole);
    } else {
        char tmp[20];
        char *p = tmp + sizeof tmp;
        do {
            *--p = (char)('0' + whole % 10);
            whole /= 10;
        } while (whole);
        size_t len = (size_t)(tmp + sizeof tmp - p);
        memcpy(out, p, len);
        out += len;
    }
    // Copies a whole table slot; the bytes past the fraction are overwritten by what follows.
    memcpy(out, fractions<D>.text[frac], D == 3 ? 4 : 8);
    return out + D + 1;
}

}  // namespace format_detail

// put_fixed_d for the numbers that it cannot scale exactly (also right for any other).
char *put_fixed_slow(char *out, double v, int decimals);

// Writes v, any double, as printf with D decimals (3 or 4) would; returns the end.
template <int D> [[gnu::always_inline]] inline char *put_fixed_d(char *out, double v)
{
    uint64_t n;
    if (!format_detail::scaled_exactly<D>(std::fabs(v), &n))
        return put_fixed_slow(out, v, D);
    return format_detail::put_scaled<D>(out, n, std::signbit(v));
}

// put_fixed_d with the decimals, 3 or 4, chosen at run time.
inline char *put_fixed(char *out, double v, int decimals)
{
    return decimals == 3 ? put_fixed_d<3>(out, v) : put_fixed_d<4>(out, v);
}

// put_fixed_units for the numbers that are not short (also right for any other).
char *put_fixed_units_slow(char *out, double v, int decimals, int64_t *units);

// put_fixed_d followed by a space, and *units the number as written in units of its last decimal
// (its digits as one integer, with its sign): what a record's INFO sums, exactly. Digits past
// what an int64_t holds (19 and more, 1e30 say) give INT64_MAX or -INT64_MAX: no entry that
// large is written to a VCF, but its text is made before it is refused.
template <int D> [[gnu::always_inline]] inline char *put_fixed_units(char *out, double v, int64_t *units)
{
    uint64_t n;
    if (!std::signbit(v) && format_detail::scaled_exactly<D>(v, &n) && n < format_detail::spaced_table<D>::size)
        [[likely]] {
        memcpy(out, format_detail::spaced<D>.text[n], 8);
        *units = (int64_t)n;
        return out + D + 3;
    }
    return put_fixed_units_slow(out, v, D, units);
}

// put_fixed_d followed by a space; the short numbers, not negative and in the table, are one copy
// of its slot (up to 8 bytes written).
template <int D> [[gnu::always_inline]] inline char *put_fixed_spaced(char *out, double v)
{
    uint64_t n;
    if (!std::signbit(v) && format_detail::scaled_exactly<D>(v, &n) && n < format_detail::spaced_table<D>::size)
        [[likely]] {
        memcpy(out, format_detail::spaced<D>.text[n], 8);
        return out + D + 3;
    }
    out = put_fixed_d<D>(out, v);
    *out++ = ' ';
    return out;
}

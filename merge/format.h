// Fixed-point numbers, digit for digit as printf prints them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/precision.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

// Longest text put_fixed writes, for any double and 3 or 4 decimals.
constexpr int max_fixed_len = 330;

// Writes v as printf("%.3f") or printf("%.4f") would (decimals 3 or 4); returns the end.
char *put_fixed(char *out, double v, int decimals);

// put_fixed for any v, through snprintf.
char *put_fixed_slow(char *out, double v, int decimals);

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
// "w.dddd " for n / 10^4, n = 0 to 20000 (probabilities and dosages lie between 0 and 2).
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

// Writes n / 10^D and a space for n < 10^(D+1): mostly one copy of a table slot (the bytes past
// the space are overwritten by what follows).
template <int D> [[gnu::always_inline]] inline char *put_short_spaced(char *out, uint32_t n)
{
    if (D == 3 || n < (uint32_t)spaced_table<D>::size) [[likely]] {
        memcpy(out, spaced<D>.text[n], 8);
        return out + D + 3;
    }
    *out = (char)('0' + n / 10000);
    memcpy(out + 1, fractions<4>.text[n % 10000], 8);
    out[6] = ' ';
    return out + 7;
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

#ifdef __SSE2__
// The four values of lo and hi times 10^D, each rounded half to even, as 32-bit integers: exact
// where the products are (see put_fixed_d); NaN, infinities and magnitudes past 2^31 give INT32_MIN.
template <int D> [[gnu::always_inline]] inline __m128i rounded_scaled4(__m128d lo, __m128d hi)
{
    const __m128d scale = _mm_set1_pd(D == 3 ? 1000.0 : 10000.0), big = _mm_set1_pd(0x1p52);
    lo = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(lo, scale), big), big);
    hi = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(hi, scale), big), big);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}
#endif

}  // namespace format_detail

// put_fixed with the decimals fixed at compile time.
template <int D> [[gnu::always_inline]] inline char *put_fixed_d(char *out, double v)
{
    // printf prints the exact value of v rounded to the decimals, ties to even. When v·10^d is
    // exact, rounding that product half to even gives the same digits. A double whose low 11
    // significand bits are clear has at most 42 significant bits, so v·10^4 (10^4 < 2^14, with
    // its factor 2^4 free) fits in double's 53 bits; floats widened to double always qualify.
    double a = std::fabs(v);
    uint64_t bits;
    memcpy(&bits, &a, 8);
    if (!(a < 0x1p38) || (bits & 0x7FF) != 0)
        return put_fixed_slow(out, v, D);
    double y = a * (D == 3 ? 1000.0 : 10000.0);
    // y < 2^52: adding 2^52 leaves no fraction bits, so the sum is y rounded half to even.
    double r = (y + 0x1p52) - 0x1p52;
    return format_detail::put_scaled<D>(out, (uint64_t)(int64_t)r, std::signbit(v));
}

inline char *put_fixed(char *out, double v, int decimals)
{
    return decimals == 3 ? put_fixed_d<3>(out, v) : put_fixed_d<4>(out, v);
}

// put_fixed_d followed by a space.
template <int D> [[gnu::always_inline]] inline char *put_fixed_spaced(char *out, double v)
{
    // Non-negative values below 10 print as one digit, the point and the decimals: a table slot.
    constexpr double scale = D == 3 ? 1000.0 : 10000.0;
    constexpr uint32_t limit = D == 3 ? 10000 : 100000;
    uint64_t bits;
    memcpy(&bits, &v, 8);
    if (v >= 0 && v < 10 && (bits & 0x7FF) == 0 && !(bits >> 63)) [[likely]] {
        double r = (v * scale + 0x1p52) - 0x1p52;  // exact product, rounded half to even as above
        uint32_t n = (uint32_t)r;
        if (n < limit) [[likely]]
            return format_detail::put_short_spaced<D>(out, n);
    }
    out = put_fixed_d<D>(out, v);
    *out++ = ' ';
    return out;
}

// Writes e[0], e[1] and e[2] each as put_fixed_spaced does; needs 3 * (max_fixed_len + 1) + 2 bytes.
template <int D> [[gnu::always_inline]] inline char *put_three_spaced(char *out, const float *e)
{
#ifdef __SSE2__
    // The three products and their rounding side by side; one test sends anything but
    // non-negative values that print with one whole digit to the general path.
    __m128 f = _mm_setr_ps(e[0], e[1], e[2], 0.0f);
    __m128i n = format_detail::rounded_scaled4<D>(_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f)));
    // INT32_MIN (NaN, infinities, magnitudes past 2^31) is caught as negative.
    __m128i out_of_range = _mm_or_si128(_mm_cmpgt_epi32(n, _mm_set1_epi32(D == 3 ? 9999 : 99999)),
                                        _mm_cmplt_epi32(n, _mm_setzero_si128()));
    if (!(_mm_movemask_ps(f) & 7) && !(_mm_movemask_epi8(out_of_range) & 0xFFF)) [[likely]] {
        alignas(16) uint32_t k[4];
        _mm_store_si128((__m128i *)k, n);
        out = format_detail::put_short_spaced<D>(out, k[0]);
        out = format_detail::put_short_spaced<D>(out, k[1]);
        return format_detail::put_short_spaced<D>(out, k[2]);
    }
#endif
    for (int i = 0; i < 3; i++)
        out = put_fixed_spaced<D>(out, (double)e[i]);
    return out;
}

#ifdef __SSE2__
// put_entry_short for the entry in the first three lanes of f, its fourth lane +0.
template <int D> [[gnu::always_inline]] inline bool put_entry_short_v(char *prob, char *dose, __m128 f)
{
    // Every number +0 or at least 2^-24, so that 2·p0 and p1 (both below 2 once the range test
    // has passed) are multiples of 2^-47 below 8: their sum is exact in double, the value that
    // extended precision rounds to double. Signs, NaN and tiny numbers go the general way.
    __m128 usual = _mm_or_ps(_mm_cmpge_ps(f, _mm_set1_ps(0x1p-24f)), _mm_cmpeq_ps(f, _mm_setzero_ps()));
    if ((_mm_movemask_ps(usual) & ~_mm_movemask_ps(f)) != 15)
        return false;
    __m128d lo = _mm_cvtps_pd(f), third = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    __m128d dosage = _mm_add_sd(_mm_add_sd(lo, lo), _mm_unpackhi_pd(lo, lo));
    __m128d hi = _mm_unpacklo_pd(third, dosage);
    // Products with 10^D exact: floats always; the dosage when its low 11 significand bits are clear.
    __m128i n = format_detail::rounded_scaled4<D>(lo, hi);
    // Beyond the table, or past 2^31 (INT32_MIN), or an inexact dosage product.
    __m128i bad = _mm_or_si128(_mm_cmpgt_epi32(n, _mm_set1_epi32(format_detail::spaced_table<D>::size - 1)),
                               _mm_cmplt_epi32(n, _mm_setzero_si128()));
    __m128i low_bits = _mm_and_si128(_mm_castpd_si128(hi), _mm_setr_epi32(0, 0, 0x7FF, 0));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(low_bits, _mm_setzero_si128()));
    if (_mm_movemask_epi8(bad))
        return false;
    const auto &t = format_detail::spaced<D>.text;
    uint64_t first = (uint64_t)_mm_cvtsi128_si64(n), second = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(n, n));
    memcpy(prob, t[(uint32_t)first], 8);
    memcpy(prob + D + 3, t[first >> 32], 8);
    memcpy(prob + 2 * (D + 3), t[(uint32_t)second], 8);
    memcpy(dose, t[second >> 32], 8);
    return true;
}

namespace format_detail {

// x times 10^D rounded half to even, as rounded_scaled4 rounds it, four at a time.
template <int D> __attribute__((target("avx2"))) inline __m128i rounded_scaled4_avx2(__m256d x)
{
    const __m256d scale = _mm256_set1_pd(D == 3 ? 1000.0 : 10000.0), big = _mm256_set1_pd(0x1p52);
    return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, scale), big), big));
}

}  // namespace format_detail

// put_entry_short_v for four entries at once, v[k] holding entry k as f does there, written one
// after the other. Their twelve probabilities and four dosages are rounded side by side, which one
// entry at a time leaves as a chain of dependent steps. False, writing nothing that counts, unless
// all four are short. Needs AVX2.
template <int D> __attribute__((target("avx2"))) inline bool put_four_short_v(char *prob, char *dose, __m128 v[4])
{
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);  // v[i]: p_i of the four entries
    const __m128 tiny = _mm_set1_ps(0x1p-24f), zero = _mm_setzero_ps();
    __m128 usual = _mm_castsi128_ps(_mm_set1_epi32(-1)), signs = zero;
    for (int i = 0; i < 3; i++) {
        usual = _mm_and_ps(usual, _mm_or_ps(_mm_cmpge_ps(v[i], tiny), _mm_cmpeq_ps(v[i], zero)));
        signs = _mm_or_ps(signs, v[i]);
    }
    if ((_mm_movemask_ps(usual) & ~_mm_movemask_ps(signs)) != 15)
        return false;
    __m256d p0 = _mm256_cvtps_pd(v[0]), p1 = _mm256_cvtps_pd(v[1]), p2 = _mm256_cvtps_pd(v[2]);
    __m256d dosage = _mm256_add_pd(_mm256_add_pd(p0, p0), p1);  // exact, as put_entry_short_v says
    alignas(16) uint32_t n[4][4];
    const __m128i r[4] = {format_detail::rounded_scaled4_avx2<D>(p0), format_detail::rounded_scaled4_avx2<D>(p1),
                          format_detail::rounded_scaled4_avx2<D>(p2), format_detail::rounded_scaled4_avx2<D>(dosage)};
    const __m128i last = _mm_set1_epi32(format_detail::spaced_table<D>::size - 1);
    __m128i bad = _mm_setzero_si128();
    for (int i = 0; i < 4; i++) {
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi32(r[i], last), _mm_cmplt_epi32(r[i], _mm_setzero_si128())));
        _mm_store_si128((__m128i *)n[i], r[i]);
    }
    // The dosage's product with 10^D is exact when its low 11 significand bits are clear.
    __m256i low_bits = _mm256_and_si256(_mm256_castpd_si256(dosage), _mm256_set1_epi64x(0x7FF));
    if (_mm_movemask_epi8(bad) | _mm256_movemask_epi8(_mm256_cmpgt_epi64(low_bits, _mm256_setzero_si256())))
        return false;
    // In address order: each slot's spill is overwritten by the slot after it.
    const auto &t = format_detail::spaced<D>.text;
    for (int k = 0; k < 4; k++) {
        char *q = prob + k * 3 * (D + 3);
        memcpy(q, t[n[0][k]], 8);
        memcpy(q + D + 3, t[n[1][k]], 8);
        memcpy(q + 2 * (D + 3), t[n[2][k]], 8);
        memcpy(dose + k * (D + 3), t[n[3][k]], 8);
    }
    return true;
}
#endif

// put_four_short_v for the four entries at e (twelve floats); false, writing nothing that counts,
// without AVX2.
template <int D> inline bool put_four_short(char *prob, char *dose, const float *e)
{
#ifdef __SSE2__
    if (__builtin_cpu_supports("avx2")) {
        __m128 v[4];
        for (int k = 0; k < 4; k++)
            v[k] = _mm_setr_ps(e[3 * k], e[3 * k + 1], e[3 * k + 2], 0.0f);
        return put_four_short_v<D>(prob, dose, v);
    }
#endif
    (void)prob, (void)dose, (void)e;
    return false;
}

// The entry (p0, p1, p2) as write_entry writes it, when all of it is short: to prob its three
// probabilities, each followed by a space, 3·(D + 3) bytes; to dose its dosage 2·p0 + p1 and a
// space, D + 3 bytes. Each slot written may spill up to 8 bytes. False, writing nothing that
// counts, for anything else.
template <int D> [[gnu::always_inline]] inline bool put_entry_short(char *prob, char *dose, float p0, float p1, float p2)
{
#ifdef __SSE2__
    return put_entry_short_v<D>(prob, dose, _mm_setr_ps(p0, p1, p2, 0.0f));
#else
    (void)prob, (void)dose, (void)p0, (void)p1, (void)p2;
    return false;
#endif
}

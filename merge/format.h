// Fixed-point numbers, digit for digit as printf prints them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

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

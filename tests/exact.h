// Binary arithmetic done exactly, in integers, and rounded only where asked: to the 64-bit
// significand of extended precision after each operation, to single precision where a value is
// stored. A reference for the tool's numbers that does not use long double at all, so that it
// cannot share a fault with the code it checks, nor depend on the machine's long double.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace exact {

// Room for every exact intermediate the tests form: sums of squares of floats from 2^-149 to
// 2^128 rounded to 64 bits span well under 500 bits.
constexpr int limbs = 12;
using magnitude = std::array<uint64_t, limbs>;  // little-endian

// A value of IEEE arithmetic, held exactly: (-1)^neg · m · 2^exp when finite (zero when m is 0),
// else an infinity or a NaN.
struct num {
    enum kind_t { finite, infinite, nan } kind = finite;
    bool neg = false;
    magnitude m{};
    int exp = 0;
};

inline int bit_length(const magnitude &m)
{
    for (int i = limbs - 1; i >= 0; i--)
        if (m[(size_t)i])
            return 64 * i + 64 - __builtin_clzll(m[(size_t)i]);
    return 0;
}

inline bool is_zero(const magnitude &m) { return bit_length(m) == 0; }

inline bool bit(const magnitude &m, int i) { return i >= 0 && i < 64 * limbs && (m[(size_t)(i / 64)] >> (i % 64) & 1); }

// Any bit set below bit i.
inline bool any_below(const magnitude &m, int i)
{
    for (int k = 0; k < i && k < 64 * limbs; k++)
        if (bit(m, k))
            return true;
    return false;
}

// The test's numbers never need more room; should one, the test stops rather than err silently.
inline void need(bool room)
{
    if (!room)
        abort();
}

inline magnitude shifted_left(const magnitude &m, int k)
{
    need(k >= 0 && bit_length(m) + k <= 64 * limbs);
    magnitude r{};
    int w = k / 64, b = k % 64;
    for (int i = limbs - 1; i >= w; i--) {
        uint64_t v = m[(size_t)(i - w)] << b;
        if (b && i - w - 1 >= 0)
            v |= m[(size_t)(i - w - 1)] >> (64 - b);
        r[(size_t)i] = v;
    }
    return r;
}

inline magnitude shifted_right(const magnitude &m, int k)
{
    magnitude r{};
    int w = k / 64, b = k % 64;
    for (int i = 0; i + w < limbs; i++) {
        uint64_t v = m[(size_t)(i + w)] >> b;
        if (b && i + w + 1 < limbs)
            v |= m[(size_t)(i + w + 1)] << (64 - b);
        r[(size_t)i] = v;
    }
    return r;
}

inline int compare(const magnitude &a, const magnitude &b)
{
    for (int i = limbs - 1; i >= 0; i--)
        if (a[(size_t)i] != b[(size_t)i])
            return a[(size_t)i] < b[(size_t)i] ? -1 : 1;
    return 0;
}

inline magnitude plus(const magnitude &a, const magnitude &b)
{
    magnitude r{};
    unsigned __int128 carry = 0;
    for (int i = 0; i < limbs; i++) {
        carry += (unsigned __int128)a[(size_t)i] + b[(size_t)i];
        r[(size_t)i] = (uint64_t)carry;
        carry >>= 64;
    }
    need(carry == 0);
    return r;
}

// a - b for a >= b.
inline magnitude minus(const magnitude &a, const magnitude &b)
{
    magnitude r{};
    uint64_t borrow = 0;
    for (int i = 0; i < limbs; i++) {
        uint64_t x = a[(size_t)i], y = b[(size_t)i];
        r[(size_t)i] = x - y - borrow;
        borrow = (x < y) || (x == y && borrow) ? 1 : 0;
    }
    return r;
}

inline magnitude times(const magnitude &a, const magnitude &b)
{
    need(bit_length(a) + bit_length(b) <= 64 * limbs);
    magnitude r{};
    for (int i = 0; i < limbs; i++) {
        if (!a[(size_t)i])
            continue;
        unsigned __int128 carry = 0;
        for (int j = 0; i + j < limbs; j++) {
            carry += (unsigned __int128)a[(size_t)i] * b[(size_t)j] + r[(size_t)(i + j)];
            r[(size_t)(i + j)] = (uint64_t)carry;
            carry >>= 64;
        }
    }
    return r;
}

inline num nan_num() { return num{num::nan, false, {}, 0}; }
inline num infinity(bool neg) { return num{num::infinite, neg, {}, 0}; }

inline num of_float(float f)
{
    if (std::isnan(f))
        return nan_num();
    if (std::isinf(f))
        return infinity(f < 0);
    uint32_t u;
    memcpy(&u, &f, 4);
    num x;
    x.neg = u >> 31;
    uint32_t e = u >> 23 & 0xff, frac = u & 0x7fffff;
    x.m[0] = e ? frac | 1u << 23 : frac;
    x.exp = e ? (int)e - 150 : -149;
    return x;
}

inline num of_int(int64_t v)
{
    num x;
    x.neg = v < 0;
    x.m[0] = (uint64_t)(v < 0 ? -v : v);
    return x;
}

// x rounded to nearest, ties to even, with p significant bits, no bit below 2^min_exp (the
// subnormals), and infinity beyond the largest finite value, whose leading bit is 2^max_lead.
inline num rounded(num x, int p, int min_exp, int max_lead)
{
    if (x.kind != num::finite || is_zero(x.m))
        return x;
    int lead = x.exp + bit_length(x.m) - 1;
    int keep_from = std::max(lead - (p - 1), min_exp);
    if (keep_from > x.exp) {
        int drop = keep_from - x.exp;
        bool half = bit(x.m, drop - 1), rest = any_below(x.m, drop - 1);
        x.m = shifted_right(x.m, drop);
        x.exp = keep_from;
        if (half && (rest || (x.m[0] & 1))) {
            magnitude one{};
            one[0] = 1;
            x.m = plus(x.m, one);
            if (bit_length(x.m) > p) {  // rounded up to 2^p: the same value with p bits
                x.m = shifted_right(x.m, 1);
                x.exp++;
            }
        }
    }
    if (!is_zero(x.m) && x.exp + bit_length(x.m) - 1 > max_lead)
        return infinity(x.neg);
    return x;
}

// To the x87 extended format: a 64-bit significand, exponents down to 2^-16445.
inline num extended(const num &x) { return rounded(x, 64, -16445, 16383); }

// To single precision.
inline num single(const num &x) { return rounded(x, 24, -149, 127); }

inline num negated(num x)
{
    x.neg = !x.neg;
    return x;
}

inline num add(const num &a, const num &b)
{
    if (a.kind == num::nan || b.kind == num::nan)
        return nan_num();
    if (a.kind == num::infinite || b.kind == num::infinite) {
        if (a.kind == num::infinite && b.kind == num::infinite && a.neg != b.neg)
            return nan_num();
        return a.kind == num::infinite ? a : b;
    }
    if (is_zero(a.m) && is_zero(b.m))
        return num{num::finite, a.neg && b.neg, {}, 0};
    if (is_zero(a.m))
        return b;
    if (is_zero(b.m))
        return a;
    int e = std::min(a.exp, b.exp);
    magnitude ma = shifted_left(a.m, a.exp - e), mb = shifted_left(b.m, b.exp - e);
    num r;
    r.exp = e;
    if (a.neg == b.neg) {
        r.m = plus(ma, mb);
        r.neg = a.neg;
    } else {
        int c = compare(ma, mb);
        r.m = c >= 0 ? minus(ma, mb) : minus(mb, ma);
        r.neg = c > 0 ? a.neg : c < 0 ? b.neg : false;  // an exact zero is +0
    }
    return r;
}

inline num sub(const num &a, const num &b) { return add(a, negated(b)); }

inline num mul(const num &a, const num &b)
{
    if (a.kind == num::nan || b.kind == num::nan)
        return nan_num();
    bool neg = a.neg != b.neg;
    if (a.kind == num::infinite || b.kind == num::infinite) {
        if ((a.kind == num::finite && is_zero(a.m)) || (b.kind == num::finite && is_zero(b.m)))
            return nan_num();
        return infinity(neg);
    }
    return num{num::finite, neg, times(a.m, b.m), a.exp + b.exp};
}

inline num half(num x)
{
    if (x.kind == num::finite)
        x.exp--;
    return x;
}

// a > b as IEEE compares them: never for a NaN; -0 equals +0.
inline bool greater(const num &a, const num &b)
{
    if (a.kind == num::nan || b.kind == num::nan)
        return false;
    num d = sub(a, b);
    if (d.kind == num::infinite)
        return !d.neg;
    if (d.kind == num::nan)
        return false;  // equal infinities
    return !is_zero(d.m) && !d.neg;
}

// The float a single() value is.
inline float to_float(const num &x)
{
    if (x.kind == num::nan)
        return NAN;
    if (x.kind == num::infinite)
        return x.neg ? -INFINITY : INFINITY;
    need(bit_length(x.m) <= 24);
    double v = std::ldexp((double)x.m[0], x.exp);  // exact: 24 bits, within double's range
    return (float)(x.neg ? -v : v);
}

}  // namespace exact

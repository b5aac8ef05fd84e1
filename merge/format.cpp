#include "merge/format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct digit_pairs {
    char d[200];
};

constexpr digit_pairs make_pairs()
{
    digit_pairs p{};
    for (int i = 0; i < 100; i++) {
        p.d[2 * i] = (char)('0' + i / 10);
        p.d[2 * i + 1] = (char)('0' + i % 10);
    }
    return p;
}

constexpr digit_pairs pairs = make_pairs();

// Writes n in decimal without leading zeros (0 as "0").
char *put_uint(char *out, uint64_t n)
{
    char tmp[24];
    char *p = tmp + sizeof tmp;
    while (n >= 100) {
        p -= 2;
        memcpy(p, pairs.d + 2 * (n % 100), 2);
        n /= 100;
    }
    if (n >= 10) {
        p -= 2;
        memcpy(p, pairs.d + 2 * n, 2);
    } else {
        *--p = (char)('0' + n);
    }
    size_t len = (size_t)(tmp + sizeof tmp - p);
    memcpy(out, p, len);
    return out + len;
}

}  // namespace

char *put_fixed(char *out, double v, int decimals)
{
    // |v| < 2^40 keeps v·10^4 exact in long double (53 + 10 bits of significand) and its rounded
    // integer within 64 bits; an exact product rounded half to even is what printf prints.
    double a = std::fabs(v);
    if (!(a < 0x1p40)) {
        int n = snprintf(out, (size_t)max_fixed_len + 1, decimals == 3 ? "%.3f" : "%.4f", v);
        return out + n;
    }
    long double scaled = (long double)a * (decimals == 3 ? 1000.0L : 10000.0L);
    // Adding 2^63 leaves no fraction bits in the 64-bit significand, so the FPU rounds to an
    // integer, half to even, in its default mode.
    volatile long double big = 0x1p63L;
    long double r = (scaled + big) - big;
    uint64_t n = (uint64_t)r;
    uint64_t unit = decimals == 3 ? 1000 : 10000;
    if (std::signbit(v))
        *out++ = '-';
    out = put_uint(out, n / unit);
    *out++ = '.';
    uint64_t frac = n % unit;
    if (decimals == 3) {
        *out++ = (char)('0' + frac / 100);
        memcpy(out, pairs.d + 2 * (frac % 100), 2);
        return out + 2;
    }
    memcpy(out, pairs.d + 2 * (frac / 100), 2);
    memcpy(out + 2, pairs.d + 2 * (frac % 100), 2);
    return out + 4;
}

/*
 * Formats the numbers that the header's inline paths turn away, because a double may not hold
 * their scaled product exactly or the table of short texts lacks them. Values below 2^40 are
 * scaled in long double, the rest, NaN and infinities included, go to snprintf. Units are read
 * back from the digits just written, so they match the text.
 */
#include "merge/format.h"

#include <climits>
#include <cstdio>

char *put_fixed_slow(char *out, double v, int decimals)
{
    double a = std::fabs(v);
    if (a < 0x1p40) {
        // scaled_exactly's rounding in long double: a·10^4 needs at most 53 + 10 bits (10^4 =
        // 2^4·625), exact in its 64.
        long double y = (long double)a * (decimals == 3 ? 1000.0L : 10000.0L);
        // From 2^63 to 2^64 a 64-bit significand steps by 1, so the addition itself rounds the
        // fraction away.
        long double r = (y + 0x1p63L) - 0x1p63L;  // y < 2^54: rounded half to even
        return decimals == 3 ? format_detail::put_scaled<3>(out, (uint64_t)(int64_t)r, std::signbit(v))
                             : format_detail::put_scaled<4>(out, (uint64_t)(int64_t)r, std::signbit(v));
    }
    int n = snprintf(out, (size_t)max_fixed_len + 1, decimals == 3 ? "%.3f" : "%.4f", v);
    return out + n;
}

char *put_fixed_units_slow(char *out, double v, int decimals, int64_t *units)
{
    char *end = put_fixed(out, v, decimals);
    uint64_t k = 0;
    for (const char *c = out; c < end; c++) {
        // Skips the sign and the point: "-0.250" gives 250, negated below. Text without digits,
        // such as "nan", gives 0.
        if (*c < '0' || *c > '9')
            continue;
        unsigned digit = (unsigned)(*c - '0');
        // Tested before multiplying, so k never passes INT64_MAX and its negation cannot overflow.
        if (k > ((uint64_t)INT64_MAX - digit) / 10) {
            k = INT64_MAX;
            break;
        }
        k = k * 10 + digit;
    }
    *units = *out == '-' ? -(int64_t)k : (int64_t)k;
    *end = ' ';
    return end + 1;
}

#include "input/numbers.h"

#include <cstdlib>
#include <cstring>
#include <string>

bool parse_number_strtof(const char *b, const char *e, float *out)
{
    size_t n = (size_t)(e - b);
    if (n == 0)
        return false;
    char small[128];
    std::string big;
    const char *s;
    if (n < sizeof small) {
        memcpy(small, b, n);
        small[n] = '\0';
        s = small;
    } else {
        big.assign(b, n);
        s = big.c_str();
    }
    char *stop = nullptr;
    float v = strtof(s, &stop);
    // A NUL inside the word stops strtof early, so such a word is never read whole.
    if (stop != s + n)
        return false;
    *out = v;
    return true;
}

namespace {

// Powers of ten that float holds exactly: 5^10 < 2^24.
const float exact_pow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

}  // namespace

namespace {

// Reads [b, e) with strtof where it lies; *e ends strtof's reading, being whitespace or NUL.
bool strtof_in_place(const char *b, const char *e, float *out)
{
    if (b == e)
        return false;
    char *stop = nullptr;
    float v = strtof(b, &stop);
    if (stop != e)
        return false;
    *out = v;
    return true;
}

}  // namespace

bool parse_spaced_number(const char *b, const char *e, float *out)
{
    if (e - b < 64)
        return parse_number(b, e, out);
    return strtof_in_place(b, e, out);
}

bool parse_number(const char *b, const char *e, float *out)
{
    // Fast path: [sign] digits [. digits] [e [sign] digits], at most 19 digits of mantissa.
    // When the mantissa fits in 24 bits and the power of ten in 10^±10, both are exact floats and
    // one IEEE single multiply or divide rounds the exact quotient once, as strtof does.
    const char *p = b;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        p++;
    }
    uint64_t m = 0;
    int nd = 0, frac = 0;
    while (p < e && (unsigned char)(*p - '0') < 10) {
        m = m * 10 + (uint64_t)(*p - '0');
        nd++;
        p++;
    }
    if (p < e && *p == '.') {
        p++;
        while (p < e && (unsigned char)(*p - '0') < 10) {
            m = m * 10 + (uint64_t)(*p - '0');
            nd++;
            frac++;
            p++;
        }
    }
    int exp10 = 0;
    if (nd > 0 && p < e && (*p == 'e' || *p == 'E')) {
        const char *q = p + 1;
        bool eneg = false;
        if (q < e && (*q == '-' || *q == '+')) {
            eneg = *q == '-';
            q++;
        }
        int ed = 0, ev = 0;
        while (q < e && (unsigned char)(*q - '0') < 10 && ed < 4) {
            ev = ev * 10 + (*q - '0');
            ed++;
            q++;
        }
        if (ed == 0 || ed == 4)
            return parse_number_strtof(b, e, out);
        exp10 = eneg ? -ev : ev;
        p = q;
    }
    if (p != e || nd == 0 || nd > 19 || m > (1u << 24))
        return parse_number_strtof(b, e, out);
    int k = exp10 - frac;
    if (k < -10 || k > 10)
        return parse_number_strtof(b, e, out);
    float v = (float)m;
    v = k < 0 ? v / exact_pow10[-k] : v * exact_pow10[k];
    *out = neg ? -v : v;
    return true;
}

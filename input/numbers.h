// Words and numbers of the text inputs.
#pragma once
#include <cstdint>
#include <cstring>

// The bytes that separate words when numbers are read: space, tab, LF, VT, FF, CR.
constexpr bool is_space(unsigned char c) { return c == ' ' || (unsigned char)(c - '\t') < 5; }

// Where the word starting at b ends: the first whitespace byte in [b, e), or e.
inline const char *word_end(const char *b, const char *e)
{
    while (b < e && !is_space((unsigned char)*b))
        b++;
    return b;
}

// Where the next word starts: the first non-whitespace byte in [b, e), or e.
inline const char *skip_spaces(const char *b, const char *e)
{
    while (b < e && is_space((unsigned char)*b))
        b++;
    return b;
}

// True when the whole word [b, e) is a number as strtof reads it in the C locale; *out then holds
// the value strtof gives, bit for bit. Plain decimals take a fast exact path, all else strtof.
bool parse_number(const char *b, const char *e, float *out);

// parse_number without its fast path: strtof on a terminated copy of [b, e).
bool parse_number_strtof(const char *b, const char *e, float *out);

// parse_number for a word followed by whitespace or NUL (*e is readable): long words are read in
// place, never copied.
bool parse_spaced_number(const char *b, const char *e, float *out);

// Reads the commonest probability words, d.ddd and d.dddd followed by whitespace, exactly as
// parse_number does. Needs 8 readable bytes at p. Returns the end of the word, or nullptr when
// the word has another form.
inline const char *parse_probability_word(const char *p, float *out)
{
    uint64_t w;
    memcpy(&w, p, 8);
    // Little-endian: byte i of t is p[i] minus '0' for the digit places and 0 for the dot.
    uint64_t t = w ^ 0x3030303030302E30ull;
    const uint64_t digits = 0x000000FFFFFF00FFull;  // p[0], p[2], p[3], p[4]
    uint64_t bad = ((t & digits) + 0x0000007676760076ull) | (t & digits);
    if ((bad & 0x0000008080800080ull) || (t & 0xFF00))
        return nullptr;
    uint32_t m = (uint32_t)(t & 0xFF) * 1000 + (uint32_t)((t >> 16) & 0xFF) * 100 + (uint32_t)((t >> 24) & 0xFF) * 10 +
                 (uint32_t)((t >> 32) & 0xFF);
    // m < 10^5 and 10^k has the factor 5^k, so m / 10^k is never within 2^-38 (relative) of a
    // float or of a midpoint between floats unless it is a float; the double product with the
    // rounded reciprocal is within 2^-52 of it, so rounding that product to float is exact.
    if (is_space((unsigned char)p[5])) {
        *out = (float)((double)m * 1e-3);
        return p + 5;
    }
    uint32_t d5 = (uint32_t)((t >> 40) & 0xFF);
    if (d5 < 10 && is_space((unsigned char)p[6])) {
        *out = (float)((double)(m * 10 + d5) * 1e-4);
        return p + 6;
    }
    return nullptr;
}

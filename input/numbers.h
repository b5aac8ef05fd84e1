// Words and numbers of the text inputs.
#pragma once
#include <cstdint>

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

// Words and numbers of the text inputs.
#pragma once
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/cpu.h"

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

// Loads the four 16-byte pieces at p + k * step into t[k], each xor tmpl; true when every byte of
// every piece is at most its byte of most (a digit's place holds its digit, other places must be 0).
__attribute__((target("ssse3"))) inline bool run_pieces(const char *p, int step, __m128i tmpl, __m128i most, __m128i *t)
{
    __m128i ok = _mm_set1_epi8(-1);
    for (int k = 0; k < 4; k++) {
        t[k] = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(p + step * k)), tmpl);
        ok = _mm_and_si128(ok, _mm_cmpeq_epi8(_mm_min_epu8(t[k], most), t[k]));
    }
    return _mm_movemask_epi8(ok) == 0xFFFF;
}

// Eight words d.ddd, each followed by one space, from p (a word start): stores them in out[0..8)
// exactly as parse_probability_word reads them and returns 48, the bytes they take; returns 0 and
// stores nothing when the 48 bytes have another form. Reads 52 bytes. Needs SSSE3.
__attribute__((target("ssse3"))) inline int parse_probability_run3(const char *p, float *out)
{
    // Each 16-byte load holds two whole words in its first 12 bytes. Xor with the template leaves
    // the digit at a digit's place, which must be at most 9, and 0 where the dot and space must be.
    const __m128i tmpl = _mm_setr_epi8('0', '.', '0', '0', '0', ' ', '0', '.', '0', '0', '0', ' ', 0, 0, 0, 0);
    const __m128i most = _mm_setr_epi8(9, 0, 9, 9, 9, 0, 9, 0, 9, 9, 9, 0, -1, -1, -1, -1);
    __m128i t[4];
    if (!run_pieces(p, 12, tmpl, most, t))
        return 0;
    // Per word the four digits d0 d2 d3 d4, then d0*10+d2 and d3*10+d4, then m = their sum with
    // the first times 100: the integer parse_probability_word forms, converted the same way.
    const __m128i lo = _mm_setr_epi8(0, 2, 3, 4, 6, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 3, 4, 6, 8, 9, 10);
    const __m128i tens = _mm_set1_epi16(0x010A), hundreds = _mm_set1_epi32(0x00010064);
    const __m128d scale = _mm_set1_pd(1e-3);
    for (int h = 0; h < 2; h++) {
        __m128i d = _mm_or_si128(_mm_shuffle_epi8(t[2 * h], lo), _mm_shuffle_epi8(t[2 * h + 1], hi));
        __m128i m = _mm_madd_epi16(_mm_maddubs_epi16(d, tens), hundreds);
        __m128 a = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(m), scale));
        __m128 b = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(m, m)), scale));
        _mm_storeu_ps(out + 4 * h, _mm_movelh_ps(a, b));
    }
    return 48;
}

// parse_probability_run3 for eight words d.dddd: returns 56 or 0. Reads 58 bytes. Needs SSSE3.
__attribute__((target("ssse3"))) inline int parse_probability_run4(const char *p, float *out)
{
    const __m128i tmpl = _mm_setr_epi8('0', '.', '0', '0', '0', '0', ' ', '0', '.', '0', '0', '0', '0', ' ', 0, 0);
    const __m128i most = _mm_setr_epi8(9, 0, 9, 9, 9, 9, 0, 9, 0, 9, 9, 9, 9, 0, -1, -1);
    __m128i t[4];
    if (!run_pieces(p, 14, tmpl, most, t))
        return 0;
    // Per word the bytes d0 . d2 d3 d4 d5 weighted 1 0 10 1 10 1 give d0, d2*10+d3, d4*10+d5;
    // weighted again 10000 100 1 and added, m = d0*10000 + d2*1000 + d3*100 + d4*10 + d5.
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 7, 8, 9, 10, 11, 12, -1, -1);
    const __m128i w8 = _mm_setr_epi8(1, 0, 10, 1, 10, 1, 0, 0, 1, 0, 10, 1, 10, 1, 0, 0);
    const __m128i w16 = _mm_setr_epi16(10000, 100, 1, 0, 10000, 100, 1, 0);
    const __m128d scale = _mm_set1_pd(1e-4);
    __m128i pairs[4];
    for (int k = 0; k < 4; k++)
        pairs[k] = _mm_madd_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(t[k], pick), w8), w16);
    for (int h = 0; h < 2; h++) {
        __m128i m = _mm_hadd_epi32(pairs[2 * h], pairs[2 * h + 1]);
        __m128 a = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(m), scale));
        __m128 b = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(m, m)), scale));
        _mm_storeu_ps(out + 4 * h, _mm_movelh_ps(a, b));
    }
    return 56;
}

// run_pieces with AVX2, the pieces paired by the half of the run they serve: *a holds pieces 0
// and 2, *b pieces 1 and 3, so that one pass of each later step serves all eight words.
__attribute__((target("avx2"))) inline bool run_halves(const char *p, int step, __m128i tmpl, __m128i most, __m256i *a,
                                                       __m256i *b)
{
    const __m256i t = _mm256_broadcastsi128_si256(tmpl), m = _mm256_broadcastsi128_si256(most);
    *a = _mm256_xor_si256(_mm256_loadu2_m128i((const __m128i *)(p + 2 * step), (const __m128i *)p), t);
    *b = _mm256_xor_si256(_mm256_loadu2_m128i((const __m128i *)(p + 3 * step), (const __m128i *)(p + step)), t);
    __m256i ok = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(*a, m), *a), _mm256_cmpeq_epi8(_mm256_min_epu8(*b, m), *b));
    return _mm256_movemask_epi8(ok) == -1;
}

// The eight words' integers m, words 0 to 3 in the low half, times scale and rounded to float, as
// the SSSE3 readers convert them.
__attribute__((target("avx2"))) inline void store_scaled8(__m256i m, double scale, float *out)
{
    const __m256d s = _mm256_set1_pd(scale);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(m)), s)));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(m, 1)), s)));
}

// parse_probability_run3 with AVX2, each step taken once for all eight words.
__attribute__((target("avx2"))) inline int parse_probability_run3_avx2(const char *p, float *out)
{
    __m256i a, b;
    if (!run_halves(p, 12, _mm_setr_epi8('0', '.', '0', '0', '0', ' ', '0', '.', '0', '0', '0', ' ', 0, 0, 0, 0),
                    _mm_setr_epi8(9, 0, 9, 9, 9, 0, 9, 0, 9, 9, 9, 0, -1, -1, -1, -1), &a, &b))
        return 0;
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 3, 4, 6, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 3, 4, 6, 8, 9, 10));
    __m256i d = _mm256_or_si256(_mm256_shuffle_epi8(a, lo), _mm256_shuffle_epi8(b, hi));
    store_scaled8(_mm256_madd_epi16(_mm256_maddubs_epi16(d, _mm256_set1_epi16(0x010A)), _mm256_set1_epi32(0x00010064)),
                  1e-3, out);
    return 48;
}

// parse_probability_run4 with AVX2, each step taken once for all eight words.
__attribute__((target("avx2"))) inline int parse_probability_run4_avx2(const char *p, float *out)
{
    __m256i a, b;
    if (!run_halves(p, 14, _mm_setr_epi8('0', '.', '0', '0', '0', '0', ' ', '0', '.', '0', '0', '0', '0', ' ', 0, 0),
                    _mm_setr_epi8(9, 0, 9, 9, 9, 9, 0, 9, 0, 9, 9, 9, 9, 0, -1, -1), &a, &b))
        return 0;
    const __m256i pick = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 7, 8, 9, 10, 11, 12, -1, -1));
    const __m256i w8 = _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 10, 1, 10, 1, 0, 0, 1, 0, 10, 1, 10, 1, 0, 0));
    const __m256i w16 = _mm256_broadcastsi128_si256(_mm_setr_epi16(10000, 100, 1, 0, 10000, 100, 1, 0));
    __m256i pa = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pick), w8), w16);
    __m256i pb = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pick), w8), w16);
    store_scaled8(_mm256_hadd_epi32(pa, pb), 1e-4, out);  // words 0 to 3, then 4 to 7
    return 56;
}

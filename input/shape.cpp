/*
 * Counts words, line feeds and first-line fields in stretches of text and finds the k-th word
 * start, without reading a number. count_piece and nth_word_start pick a kernel by cpu_kernels;
 * the kernels take 64-byte blocks as bit masks, then finish byte by byte. The byte before a
 * stretch decides whether its first byte starts a word, so adjacent stretches can be counted
 * independently and their words summed. count_first_line is a plain loop that carries its state
 * between calls in first_line_count.
 */
#include "input/shape.h"

#include <immintrin.h>

#include <cstdint>

#include "core/cpu.h"
#include "input/numbers.h"

namespace {

struct space_table {
    bool s[256];
};

constexpr space_table make_space_table()
{
    space_table t{};
    for (int c = 0; c < 256; c++)
        t.s[c] = is_space((unsigned char)c);
    return t;
}

// The vector tests below have 9 to 13 and space written in, so is_space must accept exactly these;
// otherwise a count would depend on whether a byte falls in a full block or in the tail.
constexpr space_table spaces = make_space_table();

// Bit i set where p[i] is whitespace, for 64 bytes; *lf gets the line feeds.
inline uint64_t space_bits64(const unsigned char *p, uint64_t *lf)
{
    uint64_t sp = 0, nl = 0;
    for (int k = 0; k < 4; k++) {
        __m128i x = _mm_loadu_si128((const __m128i *)(p + 16 * k));
        // Bytes below 9 wrap to large values, so one unsigned test against 4 checks both ends: 9
        // becomes 0 and 13 becomes 4, which pass; 8 becomes 255 and 14 becomes 5, which fail.
        __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(9));
        __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);  // 9 to 13
        __m128i s = _mm_or_si128(ctl, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
        sp |= (uint64_t)(uint16_t)_mm_movemask_epi8(s) << (16 * k);
        nl |= (uint64_t)(uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))) << (16 * k);
    }
    *lf = nl;
    return sp;
}

// space_bits64 in two 32-byte steps.
__attribute__((target("avx2"))) inline uint64_t space_bits64_avx2(const unsigned char *p, uint64_t *lf)
{
    uint64_t sp = 0, nl = 0;
    for (int k = 0; k < 2; k++) {
        __m256i x = _mm256_loadu_si256((const __m256i *)(p + 32 * k));
        __m256i t = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
        __m256i ctl = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(4)), t);  // 9 to 13
        __m256i s = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
        // The mask is a signed int: without the uint32_t cast, a space at byte 31 would
        // sign-extend over the upper half.
        sp |= (uint64_t)(uint32_t)_mm256_movemask_epi8(s) << (32 * k);
        nl |= (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))) << (32 * k);
    }
    *lf = nl;
    return sp;
}

// Bit i set where a word starts at p[i], for 64 bytes; *prev is whether the byte before p is a
// space, and becomes whether p[63] is; *lf gets the line feeds.
template <bool wide>
__attribute__((always_inline)) inline uint64_t word_starts64(const unsigned char *p, unsigned *prev, uint64_t *lf)
{
    uint64_t sp;
    if constexpr (wide)
        sp = space_bits64_avx2(p, lf);
    else
        sp = space_bits64(p, lf);
    // A start is a non-space whose predecessor is a space. For " ab c" spaces are bits 0 and 3,
    // shifted to 1 and 4, both non-spaces: two starts.
    uint64_t starts = ~sp & ((sp << 1) | *prev);
    *prev = (unsigned)(sp >> 63);
    return starts;
}

// Counts words starting in [b, e) of a buffer whose byte b[-1] is readable; with wide, 32 bytes
// at a time.
template <bool wide>
__attribute__((always_inline)) inline void count_words(const char *b, const char *e, piece_count *pc)
{
    const unsigned char *p = (const unsigned char *)b, *end = (const unsigned char *)e;
    int64_t words = 0, lfs = 0, after = 0;
    unsigned prev = spaces.s[p[-1]];
    for (; end - p >= 64; p += 64) {
        uint64_t lf, starts = word_starts64<wide>(p, &prev, &lf);
        int n = __builtin_popcountll(starts);
        words += n;
        if (lf) {
            lfs += __builtin_popcountll(lf);
            int last = 63 - __builtin_clzll(lf);
            // Only starts above the last line feed count, replacing the earlier total: with it at
            // bit 10 and starts at 5, 11 and 20, the shift by 11 leaves 2. Bit 63 is handled apart
            // because a shift by 64 is undefined.
            after = last == 63 ? 0 : __builtin_popcountll(starts >> (last + 1));
        } else {
            after += n;
        }
    }
    for (; p < end; p++) {
        unsigned c = *p;
        unsigned sp = spaces.s[c];
        unsigned start = prev & (sp ^ 1);
        words += start;
        if (c == '\n') {
            lfs++;
            after = 0;
        } else {
            after += start;
        }
        prev = sp;
    }
    pc->words = words;
    pc->lfs = lfs;
    pc->words_after_lf = after;
}

// The word start numbered k from 0 in [b, e), b[-1] readable; e when there are fewer.
template <bool wide>
__attribute__((always_inline)) inline const char *nth_start(const char *b, const char *e, int64_t k)
{
    const unsigned char *p = (const unsigned char *)b, *end = (const unsigned char *)e;
    unsigned prev = spaces.s[p[-1]];
    for (; end - p >= 64; p += 64) {
        uint64_t lf, starts = word_starts64<wide>(p, &prev, &lf);
        int n = __builtin_popcountll(starts);
        if (k < n) {
            // Each step clears the lowest set bit, so k steps leave the wanted start lowest:
            // starts at bits 1 and 4 with k = 1 give 4.
            for (; k > 0; k--)
                starts &= starts - 1;
            return (const char *)p + __builtin_ctzll(starts);
        }
        k -= n;
    }
    for (; p < end; p++) {
        unsigned sp = spaces.s[*p];
        if (prev & (sp ^ 1)) {
            if (k == 0)
                return (const char *)p;
            k--;
        }
        prev = sp;
    }
    return e;
}

const char *nth_narrow(const char *b, const char *e, int64_t k) { return nth_start<false>(b, e, k); }

// The always_inline template is compiled anew under this target, which lets its popcounts become
// single instructions.
__attribute__((target("popcnt"))) const char *nth_narrow_popcnt(const char *b, const char *e, int64_t k)
{
    return nth_start<false>(b, e, k);
}

__attribute__((target("avx2,popcnt"))) const char *nth_wide(const char *b, const char *e, int64_t k)
{
    return nth_start<true>(b, e, k);
}

// The counting kernels, 16 bytes at a time without and with the hardware popcount, and 32 at a time.
void count_narrow(const char *b, const char *e, piece_count *pc) { count_words<false>(b, e, pc); }

__attribute__((target("popcnt"))) void count_narrow_popcnt(const char *b, const char *e, piece_count *pc)
{
    count_words<false>(b, e, pc);
}

__attribute__((target("avx2,popcnt"))) void count_wide(const char *b, const char *e, piece_count *pc)
{
    count_words<true>(b, e, pc);
}

}  // namespace

void count_piece(const char *b, const char *e, piece_count *pc)
{
    if (cpu_kernels >= CPU_AVX2)
        return count_wide(b, e, pc);
    // Levels are tested from the highest down, and one that reaches CPU_SSSE3 must imply popcnt.
    if (cpu_kernels >= CPU_SSSE3)
        return count_narrow_popcnt(b, e, pc);
    count_narrow(b, e, pc);
}

const char *nth_word_start(const char *b, const char *e, int64_t k)
{
    if (cpu_kernels >= CPU_AVX2)
        return nth_wide(b, e, k);
    if (cpu_kernels >= CPU_SSSE3)
        return nth_narrow_popcnt(b, e, k);
    return nth_narrow(b, e, k);
}

const char *count_first_line(const char *b, const char *e, first_line_count *f, int64_t *count)
{
    for (; b < e; b++) {
        char c = *b;
        if (c == '\n') {
            f->done = true;
            return b;
        }
        if (c == ' ' || c == '\t') {
            f->in_field = false;
        } else {
            // in_field outlives the call, so a field cut by a window's end is counted once. A
            // carriage return is a field byte here: "a b \r\n" gives 3.
            if (!f->in_field)
                (*count)++;
            f->in_field = true;
        }
    }
    return e;
}

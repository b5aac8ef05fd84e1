// The text outputs' rows: per entry its three probabilities in the prob output and its dosage in
// the dose output, each number as printf prints it and followed by a space, a line feed ending a
// row. Its rows go through write_rows like any other format's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cpu.h"
#include "core/ring.h"
#include "merge/format.h"

// Short entries: each number of the entry, and its dosage, prints as one digit, the point and the
// decimals, a copy of its table slot. The dosage is summed in double where extended precision is
// asked for, the same digits while the sum is exact. It is when every number is +0 or at least
// 2^-24 and, as the range test then has it, below 10: 2·p0 + p1 is a multiple of 2^-47 below 2^5,
// 52 bits at most. Its product with 10^D is exact, as scaled_exactly has it, when its low 11
// significand bits are clear, which is checked; the floats' always are. Signs, NaN, tiny numbers
// and anything else go the general way.

// put_entry_short for the entry in the first three lanes of f, its fourth lane +0.
template <int D> [[gnu::always_inline]] inline bool put_entry_short_v(char *prob, char *dose, __m128 f)
{
    __m128 usual = _mm_or_ps(_mm_cmpge_ps(f, _mm_set1_ps(0x1p-24f)), _mm_cmpeq_ps(f, _mm_setzero_ps()));
    if ((_mm_movemask_ps(usual) & ~_mm_movemask_ps(f)) != 15)
        return false;
    __m128d lo = _mm_cvtps_pd(f), third = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    __m128d dosage = _mm_add_sd(_mm_add_sd(lo, lo), _mm_unpackhi_pd(lo, lo));
    __m128d hi = _mm_unpacklo_pd(third, dosage);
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
    __m256d dosage = _mm256_add_pd(_mm256_add_pd(p0, p0), p1);
    alignas(16) uint32_t n[4][4];
    const __m128i r[4] = {format_detail::rounded_scaled4_avx2<D>(p0), format_detail::rounded_scaled4_avx2<D>(p1),
                          format_detail::rounded_scaled4_avx2<D>(p2), format_detail::rounded_scaled4_avx2<D>(dosage)};
    const __m128i last = _mm_set1_epi32(format_detail::spaced_table<D>::size - 1);
    __m128i bad = _mm_setzero_si128();
    for (int i = 0; i < 4; i++) {
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi32(r[i], last), _mm_cmplt_epi32(r[i], _mm_setzero_si128())));
        _mm_store_si128((__m128i *)n[i], r[i]);
    }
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

// put_four_short_v for the four entries at e (twelve floats); false, writing nothing that counts,
// without AVX2.
template <int D> inline bool put_four_short(char *prob, char *dose, const float *e)
{
    if (cpu_kernels >= CPU_AVX2) {
        __m128 v[4];
        for (int k = 0; k < 4; k++)
            v[k] = _mm_setr_ps(e[3 * k], e[3 * k + 1], e[3 * k + 2], 0.0f);
        return put_four_short_v<D>(prob, dose, v);
    }
    (void)prob, (void)dose, (void)e;
    return false;
}

// The entry (p0, p1, p2) as write_entry writes it, when it is short: to prob its three
// probabilities, each followed by a space, 3·(D + 3) bytes; to dose its dosage 2·p0 + p1 and a
// space, D + 3 bytes. Each slot written may spill up to 8 bytes. False, writing nothing that
// counts, for anything else.
template <int D> [[gnu::always_inline]] inline bool put_entry_short(char *prob, char *dose, float p0, float p1, float p2)
{
    return put_entry_short_v<D>(prob, dose, _mm_setr_ps(p0, p1, p2, 0.0f));
}

// Room write_entry_general needs in prob and in dose: an entry's numbers at their longest.
constexpr size_t long_entry_prob = 3 * (max_fixed_len + 1) + 2, long_entry_dose = max_fixed_len + 1 + 2;

// write_entry for any entry, its room (long_entry_prob, long_entry_dose) made.
void write_entry_general(row_out *o, const float *entry, int decimals);

// Appends an entry's three probabilities to prob and its dosage to dose, with 3 or 4 decimals.
inline void write_entry(row_out *o, const float *entry, int decimals)
{
    reserve_more(&o->prob, long_entry_prob);
    reserve_more(&o->dose, long_entry_dose);
    char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
    float p0 = entry[0], p1 = entry[1], p2 = entry[2];
    if (decimals == 3 ? put_entry_short<3>(prob, dose, p0, p1, p2) : put_entry_short<4>(prob, dose, p0, p1, p2)) {
        o->prob.len += 3 * (size_t)(decimals + 3);
        o->dose.len += (size_t)decimals + 3;
        return;
    }
    write_entry_general(o, entry, decimals);
}

// Appends a missing entry: "99 99 99 " and "99 ".
void write_missing(row_out *o);

// Entries j0 to j1 - 1 of a row as the methods chose them, all in one coding: for choice[j - j0] =
// 0 or 1, entry j of rows[choice] (3 floats at 3·j), its p0 and p2 traded where flip[j] is 1; for 2,
// or where the entry so read has the missing mark as p0, a missing entry. Written as that many
// write_entry / write_missing calls would write them.
void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals);

// Ends the row in both outputs.
void end_row(row_out *o);

#include "merge/text_rows.h"

#include <cstring>

#include <immintrin.h>

#include "core/cpu.h"
#include "input/table_types.h"

namespace {

template <int D> void write_entry_general_d(row_out *o, const float *e)
{
    char *prob = o->prob.data + o->prob.len;
    for (int i = 0; i < 3; i++)
        prob = put_fixed_spaced<D>(prob, (double)e[i]);
    o->prob.len = (size_t)(prob - o->prob.data);
    o->dose.len = (size_t)(put_fixed_spaced<D>(o->dose.data + o->dose.len, dosage(e[0], e[1])) - o->dose.data);
}

}  // namespace

void write_entry_general(row_out *o, const float *e, int decimals)
{
    if (decimals == 3)
        write_entry_general_d<3>(o, e);
    else
        write_entry_general_d<4>(o, e);
}

namespace {

// A missing entry's texts in the two outputs.
constexpr char missing_prob[] = "99 99 99 ", missing_dose[] = "99 ";
constexpr size_t missing_prob_len = sizeof missing_prob - 1, missing_dose_len = sizeof missing_dose - 1;

}  // namespace

void write_missing(row_out *o)
{
    reserve_more(&o->prob, missing_prob_len);
    reserve_more(&o->dose, missing_dose_len);
    memcpy(o->prob.data + o->prob.len, missing_prob, missing_prob_len);
    o->prob.len += missing_prob_len;
    memcpy(o->dose.data + o->dose.len, missing_dose, missing_dose_len);
    o->dose.len += missing_dose_len;
}

namespace {

// (p0, p1, p2, 0) of the entry at e as read, or (p2, p1, p0, 0) for a swapped SNP (sw 1), chosen
// without a branch.
inline __m128 oriented_entry(const float *e, unsigned sw)
{
    __m128 v = _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)e), _mm_load_ss(e + 2));
    __m128 traded = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    __m128 m = _mm_castsi128_ps(_mm_set1_epi32(-(int)sw));
    return _mm_or_ps(_mm_and_ps(m, traded), _mm_andnot_ps(m, v));
}

// put_four_short_v for the four entries chosen at SNPs j to j + 3, none of them missing.
template <int D>
__attribute__((target("avx2"))) inline bool put_four_chosen(char *prob, char *dose, const float *const from[2],
                                                           const unsigned char *swaps, uint32_t ch4, int32_t j)
{
    __m128 v[4];
    for (int k = 0; k < 4; k++) {
        unsigned ch = ch4 >> (8 * k) & 1;
        v[k] = oriented_entry(from[ch] + 3 * (int64_t)(j + k), swaps[j + k]);
    }
    return put_four_short_v<D>(prob, dose, v);
}

// Entry j of write_chosen's stretch at prob and dose, which it moves on, if it is short or
// missing; false, writing nothing that counts, for an entry that does not print short.
template <int D>
[[gnu::always_inline]] inline bool put_one_chosen(char *&prob, char *&dose, const float *const from[2],
                                                  const unsigned char *swaps, unsigned ch, int32_t j)
{
    const float *e = from[ch & 1] + 3 * (int64_t)j;
    unsigned sw = swaps[j];
    if (ch != 2 && put_entry_short_v<D>(prob, dose, oriented_entry(e, sw))) [[likely]] {
        prob += 3 * (D + 3);
        dose += D + 3;
        return true;
    }
    // An entry whose p2 is the missing mark, taken from a source that did not swap it, would read
    // as missing beside a dosage near 198 once traded: it is written as the missing entry it is.
    if (ch == 2 || e[2 * sw] == MISSING_PROB) [[unlikely]] {
        memcpy(prob, missing_prob, missing_prob_len);
        memcpy(dose, missing_dose, missing_dose_len);
        prob += missing_prob_len;
        dose += missing_dose_len;
        return true;
    }
    return false;
}

// The entries of write_chosen's stretch from j on at prob and dose, which it moves on, until one
// that does not print short: returns that one's j, or j1. Its room was made before.
template <int D, bool by_four>
[[gnu::always_inline]] inline int32_t put_short_run(char *&prob, char *&dose, const float *const from[2],
                                                    const unsigned char *swaps, const unsigned char *choice,
                                                    int32_t j0, int32_t j, int32_t j1)
{
    for (; by_four && j + 4 <= j1; j += 4) {
        uint32_t ch4;
        memcpy(&ch4, choice + (j - j0), 4);
        if (!(ch4 & 0x02020202u) && put_four_chosen<D>(prob, dose, from, swaps, ch4, j)) [[likely]] {
            prob += 4 * 3 * (D + 3);
            dose += 4 * (D + 3);
            continue;
        }
        for (int32_t k = j; k < j + 4; k++)
            if (!put_one_chosen<D>(prob, dose, from, swaps, choice[k - j0], k))
                return k;
    }
    for (; j < j1; j++)
        if (!put_one_chosen<D>(prob, dose, from, swaps, choice[j - j0], j))
            return j;
    return j1;
}

template <int D, bool by_four>
[[gnu::always_inline]] inline void write_chosen_d(row_out *o, const float *const rows[2],
                                                  const unsigned char *flip, const unsigned char *choice, int32_t j0,
                                                  int32_t j1)
{
    // Room is made before each run of short entries for all that are left, with the spill of the
    // last slot copied: the run keeps its ends in registers and nothing moves the buffers under
    // it. An entry that does not print short ends the run, and gets room at its longest.
    constexpr size_t prob_len = 3 * (D + 3), dose_len = D + 3, spill = 8;
    reserve_more(&o->prob, (size_t)(j1 - j0) * prob_len + spill);
    reserve_more(&o->dose, (size_t)(j1 - j0) * dose_len + spill);
    // A copy of the caller's array: the byte stores below could alias that, not this.
    const float *const from[2] = {rows[0], rows[1]};
    for (int32_t j = j0;;) {
        char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
        j = put_short_run<D, by_four>(prob, dose, from, flip, choice, j0, j, j1);
        o->prob.len = (size_t)(prob - o->prob.data);
        o->dose.len = (size_t)(dose - o->dose.data);
        if (j == j1)
            return;
        size_t left = (size_t)(j1 - j - 1);
        reserve_more(&o->prob, long_entry_prob + left * prob_len + spill);
        reserve_more(&o->dose, long_entry_dose + left * dose_len + spill);
        const float *e = from[choice[j - j0] & 1] + 3 * (int64_t)j;
        unsigned sw = flip[j];
        const float entry[3] = {e[2 * sw], e[1], e[2 - 2 * sw]};
        write_entry_general(o, entry, D);
        j++;
    }
}

template <int D>
void write_chosen_plain(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                        int32_t j0, int32_t j1)
{
    write_chosen_d<D, false>(o, rows, flip, choice, j0, j1);
}

template <int D>
__attribute__((target("avx2"))) void write_chosen_avx2(row_out *o, const float *const rows[2],
                                                      const unsigned char *flip, const unsigned char *choice,
                                                      int32_t j0, int32_t j1)
{
    write_chosen_d<D, true>(o, rows, flip, choice, j0, j1);
}

}  // namespace

void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals)
{
    if (cpu_kernels >= CPU_AVX2)
        return decimals == 3 ? write_chosen_avx2<3>(o, rows, flip, choice, j0, j1)
                             : write_chosen_avx2<4>(o, rows, flip, choice, j0, j1);
    if (decimals == 3)
        write_chosen_plain<3>(o, rows, flip, choice, j0, j1);
    else
        write_chosen_plain<4>(o, rows, flip, choice, j0, j1);
}

void end_row(row_out *o)
{
    reserve_more(&o->prob, 1);
    reserve_more(&o->dose, 1);
    o->prob.data[o->prob.len++] = '\n';
    o->dose.data[o->dose.len++] = '\n';
}

#include "merge/text_rows.h"

#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "input/tables.h"

namespace {

template <int D> void write_entry_general_d(row_out *o, const float *e)
{
    o->prob.len = (size_t)(put_three_spaced<D>(o->prob.data + o->prob.len, e) - o->prob.data);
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

#ifdef __SSE2__
// (p0, p1, p2, 0) of the entry at e as read, or (p2, p1, p0, 0) for a swapped SNP (sw 1), chosen
// without a branch.
inline __m128 oriented_entry(const float *e, unsigned sw)
{
    __m128 v = _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)e), _mm_load_ss(e + 2));
    __m128 traded = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    __m128 m = _mm_castsi128_ps(_mm_set1_epi32(-(int)sw));
    return _mm_or_ps(_mm_and_ps(m, traded), _mm_andnot_ps(m, v));
}
#endif

// One entry of write_chosen_d's stretch at prob and dose, which it moves on; a long entry makes
// room for itself and the rest of the stretch, and so may move the buffers.
template <int D>
[[gnu::always_inline]] inline void write_one_chosen(row_out *o, char *&prob, char *&dose, const float *const from[2],
                                                    const unsigned char *swaps, unsigned ch, int32_t j, int32_t left)
{
    constexpr size_t prob_len = 3 * (D + 3), dose_len = D + 3, spill = 8;
    const float *e = from[ch & 1] + 3 * (int64_t)j;
    unsigned sw = swaps[j];
#ifdef __SSE2__
    if (ch != 2 && put_entry_short_v<D>(prob, dose, oriented_entry(e, sw))) [[likely]] {
        prob += prob_len;
        dose += dose_len;
        return;
    }
#endif
    // An entry whose p2 is the missing mark, taken from a source that did not swap it, would read
    // as missing beside a dosage near 198 once traded: it is written as the missing entry it is.
    if (ch == 2 || e[2 * sw] == MISSING_PROB) [[unlikely]] {
        memcpy(prob, missing_prob, missing_prob_len);
        memcpy(dose, missing_dose, missing_dose_len);
        prob += missing_prob_len;
        dose += missing_dose_len;
        return;
    }
    float p0 = e[2 * sw], p1 = e[1], p2 = e[2 - 2 * sw];
    o->prob.len = (size_t)(prob - o->prob.data);
    o->dose.len = (size_t)(dose - o->dose.data);
    reserve_more(&o->prob, 3 * (max_fixed_len + 1) + 2 + (size_t)left * prob_len + spill);
    reserve_more(&o->dose, max_fixed_len + 1 + 2 + (size_t)left * dose_len + spill);
    const float entry[3] = {p0, p1, p2};
    write_entry_general(o, entry, D);
    prob = o->prob.data + o->prob.len;
    dose = o->dose.data + o->dose.len;
}

#ifdef __SSE2__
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
#endif

template <int D, bool by_four>
[[gnu::always_inline]] inline void write_chosen_d(row_out *o, const float *const rows[2],
                                                  const unsigned char *flip, const unsigned char *choice, int32_t j0,
                                                  int32_t j1)
{
    // Room for every entry short, and the spill of the last slot copied: the loop then keeps its
    // ends in registers, and only a long entry makes room again.
    constexpr size_t prob_len = 3 * (D + 3), dose_len = D + 3, spill = 8;
    reserve_more(&o->prob, (size_t)(j1 - j0) * prob_len + spill);
    reserve_more(&o->dose, (size_t)(j1 - j0) * dose_len + spill);
    char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
    // A copy of the caller's array: the byte stores below could alias that, not this.
    const float *const from[2] = {rows[0], rows[1]};
    int32_t j = j0;
#ifdef __SSE2__
    for (; by_four && j + 4 <= j1; j += 4) {
        uint32_t ch4;
        memcpy(&ch4, choice + (j - j0), 4);
        if (!(ch4 & 0x02020202u) && put_four_chosen<D>(prob, dose, from, flip, ch4, j)) [[likely]] {
            prob += 4 * prob_len;
            dose += 4 * dose_len;
            continue;
        }
        for (int32_t k = j; k < j + 4; k++)
            write_one_chosen<D>(o, prob, dose, from, flip, choice[k - j0], k, j1 - k - 1);
    }
#endif
    for (; j < j1; j++)
        write_one_chosen<D>(o, prob, dose, from, flip, choice[j - j0], j, j1 - j - 1);
    o->prob.len = (size_t)(prob - o->prob.data);
    o->dose.len = (size_t)(dose - o->dose.data);
}

template <int D>
void write_chosen_plain(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                        int32_t j0, int32_t j1)
{
    write_chosen_d<D, false>(o, rows, flip, choice, j0, j1);
}

#ifdef __SSE2__
template <int D>
__attribute__((target("avx2"))) void write_chosen_avx2(row_out *o, const float *const rows[2],
                                                      const unsigned char *flip, const unsigned char *choice,
                                                      int32_t j0, int32_t j1)
{
    write_chosen_d<D, true>(o, rows, flip, choice, j0, j1);
}

const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals)
{
#ifdef __SSE2__
    if (has_avx2)
        return decimals == 3 ? write_chosen_avx2<3>(o, rows, flip, choice, j0, j1)
                             : write_chosen_avx2<4>(o, rows, flip, choice, j0, j1);
#endif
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

// Reading entries of three floats four at a time.
#pragma once
#include <immintrin.h>

#include "core/cpu.h"

// p0, p1, p2 of four consecutive entries, from the 12 floats at e.
__attribute__((target("avx2"))) inline void four_entries(const float *e, __m128 *x0, __m128 *x1, __m128 *x2)
{
    __m128 v0 = _mm_loadu_ps(e), v1 = _mm_loadu_ps(e + 4), v2 = _mm_loadu_ps(e + 8);
    __m128 m0 = _mm_blend_ps(_mm_blend_ps(v0, v1, 0x4), v2, 0x2);  // a0 d0 c0 b0
    __m128 m1 = _mm_blend_ps(_mm_blend_ps(v0, v1, 0x9), v2, 0x4);  // b1 a1 d1 c1
    __m128 m2 = _mm_blend_ps(_mm_blend_ps(v0, v1, 0x2), v2, 0x9);  // c2 b2 a2 d2
    *x0 = _mm_shuffle_ps(m0, m0, _MM_SHUFFLE(1, 2, 3, 0));
    *x1 = _mm_shuffle_ps(m1, m1, _MM_SHUFFLE(2, 3, 0, 1));
    *x2 = _mm_shuffle_ps(m2, m2, _MM_SHUFFLE(3, 0, 1, 2));
}

// The one place the processor's vector units are asked about: every kernel takes its variant from here.
#pragma once

// The kernels are written for x86-64, whose SSE2 is always there; the rest is asked at run time.
#ifndef __SSE2__
#error "DUOPICK's kernels need SSE2: build it for x86-64"
#endif

// The variants a kernel may come in, each level including the ones below it.
enum cpu_level : int {
    CPU_SSE2 = 0,   // x86-64's baseline: scalar code and SSE2 alone
    CPU_SSSE3 = 1,  // byte shuffles, with POPCNT
    CPU_AVX2 = 2,   // 256-bit integers and doubles, with POPCNT
};

// The level the kernels run at: the processor's best, read once when the program starts.
// A test may lower it (never above the processor's) to run the variants below.
extern cpu_level cpu_kernels;

// The best level this processor has.
cpu_level cpu_best();

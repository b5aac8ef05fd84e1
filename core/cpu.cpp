#include "core/cpu.h"

cpu_level cpu_best()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt"))
        return CPU_SSE2;
    return __builtin_cpu_supports("avx2") ? CPU_AVX2 : CPU_SSSE3;
}

// Set while static objects are built: nothing runs a kernel before main.
cpu_level cpu_kernels = cpu_best();

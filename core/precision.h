// The arithmetic the numbers follow: x87 extended precision, nothing else.
#pragma once
#include <cfloat>

// Each formula is evaluated in extended precision with a 64-bit significand and rounded once where
// it is stored; the formatter's rounding and the quick paths' error bounds are proven for that
// format alone. Where long double is another (aarch64's 113-bit quad, or plain double), or float
// arithmetic runs wider than float (x87 code on 32-bit x86), some digits would silently differ.
#if LDBL_MANT_DIG != 64 || FLT_EVAL_METHOD != 0
#error "DUOPICK needs long double to be the x87 extended format (a 64-bit significand) and float arithmetic in float: build it for x86-64"
#endif

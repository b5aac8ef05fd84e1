// Fixed-point numbers, digit for digit as printf prints them.
#pragma once

// Longest text put_fixed writes, for any double and 3 or 4 decimals.
constexpr int max_fixed_len = 330;

// Writes v as printf("%.3f") or printf("%.4f") would (decimals 3 or 4); returns the end.
char *put_fixed(char *out, double v, int decimals);

// The dosage 2·p0 + p1, evaluated in extended precision and rounded once, to double.
inline double dosage(float p0, float p1) { return (double)(2.0L * p0 + (long double)p1); }

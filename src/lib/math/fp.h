#pragma once
// Floating-point rounding and clamping.

#include <cstdint>

// Natural logarithm.
double zub_mathlog(double d);
// Round to nearest, halves away from zero.
long zub_lround(double d);
int64_t zub_llround(double d);
// NaN gives 0; a finite value of magnitude below 2^63 is truncated toward
// zero; anything else saturates at INT64_MAX or INT64_MIN by sign.
int64_t clamp_double_to_int64(double number);

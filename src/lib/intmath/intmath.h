#pragma once
// Saturating and rounding integer operations and bit counting.

#include <cstdint>

// a + b, or UINT32_MAX when the sum would wrap.
uint32_t zub_add_u32_nowrap(uint32_t a, uint32_t b);

// Position of the highest set bit (floor of log2); 0 for both 0 and 1.
int zub_log2(uint64_t u64);
// The nearer power of two (a tie goes to the lower one); 1 for 0, and 2^63
// for values of 2^63 or more.
uint64_t round_to_power_of_2(uint64_t u64);
// Number of set bits.
int n_bits_set_u8(uint8_t v);

// The smallest multiple of `divisor` that is at least `number`, or the
// type's maximum when that multiple would not fit. A zero divisor is a raw
// assertion.
unsigned round_to_next_multiple_of(unsigned number, unsigned divisor);
uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor);
uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor);

// Divides both by their greatest common divisor. 0/0 is left unchanged; a
// zero denominator with a non-zero numerator gives 1/0.
void simplify_fraction64(uint64_t *numer, uint64_t *denom);

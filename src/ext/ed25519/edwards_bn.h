#pragma once
// A slow, variable-time edwards25519 and field arithmetic on OpenSSL BIGNUMs,
// for public data only: the points libsodium will not take (small order,
// outside the prime-order subgroup) and the Montgomery-to-Edwards
// conversion. Decoding is strict: a y-coordinate that is not below 2^255-19,
// or x = 0 with the sign bit set, does not decode.

#include <cstdint>

// out = scalar x P for the decoded point P; scalar is 32 little-endian bytes
// taken whole (not reduced, not clamped). Returns 0, or -1 when point does not
// decode.
[[nodiscard]] int edwards_bn_scalarmult(uint8_t out[32], const uint8_t scalar[32],
                                        const uint8_t point[32]);

// 1 when the 32 bytes decode to a point on the curve, else 0.
int edwards_bn_point_decodes(const uint8_t point[32]);

// y = (u - 1) / (u + 1) mod 2^255-19 for the u-coordinate in u (top bit
// ignored), as 32 little-endian bytes. The inverse of 0 is taken as 0. With
// `fermat` the inverse is computed as a power (p - 2), else by the extended
// Euclidean algorithm; both give the same value. Returns 0, or -1 when the
// library fails.
[[nodiscard]] int edwards_bn_y_from_montgomery_u(uint8_t out[32], const uint8_t u[32],
                                                 bool fermat);

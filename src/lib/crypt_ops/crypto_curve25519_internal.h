#pragma once
// The implementations behind crypto_curve25519, for its tests.
//
// Shared secrets always come from libsodium's general X25519. The base-point
// multiplication has two implementations that the start-up choice compares:
// libsodium's fixed-base routine, which is the fast one, and OpenSSL's X25519,
// an independent fallback.

#include <cstdint>

// -1 not chosen yet, 1 libsodium's fixed-base routine, 0 OpenSSL.
extern int curve25519_use_ed;

// General X25519 through libsodium; the point's top bit is ignored. An
// all-zero product is a result (32 zero bytes, 0), not an error.
int curve25519_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point);
// The same through OpenSSL, leaving no library error queued.
int curve25519_openssl_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point);
// secret x 9 through the chosen implementation.
int curve25519_basepoint_impl(uint8_t *output, const uint8_t *secret);
// Runs the choice: known answer, then 200 chained comparisons.
void pick_curve25519_basepoint_impl(void);

// The two base-point implementations; 0 or -1.
int curve25519_sodium_basepoint_impl(uint8_t *output, const uint8_t *secret);
int curve25519_openssl_basepoint_impl(uint8_t *output, const uint8_t *secret);
// The fast one as the choice sees it; tests replace it to see the fallback.
typedef int (*curve25519_basepoint_fn)(uint8_t *output, const uint8_t *secret);
extern curve25519_basepoint_fn curve25519_fast_basepoint_fn;

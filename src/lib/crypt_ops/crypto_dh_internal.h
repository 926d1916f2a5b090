#pragma once
// Handles with a chosen private exponent, for the tests of crypto_dh.

#include "lib/crypt_ops/crypto_dh.h"

// A handle on the group of dh_type whose private exponent is x (0 < x < p).
[[nodiscard]] crypto_dh_t *crypto_dh_new_with_private_(int dh_type, const struct bignum_st *x);
// The bit length of the handle's private exponent; the handle has a key.
int crypto_dh_private_bits_(const crypto_dh_t *dh);

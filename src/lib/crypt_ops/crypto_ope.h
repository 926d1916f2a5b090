#pragma once
// Order-preserving encryption: a keyed, strictly increasing map from
// 1 .. OPE_INPUT_MAX to 64-bit values, the running sum of pseudo-random
// increments from 1 to 65536 drawn from an AES-256-CTR keystream.

#include <cstdint>

#include "lib/malloc/malloc.h"

#define OPE_INPUT_MAX (1 << 18)
#define CRYPTO_OPE_ERROR UINT64_MAX

struct crypto_ope_t;

// A new object for the 32-byte key; the caller owns it.
[[nodiscard]] crypto_ope_t *crypto_ope_new(const uint8_t *key);
// Wipes key and table, then frees; accepts null.
void crypto_ope_free_(crypto_ope_t *ope);
#define crypto_ope_free(o) FREE_AND_NULL(crypto_ope_free_, (o))
// E(plaintext), or CRYPTO_OPE_ERROR outside 1 .. OPE_INPUT_MAX.
uint64_t crypto_ope_encrypt(const crypto_ope_t *ope, int plaintext);

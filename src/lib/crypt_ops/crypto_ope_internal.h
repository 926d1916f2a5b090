#pragma once
// The pieces of order-preserving encryption that tests check directly.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_cipher.h"

#define OPE_KEY_LEN 32
#define SAMPLE_INTERVAL 1024
#define N_SAMPLES (OPE_INPUT_MAX / SAMPLE_INTERVAL)

struct crypto_ope_t {
  uint8_t key[OPE_KEY_LEN];
  // Entry i is the sum of the first (i + 1) * SAMPLE_INTERVAL increments.
  uint64_t samples[N_SAMPLES];
};

// The sum of the next n increments (each keystream 16-bit little-endian
// value plus one); advances the cipher by 2n bytes.
uint64_t sum_values_from_cipher(crypto_cipher_t *c, size_t n);

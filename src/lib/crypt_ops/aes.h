#pragma once
// AES in counter mode over the crypto library's EVP interface: the layer
// under crypto_cipher_t.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

struct aes_cnt_cipher_t;

// A context keyed with `key` (key_bits 128, 192 or 256) whose counter starts
// at the 16-byte big-endian `iv`. Library failure is fatal; the caller owns
// the result.
[[nodiscard]] aes_cnt_cipher_t *aes_new_cipher(const uint8_t *key, const uint8_t *iv,
                                               int key_bits);
// Accepts null.
void aes_cipher_free_(aes_cnt_cipher_t *cipher);
#define aes_cipher_free(c) FREE_AND_NULL(aes_cipher_free_, (c))
// XORs the next len bytes of keystream into data. Library failure is fatal.
void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len);

// Choice of counter-mode implementation at start-up; both return 0.
int evaluate_evp_for_aes(int force_val);
int evaluate_ctr_for_aes(void);

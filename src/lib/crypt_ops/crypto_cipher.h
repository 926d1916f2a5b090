#pragma once
// AES counter-mode stream cipher objects with a persistent keystream
// position: processing 10 bytes then 20 equals processing 30 at once.
// Encryption and decryption are the same operation.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

#define CIPHER_KEY_LEN 16
#define CIPHER_IV_LEN 16
#define CIPHER256_KEY_LEN 32

struct aes_cnt_cipher_t;
typedef struct aes_cnt_cipher_t crypto_cipher_t;

// New objects; the caller owns them. bits is 128, 192 or 256; without an IV
// the counter starts at zero. A library failure is fatal.
[[nodiscard]] crypto_cipher_t *crypto_cipher_new_with_iv_and_bits(const uint8_t *key,
                                                                  const uint8_t *iv, int bits);
[[nodiscard]] crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv);
[[nodiscard]] crypto_cipher_t *crypto_cipher_new_with_bits(const char *key, int bits);
[[nodiscard]] crypto_cipher_t *crypto_cipher_new(const char *key);
// Accepts null.
void crypto_cipher_free_(crypto_cipher_t *env);
#define crypto_cipher_free(c) FREE_AND_NULL(crypto_cipher_free_, (c))

// Copies from into to and applies the keystream there; 0. fromlen must not
// be 0 for encryption.
int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen);
int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen);
void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *buf, size_t len);

// A fresh random IV, then the AES-128-CTR ciphertext: fromlen + 16, or -1
// for empty input or too small an output.
int crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                  size_t fromlen);
// The inverse: fromlen - 16, or -1 for input of 16 bytes or less or too small
// an output.
int crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                  size_t fromlen);

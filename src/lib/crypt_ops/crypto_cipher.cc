/*
 * Offers byte-string encryption on top of the AES counter-mode layer. The constructors funnel into
 * the one that takes a key, an IV and a key size, and the resulting object is then used for any
 * number of calls that continue one keystream. The two helpers that carry an IV are one-shot: they
 * build a cipher, handle the 16-byte IV at the front of the message, process the rest and free the
 * cipher.
 */
#include "lib/crypt_ops/crypto_cipher.h"

#include <climits>
#include <cstring>

#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/util_bug.h"

namespace {
// Starting counter for the constructors that take no IV. Two objects made this way from the same
// key produce the same keystream, so such a key should serve a single stream.
const uint8_t kZeroIv[CIPHER_IV_LEN] = {0};
}

crypto_cipher_t *crypto_cipher_new_with_iv_and_bits(const uint8_t *key, const uint8_t *iv,
                                                    int bits)
{
  zub_require(key);
  zub_require(iv);
  return aes_new_cipher(key, iv, bits);
}

crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv)
{
  return crypto_cipher_new_with_iv_and_bits(reinterpret_cast<const uint8_t *>(key),
                                            reinterpret_cast<const uint8_t *>(iv), 128);
}

crypto_cipher_t *crypto_cipher_new_with_bits(const char *key, int bits)
{
  return crypto_cipher_new_with_iv_and_bits(reinterpret_cast<const uint8_t *>(key), kZeroIv,
                                            bits);
}

crypto_cipher_t *crypto_cipher_new(const char *key)
{
  return crypto_cipher_new_with_bits(key, 128);
}

void crypto_cipher_free_(crypto_cipher_t *env)
{
  aes_cipher_free_(env);
}

int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen)
{
  zub_require(env);
  zub_require(from);
  zub_require(fromlen);
  zub_require(to);
  zub_require(fromlen < SIZE_T_CEILING);
  // memmove allows the buffers to overlap, including to == from; the keystream is then applied to
  // the copy.
  memmove(to, from, fromlen);
  aes_crypt_inplace(env, to, fromlen);
  return 0;
}

int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen)
{
  zub_require(env);
  zub_require(from);
  zub_require(to);
  zub_require(fromlen < SIZE_T_CEILING);
  // Empty input is accepted here, unlike in encryption, and leaves the keystream position where it
  // was.
  if (fromlen == 0)
    return 0;
  memmove(to, from, fromlen);
  aes_crypt_inplace(env, to, fromlen);
  return 0;
}

void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *buf, size_t len)
{
  zub_require(len < SIZE_T_CEILING);
  aes_crypt_inplace(env, buf, len);
}

int crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                  size_t fromlen)
{
  zub_require(from);
  zub_require(to);
  zub_require(fromlen < INT_MAX);
  if (fromlen < 1)
    return -1;
  // The output holds IV and ciphertext: 10 bytes of input need a tolen of at least 26.
  if (tolen < fromlen + CIPHER_IV_LEN)
    return -1;
  char iv[CIPHER_IV_LEN];
  crypto_rand(iv, sizeof(iv));
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, iv);
  // The IV travels unencrypted in front of the ciphertext. It is written before the input is read,
  // so from must not overlap the first 16 bytes of to.
  memcpy(to, iv, CIPHER_IV_LEN);
  crypto_cipher_encrypt(cipher, to + CIPHER_IV_LEN, from, fromlen);
  crypto_cipher_free(cipher);
  memwipe(iv, 0, sizeof(iv));
  return int(fromlen + CIPHER_IV_LEN);
}

int crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                  size_t fromlen)
{
  zub_require(key);
  zub_require(from);
  zub_require(to);
  zub_require(fromlen < INT_MAX);
  // Exactly 16 bytes would be an IV with no ciphertext, which the encrypting side does not
  // produce. An input of 26 bytes gives 10 bytes of output.
  if (fromlen <= CIPHER_IV_LEN)
    return -1;
  if (tolen < fromlen - CIPHER_IV_LEN)
    return -1;
  // The leading 16 bytes of the message serve directly as the IV. A wrong key still returns the
  // normal length, with meaningless output.
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, from);
  crypto_cipher_decrypt(cipher, to, from + CIPHER_IV_LEN, fromlen - CIPHER_IV_LEN);
  crypto_cipher_free(cipher);
  return int(fromlen - CIPHER_IV_LEN);
}

/*
 * Encrypts an integer as the sum of that many keyed pseudo-random increments, so larger inputs
 * give larger outputs. Creating an object walks the whole keystream once and stores a running
 * total at regular intervals; encryption starts from the nearest stored total and adds only the
 * remainder.
 */
#include "lib/crypt_ops/crypto_ope.h"

#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_ope_internal.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/util_bug.h"

namespace {

constexpr size_t kChunkValues = 256;

// A cipher positioned at byte `initial_idx` of the keystream.
crypto_cipher_t *ope_get_cipher(const crypto_ope_t *ope, uint32_t initial_idx)
{
  // The counter can only be set to a whole 16-byte block.
  zub_require((initial_idx & 0xf) == 0);
  uint32_t block = initial_idx >> 4;
  uint8_t iv[CIPHER_IV_LEN] = {0};
  // The block number goes big-endian into the end of the IV, where CTR mode counts: byte 4096 is
  // block 256, so iv[14] is 1 and iv[15] is 0.
  iv[12] = uint8_t(block >> 24);
  iv[13] = uint8_t(block >> 16);
  iv[14] = uint8_t(block >> 8);
  iv[15] = uint8_t(block);
  return crypto_cipher_new_with_iv_and_bits(ope->key, iv, 256);
}

} // namespace

uint64_t sum_values_from_cipher(crypto_cipher_t *c, size_t n)
{
  uint8_t buf[kChunkValues * 2];
  uint64_t total = 0;
  while (n) {
    size_t k = n < kChunkValues ? n : kChunkValues;
    // Encrypting zeros yields the bare keystream.
    memset(buf, 0, 2 * k);
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(buf), 2 * k);
    // The added one keeps increments from being zero, which makes the map strictly increasing.
    for (size_t i = 0; i < k; ++i)
      total += uint64_t(buf[2 * i] | (buf[2 * i + 1] << 8)) + 1;
    n -= k;
  }
  memwipe(buf, 0, sizeof(buf));
  return total;
}

crypto_ope_t *crypto_ope_new(const uint8_t *key)
{
  zub_require(key);
  auto *ope = zub_new_zero<crypto_ope_t>();
  memcpy(ope->key, key, OPE_KEY_LEN);
  crypto_cipher_t *c = ope_get_cipher(ope, 0);
  // One cipher runs through all intervals, so each total continues where the last stopped. The
  // largest possible sum is 2^34, far from overflow.
  uint64_t running = 0;
  for (int i = 0; i < N_SAMPLES; ++i) {
    running += sum_values_from_cipher(c, SAMPLE_INTERVAL);
    ope->samples[i] = running;
  }
  crypto_cipher_free(c);
  return ope;
}

void crypto_ope_free_(crypto_ope_t *ope)
{
  if (!ope)
    return;
  memwipe(ope, 0, sizeof(*ope));
  zub_free_(ope);
}

uint64_t crypto_ope_encrypt(const crypto_ope_t *ope, int plaintext)
{
  if (plaintext <= 0 || plaintext > OPE_INPUT_MAX)
    return CRYPTO_OPE_ERROR;
  // For 2500, q is 2 and r is 452: samples[1] covers the first 2048 increments, and the cipher
  // starts at byte 4096 to add 452 more. The largest input has q 256 and r 0, and so returns the
  // last table entry.
  const int q = plaintext / SAMPLE_INTERVAL;
  const int r = plaintext % SAMPLE_INTERVAL;
  uint64_t result = q >= 1 ? ope->samples[q - 1] : 0;
  if (r == 0)
    return result;
  crypto_cipher_t *c = ope_get_cipher(ope, uint32_t(2 * SAMPLE_INTERVAL * q));
  result += sum_values_from_cipher(c, size_t(r));
  crypto_cipher_free(c);
  return result;
}

/*
 * Checks the order-preserving encryption against a slow reference: the ciphertext of x is the sum
 * of the first x increments, each drawn from an AES-256-CTR keystream. Since an increment is at
 * least 1, the sums rise strictly, and that keeps the order. The tests also cover the stored
 * partial sums, which let the library start near x rather than at 1, and the summing helper, which
 * moves the cipher forward as it reads.
 */
#include "lib/crypt_ops/crypto_ope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "lib/crypt_ops/crypto_ope_internal.h"

namespace {

// The increments straight from OpenSSL: AES-256-CTR under the key with a zero
// IV, as 16-bit little-endian values plus one.
std::vector<uint64_t> reference_increments(const uint8_t *key)
{
  std::vector<uint8_t> ks(2 * OPE_INPUT_MAX, 0);
  const uint8_t iv[16] = {0};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv));
  int outl = 0;
  // Encrypting zeros in place leaves the bare keystream in ks, two bytes for each increment.
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, ks.data(), &outl, ks.data(), int(ks.size())));
  EVP_CIPHER_CTX_free(ctx);
  std::vector<uint64_t> inc(OPE_INPUT_MAX);
  // Low byte first, plus one: bytes 34 12 give 0x1234 + 1 = 4661. The range is 1 to 65536, never
  // 0.
  for (size_t i = 0; i < inc.size(); ++i)
    inc[i] = uint64_t(ks[2 * i] | (ks[2 * i + 1] << 8)) + 1;
  return inc;
}

} // namespace

TEST(Ope, MatchesConstructionOverWholeDomain)
{
  uint8_t key[32];
  for (int i = 0; i < 32; ++i)
    key[i] = uint8_t(0x40 + i);
  const auto inc = reference_increments(key);
  crypto_ope_t *ope = crypto_ope_new(key);

  EXPECT_EQ(crypto_ope_encrypt(ope, 1), inc[0]);
  EXPECT_EQ(crypto_ope_encrypt(ope, 2), inc[0] + inc[1]);
  // 1024 ends the first sample interval, so the answer is the stored sum itself; 1025 adds one
  // increment to it.
  EXPECT_EQ(crypto_ope_encrypt(ope, 1024), ope->samples[0]);
  EXPECT_EQ(crypto_ope_encrypt(ope, 1025), ope->samples[0] + inc[1024]);
  EXPECT_EQ(crypto_ope_encrypt(ope, OPE_INPUT_MAX), ope->samples[N_SAMPLES - 1]);

  uint64_t sum = 0, prev = 0;
  for (int x = 1; x <= OPE_INPUT_MAX; ++x) {
    sum += inc[x - 1];
    uint64_t e = crypto_ope_encrypt(ope, x);
    ASSERT_EQ(e, sum) << x;
    ASSERT_GT(e, prev) << x;
    ASSERT_GE(e, uint64_t(x));
    // Sample k holds the sum of the first (k + 1) * SAMPLE_INTERVAL increments.
    if (x % SAMPLE_INTERVAL == 0) {
      ASSERT_EQ(ope->samples[x / SAMPLE_INTERVAL - 1], sum);
    }
    prev = e;
  }
  // An increment is at most 2^16, so 2^34 bounds the sum of up to 2^18 of them.
  EXPECT_LE(prev, uint64_t(1) << 34);

  for (int bad : {0, -5, OPE_INPUT_MAX + 1, INT32_MIN})
    EXPECT_EQ(crypto_ope_encrypt(ope, bad), CRYPTO_OPE_ERROR) << bad;

  // Same key, same map; another key, another map.
  crypto_ope_t *same = crypto_ope_new(key);
  // One changed key bit is enough to give a different map.
  key[0] ^= 1;
  crypto_ope_t *other = crypto_ope_new(key);
  for (int x : {1, 77, 1024, 5000, OPE_INPUT_MAX}) {
    EXPECT_EQ(crypto_ope_encrypt(same, x), crypto_ope_encrypt(ope, x));
    EXPECT_NE(crypto_ope_encrypt(other, x), crypto_ope_encrypt(ope, x));
  }
  crypto_ope_free(ope);
  crypto_ope_free(same);
  crypto_ope_free(other);
  // Freeing through crypto_ope_free also sets the caller's variable to null.
  EXPECT_EQ(other, nullptr);
  crypto_ope_free_(nullptr);
}

TEST(Ope, SumAdvancesTheCipher)
{
  const uint8_t key[32] = {1};
  const auto inc = reference_increments(key);
  crypto_cipher_t *c = crypto_cipher_new_with_bits(reinterpret_cast<const char *>(key), 256);
  // Uneven counts cross the 256-value chunks.
  uint64_t a = sum_values_from_cipher(c, 300);
  uint64_t b = sum_values_from_cipher(c, 1);
  uint64_t expect_a = 0;
  for (int i = 0; i < 300; ++i)
    expect_a += inc[i];
  EXPECT_EQ(a, expect_a);
  // Index 300 directly follows the 300 values already summed, so no keystream was skipped or read
  // twice.
  EXPECT_EQ(b, inc[300]);
  EXPECT_EQ(sum_values_from_cipher(c, 0), 0u);
  crypto_cipher_free(c);
}

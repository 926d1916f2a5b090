/*
 * Checks siphash24 against fixed known answers and then against OpenSSL's SipHash MAC over many
 * lengths and three keys. Both sides start from the same 16 key bytes: key_from_bytes packs them
 * into a sipkey for siphash24, while openssl_siphash24 passes them on raw.
 */
#include "ext/csiphash/siphash.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace {

sipkey key_from_bytes(const uint8_t k[16])
{
  sipkey key{};
  // Counting down makes byte 7 the most significant, so each half is read as little-endian: bytes
  // 00 to 07 give 0x0706050403020100.
  for (int i = 7; i >= 0; --i) {
    key.k0 = (key.k0 << 8) | k[i];
    key.k1 = (key.k1 << 8) | k[8 + i];
  }
  return key;
}

// The same function computed by OpenSSL's SipHash MAC (8-byte output).
uint64_t openssl_siphash24(const uint8_t k[16], const uint8_t *msg, size_t len)
{
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                      &EVP_MAC_free);
  // 0 stands for failure throughout this helper, so the caller must treat it as "no answer" and
  // not as a hash.
  if (!mac)
    return 0;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                              &EVP_MAC_CTX_free);
  // SipHash in OpenSSL gives 16 bytes unless told otherwise, and the 16-byte variant is not a
  // longer form of the 8-byte result.
  size_t outsize = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outsize),
                         OSSL_PARAM_construct_end()};
  uint8_t out[8];
  size_t outlen = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), k, 16, params) || !EVP_MAC_update(ctx.get(), msg, len) ||
      !EVP_MAC_final(ctx.get(), out, &outlen, sizeof(out)) || outlen != 8)
    return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | out[i];
  return v;
}

} // namespace

TEST(SipHash, PublishedVectors)
{
  uint8_t k[16], msg[64];
  for (int i = 0; i < 16; ++i)
    k[i] = uint8_t(i);
  for (int i = 0; i < 64; ++i)
    msg[i] = uint8_t(i);
  const sipkey key = key_from_bytes(k);
  EXPECT_EQ(key.k0, 0x0706050403020100ULL);
  EXPECT_EQ(key.k1, 0x0f0e0d0c0b0a0908ULL);
  // The worked example of the SipHash paper: key 00..0f, message 00..0e.
  EXPECT_EQ(siphash24(msg, 15, &key), 0xa129ca6149be45e5ULL);
  // The first entry of the reference vector table: the empty message.
  EXPECT_EQ(siphash24(msg, 0, &key), 0x726fdb47dd0e0e31ULL);
}

TEST(SipHash, MatchesOpenSSLAcrossLengthsAndKeys)
{
  // 130 bytes make 16 whole 8-byte blocks and a tail of 2.
  uint8_t msg[130];
  for (size_t i = 0; i < sizeof(msg); ++i)
    msg[i] = uint8_t(i * 37 + 11);
  uint8_t keys[3][16];
  for (int i = 0; i < 16; ++i) {
    keys[0][i] = 0;
    keys[1][i] = 0xff;
    keys[2][i] = uint8_t(i * 29 + 3);
  }
  for (const auto &k : keys) {
    const sipkey key = key_from_bytes(k);
    // Every tail length over several whole blocks.
    for (size_t len = 0; len <= sizeof(msg); ++len) {
      const uint64_t theirs = openssl_siphash24(k, msg, len);
      ASSERT_NE(theirs, 0u) << "OpenSSL SipHash unavailable";
      EXPECT_EQ(siphash24(msg, len, &key), theirs) << len;
    }
  }
}

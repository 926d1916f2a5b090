/*
 * Checks two key-expansion functions, the counter-based SHA1 one and RFC 5869 HKDF over
 * HMAC-SHA256, against fixed outputs and against blocks rebuilt from the digest and HMAC
 * primitives. Inputs are held in std::string so that they can contain zero bytes, and small
 * helpers turn them into the pointer and length pairs the library takes. Size limits are probed
 * from both sides: the largest accepted request must succeed, and one byte more must stop the
 * process with the text of the failed assertion.
 */
#include "lib/crypt_ops/crypto_hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_test_util.h"

namespace {

const uint8_t *u8(const std::string &s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}

std::string range_bytes(int from, int to)
{
  // The counter is an int so that an upper bound of 0xff ends the loop; a uint8_t would wrap to 0
  // and never pass it.
  std::string s;
  for (int i = from; i <= to; ++i)
    s += char(i);
  return s;
}

std::string hkdf(const std::string &ikm, const std::string &salt, const std::string &info,
                 size_t len)
{
  std::string out(len, '\0');
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this helper returns a
  // string.
  EXPECT_EQ(0, crypto_expand_key_material_rfc5869_sha256(
                   u8(ikm), ikm.size(), u8(salt), salt.size(), u8(info), info.size(),
                   reinterpret_cast<uint8_t *>(out.data()), len));
  return out;
}

} // namespace

TEST(KdfTap, KnownOutput)
{
  // SHA1(K|00) | SHA1(K|01) | SHA1(K|02) | SHA1(K|03), cut to 72 bytes.
  std::string key = range_bytes(0, 19);
  // 72 is three whole 20-byte digests plus 12 bytes of a fourth, so the cut inside a block is
  // covered too.
  uint8_t out[72];
  ASSERT_EQ(0, crypto_expand_key_material_TAP(u8(key), key.size(), out, sizeof(out)));
  EXPECT_EQ(hex_of(out, sizeof(out)),
            "bedc3d3c3eee43913b166360663b9fe36760a86a6813db0db59a2676dd509f84"
            "96eac6e4be7e1809cb0a275a27ee7a535ebacbdeaa7ad3a9e117f6239e56b0ce"
            "2fb3c646c50d44c1");

  // The largest request uses all 256 counter values; one more byte is fatal.
  std::vector<uint8_t> big(5120 + 1, 0xee);
  ASSERT_EQ(0, crypto_expand_key_material_TAP(u8(key), key.size(), big.data(), 5120));
  // The vector has one byte more than was asked for; its 0xee fill must survive, which shows that
  // the write stops at 5120.
  EXPECT_EQ(big[5120], 0xee);
  std::string last = key + char(255);
  char d[DIGEST_LEN];
  ASSERT_EQ(0, crypto_digest(d, last.data(), last.size()));
  // Block 255 starts at 255 * 20 = 5100 and is the SHA1 of the key followed by byte 255.
  EXPECT_EQ(hex_of(big.data() + 5100, 20), hex_of(d, 20));
  EXPECT_DEATH((void)crypto_expand_key_material_TAP(u8(key), key.size(), big.data(), 5121),
               "key_out_len <= DIGEST_LEN\\*256");
}

TEST(Hkdf, Rfc5869)
{
  struct {
    // Lengths 42 and 82 end inside a 32-byte block (32 + 10 and 32 + 32 + 18). The third case has
    // neither salt nor info.
    std::string ikm, salt, info;
    size_t len;
    const char *okm;
  } cases[] = {
    {repeat('\x0b', 22), range_bytes(0, 12), range_bytes(0xf0, 0xf9), 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {range_bytes(0, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff), 82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
     "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
     "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {repeat('\x0b', 22), "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  int tc = 1;
  for (const auto &c : cases)
    EXPECT_EQ(hex_of(hkdf(c.ikm, c.salt, c.info, c.len)), c.okm) << "test case " << tc++;
}

TEST(Hkdf, BlocksAndLimits)
{
  const std::string ikm = "input key", salt = "salt", info = "info";
  // Output is a prefix of the longest output: T(1) | T(2) | ... cut.
  std::string full = hkdf(ikm, salt, info, 8160);
  // 100 bytes need four blocks, the last one cut to 4 bytes; 8160 is 255 * 32, the longest output
  // there is.
  EXPECT_EQ(hkdf(ikm, salt, info, 100), full.substr(0, 100));
  EXPECT_EQ(hkdf(ikm, salt, info, 1), full.substr(0, 1));
  EXPECT_EQ(hkdf(ikm, salt, info, 0), "");

  // T(4) = HMAC(PRK, T(3) | info | 04), built by hand from the previous block.
  char prk[32], t4[32];
  // The salt is the HMAC key and the input key is the message; swapping them gives a different
  // PRK.
  crypto_hmac_sha256(prk, salt.data(), salt.size(), ikm.data(), ikm.size());
  // T(3) occupies bytes 64 to 95 of the output, so T(4) starts at byte 96.
  std::string msg = full.substr(64, 32) + info + char(4);
  crypto_hmac_sha256(t4, prk, 32, msg.data(), msg.size());
  EXPECT_EQ(hex_of(full.substr(96, 4)), hex_of(t4, 4));

  // Largest info is accepted; the counter byte would wrap past 255 blocks.
  hkdf(ikm, salt, std::string(128, 'i'), 32);
  std::vector<uint8_t> out(8161);
  // 8161 bytes would need a 256th block. The buffer really is that large, so the length check
  // alone ends the child process.
  EXPECT_DEATH(crypto_expand_key_material_rfc5869_sha256(u8(ikm), ikm.size(), u8(salt),
                                                         salt.size(), u8(info), info.size(),
                                                         out.data(), 8161),
               "key_out_len <= DIGEST256_LEN \\* 255");
  std::string long_info(129, 'i');
  EXPECT_DEATH(crypto_expand_key_material_rfc5869_sha256(u8(ikm), ikm.size(), u8(salt),
                                                         salt.size(), u8(long_info), 129,
                                                         out.data(), 32),
               "info_in_len <= 128");
  EXPECT_DEATH(crypto_expand_key_material_rfc5869_sha256(u8(ikm), 0, u8(salt), salt.size(),
                                                         u8(info), info.size(), out.data(), 32),
               "key_in_len > 0");
}

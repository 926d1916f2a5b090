#include "ext/keccak/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

const uint8_t *u8(const std::string &s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}

// OpenSSL as an independent oracle.
std::vector<uint8_t> oracle(const EVP_MD *md, const std::vector<uint8_t> &in, size_t outlen)
{
  std::vector<uint8_t> out(outlen);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EXPECT_EQ(1, EVP_DigestInit_ex(ctx, md, nullptr));
  EXPECT_EQ(1, EVP_DigestUpdate(ctx, in.data(), in.size()));
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
    EXPECT_EQ(1, EVP_DigestFinalXOF(ctx, out.data(), outlen));
  else
    EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out.data(), nullptr));
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> pattern(size_t n)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = uint8_t(i * 131 + 7);
  return v;
}

} // namespace

TEST(Keccak, PublishedVectors)
{
  struct {
    unsigned bits;
    const char *msg;
    const char *hex;
  } cases[] = {
    {256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const auto &c : cases) {
    std::string m = c.msg;
    uint8_t out[64];
    size_t n = c.bits / 8;
    ASSERT_EQ(0, (c.bits == 256 ? sha3_256 : sha3_512)(out, n, u8(m), m.size()));
    EXPECT_EQ(hex(out, n), c.hex) << c.bits << " " << m;
  }

  struct {
    const char *msg;
    const char *hex;
  } shake[] = {
    {"", "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
    {"abc", "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"},
  };
  for (const auto &c : shake) {
    std::string m = c.msg;
    keccak_state s;
    uint8_t out[32];
    ASSERT_EQ(0, keccak_xof_init(&s, 256));
    ASSERT_EQ(0, keccak_xof_absorb(&s, u8(m), m.size()));
    ASSERT_EQ(0, keccak_xof_squeeze(&s, out, sizeof(out)));
    EXPECT_EQ(hex(out, 32), c.hex);
  }
}

// Lengths around the rate boundaries, fed in uneven pieces, against OpenSSL.
TEST(Keccak, MatchesOracleAcrossBlockBoundaries)
{
  const size_t lengths[] = {0, 1, 7, 8, 71, 72, 73, 135, 136, 137, 271, 272, 273, 1000, 4099};
  for (size_t len : lengths) {
    auto msg = pattern(len);
    for (size_t piece : {size_t(1), size_t(5), size_t(64), size_t(200)}) {
      keccak_state d256, d512, x;
      ASSERT_EQ(0, keccak_digest_init(&d256, 256));
      ASSERT_EQ(0, keccak_digest_init(&d512, 512));
      ASSERT_EQ(0, keccak_xof_init(&x, 256));
      for (size_t i = 0; i < len; i += piece) {
        size_t n = std::min(piece, len - i);
        ASSERT_EQ(0, keccak_digest_update(&d256, msg.data() + i, n));
        ASSERT_EQ(0, keccak_digest_update(&d512, msg.data() + i, n));
        ASSERT_EQ(0, keccak_xof_absorb(&x, msg.data() + i, n));
      }
      std::vector<uint8_t> o256(32), o512(64), ox(500);
      ASSERT_EQ(0, keccak_digest_sum(&d256, o256.data(), 32));
      ASSERT_EQ(0, keccak_digest_sum(&d512, o512.data(), 64));
      // Squeeze in pieces that straddle the 136-byte output blocks.
      for (size_t i = 0; i < ox.size(); i += 37)
        ASSERT_EQ(0, keccak_xof_squeeze(&x, ox.data() + i, std::min<size_t>(37, ox.size() - i)));
      EXPECT_EQ(o256, oracle(EVP_sha3_256(), msg, 32)) << len << "/" << piece;
      EXPECT_EQ(o512, oracle(EVP_sha3_512(), msg, 64)) << len << "/" << piece;
      EXPECT_EQ(ox, oracle(EVP_shake256(), msg, 500)) << len << "/" << piece;
    }
  }
}

TEST(Keccak, DigestSumLeavesStateRunning)
{
  keccak_state s;
  uint8_t mid[32], again[32], full[32], expect[32];
  ASSERT_EQ(0, keccak_digest_init(&s, 256));
  ASSERT_EQ(0, keccak_digest_update(&s, u8("ab"), 2));
  ASSERT_EQ(0, keccak_digest_sum(&s, mid, 32));
  ASSERT_EQ(0, keccak_digest_sum(&s, again, 32));
  EXPECT_EQ(hex(mid, 32), hex(again, 32));
  ASSERT_EQ(0, keccak_digest_update(&s, u8("c"), 1));
  ASSERT_EQ(0, keccak_digest_sum(&s, full, 32));
  ASSERT_EQ(0, sha3_256(expect, 32, u8("abc"), 3));
  EXPECT_EQ(hex(full, 32), hex(expect, 32));
  // A short read is a prefix of the digest.
  uint8_t prefix[20];
  ASSERT_EQ(0, keccak_digest_sum(&s, prefix, 20));
  EXPECT_EQ(hex(prefix, 20), hex(expect, 20));
}

TEST(Keccak, Misuse)
{
  keccak_state s;
  uint8_t out[65];
  EXPECT_EQ(-1, keccak_digest_init(&s, 384));
  EXPECT_EQ(-1, keccak_xof_init(&s, 128));
  EXPECT_EQ(-1, keccak_digest_init(nullptr, 256));

  ASSERT_EQ(0, keccak_digest_init(&s, 256));
  EXPECT_EQ(-1, keccak_digest_sum(&s, out, 33));
  EXPECT_EQ(-1, keccak_xof_absorb(&s, out, 1));
  EXPECT_EQ(-1, keccak_xof_squeeze(&s, out, 1));
  EXPECT_EQ(-1, sha3_512(out, 65, out, 1));

  ASSERT_EQ(0, keccak_xof_init(&s, 256));
  EXPECT_EQ(-1, keccak_digest_update(&s, out, 1));
  ASSERT_EQ(0, keccak_xof_absorb(&s, out, 1));
  ASSERT_EQ(0, keccak_xof_squeeze(&s, out, 1));
  EXPECT_EQ(-1, keccak_xof_absorb(&s, out, 1));
  EXPECT_EQ(0, keccak_xof_squeeze(&s, out, 0));
}

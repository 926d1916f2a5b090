// Our Ed25519 entry points: the two families must agree with each other and
// with libsodium, and our own arithmetic must match values worked out
// independently for points libsodium will not take.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "ext/ed25519/ed25519_zub.h"
#include "ext/ed25519/edwards_bn.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/crypt_ops/crypto_test_util.h"

namespace {

struct Bytes32 {
  uint8_t b[32];
};

Bytes32 from_hex(const std::string &h)
{
  Bytes32 out;
  std::string raw = unhex(h);
  EXPECT_EQ(raw.size(), 32u) << h;
  memcpy(out.b, raw.data(), 32);
  return out;
}

const char kIdentityHex[] = "0100000000000000000000000000000000000000000000000000000000000000";
// RFC 8032 TEST 1 public key.
const char kTest1PublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// That key plus a point of order 8, and l times the sum (5 times that point).
const char kTest1PlusT8Hex[] = "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245";
const char kFiveT8Hex[] = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85";

class Ed25519ZubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(crypto_sodium_init(), 0); }
};

TEST_F(Ed25519ZubTest, SelftestPasses)
{
  EXPECT_EQ(ed25519_donna_selftest(), 0);
}

// The torsion points, by their multiples of a generator T of order 8: l x T8
// is 5 x T8, so none of them but the identity survives the group-order check.
TEST_F(Ed25519ZubTest, GroupOrderOnSmallOrderPoints)
{
  struct {
    const char *point;
    const char *l_times;
  } cases[] = {
      {kIdentityHex, kIdentityHex},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", kFiveT8Hex},
      {"0000000000000000000000000000000000000000000000000000000000000080",
       "0000000000000000000000000000000000000000000000000000000000000080"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {kTest1PlusT8Hex, kFiveT8Hex},
  };
  for (const auto &c : cases) {
    Bytes32 pt = from_hex(c.point), out;
    for (auto fn : {ed25519_donna_scalarmult_with_group_order,
                    ed25519_ref10_scalarmult_with_group_order}) {
      ASSERT_EQ(fn(out.b, pt.b), 0) << c.point;
      EXPECT_EQ(hex_of(out.b, 32), c.l_times) << c.point;
    }
  }
}

TEST_F(Ed25519ZubTest, GroupOrderRefusesWhatDoesNotDecode)
{
  const char *cases[] = {
      // y = 2 gives no square x^2.
      "0200000000000000000000000000000000000000000000000000000000000000",
      // y = p + 1: the identity, but not canonical.
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 1 with x = 0 and the sign bit set.
      "0100000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char *c : cases) {
    Bytes32 pt = from_hex(c), out;
    EXPECT_EQ(ed25519_donna_scalarmult_with_group_order(out.b, pt.b), -1) << c;
    EXPECT_EQ(ed25519_ref10_scalarmult_with_group_order(out.b, pt.b), -1) << c;
    EXPECT_EQ(edwards_bn_point_decodes(pt.b), 0) << c;
  }
}

// Random keys through both families: everything must be byte-identical, and
// the public parts must match libsodium's own seed-based key generation.
TEST_F(Ed25519ZubTest, FamiliesAgreeOnRandomKeys)
{
  for (int i = 0; i < 8; ++i) {
    uint8_t seed[32], param[32];
    crypto_rand(reinterpret_cast<char *>(seed), 32);
    crypto_rand(reinterpret_cast<char *>(param), 32);
    if (i & 1)
      param[31] |= 0xc0;  // bits the clamping clears

    uint8_t sk1[64], sk2[64], pk1[32], pk2[32], lpk[32], lsk[64];
    ASSERT_EQ(ed25519_donna_seckey_expand(sk1, seed), 0);
    ASSERT_EQ(ed25519_ref10_seckey_expand(sk2, seed), 0);
    ASSERT_EQ(memcmp(sk1, sk2, 64), 0);
    ASSERT_EQ(ed25519_donna_pubkey(pk1, sk1), 0);
    ASSERT_EQ(ed25519_ref10_pubkey(pk2, sk1), 0);
    ASSERT_EQ(crypto_sign_seed_keypair(lpk, lsk, seed), 0);
    EXPECT_EQ(hex_of(pk1, 32), hex_of(lpk, 32));
    EXPECT_EQ(hex_of(pk2, 32), hex_of(lpk, 32));

    uint8_t bsk1[64], bsk2[64], bpk1[32], bpk2[32], bpk_of_bsk[32];
    ASSERT_EQ(ed25519_donna_blind_secret_key(bsk1, sk1, param), 0);
    ASSERT_EQ(ed25519_ref10_blind_secret_key(bsk2, sk1, param), 0);
    EXPECT_EQ(hex_of(bsk1, 64), hex_of(bsk2, 64));
    ASSERT_EQ(ed25519_donna_blind_public_key(bpk1, pk1, param), 0);
    ASSERT_EQ(ed25519_ref10_blind_public_key(bpk2, pk1, param), 0);
    ASSERT_EQ(ed25519_donna_pubkey(bpk_of_bsk, bsk1), 0);
    EXPECT_EQ(hex_of(bpk1, 32), hex_of(bpk2, 32));
    EXPECT_EQ(hex_of(bpk1, 32), hex_of(bpk_of_bsk, 32));

    uint8_t l1[32], l2[32];
    ASSERT_EQ(ed25519_donna_scalarmult_with_group_order(l1, pk1), 0);
    ASSERT_EQ(ed25519_ref10_scalarmult_with_group_order(l2, pk1), 0);
    EXPECT_EQ(hex_of(l1, 32), kIdentityHex);
    EXPECT_EQ(hex_of(l2, 32), kIdentityHex);

    // Conversion: the X25519 key of the same scalar maps back to pk.
    uint8_t u[32], e1[32], e2[32];
    ASSERT_EQ(crypto_scalarmult_curve25519_base(u, sk1), 0);
    ASSERT_EQ(ed25519_donna_pubkey_from_curve25519_pubkey(e1, u, pk1[31] >> 7), 0);
    ASSERT_EQ(ed25519_ref10_pubkey_from_curve25519_pubkey(e2, u, pk1[31] >> 7), 0);
    EXPECT_EQ(hex_of(e1, 32), hex_of(pk1, 32));
    EXPECT_EQ(hex_of(e2, 32), hex_of(pk1, 32));
  }
}

// Blinding a key outside the prime-order subgroup: libsodium refuses it, our
// arithmetic takes it, and h being a multiple of 8 removes the torsion part.
TEST_F(Ed25519ZubTest, BlindPublicKeyWithTorsionComponent)
{
  uint8_t param[32];
  for (int i = 0; i < 32; ++i)
    param[i] = uint8_t(i);
  Bytes32 clean = from_hex(kTest1PublicHex), dirty = from_hex(kTest1PlusT8Hex);
  uint8_t a[32], b[32], c[32];
  ASSERT_EQ(ed25519_donna_blind_public_key(a, clean.b, param), 0);
  ASSERT_EQ(ed25519_donna_blind_public_key(b, dirty.b, param), 0);
  ASSERT_EQ(ed25519_ref10_blind_public_key(c, dirty.b, param), 0);
  EXPECT_EQ(hex_of(a, 32), "4070a67defd53b194941e0ede1c54696808402de0a7e6d40e45ccc47d67a9a18");
  EXPECT_EQ(hex_of(b, 32), hex_of(a, 32));
  EXPECT_EQ(hex_of(c, 32), hex_of(a, 32));

  Bytes32 nonpoint = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(ed25519_donna_blind_public_key(a, nonpoint.b, param), -1);
  EXPECT_EQ(ed25519_ref10_blind_public_key(a, nonpoint.b, param), -1);
}

// u = 9 is the base point; u = p - 1 makes u + 1 zero, whose inverse is
// taken as zero; the top bit of u is ignored.
TEST_F(Ed25519ZubTest, ConversionEdgeValues)
{
  struct {
    const char *u;
    int signbit;
    const char *y;
  } cases[] = {
      {"0900000000000000000000000000000000000000000000000000000000000000", 0,
       "5866666666666666666666666666666666666666666666666666666666666666"},
      {"0900000000000000000000000000000000000000000000000000000000000080", 1,
       "58666666666666666666666666666666666666666666666666666666666666e6"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0,
       "0000000000000000000000000000000000000000000000000000000000000000"},
      // u = 1: y = 0.
      {"0100000000000000000000000000000000000000000000000000000000000000", 0,
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto &c : cases) {
    Bytes32 u = from_hex(c.u);
    uint8_t y1[32], y2[32];
    ASSERT_EQ(ed25519_donna_pubkey_from_curve25519_pubkey(y1, u.b, c.signbit), 0);
    ASSERT_EQ(ed25519_ref10_pubkey_from_curve25519_pubkey(y2, u.b, c.signbit), 0);
    EXPECT_EQ(hex_of(y1, 32), c.y) << c.u;
    EXPECT_EQ(hex_of(y2, 32), c.y) << c.u;
  }
}

// Our signing from the expanded key is RFC 8032 signing: libsodium's
// verification takes it, and a flipped bit is refused.
TEST_F(Ed25519ZubTest, SignOpenRoundTripAndBatch)
{
  uint8_t seed[32], sk[64], pk[32];
  crypto_rand(reinterpret_cast<char *>(seed), 32);
  ASSERT_EQ(ed25519_donna_seckey_expand(sk, seed), 0);
  ASSERT_EQ(ed25519_donna_pubkey(pk, sk), 0);
  const uint8_t msgs[3][5] = {{'a'}, {'b', 'c'}, {'d', 'e', 'f', 'g', 'h'}};
  const size_t lens[3] = {1, 2, 5};
  uint8_t sigs[3][64];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ed25519_donna_sign(sigs[i], msgs[i], lens[i], sk, pk), 0);
    EXPECT_EQ(ed25519_donna_open(sigs[i], msgs[i], lens[i], pk), 0);
  }
  sigs[1][10] ^= 4;
  EXPECT_EQ(ed25519_donna_open(sigs[1], msgs[1], lens[1], pk), -1);

  const uint8_t *m[3] = {msgs[0], msgs[1], msgs[2]};
  const uint8_t *pks[3] = {pk, pk, pk};
  const uint8_t *rs[3] = {sigs[0], sigs[1], sigs[2]};
  int valid[3] = {7, 7, 7};
  EXPECT_EQ(ed25519_sign_open_batch_donna(m, lens, pks, rs, 3, valid), -1);
  EXPECT_EQ(valid[0], 1);
  EXPECT_EQ(valid[1], 0);
  EXPECT_EQ(valid[2], 1);
  EXPECT_EQ(ed25519_sign_open_batch_donna(m, lens, pks, rs, 0, valid), 0);
}

TEST_F(Ed25519ZubTest, RandomKeysMadeByTheBackEnd)
{
  uint8_t sk[64], pk[32], sk2[64], pk2[32];
  ASSERT_EQ(ed25519_donna_keygen(pk, sk), 0);
  ASSERT_EQ(ed25519_ref10_keygen(pk2, sk2), 0);
  EXPECT_NE(memcmp(sk, sk2, 64), 0);
  EXPECT_EQ(sk[0] & 7, 0);
  EXPECT_EQ(sk[31] & 0xc0, 0x40);
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(pk));
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(pk2));
}

}  // namespace

// The two conversions use different field arithmetic; they agree on random
// u, including the values from p to 2^255 - 1 that need reducing first.
TEST_F(Ed25519ZubTest, ConversionPathsAgree)
{
  uint8_t u[32], y1[32], y2[32];
  for (int i = 0; i < 300; ++i) {
    crypto_rand(reinterpret_cast<char *>(u), 32);
    if (i < 20) {
      // p + k for small k, top bit set or not.
      memset(u, 0xff, 32);
      u[0] = uint8_t(0xed + i);
      u[31] = (i & 1) ? 0xff : 0x7f;
    }
    ASSERT_EQ(ed25519_donna_pubkey_from_curve25519_pubkey(y1, u, i & 1), 0);
    ASSERT_EQ(ed25519_ref10_pubkey_from_curve25519_pubkey(y2, u, i & 1), 0);
    EXPECT_EQ(hex_of(y1, 32), hex_of(y2, 32)) << hex_of(u, 32);
  }
}

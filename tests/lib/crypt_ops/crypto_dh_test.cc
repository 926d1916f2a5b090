/*
 * Checks 1024-bit Diffie-Hellman: which prime each type uses, which peer values are accepted, and
 * how public values and shared secrets are turned into bytes. Several tests fix the private
 * exponent so that the result can be worked out by hand, and expected values come from OpenSSL big
 * numbers and the primes written here. Log output is captured where a refusal must also be
 * reported. Library setup runs once, before the first test.
 */
#include "lib/crypt_ops/crypto_dh.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "lib/crypt_ops/crypto_dh_internal.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "support/log_capture.h"

namespace {

// RFC 2409 section 6.2, as printed there.
constexpr char kRfc2409Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// Also 1024 bits long but smaller than the RFC prime, as it starts with D6 rather than FF. The
// peer value table below depends on that order.
constexpr char kTlsPrime[] =
    "D67DE440CBBBDC1936D693D34AFD0AD50C84D239A45F520BB88174CB98BCE951849F912E639C72FB13B4B4D7"
    "177E16D55AC179BA420B2A29FE324A467A635E81FF5901377BEDDCFD33168A461AAD3B72DAE8860078045B07"
    "A7DBCA7874087D1510EA9FCC9DDD330507DD62DB88AEAA747DE0F4D6E2BD68B0E7393E0F24218EB3";

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn hex_bn(const char *hex)
{
  // Starting from null makes BN_hex2bn allocate the number, which the returned pointer then owns.
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

// p + delta (delta may be negative) as 128 big-endian bytes.
std::string near(const char *prime, long delta)
{
  Bn v = hex_bn(prime);
  // The word functions take an unsigned amount, so a negative delta has to be negated and
  // subtracted.
  if (delta >= 0)
    BN_add_word(v.get(), delta);
  else
    BN_sub_word(v.get(), -delta);
  std::string out(128, '\0');
  BN_bn2binpad(v.get(), reinterpret_cast<unsigned char *>(out.data()), 128);
  return out;
}

std::string small(unsigned v)
{
  std::string out(128, '\0');
  // Big-endian, so the value goes in the last byte; it must be below 256.
  out[127] = char(v);
  return out;
}

const char *prime_of(int type)
{
  // Circuit and rendezvous types share the RFC prime; only TLS has its own.
  return type == DH_TYPE_TLS ? kTlsPrime : kRfc2409Prime;
}

class DhTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { crypto_dh_init(); }
};

TEST_F(DhTest, EachTypeUsesItsGroup)
{
  // With x = 1024, g^x = 2^1024 mod p = 2^1024 - p names the prime.
  Bn x(BN_new());
  // The prime exceeds 2^1023, so 2^1024 is less than twice the prime and a single subtraction
  // reduces it fully. Two different primes therefore give two different public values.
  BN_set_word(x.get(), 1024);
  for (int type : {DH_TYPE_CIRCUIT, DH_TYPE_REND, DH_TYPE_TLS}) {
    crypto_dh_t *dh = crypto_dh_new_with_private_(type, x.get());
    EXPECT_EQ(crypto_dh_get_bytes(dh), DH1024_KEY_LEN);
    char pub[128];
    ASSERT_EQ(crypto_dh_get_public(dh, pub, sizeof(pub)), 0);
    Bn expect(BN_new()), p = hex_bn(prime_of(type));
    BN_set_bit(expect.get(), 1024);
    BN_sub(expect.get(), expect.get(), p.get());
    std::string want(128, '\0');
    BN_bn2binpad(expect.get(), reinterpret_cast<unsigned char *>(want.data()), 128);
    EXPECT_EQ(hex_of(pub, 128), hex_of(want)) << type;
    crypto_dh_free(dh);
  }
  EVP_PKEY *tls = crypto_dh_new_openssl_tls();
  ASSERT_NE(tls, nullptr);
  // Must be null so that the getter allocates a number, which the test then has to free.
  BIGNUM *p = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(tls, OSSL_PKEY_PARAM_FFC_P, &p), 1);
  EXPECT_EQ(BN_cmp(p, hex_bn(kTlsPrime).get()), 0);
  BN_free(p);
  EVP_PKEY_free(tls);
  EXPECT_DEATH((void)crypto_dh_new(4), "DH_TYPE_CIRCUIT");
}

TEST_F(DhTest, PeerValuesAreCheckedAgainstTheirOwnGroup)
{
  // The accepted range is 2 to p-2 for the group in use. p_tls-1 is thus refused by the TLS group
  // but is an ordinary value for the larger RFC prime, while p_rfc-2 is fine there and too big for
  // TLS.
  const struct {
    const char *name;
    std::string value;
    bool ok_rfc;
    bool ok_tls;
  } cases[] = {
      {"0", small(0), false, false},
      {"1", small(1), false, false},
      {"2", small(2), true, true},
      {"p_rfc-2", near(kRfc2409Prime, -2), true, false},
      {"p_rfc-1", near(kRfc2409Prime, -1), false, false},
      {"p_rfc", near(kRfc2409Prime, 0), false, false},
      {"p_tls-2", near(kTlsPrime, -2), true, true},
      {"p_tls-1", near(kTlsPrime, -1), true, false},
      {"p_tls", near(kTlsPrime, 0), true, false},
  };
  for (int type : {DH_TYPE_CIRCUIT, DH_TYPE_TLS}) {
    crypto_dh_t *dh = crypto_dh_new(type);
    ASSERT_EQ(crypto_dh_generate_public(dh), 0);
    for (const auto &c : cases) {
      const bool ok = type == DH_TYPE_TLS ? c.ok_tls : c.ok_rfc;
      // A new capture for each case, so that the messages examined belong to this one handshake.
      LogCapture logs;
      unsigned char secret[128];
      ssize_t n = crypto_dh_handshake(LOG_INFO, dh, c.value.data(), c.value.size(), secret,
                                      sizeof(secret));
      if (ok) {
        // Not compared with 128, since a shared value with leading zero bytes comes back shorter.
        EXPECT_GT(n, 0) << c.name << " type " << type;
      } else {
        EXPECT_EQ(n, -1) << c.name << " type " << type;
        EXPECT_TRUE(logs.contains("Rejected invalid g^x")) << c.name;
        EXPECT_TRUE(logs.contains("Rejecting insecure DH key [")) << c.name;
        // A refusal is logged at the severity the caller passed in, and nothing louder may appear.
        for (const auto &m : logs.messages())
          EXPECT_EQ(m.severity, LOG_INFO) << m.msg;
      }
    }
    crypto_dh_free(dh);
  }
}

TEST_F(DhTest, AgreementAndPrivateExponentLength)
{
  // Collects the longest of 32 exponents. If they are drawn uniformly, a single one falls more
  // than 8 bits short about once in 512 times, so for all 32 to do so is practically impossible,
  // and the lower bound at the end will not fail by chance.
  int longest = 0;
  for (int i = 0; i < 16; ++i) {
    crypto_dh_t *a = crypto_dh_new(DH_TYPE_CIRCUIT), *b = crypto_dh_new(DH_TYPE_CIRCUIT);
    char pa[DH1024_KEY_LEN], pb[DH1024_KEY_LEN];
    ASSERT_EQ(crypto_dh_get_public(a, pa, sizeof(pa)), 0);
    ASSERT_EQ(crypto_dh_get_public(b, pb, sizeof(pb)), 0);
    for (auto *h : {a, b}) {
      int bits = crypto_dh_private_bits_(h);
      EXPECT_LE(bits, DH_PRIVATE_KEY_BITS);
      longest = std::max(longest, bits);
    }
    char ka[72], kb[72];
    // Each side combines its own private half with the other's public value. The return value is
    // the number of key bytes asked for, not the size of the shared value.
    ASSERT_EQ(crypto_dh_compute_secret(LOG_WARN, a, pb, sizeof(pb), ka, sizeof(ka)), 72);
    ASSERT_EQ(crypto_dh_compute_secret(LOG_WARN, b, pa, sizeof(pa), kb, sizeof(kb)), 72);
    EXPECT_EQ(hex_of(ka, 72), hex_of(kb, 72));
    crypto_dh_free(a);
    crypto_dh_free(b);
  }
  // The length is what it should be, not merely small.
  EXPECT_GE(longest, DH_PRIVATE_KEY_BITS - 8);
}

TEST_F(DhTest, SharedValueWithALeadingZeroIsShort)
{
  // With x = 1 the shared value is the peer's value itself: 2^1015 + 5 has
  // 1016 bits, so its top byte of 128 is zero.
  Bn one(BN_new());
  BN_set_word(one.get(), 1);
  crypto_dh_t *dh = crypto_dh_new_with_private_(DH_TYPE_CIRCUIT, one.get());
  Bn y(BN_new());
  // Bit 1015 is the top bit of the second byte, so exactly one leading byte is zero and 127 bytes
  // remain.
  BN_set_bit(y.get(), 1015);
  BN_add_word(y.get(), 5);
  std::string peer(128, '\0');
  BN_bn2binpad(y.get(), reinterpret_cast<unsigned char *>(peer.data()), 128);
  ASSERT_EQ(peer[0], '\0');

  unsigned char secret[128];
  ASSERT_EQ(crypto_dh_handshake(LOG_WARN, dh, peer.data(), peer.size(), secret, sizeof(secret)),
            127);
  EXPECT_EQ(hex_of(secret, 127), hex_of(peer.data() + 1, 127));

  // The derived keys come from those 127 bytes.
  char keys[100];
  uint8_t want[100];
  ASSERT_EQ(crypto_dh_compute_secret(LOG_WARN, dh, peer.data(), peer.size(), keys, sizeof(keys)),
            100);
  // Skips the zero byte. Both ends must drop it alike: key material expanded from all 128 bytes
  // would differ.
  ASSERT_EQ(crypto_expand_key_material_TAP(reinterpret_cast<const uint8_t *>(peer.data()) + 1,
                                           127, want, sizeof(want)),
            0);
  EXPECT_EQ(hex_of(keys, 100), hex_of(want, 100));
  crypto_dh_free(dh);
}

TEST_F(DhTest, PublicValueIsLeftPadded)
{
  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_REND);
  char p128[128], p130[130];
  ASSERT_EQ(crypto_dh_get_public(dh, p128, sizeof(p128)), 0);
  // The fill shows that the two leading zeros are really written when the buffer is longer than
  // the value.
  memset(p130, 0x55, sizeof(p130));
  ASSERT_EQ(crypto_dh_get_public(dh, p130, sizeof(p130)), 0);
  EXPECT_EQ(p130[0], 0);
  EXPECT_EQ(p130[1], 0);
  EXPECT_EQ(hex_of(p130 + 2, 128), hex_of(p128, 128));

  // The copy yields the same public value and is freed separately from the original.
  crypto_dh_t *copy = crypto_dh_dup(dh);
  char pc[128];
  ASSERT_EQ(crypto_dh_get_public(copy, pc, sizeof(pc)), 0);
  EXPECT_EQ(hex_of(pc, 128), hex_of(p128, 128));
  crypto_dh_free(copy);
  crypto_dh_free(dh);

  // 2^1024 - p_tls has 1022 bits: it does not fit 127 bytes.
  Bn x(BN_new());
  // A fixed exponent gives a public value of known size; a random one could happen to start with a
  // zero byte and fit into 127 bytes.
  BN_set_word(x.get(), 1024);
  dh = crypto_dh_new_with_private_(DH_TYPE_TLS, x.get());
  LogCapture logs;
  char p127[127];
  EXPECT_EQ(crypto_dh_get_public(dh, p127, sizeof(p127)), -1);
  EXPECT_TRUE(logs.contains("Weird! pubkey_len (127) was smaller than DH1024_KEY_LEN (128)"));
  crypto_dh_free(dh);
}

TEST_F(DhTest, GroupCheck)
{
  Bn g(BN_new());
  BN_set_word(g.get(), 2);
  // The temporary number lives until the whole expression has been evaluated, so passing its raw
  // pointer is fine here.
  EXPECT_EQ(crypto_validate_dh_params(hex_bn(kRfc2409Prime).get(), g.get()), 0);
  EXPECT_EQ(crypto_validate_dh_params(hex_bn(kTlsPrime).get(), g.get()), 0);
  // p + 2 is odd but not prime.
  Bn bad = hex_bn(kTlsPrime);
  BN_add_word(bad.get(), 2);
  EXPECT_EQ(crypto_validate_dh_params(bad.get(), g.get()), -1);
  // Refusing a group must also leave OpenSSL's error queue empty, or a later, unrelated call could
  // seem to have failed.
  EXPECT_EQ(ERR_peek_error(), 0u) << "nothing left queued";
}

}  // namespace

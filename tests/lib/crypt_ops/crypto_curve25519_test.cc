// X25519: the RFC 7748 vectors on both implementations, the all-zero result,
// the start-up choice and key generation.
#include <openssl/err.h>
#include <sodium.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_curve25519_internal.h"
#include "lib/crypt_ops/curve_test_util.h"

namespace {

using curve_test::fill_hex;

// Arguments are the output, the secret scalar and the point's u coordinate, 32 bytes each; 0 means
// success.
typedef int (*x25519_fn)(uint8_t *, const uint8_t *, const uint8_t *);

struct Impl {
  const char *name;
  x25519_fn fn;
};
// Both implementations run through the same vectors, and the name tells in a failure message which
// one disagreed.
const Impl kImpls[] = {{"libsodium", curve25519_impl}, {"openssl", curve25519_openssl_impl}};

// The choice of base-point code lives in two globals, which tests here overwrite, even with a
// deliberately faulty function. Saving them before each test and restoring them after keeps one
// test's choice from leaking into the next. The base class hooks are hidden by these, not chained,
// so they must be called explicitly.
class Curve25519Test : public curve_test::WarningTest {
 protected:
  static void SetUpTestSuite()
  {
    WarningTest::SetUpTestSuite();
    curve25519_init();
  }
  void SetUp() override
  {
    WarningTest::SetUp();
    saved_use_ed_ = curve25519_use_ed;
    saved_fn_ = curve25519_fast_basepoint_fn;
  }
  void TearDown() override
  {
    curve25519_use_ed = saved_use_ed_;
    curve25519_fast_basepoint_fn = saved_fn_;
    WarningTest::TearDown();
  }
  int saved_use_ed_;
  curve25519_basepoint_fn saved_fn_;
};

// RFC 7748 section 5.2; the second u has its top bit set, which is ignored.
TEST_F(Curve25519Test, Rfc7748ScalarMultVectors)
{
  struct {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Impl &impl : kImpls) {
    for (const auto &c : cases) {
      uint8_t k[32], u[32], out[32];
      // The scalars go in unclamped, so each implementation has to clamp for itself: the first
      // one's leading byte a5 becomes a0 and its last byte c4 becomes 44. In the second u the last
      // byte 93 counts as 13.
      fill_hex(k, 32, c.scalar);
      fill_hex(u, 32, c.u);
      ASSERT_EQ(impl.fn(out, k, u), 0) << impl.name;
      EXPECT_EQ(hex_of(out, 32), c.out) << impl.name;
    }
  }
}

// RFC 7748 section 5.2, iterated: k = X25519(k, u), u = old k, from k = u = 9.
TEST_F(Curve25519Test, Rfc7748IteratedVectors)
{
  for (const Impl &impl : kImpls) {
    // Values are little-endian, so a first byte of 9 with the rest zero is the number 9, the base
    // point.
    uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 1; i <= 1000; ++i) {
      ASSERT_EQ(impl.fn(r, k, u), 0);
      // The order matters: u must take the old k before k is overwritten. The separate buffer r
      // keeps the output from overlapping either input.
      memcpy(u, k, 32);
      memcpy(k, r, 32);
      if (i == 1) {
        EXPECT_EQ(hex_of(k, 32),
                  "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079")
            << impl.name;
      }
    }
    EXPECT_EQ(hex_of(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51")
        << impl.name;
  }
}

// RFC 7748 section 6.1: both key pairs through every base-point path, and
// the shared secret both ways.
TEST_F(Curve25519Test, Rfc7748DiffieHellman)
{
  curve25519_keypair_t alice, bob;
  fill_hex(alice.seckey.secret_key, 32,
           "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  fill_hex(bob.seckey.secret_key, 32,
           "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // 0 and 1 select the two base-point paths; both have to give the same public keys.
  for (int use_ed : {0, 1}) {
    curve25519_set_impl_params(use_ed);
    ASSERT_EQ(curve25519_public_key_generate(&alice.pubkey, &alice.seckey), 0);
    ASSERT_EQ(curve25519_public_key_generate(&bob.pubkey, &bob.seckey), 0);
    EXPECT_EQ(hex_of(alice.pubkey.public_key, 32),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(bob.pubkey.public_key, 32),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  }
  const char shared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  uint8_t s1[32], s2[32];
  // The public keys used from here on are those left by the last pass, already checked against the
  // expected values.
  curve25519_handshake(s1, &alice.seckey, &bob.pubkey);
  curve25519_handshake(s2, &bob.seckey, &alice.pubkey);
  EXPECT_EQ(hex_of(s1, 32), shared);
  EXPECT_EQ(hex_of(s2, 32), shared);
  for (const Impl &impl : kImpls) {
    ASSERT_EQ(impl.fn(s1, alice.seckey.secret_key, bob.pubkey.public_key), 0);
    EXPECT_EQ(hex_of(s1, 32), shared) << impl.name;
  }
}

// Points of small order, in canonical and non-canonical forms: the product is
// 32 zero bytes, reported as a result, and no library error is left behind.
TEST_F(Curve25519Test, SmallOrderPointsGiveZeroWithoutQueuedErrors)
{
  // In little-endian order: 0, 1, two points of order 8, then p-1, p and p+1 for p = 2^255 - 19,
  // and last 0 with the ignored top bit set. p and p+1 are the non-canonical spellings of 0 and 1.
  const char *points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
  };
  curve25519_secret_key_t sk;
  // Any key will do: clamping makes the scalar a multiple of 8, which cancels every point whose
  // order divides 8.
  ASSERT_EQ(curve25519_secret_key_generate(&sk, 0), 0);
  // The peek below does not remove anything, so an error queued earlier would make every check
  // fail.
  ERR_clear_error();
  for (const Impl &impl : kImpls) {
    for (const char *p : points) {
      uint8_t u[32], out[32];
      fill_hex(u, 32, p);
      // The non-zero fill proves that the zeros were written by the call and were not there
      // before.
      memset(out, 0xaa, sizeof(out));
      EXPECT_EQ(impl.fn(out, sk.secret_key, u), 0) << impl.name << " " << p;
      EXPECT_EQ(hex_of(out, 32), std::string(64, '0')) << impl.name << " " << p;
      EXPECT_EQ(ERR_peek_error(), 0u) << impl.name << " " << p;
    }
  }
  curve25519_public_key_t zero;
  memset(&zero, 0, sizeof(zero));
  uint8_t out[32];
  memset(out, 0xaa, sizeof(out));
  // The handshake returns no status, so an all-zero secret shows only in the output. The public
  // key check, in contrast, does turn down the zero key.
  curve25519_handshake(out, &sk, &zero);
  EXPECT_TRUE(sodium_is_zero(out, 32));
  EXPECT_EQ(curve25519_public_key_is_ok(&zero), 0);
}

TEST_F(Curve25519Test, HealthyChoiceKeepsTheFastPath)
{
  pick_curve25519_basepoint_impl();
  EXPECT_EQ(curve25519_use_ed, 1);
  EXPECT_TRUE(no_warnings());
}

// Shared by the tests that install faulty_basepoint; each must reset the count and choose the
// failing call first. Calls are numbered from 1, as the counter is raised before the comparison.
int calls;
int fail_on_call;
// Computes the right answer, then flips one bit on the chosen call. The status still says success,
// so only comparing the bytes can reveal the error.
int faulty_basepoint(uint8_t *out, const uint8_t *secret)
{
  int r = curve25519_sodium_basepoint_impl(out, secret);
  if (++calls == fail_on_call)
    out[7] ^= 1;
  return r;
}

// Call 1 is the known answer; call n + 1 is comparison pass n.
TEST_F(Curve25519Test, DisagreementFallsBackToOpenSsl)
{
  // The known answer, pass 150 and pass 200. The last one is noticed only if the check runs at
  // least 200 passes.
  for (int bad_call : {1, 151, 201}) {
    calls = 0;
    fail_on_call = bad_call;
    curve25519_fast_basepoint_fn = faulty_basepoint;
    pick_curve25519_basepoint_impl();
    EXPECT_EQ(curve25519_use_ed, 0) << bad_call;
    EXPECT_EQ(count_warnings("The ed25519-based curve25519 basepoint multiplication seems "
                             "broken; using the curve25519 implementation."),
              1)
        << bad_call;
  }
  // From now on the faulty path is not used.
  const int before = calls;
  // The loop left the choice at 0, so generating a key must not raise the call count.
  curve25519_keypair_t kp;
  ASSERT_EQ(curve25519_keypair_generate(&kp, 0), 0);
  EXPECT_EQ(calls, before);
}

// The start-up check tries the paths in use against RFC 7748's answers: a
// faulty fast path fails it.
TEST_F(Curve25519Test, SelfTestOfTheChosenPaths)
{
  for (int use_ed : {1, 0}) {
    curve25519_set_impl_params(use_ed);
    EXPECT_EQ(curve25519_self_test(), 1) << use_ed;
  }
  // The very first call is spoiled, so the self-test fails even if it uses the fast path only
  // once.
  calls = 0;
  fail_on_call = 1;
  curve25519_fast_basepoint_fn = faulty_basepoint;
  curve25519_set_impl_params(1);
  EXPECT_EQ(curve25519_self_test(), 0);
}

TEST_F(Curve25519Test, UnchosenPathIsReportedAndChosen)
{
  // -1 stands for no choice made yet. Key generation must still succeed: it logs the failed check
  // once and makes the choice itself.
  curve25519_use_ed = -1;
  curve25519_keypair_t kp;
  ASSERT_EQ(curve25519_keypair_generate(&kp, 0), 0);
  EXPECT_EQ(curve25519_use_ed, 1);
  EXPECT_EQ(count_warnings("!(curve25519_use_ed == -1) failed."), 1);
}

// Generated keys are clamped, and the public half is libsodium's.
TEST_F(Curve25519Test, GeneratedKeys)
{
  for (int i = 0; i < 16; ++i) {
    curve25519_keypair_t kp;
    // The last argument alternates between 0 and 1, so eight keys are made each way.
    ASSERT_EQ(curve25519_keypair_generate(&kp, i & 1), 0);
    const uint8_t *s = kp.seckey.secret_key;
    // Clamping clears the low three bits, giving a multiple of 8, and in the last byte clears bit
    // 7 and sets bit 6, which leaves 64 to 127.
    EXPECT_EQ(s[0] % 8, 0);
    EXPECT_GE(s[31], 64);
    EXPECT_LE(s[31], 127);
    uint8_t expect[32];
    ASSERT_EQ(crypto_scalarmult_curve25519_base(expect, s), 0);
    EXPECT_EQ(hex_of(kp.pubkey.public_key, 32), hex_of(expect, 32));
    EXPECT_EQ(curve25519_public_key_is_ok(&kp.pubkey), 1);
  }
  curve25519_public_key_t one_bit;
  memset(&one_bit, 0, sizeof(one_bit));
  // A single set bit anywhere is meant to be enough to pass; this one sits in the very last byte.
  one_bit.public_key[31] = 0x80;
  EXPECT_EQ(curve25519_public_key_is_ok(&one_bit), 1);
}

}  // namespace

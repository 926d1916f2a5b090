// Ed25519 through both back-end tables: the RFC 8032 vectors, agreement
// with libsodium's own signing, prefixed and batch checks, blinding,
// conversion from curve25519 keys, validation and the back-end choice.
#include <sodium.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_ed25519_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/curve_test_util.h"

namespace {

using curve_test::fill_hex;

// Runs each test once per back-end table, chosen by the parameter: 1 for donna, 0 for ref10. The
// one-time setup initialises both curve modules; SetUp then replaces the global table pointer and
// TearDown puts the saved one back, so neither the order of the tests nor a failure in one affects
// the next.
class Ed25519Test : public curve_test::WarningTest, public ::testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite()
  {
    WarningTest::SetUpTestSuite();
    curve25519_init();
    ed25519_init();
  }
  void SetUp() override
  {
    WarningTest::SetUp();
    saved_ = ed25519_impl;
    ed25519_set_impl_params(GetParam());
  }
  void TearDown() override
  {
    ed25519_impl = saved_;
    WarningTest::TearDown();
  }
  const ed25519_impl_t *saved_;
};

// The generator names the instances after the table, so a failure shows which back end it came
// from.
INSTANTIATE_TEST_SUITE_P(BothTables, Ed25519Test, ::testing::Values(1, 0),
                         [](const auto &info) { return info.param ? "donna" : "ref10"; });

ed25519_keypair_t random_keypair()
{
  ed25519_keypair_t kp;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles only
  // in void functions.
  EXPECT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  return kp;
}

// RFC 8032 section 7.1, TEST 1 (empty message) and TEST 3 (two bytes).
TEST_P(Ed25519Test, Rfc8032Vectors)
{
  struct {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto &c : cases) {
    uint8_t seed[32];
    fill_hex(seed, 32, c.seed);
    std::string msg = unhex(c.msg);
    const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
    ed25519_keypair_t kp;
    ASSERT_EQ(ed25519_secret_key_from_seed(&kp.seckey, seed), 0);
    ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
    EXPECT_EQ(hex_of(kp.pubkey.pubkey, 32), c.pub);
    ed25519_signature_t sig;
    ASSERT_EQ(ed25519_sign(&sig, m, msg.size(), &kp), 0);
    EXPECT_EQ(hex_of(sig.sig, 64), c.sig);
    EXPECT_EQ(ed25519_checksig(&sig, m, msg.size(), &kp.pubkey), 0);
    // Damages the scalar half of the signature, bytes 32 to 63. The last bytes of the two vectors,
    // 0x0b and 0x0a, become 0x1b and 0x1a, which puts the scalar above the group order of about
    // 2^252.
    sig.sig[63] ^= 0x10;
    EXPECT_EQ(ed25519_checksig(&sig, m, msg.size(), &kp.pubkey), -1);
  }
}

// An empty message may come without a buffer: TEST 1 again, signed and
// checked through a null pointer, alone and in a batch.
TEST_P(Ed25519Test, EmptyMessageWithoutBuffer)
{
  uint8_t seed[32];
  fill_hex(seed, 32, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed25519_keypair_t kp;
  ASSERT_EQ(ed25519_secret_key_from_seed(&kp.seckey, seed), 0);
  ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
  ed25519_checkable_t item;
  ASSERT_EQ(ed25519_sign(&item.signature, nullptr, 0, &kp), 0);
  EXPECT_EQ(hex_of(item.signature.sig, 64),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(ed25519_checksig(&item.signature, nullptr, 0, &kp.pubkey), 0);
  // The item holds its signature by value but only points at the key, so kp must outlive the batch
  // call.
  item.pubkey = &kp.pubkey;
  item.msg = nullptr;
  item.len = 0;
  // Starts as 0, so the 1 expected below must have been written by the batch check.
  int okay = 0;
  EXPECT_EQ(ed25519_checksig_batch(&okay, &item, 1), 0);
  EXPECT_EQ(okay, 1);
}

// Our signing from the expanded key and libsodium's signing from the seed
// are the same deterministic function.
TEST_P(Ed25519Test, SigningMatchesLibsodium)
{
  // Verification hashes 64 bytes (R and the public key) before the message, so lengths 63, 64 and
  // 65 give 127, 128 and 129 bytes, on either side of the 128-byte SHA-512 block.
  for (size_t len : {0, 1, 63, 64, 65, 1000}) {
    uint8_t seed[32], lpk[32], lsk[64], lsig[64];
    std::string msg(len, '\0');
    crypto_rand(reinterpret_cast<char *>(seed), sizeof(seed));
    crypto_rand(msg.data(), len);
    const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
    // libsodium's 64-byte secret key is the seed followed by the public key, while ours is the
    // expanded form. The two cannot be compared byte for byte, so only public keys and signatures
    // are.
    ASSERT_EQ(crypto_sign_seed_keypair(lpk, lsk, seed), 0);
    ASSERT_EQ(crypto_sign_detached(lsig, nullptr, m, len, lsk), 0);

    ed25519_keypair_t kp;
    ASSERT_EQ(ed25519_secret_key_from_seed(&kp.seckey, seed), 0);
    ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
    ed25519_signature_t sig;
    ASSERT_EQ(ed25519_sign(&sig, m, len, &kp), 0);
    EXPECT_EQ(hex_of(kp.pubkey.pubkey, 32), hex_of(lpk, 32));
    EXPECT_EQ(hex_of(sig.sig, 64), hex_of(lsig, 64)) << len;
  }
}

TEST_P(Ed25519Test, PrefixedSignatures)
{
  ed25519_keypair_t kp = random_keypair();
  const char prefix[] = "Zub onion service descriptor sig v3";
  const std::string msg = "body of the document";
  // The prefix goes directly before the message, with no terminator or length between them, so a
  // prefixed signature equals a plain one over the joined text.
  const std::string whole = prefix + msg;
  const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
  ed25519_signature_t s1, s2;
  ASSERT_EQ(ed25519_sign_prefixed(&s1, m, msg.size(), prefix, &kp), 0);
  ASSERT_EQ(ed25519_sign(&s2, reinterpret_cast<const uint8_t *>(whole.data()), whole.size(), &kp),
            0);
  EXPECT_EQ(hex_of(s1.sig, 64), hex_of(s2.sig, 64));
  EXPECT_EQ(ed25519_checksig_prefixed(&s1, m, msg.size(), prefix, &kp.pubkey), 0);
  // The prefix is bound into the signature: checking with another prefix, or with none, must fail.
  EXPECT_EQ(ed25519_checksig_prefixed(&s1, m, msg.size(), "other", &kp.pubkey), -1);
  EXPECT_EQ(ed25519_checksig(&s1, m, msg.size(), &kp.pubkey), -1);
  // An empty prefix and an empty message.
  ASSERT_EQ(ed25519_sign_prefixed(&s1, nullptr, 0, "", &kp), 0);
  EXPECT_EQ(ed25519_checksig(&s1, reinterpret_cast<const uint8_t *>(""), 0, &kp.pubkey), 0);
}

TEST_P(Ed25519Test, PrefixedMessageTooLargeIsRefused)
{
  ed25519_keypair_t kp = random_keypair();
  ed25519_signature_t s;
  const uint8_t m[1] = {0};
  // The lengths add up to SIZE_T_CEILING + 1 here and to exactly SIZE_T_CEILING in the check
  // below, and both are refused, so the sum has to stay below the ceiling. The buffer has one
  // byte, so the refusal must come before the message is copied.
  EXPECT_EQ(ed25519_sign_prefixed(&s, m, SIZE_T_CEILING - 2, "abc", &kp), -1);
  EXPECT_EQ(count_warnings("Failed to get prefixed msg."), 1);
  EXPECT_EQ(ed25519_checksig_prefixed(&s, m, SIZE_T_CEILING - 3, "abc", &kp.pubkey), -1);
  // The count is 1 again and not 2: count_warnings forgets the messages it has counted.
  EXPECT_EQ(count_warnings("Failed to get prefixed msg."), 1);
}

// Three signed messages ready for a batch check. The items point into kp and msg of the same
// object, so a Batch must be used where it was built: a copy's items would still point at the
// original.
struct Batch {
  ed25519_keypair_t kp[3];
  std::string msg[3];
  ed25519_checkable_t items[3];

  Batch()
  {
    for (int i = 0; i < 3; ++i) {
      kp[i] = random_keypair();
      msg[i] = "message " + std::to_string(i);
      items[i].pubkey = &kp[i].pubkey;
      items[i].msg = reinterpret_cast<const uint8_t *>(msg[i].data());
      items[i].len = msg[i].size();
      EXPECT_EQ(ed25519_sign(&items[i].signature, items[i].msg, items[i].len, &kp[i]), 0);
    }
  }
};

TEST_P(Ed25519Test, BatchCheckFlagsTheBadItem)
{
  Batch b;
  // 9 is a value the check does not produce, so a flag left unwritten would show.
  int okay[3] = {9, 9, 9};
  EXPECT_EQ(ed25519_checksig_batch(okay, b.items, 3), 0);
  EXPECT_EQ(okay[0] + okay[1] + okay[2], 3);
  // Byte 5 lies in the R half of the signature. One failed item gives -1, and only its own flag
  // drops to 0.
  b.items[1].signature.sig[5] ^= 1;
  EXPECT_EQ(ed25519_checksig_batch(okay, b.items, 3), -1);
  EXPECT_EQ(okay[0], 1);
  EXPECT_EQ(okay[1], 0);
  EXPECT_EQ(okay[2], 1);
  // The flags are optional; without them the caller still learns how many items failed from the
  // return value.
  EXPECT_EQ(ed25519_checksig_batch(nullptr, b.items, 3), -1);
  // Item 2 keeps its intact signature but is now checked against the key of item 0, a second
  // failure, so the result is -2: the number of bad items, negated.
  b.items[2].pubkey = &b.kp[0].pubkey;
  EXPECT_EQ(ed25519_checksig_batch(nullptr, b.items, 3), -2);
  EXPECT_EQ(ed25519_checksig_batch(okay, b.items, 0), 0);
}

// A batch verifier whose result contradicts its own flags.
int batch_says_ok_flags_one_bad(const uint8_t **, const size_t *, const uint8_t **,
                                const uint8_t **, size_t num, int *valid)
{
  // For three items the flags are 1, 0, 1, yet the function reports success.
  for (size_t i = 0; i < num; ++i)
    valid[i] = i != 1;
  return 0;
}
// The opposite contradiction: each flag says good while the result says failure. It writes the
// flags without a null check, so ed25519_checksig_batch has to hand over an array even when its
// own caller passes none.
int batch_says_bad_flags_all_ok(const uint8_t **, const size_t *, const uint8_t **,
                                const uint8_t **, size_t num, int *valid)
{
  for (size_t i = 0; i < num; ++i)
    valid[i] = 1;
  return -1;
}

// A disagreeing batch is a bug report, not an abort, and single checks
// decide.
TEST_P(Ed25519Test, InconsistentBatchVerifierIsOverruled)
{
  Batch b;
  // A copy of the donna table with only the batch entry replaced: the single check stays genuine,
  // and impl_donna itself is not touched. The test therefore does the same work under both
  // parameters.
  ed25519_impl_t liar = impl_donna;
  const ed25519_impl_t *const before = ed25519_impl;

  liar.open_batch = batch_says_ok_flags_one_bad;
  ed25519_impl = &liar;
  int okay[3] = {9, 9, 9};
  // All three signatures are good, so the flag of 0 that the verifier gave item 1 must have been
  // overruled.
  EXPECT_EQ(ed25519_checksig_batch(okay, b.items, 3), 0);
  EXPECT_EQ(okay[0] + okay[1] + okay[2], 3);
  EXPECT_EQ(count_warnings("((res == 0) && !all_ok) || ((res < 0) && all_ok)) failed."), 1);

  liar.open_batch = batch_says_bad_flags_all_ok;
  // Now item 1 really is bad, by a flipped bit in the scalar half, while the verifier flags it as
  // good.
  b.items[1].signature.sig[40] ^= 1;
  EXPECT_EQ(ed25519_checksig_batch(okay, b.items, 3), -1);
  EXPECT_EQ(okay[0], 1);
  EXPECT_EQ(okay[1], 0);
  EXPECT_EQ(okay[2], 1);
  EXPECT_EQ(ed25519_checksig_batch(nullptr, b.items, 3), -1);
  // Two calls have disagreed since the last count, one with flags and one without.
  EXPECT_EQ(count_warnings("((res == 0) && !all_ok) || ((res < 0) && all_ok)) failed."), 2);
  // Put back here because liar is a local: the global must not point at it once the test body
  // ends.
  ed25519_impl = before;
}

TEST_P(Ed25519Test, BlindingKeyPairAndPublicKeyAgree)
{
  for (int i = 0; i < 4; ++i) {
    ed25519_keypair_t kp = random_keypair();
    uint8_t param[32];
    crypto_rand(reinterpret_cast<char *>(param), sizeof(param));

    ed25519_keypair_t blinded;
    ed25519_public_key_t blinded_pub;
    // Two routes to one key: blinding the whole pair, and blinding the public key alone as someone
    // without the secret would do. They must meet at the same public key.
    ASSERT_EQ(ed25519_keypair_blind(&blinded, &kp, param), 0);
    ASSERT_EQ(ed25519_public_blind(&blinded_pub, &kp.pubkey, param), 0);
    EXPECT_TRUE(ed25519_pubkey_eq(&blinded.pubkey, &blinded_pub));
    EXPECT_FALSE(ed25519_pubkey_eq(&blinded.pubkey, &kp.pubkey));

    // Only the clamped bits differ: the same blinding.
    uint8_t param2[32];
    memcpy(param2, param, 32);
    // Clamping clears the low three bits of byte 0 (mask 7) and fixes the top two bits of byte 31
    // (mask 0xc0), so these flips vanish before the parameter is used.
    param2[0] ^= 7;
    param2[31] ^= 0xc0;
    ed25519_keypair_t blinded2;
    ASSERT_EQ(ed25519_keypair_blind(&blinded2, &kp, param2), 0);
    // Compares the whole pair, so the secret half has to match as well as the public one.
    EXPECT_EQ(hex_of(&blinded2, sizeof(blinded2)), hex_of(&blinded, sizeof(blinded)));

    // The blinded pair signs for the blinded public key.
    ed25519_signature_t sig;
    const uint8_t m[3] = {1, 2, 3};
    ASSERT_EQ(ed25519_sign(&sig, m, 3, &blinded), 0);
    EXPECT_EQ(ed25519_checksig(&sig, m, 3, &blinded_pub), 0);
    EXPECT_EQ(ed25519_validate_pubkey(&blinded_pub), 0);
  }
}

// A key pair whose public half does not decode cannot be blinded, and the
// blinded secret made on the way is not left behind in the output.
TEST_P(Ed25519Test, BlindingRefusedLeavesNoSecret)
{
  ed25519_keypair_t kp = random_keypair();
  // The encoding of y = 2, which belongs to no point on the curve. The secret half stays valid, so
  // it can be blinded before the public half fails.
  fill_hex(kp.pubkey.pubkey, 32, "0200000000000000000000000000000000000000000000000000000000000000");
  const uint8_t param[32] = {7};
  ed25519_keypair_t out;
  // With a non-zero fill, the zeros expected below show that the output was wiped and not merely
  // left alone.
  memset(&out, 0x55, sizeof(out));
  EXPECT_EQ(ed25519_keypair_blind(&out, &kp, param), -1);
  EXPECT_EQ(hex_of(&out, sizeof(out)), std::string(2 * sizeof(out), '0'));
}

// A key with the sign bit (negative x) among the inputs: libsodium's seed
// keys have it about half the time, so look for one.
TEST_P(Ed25519Test, BlindingNegativeXKey)
{
  ed25519_keypair_t kp;
  do {
    kp = random_keypair();
  } while (!(kp.pubkey.pubkey[31] & 0x80));
  const uint8_t param[32] = {1, 2, 3};
  ed25519_keypair_t blinded;
  ed25519_public_key_t blinded_pub;
  ASSERT_EQ(ed25519_keypair_blind(&blinded, &kp, param), 0);
  ASSERT_EQ(ed25519_public_blind(&blinded_pub, &kp.pubkey, param), 0);
  // Dropping or flipping the sign in just one of the two routes would make the keys differ here.
  EXPECT_TRUE(ed25519_pubkey_eq(&blinded.pubkey, &blinded_pub));
}

TEST_P(Ed25519Test, ValidatePubkeyRefusesBadPoints)
{
  // The third key is p + 1 with p = 2^255 - 19, a non-canonical spelling of y = 1, so it is not
  // byte-equal to the identity and fails at the later step. The group order is odd, so multiplying
  // by it cannot turn a point of order 2, 4 or 8 into the identity; that exposes the small points
  // and also the mixed one in the last row.
  struct {
    const char *key;
    const char *warning;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "ed25519 pubkey is the identity"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "ed25519 group order scalarmult failed"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ed25519 group order scalarmult failed"},
      // Points of order 8, 4 and 2.
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "ed25519 validation failed"},
      {"0000000000000000000000000000000000000000000000000000000000000080",
       "ed25519 validation failed"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ed25519 validation failed"},
      // The RFC 8032 TEST 1 key plus a point of order 8.
      {"9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245",
       "ed25519 validation failed"},
  };
  for (const auto &c : cases) {
    ed25519_public_key_t pk;
    fill_hex(pk.pubkey, 32, c.key);
    EXPECT_EQ(ed25519_validate_pubkey(&pk), -1) << c.key;
    EXPECT_EQ(count_warnings(c.warning), 1) << c.key;
  }
  for (int i = 0; i < 4; ++i) {
    ed25519_keypair_t kp = random_keypair();
    EXPECT_EQ(ed25519_validate_pubkey(&kp.pubkey), 0);
  }
  // Each count above consumed its own warning, so anything left over would come from a good key or
  // be an unexpected extra.
  EXPECT_TRUE(no_warnings());
}

TEST_P(Ed25519Test, KeyPairFromCurve25519KeyPair)
{
  for (int i = 0; i < 6; ++i) {
    curve25519_keypair_t ckp;
    ASSERT_EQ(curve25519_keypair_generate(&ckp, 0), 0);
    ed25519_keypair_t kp;
    int signbit = -1;
    ASSERT_EQ(ed25519_keypair_from_curve25519_keypair(&kp, &signbit, &ckp), 0);
    // The sign bit is the top bit of the last byte of the encoded public key.
    EXPECT_EQ(signbit, kp.pubkey.pubkey[31] >> 7);
    // The scalar half is the curve25519 secret unchanged; only the upper 32 bytes have to be
    // derived.
    EXPECT_EQ(memcmp(kp.seckey.seckey, ckp.seckey.secret_key, 32), 0);

    // The nonce prefix: SHA-512 of the secret and the label with its NUL.
    const char label[] = "Derive high part of ed25519 key from curve25519 key";
    uint8_t buf[32 + sizeof(label)], hash[64];
    memcpy(buf, ckp.seckey.secret_key, 32);
    memcpy(buf + 32, label, sizeof(label));
    ASSERT_EQ(sizeof(buf), 84u);
    crypto_hash_sha512(hash, buf, sizeof(buf));
    EXPECT_EQ(hex_of(kp.seckey.seckey + 32, 32), hex_of(hash, 32));

    ed25519_public_key_t from_pub;
    ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&from_pub, &ckp.pubkey, signbit), 0);
    EXPECT_TRUE(ed25519_pubkey_eq(&from_pub, &kp.pubkey));
    // A curve25519 public key carries no sign, so the caller has to keep the bit. The wrong bit is
    // not reported as an error: it yields a valid encoding of a different key.
    ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&from_pub, &ckp.pubkey, !signbit),
              0);
    EXPECT_FALSE(ed25519_pubkey_eq(&from_pub, &kp.pubkey));

    ed25519_signature_t sig;
    ASSERT_EQ(ed25519_sign(&sig, buf, sizeof(buf), &kp), 0);
    EXPECT_EQ(ed25519_checksig(&sig, buf, sizeof(buf), &kp.pubkey), 0);
  }
}

TEST_P(Ed25519Test, SmallHelpers)
{
  ed25519_keypair_t kp = random_keypair();
  ed25519_public_key_t copy, zero;
  memset(&zero, 0, sizeof(zero));
  ed25519_pubkey_copy(&copy, &kp.pubkey);
  EXPECT_TRUE(ed25519_pubkey_eq(&copy, &kp.pubkey));
  // Changes only the sign bit, which the comparison must not ignore.
  copy.pubkey[31] ^= 0x80;
  EXPECT_FALSE(ed25519_pubkey_eq(&copy, &kp.pubkey));
  EXPECT_EQ(ed25519_public_key_is_zero(&zero), 1);
  EXPECT_EQ(ed25519_public_key_is_zero(&kp.pubkey), 0);

  ed25519_secret_key_t a, b;
  ASSERT_EQ(ed25519_secret_key_generate(&a, 1), 0);
  ASSERT_EQ(ed25519_secret_key_generate(&b, 0), 0);
  EXPECT_NE(memcmp(&a, &b, sizeof(a)), 0);
  // A secret scalar is clamped: its low three bits are clear, and of the top two bits the higher
  // is clear and the lower set.
  EXPECT_EQ(a.seckey[0] & 7, 0);
  EXPECT_EQ(a.seckey[31] & 0xc0, 0x40);

  auto *heap = zub_new_zero<ed25519_keypair_t>();
  ed25519_keypair_free(heap);
  EXPECT_EQ(heap, nullptr);
  // The first free cleared the variable, so this one passes null, which must be accepted.
  ed25519_keypair_free(heap);
}

// The choice: a healthy donna table stays, a broken one gives way to ref10.
class Ed25519ChoiceTest : public curve_test::WarningTest {
 protected:
  void SetUp() override
  {
    WarningTest::SetUp();
    // The tests below point the global at tables on the stack or at null, so it has to be restored
    // after each of them.
    saved_ = ed25519_impl;
  }
  void TearDown() override
  {
    ed25519_impl = saved_;
    WarningTest::TearDown();
  }
  const ed25519_impl_t *saved_;
};

int failing_selftest(void)
{
  return -1;
}
// Returns success like the genuine function but flips one bit of the signature, so the defect
// shows only when the output is compared or verified.
int wrong_sign(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk, const uint8_t *pk)
{
  int r = impl_donna.sign(sig, m, mlen, sk, pk);
  sig[0] ^= 1;
  return r;
}
int refusing_open(const uint8_t *, const uint8_t *, size_t, const uint8_t *)
{
  return -1;
}

TEST_F(Ed25519ChoiceTest, HealthyDonnaIsKept)
{
  ed25519_init();
  EXPECT_EQ(ed25519_impl, &impl_donna);
  EXPECT_TRUE(no_warnings());
}

TEST_F(Ed25519ChoiceTest, BrokenDonnaFallsBackToRef10)
{
  for (int which = 0; which < 3; ++which) {
    // A fresh copy each round, so exactly one entry is broken at a time: the table's own
    // self-test, then signing, then verification.
    ed25519_impl_t broken = impl_donna;
    if (which == 0)
      broken.selftest = failing_selftest;
    else if (which == 1)
      broken.sign = wrong_sign;
    else
      broken.open = refusing_open;
    // The first table is the preferred one and the second the fallback.
    pick_ed25519_impl_among(&broken, &impl_ref10);
    EXPECT_EQ(ed25519_impl, &impl_ref10) << which;
    EXPECT_EQ(count_warnings("The Ed25519-donna implementation seems broken; using the ref10 "
                             "implementation."),
              1)
        << which;
  }
}

// The start-up check tries the table in use: a broken one fails it.
TEST_F(Ed25519ChoiceTest, SelfTestOfTheChosenTable)
{
  for (const ed25519_impl_t *impl : {&impl_donna, &impl_ref10}) {
    ed25519_impl = impl;
    // Here 1 means passed and 0 failed, unlike the 0 and -1 of the signing functions.
    EXPECT_EQ(ed25519_self_test(), 1);
  }
  ed25519_impl_t broken = impl_donna;
  broken.sign = wrong_sign;
  ed25519_impl = &broken;
  EXPECT_EQ(ed25519_self_test(), 0);
}

TEST_F(Ed25519ChoiceTest, UnchosenTableIsReportedAndChosen)
{
  // With no table chosen, the first operation must log the failed condition, make the choice
  // itself and still succeed, not call through a null pointer.
  ed25519_impl = nullptr;
  ed25519_keypair_t kp;
  ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  EXPECT_EQ(ed25519_impl, &impl_donna);
  EXPECT_EQ(count_warnings("!(ed25519_impl == NULL) failed."), 1);
}

}  // namespace

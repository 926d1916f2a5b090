// Text forms of digests, curve25519 public keys and Ed25519 keys and
// signatures.
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/curve_test_util.h"

namespace {

TEST(CryptoFormat, DigestBase64)
{
  // 20 bytes are 160 bits, which take 27 base64 characters without padding; the extra byte of the
  // array is for the terminator.
  char digest[DIGEST_LEN] = {0}, d64[BASE64_DIGEST_LEN + 1];
  ASSERT_EQ(digest_to_base64(d64, digest), 0);
  EXPECT_EQ(std::string(d64), std::string(27, 'A'));

  // Padding is optional and blanks are skipped, but the decoded length must be exactly 20 bytes:
  // 26 characters give 19 and 28 give 21.
  struct {
    std::string text;
    int result;
  } cases[] = {
      {std::string(27, 'A'), 0},
      {std::string(27, 'A') + "=", 0},
      {"AAAA AAAA\nAAAAAAAAAAAAAAAAAAA", 0},
      {std::string(26, 'A'), -1},
      {std::string(28, 'A'), -1},
      {std::string(26, 'A') + "*", -1},
  };
  for (const auto &c : cases) {
    char out[DIGEST_LEN];
    EXPECT_EQ(digest_from_base64(out, c.text.c_str()), c.result) << c.text;
  }

  char d256[DIGEST256_LEN], t256[BASE64_DIGEST256_LEN + 1], back[DIGEST256_LEN];
  for (int i = 0; i < DIGEST256_LEN; ++i)
    d256[i] = char(i * 7 + 1);
  ASSERT_EQ(digest256_to_base64(t256, d256), 0);
  EXPECT_EQ(strlen(t256), 43u);
  ASSERT_EQ(digest256_from_base64(back, t256), 0);
  EXPECT_EQ(memcmp(back, d256, DIGEST256_LEN), 0);
  // 44 characters without padding decode to 33 bytes, one too many.
  EXPECT_EQ(digest256_from_base64(back, std::string(44, 'A').c_str()), -1);
}

TEST(CryptoFormat, Curve25519PublicBase64)
{
  curve25519_public_key_t pk, back;
  // The sum passes 0xff at i = 16 and wraps to 0, so the key holds both high and low byte values.
  for (int i = 0; i < 32; ++i)
    pk.public_key[i] = uint8_t(0xf0 + i);
  char text[CURVE25519_BASE64_PADDED_LEN + 1];
  ASSERT_EQ(curve25519_public_to_base64(text, &pk), 0);
  ASSERT_EQ(strlen(text), 44u);
  EXPECT_EQ(text[43], '=');
  ASSERT_EQ(curve25519_public_from_base64(&back, text), 0);
  EXPECT_EQ(memcmp(&back, &pk, 32), 0);
  // Cuts off the "=", so the unpadded text must decode as well. The cases below build on these 43
  // characters.
  text[43] = '\0';
  memset(&back, 0, sizeof(back));
  ASSERT_EQ(curve25519_public_from_base64(&back, text), 0);
  EXPECT_EQ(memcmp(&back, &pk, 32), 0);

  // 44 characters that are not the strict text and its "=" still go to the
  // general decoder, which skips blanks.
  for (const std::string &good : {std::string(text) + " ", " " + std::string(text)}) {
    memset(&back, 0, sizeof(back));
    ASSERT_EQ(curve25519_public_from_base64(&back, good.c_str()), 0) << good;
    EXPECT_EQ(memcmp(&back, &pk, 32), 0) << good;
  }

  // The first entry has 42 characters, which is 252 bits and so only 31 whole bytes.
  const std::string bad[] = {
      std::string(text, 42),
      std::string(text) + "==",
      std::string(text, 41) + " A=",  // 44 with "=", but 31 bytes
      // 43 characters, but a blank among them leaves 31 bytes.
      std::string(text, 41) + " A",
      std::string(text, 42) + "*",
  };
  for (const auto &b : bad)
    EXPECT_EQ(curve25519_public_from_base64(&back, b.c_str()), -1) << b;
}

TEST(CryptoFormat, Ed25519TextForms)
{
  ed25519_public_key_t pk, pk2;
  ed25519_signature_t sig, sig2;
  for (int i = 0; i < 32; ++i)
    pk.pubkey[i] = uint8_t(255 - i);
  for (int i = 0; i < 64; ++i)
    sig.sig[i] = uint8_t(i * 3);

  char pk64[ED25519_BASE64_LEN + 1], sig64[ED25519_SIG_BASE64_LEN + 1];
  ASSERT_EQ(ed25519_public_to_base64(pk64, &pk), 0);
  // The public key is written without padding, unlike the curve25519 form above with its 44
  // characters.
  EXPECT_EQ(strlen(pk64), 43u);
  ASSERT_EQ(ed25519_public_from_base64(&pk2, pk64), 0);
  EXPECT_TRUE(ed25519_pubkey_eq(&pk, &pk2));
  EXPECT_STREQ(ed25519_fmt(&pk), pk64);

  ASSERT_EQ(ed25519_signature_to_base64(sig64, &sig), 0);
  EXPECT_EQ(strlen(sig64), 86u);
  ASSERT_EQ(ed25519_signature_from_base64(&sig2, sig64), 0);
  EXPECT_EQ(memcmp(&sig, &sig2, 64), 0);

  const std::string s(sig64);
  // A signature must be exactly 86 characters: one fewer or one more is refused, and so is a
  // character outside the alphabet. The last entry has the padded look, but its 84 characters
  // carry only 63 bytes.
  const std::string bad[] = {s.substr(0, 85), s + "A", s.substr(0, 40) + "!" + s.substr(41),
                             s.substr(0, 84) + "=="};
  for (const auto &b : bad)
    EXPECT_EQ(ed25519_signature_from_base64(&sig2, b.c_str()), -1) << b;

  ed25519_public_key_t zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_STREQ(ed25519_fmt(&zero), "<unset>");
  // A null key is accepted and gives a marker string.
  EXPECT_STREQ(ed25519_fmt(nullptr), "<null>");
}

}  // namespace

/*
 * Checks string validation, name lookup and key decoding with plain tests that share no state
 * beyond one constant digest string. The first two tests feed literal strings to the functions and
 * compare exact results. The last one makes an RSA key, writes it as DER and reads it back,
 * freeing both key objects and the buffer itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"

namespace {

// 16 + 6 + 10 + 6 + 2 = 40 digits in both letter cases, so a check that took one case alone would
// fail the valid rows.
const std::string kHex40 = "0123456789ABCDEFabcdef0123456789abcdef01";

TEST(Nickname, NicknameAndHexDigestForms)
{
  struct Case {
    std::string s;
    int nickname, hexdigest, either;
  };
  // Limits are tested from both sides: 19 characters pass as a nickname and 20 fail, alone or
  // after "~", while 39, 40 and 41 digits after "$" give 0, 1 and 0.
  const Case cases[] = {
      {"a", 1, 0, 1},
      {"abcdefghij123456789", 1, 0, 1},
      {"abcdefghij1234567890", 0, 0, 0},  // 20 characters
      {"", 0, 0, 0},
      {"bad-name", 0, 0, 0},
      {"$" + kHex40, 0, 1, 1},
      {kHex40, 0, 1, 0},  // hex without "$" is a valid digest, not a family name
      {"$" + kHex40 + "=nick", 0, 1, 1},
      {"$" + kHex40 + "~nick", 0, 1, 1},
      {"$" + kHex40 + "-nick", 0, 0, 0},
      {"$" + kHex40 + "=", 0, 0, 0},
      {"$" + kHex40 + "=bad!", 0, 0, 0},
      {"$" + kHex40.substr(0, 39), 0, 0, 0},
      {"$" + kHex40.substr(0, 39) + "g", 0, 0, 0},
      {"$" + kHex40 + "0", 0, 0, 0},  // 41 hex digits
      {"$" + kHex40 + "x", 0, 0, 0},
      {"$" + kHex40 + "~abcdefghij123456789", 0, 1, 1},
      {"$" + kHex40 + "~abcdefghij1234567890", 0, 0, 0},
      {"$$" + kHex40, 0, 0, 0},
      {"bad_name", 0, 0, 0},
      {"caf\xc3\xa9", 0, 0, 0},  // letters are ASCII letters only
      {"$", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(c.nickname, is_legal_nickname(c.s.c_str()));
    EXPECT_EQ(c.hexdigest, is_legal_hexdigest(c.s.c_str()));
    EXPECT_EQ(c.either, is_legal_nickname_or_hexdigest(c.s.c_str()));
  }
}

TEST(RouterPurpose, NamesRoundTripAndUnknownIs255)
{
  for (const char *name : {"general", "controller", "bridge"})
    EXPECT_STREQ(name, router_purpose_to_string(router_purpose_from_string(name)));
  EXPECT_EQ(ROUTER_PURPOSE_GENERAL, router_purpose_from_string("general"));
  EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, router_purpose_from_string("bridge"));
  // The lookup is case-sensitive: "general" is known, "General" is not.
  EXPECT_EQ(255, router_purpose_from_string("General"));
  EXPECT_EQ(255, router_purpose_from_string("Bridge"));
  EXPECT_EQ(255, router_purpose_from_string("unknown"));
  EXPECT_DEATH(router_purpose_to_string(ROUTER_PURPOSE_UNKNOWN), "");
}

TEST(RouterOnionKey, DerCopyReadsBack)
{
  crypto_pk_t *pk = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(pk));
  char *der = nullptr;
  size_t der_len = 0;
  router_set_rsa_onion_pkey(pk, &der, &der_len);
  ASSERT_NE(nullptr, der);
  crypto_pk_t *back = router_get_rsa_onion_pkey(der, der_len);
  ASSERT_NE(nullptr, back);
  EXPECT_TRUE(crypto_pk_eq_keys(pk, back));
  // pk holds a private half, but the DER carries just the public key.
  EXPECT_EQ(0, crypto_pk_key_is_private(back));
  // Input cut short by one byte must be refused, not read as a smaller key.
  EXPECT_EQ(nullptr, router_get_rsa_onion_pkey(der, der_len - 1));
  EXPECT_EQ(nullptr, router_get_rsa_onion_pkey(nullptr, 0));
  crypto_pk_free(back);
  crypto_pk_free(pk);
  zub_free(der);
}

}  // namespace

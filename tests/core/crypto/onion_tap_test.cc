// TAP: a handshake completes in memory with the current or the previous
// onion key; damaged replies and onionskins fail with their messages.
#include "core/crypto/onion_tap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

class TapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    for (auto **k : {&current_, &previous_, &other_}) {
      *k = crypto_pk_new();
      ASSERT_EQ(0, crypto_pk_generate_key_with_bits(*k, 1024));
    }
  }
  static void TearDownTestSuite()
  {
    crypto_pk_free(current_);
    crypto_pk_free(previous_);
    crypto_pk_free(other_);
  }
  void TearDown() override { crypto_dh_free(dh_); }

  // A client's onionskin to `key`; the pending state goes to dh_.
  bytes onionskin_to(crypto_pk_t *key)
  {
    crypto_dh_free(dh_);
    bytes skin(TAP_ONIONSKIN_CHALLENGE_LEN);
    EXPECT_EQ(0, onion_skin_TAP_create(key, &dh_, skin.data()));
    return skin;
  }

  static inline crypto_pk_t *current_, *previous_, *other_;
  crypto_dh_t *dh_ = nullptr;
};

TEST_F(TapTest, CompletesWithCurrentOrPreviousOnionKey)
{
  for (crypto_pk_t *key : {current_, previous_}) {
    const bytes skin = onionskin_to(key);
    uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], server_keys[72], client_keys[72];
    ASSERT_EQ(0, onion_skin_TAP_server_handshake(skin.data(), current_, previous_, reply,
                                                 server_keys, sizeof(server_keys)));
    const char *msg = "unset";
    ASSERT_EQ(0, onion_skin_TAP_client_handshake(dh_, reply, client_keys, sizeof(client_keys),
                                                 &msg));
    EXPECT_STREQ(msg, "unset");
    EXPECT_EQ(memcmp(server_keys, client_keys, sizeof(client_keys)), 0);
  }
}

// Once the previous key is dropped, or with no key at all, the relay cannot
// read the onionskin.
TEST_F(TapTest, OnionskinToAKeyTheRelayLacksFails)
{
  struct {
    crypto_pk_t *to, *current, *previous;
  } cases[] = {
      {previous_, current_, nullptr},
      {other_, current_, previous_},
      {current_, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const bytes skin = onionskin_to(c.to);
    LogCapture log(LOG_INFO);
    uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[72];
    EXPECT_EQ(-1, onion_skin_TAP_server_handshake(skin.data(), c.current, c.previous, reply,
                                                  keys, sizeof(keys)));
    EXPECT_TRUE(log.contains("Couldn't decrypt onionskin: client may be using old onion key"));
  }
}

// A well-formed hybrid ciphertext of 186 bytes whose plaintext is 127 bytes:
// an OAEP block with the AES key and 69 bytes, then 58 enciphered bytes.
TEST_F(TapTest, PlaintextOfTheWrongLengthIsRefused)
{
  char inner[16 + 69], tail[58];
  crypto_rand(inner, sizeof(inner));
  crypto_rand(tail, sizeof(tail));
  bytes skin(TAP_ONIONSKIN_CHALLENGE_LEN);
  ASSERT_EQ(128, crypto_pk_public_encrypt(current_, reinterpret_cast<char *>(skin.data()), 128,
                                          inner, sizeof(inner), PK_PADDING_OAEP));
  crypto_cipher_t *aes = crypto_cipher_new(inner);
  ASSERT_EQ(0, crypto_cipher_encrypt(aes, reinterpret_cast<char *>(skin.data()) + 128, tail,
                                     sizeof(tail)));
  crypto_cipher_free(aes);

  LogCapture log(LOG_INFO);
  uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[72];
  EXPECT_EQ(-1, onion_skin_TAP_server_handshake(skin.data(), current_, previous_, reply, keys,
                                                sizeof(keys)));
  EXPECT_TRUE(log.contains("Unexpected onionskin length after decryption: 127"));
}

TEST_F(TapTest, DamagedReplyFailsAtTheClient)
{
  const bytes skin = onionskin_to(current_);
  uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[72];
  ASSERT_EQ(0, onion_skin_TAP_server_handshake(skin.data(), current_, previous_, reply, keys,
                                               sizeof(keys)));
  struct {
    int pos;    // byte changed, or -1 for g^y set out of range
    uint8_t to; // fill of g^y when pos is -1
    const char *msg;
  } cases[] = {
      {128, 0, "Digest DOES NOT MATCH on onion handshake. Bug or attack."},
      {147, 0, "Digest DOES NOT MATCH on onion handshake. Bug or attack."},
      {-1, 0x00, "DH computation failed."},
      {-1, 0xff, "DH computation failed."},
  };
  for (const auto &c : cases) {
    uint8_t bad[TAP_ONIONSKIN_REPLY_LEN];
    memcpy(bad, reply, sizeof(bad));
    if (c.pos >= 0)
      bad[c.pos] ^= 0x40;
    else
      memset(bad, c.to, DH1024_KEY_LEN);
    const char *msg = nullptr;
    uint8_t out[72];
    memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(-1, onion_skin_TAP_client_handshake(dh_, bad, out, sizeof(out), &msg));
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(bytes(out, out + 72), bytes(72, 0xAA)) << "keys handed out on failure";
  }
}

} // namespace

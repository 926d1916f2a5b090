// Descriptors built here, encoded and decoded back field by field; each
// layer opened again with OpenSSL and the signature checked with libsodium,
// as the layout describes them; client authorization.
#include <gtest/gtest.h>

#include <string>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "hs_desc_test_util.h"
#include "lib/wallclock/wallclock.h"
#include "support/hs_desc_builder.h"
#include "support/log_capture.h"

namespace {

using hstest::DescOwner;

constexpr time_t kNow = 1700000000;

class HsDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(kNow);
    keys_ = hsdesc::ServiceKeys::make(18000);
  }
  void TearDown() override { update_approx_time(0); }
  static hsdesc::Options opts()
  {
    hsdesc::Options o;
    o.now = kNow;
    return o;
  }
  int decode(const std::string &text, const curve25519_secret_key_t *client_sk,
             DescOwner *out = nullptr)
  {
    hs_descriptor_t **dst = out ? &out->d : nullptr;
    return hs_desc_decode_descriptor(text.c_str(), keys_.subcredential, client_sk, dst);
  }
  hsdesc::ServiceKeys keys_;
};

struct RoundTripCase {
  const char *name;
  int n_intro_points;
  bool legacy;
  bool client_auth;
  bool single_onion;
};

TEST_F(HsDescriptorTest, DecodesToWhatWasEncodedAndAgainAfterReencoding)
{
  const RoundTripCase cases[] = {
      {"no introduction points", 0, false, false, false},
      {"one point", 1, false, false, false},
      {"twenty points, half with legacy keys", 20, true, false, false},
      {"client authorization", 3, true, true, false},
      {"single onion service", 1, false, false, true},
  };
  for (const RoundTripCase &c : cases) {
    SCOPED_TRACE(c.name);
    const hsdesc::ClientKeys client = hsdesc::ClientKeys::make();
    const hsdesc::ClientKeys stranger = hsdesc::ClientKeys::make();
    hsdesc::Options o = opts();
    o.n_intro_points = c.n_intro_points;
    o.legacy = c.legacy;
    o.single_onion = c.single_onion;
    o.client = c.client_auth ? &client : nullptr;
    uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
    DescOwner built{hsdesc::build(keys_, o, cookie)};
    const uint8_t *cookie_used = c.client_auth ? cookie : nullptr;
    const std::string text = hsdesc::encode(built.d, keys_, cookie_used);
    ASSERT_FALSE(text.empty());

    DescOwner decoded;
    ASSERT_EQ(decode(text, c.client_auth ? &client.kp.seckey : nullptr, &decoded), 0);
    hstest::expect_same_descriptor(built.d, decoded.d);
    if (c.client_auth) {
      // Without the key the inner layer stays shut.
      EXPECT_EQ(decode(text, nullptr), -1);
      EXPECT_EQ(decode(text, &stranger.kp.seckey), -1);
    } else {
      // A client with a key of its own reads an open descriptor too.
      DescOwner with_key;
      ASSERT_EQ(decode(text, &stranger.kp.seckey, &with_key), 0);
      hstest::expect_same_descriptor(built.d, with_key.d);
    }

    // What was decoded encodes again to the same content.
    const std::string again = hsdesc::encode(decoded.d, keys_, cookie_used);
    ASSERT_FALSE(again.empty());
    DescOwner redecoded;
    ASSERT_EQ(decode(again, c.client_auth ? &client.kp.seckey : nullptr, &redecoded), 0);
    hstest::expect_same_descriptor(decoded.d, redecoded.d);

    // Two encodings differ in their fresh salts, hence their objects and
    // signatures, and nowhere else.
    const std::string other = hsdesc::encode(built.d, keys_, cookie_used);
    EXPECT_NE(other, text);
    EXPECT_NE(hstest::object_after(other, "superencrypted"),
              hstest::object_after(text, "superencrypted"));
    auto outside_object = [](const std::string &t) {
      const size_t obj = t.find("superencrypted\n") + strlen("superencrypted\n");
      return t.substr(0, obj) + t.substr(t.find("-----END MESSAGE-----"),
                                         t.find("\nsignature ") - t.find("-----END MESSAGE-----"));
    };
    EXPECT_EQ(outside_object(other), outside_object(text));
  }
}

TEST_F(HsDescriptorTest, WritesTheLinesOfTheLayout)
{
  hsdesc::Options o = opts();
  o.n_intro_points = 2;
  o.legacy = true;
  DescOwner built{hsdesc::build(keys_, o)};
  const std::string text = hsdesc::encode(built.d, keys_);
  EXPECT_EQ(text.rfind("hs-descriptor 3\ndescriptor-lifetime 180\ndescriptor-signing-key-cert\n"
                       "-----BEGIN ED25519 CERT-----\n",
                       0),
            0u);
  EXPECT_NE(text.find("\nrevision-counter 42\nsuperencrypted\n-----BEGIN MESSAGE-----\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const std::string inner = hstest::inner_of(built.d);
  EXPECT_EQ(inner.rfind("create2-formats 2\nintro-auth-required ed25519\nintroduction-point ", 0),
            0u);
  EXPECT_NE(inner.find("\nlegacy-key \n-----BEGIN RSA PUBLIC KEY-----\n"), std::string::npos);
  EXPECT_NE(inner.find("\nlegacy-key-cert\n-----BEGIN CROSSCERT-----\n"), std::string::npos);
  EXPECT_NE(inner.find("\nonion-key ntor "), std::string::npos);
  EXPECT_NE(inner.find("\nenc-key-cert\n-----BEGIN ED25519 CERT-----\n"), std::string::npos);
}

TEST_F(HsDescriptorTest, LayersOpenWithOpenSslAndTheSignatureVerifiesWithLibsodium)
{
  using namespace hstest;
  const hsdesc::ClientKeys client = hsdesc::ClientKeys::make();
  hsdesc::Options o = opts();
  o.n_intro_points = 2;
  o.legacy = true;
  o.client = &client;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  DescOwner built{hsdesc::build(keys_, o, cookie)};
  const std::string text = hsdesc::encode(built.d, keys_, cookie);
  ASSERT_FALSE(text.empty());

  const size_t sig_at = text.find("\nsignature ");
  ASSERT_NE(sig_at, std::string::npos);
  const std::string sig = b64decode(text.substr(sig_at + 11, 86));
  ASSERT_EQ(sig.size(), 64u);
  const std::string signed_msg = std::string(HS_DESC_SIG_PREFIX) + text.substr(0, sig_at + 1);
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.data()),
                                        reinterpret_cast<const unsigned char *>(signed_msg.data()),
                                        signed_msg.size(), keys_.signing.pubkey.pubkey),
            0);
  std::string tampered = signed_msg;
  tampered[tampered.find("revision-counter 42") + 17] = '3';
  EXPECT_NE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.data()),
                                        reinterpret_cast<const unsigned char *>(tampered.data()),
                                        tampered.size(), keys_.signing.pubkey.pubkey),
            0);

  const std::string blinded = bytes(keys_.blinded.pubkey.pubkey, 32);
  const std::string middle = open_layer(b64decode(object_after(text, "superencrypted")), blinded,
                                        keys_.subcredential, 42, "hsdir-superencrypted-data");
  ASSERT_FALSE(middle.empty());
  EXPECT_EQ(middle.size() % 10000, 0u);
  const size_t middle_len = middle.find('\0');
  ASSERT_NE(middle_len, std::string::npos);
  EXPECT_EQ(middle.find_first_not_of('\0', middle_len), std::string::npos);
  const std::string middle_text = middle.substr(0, middle_len);
  EXPECT_EQ(middle_text.rfind("desc-auth-type x25519\ndesc-auth-ephemeral-key ", 0), 0u);

  // The entry of our client, found and opened as the client would.
  const size_t eph_at = middle_text.find("desc-auth-ephemeral-key ") + 24;
  const std::string ephemeral = b64decode(middle_text.substr(eph_at, 44));
  ASSERT_EQ(ephemeral.size(), 32u);
  const std::string keystream = shake256(
      bytes(keys_.subcredential, 32) +
          x25519(client.kp.seckey.secret_key, reinterpret_cast<const uint8_t *>(ephemeral.data())),
      40);
  int n_entries = 0, n_ours = 0;
  std::string opened_cookie;
  for (size_t at = middle_text.find("auth-client "); at != std::string::npos;
       at = middle_text.find("auth-client ", at + 1)) {
    ++n_entries;
    const std::string line = middle_text.substr(at, middle_text.find('\n', at) - at);
    ASSERT_EQ(line.size(), strlen("auth-client ") + 11 + 1 + 22 + 1 + 22) << line;
    if (b64decode(line.substr(12, 11)) != keystream.substr(0, 8))
      continue;
    ++n_ours;
    opened_cookie = aes256ctr(keystream.substr(8, 32), b64decode(line.substr(24, 22)),
                              b64decode(line.substr(47, 22)));
  }
  EXPECT_EQ(n_entries, 16);
  EXPECT_EQ(n_ours, 1);
  EXPECT_EQ(opened_cookie, bytes(cookie, sizeof(cookie)));

  const std::string inner =
      open_layer(b64decode(object_after(middle_text, "encrypted")), blinded + opened_cookie,
                 keys_.subcredential, 42, "hsdir-encrypted-data");
  // Not padded: the plaintext as the encoder wrote it, byte for byte.
  EXPECT_EQ(inner, inner_of(built.d));
}

TEST_F(HsDescriptorTest, OnlyTheMiddleLayerIsPaddedToMultiplesOf10000)
{
  using namespace hstest;
  DescOwner built{hsdesc::build(keys_, opts())};
  const std::string blinded = bytes(keys_.blinded.pubkey.pubkey, 32);
  const struct {
    size_t plain_len;
    bool superencrypted;
    size_t cipher_len;
  } cases[] = {
      {10000, true, 10000}, {10001, true, 20000}, {9999, true, 10000}, {10001, false, 10001}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.plain_len) + (c.superencrypted ? " middle" : " inner"));
    const std::string plain(c.plain_len, 'p');
    const std::string blob = b64decode(encrypt_layer(built.d, plain, c.superencrypted));
    EXPECT_EQ(blob.size(), 16 + c.cipher_len + 32);
    const std::string opened =
        open_layer(blob, blinded, keys_.subcredential, 42,
                   c.superencrypted ? "hsdir-superencrypted-data" : "hsdir-encrypted-data");
    EXPECT_EQ(opened, plain + std::string(c.cipher_len - c.plain_len, '\0'));
  }
}

TEST_F(HsDescriptorTest, ClientAuthorization)
{
  using namespace hstest;
  const hsdesc::ClientKeys client = hsdesc::ClientKeys::make();
  const hsdesc::ClientKeys stranger = hsdesc::ClientKeys::make();
  hsdesc::Options o = opts();
  o.client = &client;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  DescOwner built{hsdesc::build(keys_, o, cookie)};
  const std::string text = hsdesc::encode(built.d, keys_, cookie);

  // The right key finds the cookie among the 16 entries.
  uint8_t found[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  EXPECT_EQ(decrypt_descriptor_cookie(built.d, &client.kp.seckey, found), 1);
  EXPECT_EQ(bytes(found, sizeof(found)), bytes(cookie, sizeof(cookie)));
  EXPECT_EQ(decrypt_descriptor_cookie(built.d, &stranger.kp.seckey, found), 0);

  {
    // A foreign key finds no entry and fails at the inner layer's MAC.
    LogCapture log(LOG_WARN);
    EXPECT_EQ(decode(text, &stranger.kp.seckey), -1);
    EXPECT_TRUE(log.contains("Encrypted service descriptor MAC check failed"));
    EXPECT_TRUE(log.contains("Decrypting encrypted desc failed."));
  }

  // An all-zero client key, or a descriptor whose ephemeral key is all zero,
  // shares no secret: no entry matches, and nothing stops.
  curve25519_secret_key_t zero_sk;
  memset(&zero_sk, 0, sizeof(zero_sk));
  EXPECT_EQ(decode(text, &zero_sk), -1);
  DescOwner open_built{hsdesc::build(keys_, opts())};
  EXPECT_EQ(decode(hsdesc::encode(open_built.d, keys_), &zero_sk), 0);

  {
    // A client key of low order shares no secret with any ephemeral key:
    // its entry is random, not one that anybody could open.
    curve25519_public_key_t low_order;
    memset(&low_order, 0, sizeof(low_order));
    low_order.public_key[0] = 1;
    curve25519_keypair_t ephemeral;
    ASSERT_EQ(curve25519_keypair_generate(&ephemeral, 0), 0);
    hs_desc_authorized_client_t entry;
    LogCapture log(LOG_WARN);
    hs_desc_build_authorized_client(keys_.subcredential, &low_order, &ephemeral.seckey, cookie,
                                    &entry);
    EXPECT_TRUE(log.contains("Client authorization key shares no secret"));
    const std::string known = shake256(bytes(keys_.subcredential, 32) + std::string(32, '\0'), 40);
    EXPECT_NE(bytes(entry.client_id, 8), known.substr(0, 8));
    EXPECT_NE(aes256ctr(known.substr(8), bytes(entry.iv, 16), bytes(entry.encrypted_cookie, 16)),
              bytes(cookie, sizeof(cookie)));
  }

  for (bool inner_with_cookie : {false, true}) {
    SCOPED_TRACE(inner_with_cookie ? "inner layer under the cookie" : "open inner layer");
    std::string middle =
        middle_of(built.d, inner_of(built.d), inner_with_cookie ? cookie : nullptr);
    // The encoder refuses a zero key; the text is what a hostile service
    // could write.
    const std::string zero_b64 = b64(std::string(32, '\0'));
    const size_t at = middle.find("desc-auth-ephemeral-key ") + 24;
    middle.replace(at, middle.find('\n', at) - at, zero_b64);
    const std::string zero_text = assemble(built.d, keys_, header_of(built.d), middle);
    EXPECT_EQ(decode(zero_text, &client.kp.seckey), inner_with_cookie ? -1 : 0);
    EXPECT_EQ(decode(zero_text, &zero_sk), inner_with_cookie ? -1 : 0);
  }
}

}  // namespace

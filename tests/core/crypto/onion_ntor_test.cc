// ntor: both ends agree; the relay's reply and keys match the handshake
// rebuilt here from its labels with OpenSSL's own X25519, HMAC and HKDF; and
// the failures (other relay, unknown key, degenerate points, bad AUTH).
#include "core/crypto/onion_ntor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_test_util.h"
#include "lib/ctime/di_ops.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes text(const char *s)
{
  return bytes(s, s + strlen(s));
}
bytes of(const void *p, size_t n)
{
  auto *b = static_cast<const uint8_t *>(p);
  return bytes(b, b + n);
}
bytes random_bytes(size_t n)
{
  bytes b(n);
  EXPECT_EQ(1, RAND_bytes(b.data(), int(n)));
  return b;
}

// X25519 through OpenSSL's EVP interface, apart from the code under test.
bytes x25519(const bytes &scalar, const bytes &point)
{
  EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY *pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
  bytes out(32);
  size_t len = 32;
  // A degenerate point makes OpenSSL refuse; that is the all-zero value.
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, pub) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &len) != 1)
    out.assign(32, 0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  return out;
}
// Loading a raw X25519 private key makes OpenSSL derive the matching public key, so reading that
// back gives scalar times the base point without a second derive.
bytes x25519_base(const bytes &scalar)
{
  EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  bytes out(32);
  size_t len = 32;
  EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(priv, out.data(), &len));
  EVP_PKEY_free(priv);
  return out;
}

// The label is the HMAC key and the secret is the message, not the other way round. strlen leaves
// the label's terminating NUL out of the key.
bytes hmac256(const char *key, const bytes &msg)
{
  bytes out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), key, int(strlen(key)), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// Without a mode set, OpenSSL's HKDF runs extract and then expand: the salt keys the extract step
// and info goes into each expand block. derive_init comes first because the setters need an
// initialised context.
bytes hkdf256(const bytes &ikm, const char *salt, const char *info, size_t n)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bytes out(n);
  size_t len = n;
  EXPECT_EQ(1, EVP_PKEY_derive_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()));
  EXPECT_EQ(1, EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const uint8_t *>(salt),
                                           int(strlen(salt))));
  EXPECT_EQ(1, EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size())));
  EXPECT_EQ(1, EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t *>(info),
                                           int(strlen(info))));
  EXPECT_EQ(1, EVP_PKEY_derive(ctx, out.data(), &len));
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The handshake's values from its two shared values and public keys.
struct Expected {
  bytes secret_input, auth, keys;
};
// s1 is the value shared through the relay's fresh key Y and s2 the one through its onion key B.
// They are parameters, so a test can supply them from either side's secrets. The sizes checked
// below catch a missing or doubled part: 5 * 32 + 20 + 24 = 204, and 4 * 32 + 20 + 24 + 6 = 178.
Expected from_shared(const bytes &s1, const bytes &s2, const bytes &id, const bytes &B,
                     const bytes &X, const bytes &Y, size_t nkeys)
{
  const bytes protoid = text("ntor-curve25519-sha256-1");
  Expected e;
  e.secret_input = cat({s1, s2, id, B, X, Y, protoid});
  EXPECT_EQ(e.secret_input.size(), 204u);
  const bytes verify = hmac256("ntor-curve25519-sha256-1:verify", e.secret_input);
  // Y comes before X here, the reverse of secret_input; swapping them would still give 178 bytes
  // but another AUTH.
  const bytes auth_input = cat({verify, id, B, Y, X, protoid, text("Server")});
  EXPECT_EQ(auth_input.size(), 178u);
  e.auth = hmac256("ntor-curve25519-sha256-1:mac", auth_input);
  e.keys = hkdf256(e.secret_input, "ntor-curve25519-sha256-1:key_extract",
                   "ntor-curve25519-sha256-1:key_expand", nkeys);
  return e;
}
// As the client computes it, from x.
Expected rebuild(const bytes &x, const bytes &id, const bytes &B, const bytes &Y, size_t nkeys)
{
  // Works because x * Y equals y * X and x * B equals b * X, so the client's secret alone gives
  // the values the relay used.
  return from_shared(x25519(x, Y), x25519(x, B), id, B, x25519_base(x), Y, nkeys);
}

// Clears the low three bits and the top bit and sets bit 254. X25519 applies the same masks
// itself, so the points computed from x do not depend on this step.
bytes clamped_scalar()
{
  bytes x = random_bytes(32);
  x[0] &= 248;
  x[31] &= 127;
  x[31] |= 64;
  return x;
}

// A relay with a current and a previous ntor key and a junk pair.
class NtorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curve25519_init(); }
  void SetUp() override
  {
    id_ = random_bytes(DIGEST_LEN);
    for (auto *kp : {&current_, &previous_, &junk_})
      ASSERT_EQ(0, curve25519_keypair_generate(kp, 0));
    // The map is keyed by public key and stores pointers to the fixture's own members. junk_ stays
    // out of it, since it answers for keys that are not found there.
    dimap_add_entry(&map_, current_.pubkey.public_key, &current_);
    dimap_add_entry(&map_, previous_.pubkey.public_key, &previous_);
  }
  // The null free function leaves the values alone; they are members of the fixture, not heap
  // objects.
  void TearDown() override { dimap_free(map_, nullptr); }

  int server(const uint8_t *onionskin, uint8_t *reply, uint8_t *keys, size_t n)
  {
    return onion_skin_ntor_server_handshake(onionskin, map_, &junk_, id_.data(), reply, keys, n);
  }
  bytes pub(const curve25519_keypair_t &kp) const { return of(kp.pubkey.public_key, 32); }

  bytes id_;
  curve25519_keypair_t current_, previous_, junk_;
  di_digest256_map_t *map_ = nullptr;
};

TEST_F(NtorTest, BothEndsDeriveTheSameKeysWithEitherOnionKey)
{
  for (const auto *kp : {&current_, &previous_}) {
    ntor_handshake_state_t *state = nullptr;
    uint8_t onionskin[NTOR_ONIONSKIN_LEN], reply[NTOR_REPLY_LEN];
    ASSERT_EQ(0, onion_skin_ntor_create(id_.data(), &kp->pubkey, &state, onionskin));
    // The onionskin is identity, onion key and X at offsets 0, 20 and 52, 84 bytes in all.
    EXPECT_EQ(of(onionskin, 20), id_);
    EXPECT_EQ(of(onionskin + 20, 32), pub(*kp));
    EXPECT_EQ(of(onionskin + 52, 32), of(state->pubkey_X.public_key, 32));

    uint8_t server_keys[92], client_keys[92];
    ASSERT_EQ(0, server(onionskin, reply, server_keys, sizeof(server_keys)));
    const char *msg = "unset";
    ASSERT_EQ(0, onion_skin_ntor_client_handshake(state, reply, client_keys,
                                                  sizeof(client_keys), &msg));
    EXPECT_STREQ(msg, "unset");
    EXPECT_EQ(of(server_keys, 92), of(client_keys, 92));
    ntor_handshake_state_free(state);
    EXPECT_EQ(state, nullptr);
  }
}

// The relay's reply and key material, byte for byte, from the labels alone.
TEST_F(NtorTest, RelayMatchesHandshakeRebuiltFromItsLabels)
{
  // HKDF with SHA-256 yields 32-byte blocks: 1 byte cuts the first block, 92 ends 28 bytes into
  // the third, and 128 is exactly four.
  for (size_t nkeys : {size_t(1), size_t(72 + 20), size_t(128)}) {
    const bytes x = clamped_scalar();
    const bytes onionskin = cat({id_, pub(current_), x25519_base(x)});
    uint8_t reply[NTOR_REPLY_LEN];
    bytes keys(nkeys);
    ASSERT_EQ(0, server(onionskin.data(), reply, keys.data(), nkeys));
    // Y is taken from the reply, as the relay's own y is not visible here; x is known because the
    // onionskin was built by hand.
    const Expected e = rebuild(x, id_, pub(current_), of(reply, 32), nkeys);
    EXPECT_EQ(of(reply + 32, 32), e.auth) << nkeys;
    EXPECT_EQ(keys, e.keys) << nkeys;
  }
}

// The client accepts exactly what the labels give, and computes the same keys.
TEST_F(NtorTest, ClientMatchesHandshakeRebuiltFromItsLabels)
{
  ntor_handshake_state_t *state = nullptr;
  uint8_t onionskin[NTOR_ONIONSKIN_LEN];
  ASSERT_EQ(0, onion_skin_ntor_create(id_.data(), &current_.pubkey, &state, onionskin));
  const bytes x = of(state->seckey_x.secret_key, 32);
  // The test plays the relay with a y of its own. It needs y only for the public key Y, as rebuild
  // reaches both shared values through the client's x.
  const bytes y = clamped_scalar();
  const Expected e = rebuild(x, id_, pub(current_), x25519_base(y), 72);
  const bytes reply = cat({x25519_base(y), e.auth});
  uint8_t keys[72];
  ASSERT_EQ(0, onion_skin_ntor_client_handshake(state, reply.data(), keys, 72, nullptr));
  EXPECT_EQ(of(keys, 72), e.keys);
  ntor_handshake_state_free(state);
}

TEST_F(NtorTest, OnionskinForAnotherRelayGetsNoReply)
{
  bytes onionskin = cat({id_, pub(current_), x25519_base(clamped_scalar())});
  // Flips one bit in the last byte of the identity. The onion key in the skin is still a known
  // one, so the refusal comes from the identity alone.
  onionskin[DIGEST_LEN - 1] ^= 1;
  uint8_t reply[NTOR_REPLY_LEN];
  memset(reply, 0xAA, sizeof(reply));
  uint8_t keys[32];
  EXPECT_EQ(-1, server(onionskin.data(), reply, keys, sizeof(keys)));
  EXPECT_EQ(of(reply, sizeof(reply)), bytes(sizeof(reply), 0xAA));
}

// A client with an old or wrong key for the relay is answered with the junk
// pair; it fails quietly, and none of the keys it computed stay behind.
TEST_F(NtorTest, UnknownOnionKeyIsAnsweredButFailsAtTheClient)
{
  curve25519_keypair_t other;
  ASSERT_EQ(0, curve25519_keypair_generate(&other, 0));
  ntor_handshake_state_t *state = nullptr;
  uint8_t onionskin[NTOR_ONIONSKIN_LEN], reply[NTOR_REPLY_LEN], keys[72];
  ASSERT_EQ(0, onion_skin_ntor_create(id_.data(), &other.pubkey, &state, onionskin));
  ASSERT_EQ(0, server(onionskin, reply, keys, sizeof(keys)));
  // Answered with the junk pair in place of the unknown key.
  const bytes x = of(state->seckey_x.secret_key, 32);
  const bytes X = x25519_base(x), Y = of(reply, 32);
  // The second shared value comes from the junk secret times X, and B is the junk public key. The
  // client will use the key in other for both, so its AUTH cannot match.
  const Expected e = from_shared(x25519(x, Y), x25519(of(junk_.seckey.secret_key, 32), X), id_,
                                 pub(junk_), X, Y, 72);
  EXPECT_EQ(of(reply + 32, 32), e.auth);
  EXPECT_EQ(of(keys, 72), e.keys);

  // Opened after the relay's turn, so the single message counted below is the client's.
  LogCapture log(LOG_INFO);
  const char *msg = "unset";
  memset(keys, 0xAA, sizeof(keys));
  EXPECT_EQ(-1, onion_skin_ntor_client_handshake(state, reply, keys, sizeof(keys), &msg));
  // A mismatch in AUTH alone sets the caller's message to null, whereas a zero shared value, in
  // ClientRefusesDegenerateRelayKey, gives a text.
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(of(keys, sizeof(keys)), bytes(sizeof(keys), 0));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].severity, LOG_INFO);
  EXPECT_EQ(log.messages()[0].domain & LD_PROTOCOL, LD_PROTOCOL);
  EXPECT_TRUE(log.contains("Invalid result from curve25519 handshake: 4"));
  ntor_handshake_state_free(state);
}

TEST_F(NtorTest, AnyChangeToAuthFailsAndWipesTheKeys)
{
  ntor_handshake_state_t *state = nullptr;
  uint8_t onionskin[NTOR_ONIONSKIN_LEN], reply[NTOR_REPLY_LEN], keys[72];
  ASSERT_EQ(0, onion_skin_ntor_create(id_.data(), &current_.pubkey, &state, onionskin));
  ASSERT_EQ(0, server(onionskin, reply, keys, sizeof(keys)));
  // AUTH fills bytes 32 to 63 of the reply. The positions take its first two bytes, one in the
  // middle and the last, each with the lowest and the highest bit flipped.
  for (int pos : {32, 33, 47, 63}) {
    for (uint8_t flip : {0x01, 0x80}) {
      uint8_t bad[NTOR_REPLY_LEN];
      memcpy(bad, reply, sizeof(bad));
      bad[pos] ^= flip;
      LogCapture log(LOG_INFO);
      memset(keys, 0xAA, sizeof(keys));
      EXPECT_EQ(-1, onion_skin_ntor_client_handshake(state, bad, keys, sizeof(keys), nullptr));
      EXPECT_EQ(of(keys, sizeof(keys)), bytes(sizeof(keys), 0)) << pos;
      EXPECT_TRUE(log.contains("Invalid result from curve25519 handshake: 4")) << pos;
    }
  }
  // The undamaged reply still succeeds with the same state, so the failures came from the flipped
  // bits and did not use the state up.
  EXPECT_EQ(0, onion_skin_ntor_client_handshake(state, reply, keys, sizeof(keys), nullptr));
  ntor_handshake_state_free(state);
}

// Points whose shared value is zero whatever the scalar: zero, a point of
// order 4 and one of order 2 (p - 1).
const char *const kDegeneratePoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST_F(NtorTest, RelayRefusesDegenerateClientKey)
{
  for (const char *point : kDegeneratePoints) {
    const std::string X = unhex(point);
    const bytes onionskin = cat({id_, pub(current_), of(X.data(), 32)});
    uint8_t reply[NTOR_REPLY_LEN], keys[72];
    EXPECT_EQ(-1, server(onionskin.data(), reply, keys, sizeof(keys))) << point;
  }
}

// A degenerate Y makes the first shared value zero. With a correct AUTH for
// it the finding is 1 alone; with the relay's real AUTH it is 5.
TEST_F(NtorTest, ClientRefusesDegenerateRelayKey)
{
  ntor_handshake_state_t *state = nullptr;
  uint8_t onionskin[NTOR_ONIONSKIN_LEN];
  ASSERT_EQ(0, onion_skin_ntor_create(id_.data(), &current_.pubkey, &state, onionskin));
  const bytes x = of(state->seckey_x.secret_key, 32);
  for (const char *point : kDegeneratePoints) {
    const std::string Ys = unhex(point);
    const bytes Y = of(Ys.data(), 32);
    // x25519 gives 32 zero bytes for such a Y, so e.auth is the AUTH a client would compute over a
    // zero first value.
    const Expected e = rebuild(x, id_, pub(current_), Y, 72);
    // The finding adds up bits: 1 for the zero first value and 4 for an AUTH that does not match.
    // The first case has the matching AUTH and gives 1; the second sends 32 random bytes and gives
    // 1 + 4 = 5.
    struct {
      bytes auth;
      const char *finding;
    } cases[] = {{e.auth, "handshake: 1"}, {random_bytes(32), "handshake: 5"}};
    for (const auto &c : cases) {
      const bytes reply = cat({Y, c.auth});
      LogCapture log(LOG_INFO);
      const char *msg = nullptr;
      uint8_t keys[72];
      EXPECT_EQ(-1, onion_skin_ntor_client_handshake(state, reply.data(), keys, 72, &msg));
      EXPECT_STREQ(msg, "Zero output from curve25519 handshake");
      EXPECT_EQ(of(keys, 72), bytes(72, 0));
      bool warned = false;
      for (const auto &m : log.messages())
        warned |= m.severity == LOG_WARN && m.msg.find(c.finding) != std::string::npos;
      EXPECT_TRUE(warned) << point << " " << c.finding;
    }
  }
  ntor_handshake_state_free(state);
}

} // namespace

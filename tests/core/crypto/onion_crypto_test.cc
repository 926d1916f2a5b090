// The handshake dispatch: every type through one interface with the relay's
// key bundle, the lengths each side refuses, and the relay sides running on
// several worker threads at once.
#include "core/crypto/onion_crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_tap.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/extend_info.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t kMaxOnionskin = TAP_ONIONSKIN_CHALLENGE_LEN;
constexpr size_t kMaxReply = TAP_ONIONSKIN_REPLY_LEN;

crypto_pk_t *new_rsa_key()
{
  crypto_pk_t *k = crypto_pk_new();
  EXPECT_EQ(0, crypto_pk_generate_key_with_bits(k, 1024));
  return k;
}

// A relay with its identity, both TAP onion keys and both ntor onion keys,
// and a client's view of it.
class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    curve25519_init();
    crypto_rand(reinterpret_cast<char *>(id_), sizeof(id_));
    router_set_my_id_digest(id_);
    onion_key_ = new_rsa_key();
    last_onion_key_ = new_rsa_key();
    ASSERT_EQ(0, curve25519_keypair_generate(&ntor_key_, 0));
    ASSERT_EQ(0, curve25519_keypair_generate(&last_ntor_key_, 0));
    install_keys();
  }
  // The suite's keys go with it: a repeated run sets the suite up again.
  static void TearDownTestSuite()
  {
    router_set_onion_keys(nullptr, nullptr);
    crypto_pk_free(onion_key_);
    crypto_pk_free(last_onion_key_);
  }
  static void install_keys()
  {
    router_set_onion_keys(crypto_pk_copy_full(onion_key_), crypto_pk_copy_full(last_onion_key_));
    router_set_curve25519_onion_keys(&ntor_key_, &last_ntor_key_);
  }
  void SetUp() override
  {
    keys_ = server_onion_keys_new();
    memcpy(node_.identity_digest, id_, sizeof(id_));
    node_.onion_key = onion_key_;
    node_.curve25519_onion_key = ntor_key_.pubkey;
  }
  void TearDown() override
  {
    server_onion_keys_free(keys_);
    install_keys();
  }

  // One full handshake of `type`; the client's and relay's keys and nonces.
  struct Result {
    int skin_len = -1, reply_len = -1, client = -1;
    bytes server_keys, client_keys, server_nonce, client_nonce;
  };
  Result run(int type, const server_onion_keys_t *keys, size_t nkeys = CPATH_KEY_MATERIAL_LEN)
  {
    Result r;
    onion_handshake_state_t state{};
    uint8_t skin[kMaxOnionskin], reply[kMaxReply];
    r.skin_len = onion_skin_create(type, &node_, &state, skin);
    if (r.skin_len < 0)
      return r;
    r.server_keys.resize(nkeys);
    r.client_keys.resize(nkeys);
    r.server_nonce.resize(DIGEST_LEN);
    r.client_nonce.resize(DIGEST_LEN);
    r.reply_len = onion_skin_server_handshake(type, skin, size_t(r.skin_len), keys, reply,
                                              r.server_keys.data(), nkeys, r.server_nonce.data());
    if (r.reply_len >= 0)
      r.client = onion_skin_client_handshake(type, &state, reply, size_t(r.reply_len),
                                             r.client_keys.data(), nkeys, r.client_nonce.data(),
                                             nullptr);
    onion_handshake_state_release(&state);
    return r;
  }

  static inline uint8_t id_[DIGEST_LEN];
  static inline crypto_pk_t *onion_key_, *last_onion_key_;
  static inline curve25519_keypair_t ntor_key_, last_ntor_key_;
  server_onion_keys_t *keys_ = nullptr;
  extend_info_t node_{};
};

TEST_F(DispatchTest, EveryTypeCompletesWithSameKeysAndNonce)
{
  struct {
    int type, skin_len, reply_len;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_TAP, 186, 148},
      {ONION_HANDSHAKE_TYPE_FAST, 20, 40},
      {ONION_HANDSHAKE_TYPE_NTOR, 84, 64},
  };
  for (const auto &c : cases) {
    const Result r = run(c.type, keys_);
    EXPECT_EQ(r.skin_len, c.skin_len) << c.type;
    EXPECT_EQ(r.reply_len, c.reply_len) << c.type;
    EXPECT_EQ(r.client, 0) << c.type;
    EXPECT_EQ(r.server_keys, r.client_keys) << c.type;
    EXPECT_EQ(r.server_nonce, r.client_nonce) << c.type;
    EXPECT_NE(r.server_nonce, bytes(DIGEST_LEN, 0)) << c.type;
    // The keys seed a working hop.
    relay_crypto_t crypto{};
    EXPECT_EQ(0, relay_crypto_init(&crypto, reinterpret_cast<const char *>(r.client_keys.data()),
                                   r.client_keys.size(), 0, 0));
    relay_crypto_clear(&crypto);
  }
}

TEST_F(DispatchTest, PreviousOnionKeysStillAnswer)
{
  node_.onion_key = last_onion_key_;
  node_.curve25519_onion_key = last_ntor_key_.pubkey;
  for (int type : {ONION_HANDSHAKE_TYPE_TAP, ONION_HANDSHAKE_TYPE_NTOR}) {
    const Result r = run(type, keys_);
    EXPECT_EQ(r.client, 0) << type;
    EXPECT_EQ(r.server_keys, r.client_keys) << type;
  }
}

// The bundle holds its own copies: the relay's keys can change under it.
TEST_F(DispatchTest, BundleCopiesTheRelayKeys)
{
  EXPECT_EQ(memcmp(keys_->my_identity, id_, DIGEST_LEN), 0);
  ASSERT_TRUE(keys_->onion_key && keys_->last_onion_key);
  EXPECT_TRUE(crypto_pk_eq_keys(keys_->onion_key, onion_key_));
  EXPECT_TRUE(crypto_pk_eq_keys(keys_->last_onion_key, last_onion_key_));
  EXPECT_TRUE(crypto_pk_key_is_private(keys_->onion_key));
  for (const auto *kp : {&ntor_key_, &last_ntor_key_}) {
    auto *found = static_cast<curve25519_keypair_t *>(
        dimap_search(keys_->curve25519_key_map, kp->pubkey.public_key, nullptr));
    ASSERT_TRUE(found);
    EXPECT_NE(found, kp);
    EXPECT_EQ(memcmp(found, kp, sizeof(*kp)), 0);
  }
  ASSERT_TRUE(keys_->junk_keypair);

  router_set_onion_keys(nullptr, nullptr);
  router_set_curve25519_onion_keys(nullptr, nullptr);
  for (int type : {ONION_HANDSHAKE_TYPE_TAP, ONION_HANDSHAKE_TYPE_NTOR})
    EXPECT_EQ(run(type, keys_).client, 0) << type;

  // A bundle made now has nothing to answer with but the junk pair.
  server_onion_keys_t *empty = server_onion_keys_new();
  EXPECT_FALSE(empty->onion_key || empty->last_onion_key || empty->curve25519_key_map);
  EXPECT_EQ(run(ONION_HANDSHAKE_TYPE_TAP, empty).reply_len, -1);
  const Result ntor = run(ONION_HANDSHAKE_TYPE_NTOR, empty);
  EXPECT_EQ(ntor.reply_len, 64);
  EXPECT_EQ(ntor.client, -1);
  server_onion_keys_free(empty);
  EXPECT_EQ(empty, nullptr);

  // Only the ntor keys that exist go in the map.
  router_set_curve25519_onion_keys(&ntor_key_, nullptr);
  di_digest256_map_t *map = construct_ntor_key_map();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->next, nullptr);
  EXPECT_EQ(memcmp(map->key, ntor_key_.pubkey.public_key, 32), 0);
  ntor_key_map_free(map);
  EXPECT_EQ(map, nullptr);
}

TEST_F(DispatchTest, RelayRefusesOnionskinsOfTheWrongLength)
{
  struct {
    int type;
    size_t len;
    int expected;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_TAP, 185, -1},  {ONION_HANDSHAKE_TYPE_TAP, 187, -1},
      {ONION_HANDSHAKE_TYPE_FAST, 19, -1},  {ONION_HANDSHAKE_TYPE_FAST, 21, -1},
      {ONION_HANDSHAKE_TYPE_NTOR, 83, -1},  {ONION_HANDSHAKE_TYPE_NTOR, 84, 64},
      {ONION_HANDSHAKE_TYPE_NTOR, 100, 64}, {ONION_HANDSHAKE_TYPE_FAST, 20, 40},
  };
  for (const auto &c : cases) {
    onion_handshake_state_t state{};
    uint8_t skin[200] = {0}, reply[kMaxReply], keys[72], nonce[DIGEST_LEN];
    ASSERT_GT(onion_skin_create(c.type, &node_, &state, skin), 0);
    EXPECT_EQ(c.expected,
              onion_skin_server_handshake(c.type, skin, c.len, keys_, reply, keys, 72, nonce))
        << c.type << " " << c.len;
    onion_handshake_state_release(&state);
  }
}

TEST_F(DispatchTest, ClientRefusesRepliesOfTheWrongLength)
{
  struct {
    int type;
    size_t reply_len;
    int expected;
    const char *msg;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_TAP, 147, -1, "TAP reply was not of the correct length."},
      {ONION_HANDSHAKE_TYPE_TAP, 149, -1, "TAP reply was not of the correct length."},
      {ONION_HANDSHAKE_TYPE_FAST, 39, -1, "unset"},
      {ONION_HANDSHAKE_TYPE_FAST, 41, -1, "unset"},
      {ONION_HANDSHAKE_TYPE_NTOR, 63, -1, "ntor reply was not of the correct length."},
      {ONION_HANDSHAKE_TYPE_NTOR, 80, 0, "unset"},
  };
  for (const auto &c : cases) {
    onion_handshake_state_t state{};
    uint8_t skin[kMaxOnionskin], reply[200] = {0}, keys[72], nonce[DIGEST_LEN];
    const int skin_len = onion_skin_create(c.type, &node_, &state, skin);
    ASSERT_GT(skin_len, 0);
    ASSERT_GT(onion_skin_server_handshake(c.type, skin, size_t(skin_len), keys_, reply, keys, 72,
                                          nonce),
              0);
    const char *msg = "unset";
    EXPECT_EQ(c.expected, onion_skin_client_handshake(c.type, &state, reply, c.reply_len, keys,
                                                      72, nonce, &msg))
        << c.type << " " << c.reply_len;
    EXPECT_STREQ(msg, c.msg);
    onion_handshake_state_release(&state);
  }
}

TEST_F(DispatchTest, MismatchedOrUnknownTypesFail)
{
  onion_handshake_state_t state{};
  uint8_t skin[kMaxOnionskin], reply[kMaxReply], keys[72], nonce[DIGEST_LEN];
  ASSERT_EQ(20, onion_skin_create(ONION_HANDSHAKE_TYPE_FAST, &node_, &state, skin));
  ASSERT_EQ(40, onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_FAST, skin, 20, keys_, reply,
                                            keys, 72, nonce));
  const char *msg = "unset";
  EXPECT_EQ(-1, onion_skin_client_handshake(ONION_HANDSHAKE_TYPE_NTOR, &state, reply, 64, keys,
                                            72, nonce, &msg));
  EXPECT_STREQ(msg, "unset");

  {
    LogCapture log(LOG_WARN);
    onion_handshake_state_t other{};
    EXPECT_EQ(-1, onion_skin_create(7, &node_, &other, skin));
    EXPECT_EQ(other.tag, 0);
    EXPECT_EQ(-1, onion_skin_server_handshake(7, skin, 20, keys_, reply, keys, 72, nonce));
    other.tag = 7;
    EXPECT_EQ(-1, onion_skin_client_handshake(7, &other, reply, 40, keys, 72, nonce, &msg));
    onion_handshake_state_release(&other);
    EXPECT_EQ(log.count("called with unknown handshake state type 7"), 4);
    for (const auto &m : log.messages())
      EXPECT_TRUE(m.domain & LD_BUG);
  }
  onion_handshake_state_release(&state);
  EXPECT_EQ(state.u.fast, nullptr);
}

TEST_F(DispatchTest, TargetWithoutTheKeyIsRefused)
{
  struct {
    int type;
    bool drop_rsa, drop_ntor;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_TAP, true, false},
      {ONION_HANDSHAKE_TYPE_NTOR, false, true},
  };
  for (const auto &c : cases) {
    extend_info_t node = node_;
    if (c.drop_rsa)
      node.onion_key = nullptr;
    if (c.drop_ntor)
      memset(&node.curve25519_onion_key, 0, sizeof(node.curve25519_onion_key));
    onion_handshake_state_t state{};
    state.tag = 9;
    uint8_t skin[kMaxOnionskin];
    EXPECT_EQ(-1, onion_skin_create(c.type, &node, &state, skin));
    EXPECT_EQ(state.tag, 9);
    EXPECT_EQ(extend_info_supports_ntor(&node), c.drop_ntor ? 0 : 1);
  }
}

TEST_F(DispatchTest, NtorKeysFitTheRelayScratchBuffer)
{
  // 108 bytes of keys and the nonce fill the 128-byte buffer; one more is a
  // programming error.
  const Result r = run(ONION_HANDSHAKE_TYPE_NTOR, keys_, MAX_KEYS_TMP_LEN - DIGEST_LEN);
  EXPECT_EQ(r.client, 0);
  EXPECT_EQ(r.server_keys, r.client_keys);
  EXPECT_DEATH(run(ONION_HANDSHAKE_TYPE_NTOR, keys_, MAX_KEYS_TMP_LEN - DIGEST_LEN + 1),
               "keys_tmp_len <= MAX_KEYS_TMP_LEN");
}

// The relay sides run on handshake workers, each with its own bundle, while
// the main thread rotates the relay's keys. Onionskins are made and replies
// checked on the main thread, as the circuit code does.
TEST_F(DispatchTest, RelaySidesRunOnManyWorkersAtOnce)
{
  constexpr int kWorkers = 4, kJobs = 6;
  struct Job {
    int type;
    onion_handshake_state_t state{};
    uint8_t skin[kMaxOnionskin], reply[kMaxReply];
    int skin_len = 0, reply_len = -1;
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
  };
  std::vector<std::vector<Job>> jobs(kWorkers, std::vector<Job>(kJobs));
  std::vector<server_onion_keys_t *> bundles;
  for (auto &list : jobs) {
    bundles.push_back(server_onion_keys_new());
    for (int i = 0; i < kJobs; ++i) {
      Job &j = list[i];
      j.type = i % 2 ? ONION_HANDSHAKE_TYPE_TAP : ONION_HANDSHAKE_TYPE_NTOR;
      j.skin_len = onion_skin_create(j.type, &node_, &j.state, j.skin);
      ASSERT_GT(j.skin_len, 0);
    }
  }

  std::atomic<bool> rotating{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (Job &j : jobs[w])
        j.reply_len = onion_skin_server_handshake(j.type, j.skin, size_t(j.skin_len), bundles[w],
                                                  j.reply, j.keys, sizeof(j.keys), j.nonce);
    });
  }
  // A copier beside the rotation: each copy is a whole key, old or new.
  std::thread copier([&] {
    while (rotating) {
      crypto_pk_t *a = nullptr, *b = nullptr;
      dup_onion_keys(&a, &b);
      EXPECT_TRUE(a && b);
      if (a && b) {
        EXPECT_TRUE(crypto_pk_eq_keys(a, onion_key_) || crypto_pk_eq_keys(a, last_onion_key_));
      }
      crypto_pk_free(a);
      crypto_pk_free(b);
    }
  });
  for (int i = 0; i < 20; ++i) {
    router_set_onion_keys(crypto_pk_copy_full(i % 2 ? last_onion_key_ : onion_key_),
                          crypto_pk_copy_full(onion_key_));
    std::this_thread::yield();
  }
  for (auto &t : workers)
    t.join();
  rotating = false;
  copier.join();

  for (int w = 0; w < kWorkers; ++w) {
    for (Job &j : jobs[w]) {
      ASSERT_GT(j.reply_len, 0) << w;
      uint8_t keys[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
      EXPECT_EQ(0, onion_skin_client_handshake(j.type, &j.state, j.reply, size_t(j.reply_len),
                                               keys, sizeof(keys), nonce, nullptr));
      EXPECT_EQ(memcmp(keys, j.keys, sizeof(keys)), 0);
      EXPECT_EQ(memcmp(nonce, j.nonce, sizeof(nonce)), 0);
      onion_handshake_state_release(&j.state);
    }
    server_onion_keys_free(bundles[w]);
  }
}

} // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/log_capture.h"

namespace {

TEST(TapCrosscert, ExactlyIdentityThenMasterKey)
{
  crypto_pk_t *onion = crypto_pk_new(), *other = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key(onion), 0);
  ASSERT_EQ(crypto_pk_generate_key(other), 0);
  ed25519_keypair_t master, master2;
  ASSERT_EQ(ed25519_keypair_generate(&master, 0), 0);
  ASSERT_EQ(ed25519_keypair_generate(&master2, 0), 0);
  uint8_t id[DIGEST_LEN];
  memset(id, 0x42, sizeof(id));

  auto sign = [&](std::string msg, crypto_pk_t *key) {
    std::vector<uint8_t> sig(128);
    EXPECT_EQ(crypto_pk_private_sign(key, reinterpret_cast<char *>(sig.data()), sig.size(),
                                     msg.data(), msg.size()),
              128);
    return sig;
  };
  const std::string good(reinterpret_cast<char *>(id), 20);
  const std::string with_key = good + std::string(reinterpret_cast<char *>(master.pubkey.pubkey), 32);
  const struct {
    const char *name;
    std::vector<uint8_t> sig;
    int rv;
    const char *warning;
  } cases[] = {
      {"good", sign(with_key, onion), 0, nullptr},
      {"51 bytes", sign(with_key.substr(0, 51), onion), -1,
       "Short signature on cross-certification with TAP key"},
      {"53 bytes", sign(with_key + "x", onion), -1, "Incorrect cross-certification with TAP key"},
      {"other master key",
       sign(good + std::string(reinterpret_cast<char *>(master2.pubkey.pubkey), 32), onion), -1,
       "Incorrect cross-certification with TAP key"},
      {"other onion key", sign(with_key, other), -1,
       "Short signature on cross-certification with TAP key"},
  };
  for (const auto &t : cases) {
    LogCapture logs;
    EXPECT_EQ(check_tap_onion_key_crosscert(t.sig.data(), int(t.sig.size()), onion,
                                            &master.pubkey, id),
              t.rv)
        << t.name;
    if (t.warning) {
      EXPECT_TRUE(logs.contains(t.warning)) << t.name;
    }
  }
  crypto_pk_free(onion);
  crypto_pk_free(other);
}

}  // namespace

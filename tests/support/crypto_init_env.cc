// Linked into the test binaries that use keys: runs crypto start-up once
// before any test, as the daemon does, so no key operation meets an
// unchosen back end. It sets the process-wide SipHash key, so a binary whose
// tests set their own must not link it.
#include <gtest/gtest.h>

#include "lib/crypt_ops/crypto_init.h"

namespace {

class CryptoInitEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0); }
};

[[maybe_unused]] testing::Environment *const crypto_env =
    testing::AddGlobalTestEnvironment(new CryptoInitEnvironment);

}  // namespace

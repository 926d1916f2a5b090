/*
 * Exercises library start-up and clean-up, the version texts and the logging of queued OpenSSL
 * errors. The start-up tests share process-wide state, so their fixture tears the library down
 * before a test and brings it up again afterwards. What a stage did is judged mostly from captured
 * log messages, which is why a LogCapture is created before the call under test. Error-queue
 * checks look at OpenSSL's own queue, which has to be empty once a step has dealt with its
 * failures.
 */
#include "lib/crypt_ops/crypto_init.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/evperr.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <string>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_curve25519_internal.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_ed25519_internal.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/ctime/siphash_global.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// One entry for each algorithm whose engine is reported in the log. The names are used as search
// text, so one that is the beginning of another matches both rows.
constexpr const char *kEngineRows[] = {
    "RSA",         "DH",          "ECDH",        "ECDSA",       "RAND",
    "RAND (which we will not use)", "SHA1",      "3DES-CBC",    "AES-128-ECB",
    "AES-128-CBC", "AES-128-CTR", "AES-128-GCM", "AES-256-CBC", "AES-256-GCM",
};

// Each test starts from a cleaned-up library and leaves it set up again, as
// the rest of the binary expects.
class CryptoInitTest : public ::testing::Test {
 protected:
  // Initialization does its work once, so without this clean-up a test would see a silent repeat
  // and none of the messages it looks for.
  void SetUp() override { ASSERT_EQ(crypto_global_cleanup(), 0); }
  // Works whether the test left the library up or cleaned up, since a repeated call also returns
  // 0.
  void TearDown() override { ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0); }
};

TEST_F(CryptoInitTest, GlobalStageRunsOnceAndRepeatsItsResult)
{
  LogCapture logs;
  ASSERT_EQ(crypto_global_init(1, nullptr, nullptr), 0);
  EXPECT_EQ(logs.count("Initializing OpenSSL engine support."), 1);
  for (const char *row : kEngineRows) {
    // Which of the two messages appears depends on the engines OpenSSL has registered, so the
    // counts are added and their sum is checked.
    const int n = logs.count(std::string("Using default implementation for ") + row) +
                  logs.count(std::string("Default OpenSSL engine for ") + row + " is ");
    // "RAND" also matches its second row.
    EXPECT_EQ(n, std::string(row) == "RAND" ? 2 : 1) << row;
  }
  const size_t after_first = logs.messages().size();
  EXPECT_EQ(crypto_global_init(1, nullptr, nullptr), 0);
  // Different arguments change nothing here: the first result is returned again and the engine
  // name "other" is never tried, as the unchanged message count shows.
  EXPECT_EQ(crypto_global_init(0, "other", nullptr), 0);
  EXPECT_EQ(logs.messages().size(), after_first);
}

TEST_F(CryptoInitTest, MissingEngineIsAWarningOnly)
{
  // A fresh empty directory guarantees that no engine can be found on the path.
  char dir[] = "/tmp/zub_engine_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  LogCapture logs;
  EXPECT_EQ(crypto_global_init(1, "zubnosuchengine", dir), 0);
  EXPECT_TRUE(logs.contains(std::string("Trying to load dynamic OpenSSL engine \"zubnosuchengine\""
                                        " via path \"") +
                            dir + "\"."));
  EXPECT_TRUE(logs.contains("Unable to load dynamic OpenSSL engine \"zubnosuchengine\"."));
  EXPECT_TRUE(logs.contains("Using default implementation for AES-128-CTR") ||
              logs.contains("Default OpenSSL engine for AES-128-CTR is "));
  // The failed load leaves errors in OpenSSL's queue; they must be drained, or a later unrelated
  // call would appear to have failed.
  EXPECT_EQ(ERR_peek_error(), 0u);
  rmdir(dir);
}

TEST_F(CryptoInitTest, WithoutAccelerationNoEngineIsTouched)
{
  LogCapture logs;
  ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0);
  EXPECT_TRUE(logs.contains("NOT using OpenSSL engine support."));
  EXPECT_FALSE(logs.contains("Using default implementation for"));
}

TEST_F(CryptoInitTest, EarlyStageChoosesBackEndsAndSetsTheSipKey)
{
  // Put both choices back to their unset values, so that the checks below prove that this call
  // made them.
  curve25519_use_ed = -1;
  ed25519_impl = nullptr;
  LogCapture logs;
  ASSERT_EQ(crypto_early_init(), 0);
  EXPECT_NE(curve25519_use_ed, -1);
  EXPECT_NE(ed25519_impl, nullptr);
  EXPECT_EQ(crypto_early_init(), 0);
  // Keys made now never take the first-use fallback.
  curve25519_keypair_t kp;
  ASSERT_EQ(curve25519_keypair_generate(&kp, 0), 0);
  ed25519_keypair_t ek;
  ASSERT_EQ(ed25519_keypair_generate(&ek, 0), 0);
  EXPECT_FALSE(logs.contains("Non-fatal assertion"));
  (void)siphash24g("abc", 3);
  // After clean-up the key can be set again.
  ASSERT_EQ(crypto_global_cleanup(), 0);
  // Clean-up must forget the key, otherwise this would be a second setting of it within one life
  // of the library.
  EXPECT_EQ(crypto_init_siphash_key(), 0);
  (void)siphash24g("abc", 3);
  ASSERT_EQ(crypto_global_cleanup(), 0);
}

// This library has everything the protocol needs; the daemon's start-up
// exits where one lacks something (a process test takes algorithms away).
TEST_F(CryptoInitTest, NothingTheProtocolNeedsIsMissing)
{
  ASSERT_EQ(crypto_early_init(), 0);
  EXPECT_EQ(crypto_missing_required_algorithm(), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptoVersion, ShortTexts)
{
  // A leading "OpenSSL " is dropped and the rest is cut at the next space, so the date goes. Text
  // without that prefix, including the bare word with no space after it, comes back whole.
  const struct {
    const char *raw;
    const char *out;
  } cases[] = {
      {"OpenSSL 1.0.2o  27 Mar 2018", "1.0.2o"},
      {"OpenSSL 3.0.2 15 Mar 2022", "3.0.2"},
      {"OpenSSL 3.1.0", "3.1.0"},
      {"LibreSSL 3.5.2", "LibreSSL 3.5.2"},
      {"OpenSSL", "OpenSSL"},
  };
  for (const auto &c : cases) {
    char *s = parse_openssl_version_str(c.raw);
    EXPECT_STREQ(s, c.out) << c.raw;
    zub_free(s);
  }
  // The expected value comes from the library loaded at run time, so the test is not tied to one
  // release.
  char *running = parse_openssl_version_str(OpenSSL_version(OPENSSL_VERSION));
  EXPECT_STREQ(crypto_get_library_version_string(), running);
  zub_free(running);
  EXPECT_NE(crypto_get_header_version_string(), nullptr);
  EXPECT_STREQ(crypto_get_library_name(), "OpenSSL");
  EXPECT_EQ(zub_is_using_nss(), 0);
}

TEST(CryptoErrors, EachQueuedErrorIsOneLineNamingTheStep)
{
  // Errors left by earlier tests would add lines and upset the count of three.
  ERR_clear_error();
  ERR_raise(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  LogCapture logs;
  crypto_openssl_log_errors(LOG_NOTICE, "testing the queue");
  ASSERT_EQ(logs.messages().size(), 3u);
  const char *reasons[] = {"bad signature", "data too large for key size", "bad decrypt"};
  for (size_t i = 0; i < 3; ++i) {
    const auto &m = logs.messages()[i];
    // rfind with position 0 can match at the start alone, so this is a prefix test; the text after
    // " (in " varies with the library and is left open.
    EXPECT_EQ(m.msg.rfind(std::string("crypto error while testing the queue: ") + reasons[i] +
                              " (in ",
                          0),
              0u)
        << m.msg;
    EXPECT_EQ(m.severity, LOG_NOTICE);
    // The domain is a bit mask and may carry further flags, so just the crypto bit is compared.
    EXPECT_EQ(m.domain & LD_CRYPTO, LD_CRYPTO);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);

  logs.clear();
  ERR_raise(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
  // A null step name is reported as a non-fatal assertion, yet the queued error is still logged,
  // with "(null)" in place of the step.
  crypto_openssl_log_errors(LOG_WARN, nullptr);
  EXPECT_TRUE(logs.contains("Non-fatal assertion"));
  EXPECT_TRUE(logs.contains("crypto error while (null): bad signature"));
}

}  // namespace

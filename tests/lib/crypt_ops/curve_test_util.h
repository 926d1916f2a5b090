#pragma once
// Shared by the curve25519, Ed25519 and key-file tests: a fixture that
// collects the warnings logged during a test, and byte helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/crypt_ops/crypto_test_util.h"
#include "support/log_capture.h"

namespace curve_test {

class WarningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(crypto_sodium_init(), 0); }
  void SetUp() override { capture_ = std::make_unique<LogCapture>(LOG_WARN); }
  void TearDown() override { capture_.reset(); }
  // How many warnings logged since the last call contain `text`; forgets
  // them all.
  int count_warnings(const std::string &text)
  {
    int n = 0;
    for (const auto &m : capture_->messages())
      n += m.severity == LOG_WARN && m.msg.find(text) != std::string::npos;
    capture_->clear();
    return n;
  }
  bool no_warnings() const { return capture_->messages().empty(); }

 private:
  std::unique_ptr<LogCapture> capture_;
};

// Exactly n bytes from hex text; fails the test otherwise.
inline void fill_hex(uint8_t *out, size_t n, const std::string &h)
{
  std::string raw = unhex(h);
  ASSERT_EQ(raw.size(), n) << h;
  memcpy(out, raw.data(), n);
}

}  // namespace curve_test

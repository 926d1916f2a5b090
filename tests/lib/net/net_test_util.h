#pragma once
// Helpers shared by the address and socket tests.

#include <gtest/gtest.h>

#include <string>

#include "lib/log/log.h"
#include "lib/net/address.h"

namespace net_test {

// Collects what is logged while it lives, at every severity down to debug.
class LogCapture {
 public:
  LogCapture() : saved_(log_global_min_severity_)
  {
    log_global_min_severity_ = LOG_DEBUG;
    testing::internal::CaptureStderr();
  }
  ~LogCapture()
  {
    if (!taken_)
      (void)text();
  }
  // What was logged; ends the capture.
  const std::string &text()
  {
    if (!taken_) {
      text_ = testing::internal::GetCapturedStderr();
      log_global_min_severity_ = saved_;
      taken_ = true;
    }
    return text_;
  }

 private:
  int saved_;
  bool taken_ = false;
  std::string text_;
};

// The value of an address literal (v4 or v6, bracketed or not); fails the
// test when it does not parse.
inline zub_addr_t addr(const char *text)
{
  zub_addr_t a;
  zub_addr_make_unspec(&a);
  EXPECT_GT(zub_addr_parse(&a, text), 0) << text;
  return a;
}

inline std::string str(const zub_addr_t &a)
{
  return fmt_addr_impl(&a, 0);
}

}  // namespace net_test

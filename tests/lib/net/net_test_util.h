#pragma once
// Helpers shared by the address and socket tests.

#include <gtest/gtest.h>

#include <string>

#include "lib/net/address.h"
#include "support/log_capture.h"

namespace net_test {

// Every captured message, one after another.
inline std::string text(const LogCapture &log)
{
  std::string s;
  for (const auto &m : log.messages())
    s += m.msg;
  return s;
}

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

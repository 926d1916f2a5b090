#include "lib/encoding/cstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "lib/malloc/malloc.h"

TEST(UnescapeString, Table)
{
  struct Case {
    const char *in;
    std::optional<std::string> out;
    size_t consumed;  // bytes up to and including the closing quote
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"\"abc\"rest", "abc", 5},
      {"\"\"", "", 2},
      {"\"\\n\\r\\t\\\"\\\\\\'\"", "\n\r\t\"\\'", 14},
      {"\"\\x41\\X4a\\x7e\"", "AJ~", 14},
      {"\"\\x00\\0z\"", "\0\0z"s, 9},
      {"\"\\377\\1\\12\"", "\xff\x01\n", 11},
      {"\"\\1234\"", "S4", 7},
      {"\"#not a comment\"", "#not a comment", 16},
      {"\"\\400\"", std::nullopt, 0},
      {"\"\\8\"", std::nullopt, 0},
      {"\"\\xg0\"", std::nullopt, 0},
      {"\"\\x4\"", std::nullopt, 0},
      {"\"\\q\"", std::nullopt, 0},
      {"\"abc", std::nullopt, 0},
      {"\"ab\ncd\"", std::nullopt, 0},
      {"\"ends in backslash\\", std::nullopt, 0},
      {"abc\"", std::nullopt, 0},
  };
  for (const Case &c : cases) {
    char *out = nullptr;
    size_t size = 12345;
    const char *end = unescape_string(c.in, &out, &size);
    if (!c.out) {
      EXPECT_EQ(end, nullptr) << c.in;
      continue;
    }
    ASSERT_NE(end, nullptr) << c.in;
    EXPECT_EQ(size_t(end - c.in), c.consumed) << c.in;
    EXPECT_EQ(std::string(out, size), *c.out) << c.in;
    EXPECT_EQ(out[size], '\0');
    zub_free(out);
  }
}

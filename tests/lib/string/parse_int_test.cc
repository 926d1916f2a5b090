#include "lib/string/parse_int.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Runs one parse with and without a next pointer.
struct LongCase {
  const char *text;
  int base;
  long min, max;
  long want;     // value when ok
  int want_ok;   // without next
  int want_ok_n; // with next
  int next_off;  // where next points, or -1 when untouched
};

} // namespace

TEST(ParseInt, LongTable)
{
  const LongCase cases[] = {
      {"12", 10, 0, 100, 12, 1, 1, 2},
      {"12", 10, 0, 10, 0, 0, 0, 2},          // above max
      {"12abc", 10, 0, 100, 12, 0, 1, 2},      // trailing text needs next
      {"", 10, 0, 100, 0, 0, 0, 0},           // nothing converted
      {"abc", 10, 0, 100, 0, 0, 0, 0},
      {"  -7", 10, -10, 10, -7, 1, 1, 4},     // strtol's leading space and sign
      {"-11", 10, -10, 10, 0, 0, 0, 3},       // below min
      {"0x1f", 16, 0, 100, 31, 1, 1, 4},
      {"0x1f", 0, 0, 100, 31, 1, 1, 4},
      {"017", 0, 0, 100, 15, 1, 1, 3},        // base 0 reads octal
      {"017", 10, 0, 100, 17, 1, 1, 3},
      {"3", 10, 5, 1, 0, 0, 0, 1},            // max < min never succeeds
      {"5", 10, 5, 5, 5, 1, 1, 1},
      {"9223372036854775807", 10, LONG_MIN, LONG_MAX, LONG_MAX, 1, 1, 19},
      {"9223372036854775808", 10, LONG_MIN, LONG_MAX, 0, 0, 0, 19}, // range error
      {"-9223372036854775808", 10, LONG_MIN, LONG_MAX, LONG_MIN, 1, 1, 20},
      {"12", -1, 0, 100, 0, 0, 0, -1},        // negative base: next untouched
      {"12", 1, 0, 100, 0, 0, 0, 0},          // bases strtol refuses convert nothing
      {"12", 37, 0, 100, 0, 0, 0, 0},
  };
  for (const LongCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    int ok = -5;
    EXPECT_EQ(zub_parse_long(c.text, c.base, c.min, c.max, &ok, nullptr), c.want_ok ? c.want : 0);
    EXPECT_EQ(ok, c.want_ok);
    const char *sentinel = "sentinel";
    const char *next = sentinel;
    ok = -5;
    EXPECT_EQ(zub_parse_long(c.text, c.base, c.min, c.max, &ok, &next), c.want_ok_n ? c.want : 0);
    EXPECT_EQ(ok, c.want_ok_n);
    if (c.next_off < 0)
      EXPECT_EQ(next, sentinel);
    else
      EXPECT_EQ(next, c.text + c.next_off);
    // ok is optional.
    EXPECT_EQ(zub_parse_long(c.text, c.base, c.min, c.max, nullptr, nullptr), c.want_ok ? c.want : 0);
  }
  // A mutable next pointer works the same.
  char text[] = "42 rest";
  char *mnext = nullptr;
  int ok = 0;
  EXPECT_EQ(zub_parse_long(text, 10, 0, 100, &ok, &mnext), 42);
  EXPECT_EQ(mnext, text + 2);
}

TEST(ParseInt, UnsignedTable)
{
  struct Case {
    const char *text;
    int base;
    uint64_t min, max, want;
    int want_ok;
  };
  const Case cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX, UINT64_MAX, 1},
      {"18446744073709551616", 10, 0, UINT64_MAX, 0, 0},  // range error
      {"-1", 10, 0, UINT64_MAX, UINT64_MAX, 1},           // strtoul wraps; bounds judge
      {"-1", 10, 0, 1000, 0, 0},
      {"ff", 16, 0, 255, 255, 1},
      {"100", 16, 0, 255, 0, 0},
      {"7 ", 10, 0, 10, 0, 0},                            // trailing space is trailing text
      {"12", -3, 0, 100, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int ok = -5;
    EXPECT_EQ(zub_parse_ulong(c.text, c.base, c.min, c.max, &ok, nullptr), c.want);
    EXPECT_EQ(ok, c.want_ok);
    ok = -5;
    EXPECT_EQ(zub_parse_uint64(c.text, c.base, c.min, c.max, &ok, nullptr), c.want);
    EXPECT_EQ(ok, c.want_ok);
  }
}

TEST(ParseInt, DoubleTable)
{
  struct Case {
    const char *text;
    double min, max, want;
    int want_ok;
  };
  const Case cases[] = {
      {"1.5", 0, 2, 1.5, 1},
      {"1.5", 0, 1, 0, 0},
      {"-0.25", -1, 1, -0.25, 1},
      {"1e3", 0, 1e4, 1000, 1},
      {"1e999", 0, HUGE_VAL, 0, 0}, // overflow is a range error
      {"x", 0, 1, 0, 0},
      {"2x", 0, 3, 0, 0},
      {"1", 2, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int ok = -5;
    EXPECT_EQ(zub_parse_double(c.text, c.min, c.max, &ok, nullptr), c.want);
    EXPECT_EQ(ok, c.want_ok);
  }
  int ok = 0;
  EXPECT_TRUE(std::isnan(zub_parse_double("nan", 0, 1, &ok, nullptr)));
  EXPECT_EQ(ok, 1);
  const char *next = nullptr;
  EXPECT_EQ(zub_parse_double("2.5 kB", 0, 10, &ok, &next), 2.5);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(next, " kB");
}

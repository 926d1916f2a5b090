/*
 * Checks a scanner that is stricter than the C library's sscanf: numbers accept no leading
 * whitespace, and an integer out of range ends the scan without being stored. The return value
 * counts the fields filled before the first mismatch, while -1 means that the pattern itself was
 * refused. The tables go through scan(), which passes its pointers on to zub_vsscanf. Their
 * variables start at zero, so a field that was not reached must still read zero.
 */
#include "lib/string/scanf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// The patterns below are data, so the compiler's format checks do not see
// the deliberately bad ones.
int scan(const char *buf, const char *pattern, ...)
{
  va_list ap;
  va_start(ap, pattern);
  const int r = zub_vsscanf(buf, pattern, ap);
  va_end(ap);
  return r;
}

} // namespace

TEST(Scanf, UnsignedAndHex)
{
  struct Case {
    const char *text, *pattern;
    int want;
    unsigned a, b, c;
  };
  // A literal that fails to match after a field does not lower the count, so "50%" and "50x" both
  // give 1 for "%u%%". A width ends a field early: "%8x" takes deadbeef and leaves the final a to
  // the next "%x".
  const Case cases[] = {
      {"1.2.3", "%u.%u.%u", 3, 1, 2, 3},
      {"1.2", "%u.%u.%u", 2, 1, 2, 0},
      {" 5", "%u", 0, 0, 0, 0},               // no whitespace skipping
      {"5 6", "%u %u", 2, 5, 6, 0},
      {"4294967295", "%u", 1, 4294967295u, 0, 0},
      {"4294967296", "%u", 0, 0, 0, 0},
      {"123456", "%3u%3u", 2, 123, 456, 0},
      {"-1", "%u", 0, 0, 0, 0},               // no sign
      {"+1", "%u", 0, 0, 0, 0},
      {"", "%u", 0, 0, 0, 0},
      {"ff:A0", "%x:%x", 2, 255, 160, 0},
      {"0x10", "%x", 1, 0, 0, 0},             // no prefix: reads the 0, stops at x
      {"deadbeefa", "%8x%x", 2, 0xdeadbeef, 0xa, 0},
      {"50%", "%u%%", 1, 50, 0, 0},
      {"50x", "%u%%", 1, 50, 0, 0},
      {"7%8", "%u%%%u", 2, 7, 8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    unsigned a = 0, b = 0, cc = 0;
    // Three pointers are passed whatever the pattern; the surplus ones are ignored.
    EXPECT_EQ(scan(c.text, c.pattern, &a, &b, &cc), c.want);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(cc, c.c);
  }

  // These values assume a 64-bit long: 4294967296 is one too large for "%u" but fits "%lu".
  unsigned long ul = 0;
  EXPECT_EQ(zub_sscanf("4294967296", "%lu", &ul), 1);
  EXPECT_EQ(ul, 4294967296ul);
  EXPECT_EQ(zub_sscanf("18446744073709551615", "%lu", &ul), 1);
  EXPECT_EQ(ul, ULONG_MAX);
  EXPECT_EQ(zub_sscanf("18446744073709551616", "%lu", &ul), 0);
  EXPECT_EQ(zub_sscanf("ffffffffffffffff", "%lx", &ul), 1);
  EXPECT_EQ(ul, ULONG_MAX);
  // Sixteen hex digits fill 64 bits exactly; this 17-digit value is one more than the largest.
  EXPECT_EQ(zub_sscanf("10000000000000000", "%lx", &ul), 0);
}

TEST(Scanf, Signed)
{
  struct Case {
    const char *text, *pattern;
    int want;
    int value;
  };
  // The negative side reaches one further than the positive, so each end is tried together with
  // the value just beyond it. With "%1d" the sign of "-12" uses up the whole width, and no digit
  // is left to convert.
  const Case ints[] = {
      {"-2147483648", "%d", 1, INT_MIN},
      {"2147483647", "%d", 1, INT_MAX},
      {"-2147483649", "%d", 0, 0},
      {"2147483648", "%d", 0, 0},
      {"-", "%d", 0, 0},
      {"-x", "%d", 0, 0},
      {"-12", "%2d", 1, -1},                  // the sign counts toward the width
      {"-12", "%1d", 0, 0},
      {"--1", "%d", 0, 0},
  };
  for (const Case &c : ints) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    int v = 0;
    EXPECT_EQ(scan(c.text, c.pattern, &v), c.want);
    EXPECT_EQ(v, c.value);
  }
  long l = 0;
  EXPECT_EQ(zub_sscanf("-9223372036854775808", "%ld", &l), 1);
  EXPECT_EQ(l, LONG_MIN);
  EXPECT_EQ(zub_sscanf("9223372036854775807", "%ld", &l), 1);
  EXPECT_EQ(l, LONG_MAX);
  // Cleared so that the two failing scans can be seen to store nothing.
  l = 0;
  EXPECT_EQ(zub_sscanf("9223372036854775808", "%ld", &l), 0);
  EXPECT_EQ(zub_sscanf("-9223372036854775809", "%ld", &l), 0);
  EXPECT_EQ(l, 0);
}

TEST(Scanf, DoubleStringAndChar)
{
  struct Case {
    const char *text, *pattern;
    int want;
    double value;
  };
  // A lone point reads as 0 and counts as a field, while a lone minus does not. In "-1.25" with
  // width 3 the counted characters are 1, the point and 2, hence -1.2.
  const Case doubles[] = {
      {".", "%lf", 1, 0.0},
      {"-0.25", "%lf", 1, -0.25},
      {"12.5", "%lf", 1, 12.5},
      {"3", "%lf", 1, 3.0},
      {"-1.25", "%3lf", 1, -1.2},             // "-" not counted, "." counted
      {"-", "%lf", 0, 0.0},
      {"", "%lf", 0, 0.0},
      {"x1", "%lf", 0, 0.0},
      {" 1", "%lf", 0, 0.0},
  };
  for (const Case &c : doubles) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    double d = 0.0;
    EXPECT_EQ(scan(c.text, c.pattern, &d), c.want);
    EXPECT_DOUBLE_EQ(d, c.value);
  }
  // A null destination ends the scan before the field is counted.
  EXPECT_EQ(scan("1.5", "%lf", static_cast<double *>(nullptr)), 0);
  // A very long fraction stays a number.
  const std::string longfrac = "0." + std::string(400, '9');
  // Four hundred digits go beyond the roughly 308 powers of ten a double can hold, so scaling them
  // naturally by 10 each time would end in infinity or NaN.
  double d = 0;
  EXPECT_EQ(zub_sscanf(longfrac.c_str(), "%lf", &d), 1);
  EXPECT_DOUBLE_EQ(d, 1.0);

  // The width leaves out the terminator: "%2s" writes three bytes, and "%3s" fills this array
  // completely.
  char s[4] = "zzz";
  EXPECT_EQ(zub_sscanf("abc def", "%2s", s), 1);
  EXPECT_STREQ(s, "ab");
  char w1[8], w2[8];
  EXPECT_EQ(zub_sscanf("abc def", "%7s %7s", w1, w2), 2);
  EXPECT_STREQ(w1, "abc");
  EXPECT_STREQ(w2, "def");
  EXPECT_EQ(zub_sscanf(" x", "%3s", s), 1); // meets whitespace at once: empty, still counts
  EXPECT_STREQ(s, "");
  EXPECT_EQ(zub_sscanf("", "%3s", s), 1);
  EXPECT_EQ(scan("abc", "%3s", static_cast<char *>(nullptr)), 0);

  char c1 = 0, c2 = 0;
  // "%c" does not skip whitespace, so the second one takes the space and not the b.
  EXPECT_EQ(zub_sscanf("a b", "%c%c", &c1, &c2), 2);
  EXPECT_EQ(c1, 'a');
  EXPECT_EQ(c2, ' ');
  EXPECT_EQ(zub_sscanf("", "%c", &c1), 0);
}

TEST(Scanf, BadPatterns)
{
  // A width must be from 1 to 9999. "%s" requires one and "%c" refuses one, and a floating-point
  // field is accepted only as "%lf".
  const char *bad[] = {"%0u", "%10000u", "%123456u", "%s", "%ls", "%f", "%5c", "%lc",
                       "%q", "%", "%lq", "%ll"};
  for (const char *p : bad) {
    // Gives a pattern that is wrongly accepted somewhere valid to store its value.
    unsigned long slot[2] = {0, 0};
    EXPECT_EQ(scan("50% abc", p, slot), -1) << p;
  }
  unsigned u = 0;
  EXPECT_EQ(scan("7", "%9999u", &u), 1);
  EXPECT_EQ(u, 7u);
  // "%l%" is judged only once a "%" has matched.
  EXPECT_EQ(scan("%", "%l%"), -1);
  EXPECT_EQ(scan("x", "%l%"), 0);
  // A bad pattern after good fields still reports -1.
  EXPECT_EQ(scan("1 2", "%u %q", &u), -1);
}

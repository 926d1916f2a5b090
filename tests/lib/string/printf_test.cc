/*
 * Checks the formatting wrappers, which treat truncation as an error: zub_snprintf returns -1
 * where the C function would return the length it needed. The allocating calls hand back a heap
 * string that the caller frees. When formatting itself fails, zub_snprintf and zub_vasprintf
 * return -1, while zub_asprintf ends the process.
 */
#include "lib/string/printf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/malloc/malloc.h"

TEST(Printf, SnprintfTruncatesAndTerminates)
{
  struct Case {
    size_t size;
    int want;
    const char *text;
  };
  // "hello" needs 6 bytes with its terminator: size 5 keeps "hell" and returns -1, size 6 fits and
  // returns 5.
  const Case cases[] = {
      {4, -1, "hel"}, {5, -1, "hell"}, {6, 5, "hello"}, {64, 5, "hello"}, {1, -1, ""},
  };
  for (const Case &c : cases) {
    char buf[64];
    // Filled with non-zero bytes so that a missing terminator shows in the comparison.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(zub_snprintf(buf, c.size, "%s", "hello"), c.want) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
  }
  // Refused sizes leave the buffer untouched.
  char buf[8] = "keep";
  EXPECT_EQ(zub_snprintf(buf, 0, "%s", "hello"), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(zub_snprintf(buf, SIZE_T_CEILING, "%s", "hello"), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(zub_snprintf(buf, sizeof(buf), "%d-%x", -3, 255u), 5);
  EXPECT_STREQ(buf, "-3-ff");
}

TEST(Printf, AsprintfShortAndLong)
{
  char *s = nullptr;
  EXPECT_EQ(zub_asprintf(&s, "%s=%d", "k", 7), 3);
  EXPECT_STREQ(s, "k=7");
  zub_free(s);

  // Longer than any first-pass buffer: the result must still be exact.
  const std::string big(1000, 'q');
  EXPECT_EQ(zub_asprintf(&s, "<%s>", big.c_str()), 1002);
  EXPECT_EQ(std::string(s), "<" + big + ">");
  zub_free(s);

  EXPECT_EQ(zub_asprintf(&s, "%s", ""), 0);
  EXPECT_STREQ(s, "");
  zub_free(s);
}

namespace {

// The attribute sits on a separate declaration because GCC does not accept it after the parameter
// list of a definition.
int call_vasprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int call_vasprintf(char **out, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  const int r = zub_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}

// A wide character the "C" locale cannot encode makes formatting fail.
const wchar_t unencodable[] = {wchar_t(0x20AC), 0};

} // namespace

TEST(Printf, FormattingFailures)
{
  // Neither null nor usable, so the null found below must have been written by the failing call.
  char *s = reinterpret_cast<char *>(1);
  EXPECT_EQ(call_vasprintf(&s, "%ls", unencodable), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(call_vasprintf(&s, "%d", 12), 2);
  EXPECT_STREQ(s, "12");
  zub_free(s);
  char buf[16];
  EXPECT_EQ(zub_snprintf(buf, sizeof(buf), "%ls", unencodable), -1);
  EXPECT_DEATH(zub_asprintf(&s, "%ls", unencodable), "Internal error in asprintf");
}

/*
 * Checks how text is quoted for log lines and how a rate limiter decides between a message and
 * silence. Both kinds of call hand back allocated strings, which take() turns into values and
 * frees. For the limiter, a null result means the message is suppressed, an empty one that it goes
 * out as it is, and any other text is a suffix to append.
 */
#include "lib/log/escape.h"
#include "lib/log/ratelim.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/malloc/malloc.h"

namespace {

// Takes ownership of s. Null becomes "<absent>", so a suppressed message cannot be mistaken for an
// empty suffix.
std::string take(char *s)
{
  std::string out = s ? s : "<absent>";
  zub_free_(s);
  return out;
}

}  // namespace

TEST(Escape, EscForLog)
{
  // Bytes without a short escape come out as three octal digits: 0xff becomes \377 and a vertical
  // tab, 11, becomes \013.
  struct {
    std::string in;
    const char *want;
  } cases[] = {
      {"", "\"\""},
      {"plain text 123~", "\"plain text 123~\""},
      {"a\"b", "\"a\\\"b\""},
      {"it's \\", "\"it\\'s \\\\\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"\x01\xff", "\"\\001\\377\""},
      {"\x7f\x1b[2J\x80", "\"\\177\\033[2J\\200\""},
      {"\v\f", "\"\\013\\014\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(esc_for_log(c.in.c_str())), c.want) << c.in;
  EXPECT_EQ(take(esc_for_log(nullptr)), "(null)");
  EXPECT_EQ(take(esc_for_log_len("abc\ndef", 4)), "\"abc\\n\"");
  // The length is an upper bound; a NUL inside it still ends the text.
  EXPECT_EQ(take(esc_for_log_len("ab\0cd", 5)), "\"ab\"");
  EXPECT_EQ(take(esc_for_log_len("ab", 0)), "\"\"");
}

TEST(Escape, EscapedKeepsOnlyTheLastResult)
{
  const char *a = escaped("one\n");
  // Read before the next call, which replaces the result a points to.
  EXPECT_STREQ(a, "\"one\\n\"");
  const char *b = escaped("two");
  EXPECT_STREQ(b, "\"two\"");
  EXPECT_EQ(escaped(nullptr), nullptr);
}

TEST(RateLimit, SuppressesWithinTheWindowAndCounts)
{
  ratelim_t lim = RATELIM_INIT(60);
  EXPECT_EQ(take(rate_limit_log(&lim, 100)), "");
  EXPECT_EQ(take(rate_limit_log(&lim, 110)), "<absent>");
  EXPECT_EQ(take(rate_limit_log(&lim, 159)), "<absent>");
  // The window opened at 100 and is over at exactly 160, so 159 is still suppressed. The two
  // silent calls are reported.
  EXPECT_EQ(take(rate_limit_log(&lim, 160)),
            " [2 similar message(s) suppressed in last 60 seconds]");
  // A window with nothing suppressed gives an empty suffix again.
  EXPECT_EQ(take(rate_limit_log(&lim, 230)), "");
  EXPECT_EQ(lim.last_allowed, 230);
}

// A new generation lets a used limiter's next message through with nothing
// counted; a limiter not used yet keeps what it was given.
TEST(RateLimit, NewGenerationStartsUsedLimitersAfresh)
{
  ratelim_t used = RATELIM_INIT(60);
  EXPECT_EQ(take(rate_limit_log(&used, 100)), "");
  EXPECT_EQ(take(rate_limit_log(&used, 110)), "<absent>");
  ratelim_t preset = RATELIM_INIT(60);
  preset.last_allowed = 100;
  preset.n_calls_since_last_time = 2;
  ratelim_reset_all_for_test();
  EXPECT_EQ(take(rate_limit_log(&used, 120)), "");
  EXPECT_EQ(take(rate_limit_log(&used, 130)), "<absent>");
  // This limiter was filled by hand and had not been used when the generation changed, so its
  // window from 100 still holds. The call raises the count from 2 to 3, which the next line
  // reports.
  EXPECT_EQ(take(rate_limit_log(&preset, 130)), "<absent>");
  EXPECT_EQ(take(rate_limit_log(&preset, 160)),
            " [3 similar message(s) suppressed in last 60 seconds]");
}

TEST(RateLimit, CounterStopsAndSaysOver)
{
  ratelim_t lim = RATELIM_INIT(10);
  lim.last_allowed = 1000;
  lim.n_calls_since_last_time = 16000001;
  EXPECT_EQ(take(rate_limit_log(&lim, 1001)), "<absent>");
  // The counter no longer grows at this height, so it cannot overflow, and the report says "over"
  // because the number is only a lower bound.
  EXPECT_EQ(lim.n_calls_since_last_time, 16000001);
  EXPECT_EQ(take(rate_limit_log(&lim, 1010)),
            " [over 16000001 similar message(s) suppressed in last 10 seconds]");
  lim.last_allowed = 1000;
  lim.n_calls_since_last_time = 15999998;
  EXPECT_EQ(take(rate_limit_log(&lim, 1020)),
            " [15999998 similar message(s) suppressed in last 10 seconds]");
  // The previous call left the window starting at 1020, so 1030 is let through. One more than the
  // 15999998 before is enough to turn the report to "over".
  lim.n_calls_since_last_time = 15999999;
  EXPECT_EQ(take(rate_limit_log(&lim, 1030)),
            " [over 15999999 similar message(s) suppressed in last 10 seconds]");
}

/*
 * Checks differences between timeval pairs in microseconds and milliseconds, conversion to
 * milliseconds, and differences between time_t values. The tables concentrate on rounding, on the
 * range accepted for microseconds and on spans near the limits of a 64-bit long. Results that
 * cannot be given come back as the largest value of the type.
 */
#include "lib/time/tvdiff.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace {

// Stores the fields unchecked, so rows can hold out-of-range microseconds such as -1 or 1000001.
struct timeval tv(long sec, long usec)
{
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

}  // namespace

TEST(TvDiff, MicrosecondsAndMilliseconds)
{
  struct Case {
    struct timeval start, end;
    long udiff, mdiff;
  };
  // Milliseconds round to the nearest, with halves going up: 500 us gives 1 and -500 gives 0,
  // while -501 gives -1.
  const Case cases[] = {
      {tv(1, 400), tv(1, 900), 500, 1},  // 500 us rounds up
      {tv(1, 900), tv(1, 400), -500, 0},
      {tv(1, 0), tv(1, 499), 499, 0},
      {tv(1, 499), tv(1, 0), -499, 0},
      {tv(1, 501), tv(1, 0), -501, -1},  // rounds down below zero too
      {tv(1, 0), tv(2, 0), 1000000, 1000},
      {tv(2, 0), tv(1, 0), -1000000, -1000},
      {tv(1, 999999), tv(2, 1), 2, 0},
      {tv(0, 1000000), tv(1, 0), 0, 0},  // a full second in tv_usec is accepted
      {tv(0, 0), tv(9223372036853L, 0), 9223372036853000000L, 9223372036853000L},
      {tv(9223372036853L, 0), tv(0, 0), -9223372036853000000L, -9223372036853000L},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.udiff);
    EXPECT_EQ(tv_udiff(&c.start, &c.end), c.udiff);
    EXPECT_EQ(tv_mdiff(&c.start, &c.end), c.mdiff);
  }
}

TEST(TvDiff, BadOrDistantValuesGiveLargestLong)
{
  struct Case {
    struct timeval start, end;
    long udiff, mdiff;
  };
  // LONG_MAX comes back for backward spans as well, so it says nothing about direction. The
  // microsecond limit is reached about a thousand times sooner than the millisecond one, hence
  // rows where only the first gives up. The millisecond limits are uneven: 9223372036854774 s is
  // refused forward but still answered backward.
  const Case cases[] = {
      {tv(1, 1000001), tv(2, 0), LONG_MAX, LONG_MAX},
      {tv(1, 0), tv(2, 1000001), LONG_MAX, LONG_MAX},
      {tv(1, -1), tv(2, 0), LONG_MAX, LONG_MAX},
      {tv(1, 0), tv(2, -1), LONG_MAX, LONG_MAX},
      {tv(0, 0), tv(9223372036854L, 0), LONG_MAX, 9223372036854000L},
      {tv(9223372036854L, 0), tv(0, 0), LONG_MAX, -9223372036854000L},
      {tv(0, 0), tv(9223372036854773L, 0), LONG_MAX, 9223372036854773000L},
      {tv(0, 0), tv(9223372036854774L, 0), LONG_MAX, LONG_MAX},
      {tv(9223372036854774L, 0), tv(0, 0), LONG_MAX, -9223372036854774000L},
      {tv(9223372036854775L, 0), tv(0, 0), LONG_MAX, LONG_MAX},
      {tv(LONG_MIN, 0), tv(LONG_MAX, 0), LONG_MAX, LONG_MAX},  // seconds overflow
      {tv(LONG_MAX, 0), tv(LONG_MIN, 0), LONG_MAX, LONG_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.tv_sec << "." << c.start.tv_usec << " -> "
                                    << c.end.tv_sec << "." << c.end.tv_usec);
    EXPECT_EQ(tv_udiff(&c.start, &c.end), c.udiff);
    EXPECT_EQ(tv_mdiff(&c.start, &c.end), c.mdiff);
  }
}

TEST(TvDiff, ToMsecAndTimeDiff)
{
  const struct timeval a = tv(2, 1499), b = tv(2, 1500), z = tv(0, 0);
  EXPECT_EQ(tv_to_msec(&a), 2001);
  EXPECT_EQ(tv_to_msec(&b), 2002);
  EXPECT_EQ(tv_to_msec(&z), 0);

  constexpr time_t tmax = std::numeric_limits<time_t>::max();
  // An end before the start gives the maximum, not -5. A span too long for time_t gives the same
  // value, so callers cannot tell the two apart.
  EXPECT_EQ(time_diff(10, 5), tmax);
  EXPECT_EQ(time_diff(5, 10), 5);
  EXPECT_EQ(time_diff(5, 5), 0);
  EXPECT_EQ(time_diff(-5, 5), 10);
  EXPECT_EQ(time_diff(std::numeric_limits<time_t>::min(), 1), tmax);  // would overflow
}

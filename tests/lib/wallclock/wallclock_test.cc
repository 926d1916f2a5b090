#include "lib/wallclock/wallclock.h"

#include <gtest/gtest.h>

TEST(Wallclock, ApproxTimeIsWhatTheLoopSet)
{
  update_approx_time(1234567890);
  EXPECT_EQ(approx_time(), 1234567890);
  update_approx_time(0);
  EXPECT_EQ(approx_time(), 0);
}

TEST(Wallclock, GettimeofdayReadsTheWallClock)
{
  // time() reads a coarser clock that may lag a few milliseconds behind, so
  // bracket with the same fine clock.
  struct timeval tv;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t before = ts.tv_sec;
  zub_gettimeofday(&tv);
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t after = ts.tv_sec;
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, after);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

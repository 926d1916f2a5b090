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
  struct timeval tv;
  const time_t before = time(nullptr);
  zub_gettimeofday(&tv);
  const time_t after = time(nullptr);
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, after);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

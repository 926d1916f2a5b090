/*
 * Checks the monotonic clock helpers: coarse stamps, differences, addition, the zero value, and
 * the real, mocked and held clocks. The arithmetic tests build time values by hand, so their
 * results do not depend on when they run. Tests of the clocks' starting point need uninitialised
 * state and run in a child process, where mocking is switched on before the mock times are set.
 * The others initialise the clocks in the test process itself.
 */
#include "lib/time/compat_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

// Fills the fields directly, without reading a clock or normalising the nanoseconds.
monotime_t mt(int64_t sec, int64_t nsec)
{
  monotime_t m;
  m.ts_.tv_sec = time_t(sec);
  m.ts_.tv_nsec = long(nsec);
  return m;
}

}  // namespace

TEST(Monotime, CoarseStamps)
{
  struct Case {
    int64_t sec, nsec;
    uint32_t stamp;
  };
  // A stamp is seconds * 953 plus nanoseconds >> 20, so 1048575 ns still gives 0 and 1048576 gives
  // 1. The last nanosecond of a second already adds 953, which makes 10.999999999 s and 11 s share
  // the stamp 10483.
  const Case cases[] = {
      {10, 999999999, 10483},  // 10 * 953 + 953
      {0, 0, 0},
      {0, 1048575, 0},
      {0, 1048576, 1},
      {1, 0, 953},
      // 4,507,000 s * 953 passes 2^32 and wraps.
      {4507000, 0, uint32_t(uint64_t(4507000) * 953 % (uint64_t(1) << 32))},
  };
  for (const Case &c : cases) {
    const monotime_t m = mt(c.sec, c.nsec);
    EXPECT_EQ(monotime_coarse_to_stamp(&m), c.stamp) << c.sec << "." << c.nsec;
  }
  EXPECT_EQ(monotime_coarse_stamp_units_to_approx_msec(953), 1000u);
  EXPECT_EQ(monotime_coarse_stamp_units_to_approx_msec(1), 1u);
  EXPECT_EQ(monotime_coarse_stamp_units_to_approx_msec(0), 0u);
  EXPECT_EQ(monotime_msec_to_approx_coarse_stamp_units(1000), 953u);
  // Conversion to units rounds down: 1 ms is 0.953 of a unit and becomes 0, so a very short
  // interval can vanish.
  EXPECT_EQ(monotime_msec_to_approx_coarse_stamp_units(1), 0u);
  EXPECT_EQ(monotime_msec_to_approx_coarse_stamp_units(2000), 1906u);
}

TEST(Monotime, Differences)
{
  struct Case {
    monotime_t start, end;
    int64_t nsec, usec, msec;
    int32_t coarse_msec;
  };
  // The usec and msec columns fit adding the divisor less one and then dividing toward zero. Thus
  // 1001 ns gives 2 us, but -1700000000 ns gives -1699999 us, one short of the exact value. The
  // coarse column instead takes whole seconds * 1000 plus the nanosecond difference cut to
  // milliseconds: from 5.999999999 to 6.0 that is 1000 - 999 = 1, though only 1 ns has passed.
  const Case cases[] = {
      {mt(5, 0), mt(5, 1), 1, 1, 1, 0},
      {mt(5, 1), mt(5, 0), -1, 0, 0, 0},
      {mt(5, 0), mt(5, 1000), 1000, 1, 1, 0},
      {mt(5, 0), mt(5, 1001), 1001, 2, 1, 0},
      {mt(5, 0), mt(5, 1000000), 1000000, 1000, 1, 1},
      {mt(5, 999999999), mt(6, 0), 1, 1, 1, 1},
      {mt(1, 500000000), mt(3, 200000000), 1700000000, 1700000, 1700, 1700},
      {mt(3, 200000000), mt(1, 500000000), -1700000000, -1699999, -1699, -1700},
      {mt(3, 200000000), mt(1, 500000001), -1699999999, -1699999, -1699, -1700},
      {mt(0, 0), mt(86400, 0), 86400000000000, 86400000000, 86400000, 86400000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nsec);
    EXPECT_EQ(monotime_diff_nsec(&c.start, &c.end), c.nsec);
    EXPECT_EQ(monotime_diff_usec(&c.start, &c.end), c.usec);
    EXPECT_EQ(monotime_diff_msec(&c.start, &c.end), c.msec);
    EXPECT_EQ(monotime_coarse_diff_msec32_(&c.start, &c.end), c.coarse_msec);
  }
}

TEST(Monotime, AddMsecCarries)
{
  struct Case {
    monotime_t val;
    uint32_t msec;
    monotime_t expected;
  };
  // In the first row 1500 ms splits into 1 s and 500000000 ns; the nanoseconds sum to 1100000000,
  // so one more second is carried, giving 4.1 s. The last row adds the largest 32-bit count.
  const Case cases[] = {
      {mt(2, 600000000), 1500, mt(4, 100000000)},
      {mt(0, 500000000), 500, mt(1, 0)},  // exactly a second of nanoseconds
      {mt(0, 999999999), 1, mt(1, 999999)},
      {mt(7, 3), 0, mt(7, 3)},
      {mt(0, 0), 4294967295u, mt(4294967, 295000000)},
  };
  for (const Case &c : cases) {
    monotime_t out;
    monotime_add_msec(&out, &c.val, c.msec);
    EXPECT_EQ(out.ts_.tv_sec, c.expected.ts_.tv_sec) << c.msec;
    EXPECT_EQ(out.ts_.tv_nsec, c.expected.ts_.tv_nsec) << c.msec;
  }
  // The output may be the input.
  monotime_t m = mt(2, 600000000);
  monotime_add_msec(&m, &m, 1500);
  EXPECT_EQ(m.ts_.tv_sec, 4);
  EXPECT_EQ(m.ts_.tv_nsec, 100000000);
}

TEST(Monotime, ZeroMeansUnset)
{
  monotime_t m = mt(3, 4);
  EXPECT_EQ(monotime_is_zero(&m), 0);
  // Zero seconds with some nanoseconds is still a set time, so both fields must be looked at.
  m = mt(0, 4);
  EXPECT_EQ(monotime_is_zero(&m), 0);
  monotime_zero(&m);
  EXPECT_EQ(monotime_is_zero(&m), 1);
}

TEST(Monotime, SystemClocksDoNotGoBack)
{
  monotime_init();
  monotime_t a, b, ca, cb;
  monotime_get(&a);
  monotime_coarse_get(&ca);
  monotime_get(&b);
  monotime_coarse_get(&cb);
  // Equal readings are allowed, since two calls may fall within one clock tick.
  EXPECT_GE(monotime_diff_nsec(&a, &b), 0);
  EXPECT_GE(monotime_diff_nsec(&ca, &cb), 0);
  EXPECT_FALSE(monotime_is_zero(&a));
  const uint64_t n1 = monotime_absolute_nsec();
  const uint64_t n2 = monotime_absolute_nsec();
  EXPECT_LE(n1, n2);
}

// The precise clock starts at 1 s and is read at 3.500000999 s, giving 2500000999 ns; the
// microsecond form cuts this to 2500000, where monotime_diff_usec would round up. The coarse clock
// starts at 2 s and is read at 2.25 s, giving 250 ms. The stamp ignores the starting point: 2 *
// 953 + 238 = 2144.
TEST(MonotimeDeath, AbsoluteClocksCountFromInit)
{
  // A fresh process: the clocks start uninitialised.
  EXPECT_EXIT(
      {
        monotime_enable_test_mocking();
        monotime_set_mock_time_nsec(1000000000);
        monotime_coarse_set_mock_time_nsec(2000000000);
        monotime_init();
        monotime_set_mock_time_nsec(3500000999);
        monotime_coarse_set_mock_time_nsec(2250000000);
        const bool ok = monotime_absolute_nsec() == 2500000999 &&
                        monotime_absolute_usec() == 2500000 &&
                        monotime_absolute_msec() == 2500 &&
                        monotime_coarse_absolute_nsec() == 250000000 &&
                        monotime_coarse_absolute_usec() == 250000 &&
                        monotime_coarse_absolute_msec() == 250 &&
                        monotime_coarse_get_stamp() == 2 * 953 + (250000000 >> 20);
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The early call itself returns 0 and makes 7000 the origin, so the reading at 9000 gives 9000 -
// 7000 = 2000.
TEST(MonotimeDeath, AbsoluteBeforeInitInitialises)
{
  EXPECT_EXIT(
      {
        monotime_enable_test_mocking();
        monotime_set_mock_time_nsec(7000);
        // Reported as a bug, then the clocks start at this reading.
        const uint64_t first = monotime_absolute_nsec();
        monotime_set_mock_time_nsec(9000);
        _exit(first == 0 && monotime_absolute_nsec() == 2000 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Monotime, CoarseHoldKeepsOneReadingOnItsThread)
{
  monotime_init();
  auto same = [](const monotime_t &a, const monotime_t &b) {
    return monotime_diff_nsec(&a, &b) == 0;
  };
  monotime_t held, later, other;
  {
    // The hold lasts for this block; coarse reads on this thread must repeat the first one until
    // it ends.
    monotime_coarse_hold_t hold;
    monotime_coarse_get(&held);
    // Another thread reads the clock itself, until it has moved on.
    std::thread([&] {
      monotime_t begun, now;
      // The time limit uses the other clock, as the coarse one is what the loop is waiting to see
      // move.
      monotime_get(&begun);
      do {
        monotime_coarse_get(&other);
        monotime_get(&now);
      } while (same(other, held) && monotime_diff_msec(&begun, &now) < 1000);
    }).join();
    // Without proof that the clock has moved, the equal readings below would show nothing.
    ASSERT_GT(monotime_diff_nsec(&held, &other), 0);
    {
      monotime_coarse_hold_t inner;
      monotime_coarse_get(&later);
      EXPECT_TRUE(same(later, held));
    }
    // The inner hold has ended here, and that must not release the outer one.
    monotime_coarse_get(&later);
    EXPECT_TRUE(same(later, held));
    EXPECT_EQ(monotime_coarse_get_stamp(), monotime_coarse_to_stamp(&held));
  }
  // With no hold left, this thread must catch up with what the other thread saw.
  monotime_coarse_get(&later);
  EXPECT_GE(monotime_diff_nsec(&other, &later), 0);
}

#include "lib/evloop/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timers_internal.h"

namespace {

// The wheel's clock is the mocked monotonic clock; the driving event is run
// by hand, so no test waits on real time.
struct Timers : testing::Test {
  int64_t now_ns = 1000000000;
  void SetUp() override
  {
    monotime_enable_test_mocking();
    set_now(now_ns);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    timers_initialize();
  }
  void TearDown() override
  {
    timers_shutdown();
    zub_libevent_free_all();
    monotime_disable_test_mocking();
  }
  void set_now(int64_t ns)
  {
    now_ns = ns;
    monotime_set_mock_time_nsec(ns);
    monotime_coarse_set_mock_time_nsec(ns);
  }
  void advance_usec(int64_t usec) { set_now(now_ns + usec * 1000); }
};

std::vector<std::string> fired;

void record_cb(zub_timer_t *, void *arg, const monotime_t *)
{
  fired.push_back(static_cast<const char *>(arg));
}

TEST_F(Timers, FireInOrderAtTickGranularity)
{
  fired.clear();
  zub_timer_t *a = timer_new(record_cb, (void *)"a");
  zub_timer_t *b = timer_new(record_cb, (void *)"b");
  zub_timer_t *c = timer_new(record_cb, (void *)"c");
  struct timeval ta = {0, 3000}, tb = {0, 150}, tc = {1, 0};
  timer_schedule(a, &ta);
  timer_schedule(b, &tb);  // 150 us rounds down to one tick
  timer_schedule(c, &tc);
  // The driving event is due when the earliest timer is.
  EXPECT_EQ(timers_last_wait_for_test().tv_sec, 0);
  EXPECT_EQ(timers_last_wait_for_test().tv_usec, 100);

  timers_fire_for_test();
  EXPECT_TRUE(fired.empty());
  // The current tick rounds up, so "b" may fire up to a tick early.
  advance_usec(1);
  timers_fire_for_test();
  EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
  advance_usec(2000000);
  timers_fire_for_test();
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "c"}));
  timer_free(a);
  timer_free(b);
  timer_free(c);
}

TEST_F(Timers, RescheduleMovesDisableAndIdleCap)
{
  fired.clear();
  zub_timer_t *t = timer_new(record_cb, (void *)"t");
  struct timeval soon = {0, 500}, later = {7200, 0};
  timer_schedule(t, &soon);
  timer_schedule(t, &later);  // replaces the earlier expiry
  advance_usec(1000);
  timers_fire_for_test();
  EXPECT_TRUE(fired.empty());
  // Two hours away: the driving event still wakes within the hour.
  EXPECT_EQ(timers_last_wait_for_test().tv_sec, 3600);
  advance_usec(int64_t(7200) * 1000000);
  timers_fire_for_test();
  EXPECT_EQ(fired, (std::vector<std::string>{"t"}));

  fired.clear();
  timer_schedule(t, &soon);
  timer_disable(t);
  zub_timer_t *never = timer_new(record_cb, (void *)"never");
  timer_disable(never);  // never scheduled: nothing happens
  advance_usec(10000);
  timers_fire_for_test();
  EXPECT_TRUE(fired.empty());
  timer_free(t);
  timer_free(never);
}

void self_rescheduling_cb(zub_timer_t *t, void *arg, const monotime_t *)
{
  int *n = static_cast<int *>(arg);
  if (++*n < 3) {
    struct timeval zero = {0, 0};
    timer_schedule(t, &zero);  // delivered in the same batch
  }
}

TEST_F(Timers, CallbackMayRescheduleItself)
{
  int n = 0;
  zub_timer_t *t = timer_new(self_rescheduling_cb, &n);
  struct timeval zero = {0, 0};
  timer_schedule(t, &zero);
  timers_fire_for_test();
  EXPECT_EQ(n, 3);
  timer_cb_fn_t cb = nullptr;
  void *arg = nullptr;
  timer_get_cb(t, &cb, &arg);
  EXPECT_EQ(cb, self_rescheduling_cb);
  EXPECT_EQ(arg, &n);
  timer_get_cb(t, nullptr, nullptr);
  timer_free(t);
}

TEST(TimersNoWheel, ShutdownWithoutInitialize)
{
  timers_shutdown();
}

}  // namespace

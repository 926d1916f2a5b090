#include "lib/evloop/compat_libevent.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct Loop : testing::Test {
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
  }
  void TearDown() override { zub_libevent_free_all(); }
  struct event_base *base() { return zub_libevent_get_base(); }
  // Runs the loop until nothing is pending or a post-loop event ends it.
  int run() { return zub_libevent_run_event_loop(base(), 0); }
};

void count_cb(mainloop_event_t *, void *arg)
{
  ++*static_cast<int *>(arg);
}

TEST_F(Loop, ActivatingTwiceRunsOnce)
{
  int n = 0;
  mainloop_event_t *ev = mainloop_event_new(count_cb, &n);
  mainloop_event_activate(ev);
  mainloop_event_activate(ev);
  EXPECT_EQ(run(), 1);  // nothing left to wait for afterwards
  EXPECT_EQ(n, 1);
  mainloop_event_activate(ev);
  run();
  EXPECT_EQ(n, 2);
  mainloop_event_free(ev);
  EXPECT_EQ(ev, nullptr);
}

TEST_F(Loop, PostloopEventEndsTheLoopCall)
{
  int post = 0, later = 0;
  mainloop_event_t *p = mainloop_event_postloop_new(count_cb, &post);
  mainloop_event_t *t = mainloop_event_new(count_cb, &later);
  struct timeval tv = {0, 50000};
  mainloop_event_schedule(t, &tv);
  mainloop_event_activate(p);
  // The loop returns after the post-loop pass, before the timed event runs.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(post, 1);
  EXPECT_EQ(later, 0);
  run();
  EXPECT_EQ(later, 1);
  mainloop_event_free(p);
  mainloop_event_free(t);
}

TEST_F(Loop, ScheduleCancelAndNullDelay)
{
  int n = 0;
  mainloop_event_t *ev = mainloop_event_new(count_cb, &n);
  struct timeval tv = {0, 1000};
  EXPECT_EQ(mainloop_event_schedule(ev, &tv), 0);
  mainloop_event_cancel(ev);
  run();
  EXPECT_EQ(n, 0);
  // A null delay is a reported bug that still runs the event.
  EXPECT_EQ(mainloop_event_schedule(ev, nullptr), 0);
  run();
  EXPECT_EQ(n, 1);
  mainloop_event_cancel(nullptr);
  mainloop_event_free(ev);
}

struct Ticks {
  int n = 0;
  int stop_after = 0;
};

void periodic_cb(periodic_timer_t *timer, void *arg)
{
  auto *t = static_cast<Ticks *>(arg);
  if (++t->n == t->stop_after)
    periodic_timer_disable(timer);
}

TEST_F(Loop, PeriodicTimerRepeatsUntilDisabled)
{
  Ticks ticks;
  ticks.stop_after = 3;
  struct timeval tv = {0, 1000};
  periodic_timer_t *timer = periodic_timer_new(base(), &tv, periodic_cb, &ticks);
  ASSERT_NE(timer, nullptr);
  run();
  EXPECT_EQ(ticks.n, 3);
  // Launch restarts it; launching a running timer keeps its interval.
  ticks.stop_after = 5;
  periodic_timer_launch(timer, &tv);
  struct timeval long_tv = {3600, 0};
  periodic_timer_launch(timer, &long_tv);
  run();
  EXPECT_EQ(ticks.n, 5);
  periodic_timer_free(timer);
}

TEST_F(Loop, VersionTexts)
{
  EXPECT_STREQ(zub_libevent_get_header_version_str(), LIBEVENT_VERSION);
  EXPECT_STREQ(zub_libevent_get_version_str(), event_get_version());
  EXPECT_NE(zub_libevent_get_method(), nullptr);
  EXPECT_EQ(zub_init_libevent_rng(), 0);
}

TEST(LoopDeath, SecondInitializeAndMissingBase)
{
  EXPECT_DEATH(zub_libevent_get_base(), "the_event_base != NULL");
  EXPECT_DEATH(
      {
        zub_libevent_initialize(nullptr);
        zub_libevent_initialize(nullptr);
      },
      "the_event_base == NULL");
  zub_libevent_free_all();
  zub_libevent_free_all();
}

}  // namespace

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

void break_cb(mainloop_event_t *, void *arg)
{
  ++*static_cast<int *>(arg);
  event_base_loopbreak(zub_libevent_get_base());
}

TEST_F(Loop, PostloopEventEndsTheLoopCall)
{
  int post = 0, later = 0, guard_fired = 0;
  mainloop_event_t *p = mainloop_event_postloop_new(count_cb, &post);
  // Pending work that cannot come due during the test, however slow the
  // machine: the loop must return because of the post-loop event alone.
  mainloop_event_t *t = mainloop_event_new(count_cb, &later);
  struct timeval hour = {3600, 0};
  mainloop_event_schedule(t, &hour);
  // Should the post-loop event fail to end the call, this ends it, so the
  // fault fails the test instead of hanging it.
  mainloop_event_t *guard = mainloop_event_new(break_cb, &guard_fired);
  struct timeval guard_delay = {120, 0};
  mainloop_event_schedule(guard, &guard_delay);
  mainloop_event_activate(p);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(post, 1);
  EXPECT_EQ(guard_fired, 0);
  EXPECT_EQ(later, 0);
  mainloop_event_cancel(guard);
  // The pending event still runs on a later call.
  struct timeval now = {0, 0};
  mainloop_event_schedule(t, &now);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(post, 1);
  mainloop_event_free(p);
  mainloop_event_free(t);
  mainloop_event_free(guard);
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

#include "lib/evloop/compat_libevent_internal.h"
#include "support/log_capture.h"

namespace {

TEST(LibeventLog, SeveritiesAndTrimming)
{
  LogCapture log;
  libevent_logging_callback(EVENT_LOG_MSG, "hello\n");
  libevent_logging_callback(EVENT_LOG_WARN, "careful");
  libevent_logging_callback(EVENT_LOG_ERR, "broken");
  libevent_logging_callback(7, "odd");
  // Messages flagged for no callback reach the capture through the deferred
  // queue.
  flush_pending_log_callbacks();
  ASSERT_EQ(log.messages().size(), 4u);
  const struct {
    int severity;
    log_domain_mask_t domain;
    const char *text;
  } expect[] = {
      {LOG_INFO, LD_NET | LOG_NO_CALLBACK, "Message from libevent: hello"},
      {LOG_WARN, LD_GENERAL | LOG_NO_CALLBACK, "Warning from libevent: careful"},
      {LOG_ERR, LD_GENERAL | LOG_NO_CALLBACK, "Error from libevent: broken"},
      {LOG_WARN, LD_GENERAL | LOG_NO_CALLBACK, "Message [7] from libevent: odd"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto &m = log.messages()[i];
    EXPECT_EQ(m.severity, expect[i].severity);
    EXPECT_EQ(m.domain, expect[i].domain);
    EXPECT_NE(m.msg.find(expect[i].text), std::string::npos) << m.msg;
    EXPECT_EQ(m.msg.find("hello\n\n"), std::string::npos);
  }
}

TEST(LibeventLog, LongMessagesAreCutNotTrimmed)
{
  LogCapture log;
  std::string exact(1022, 'x');
  exact += '\n';  // 1023 characters: the newline goes
  libevent_logging_callback(EVENT_LOG_WARN, exact.c_str());
  std::string longer(1100, 'y');
  longer[1022] = '\n';  // cut at 1023 characters, keeping this newline
  libevent_logging_callback(EVENT_LOG_WARN, longer.c_str());
  flush_pending_log_callbacks();
  ASSERT_EQ(log.messages().size(), 2u);
  // The logged text carries the line's own final newline.
  EXPECT_EQ(log.messages()[0].msg, "Warning from libevent: " + std::string(1022, 'x') + "\n");
  EXPECT_EQ(log.messages()[1].msg,
            "Warning from libevent: " + std::string(1022, 'y') + "\n\n");
}

TEST(LibeventLog, SuppressionAndDebugGate)
{
  LogCapture log(LOG_INFO);  // no sink takes debug
  suppress_libevent_log_msg("Function not implemented");
  libevent_logging_callback(EVENT_LOG_WARN, "epoll: Function not implemented here");
  libevent_logging_callback(EVENT_LOG_DEBUG, "chatter");
  suppress_libevent_log_msg(nullptr);
  libevent_logging_callback(EVENT_LOG_WARN, "epoll: Function not implemented here");
  flush_pending_log_callbacks();
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].msg.find("Function not implemented"), std::string::npos);
}

}  // namespace

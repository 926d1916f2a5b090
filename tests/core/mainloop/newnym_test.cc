// New-identity rate limiting on an injected clock.

#include <gtest/gtest.h>

#include <vector>

#include "core/mainloop/mainloop_signals.h"
#include "core/mainloop/mainloop_signals_internal.h"

namespace {

// Checks that new-identity requests are performed at most once in ten seconds and that later ones
// share a single deferred run. The fixture swaps three function pointers for lambdas that read
// fake_now and fake_client_port and append each requested delay to scheduled, so neither the real
// clock nor a timer is involved. Tests move fake_now by hand, make requests, then use run_deferred
// in place of the timer. The epoch shows how many requests were really performed.
time_t fake_now = 0;
int fake_client_port = 1;
std::vector<int> scheduled;

class NewnymTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    saved_now = newnym_now;
    saved_port = newnym_have_client_port;
    saved_schedule = newnym_schedule_deferred;
    newnym_now = [] { return fake_now; };
    newnym_have_client_port = [] { return fake_client_port; };
    newnym_schedule_deferred = [](int delay) { scheduled.push_back(delay); };
    fake_now = 1000000;
    fake_client_port = 1;
    scheduled.clear();
    // Clears the epoch, the pending flag and the time of the last run, so the first request of a
    // test is performed at once and gives epoch 1.
    signewnym_free_all();
  }
  void TearDown() override
  {
    signewnym_free_all();
    newnym_now = saved_now;
    newnym_have_client_port = saved_port;
    newnym_schedule_deferred = saved_schedule;
  }
  // The deferred run, as the timer would make it `delay` seconds later.
  void run_deferred(int delay)
  {
    fake_now += delay;
    signewnym_deferred_run();
  }

  time_t (*saved_now)(void);
  int (*saved_port)(void);
  void (*saved_schedule)(int);
};

TEST_F(NewnymTest, SecondRequestWithinTenSecondsIsDeferredOnceAndPerformedOnce)
{
  signewnym_request(fake_now);
  EXPECT_EQ(get_signewnym_epoch(), 1u);
  fake_now += 3;
  signewnym_request(fake_now);
  // Three of the ten seconds have passed since the performed request, so 10 - 3 = 7 remain.
  EXPECT_EQ(scheduled, std::vector<int>{7});
  EXPECT_TRUE(signewnym_pending());
  fake_now += 2;
  signewnym_request(fake_now);  // only announced: one run is already due
  EXPECT_EQ(scheduled, std::vector<int>{7});
  EXPECT_EQ(get_signewnym_epoch(), 1u);
  run_deferred(5);
  EXPECT_EQ(get_signewnym_epoch(), 2u);
  EXPECT_FALSE(signewnym_pending());
}

TEST_F(NewnymTest, GapDecidesBetweenNowAndDelay)
{
  struct {
    int gap;
    unsigned epoch_after;
    std::vector<int> delays;
  } cases[] = {
      {10, 2, {}},
      {11, 2, {}},
      {9, 1, {1}},
      {0, 1, {10}},
      // Wall clock set back an hour: the wait is still at most ten seconds.
      {-3600, 1, {10}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gap);
    signewnym_free_all();
    scheduled.clear();
    fake_now = 1000000;
    signewnym_request(fake_now);
    fake_now += c.gap;
    signewnym_request(fake_now);
    EXPECT_EQ(get_signewnym_epoch(), c.epoch_after);
    EXPECT_EQ(scheduled, c.delays);
  }
}

TEST_F(NewnymTest, NoClientPortIgnoresAndStillClearsPending)
{
  signewnym_request(fake_now);
  fake_now += 3;
  signewnym_request(fake_now);
  ASSERT_TRUE(signewnym_pending());
  fake_client_port = 0;
  run_deferred(7);
  EXPECT_EQ(get_signewnym_epoch(), 1u);
  EXPECT_FALSE(signewnym_pending());
  // Later deferred requests are scheduled again rather than swallowed.
  fake_client_port = 1;
  fake_now += 1;
  signewnym_request(fake_now);
  // The ignored run at 1000010 did not restart the wait: this request at 1000011 is measured from
  // 1000000, a gap of 11, and goes through. The next, one second later, waits 10 - 1 = 9.
  EXPECT_EQ(get_signewnym_epoch(), 2u);
  fake_now += 1;
  signewnym_request(fake_now);
  EXPECT_EQ(scheduled, (std::vector<int>{7, 9}));
  run_deferred(9);
  EXPECT_EQ(get_signewnym_epoch(), 3u);
}

}  // namespace

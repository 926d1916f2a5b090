#include "ext/timeouts/timeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

struct Wheel : testing::Test {
  timeouts *T = nullptr;
  void SetUp() override
  {
    int err = 0;
    T = timeouts_open(&err);
    ASSERT_NE(T, nullptr);
  }
  void TearDown() override { timeouts_close(T); }
  std::vector<timeout *> drain()
  {
    std::vector<timeout *> out;
    while (timeout *to = timeouts_get(T))
      out.push_back(to);
    return out;
  }
};

TEST_F(Wheel, FiresAtItsTickInOrder)
{
  timeout a, b, c;
  timeout_init(&a, 0);
  timeout_init(&b, 0);
  timeout_init(&c, 0);
  EXPECT_EQ(timeouts_timeout(T), TIMEOUT_MAX);
  timeouts_sched(T, &a, 300);
  timeouts_sched(T, &b, 5);
  timeouts_sched(T, &c, 70);
  EXPECT_EQ(timeouts_timeout(T), 5u);
  timeouts_update(T, 4);
  EXPECT_TRUE(drain().empty());
  // One jump past all three still delivers them earliest first.
  timeouts_update(T, 1000);
  EXPECT_EQ(timeouts_timeout(T), 0u);
  EXPECT_EQ(drain(), (std::vector<timeout *>{&b, &c, &a}));
  EXPECT_FALSE(timeout_pending(&a));
  EXPECT_EQ(timeouts_timeout(T), TIMEOUT_MAX);
}

TEST_F(Wheel, PastExpiryIsExpiredAtOnceAndReschedulingMoves)
{
  timeouts_update(T, 100);
  timeout a;
  timeout_init(&a, 0);
  timeouts_sched(T, &a, 100);
  EXPECT_EQ(timeouts_timeout(T), 0u);
  timeouts_sched(T, &a, 200);
  EXPECT_EQ(timeouts_timeout(T), 100u);
  timeouts_del(T, &a);
  EXPECT_FALSE(timeout_pending(&a));
  EXPECT_EQ(timeouts_timeout(T), TIMEOUT_MAX);
  timeouts_del(T, &a);  // not pending: nothing happens
}

// Random schedules, cancels and clock jumps against a brute-force model,
// including expiries far beyond the wheel's top level.
TEST_F(Wheel, MatchesModel)
{
  std::mt19937_64 rng(7);
  constexpr int N = 300;
  std::vector<timeout> tos(N);
  for (auto &to : tos)
    timeout_init(&to, 0);
  std::map<timeout *, timeout_t> model;  // pending, not yet expired
  timeout_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    timeout *to = &tos[rng() % N];
    switch (rng() % 4) {
      case 0:
      case 1: {
        static const timeout_t spans[] = {64, 4096, 1 << 20, timeout_t(1) << 40};
        const timeout_t when = now + rng() % spans[rng() % 4];
        timeouts_sched(T, to, when);
        model[to] = when;
        break;
      }
      case 2:
        timeouts_del(T, to);
        model.erase(to);
        break;
      case 3: {
        static const timeout_t jumps[] = {1, 63, 5000, 1 << 22, timeout_t(1) << 38};
        now += rng() % jumps[rng() % 5];
        timeouts_update(T, now);
        std::vector<timeout *> expect;
        for (auto &[t, when] : model)
          if (when <= now)
            expect.push_back(t);
        std::vector<timeout *> got = drain();
        for (size_t i = 1; i < got.size(); ++i)
          ASSERT_LE(got[i - 1]->expires, got[i]->expires);
        std::sort(expect.begin(), expect.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, expect) << "step " << step;
        for (timeout *t : got)
          model.erase(t);
        break;
      }
    }
    timeout_t min = TIMEOUT_MAX;
    bool expired = false;
    for (auto &[t, when] : model) {
      if (when <= now)
        expired = true;
      else
        min = std::min(min, when - now);
    }
    ASSERT_EQ(timeouts_timeout(T), expired ? 0 : min) << "step " << step;
  }
  // Closing detaches the records, so it must run while they still exist.
  timeouts_close(T);
  T = nullptr;
}

}  // namespace

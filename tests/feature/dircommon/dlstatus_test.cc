// Download schedules on an injected clock, with the back-off draws replayed
// from a list: initial delays by kind, the growth of the delays, counting,
// the impossible mark, the limits of the arithmetic and the debug lines.
#include "feature/dircommon/dlstatus.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/dircommon/dlstatus_internal.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

constexpr time_t kNow = 1700000000;

// The state the initial delays ask about, as the hooks answer it.
struct World {
  int multiple_dirs = 1;  // a client, not a public relay
  int bootstrapping = 0;
  int extra_fallbacks = 1;
  int bridges_usable = 0;
};

class DownloadStatus : public ::testing::Test {
 protected:
  HookRestore<dlstatus_hooks_t> restore_{dlstatus_hooks()};
  ScopedOptions options_;
  static inline time_t clock_;
  static inline World world_;
  // Draws still to hand out, and the ranges asked for; an empty list draws
  // the lower bound.
  static inline std::deque<int> draws_;
  static inline std::vector<std::pair<unsigned, unsigned>> asked_;

  void SetUp() override
  {
    clock_ = kNow;
    world_ = World{};
    draws_.clear();
    asked_.clear();
    options_.use("");
    dlstatus_hooks_t *h = dlstatus_hooks();
    h->now = [] { return clock_; };
    h->consensus_can_use_multiple_directories = [](const or_options_t *) {
      return world_.multiple_dirs;
    };
    h->consensus_is_bootstrapping = [](time_t now) {
      EXPECT_EQ(now, clock_);
      return world_.bootstrapping;
    };
    h->consensus_can_use_extra_fallbacks = [](const or_options_t *) {
      return world_.extra_fallbacks;
    };
    h->num_bridges_usable = [](int use_maybe_reachable) {
      EXPECT_EQ(use_maybe_reachable, 0);
      return world_.bridges_usable;
    };
    h->rand_int_range = [](unsigned min, unsigned max) {
      EXPECT_LT(min, max);
      asked_.emplace_back(min, max);
      int v = int(min);
      if (!draws_.empty()) {
        v = draws_.front();
        draws_.pop_front();
      }
      EXPECT_GE(unsigned(v), min);
      EXPECT_LT(unsigned(v), max);
      return v;
    };
  }

  static download_status_t record(download_schedule_t schedule,
                                  download_schedule_increment_t increment_on,
                                  download_want_authority_t want = DL_WANT_ANY_DIRSERVER)
  {
    download_status_t dls = {};
    dls.schedule = schedule;
    dls.want_authority = want;
    dls.increment_on = increment_on;
    return dls;
  }
};

TEST_F(DownloadStatus, InitialDelayByKind)
{
  // Every option its own value, so each answer names the option it read.
  const char *text =
      "TestingServerDownloadInitialDelay 11\n"
      "TestingClientDownloadInitialDelay 12\n"
      "TestingServerConsensusDownloadInitialDelay 13\n"
      "TestingClientConsensusDownloadInitialDelay 14\n"
      "ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay 15\n"
      "ClientBootstrapConsensusAuthorityDownloadInitialDelay 16\n"
      "ClientBootstrapConsensusFallbackDownloadInitialDelay 17\n"
      "TestingBridgeDownloadInitialDelay 18\n"
      "TestingBridgeBootstrapDownloadInitialDelay 19\n";
  struct Case {
    const char *what;
    download_schedule_t schedule;
    download_want_authority_t want;
    bool dir_server;
    bool use_bridges;
    World world;
    int expected;
  };
  const World client;
  const World relay{0, 0, 1, 0};
  const World boot{1, 1, 1, 0};
  const World boot_no_fallbacks{1, 1, 0, 0};
  const World one_bridge{1, 0, 1, 1};
  const Case cases[] = {
      {"generic, directory server", DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER, true, false, client, 11},
      {"generic, client", DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER, false, false, client, 12},
      {"consensus, public relay", DL_SCHED_CONSENSUS, DL_WANT_AUTHORITY, false, false, relay, 13},
      {"consensus, not bootstrapping", DL_SCHED_CONSENSUS, DL_WANT_AUTHORITY, false, false, client, 14},
      {"bootstrap, authorities only", DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, false, false,
       boot_no_fallbacks, 15},
      {"bootstrap, authority", DL_SCHED_CONSENSUS, DL_WANT_AUTHORITY, false, false, boot, 16},
      {"bootstrap, fallback", DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, false, false, boot, 17},
      {"bridge, one usable", DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER, false, true, one_bridge, 18},
      {"bridge, none usable", DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER, false, true, client, 19},
      {"bridge, without UseBridges", DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER, false, false,
       one_bridge, 19},
  };
  for (const Case &c : cases) {
    or_options_t *o = options_.use(std::string(text) + (c.use_bridges ? "UseBridges 1\n" : ""));
    o->DirPort_set = c.dir_server;
    world_ = c.world;
    const download_status_t dls = record(c.schedule, DL_SCHED_INCREMENT_FAILURE, c.want);
    EXPECT_EQ(find_dl_min_delay(&dls, o), c.expected) << c.what;
    EXPECT_EQ(download_status_get_initial_delay_from_now(&dls), kNow + c.expected) << c.what;
  }

  // The defaults: nothing waits but an authority during bootstrap and
  // bridges once one works.
  or_options_t *o = options_.use("UseBridges 1");
  world_ = boot;
  download_status_t dls = record(DL_SCHED_CONSENSUS, DL_SCHED_INCREMENT_ATTEMPT, DL_WANT_AUTHORITY);
  EXPECT_EQ(find_dl_min_delay(&dls, o), 6);
  world_ = one_bridge;
  dls = record(DL_SCHED_BRIDGE, DL_SCHED_INCREMENT_ATTEMPT);
  EXPECT_EQ(find_dl_min_delay(&dls, o), 10800);
  dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  EXPECT_EQ(find_dl_min_delay(&dls, o), 0);
}

TEST_F(DownloadStatus, AFreshRecordIsReadyAtOnceWithTheDefaults)
{
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  EXPECT_EQ(download_status_get_next_attempt_at(&dls), kNow);  // computed, not stored
  EXPECT_EQ(dls.next_attempt_at, 0);
  EXPECT_TRUE(download_status_is_ready(&dls, kNow));
  EXPECT_EQ(dls.next_attempt_at, kNow);
  EXPECT_FALSE(download_status_is_ready(&dls, kNow - 1));
}

// The delays of successive positions, each on the draws given.
TEST_F(DownloadStatus, DelaysGrowFromTheInitialDelay)
{
  // Initial delay 0: 0, then 1 (the only value of [1, 2)), then [1, 3).
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 0, kNow), 0);
  EXPECT_EQ(dls.next_attempt_at, kNow);
  draws_ = {1, 2};
  EXPECT_EQ(download_status_increment_failure(&dls, 503, nullptr, 0, kNow), kNow + 1);
  EXPECT_EQ(download_status_increment_failure(&dls, 503, nullptr, 0, kNow), kNow + 2);
  EXPECT_EQ(asked_, (std::vector<std::pair<unsigned, unsigned>>{{1, 2}, {1, 3}}));
  EXPECT_EQ(download_status_get_n_failures(&dls), 2);
  EXPECT_EQ(download_status_get_n_attempts(&dls), 2);

  // Initial delay 6 (an authority during bootstrap): 6, [6, 18), [6, 3 x 17).
  world_ = {1, 1, 1, 0};
  asked_.clear();
  dls = record(DL_SCHED_CONSENSUS, DL_SCHED_INCREMENT_ATTEMPT, DL_WANT_AUTHORITY);
  EXPECT_TRUE(download_status_is_ready(&dls, kNow + 6));
  EXPECT_FALSE(download_status_is_ready(&dls, kNow + 5));
  EXPECT_EQ(download_status_schedule_get_delay(&dls, find_dl_min_delay(&dls, get_options()), kNow),
            6);
  draws_ = {17, 40};
  EXPECT_EQ(download_status_increment_attempt(&dls, nullptr, kNow), kNow + 17);
  EXPECT_EQ(download_status_increment_attempt(&dls, nullptr, kNow), kNow + 40);
  EXPECT_EQ(asked_, (std::vector<std::pair<unsigned, unsigned>>{{6, 18}, {6, 51}}));

  // Initial delay 10800 (bridges, one usable): even the first attempt
  // waits after a reset; from the delay of position 0 the next one is in
  // [10800, 32400).
  world_ = {1, 0, 1, 1};
  options_.use("UseBridges 1");
  asked_.clear();
  dls = record(DL_SCHED_BRIDGE, DL_SCHED_INCREMENT_FAILURE);
  download_status_reset(&dls);
  EXPECT_EQ(dls.next_attempt_at, kNow + 10800);
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 10800, kNow), 10800);
  draws_ = {32399};
  EXPECT_EQ(download_status_increment_failure(&dls, 0, nullptr, 0, kNow), kNow + 32399);
  EXPECT_EQ(asked_, (std::vector<std::pair<unsigned, unsigned>>{{10800, 32400}}));
  // Straight after a reset the stored delay is 0, so the first step can
  // only give the initial delay.
  asked_.clear();
  download_status_reset(&dls);
  EXPECT_EQ(download_status_increment_failure(&dls, 0, nullptr, 0, kNow), kNow + 10800);
  EXPECT_EQ(asked_, (std::vector<std::pair<unsigned, unsigned>>{{10800, 10801}}));
}

TEST_F(DownloadStatus, AJumpOfSeveralPositionsTakesOneStepEach)
{
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_ATTEMPT);
  dls.n_download_attempts = 3;
  draws_ = {1, 2, 5};
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 0, kNow), 5);
  EXPECT_EQ(asked_, (std::vector<std::pair<unsigned, unsigned>>{{1, 2}, {1, 3}, {1, 6}}));
  EXPECT_EQ(dls.last_backoff_position, 3);
  EXPECT_EQ(dls.last_delay_used, 5);
  // The same position again takes no step.
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 0, kNow), 5);
  EXPECT_EQ(asked_.size(), 3u);
  // A higher initial delay than the stored one lifts the result.
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 100, kNow), 100);
}

TEST_F(DownloadStatus, CountingOnEachKindOfSchedule)
{
  // Attempt-based: a failure is counted but moves nothing.
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_ATTEMPT);
  download_status_increment_attempt(&dls, nullptr, kNow);
  const int64_t next = dls.next_attempt_at;
  EXPECT_EQ(download_status_increment_failure(&dls, 404, nullptr, 0, kNow + 5), TIME_MAX);
  EXPECT_EQ(dls.next_attempt_at, next);
  EXPECT_EQ(download_status_get_n_failures(&dls), 1);
  EXPECT_EQ(download_status_get_n_attempts(&dls), 1);
  EXPECT_EQ(dls.last_backoff_position, 1);

  // Failure-based: attempts are refused, with a warning and nothing changed.
  dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  download_status_increment_failure(&dls, 404, nullptr, 0, kNow);
  const download_status_t before = dls;
  {
    LogCapture logs;
    EXPECT_EQ(download_status_increment_attempt(&dls, "thing", kNow), TIME_MAX);
    EXPECT_TRUE(logs.contains(
        "Tried to launch an attempt-based connection on a failure-based schedule."));
  }
  EXPECT_EQ(dls.n_download_attempts, before.n_download_attempts);
  EXPECT_EQ(dls.next_attempt_at, before.next_attempt_at);

  // Counting stops at 254; only the mark writes 255.
  for (int i = 0; i < 300; ++i)
    download_status_increment_failure(&dls, 404, nullptr, 0, kNow);
  EXPECT_EQ(download_status_get_n_failures(&dls), 254);
  EXPECT_EQ(download_status_get_n_attempts(&dls), 254);
  EXPECT_LE(dls.last_backoff_position, 254);
}

TEST_F(DownloadStatus, MarkedImpossibleIsNeverReset)
{
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  draws_ = {1};
  download_status_increment_failure(&dls, 404, "thing", 0, kNow);
  download_status_mark_impossible(&dls);
  EXPECT_EQ(download_status_get_n_failures(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_EQ(download_status_get_n_attempts(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_EQ(dls.next_attempt_at, kNow + 1);  // the mark changes nothing else
  clock_ = kNow + 3600;
  download_status_reset(&dls);
  EXPECT_EQ(download_status_get_n_failures(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_EQ(dls.next_attempt_at, kNow + 1);
  // Readiness compares the stored time as usual: callers test the counters.
  EXPECT_FALSE(download_status_is_ready(&dls, kNow));
  EXPECT_TRUE(download_status_is_ready(&dls, kNow + 1));

  // An ordinary record is reset, to the initial delay from now.
  download_status_t other = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  download_status_increment_failure(&other, 404, "thing", 0, kNow);
  download_status_reset(&other);
  EXPECT_EQ(download_status_get_n_failures(&other), 0);
  EXPECT_EQ(other.last_backoff_position, 0);
  EXPECT_EQ(other.last_delay_used, 0);
  EXPECT_EQ(other.next_attempt_at, kNow + 3600);
}

TEST_F(DownloadStatus, TheArithmeticStaysInRange)
{
  // From 715827882 on, tripling is capped at INT_MAX.
  EXPECT_EQ(next_random_exponential_delay(715827881, 0), 1);
  EXPECT_EQ(asked_.back(), (std::pair<unsigned, unsigned>{1, 2147483643u}));
  EXPECT_EQ(next_random_exponential_delay(715827882, 0), 1);
  EXPECT_EQ(asked_.back(), (std::pair<unsigned, unsigned>{1, 2147483647u}));
  // A negative stored delay is a bug; the step gives the lower bound.
  {
    LogCapture logs;
    EXPECT_EQ(next_random_exponential_delay(-5, 7), 7);
    EXPECT_TRUE(logs.contains("delay < 0"));
  }
  EXPECT_EQ(asked_.back(), (std::pair<unsigned, unsigned>{7, 8}));

  // An initial delay of INT_MAX: never, at every position, without a draw
  // (its one-value range would not fit an int).
  asked_.clear();
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  for (int position = 0; position < 3; ++position) {
    dls.n_download_failures = uint8_t(position);
    EXPECT_EQ(download_status_schedule_get_delay(&dls, INT_MAX, kNow), INT_MAX);
    EXPECT_EQ(dls.next_attempt_at, TIME_MAX);
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(next_random_exponential_delay(INT_MAX, INT_MAX), INT_MAX);

  // Options may raise the delay after a smaller one was stored.
  dls = record(DL_SCHED_CONSENSUS, DL_SCHED_INCREMENT_FAILURE);
  options_.use("TestingClientConsensusDownloadInitialDelay 2147483647");
  dls.n_download_failures = 1;
  dls.last_backoff_position = 0;
  dls.last_delay_used = 10;
  EXPECT_EQ(download_status_increment_failure(&dls, 0, nullptr, 0, kNow), TIME_MAX);
  EXPECT_EQ(dls.last_delay_used, INT_MAX);

  // A time past the largest one is never.
  dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 100, TIME_MAX - 99), 100);
  EXPECT_EQ(dls.next_attempt_at, TIME_MAX);
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 100, TIME_MAX - 100), 100);
  EXPECT_EQ(dls.next_attempt_at, TIME_MAX);  // exactly the largest time
  EXPECT_EQ(download_status_schedule_get_delay(&dls, 100, TIME_MAX - 101), 100);
  EXPECT_EQ(dls.next_attempt_at, TIME_MAX - 1);
}

TEST_F(DownloadStatus, ALoweredCounterRestartsTheBackOffAndReportsOnce)
{
  download_status_t dls = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_FAILURE);
  LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    dls.n_download_failures = 1;
    dls.last_backoff_position = 4;
    dls.last_delay_used = 500;
    draws_ = {1};
    // Restarted from position 0 with no delay: one step from 0.
    EXPECT_EQ(download_status_schedule_get_delay(&dls, 0, kNow), 1);
    EXPECT_EQ(dls.last_backoff_position, 1);
  }
  EXPECT_EQ(logs.count("last_backoff_position > position) failed in"), 1);
}

TEST_F(DownloadStatus, DebugLines)
{
  struct Case {
    int incremented;
    int increment;
    time_t next;
    const char *expected;
  };
  const Case cases[] = {
      {1, 0, kNow, "router descriptor failed 3 time(s); I'll try again immediately."},
      {1, 42, kNow + 42, "router descriptor failed 3 time(s); I'll try again in 42 seconds."},
      {1, INT_MAX, TIME_MAX, "router descriptor failed 3 time(s); Giving up for a while."},
      {0, -1, TIME_MAX, "router descriptor failed 3 time(s); I'll try again concurrently."},
  };
  for (const Case &c : cases) {
    LogCapture logs;
    download_status_log_helper("router descriptor", c.incremented, "failed", "concurrently", 3,
                               c.increment, c.next, kNow);
    ASSERT_EQ(logs.messages().size(), 1u) << c.expected;
    EXPECT_EQ(logs.messages()[0].severity, LOG_DEBUG);
    EXPECT_EQ(logs.messages()[0].domain, LD_DIR);
    EXPECT_EQ(message_text(logs.messages()[0]), c.expected);
  }
  {
    LogCapture logs;
    download_status_log_helper(nullptr, 1, "failed", "concurrently", 3, 42, kNow + 42, kNow);
    EXPECT_TRUE(logs.messages().empty());
  }

  // From the operations: the item, the action and the count in that order;
  // a null item logs nothing and changes the record all the same.
  LogCapture logs;
  download_status_t attempts = record(DL_SCHED_GENERIC, DL_SCHED_INCREMENT_ATTEMPT);
  draws_ = {1, 1};
  download_status_increment_attempt(&attempts, "ns", kNow);
  download_status_increment_failure(&attempts, 404, "ns", 0, kNow);
  download_status_increment_attempt(&attempts, nullptr, kNow);
  EXPECT_EQ(download_status_get_n_attempts(&attempts), 2);
  std::vector<std::string> lines;
  for (const CapturedLog &m : logs.messages())
    lines.push_back(message_text(m));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ns attempted 1 time(s); I'll try again in 1 seconds.",
                       "ns failed 1 time(s); I'll try again concurrently.",
                   }));
}

// Random sequences of operations on random kinds of record, replayed on a
// model of the schedule that sees the same draws: the position is never
// behind the back-off, and every delay and draw range is the model's.
struct Draw {
  unsigned min, max;
  int value;
};
std::vector<Draw> model_draws;

TEST_F(DownloadStatus, ModelOverRandomOperations)
{
  dlstatus_hooks()->rand_int_range = [](unsigned min, unsigned max) {
    EXPECT_LT(min, max);
    static std::mt19937 inner(7);
    const int value = int(min + inner() % (max - min));
    model_draws.push_back({min, max, value});
    return value;
  };
  std::mt19937 rng(71);
  for (int run = 0; run < 300; ++run) {
    const bool on_attempt = rng() & 1;
    const int min_delay = std::vector<int>{0, 1, 6, 10800, 715827882, INT_MAX}[rng() % 6];
    options_.use("TestingClientDownloadInitialDelay " + std::to_string(min_delay));
    download_status_t dls = record(
        DL_SCHED_GENERIC, on_attempt ? DL_SCHED_INCREMENT_ATTEMPT : DL_SCHED_INCREMENT_FAILURE);
    // The model: the delay last computed and the position it was for.
    int model_delay = 0;
    int model_position = 0;
    const int64_t lower = min_delay ? min_delay : 1;
    for (int op = 0; op < 80; ++op) {
      clock_ += rng() % 100;
      model_draws.clear();
      const int64_t before = dls.next_attempt_at;
      const bool impossible = dls.n_download_failures == IMPOSSIBLE_TO_DOWNLOAD;
      switch (rng() % 8) {
        case 0:
          download_status_reset(&dls);
          if (impossible) {
            EXPECT_EQ(dls.next_attempt_at, before);
          } else {
            model_delay = 0;
            model_position = 0;
            EXPECT_EQ(dls.next_attempt_at, clock_ + min_delay);
          }
          continue;
        case 1:
          if (rng() % 16 == 0)
            download_status_mark_impossible(&dls);
          continue;
        case 2:
          (void)download_status_is_ready(&dls, clock_);
          continue;
        default: break;
      }
      const bool fail = rng() & 1;
      const time_t result = fail ? download_status_increment_failure(&dls, 404, nullptr, 0, clock_)
                                 : download_status_increment_attempt(&dls, nullptr, clock_);
      const int position = on_attempt ? dls.n_download_attempts : dls.n_download_failures;
      ASSERT_LE(dls.last_backoff_position, position);
      if (on_attempt == fail) {  // nothing computed
        EXPECT_EQ(result, TIME_MAX);
        EXPECT_TRUE(model_draws.empty());
        continue;
      }
      size_t used = 0;
      if (position == 0) {
        model_delay = min_delay;
      } else {
        for (; model_position < position; ++model_position) {
          const int64_t tripled = model_delay > 715827881 ? INT_MAX : int64_t(model_delay) * 3;
          const int64_t upper = tripled <= lower ? lower + 1 : tripled;
          if (upper > INT_MAX) {
            model_delay = INT_MAX;
            continue;
          }
          ASSERT_LT(used, model_draws.size());
          EXPECT_EQ(model_draws[used].min, unsigned(lower));
          EXPECT_EQ(model_draws[used].max, unsigned(upper));
          model_delay = model_draws[used++].value;
        }
        if (model_delay < min_delay)
          model_delay = min_delay;
      }
      model_position = position;
      EXPECT_EQ(used, model_draws.size());
      EXPECT_EQ(dls.last_delay_used, model_delay);
      const time_t expected_next = model_delay == INT_MAX ? TIME_MAX : clock_ + model_delay;
      EXPECT_EQ(dls.next_attempt_at, expected_next);
      EXPECT_EQ(result, expected_next);
    }
  }
}

}  // namespace

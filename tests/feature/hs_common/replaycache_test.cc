// The replay cache at given times: horizons, refreshed entries, clocks
// stepped back and the scrub interval.
#include "feature/hs_common/replaycache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/hs_common/replaycache_internal.h"
#include "lib/container/map.h"
#include "support/log_capture.h"

namespace {

// Feeds a replay cache data at chosen times and checks the verdict, the reported age and the
// number of entries left. A table of arrivals covers the horizon and clocks that step back, a
// second test drives scrubbing, and a third passes bad arguments and tries the wall-clock calls.
// The internal calls take the time as a parameter, so no test has to wait.
struct Arrival {
  time_t at;
  const char *data;
  int replay;
  time_t elapsed;  // when a replay
};

struct Case {
  const char *name;
  time_t horizon, interval;
  std::vector<Arrival> arrivals;
  int entries_left;
};

// Ages count from the latest time recorded, and a replay moves that time forward: 1000000 - 1001 =
// 998999 in the first case. An earlier arrival does not move it back, so in the fourth case 2300
// is measured from 2000 and gives 300.
const Case kCases[] = {
    {"no horizon: a replay forever, never scrubbed",
     0, 0,
     {{1000, "a", 0, 0}, {1001, "a", 1, 1}, {1000000, "a", 1, 998999}, {1000001, "b", 0, 0}},
     2},
    {"a replay exactly at the horizon",
     300, 0,
     {{1000, "a", 0, 0}, {1300, "a", 1, 300}},
     1},
    // Past the horizon but not scrubbed yet: not a replay, and the entry
    // lives again from then.
    {"an entry past the horizon is refreshed",
     300, 1000000,
     {{1000, "a", 0, 0}, {1301, "a", 0, 0}, {1400, "a", 1, 99}},
     1},
    {"a time ahead of ours is a replay of no age and stays",
     300, 0,
     {{2000, "a", 0, 0}, {1500, "a", 1, 0}, {1800, "a", 1, 0}, {2300, "a", 1, 300}},
     1},
    {"other data is no replay",
     300, 0,
     {{1000, "a", 0, 0}, {1001, "b", 0, 0}, {1002, "ab", 0, 0}, {1003, "b", 1, 2}},
     3},
};

TEST(ReplayCache, ArrivalsAtGivenTimes)
{
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    replaycache_t *r = replaycache_new(c.horizon, c.interval);
    ASSERT_NE(r, nullptr);
    for (const Arrival &a : c.arrivals) {
      SCOPED_TRACE(a.at);
      // A value no age can have, so a write on a first arrival would be noticed.
      time_t elapsed = -1;
      EXPECT_EQ(replaycache_add_and_test_internal(a.at, r, a.data, strlen(a.data), &elapsed),
                a.replay);
      EXPECT_EQ(elapsed, a.replay ? a.elapsed : -1) << "set on a replay only";
    }
    EXPECT_EQ(digest256map_size(r->digests_seen), c.entries_left);
    replaycache_free(r);
  }
}

TEST(ReplayCache, ScrubbingWaitsForItsIntervalAndKeepsEntriesAtTheHorizon)
{
  replaycache_t *r = replaycache_new(300, 300);
  // Never scrubbed: the first use scrubs.
  EXPECT_EQ(replaycache_add_and_test_internal(700, r, "old", 3, nullptr), 0);
  // The time of the scrub is noted even though nothing was old enough to go.
  EXPECT_EQ(r->scrubbed, 700);
  EXPECT_EQ(replaycache_add_and_test_internal(1000, r, "edge", 4, nullptr), 0);
  EXPECT_EQ(r->scrubbed, 1000) << "300 seconds since the last";
  EXPECT_EQ(digest256map_size(r->digests_seen), 2) << "'old' is exactly 300 seconds old";
  // Not before 1300 again.
  replaycache_scrub_if_needed_internal(1299, r);
  EXPECT_EQ(r->scrubbed, 1000);
  EXPECT_EQ(digest256map_size(r->digests_seen), 2);
  // At 1300 "old" is 600 seconds old and "edge" exactly 300. Scrubbing is called directly, since
  // adding data would bring in further entries.
  replaycache_scrub_if_needed_internal(1300, r);
  EXPECT_EQ(r->scrubbed, 1300);
  EXPECT_EQ(digest256map_size(r->digests_seen), 1) << "'old' went, 'edge' is at the horizon";
  // Now 301 seconds have passed since the last scrub and "edge" is 601 seconds old.
  replaycache_scrub_if_needed_internal(1301 + 300, r);
  EXPECT_EQ(digest256map_size(r->digests_seen), 0);
  replaycache_free(r);
}

TEST(ReplayCache, BadArgumentsAreReportedAndChangeNothing)
{
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(replaycache_new(-1, 0), nullptr);
  EXPECT_TRUE(logs.contains("replaycache_new() called with negative horizon parameter"));
  // A negative interval is taken as 0 and still gives a cache, while a negative horizon gives
  // none.
  replaycache_t *r = replaycache_new(0, -5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scrub_interval, 0);
  EXPECT_TRUE(logs.contains("replaycache_new() called with negative interval parameter"));

  const char *stupid = "replaycache_add_and_test_internal() called with stupid parameters";
  // Had the first round recorded the empty data, the second would report a replay.
  for (int round = 0; round < 2; ++round) {
    logs.clear();
    EXPECT_EQ(replaycache_add_and_test_internal(1000, r, "", 0, nullptr), 0);
    EXPECT_TRUE(logs.contains(stupid)) << "empty data";
  }
  EXPECT_EQ(digest256map_size(r->digests_seen), 0) << "never recorded";
  logs.clear();
  // Time 0 is refused as well as a missing cache, and each adds one message.
  EXPECT_EQ(replaycache_add_and_test_internal(0, r, "a", 1, nullptr), 0);
  EXPECT_EQ(replaycache_add_and_test_internal(1, nullptr, "a", 1, nullptr), 0);
  EXPECT_EQ(logs.count(stupid), 2);
  replaycache_scrub_if_needed_internal(1, nullptr);
  EXPECT_TRUE(
      logs.contains("replaycache_scrub_if_needed_internal() called with stupid parameters"));

  // The wall-clock forms.
  EXPECT_EQ(replaycache_add_and_test(r, "now", 3), 0);
  // The cache has no horizon, so the second arrival must be a replay; the clock may tick once
  // between the two calls.
  time_t elapsed = -1;
  EXPECT_EQ(replaycache_add_test_and_elapsed(r, "now", 3, &elapsed), 1);
  EXPECT_GE(elapsed, 0);
  EXPECT_LE(elapsed, 1);
  replaycache_free(r);
  logs.clear();
  // The first free also set `r` to null, so this one gets NULL and only logs.
  replaycache_free(r);
  EXPECT_TRUE(logs.contains("replaycache_free() called on NULL"));
}

}  // namespace

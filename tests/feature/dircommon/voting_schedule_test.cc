// The voting schedule: interval starts, every deadline, and when the
// schedule is computed again.
#include "feature/dircommon/voting_schedule.h"

#include <gtest/gtest.h>

#include "feature/dircommon/voting_schedule_internal.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC
// Hours may go past 23: at(24, 0) is the next midnight, which the table below expects as an
// interval start.
constexpr time_t at(int h, int m, int s = 0)
{
  return kDay + h * 3600 + m * 60 + s;
}

// Intervals are counted from midnight UTC. The result is later than now even when now is itself a
// start, so 13:00 gives 14:00.
TEST(VotingSchedule, StartOfNextInterval)
{
  // With an offset of 300 seconds, 12:02 leads to 13:00 and then 13:05; one hour earlier is 12:05,
  // still ahead, so that is the answer. At 12:05 the earlier start is no longer ahead, and 13:05
  // stays.
  struct {
    time_t now;
    int interval, offset;
    time_t expected;
  } cases[] = {
      {at(12, 34, 56), 3600, 0, at(13, 0)},
      {at(13, 0), 3600, 0, at(14, 0)},
      // 21:00 would leave a last interval of three hours, less than half of
      // seven: midnight instead, and 17:00 is still ahead.
      {at(14, 30), 7 * 3600, 0, at(17, 0)},
      {at(17, 0), 7 * 3600, 0, at(24, 0)},
      {at(23, 59, 59), 7 * 3600, 0, at(24, 0)},
      // The offset moves the start; one interval back is still ahead.
      {at(12, 2), 3600, 300, at(12, 5)},
      {at(12, 5), 3600, 300, at(13, 5)},
      {at(0, 0), 600, 0, at(0, 10)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.now - kDay);
    EXPECT_EQ(voting_schedule_get_start_of_next_interval(c.now, c.interval, c.offset),
              c.expected);
  }
}

// The tables fill this struct by position, in the order the times occur, so moving a field would
// shift the expected values.
struct Deadlines {
  time_t voting_starts, fetch_missing_votes, voting_ends, fetch_missing_signatures,
      interval_starts;
};

void expect_deadlines(const voting_schedule_t &s, const Deadlines &d)
{
  EXPECT_EQ(s.voting_starts, d.voting_starts);
  EXPECT_EQ(s.fetch_missing_votes, d.fetch_missing_votes);
  EXPECT_EQ(s.voting_ends, d.voting_ends);
  EXPECT_EQ(s.fetch_missing_signatures, d.fetch_missing_signatures);
  EXPECT_EQ(s.interval_starts, d.interval_starts);
}

// Voting ends dist seconds before the next start and begins vote seconds before that; each fetch
// falls halfway through its span. With 301 and 61: 13:00:00 less 61 s is 12:58:59, less 301 s is
// 12:53:58, and the fetches come 150 s and 30 s before their spans end, at 12:56:29 and 12:59:30.
TEST(VotingSchedule, DeadlinesCountBackFromTheNextInterval)
{
  struct {
    int interval, vote, dist;
    time_t now;
    Deadlines expected;
  } cases[] = {
      {3600, 300, 300, at(12, 34, 56),
       {at(12, 50), at(12, 52, 30), at(12, 55), at(12, 57, 30), at(13, 0)}},
      // 300 + 300 is more than half of 600: both become 150.
      {600, 300, 300, at(12, 34, 56),
       {at(12, 35), at(12, 36, 15), at(12, 37, 30), at(12, 38, 45), at(12, 40)}},
      // Odd delays: halves rounded toward zero.
      {3600, 301, 61, at(12, 0),
       {at(12, 53, 58), at(12, 56, 29), at(12, 58, 59), at(12, 59, 30), at(13, 0)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.interval);
    options_ptr o = default_options();
    o->TestingV3AuthInitialVotingInterval = c.interval;
    o->TestingV3AuthInitialVoteDelay = c.vote;
    o->TestingV3AuthInitialDistDelay = c.dist;
    const voting_schedule_t from_options = get_voting_schedule(o.get(), c.now, nullptr);
    expect_deadlines(from_options, c.expected);
    EXPECT_EQ(from_options.live_consensus_valid_after, 0);

    // The same figures from a consensus, whatever the options say.
    networkstatus_t *ns = empty_consensus(FLAV_NS, c.now - 60);
    // The interval of a consensus is the distance from valid_after to fresh_until.
    ns->fresh_until = ns->valid_after + c.interval;
    ns->vote_seconds = c.vote;
    ns->dist_seconds = c.dist;
    // A day-long interval would put the next start at midnight, so the figures match only if the
    // consensus is used instead of the options.
    o->TestingV3AuthInitialVotingInterval = 86400;
    const voting_schedule_t from_consensus = get_voting_schedule(o.get(), c.now, ns);
    expect_deadlines(from_consensus, c.expected);
    EXPECT_EQ(from_consensus.live_consensus_valid_after, ns->valid_after);
    networkstatus_vote_free(ns);
  }
}

// voting_schedule is a global these tests read and write; zeroing it before and after each one
// keeps them independent of their order.
class VotingScheduleState : public ::testing::Test {
 protected:
  void SetUp() override { voting_schedule = voting_schedule_t{}; }
  void TearDown() override { voting_schedule = voting_schedule_t{}; }
};

TEST_F(VotingScheduleState, ComputedFromTheOptionsUntilALiveConsensusAppears)
{
  options_ptr o = default_options();
  o->TestingV3AuthInitialVotingInterval = 1200;
  const time_t now = at(12, 34, 56);
  EXPECT_EQ(voting_schedule_get_next_valid_after_time_internal(o.get(), now, nullptr),
            at(12, 40));
  EXPECT_TRUE(voting_schedule.created_on_demand);
  EXPECT_EQ(voting_schedule.live_consensus_valid_after, 0);

  // Computed once: the driver's marks stay while nothing changed.
  voting_schedule.have_voted = 1;
  // have_voted serves as a tracer here: a recalculation would clear it, as the one further down
  // does.
  EXPECT_EQ(voting_schedule_get_next_valid_after_time_internal(o.get(), now + 10, nullptr),
            at(12, 40));
  EXPECT_TRUE(voting_schedule.have_voted);

  networkstatus_t *ns = empty_consensus(FLAV_NS, at(12, 0));  // one-hour intervals
  LogCapture logs(LOG_INFO);
  // The stored valid-after of 0 differs from the 12:00 of this consensus, which triggers the
  // recalculation. One-hour intervals replace the 20 minutes, moving the next start from 12:40 to
  // 13:00.
  EXPECT_EQ(voting_schedule_get_next_valid_after_time_internal(o.get(), now, ns), at(13, 0));
  EXPECT_TRUE(logs.contains("Voting schedule is outdated: recalculating (" +
                            std::to_string(at(12, 0)) + "/0)"));
  EXPECT_FALSE(voting_schedule.have_voted);
  EXPECT_TRUE(voting_schedule.created_on_demand);
  EXPECT_EQ(voting_schedule.live_consensus_valid_after, at(12, 0));

  // The same consensus again: nothing recomputed.
  voting_schedule.have_voted = 1;
  logs.clear();
  EXPECT_EQ(voting_schedule_get_next_valid_after_time_internal(o.get(), now, ns), at(13, 0));
  EXPECT_TRUE(voting_schedule.have_voted);
  EXPECT_FALSE(logs.contains("outdated"));
  networkstatus_vote_free(ns);
}

TEST_F(VotingScheduleState, RecalculationReadsTheLiveConsensusAndClearsTheMarks)
{
  // This has to come before the hook is replaced, so that the hooks put back at scope end are the
  // earlier ones.
  HookRestore<voting_schedule_hooks_t> restore(voting_schedule_hooks());
  // It is static because a lambda without captures cannot use an automatic local variable.
  static networkstatus_t *live = nullptr;
  voting_schedule_hooks()->networkstatus_get_live_consensus = [](time_t) { return live; };
  options_ptr o = default_options();
  o->TestingV3AuthInitialVotingInterval = 1200;
  // Both marks are set beforehand to show that the recalculation clears them. created_on_demand
  // ends up false here, whereas the lookup in the previous test leaves it true.
  voting_schedule.have_published_consensus = 1;
  voting_schedule.created_on_demand = 1;
  LogCapture logs(LOG_INFO);
  voting_schedule_recalculate_timing(o.get(), at(12, 34, 56));
  EXPECT_EQ(voting_schedule.interval_starts, at(12, 40));
  EXPECT_FALSE(voting_schedule.have_published_consensus);
  EXPECT_FALSE(voting_schedule.created_on_demand);
  EXPECT_TRUE(logs.contains("Choosing expected valid-after time as 2026-01-01 12:40:00: "
                            "consensus_set=0, interval=1200"));

  // The options still say 1200 seconds, but the hook now returns a consensus with one-hour
  // intervals, and that one decides.
  live = empty_consensus(FLAV_NS, at(12, 0));
  voting_schedule_recalculate_timing(o.get(), at(12, 34, 56));
  EXPECT_EQ(voting_schedule.interval_starts, at(13, 0));
  EXPECT_EQ(voting_schedule.live_consensus_valid_after, at(12, 0));
  EXPECT_TRUE(logs.contains("consensus_set=1, interval=3600"));
  networkstatus_vote_free(live);
}

}  // namespace

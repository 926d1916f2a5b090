/*
 * Computes when the next voting interval starts and derives the earlier voting steps by
 * subtracting delays from that start. get_voting_schedule is a pure calculation from options, time
 * and an optional live consensus; the recalculating functions store its result in the global
 * voting_schedule. The query for the next valid-after time fills that global on first use and
 * again when the live consensus has changed. The live consensus is reached through a hook, which
 * must be set before the functions without the _internal suffix are called.
 */
#include "feature/dircommon/voting_schedule.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dircommon/voting_schedule_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

voting_schedule_t voting_schedule;

namespace {

voting_schedule_hooks_t hooks;

constexpr time_t ONE_DAY = 24 * 60 * 60;

time_t midnight_of(time_t now)
{
  struct tm tm;
  zub_gmtime_r(&now, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  time_t midnight;
  // A failed conversion falls back to 0, the start of 1970, and the callers carry on with that
  // value.
  if (zub_timegm(&tm, &midnight) < 0) {
    log_warn(LD_BUG, "Ran into an invalid time when trying to find midnight.");
    midnight = 0;
  }
  return midnight;
}

bool schedule_is_unset(const voting_schedule_t &s)
{
  static const voting_schedule_t zero{};
  return !memcmp(&s, &zero, sizeof(s));
}

}  // namespace

voting_schedule_hooks_t *voting_schedule_hooks(void)
{
  return &hooks;
}

void voting_schedule_hooks_reset(void)
{
  hooks = voting_schedule_hooks_t{};
}

time_t voting_schedule_get_start_of_next_interval(time_t now, int interval, int offset)
{
  zub_require(interval > 0);
  const time_t midnight_today = midnight_of(now);
  const time_t midnight_tomorrow = midnight_today + ONE_DAY;
  // Intervals are counted from midnight UTC. With 7 hours they start at 0, 7, 14 and 21; at 15:00
  // `next` is 21:00, but 21:00 plus 3.5 hours passes midnight, so that short last interval is
  // dropped and the answer is 24:00.
  time_t next = midnight_today + ((now - midnight_today) / interval + 1) * interval;
  if (next > midnight_tomorrow)
    next = midnight_tomorrow;
  if (next + interval / 2 > midnight_tomorrow)
    next = midnight_tomorrow;
  next += offset;
  // The offset can push `next` more than one interval ahead. With 3600 seconds and an offset of
  // 1800, at 00:10 `next` is 01:30, and 00:30 still lies ahead, so that is returned.
  if (next - interval > now)
    next -= interval;
  return next;
}

voting_schedule_t get_voting_schedule(const or_options_t *options, time_t now,
                                      const networkstatus_t *live)
{
  zub_require(options);
  voting_schedule_t s{};
  int interval, vote_delay, dist_delay;
  if (live) {
    interval = int(live->fresh_until - live->valid_after);
    vote_delay = live->vote_seconds;
    dist_delay = live->dist_seconds;
    s.live_consensus_valid_after = live->valid_after;
  } else {
    interval = options->TestingV3AuthInitialVotingInterval;
    vote_delay = options->TestingV3AuthInitialVoteDelay;
    dist_delay = options->TestingV3AuthInitialDistDelay;
  }
  zub_require(interval > 0);
  // The two delays may fill at most half the interval. With 300 seconds and delays of 100 each,
  // 200 exceeds 150, so both become 75.
  if (vote_delay + dist_delay > interval / 2)
    vote_delay = dist_delay = interval / 4;

  const time_t start = voting_schedule_get_start_of_next_interval(
      now, interval, options->TestingV3AuthVotingStartOffset);
  const time_t end = voting_schedule_get_start_of_next_interval(
      start + 1, interval, options->TestingV3AuthVotingStartOffset);
  zub_require(end > start);

  // Counted back from the start. For 12:00 with both delays at 300 seconds: voting starts 11:50,
  // missing votes 11:52:30, voting ends 11:55, missing signatures 11:57:30.
  s.interval_starts = start;
  s.fetch_missing_signatures = start - dist_delay / 2;
  s.voting_ends = start - dist_delay;
  s.fetch_missing_votes = start - dist_delay - vote_delay / 2;
  s.voting_starts = start - dist_delay - vote_delay;

  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time(tbuf, start);
  log_info(LD_DIR, "Choosing expected valid-after time as %s: consensus_set=%d, interval=%d",
           tbuf, live ? 1 : 0, interval);
  return s;
}

void voting_schedule_recalculate_timing_internal(const or_options_t *options, time_t now,
                                                 const networkstatus_t *live)
{
  voting_schedule = get_voting_schedule(options, now, live);
}

void voting_schedule_recalculate_timing(const or_options_t *options, time_t now)
{
  voting_schedule_recalculate_timing_internal(options, now,
                                              hooks.networkstatus_get_live_consensus(now));
}

time_t voting_schedule_get_next_valid_after_time_internal(const or_options_t *options,
                                                          time_t now,
                                                          const networkstatus_t *live)
{
  bool recompute = schedule_is_unset(voting_schedule);
  // Passing time alone does not cause a recomputation, and without a live consensus a schedule
  // computed earlier is kept.
  if (!recompute && live && live->valid_after != voting_schedule.live_consensus_valid_after) {
    log_info(LD_DIR, "Voting schedule is outdated: recalculating (%ld/%ld)",
             long(live->valid_after), long(voting_schedule.live_consensus_valid_after));
    recompute = true;
  }
  if (recompute) {
    voting_schedule_recalculate_timing_internal(options, now, live);
    // Must come after the recalculation, which replaces the whole structure and would clear the
    // mark.
    voting_schedule.created_on_demand = 1;
  }
  return voting_schedule.interval_starts;
}

time_t voting_schedule_get_next_valid_after_time(void)
{
  const time_t now = approx_time();
  return voting_schedule_get_next_valid_after_time_internal(
      get_options(), now, hooks.networkstatus_get_live_consensus(now));
}

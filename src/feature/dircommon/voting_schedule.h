#pragma once
// The voting schedule: when the next interval starts and, counting back
// from it, when the authorities vote, fetch missing votes, compute the
// consensus and fetch missing signatures. It follows the live consensus, or
// the initial testing intervals before there is one.

#include <ctime>

#include "lib/log/hook.h"

struct networkstatus_t;
struct or_options_t;

struct voting_schedule_t {
  time_t voting_starts;
  time_t fetch_missing_votes;
  time_t voting_ends;
  time_t fetch_missing_signatures;
  time_t interval_starts;  // the next valid-after time
  // Progress of the voting driver in this interval; cleared by every
  // recomputation.
  int have_voted;
  int have_fetched_missing_votes;
  int have_built_consensus;
  int have_fetched_missing_signatures;
  int have_published_consensus;
  int created_on_demand;  // computed by the valid-after query
  // The live consensus it was computed from; 0 when from the options.
  time_t live_consensus_valid_after;
};

// The process-wide schedule, all zero until first computed. Main thread
// only; the voting driver reads and marks it directly.
extern voting_schedule_t voting_schedule;

// The start of the next interval of `interval` seconds after `now`,
// shifted by `offset` seconds. Intervals never cross midnight UTC, and a
// last interval of the day shorter than half its length is merged into the
// one before.
time_t voting_schedule_get_start_of_next_interval(time_t now, int interval, int offset);
// Recomputes the whole schedule for `now` (every progress flag cleared).
void voting_schedule_recalculate_timing(const or_options_t *options, time_t now);
// The next valid-after time; computes the schedule first when it was never
// computed or the live consensus changed since.
time_t voting_schedule_get_next_valid_after_time(void);

// What the schedule asks of the network view.
struct voting_schedule_hooks_t {
  zub_hook<networkstatus_t *(time_t now)> networkstatus_get_live_consensus;
};
voting_schedule_hooks_t *voting_schedule_hooks(void);
void voting_schedule_hooks_reset(void);

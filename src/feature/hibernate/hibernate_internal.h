#pragma once
// Inside accounting and hibernation, for its tests and those of its
// callers.

#include <cstdint>
#include <ctime>

#include "feature/hibernate/hibernate.h"

enum time_unit_t : int { UNIT_MONTH = 1, UNIT_WEEK = 2, UNIT_DAY = 3 };

// The module's state, as the Part's record names it.
struct accounting_state_t {
  time_unit_t cfg_unit;
  int cfg_start_day, cfg_start_hour, cfg_start_min;
  time_t interval_start_time, interval_end_time, interval_wakeup_time;
  uint64_t n_bytes_read_in_interval, n_bytes_written_in_interval;
  uint32_t n_seconds_active_in_interval;
  time_t soft_limit_hit_at;
  uint64_t n_bytes_at_soft_limit;
  uint32_t n_seconds_to_hit_soft_limit;
  uint64_t expected_bandwidth_usage;  // bytes per minute
  hibernate_state_t hibernate_state;
  time_t hibernate_end_time, shutdown_time;
};
accounting_state_t *accounting_get_state(void);
// Everything back to its start-up value (the period unknown).
void accounting_reset_for_test(void);
// Puts the state machine in `state` as if a check had; test programs start
// awake, as the daemon is after its first check.
void hibernate_set_state_for_test(hibernate_state_t state);

// The start of the period containing `t`, or with `get_end` its end.
time_t edge_of_accounting_period_containing(time_t t, int get_end);
// The byte count at which hibernation begins; 0 for never.
uint64_t hibernate_soft_limit(void);

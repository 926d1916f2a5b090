#pragma once
// The schedule's computations with the clock and the live consensus given,
// for the module and its tests.

#include <ctime>

#include "feature/dircommon/voting_schedule.h"

// The schedule for `now` from `live` (null: from the options' initial
// testing intervals), progress flags clear.
voting_schedule_t get_voting_schedule(const or_options_t *options, time_t now,
                                      const networkstatus_t *live);
// Installs the schedule computed as above.
void voting_schedule_recalculate_timing_internal(const or_options_t *options, time_t now,
                                                 const networkstatus_t *live);
// voting_schedule_get_next_valid_after_time at `now`, with `live` as the
// live consensus.
time_t voting_schedule_get_next_valid_after_time_internal(const or_options_t *options,
                                                          time_t now,
                                                          const networkstatus_t *live);

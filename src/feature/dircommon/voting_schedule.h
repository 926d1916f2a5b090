#pragma once
// The voting schedule: when the next votes and consensus are due.

#include <ctime>

struct or_options_t;

// Recomputes the schedule from the current consensus's intervals.
void voting_schedule_recalculate_timing(const or_options_t *options, time_t now);

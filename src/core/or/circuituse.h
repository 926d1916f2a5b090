#pragma once
// How circuits react to events of the process as a whole.

#include <cstdint>

// The wall clock jumped by `seconds_elapsed` (negative: backwards);
// `was_idle` when the monotonic clock moved along, i.e. the process slept.
void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle);

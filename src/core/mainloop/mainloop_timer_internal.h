#pragma once
// Seams of the per-second timer for tests.
#include <cstdint>

#include "core/mainloop/mainloop_timer.h"

// Replaces the reaction to a clock jump (seconds, was-idle flag); null
// restores it.
typedef void (*clock_jump_fn_t)(int64_t seconds_elapsed, bool was_idle);
void set_clock_jump_fn_for_test(clock_jump_fn_t fn);
// The timer's callback, as the loop would run it.
void second_elapsed_callback_for_test(void);
// The wall-clock second the clock last saw.
time_t get_current_second_for_test(void);

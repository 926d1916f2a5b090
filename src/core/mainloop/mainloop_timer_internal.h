#pragma once
// Seams of the per-second timer for tests.
#include <cstdint>

#include "core/mainloop/mainloop_timer.h"

// The timer's callback, as the loop would run it.
void second_elapsed_callback_for_test(void);
// The wall-clock second the clock last saw.
time_t get_current_second_for_test(void);

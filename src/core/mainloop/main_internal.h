#pragma once
// Seams of the main loop for tests.
#include "core/mainloop/main.h"

// The delay of the exit request's safety timer, in seconds (10 by default).
void set_shutdown_safety_delay_for_test(int seconds);
// The exit code recorded with the pending exit request.
int get_main_loop_exit_value_for_test(void);

#pragma once
// Seams of the main loop for tests.
#include "core/mainloop/main.h"

// The delay of the exit request's safety timer, in seconds (10 by default).
void set_shutdown_safety_delay_for_test(int seconds);
// Replaces the wait between the two attempts to take the lock.
void set_lock_retry_sleep_for_test(void (*fn)(int seconds));
// The exit code recorded with the pending exit request.
int get_main_loop_exit_value_for_test(void);

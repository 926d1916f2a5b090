#pragma once
// Test hooks of the signal-safe output.

#include <ctime>

// The wall-clock source of the raw output's time stamp; null restores time().
void zub_log_sigsafe_set_time_fn_for_testing(time_t (*fn)(void));

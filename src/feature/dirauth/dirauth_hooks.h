#pragma once
// What the directory authority asks of the process entry above it, and the
// clock its file ages, reachability windows and rounds are judged by.

#include <ctime>

#include "lib/log/hook.h"

struct dirauth_hooks_t {
  // The wall-clock second the process started at.
  zub_hook<time_t()> time_of_process_start;
  // Test seam: the current time. Start-up leaves it unset, for the wall
  // clock.
  zub_hook<time_t()> now;
};
dirauth_hooks_t *dirauth_hooks(void);
void dirauth_hooks_reset(void);

// The authority's current time: the seam when a test set it, else the wall
// clock.
time_t dirauth_now(void);

#pragma once
// Seams of the main loop for tests.
#include "core/mainloop/main.h"

// The delay of the exit request's safety timer, in seconds (10 by default).
void set_shutdown_safety_delay_for_test(int seconds);
// Replaces the wait between the two attempts to take the lock.
void set_lock_retry_sleep_for_test(void (*fn)(int seconds));
// The exit code recorded with the pending exit request.
int get_main_loop_exit_value_for_test(void);
// Replaces how the exit resolver is set up (null restores it).
void set_dns_init_fn_for_test(int (*fn)(void));

// What the directory-information hooks call of the guard, node-list,
// descriptor-download and relay layers; until the guard and relay layers
// exist, their members change nothing. Tests record them.
struct dirinfo_neighbours_t {
  int (*guards_update)(void);  // 1 when the guard lists changed
  void (*mark_circuits_unusable)(void);
  int (*have_minimum_dir_info)(void);
  const char *(*dir_info_status)(void);
  int (*too_idle_to_fetch)(const or_options_t *options, time_t now);
  void (*update_descriptor_downloads)(time_t now);
  int (*fetches_from_authorities)(const or_options_t *options);
  void (*update_extrainfo_downloads)(time_t now);
  int (*any_predicted_circuits)(time_t now);
  void (*reachability_checks)(int test_or, int test_dir);
};
dirinfo_neighbours_t *dirinfo_neighbours(void);
void reset_dirinfo_neighbours(void);

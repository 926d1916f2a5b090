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

struct cell_t;
struct channel_t;
struct dir_connection_t;
struct or_connection_t;

// What the per-second work calls of the link, directory and hibernation
// layers; tests put recorders in the members.
struct second_timer_neighbours_t {
  int (*we_are_hibernating)(void);
  void (*close_or_normally)(or_connection_t *conn, int flush);
  void (*or_connect_failed)(or_connection_t *conn, int reason, const char *msg);
  void (*write_cell)(const cell_t *cell, or_connection_t *conn);
  int (*dir_reached_eof)(dir_connection_t *conn);
  void (*decide_to_pad_channel)(channel_t *chan);
};
// The table in use; members may be replaced.
second_timer_neighbours_t *second_timer_neighbours(void);
// Puts the real neighbours back.
void reset_second_timer_neighbours(void);

#pragma once
// The once-per-second timer: the process clock with its jump watch and the
// uptime count, and the per-connection housekeeping. Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct cell_t;
struct channel_t;
struct dir_connection_t;
struct or_connection_t;
struct or_options_t;

// What the per-second work calls of the link, directory and hibernation
// layers; tests put recorders in the members.
struct mainloop_timer_hooks_t {
  // The controllers' once-a-second events.
  zub_hook<void()> control_per_second_events;
  zub_hook<int()> we_are_hibernating;
  zub_hook<void(or_connection_t *conn, int flush)> close_or_normally;
  zub_hook<void(or_connection_t *conn, int reason, const char *msg)> or_connect_failed;
  zub_hook<void(const cell_t *cell, or_connection_t *conn)> write_cell;
  zub_hook<int(dir_connection_t *conn)> dir_reached_eof;
  zub_hook<void(channel_t *chan)> decide_to_pad_channel;
  // Channels unsuitable for new circuits (`digest` null: every relay), and
  // their circuit counts.
  zub_hook<void(const char *digest, int force)> channel_update_bad_for_new_circs;
  zub_hook<int(const channel_t *chan)> channel_num_circuits;
  zub_hook<int(channel_t *chan)> channel_is_bad_for_new_circs;
  // The reaction to a clock jump (seconds, was-idle flag).
  zub_hook<void(int64_t seconds_elapsed, bool was_idle)> circuit_note_clock_jumped;
  // Opens the circuits that waited for a better guard and may now be used.
  zub_hook<void()> circuit_upgrade_circuits_from_guard_wait;
  // Circuit building: with enough directory information the needed
  // circuits are built (idle ones expiring on the way), else only idle
  // ones expire.
  zub_hook<int()> router_have_minimum_dir_info;
  zub_hook<void(time_t now)> circuit_build_needed_circs;
  zub_hook<void(time_t now)> circuit_expire_old_circs_as_needed;
  // Circuits building too long, or waiting too long for a better guard.
  zub_hook<void()> circuit_expire_building;
  zub_hook<void()> circuit_expire_waiting_for_better_guard;
  // Gives up on, or retries, client streams whose exits are late.
  zub_hook<void()> connection_ap_expire_beginning;
  // Asks for the bridge descriptors that are due.
  zub_hook<void(const or_options_t *options, time_t now)> fetch_bridge_descriptors;
};
mainloop_timer_hooks_t *mainloop_timer_hooks(void);
void mainloop_timer_hooks_reset(void);

// Creates the timer on first use, then pauses it while all network activity
// is off and no controller wants per-second events, and runs it otherwise.
void reschedule_per_second_timer(void);

// Advances the process clock to wall-clock second `now`: counts uptime for
// normal steps and reports clock jumps.
void update_current_time(time_t now);

// The once-per-second look at the connection at `i` of the registry:
// wedged directory transfers, idle, stuck or too old OR links, keepalives.
void run_connection_housekeeping(int i, time_t now);

// Frees the timer and zeroes the clock state.
void mainloop_timer_free_all(void);

#pragma once
// Bandwidth accounting and hibernation: the bytes moved in the current
// accounting period (a month, a week or a day from AccountingStart), the
// expected rate of use, the wake-up time each relay draws in its period,
// and the state machine that closes listeners at the soft limit, closes
// relay connections when the quota is used up (dormant) and carries the
// delayed shutdown of an interrupt. The counters live in the state file.
// Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct or_options_t;
struct or_state_t;
struct connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct or_connection_t;
struct control_connection_t;

enum hibernate_state_t : int {
  HIBERNATE_STATE_LIVE = 1,
  HIBERNATE_STATE_EXITING = 2,
  HIBERNATE_STATE_LOWBANDWIDTH = 3,
  HIBERNATE_STATE_DORMANT = 4,
  HIBERNATE_STATE_INITIAL = 5,
};

// What hibernation asks of the layers above it: the state file, the
// relay's identity (which seeds the wake-up time), the listeners and
// connections it closes, and the main loop it stops or re-plans.
struct hibernate_hooks_t {
  zub_hook<int()> or_state_loaded;
  zub_hook<or_state_t *()> get_or_state;
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
  zub_hook<int()> server_identity_key_is_set;
  zub_hook<int()> init_keys;
  zub_hook<const uint8_t *()> router_get_my_id_digest;
  // Every listener but the controllers'.
  zub_hook<void()> close_listeners;
  // The first connection of `type` not marked for close, or null.
  zub_hook<connection_t *(int type)> connection_get_by_type;
  zub_hook<int(edge_connection_t *conn, uint8_t reason)> connection_edge_end;
  zub_hook<void(entry_connection_t *conn, int reason)> mark_unattached_ap;
  zub_hook<void(or_connection_t *conn, int flush)> connection_or_close_normally;
  zub_hook<void(connection_t *conn)> mark_for_close;
  zub_hook<void(int status)> shutdown_event_loop_and_exit;
  zub_hook<void(const or_options_t *options)> rescan_periodic_events;
  zub_hook<void()> reschedule_per_second_timer;
  zub_hook<void()> reset_uptime;
};
hibernate_hooks_t *hibernate_hooks(void);
void hibernate_hooks_reset(void);

// Reads AccountingStart ("month D HH:MM", "week D HH:MM" or "day HH:MM");
// unless `validate_only`, makes it the period in force (without the option,
// months from the 1st at 00:00). 0, or -1 after a configuration warning.
int accounting_parse_options(const or_options_t *options, int validate_only);
// 1 when the options ask for bandwidth accounting (AccountingMax set).
int accounting_is_enabled(const or_options_t *options);
// Sets up the period containing `now`: from the state file on first use,
// continuing, moving or restarting the known period, then the wake-up time.
void configure_accounting(time_t now);
// Counts bytes moved against the accounting period; `seconds` (the time
// since the last call) counts as active time only when under 10.
void accounting_add_bytes(uint64_t n_read, uint64_t n_written, int seconds);
// The bytes counted against AccountingMax under AccountingRule.
uint64_t get_accounting_bytes(void);
// The period's length in seconds, and its end.
int accounting_get_interval_length(void);
time_t accounting_get_end_time(void);
// Copies the counters into `state` and asks for it to be written soon. 0.
int accounting_record_bandwidth_usage(time_t now, or_state_t *state);
// Starts the next period once this one ended; records the counters when
// they are due.
void accounting_run_housekeeping(time_t now);

// The hibernation state machine; once a second and after option changes.
void consider_hibernation(time_t now);
// An interrupt on a relay: stop accepting connections and exit after
// ShutdownWaitLength, or at once when already exiting or hibernating.
void hibernate_begin_shutdown(void);
// 1 in every state but awake (also before the first check).
int we_are_hibernating(void);
// 1 only while dormant: even relay connections are closed.
int we_are_fully_hibernating(void);
// The controller's text of a state ("AWAKE", "EXITING", "SOFT", "HARD").
const char *hibernate_state_to_string(hibernate_state_t state);
// The controller's "accounting/" questions: 0 with an owned *answer, left
// null for a key not answered here.
int getinfo_helper_accounting(control_connection_t *conn, const char *question, char **answer,
                              const char **errmsg);
// Frees the wake-up event; the state goes back to before the first check.
void accounting_free_all(void);

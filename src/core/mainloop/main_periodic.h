#pragma once
// The daemon's table of periodic events, which each row's owner registers,
// and the rescans that switch its rows on and off as the process's roles
// change. Main thread only.

#include <cstdint>
#include <ctime>

#include "core/mainloop/periodic.h"
#include "lib/log/hook.h"

struct or_options_t;
struct or_state_t;

// What the main loop's own rows call of the layers above it: the heartbeat
// report (core/or), and the state file's save (app/config): whether it was
// loaded, saving it, and its record.
struct main_periodic_hooks_t {
  zub_hook<int(time_t now)> log_heartbeat;
  zub_hook<int()> or_state_loaded;
  zub_hook<int(time_t now)> or_state_save;
  zub_hook<or_state_t *()> get_or_state;
  zub_hook<void()> channel_check_for_duplicates;
  zub_hook<int()> has_dns_init_failed;
  zub_hook<int()> dns_init;
  // A relay's idle circuits from clients close.
  zub_hook<void(time_t now)> circuit_expire_old_circuits_serverside;
  // The nameservers' honesty check, and whether our exit policy refuses
  // everything (-1 without a descriptor).
  zub_hook<void()> dns_launch_correctness_checks;
  zub_hook<int()> router_my_exit_policy_is_reject_star;
  // A directory cache drops the consensuses and diffs it no longer needs.
  zub_hook<int()> consdiffmgr_cleanup;
  // The live onion services of both generations.
  zub_hook<int()> num_onion_services;
  // An onion-service client forgets old failures of introduction points.
  zub_hook<void(time_t now)> hs_cache_client_intro_state_clean;
  // The onion-service scheduler's pass, and whether a live consensus
  // exists for it.
  zub_hook<void(time_t now)> hs_service_run_scheduled_events;
  zub_hook<bool(time_t now)> have_live_consensus;
  zub_hook<void(time_t now)> rend_cache_failure_clean;
};
main_periodic_hooks_t *main_periodic_hooks(void);
void main_periodic_hooks_reset(void);

// Adds a copy of `row` to the daemon's table, after the rows already there;
// a row whose name is there already is left alone. Start-up registers every
// row, each from the module that owns it, before the table is set up.
void periodic_events_register(const periodic_event_item_t *row);

// The rows the main loop owns itself.
extern const periodic_event_item_t add_entropy_periodic_event;
extern const periodic_event_item_t heartbeat_periodic_event;
extern const periodic_event_item_t reset_padding_counts_periodic_event;
extern const periodic_event_item_t retry_listeners_periodic_event;
extern const periodic_event_item_t save_state_periodic_event;
extern const periodic_event_item_t write_stats_file_periodic_event;
extern const periodic_event_item_t expire_old_ciruits_serverside_periodic_event;
extern const periodic_event_item_t retry_dns_periodic_event;
extern const periodic_event_item_t downrate_stability_periodic_event;
extern const periodic_event_item_t save_stability_periodic_event;
extern const periodic_event_item_t check_canonical_channels_periodic_event;
extern const periodic_event_item_t check_dns_honesty_periodic_event;
extern const periodic_event_item_t hs_service_periodic_event;
extern const periodic_event_item_t record_bridge_stats_periodic_event;
extern const periodic_event_item_t rend_cache_failure_clean_periodic_event;
extern const periodic_event_item_t clean_consdiffmgr_periodic_event;

// Sets every row up, then arms a one-second timer after which the rows for
// the current roles start. Once per process run.
void initialize_periodic_events(void);
// Enables the rows whose roles match the options and disables the others;
// rows that need the network are left as they are while it is disabled.
void rescan_periodic_events(const or_options_t *options);
// Rescans when the events exist; after new options are applied.
void periodic_events_on_new_options(const or_options_t *options);
// Each enabled row runs one second from now.
void reset_all_main_loop_timers(void);
void reschedule_descriptor_update_check(void);
void reschedule_or_state_save(void);
void reschedule_directory_downloads(void);
void reschedule_dirvote(const or_options_t *options);
// Makes the DNS hijacking check run again in one second.
void reschedule_dns_honesty_check(void);
int periodic_events_initialized(void);

// The role bits of the options.
uint32_t get_my_roles(const or_options_t *options);
// Seconds from `now` until `next`: 1 when due or past, at most 30 days.
int safe_timer_diff(time_t now, time_t next);

// Destroys every row's event and returns the first-run flags to their
// start values.
void periodic_events_free_all(void);

#pragma once
// Running the daemon: the main loop and its start-up, the exit request with
// its safety timer, the data-directory lock, and the process-wide status
// values other subsystems read and report into. Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct or_options_t;

// What the main loop calls of the layers above it.
struct main_hooks_t {
  // On the arrival of directory information: the guard subsystem's update
  // (1 when the guard lists changed) and the circuits it makes unusable;
  // sufficiency and its status text; whether the directory client is too
  // idle to fetch; the descriptor and extra-info downloads, and whether this
  // process fetches from the authorities; whether circuits are predicted;
  // the relay's reachability checks (OR port, directory port).
  zub_hook<int()> guards_update;
  zub_hook<void()> mark_circuits_unusable;
  zub_hook<int()> have_minimum_dir_info;
  zub_hook<const char *()> dir_info_status;
  zub_hook<int(const or_options_t *options, time_t now)> too_idle_to_fetch;
  zub_hook<void(time_t now)> update_descriptor_downloads;
  zub_hook<int(const or_options_t *options)> fetches_from_authorities;
  zub_hook<void(time_t now)> update_extrainfo_downloads;
  zub_hook<int(time_t now)> any_predicted_circuits;
  zub_hook<void(int test_or, int test_dir)> reachability_checks;
  // On an address change: the relay's bandwidth self-test, its
  // reachability tests and the exit resolver's correctness checks start
  // again, and the descriptor is rebuilt.
  zub_hook<void()> reset_bandwidth_test;
  zub_hook<void()> router_reset_reachability;
  zub_hook<void(const char *reason)> mark_my_descriptor_dirty;
  zub_hook<int()> router_my_exit_policy_is_reject_star;
  zub_hook<void()> dns_reset_correctness_checks;
  // The loop's start-up: the exit resolver, the relay's keys, the
  // authority's key-pinning journal and shared randomness, and the cached
  // certificates, consensus and descriptors.
  zub_hook<int()> dns_init;
  zub_hook<int()> client_identity_key_is_set;
  zub_hook<int()> init_keys;
  // Starts the pool of workers that answer circuit-creation handshakes,
  // then lets the diff cache use it.
  zub_hook<void()> cpu_init;
  zub_hook<void()> consdiffmgr_enable_background_compression;
  zub_hook<int(const char *fname)> keypin_load_journal;
  zub_hook<int(const char *fname)> keypin_open_journal;
  zub_hook<int(int save_to_disk)> sr_init;
  zub_hook<int()> trusted_dirs_reload_certs;
  zub_hook<int()> router_reload_consensus_networkstatus;
  zub_hook<int()> router_reload_router_list;
  // Test seam, wired by nobody: the wait between the two attempts to take
  // the lock; unset, sleep().
  zub_hook<void(int seconds)> lock_retry_sleep;
};
main_hooks_t *main_hooks(void);
void main_hooks_reset(void);

// Finishes the start-up that needs a configured process, then runs the event
// loop. The requested exit code, or -1 when start-up or the loop failed.
int do_main_loop(void);

// Requests an orderly exit of the main loop with `exitcode`; only the first
// request counts. The process aborts if it is still running ten seconds on.
void zub_shutdown_event_loop_and_exit(int exitcode);
int zub_event_loop_shutdown_is_pending(void);
// 1 from the start of do_main_loop until the teardown: an exit request made
// meanwhile is honoured (one made before do_main_loop is not).
int main_loop_has_started(void);

// 0 when this process holds (or now takes) the lock on the data directory.
// With `err_if_locked`, a lock held by another process is waited for once.
int try_locking(const or_options_t *options, int err_if_locked);
int have_lockfile(void);
void release_lockfile(void);

int have_completed_a_circuit(void);
void note_that_we_completed_a_circuit(void);
void note_that_we_maybe_cant_complete_circuits(void);

void directory_info_has_arrived(time_t now, int from_cache, int suppress_logs);
void directory_all_unreachable(time_t now);
void ip_address_changed(int on_client_conn);
void dns_servers_relaunch_checks(void);

long get_uptime(void);
void reset_uptime(void);
// Adds seconds that passed while the clock moved forward normally.
void note_uptime_seconds(long seconds);

void reset_main_loop_counters(void);
uint64_t get_main_loop_success_count(void);
uint64_t get_main_loop_error_count(void);
uint64_t get_main_loop_idle_count(void);

// Returns every value above to its start state and frees the loop's own
// events; part of the process teardown.
void mainloop_free_all(void);

#pragma once
// Running the daemon: the main loop and its start-up, the exit request with
// its safety timer, the data-directory lock, and the process-wide status
// values other subsystems read and report into. Main thread only.

#include <cstdint>
#include <ctime>

struct or_options_t;

// Finishes the start-up that needs a configured process, then runs the event
// loop. The requested exit code, or -1 when start-up or the loop failed.
int do_main_loop(void);

// Requests an orderly exit of the main loop with `exitcode`; only the first
// request counts. The process aborts if it is still running ten seconds on.
void zub_shutdown_event_loop_and_exit(int exitcode);
int zub_event_loop_shutdown_is_pending(void);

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

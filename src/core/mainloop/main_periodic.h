#pragma once
// The daemon's table of periodic events and the rescans that switch its
// rows on and off as the process's roles change. Main thread only.

#include <cstdint>
#include <ctime>

struct or_options_t;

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

#pragma once
// Download schedules, and launching a directory fetch: what the network
// view asks of the directory client. A schedule's delays start from an
// initial delay taken from the options and grow by a random exponential
// back-off. A launched fetch goes to the directory client, wired into the
// hooks below.

#include <ctime>

#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"  // DIR_PURPOSE_*
#include "feature/dircommon/download_status_st.h"
#include "feature/relay/router.h"  // ROUTER_PURPOSE_*
#include "lib/log/hook.h"

struct or_options_t;

// The directory-choice flags (PDS_*) are those of the directory-server list.
#include "feature/nodelist/dirlist.h"

// The initial delay of the record's kind, in seconds, from `options`.
int find_dl_min_delay(const download_status_t *dls, const or_options_t *options);
// Now plus the initial delay under the current options.
time_t download_status_get_initial_delay_from_now(const download_status_t *dls);
// Computes and stores the delay for the record's current position and the
// next attempt time it gives; returns the delay in seconds.
int download_status_schedule_get_delay(download_status_t *dls, int min_delay, time_t now);

// Back to the first attempt, next attempt after the initial delay; a
// download marked impossible is left as it is.
void download_status_reset(download_status_t *dls);
// No further attempt is wanted: both counters at IMPOSSIBLE_TO_DOWNLOAD,
// which no reset undoes. Callers that must never retry test the counters,
// since readiness compares the times only.
void download_status_mark_impossible(download_status_t *dl);
// Whether the next attempt time has come (a record never used is
// initialised first).
int download_status_is_ready(download_status_t *dls, time_t now);
// Counts an attempt on an attempt-based schedule and returns the next
// attempt time; a failure-based schedule refuses with TIME_MAX.
time_t download_status_increment_attempt(download_status_t *dls, const char *item, time_t now);
// Counts a failure; returns the next attempt time, or TIME_MAX on an
// attempt-based schedule, which retries by launching attempts instead.
// `status_code` and `server` are ignored; a null `item` logs nothing.
time_t download_status_increment_failure(download_status_t *dls, int status_code,
                                         const char *item, int server, time_t now);
int download_status_get_n_failures(const download_status_t *dls);
int download_status_get_n_attempts(const download_status_t *dls);
// The stored next attempt time, or, for a record never used, now plus the
// initial delay (not stored).
time_t download_status_get_next_attempt_at(const download_status_t *dls);
// The debug line of a counted failure or attempt; nothing for a null item.
void download_status_log_helper(const char *item, int was_schedule_incremented,
                                const char *increment_action,
                                const char *not_incremented_response,
                                uint8_t dls_n_download_increments, int increment,
                                time_t dls_next_attempt_at, time_t now);

// Picks a directory (an authority when `want_authority`) and requests
// `resource` from it (the directory client, dirclient.h).
void directory_get_from_dirserver(int dir_purpose, int router_purpose, const char *resource,
                                  int pds_flags, download_want_authority_t want_authority);

struct dlstatus_hooks_t {
  // The directory client, wired at start-up; tests record here instead.
  // Unset, nothing is sent.
  zub_hook<void(int dir_purpose, int router_purpose, const char *resource, int pds_flags,
                download_want_authority_t want_authority)>
      fetch;
  // What the initial delays ask of the network view and the bridges.
  zub_hook<int(const or_options_t *options)> consensus_can_use_multiple_directories;
  zub_hook<int(time_t now)> consensus_is_bootstrapping;
  zub_hook<int(const or_options_t *options)> consensus_can_use_extra_fallbacks;
  zub_hook<int(int use_maybe_reachable)> num_bridges_usable;
  // Seams, unset at start-up: the back-off draw in [min, max) and the
  // wall clock.
  zub_hook<int(unsigned min, unsigned max)> rand_int_range;
  zub_hook<time_t(void)> now;
};
dlstatus_hooks_t *dlstatus_hooks(void);
void dlstatus_hooks_reset(void);

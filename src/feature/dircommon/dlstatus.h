#pragma once
// Download schedules, and launching a directory fetch: what the network
// view asks of the directory client. Until the client exists, schedules back
// off by doubling and a launched fetch only goes to the recorder tests set.

#include <ctime>

#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"  // DIR_PURPOSE_*
#include "feature/dircommon/download_status_st.h"
#include "feature/relay/router.h"  // ROUTER_PURPOSE_*
#include "lib/log/hook.h"

struct or_options_t;

// The directory-choice flags (PDS_*) are those of the directory-server list.
#include "feature/nodelist/dirlist.h"

// Counts cleared, ready at once; a download marked impossible is left as
// it is.
void download_status_reset(download_status_t *dls);
// No further attempt will ever be made: both counters at their maximum.
void download_status_mark_impossible(download_status_t *dl);
// Whether the next attempt time has come and the schedule is not spent.
int download_status_is_ready(const download_status_t *dls, time_t now);
// Counts an attempt and moves the next attempt time; returns that time.
time_t download_status_increment_attempt(download_status_t *dls, const char *item, time_t now);
// Counts a failure and moves the next attempt time; returns that time.
time_t download_status_increment_failure(download_status_t *dls, int status_code,
                                         const char *item, int server, time_t now);
int download_status_get_n_failures(const download_status_t *dls);
int download_status_get_n_attempts(const download_status_t *dls);

// Picks a directory (an authority when `want_authority`) and requests
// `resource` from it.
void directory_get_from_dirserver(int dir_purpose, int router_purpose, const char *resource,
                                  int pds_flags, download_want_authority_t want_authority);

struct dlstatus_hooks_t {
  // Tests watch launched fetches; unset, nothing is sent.
  zub_hook<void(int dir_purpose, int router_purpose, const char *resource, int pds_flags,
                download_want_authority_t want_authority)>
      fetch;
};
dlstatus_hooks_t *dlstatus_hooks(void);
void dlstatus_hooks_reset(void);

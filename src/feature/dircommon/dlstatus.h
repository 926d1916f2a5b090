#pragma once
// Download schedules, and launching a directory fetch: what the network
// view asks of the directory client. Until the client exists, schedules back
// off by doubling and a launched fetch only goes to the recorder tests set.

#include <ctime>

#include "feature/dircommon/download_status_st.h"

struct or_options_t;

// The consensus fetch: purpose 14, the flavour name as resource.
#define DIR_PURPOSE_FETCH_CONSENSUS 14
// The general router purpose.
#define ROUTER_PURPOSE_GENERAL 0
// The directory-choice flags (PDS_*) are those of the directory-server list.
#include "feature/nodelist/dirlist.h"

// Counts cleared, ready at once.
void download_status_reset(download_status_t *dls);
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
typedef void (*dirserver_fetch_fn_t)(int dir_purpose, int router_purpose, const char *resource,
                                     int pds_flags, download_want_authority_t want_authority);
// Tests watch launched fetches; null restores the default (nothing sent).
void set_dirserver_fetch_fn_for_test(dirserver_fetch_fn_t fn);

// Whether this process caches directory documents for others (bridge relay,
// directory server, or an advertised relay that exits somewhere).
int directory_caches_dir_info(const or_options_t *options);
// Whether it caches certificates of unknown authorities.
int directory_caches_unknown_auth_certs(const or_options_t *options);
// Whether it fetches directory documents early (as a cache), or late (with
// UseBridges).
int directory_fetches_dir_info_early(const or_options_t *options);
int directory_fetches_dir_info_later(const or_options_t *options);
// Whether it fetches straight from the authorities.
int directory_fetches_from_authorities(const or_options_t *options);

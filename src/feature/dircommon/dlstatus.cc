#include "feature/dircommon/dlstatus.h"

#include <algorithm>
#include <cstdint>


namespace {

// Until the real schedules exist: 1, 2, 4 ... seconds, at most an hour.
constexpr int MAX_BACKOFF_SHIFT = 12;

time_t next_after(int count, time_t now)
{
  return now + (time_t(1) << std::min(count, MAX_BACKOFF_SHIFT));
}

void no_fetch(int, int, const char *, int, download_want_authority_t) {}
dlstatus_hooks_t hooks;

}  // namespace

namespace {

bool marked_impossible(const download_status_t *dls)
{
  return dls->n_download_failures == IMPOSSIBLE_TO_DOWNLOAD ||
         dls->n_download_attempts == IMPOSSIBLE_TO_DOWNLOAD;
}

}  // namespace

void download_status_reset(download_status_t *dls)
{
  // A download known to be impossible stays so.
  if (marked_impossible(dls))
    return;
  dls->n_download_failures = 0;
  dls->n_download_attempts = 0;
  dls->next_attempt_at = 0;
  dls->last_backoff_position = 0;
  dls->last_delay_used = 0;
}

int download_status_is_ready(const download_status_t *dls, time_t now)
{
  if (marked_impossible(dls))
    return 0;
  return dls->next_attempt_at <= int64_t(now);
}

time_t download_status_increment_attempt(download_status_t *dls, const char *, time_t now)
{
  if (dls->n_download_attempts < IMPOSSIBLE_TO_DOWNLOAD - 1)
    ++dls->n_download_attempts;
  dls->next_attempt_at = next_after(dls->n_download_attempts, now);
  return time_t(dls->next_attempt_at);
}

time_t download_status_increment_failure(download_status_t *dls, int, const char *, int,
                                         time_t now)
{
  if (dls->n_download_failures < IMPOSSIBLE_TO_DOWNLOAD - 1)
    ++dls->n_download_failures;
  if (dls->increment_on == DL_SCHED_INCREMENT_FAILURE)
    dls->next_attempt_at = next_after(dls->n_download_failures, now);
  return time_t(dls->next_attempt_at);
}

void download_status_mark_impossible(download_status_t *dl)
{
  dl->n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
  dl->n_download_attempts = IMPOSSIBLE_TO_DOWNLOAD;
}

int download_status_get_n_failures(const download_status_t *dls)
{
  return dls->n_download_failures;
}

int download_status_get_n_attempts(const download_status_t *dls)
{
  return dls->n_download_attempts;
}

void directory_get_from_dirserver(int dir_purpose, int router_purpose, const char *resource,
                                  int pds_flags, download_want_authority_t want_authority)
{
  hooks.fetch.get_or(no_fetch)(dir_purpose, router_purpose, resource, pds_flags, want_authority);
}

dlstatus_hooks_t *dlstatus_hooks(void)
{
  return &hooks;
}

void dlstatus_hooks_reset(void)
{
  hooks = dlstatus_hooks_t{};
}

#include "feature/dircommon/dlstatus.h"

#include <climits>
#include <cstdint>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dircommon/dlstatus_internal.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

void no_fetch(int, int, const char *, int, download_want_authority_t) {}
dlstatus_hooks_t hooks;

time_t wall_clock(void)
{
  return time(nullptr);
}

time_t now_wall(void)
{
  return hooks.now.get_or(wall_clock)();
}

bool marked_impossible(const download_status_t *dls)
{
  return dls->n_download_failures == IMPOSSIBLE_TO_DOWNLOAD ||
         dls->n_download_attempts == IMPOSSIBLE_TO_DOWNLOAD;
}

// Counting stops one below the impossible mark.
void count_up(uint8_t *counter)
{
  if (*counter < IMPOSSIBLE_TO_DOWNLOAD - 1)
    ++*counter;
}

int schedule_position(const download_status_t *dls)
{
  return dls->increment_on == DL_SCHED_INCREMENT_ATTEMPT ? dls->n_download_attempts
                                                         : dls->n_download_failures;
}

}  // namespace

int find_dl_min_delay(const download_status_t *dls, const or_options_t *options)
{
  zub_require(dls);
  zub_require(options);
  switch (dls->schedule) {
    case DL_SCHED_GENERIC:
      return dir_server_mode(options) ? options->TestingServerDownloadInitialDelay
                                      : options->TestingClientDownloadInitialDelay;
    case DL_SCHED_CONSENSUS:
      if (!hooks.consensus_can_use_multiple_directories(options))
        return options->TestingServerConsensusDownloadInitialDelay;
      if (!hooks.consensus_is_bootstrapping(now_wall()))
        return options->TestingClientConsensusDownloadInitialDelay;
      if (!hooks.consensus_can_use_extra_fallbacks(options))
        return options->ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay;
      if (dls->want_authority == DL_WANT_AUTHORITY)
        return options->ClientBootstrapConsensusAuthorityDownloadInitialDelay;
      return options->ClientBootstrapConsensusFallbackDownloadInitialDelay;
    case DL_SCHED_BRIDGE:
      // Once a bridge works the others can wait; before, every one is tried.
      if (options->UseBridges && hooks.num_bridges_usable(0) > 0)
        return options->TestingBridgeDownloadInitialDelay;
      return options->TestingBridgeBootstrapDownloadInitialDelay;
  }
  zub_require_unreached();
}

time_t download_status_get_initial_delay_from_now(const download_status_t *dls)
{
  return now_wall() + find_dl_min_delay(dls, get_options());
}

int next_random_exponential_delay(int delay, int base)
{
  // In 64 bits: a base of INT_MAX would make an empty range overflow int.
  const int64_t lower = base ? base : 1;
  int64_t upper;
  if (zub_bug_if(delay < 0)) {
    upper = lower + 1;
  } else {
    upper = delay > 715827881 ? INT_MAX : int64_t(delay) * 3;
    if (upper <= lower)
      upper = lower + 1;
  }
  // Only an empty range at INT_MAX leaves int: its one value is INT_MAX.
  if (upper > INT_MAX)
    return int(lower);
  return hooks.rand_int_range.get_or(crypto_rand_int_range)(unsigned(lower), unsigned(upper));
}

int download_status_schedule_get_delay(download_status_t *dls, int min_delay, time_t now)
{
  zub_require(dls);
  zub_require(min_delay >= 0);
  const int position = schedule_position(dls);
  // The counters went down behind our back: start the back-off over.
  if (zub_bug_if_once(dls->last_backoff_position > position)) {
    dls->last_backoff_position = 0;
    dls->last_delay_used = 0;
  }
  int delay;
  if (position == 0) {
    dls->last_backoff_position = 0;
    delay = min_delay;
  } else {
    delay = dls->last_delay_used;
    while (dls->last_backoff_position < position) {
      delay = next_random_exponential_delay(delay, min_delay);
      ++dls->last_backoff_position;
    }
    if (delay < min_delay)
      delay = min_delay;
  }
  dls->last_delay_used = delay;
  if (delay == INT_MAX || now > TIME_MAX - delay)
    dls->next_attempt_at = TIME_MAX;
  else
    dls->next_attempt_at = now + delay;
  return delay;
}

void download_status_log_helper(const char *item, int was_schedule_incremented,
                                const char *increment_action,
                                const char *not_incremented_response,
                                uint8_t dls_n_download_increments, int increment,
                                time_t dls_next_attempt_at, time_t now)
{
  if (!item || !log_message_is_interesting(LOG_DEBUG))
    return;
  const int count = dls_n_download_increments;
  if (!was_schedule_incremented) {
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again %s.", item, increment_action, count,
              not_incremented_response);
  } else if (increment == 0) {
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again immediately.", item, increment_action,
              count);
  } else if (dls_next_attempt_at < TIME_MAX) {
    const int64_t wait = int64_t(dls_next_attempt_at) - int64_t(now);
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again in %d seconds.", item,
              increment_action, count,
              int(wait > INT_MAX ? INT_MAX : wait < INT_MIN ? INT_MIN : wait));
  } else {
    log_debug(LD_DIR, "%s %s %d time(s); Giving up for a while.", item, increment_action,
              count);
  }
}

void download_status_reset(download_status_t *dls)
{
  // A download known to be impossible stays so.
  if (marked_impossible(dls))
    return;
  dls->n_download_failures = 0;
  dls->n_download_attempts = 0;
  dls->next_attempt_at = download_status_get_initial_delay_from_now(dls);
  dls->last_backoff_position = 0;
  dls->last_delay_used = 0;
}

int download_status_is_ready(download_status_t *dls, time_t now)
{
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  return download_status_get_next_attempt_at(dls) <= now;
}

time_t download_status_increment_attempt(download_status_t *dls, const char *item, time_t now)
{
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  if (dls->increment_on == DL_SCHED_INCREMENT_FAILURE) {
    log_warn(LD_BUG, "Tried to launch an attempt-based connection on a failure-based schedule.");
    return TIME_MAX;
  }
  count_up(&dls->n_download_attempts);
  const int delay =
      download_status_schedule_get_delay(dls, find_dl_min_delay(dls, get_options()), now);
  download_status_log_helper(item, 1, "attempted", "on failure", dls->n_download_attempts,
                             delay, download_status_get_next_attempt_at(dls), now);
  return download_status_get_next_attempt_at(dls);
}

time_t download_status_increment_failure(download_status_t *dls, int, const char *item, int,
                                         time_t now)
{
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  count_up(&dls->n_download_failures);
  const bool on_failure = dls->increment_on == DL_SCHED_INCREMENT_FAILURE;
  int delay = -1;
  if (on_failure) {
    // A failure-based schedule learns of an attempt only through its failure.
    count_up(&dls->n_download_attempts);
    delay = download_status_schedule_get_delay(dls, find_dl_min_delay(dls, get_options()), now);
  }
  download_status_log_helper(item, on_failure, "failed", "concurrently", dls->n_download_failures,
                             delay, download_status_get_next_attempt_at(dls), now);
  return on_failure ? download_status_get_next_attempt_at(dls) : TIME_MAX;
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

time_t download_status_get_next_attempt_at(const download_status_t *dls)
{
  if (dls->next_attempt_at == 0)
    return download_status_get_initial_delay_from_now(dls);
  return time_t(dls->next_attempt_at);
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

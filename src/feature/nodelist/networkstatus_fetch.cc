// When to fetch the next consensus of each wanted flavour.

#include <algorithm>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "core/mainloop/connection.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"

// Schedules consensus fetches in two stages. When a live consensus is held,
// update_consensus_networkstatus_fetch_time() draws a random moment for its successor and stores
// it by flavour. update_networkstatus_downloads() later compares the clock with that moment,
// counts the fetches under way and asks the download schedules whether another may start. A client
// without a usable consensus takes a different route, racing fetches from authorities and mirrors
// on the bootstrap schedules. A failed fetch is recorded on the flavour's regular schedule, and
// the downloads are then reconsidered at once.
time_t time_to_download_next_consensus[N_CONSENSUS_FLAVORS];

// Regular fetches, by flavour; bootstrap attempts, by source.
download_status_t consensus_dl_status[N_CONSENSUS_FLAVORS] = {
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE, 0, 0},
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE, 0, 0},
};
// Indexed by the BOOTSTRAP_FROM_ constants, so the order of the rows matters. These count attempts
// at launch, whereas the regular schedules count failures, because racing fetches cannot wait for
// one another's outcome.
download_status_t consensus_bootstrap_dl_status[N_CONSENSUS_BOOTSTRAP_SOURCES] = {
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_AUTHORITY, DL_SCHED_INCREMENT_ATTEMPT, 0, 0},
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_ATTEMPT, 0, 0},
};

namespace {

// A directory connection reading a consensus whose request already rides
// a circuit (its linked stream is past waiting for one).
constexpr int AP_STATE_CIRCUIT_WAIT = AP_CONN_STATE_CIRCUIT_WAIT;

// Both ends of the validity period count as live, and a null consensus does not.
bool consensus_is_live_now(const networkstatus_t *c, time_t now)
{
  return c && c->valid_after <= now && c->valid_until >= now;
}

// Counts connections in whatever state they are, so a fetch that has not yet received anything
// still uses up a slot. Only the list is freed, not the connections in it.
int count_fetches_of(const char *resource)
{
  smartlist_t *conns =
      connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_FETCH_CONSENSUS, resource);
  const int n = smartlist_len(conns);
  smartlist_free(conns);
  return n;
}

}  // namespace

int we_want_to_fetch_unknown_auth_certs(const or_options_t *options)
{
  return authdir_mode_v3(options) || directory_caches_unknown_auth_certs(options) ||
         options->FetchUselessDescriptors;
}

// The first matching reason wins, and the bridge questions are asked only when UseBridges is set.
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out)
{
  if (msg_out)
    *msg_out = nullptr;
  const char *msg = nullptr;
  const char *info = nullptr;
  if (options->DisableNetwork) {
    msg = "DisableNetwork is set.";
    info = "Delaying dir fetches (DisableNetwork is set)";
  } else if (we_are_hibernating()) {
    msg = "We are hibernating or shutting down.";
    info = "Delaying dir fetches (Hibernating or shutting down)";
  } else if (options->UseBridges && nodelist_hooks()->num_bridges_usable(1) == 0) {
    msg = "No running bridges";
    info = "Delaying dir fetches (no running bridges known)";
  } else if (options->UseBridges && nodelist_hooks()->pt_proxies_configuration_pending()) {
    msg = "Pluggable transport proxies still configuring";
    info = "Delaying dir fetches (pt proxies still configuring)";
  } else {
    return 0;
  }
  log_info(LD_DIR, "%s", info);
  if (msg_out)
    *msg_out = msg;
  return 1;
}

void update_networkstatus_downloads(time_t now)
{
  if (should_delay_dir_fetches(get_options(), nullptr))
    return;
  update_consensus_networkstatus_downloads(now);
}

// Decides per flavour, and may launch nothing, one regular fetch or several bootstrap fetches. The
// bootstrapping state is read once before the loop, so both flavours are judged by the same
// answer.
void update_consensus_networkstatus_downloads(time_t now)
{
  const or_options_t *options = get_options();
  const int we_are_bootstrapping = networkstatus_consensus_is_bootstrapping(now);
  const int use_multi_conn = networkstatus_consensus_can_use_multiple_directories(options);
  // Needed even though update_networkstatus_downloads() has already asked, since
  // networkstatus_consensus_download_failed() calls this function directly.
  if (should_delay_dir_fetches(options, nullptr))
    return;
  const int usable = int(usable_consensus_flavor());
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    if (!we_want_to_fetch_flavor(options, flav))
      continue;
    const char *resource = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    const networkstatus_t *c =
        networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flav));
    // Without a live consensus the stored time is pulled back to now, overriding a later moment
    // drawn for a document that has since expired. With a live one, nothing happens until the
    // drawn time is reached.
    if (!consensus_is_live_now(c, now))
      time_to_download_next_consensus[flav] = now;
    else if (now < time_to_download_next_consensus[flav])
      continue;

    const int n_in_progress = count_fetches_of(resource);
    // Outside a bootstrap, and on public servers even during one, a single running fetch blocks
    // another of the same flavour.
    if (!we_are_bootstrapping || !use_multi_conn) {
      if (n_in_progress)
        continue;
    } else {
      // Bootstrapping: several fetches race, up to a configured number.
      if (n_in_progress >= options->ClientBootstrapConsensusMaxInProgressTries)
        continue;
      // Only the usable flavour races on the bootstrap schedules, and it never reaches the regular
      // one below while doing so. Another wanted flavour falls through to its regular schedule,
      // though still under the limit above.
      if (flav == usable) {
        // Once one racing fetch is being read over a circuit, no further competitors are started.
        if (!networkstatus_consensus_is_already_downloading(resource)) {
          download_status_t *any = &consensus_bootstrap_dl_status[BOOTSTRAP_FROM_ANY_DIRECTORY];
          download_status_t *auth = &consensus_bootstrap_dl_status[BOOTSTRAP_FROM_AUTHORITY];
          if (networkstatus_consensus_can_use_extra_fallbacks(options) &&
              !check_consensus_waiting_for_certs(usable, now, any))
            update_consensus_bootstrap_attempt_downloads(now, any, DL_WANT_ANY_DIRSERVER);
          if (!check_consensus_waiting_for_certs(usable, now, auth))
            update_consensus_bootstrap_attempt_downloads(now, auth, DL_WANT_AUTHORITY);
        }
        continue;
      }
    }

    download_status_t *dls = &consensus_dl_status[flav];
    zub_require(dls->schedule == DL_SCHED_CONSENSUS);
    if (!download_status_is_ready(dls, now))
      continue;
    // A consensus parked for certificates needs those rather than another copy of itself, so the
    // certificates are requested in place of the fetch.
    if (check_consensus_waiting_for_certs(flav, now, dls)) {
      update_certificate_downloads(now);
      continue;
    }
    log_info(LD_DIR, "Launching %s standard networkstatus consensus download.", resource);
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, resource,
                                 PDS_RETRY_WHEN_NONE,
                                 download_want_authority_t(dls->want_authority));
  }
}

void update_consensus_bootstrap_attempt_downloads(time_t now, download_status_t *dls,
                                                  download_want_authority_t want_authority)
{
  zub_require(dls->schedule == DL_SCHED_CONSENSUS);
  const char *resource = networkstatus_get_flavor_name(usable_consensus_flavor());
  // Several attempts can fall due at the same moment, hence a loop. The increment after each
  // launch is the only step here that is handed the schedule, so the loop relies on it to make the
  // schedule stop being ready.
  while (download_status_is_ready(dls, now)) {
    log_info(LD_DIR, "Launching %s bootstrap %s networkstatus consensus download.", resource,
             want_authority == DL_WANT_AUTHORITY ? "authority" : "mirror");
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, resource,
                                 PDS_RETRY_WHEN_NONE, want_authority);
    download_status_increment_attempt(dls, resource, now);
  }
}

void networkstatus_consensus_download_failed(int status_code, const char *flavname)
{
  const int flav = networkstatus_parse_flavor_name(flavname);
  // An unknown flavour name parses to -1 and must be dropped before it is used as an index.
  if (flav < 0 || flav >= N_CONSENSUS_FLAVORS)
    return;
  const time_t now = time(nullptr);
  download_status_increment_failure(&consensus_dl_status[flav], status_code, nullptr,
                                    dir_server_mode(get_options()), now);
  // This does not force a retry: the schedule just updated still has to report itself ready.
  update_consensus_networkstatus_downloads(now);
}

// A consensus parked for certificates also ends the bootstrapping state, because the document has
// already been fetched and only its verification is outstanding.
int networkstatus_consensus_is_bootstrapping(time_t now)
{
  const int usable = int(usable_consensus_flavor());
  if (networkstatus_get_reasonably_live_consensus(now, usable))
    return 0;
  return consensus_waiting_for_certs[usable].consensus ? 0 : 1;
}

int networkstatus_consensus_can_use_multiple_directories(const or_options_t *options)
{
  return !public_server_mode(options);
}

// Compares list lengths instead of looking for a mirror, which works only while the authorities
// are themselves in the fallback list. With 3 authorities, 5 fallbacks give 1 and 3 fallbacks give
// 0.
int networkstatus_consensus_can_use_extra_fallbacks(const or_options_t *options)
{
  const int n_fallbacks = smartlist_len(router_get_fallback_dir_servers());
  const int n_authorities = get_n_authorities(V3_DIRINFO);
  zub_require(n_fallbacks >= n_authorities);
  if (directory_fetches_from_authorities(options))
    return 0;
  return n_fallbacks > n_authorities;
}

int networkstatus_consensus_is_already_downloading(const char *resource)
{
  smartlist_t *conns = connection_dir_list_by_purpose_resource_and_state(
      DIR_PURPOSE_FETCH_CONSENSUS, resource, DIR_CONN_STATE_CLIENT_READING);
  int answer = 0;
  for (connection_t *conn : smartlist_range<connection_t>(conns)) {
    const connection_t *stream = conn->linked_conn;
    // A connection without a linked stream does not count. The NATD wait state is excluded by name
    // because the comparison of state numbers alone would not rule it out.
    if (stream && stream->state > AP_STATE_CIRCUIT_WAIT &&
        stream->state != AP_CONN_STATE_NATD_WAIT) {
      answer = 1;
      break;
    }
  }
  smartlist_free(conns);
  return answer;
}

download_status_t *networkstatus_get_dl_status_by_flavor_running(consensus_flavor_t flavor)
{
  if (int(flavor) < 0 || int(flavor) >= N_CONSENSUS_FLAVORS)
    return nullptr;
  return &consensus_dl_status[flavor];
}

// The bootstrap schedules go by source: a controller asking about a
// flavour's bootstrap hears about the any-directory one, which carries the
// attempts a client makes first, and only for the flavour it bootstraps.
download_status_t *networkstatus_get_dl_status_by_flavor_bootstrap(consensus_flavor_t flavor)
{
  if (int(flavor) < 0 || int(flavor) >= N_CONSENSUS_FLAVORS)
    return nullptr;
  // Other flavours do not use the bootstrap schedules, so their regular one is the truthful answer
  // even during a bootstrap.
  if (flavor != usable_consensus_flavor())
    return &consensus_dl_status[flavor];
  return &consensus_bootstrap_dl_status[BOOTSTRAP_FROM_ANY_DIRECTORY];
}

download_status_t *networkstatus_get_dl_status_by_flavor(consensus_flavor_t flavor)
{
  if (int(flavor) < 0 || int(flavor) >= N_CONSENSUS_FLAVORS)
    return nullptr;
  if (networkstatus_consensus_is_bootstrapping(time(nullptr)))
    return networkstatus_get_dl_status_by_flavor_bootstrap(flavor);
  return &consensus_dl_status[flavor];
}

void networkstatus_reset_download_failures(void)
{
  log_debug(LD_GENERAL, "In networkstatus_reset_download_failures()");
  for (auto &dls : consensus_dl_status)
    download_status_reset(&dls);
  for (auto &dls : consensus_bootstrap_dl_status)
    download_status_reset(&dls);
}

// Picks the offset into the fetch window, spreading fetches over it. As a replaceable pointer, it
// lets a caller substitute a fixed draw.
int (*fetch_time_draw)(int dl_interval) = [](int dl_interval) {
  return crypto_rand_int(unsigned(dl_interval));
};

// Computes the window from which the fetch time is drawn. Take valid_after 0, fresh_until 3600 and
// valid_until 10800. A cache gets start 3720 and length 1800, or 60 if early. Another client gets
// start 6300 and length 3937, seven eighths of the remaining 4500 seconds. With late set, the
// window follows that one: start 10357, length 323. The length handed back is at least 1.
void networkstatus_fetch_window_(const networkstatus_t *c, time_t now, bool cache, bool early,
                                 bool late, time_t *start_out, long *dl_interval_out)
{
  const long interval = long(c->fresh_until - c->valid_after);
  // Caches fetch a little after the consensus is made so that clients find
  // it; the margin shrinks with short test-network periods.
  const long min_sec_before_caching =
      interval < 1920 ? std::max<long>(interval / 16, 1) : 120;
  time_t start;
  long dl_interval;
  if (cache) {
    start = c->fresh_until + min_sec_before_caching;
    dl_interval = std::max<long>(interval / 2, 1);
    // The short window is used only if the margin plus a minute fits in the interval. An interval
    // of 60 has a margin of 3 and needs 63, so it keeps its length of 30.
    if (early && interval >= min_sec_before_caching + 60)
      dl_interval = 60;
  } else {
    start = c->fresh_until + (interval * 3) / 4;
    dl_interval = long(((c->valid_until - start) * 7) / 8);
    if (late) {
      start = start + dl_interval + min_sec_before_caching;
      dl_interval = long(c->valid_until - start - min_sec_before_caching);
    }
    // Very short validity periods can bring the length to zero or, with late set, below it, which
    // would leave nothing to draw from.
    dl_interval = std::max<long>(dl_interval, 1);
  }
  // Slides the window back to end one second before expiry. That can push it to or before
  // fresh_until, which the next check catches. For a cache with fresh_until 3600 and valid_until
  // 5000, 3720 + 1800 overshoots, start becomes 3199, and the fallback gives 3600 with length
  // 1400, or 4000 with length 1000 if now is 4000.
  if (start + dl_interval >= c->valid_until)
    start = c->valid_until - dl_interval - 1;
  log_debug(LD_DIR, "fresh_until: %ld start: %ld dl_interval: %ld valid_until: %ld ",
            long(c->fresh_until), long(start), dl_interval, long(c->valid_until));
  if (!(start > c->fresh_until && start + dl_interval < c->valid_until)) {
    // The document's times leave no room for the window: fetch somewhere
    // between now (or fresh-until) and the end of validity instead.
    const time_t lo = std::max(c->fresh_until, now);
    // No time is left, so the window shrinks to the single second of expiry.
    if (lo >= c->valid_until) {
      start = c->valid_until;
      dl_interval = 1;
    } else {
      start = lo;
      dl_interval = long(c->valid_until - lo);
    }
  }
  *start_out = start;
  *dl_interval_out = dl_interval;
}

// Has to run again whenever the consensus changes, because the stored time is derived from the
// dates of the one held now.
void update_consensus_networkstatus_fetch_time(time_t now)
{
  const or_options_t *options = get_options();
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    if (!we_want_to_fetch_flavor(options, flav))
      continue;
    const networkstatus_t *c =
        networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flav));
    const char *name = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    if (!c || !networkstatus_is_live(c, now)) {
      time_to_download_next_consensus[flav] = now;
      log_info(LD_DIR, "No live %s consensus; we should fetch one immediately.", name);
      continue;
    }
    time_t start;
    long dl_interval;
    networkstatus_fetch_window_(c, now, directory_fetches_dir_info_early(options) != 0,
                                options->FetchDirInfoExtraEarly || authdir_mode_v3(options),
                                directory_fetches_dir_info_later(options) != 0, &start,
                                &dl_interval);
    // The cap keeps the length within int for a document with an extremely long validity period.
    time_to_download_next_consensus[flav] =
        start + fetch_time_draw(int(std::min<long>(dl_interval, INT32_MAX)));
    char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1], tbuf3[ISO_TIME_LEN + 1];
    format_local_iso_time(tbuf1, c->fresh_until);
    format_local_iso_time(tbuf2, c->valid_until);
    format_local_iso_time(tbuf3, time_to_download_next_consensus[flav]);
    log_info(LD_DIR,
             "Live %s consensus %s the most recent until %s and will expire at %s; fetching the "
             "next one at %s.",
             name, now < c->fresh_until ? "will be" : "was", tbuf1, tbuf2, tbuf3);
  }
}

/*
 * Supplies the network view's periodic work: cleaning old history and caches, refreshing the
 * consensus, and dumping bridge status on a bridge authority. Each callback does its work and
 * returns the interval to its next run, or -1 when it did nothing this time. The exported rows at
 * the end tie callbacks to the roles and flags they run under. Calls into the onion-service caches
 * go through one shared hook table, which has to be filled in before the cleaning row runs.
 */
#include "feature/nodelist/nodelist_periodic.h"

#include "app/config/or_options_st.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/stats/rephist.h"

// The rows' callbacks live with their work: the expired-consensus check in
// dirinfo_status.cc, the descriptor fetches in routerlist_download.cc, the
// rest here.

namespace {

nodelist_periodic_hooks_t hooks;

int clean_caches_callback(time_t now, const or_options_t *options)
{
  // The argument is a cutoff, not a duration: with RephistTrackTime at 86400, history from before
  // now minus 86400 becomes eligible for cleaning.
  rep_history_clean(now - options->RephistTrackTime);
  hooks.hs_cache_clean_as_client(now);
  hooks.hs_cache_clean_as_dir(now);
  microdesc_cache_rebuild(nullptr, 0);
  return 1800;
}

int fetch_networkstatus_callback(time_t now, const or_options_t *options)
{
  // A bootstrapping client fetches often until it has a usable consensus.
  const bool bootstrapping = !directory_fetches_from_authorities(options) &&
                             networkstatus_consensus_is_bootstrapping(now);
  const int interval = (options->TestingZubNetwork || bootstrapping) ? 1 : 60;
  // The delay is tested before any download starts, so a postponed run returns -1 and leaves the
  // chosen interval unused.
  if (should_delay_dir_fetches(options, nullptr))
    return -1;
  update_networkstatus_downloads(now);
  return interval;
}

int write_bridge_ns_callback(time_t now, const or_options_t *options)
{
  if (!options->BridgeAuthoritativeDir)
    return -1;
  networkstatus_dump_bridge_status_to_file(now);
  return 1800;
}

}  // namespace

nodelist_periodic_hooks_t *nodelist_periodic_hooks(void)
{
  return &hooks;
}

void nodelist_periodic_hooks_reset(void)
{
  // Assigning a fresh table drops every installed hook at once, while pointers from
  // nodelist_periodic_hooks stay valid because the object itself remains.
  hooks = nodelist_periodic_hooks_t{};
}

const periodic_event_item_t check_expired_networkstatus_periodic_event =
    PERIODIC_EVENT(check_expired_networkstatus, PERIODIC_EVENT_ROLE_ALL, 0);
const periodic_event_item_t clean_caches_periodic_event =
    PERIODIC_EVENT(clean_caches, PERIODIC_EVENT_ROLE_ALL, 0);
const periodic_event_item_t fetch_networkstatus_periodic_event =
    PERIODIC_EVENT(fetch_networkstatus, PERIODIC_EVENT_ROLE_ALL, PERIODIC_EVENT_FLAG_NEED_NET);
const periodic_event_item_t launch_descriptor_fetches_periodic_event = PERIODIC_EVENT(
    launch_descriptor_fetches, PERIODIC_EVENT_ROLE_ALL, PERIODIC_EVENT_FLAG_NEED_NET);
const periodic_event_item_t write_bridge_ns_periodic_event =
    PERIODIC_EVENT(write_bridge_ns, PERIODIC_EVENT_ROLE_BRIDGEAUTH, 0);

#include "feature/nodelist/dirinfo_status.h"

#include <cstring>

#include <bsd/string.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

int have_min_dir_info = 0;
int need_to_update_have_min_dir_info = 1;
char dir_info_status[512] = "";
consensus_path_type_t have_consensus_path = CONSENSUS_PATH_UNKNOWN;
int logged_delay = 0;
unsigned dir_info_generation = 0;

dirinfo_status_hooks_t hooks;


double get_frac_paths_needed_for_circs(const or_options_t *options,
                                       const networkstatus_t *ns)
{
  if (options->PathsNeededToBuildCircuits >= 0.0)
    return options->PathsNeededToBuildCircuits;
  return networkstatus_get_param(ns, "min_paths_for_circs_pct", 60, 25, 95) / 100.0;
}

void update_router_have_minimum_dir_info(void)
{
  const time_t now = time(nullptr);
  const or_options_t *options = get_options();
  const networkstatus_t *consensus =
      networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor());
  int res = 0;
  int num_present = 0, num_usable = 0;

  if (!consensus) {
    strlcpy(dir_info_status,
            networkstatus_get_latest_consensus() ? "We have no recent usable consensus."
                                                 : "We have no usable consensus.",
            sizeof(dir_info_status));
  } else {
    const int using_md = consensus->flavor == FLAV_MICRODESC;
    char *status = nullptr;
    const double paths = compute_frac_paths_available(consensus, options, now, &num_present,
                                                      &num_usable, &status);
    if (paths < get_frac_paths_needed_for_circs(options, consensus)) {
      snprintf(dir_info_status, sizeof(dir_info_status),
               "We need more %sdescriptors: we have %d/%d, and can only build %d%% of likely "
               "paths. (We have %s.)",
               using_md ? "micro" : "", num_present, num_usable, (int)(paths * 100), status);
      control_event_boot_dir(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0);
    } else if (char *err = hooks.guard_dir_info_missing(using_md, num_present, num_usable)) {
      strlcpy(dir_info_status, err, sizeof(dir_info_status));
      zub_free(err);
    } else {
      res = 1;
    }
    zub_free(status);
  }

  if (res && !have_min_dir_info) {
    control_event_client_status(LOG_NOTICE, "ENOUGH_DIR_INFO");
    control_event_boot_dir(BOOTSTRAP_STATUS_CONN_OR, 0);
    log_info(LD_DIR, "We now have enough directory information to build circuits.");
  }
  if (!res && have_min_dir_info) {
    const int quiet = directory_too_idle_to_fetch_descriptors(options, now);
    log_fn(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR,
           "Our directory information is no longer up-to-date enough to build circuits: %s",
           dir_info_status);
    note_that_we_maybe_cant_complete_circuits();
    have_consensus_path = CONSENSUS_PATH_UNKNOWN;
    control_event_client_status(LOG_NOTICE, "NOT_ENOUGH_DIR_INFO");
  }
  have_min_dir_info = res;
  need_to_update_have_min_dir_info = 0;
}

}  // namespace

dirinfo_status_hooks_t *dirinfo_status_hooks(void)
{
  return &hooks;
}

void dirinfo_status_hooks_reset(void)
{
  hooks = dirinfo_status_hooks_t{};
}

int cached_microdesc(const routerstatus_t *rs)
{
  return microdesc_cache_lookup_by_digest256(nullptr, rs->descriptor_digest) != nullptr;
}

// Until the router list answers lookups by descriptor digest, a descriptor
// counts as held when the node carries the one its entry names.
int node_has_serverdesc(const routerstatus_t *rs)
{
  const node_t *node = node_get_by_id(rs->identity_digest);
  return node && node->ri &&
         zub_memeq(node->ri->cache_info.signed_descriptor_digest, rs->descriptor_digest,
                   DIGEST_LEN);
}

void dirinfo_status_free_all(void)
{
  have_min_dir_info = 0;
  need_to_update_have_min_dir_info = 1;
  dir_info_status[0] = '\0';
  have_consensus_path = CONSENSUS_PATH_UNKNOWN;
  logged_delay = 0;
}

int check_expired_networkstatus_callback(time_t now, const or_options_t *options)
{
  (void)options;
  // A consensus a day past its end says nothing about the network now.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (ns && ns->valid_until < now - 86400 && router_have_minimum_dir_info())
    router_dir_info_changed();
  return 120;
}

int router_have_minimum_dir_info(void)
{
  const char *delay_msg = nullptr;
  if (should_delay_dir_fetches(get_options(), &delay_msg)) {
    if (!logged_delay)
      log_notice(LD_DIR, "Delaying directory fetches: %s", delay_msg);
    logged_delay = 1;
    strlcpy(dir_info_status, delay_msg, sizeof(dir_info_status));
    return 0;
  }
  logged_delay = 0;
  if (need_to_update_have_min_dir_info)
    update_router_have_minimum_dir_info();
  return have_min_dir_info;
}

void router_dir_info_changed(void)
{
  need_to_update_have_min_dir_info = 1;
  ++dir_info_generation;
  hooks.hs_dir_info_changed();
}

unsigned router_dir_info_generation(void)
{
  return dir_info_generation;
}

consensus_path_type_t router_have_consensus_path(void)
{
  return have_consensus_path;
}

const char *get_dir_info_status_string(void)
{
  return dir_info_status;
}

void count_usable_descriptors(int *num_present, int *num_usable, smartlist_t *descs_out,
                              const networkstatus_t *consensus, time_t now,
                              const routerset_t *in_set, usable_descriptor_t exit_only)
{
  const int md = consensus->flavor == FLAV_MICRODESC;
  const int need_policy = exit_only & USABLE_DESCRIPTOR_EXIT_POLICY;
  const int need_flag = exit_only & USABLE_DESCRIPTOR_EXIT_FLAG;
  *num_present = 0;
  *num_usable = 0;
  SMARTLIST_FOREACH_BEGIN (consensus->routerstatus_list, const routerstatus_t *, rs) {
    const node_t *node = node_get_by_id(rs->identity_digest);
    if (!node)
      continue;
    if (need_flag && !rs->is_exit)
      continue;
    if (in_set && !routerset_contains_routerstatus(in_set, rs, -1))
      continue;
    if (!client_would_use_router(rs, now))
      continue;
    ++*num_usable;
    const int present = md ? hooks.have_microdesc(rs) : hooks.have_serverdesc(rs);
    if (present) {
      // An exit that refuses everything is no exit, held or not.
      if (need_policy && node_exit_policy_rejects_all(node))
        continue;
      ++*num_present;
    }
    if (descs_out)
      smartlist_add(descs_out, const_cast<node_t *>(node));
  }
  SMARTLIST_FOREACH_END(rs);
  log_debug(LD_DIR, "%d usable, %d present (%s%s%s%s%s).", *num_usable, *num_present,
            md ? "microdesc" : "desc", exit_only ? " exit" : "s",
            need_policy ? " policies" : "", (need_policy && need_flag) ? " and" : "",
            need_flag ? " flags" : "");
}

double compute_frac_paths_available(const networkstatus_t *consensus,
                                    const or_options_t *options, time_t now,
                                    int *num_present_out, int *num_usable_out,
                                    char **status_out)
{
  smartlist_t *guards = smartlist_new();
  smartlist_t *mid = smartlist_new();
  smartlist_t *exits = smartlist_new();
  int np = 0, nu = 0;
  const int authdir = authdir_mode_v3(options);

  count_usable_descriptors(&np, &nu, mid, consensus, now, nullptr, USABLE_DESCRIPTOR_ALL);
  log_debug(LD_NET, "%s: %d present, %d usable", "mid", np, nu);
  if (num_present_out)
    *num_present_out = np;
  if (num_usable_out)
    *num_usable_out = nu;

  if (options->EntryNodes) {
    count_usable_descriptors(&np, &nu, guards, consensus, now, options->EntryNodes,
                             USABLE_DESCRIPTOR_ALL);
    log_debug(LD_NET, "%s: %d present, %d usable", "guard", np, nu);
  } else {
    SMARTLIST_FOREACH_BEGIN (mid, const node_t *, node) {
      const int is_guard = authdir ? (node->rs && node->rs->is_possible_guard)
                                   : node->is_possible_guard;
      if (is_guard)
        smartlist_add(guards, const_cast<node_t *>(node));
    }
    SMARTLIST_FOREACH_END(node);
    log_debug(LD_NET, "%s: %d possible", "guard", smartlist_len(guards));
  }

  count_usable_descriptors(&np, &nu, exits, consensus, now, nullptr,
                           USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG);
  log_debug(LD_NET, "%s: %d present, %d usable", "exits", np, nu);

  const consensus_path_type_t old_path = have_consensus_path;
  have_consensus_path = np > 0 ? CONSENSUS_PATH_EXIT : CONSENSUS_PATH_INTERNAL;
  if (old_path != have_consensus_path) {
    if (have_consensus_path == CONSENSUS_PATH_INTERNAL)
      log_notice(LD_NET,
                 "The current consensus has no exit nodes. Zub can only build internal "
                 "paths, such as paths to onion services.");
    else if (old_path == CONSENSUS_PATH_INTERNAL)
      log_notice(LD_NET,
                 "The current consensus contains exit nodes. Zub can build exit and internal "
                 "paths.");
  }

  double f_guard = frac_nodes_with_descriptors(guards, WEIGHT_FOR_GUARD, 1);
  const double f_mid = frac_nodes_with_descriptors(mid, WEIGHT_FOR_MID, 0);
  double f_exit = frac_nodes_with_descriptors(exits, WEIGHT_FOR_EXIT, 0);
  if (options->UseBridges && nodelist_hooks()->num_bridges_usable(0) > 0)
    f_guard = 1.0;
  log_debug(LD_NET, "f_guard: %.2f, f_mid: %.2f, f_exit: %.2f", f_guard, f_mid, f_exit);

  if (options->ExitNodes) {
    smartlist_t *myexits = smartlist_new();
    smartlist_t *myexits_unflagged = smartlist_new();
    count_usable_descriptors(&np, &nu, myexits, consensus, now, options->ExitNodes,
                             USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG);
    log_debug(LD_NET, "%s: %d present, %d usable", "myexits", np, nu);
    count_usable_descriptors(&np, &nu, myexits_unflagged, consensus, now, options->ExitNodes,
                             USABLE_DESCRIPTOR_EXIT_POLICY);
    log_debug(LD_NET, "%s: %d present, %d usable", "myexits_unflagged (initial)", np, nu);
    double f_myexit = frac_nodes_with_descriptors(myexits, WEIGHT_FOR_EXIT, 0);
    const double f_myexit_unflagged =
        frac_nodes_with_descriptors(myexits_unflagged, WEIGHT_FOR_EXIT, 0);
    log_debug(LD_NET, "f_exit: %.2f, f_myexit: %.2f, f_myexit_unflagged: %.2f", f_exit,
              f_myexit, f_myexit_unflagged);
    // Relays named in ExitNodes need not carry the Exit flag to be used.
    if (smartlist_len(myexits) == 0 && smartlist_len(myexits_unflagged))
      f_myexit = f_myexit_unflagged;
    smartlist_free(myexits);
    smartlist_free(myexits_unflagged);
    if (f_myexit < f_exit)
      f_exit = f_myexit;
  }

  if (have_consensus_path == CONSENSUS_PATH_INTERNAL) {
    // Without exits a path is guard, middle, middle.
    if (zub_bug_if(f_exit > 0.0)) {
      // Keep the computed value.
    } else {
      f_exit = f_mid;
    }
  }

  smartlist_free(guards);
  smartlist_free(mid);
  smartlist_free(exits);

  const double f_path = f_guard * f_mid * f_exit;
  if (status_out)
    zub_asprintf(status_out,
                 "%d%% of guards bw, %d%% of midpoint bw, and %d%% of %s = %d%% of path bw",
                 (int)(f_guard * 100), (int)(f_mid * 100), (int)(f_exit * 100),
                 have_consensus_path == CONSENSUS_PATH_EXIT
                     ? "exit bw"
                     : "end bw (no exits in consensus, using mid)",
                 (int)(f_path * 100));
  return f_path;
}

int count_loading_descriptors_progress(void)
{
  const time_t now = time(nullptr);
  const or_options_t *options = get_options();
  const networkstatus_t *consensus =
      networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor());
  if (!consensus)
    return 0;
  const double paths =
      compute_frac_paths_available(consensus, options, now, nullptr, nullptr, nullptr);
  const double needed = get_frac_paths_needed_for_circs(options, consensus);
  // With nothing required, descriptors never hold bootstrapping back (and
  // the quotient would not be a number).
  if (!(needed > 0.0))
    return 0;
  const double fraction = paths / needed;
  if (fraction > 1.0)
    return 0;
  return BOOTSTRAP_STATUS_LOADING_DESCRIPTORS +
         (int)(fraction * (BOOTSTRAP_STATUS_CONN_OR - 1 - BOOTSTRAP_STATUS_LOADING_DESCRIPTORS));
}

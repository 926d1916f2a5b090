// Guard-selection contexts and their samples: which context is in force,
// which relays may be guards, growing the sample and bringing it up to date
// with each consensus.
#include "feature/client/entrynodes.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <bsd/string.h>

#include "app/config/or_options_st.h"
#include "app/config/options.h"
#include "core/or/circuitstats.h"
#include "core/or/policies.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/digestset.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

namespace {

entrynodes_hooks_t hooks;

smartlist_t *guard_contexts = nullptr;
guard_selection_t *curr_guard_context = nullptr;

const char *const kDefault = "default";
const char *const kRestricted = "restricted";
const char *const kBridges = "bridges";

int32_t param(const char *name, int32_t dflt, int32_t lo, int32_t hi)
{
  return networkstatus_get_param(nullptr, name, dflt, lo, hi);
}

}  // namespace

entrynodes_hooks_t *entrynodes_hooks(void)
{
  return &hooks;
}

void entrynodes_hooks_reset(void)
{
  hooks = entrynodes_hooks_t{};
}

// ---- Parameters ----

int get_guard_lifetime(void)
{
  if (get_options()->GuardLifetime >= 86400)
    return get_options()->GuardLifetime;
  return param("guard-lifetime-days", 120, 1, 365 * 10) * 86400;
}

int get_guard_confirmed_min_lifetime(void)
{
  if (get_options()->GuardLifetime >= 86400)
    return get_options()->GuardLifetime;
  return param("guard-confirmed-min-lifetime-days", 60, 1, 365 * 10) * 86400;
}

int get_remove_unlisted_guards_after_days(void)
{
  return param("guard-remove-unlisted-guards-after-days", 20, 1, 365 * 10);
}

int get_min_filtered_sample_size(void)
{
  return param("guard-min-filtered-sample-size", 20, 1, INT32_MAX);
}

int get_max_sample_threshold(void)
{
  return param("guard-max-sample-threshold-percent", 20, 1, 100);
}

int get_max_sample_size_absolute(void)
{
  return param("guard-max-sample-size", 60, 1, INT32_MAX);
}

double get_meaningful_restriction_threshold(void)
{
  return param("guard-meaningful-restriction-percent", 20, 1, INT32_MAX) / 100.0;
}

double get_extreme_restriction_threshold(void)
{
  return param("guard-extreme-restriction-percent", 1, 1, INT32_MAX) / 100.0;
}

int get_n_primary_guards(void)
{
  const int configured = get_options()->NumPrimaryGuards;
  if (configured > 0)
    return configured;
  return param("guard-n-primary-guards", 3, 1, INT32_MAX);
}

int get_n_primary_guards_to_use(guard_usage_t usage)
{
  const or_options_t *options = get_options();
  if (usage == GUARD_USAGE_DIRGUARD) {
    if (options->NumDirectoryGuards > 0)
      return options->NumDirectoryGuards;
    return param("guard-n-primary-dir-guards-to-use", 3, 1, INT32_MAX);
  }
  if (options->NumEntryGuards > 0)
    return options->NumEntryGuards;
  return param("guard-n-primary-guards-to-use", 1, 1, INT32_MAX);
}

int get_nonprimary_guard_connect_timeout(void)
{
  return param("guard-nonprimary-guard-connect-timeout", 15, 1, INT32_MAX);
}

int get_nonprimary_guard_idle_timeout(void)
{
  return param("guard-nonprimary-guard-idle-timeout", 600, 1, INT32_MAX);
}

int get_internet_likely_down_interval(void)
{
  return param("guard-internet-likely-down-interval", 600, 1, INT32_MAX);
}

// ---- Contexts ----

smartlist_t *get_guard_contexts(void)
{
  if (!guard_contexts)
    guard_contexts = smartlist_new();
  return guard_contexts;
}

smartlist_t *get_guard_contexts_if_any(void)
{
  return guard_contexts;
}

guard_selection_t *get_curr_guard_context(void)
{
  return curr_guard_context;
}

void entry_guards_forget_current_context(void)
{
  curr_guard_context = nullptr;
}

int node_is_possible_guard(const node_t *node)
{
  zub_require(node);
  return node->is_valid && node->is_fast && node->is_stable && node->is_possible_guard &&
         node_is_dir(node) && !nodelist_hooks()->router_digest_is_me(node->identity);
}

int node_passes_guard_filter(const or_options_t *options, const node_t *node)
{
  if (routerset_contains_node(options->ExcludeNodes, node))
    return 0;
  if (options->EntryNodes && !routerset_contains_node(options->EntryNodes, node))
    return 0;
  if (!fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, 0))
    return 0;
  if (node_is_a_configured_bridge(node))
    return 0;
  return 1;
}

void choose_guard_selection(const or_options_t *options, const networkstatus_t *live_ns,
                            const guard_selection_t *old, guard_selection_type_t *type_out,
                            const char **name_out)
{
  zub_require(type_out && name_out);
  if (options->UseBridges) {
    *type_out = GS_TYPE_BRIDGE;
    *name_out = kBridges;
    return;
  }
  if (!live_ns) {
    *type_out = GS_TYPE_NORMAL;
    *name_out = kDefault;
    return;
  }

  int64_t n_guards = 0, n_passing_filter = 0;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    if (node_is_possible_guard(node)) {
      ++n_guards;
      if (node_passes_guard_filter(options, node))
        ++n_passing_filter;
    }
  } SMARTLIST_FOREACH_END(node);

  // The percentages come from the consensus and may be huge: the products
  // are kept out of int.
  const double meaningful = get_meaningful_restriction_threshold();
  const double extreme = get_extreme_restriction_threshold();
  const int64_t meaningful_threshold_high = (int64_t)(n_guards * meaningful * 1.05);
  const int64_t meaningful_threshold_mid = (int64_t)(n_guards * meaningful);
  const int64_t meaningful_threshold_low = (int64_t)(n_guards * meaningful * .95);
  const int64_t extreme_threshold = (int64_t)(n_guards * extreme);

  static int excluded_warned = 0;
  if (n_guards > 0 && n_passing_filter < extreme_threshold && !excluded_warned) {
    excluded_warned = 1;
    log_warn(LD_GUARD,
             "Your configuration excludes %d%% of all possible guards. That's likely to "
             "make you stand out from the rest of the world.",
             (int)((n_guards - n_passing_filter) * 100 / n_guards));
  }

  if (!old) {
    if (n_passing_filter >= meaningful_threshold_mid) {
      *type_out = GS_TYPE_NORMAL;
      *name_out = kDefault;
    } else {
      *type_out = GS_TYPE_RESTRICTED;
      *name_out = kRestricted;
    }
    return;
  }
  if (n_passing_filter >= meaningful_threshold_high) {
    *type_out = GS_TYPE_NORMAL;
    *name_out = kDefault;
  } else if (n_passing_filter < meaningful_threshold_low) {
    *type_out = GS_TYPE_RESTRICTED;
    *name_out = kRestricted;
  } else {
    *type_out = old->type;
    *name_out = old->name;
  }
}

guard_selection_t *guard_selection_new(const char *name, guard_selection_type_t type)
{
  zub_require(name);
  if (type == GS_TYPE_INFER) {
    if (!strcmp(name, kBridges))
      type = GS_TYPE_BRIDGE;
    else if (!strcmp(name, kRestricted))
      type = GS_TYPE_RESTRICTED;
    else
      type = GS_TYPE_NORMAL;
  }
  auto *gs = zub_new_zero<guard_selection_t>();
  gs->name = zub_strdup(name);
  gs->type = type;
  gs->sampled_entry_guards = smartlist_new();
  gs->confirmed_entry_guards = smartlist_new();
  gs->primary_entry_guards = smartlist_new();
  log_debug(LD_GUARD, "Creating a guard selection called %s", name);
  return gs;
}

guard_selection_t *get_guard_selection_by_name(const char *name, guard_selection_type_t type,
                                               int create_if_absent)
{
  zub_require(name);
  smartlist_t *contexts = get_guard_contexts();
  SMARTLIST_FOREACH_BEGIN (contexts, guard_selection_t *, gs) {
    if (!strcmp(gs->name, name))
      return gs;
  } SMARTLIST_FOREACH_END(gs);
  if (!create_if_absent)
    return nullptr;
  guard_selection_t *gs = guard_selection_new(name, type);
  smartlist_add(contexts, gs);
  return gs;
}

namespace {

void create_initial_guard_context(void)
{
  zub_require(!curr_guard_context);
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *name = nullptr;
  choose_guard_selection(get_options(), networkstatus_get_live_consensus(approx_time()),
                         nullptr, &type, &name);
  zub_require(name);
  log_notice(LD_GUARD, "Starting with guard context \"%s\"", name);
  curr_guard_context = get_guard_selection_by_name(name, type, 1);
}

}  // namespace

guard_selection_t *get_guard_selection_info(void)
{
  if (!curr_guard_context)
    create_initial_guard_context();
  return curr_guard_context;
}

int update_guard_selection_choice(const or_options_t *options)
{
  if (!curr_guard_context) {
    create_initial_guard_context();
    return 1;
  }
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *new_name = nullptr;
  choose_guard_selection(options, networkstatus_get_live_consensus(approx_time()),
                         curr_guard_context, &type, &new_name);
  zub_require(new_name);
  if (!strcmp(curr_guard_context->name, new_name)) {
    log_debug(LD_GUARD, "Staying with guard context \"%s\" (no change)", new_name);
    return 0;
  }
  // `new_name` may point into the old context: log before switching.
  log_notice(LD_GUARD, "Switching to guard context \"%s\" (was using \"%s\")", new_name,
             curr_guard_context->name);
  curr_guard_context = get_guard_selection_by_name(new_name, type, 1);
  return 1;
}

// ---- Guards ----

const char *entry_guard_describe(const entry_guard_t *guard)
{
  static char buf[256];
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), guard->identity, DIGEST_LEN);
  snprintf(buf, sizeof(buf), "%s ($%s)", guard->nickname[0] ? guard->nickname : "[bridge]",
           hex);
  return buf;
}

const char *entry_guard_get_rsa_id_digest(const entry_guard_t *guard)
{
  return guard->identity;
}

guard_pathbias_t *entry_guard_get_pathbias_state(entry_guard_t *guard)
{
  return &guard->pb;
}

entry_guard_t *entry_guard_get_by_id_digest_for_guard_selection(guard_selection_t *gs,
                                                                const uint8_t *digest)
{
  zub_require(gs && digest);
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
    if (!memcmp(guard->identity, digest, DIGEST_LEN))
      return guard;
  } SMARTLIST_FOREACH_END(guard);
  return nullptr;
}

entry_guard_t *entry_guard_get_by_id_digest(const uint8_t *digest)
{
  return entry_guard_get_by_id_digest_for_guard_selection(get_guard_selection_info(), digest);
}

const node_t *entry_guard_find_node(const entry_guard_t *guard)
{
  return node_get_by_id(guard->identity);
}

void entry_guards_changed_for_guard_selection(guard_selection_t *gs)
{
  (void)gs;
  // Before the state file is loaded there is nothing to save into; the
  // load itself brings the guards.
  if (!hooks.or_state_loaded())
    return;
  const time_t when = approx_time() + (get_options()->AvoidDiskWrites ? 600 : 30);
  hooks.or_state_mark_dirty(hooks.get_or_state(), when);
}

void entry_guards_changed(void)
{
  entry_guards_changed_for_guard_selection(get_guard_selection_info());
}

time_t randomize_time(time_t now, time_t max_backdate)
{
  zub_require(max_backdate > 0);
  time_t earliest = now - max_backdate;
  time_t latest = now;
  if (earliest <= 0)
    earliest = 1;
  if (latest <= earliest)
    latest = earliest + 1;
  return crypto_rand_time_range(earliest, latest);
}

namespace {

int entry_guard_passes_filter(const or_options_t *options, guard_selection_t *gs,
                              entry_guard_t *guard)
{
  if (!guard->currently_listed || guard->pb.path_bias_disabled)
    return 0;
  if (gs->type == GS_TYPE_BRIDGE) {
    const bridge_info_t *bridge = get_bridge_info_for_guard(guard);
    return bridge && bridge_passes_guard_filter(options, bridge);
  }
  const node_t *node = node_get_by_id(guard->identity);
  return node && node_passes_guard_filter(options, node);
}

}  // namespace

void entry_guard_set_filtered_flags(const or_options_t *options, guard_selection_t *gs,
                                    entry_guard_t *guard)
{
  const unsigned was_filtered = guard->is_filtered_guard;
  guard->is_filtered_guard = 0;
  guard->is_usable_filtered_guard = 0;
  if (entry_guard_passes_filter(options, gs, guard)) {
    guard->is_filtered_guard = 1;
    if (guard->is_reachable != GUARD_REACH_NO)
      guard->is_usable_filtered_guard = 1;
    entry_guard_consider_retry(guard);
  }
  log_debug(LD_GUARD, "Updated sampled guard %s: filtered=%d; reachable_filtered=%d.",
            entry_guard_describe(guard), guard->is_filtered_guard,
            guard->is_usable_filtered_guard);
  if (!!was_filtered != !!guard->is_filtered_guard)
    gs->primary_guards_up_to_date = 0;
}

void entry_guards_update_filtered_sets(guard_selection_t *gs)
{
  const or_options_t *options = get_options();
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard,
                    entry_guard_set_filtered_flags(options, gs, guard));
}

int entry_guard_obeys_restriction(const entry_guard_t *guard,
                                  const entry_guard_restriction_t *rst)
{
  zub_require(guard);
  if (!rst)
    return 1;
  if (rst->type == RST_EXIT_NODE) {
    if (!memcmp(guard->identity, rst->exclude_id, DIGEST_LEN))
      return 0;
    const node_t *exit = node_get_by_id(reinterpret_cast<const char *>(rst->exclude_id));
    if (!exit)
      return 1;
    if (const node_t *node = entry_guard_find_node(guard))
      return !nodes_in_same_family(node, exit);
    if (get_options()->EnforceDistinctSubnets && guard->bridge_addr) {
      zub_addr_t exit_addr;
      node_get_addr(exit, &exit_addr);
      return !addrs_in_same_network_family(&exit_addr, &guard->bridge_addr->addr);
    }
    return 1;
  }
  if (rst->type == RST_OUTDATED_MD_DIRSERVER) {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), guard->identity, DIGEST_LEN);
    if (microdesc_relay_is_outdated_dirserver(guard->identity)) {
      log_info(LD_GENERAL, "Skipping %s dirserver: outdated", hex);
      return 0;
    }
    log_debug(LD_GENERAL, "%s dirserver obeys md restrictions", hex);
    return 1;
  }
  zub_unreachable();
  return 0;
}

namespace {

int entry_guard_is_usable_under(const entry_guard_t *guard, const entry_guard_restriction_t *rst)
{
  return guard->is_usable_filtered_guard && entry_guard_obeys_restriction(guard, rst);
}

}  // namespace

int num_reachable_filtered_guards(const guard_selection_t *gs,
                                  const entry_guard_restriction_t *rst)
{
  int n = 0;
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
    entry_guard_consider_retry(guard);
    if (entry_guard_is_usable_under(guard, rst))
      ++n;
  } SMARTLIST_FOREACH_END(guard);
  return n;
}

int entry_guard_has_usable_descriptor(const entry_guard_t *guard)
{
  const node_t *node = entry_guard_find_node(guard);
  return node && node_has_preferred_descriptor(node, 1);
}

// ---- Growing the sample ----

entry_guard_t *entry_guard_add_to_sample_impl(guard_selection_t *gs, const uint8_t *rsa_id,
                                              const char *nickname,
                                              const zub_addr_port_t *bridge_addrport)
{
  zub_require(gs);
  if (zub_bug_if(rsa_id == nullptr && bridge_addrport == nullptr))
    return nullptr;
  auto *guard = zub_new_zero<entry_guard_t>();
  guard->is_persistent = rsa_id != nullptr;
  if (rsa_id)
    memcpy(guard->identity, rsa_id, DIGEST_LEN);
  if (nickname)
    strlcpy(guard->nickname, nickname, sizeof(guard->nickname));
  guard->selection_name = zub_strdup(gs->name);
  guard->sampled_on_date = randomize_time(approx_time(), get_guard_lifetime() / 10);
  // The full version has a space and words are separated by spaces.
  guard->sampled_by_version = zub_strdup(get_short_version());
  guard->currently_listed = 1;
  guard->confirmed_idx = -1;
  guard->is_reachable = GUARD_REACH_MAYBE;
  if (bridge_addrport)
    guard->bridge_addr = zub_addr_port_new(&bridge_addrport->addr, bridge_addrport->port);
  smartlist_add(gs->sampled_entry_guards, guard);
  guard->in_selection = gs;
  entry_guard_set_filtered_flags(get_options(), gs, guard);
  entry_guards_changed_for_guard_selection(gs);
  return guard;
}

entry_guard_t *entry_guard_add_to_sample(guard_selection_t *gs, const node_t *node)
{
  log_info(LD_GUARD, "Adding %s to the entry guard sample set.", node_describe(node));
  if (zub_bug_if(entry_guard_get_by_id_digest_for_guard_selection(
                     gs, reinterpret_cast<const uint8_t *>(node->identity)) != nullptr))
    return nullptr;
  return entry_guard_add_to_sample_impl(gs, reinterpret_cast<const uint8_t *>(node->identity),
                                        node_get_nickname(node), nullptr);
}

namespace {

int live_consensus_is_missing(const guard_selection_t *gs)
{
  return gs->type != GS_TYPE_BRIDGE && !networkstatus_get_live_consensus(approx_time());
}

// Nodes (bridges, in the bridge context) that could join the sample, and
// how many guards the sample is measured against.
smartlist_t *get_eligible_guards(const or_options_t *options, guard_selection_t *gs,
                                 int *n_guards_out)
{
  if (gs->type == GS_TYPE_BRIDGE) {
    *n_guards_out = smartlist_len(bridge_list_get());
    return get_eligible_bridges(gs);
  }
  smartlist_t *eligible = smartlist_new();
  int n_guards = 0;
  digestset_t *sampled = digestset_new(smartlist_len(gs->sampled_entry_guards));
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard,
                    digestset_add(sampled, reinterpret_cast<const uint8_t *>(guard->identity)));
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    if (!node_is_possible_guard(node))
      continue;
    if (gs->type == GS_TYPE_RESTRICTED && !node_passes_guard_filter(options, node))
      continue;
    ++n_guards;
    if (digestset_probably_contains(sampled, reinterpret_cast<const uint8_t *>(node->identity)))
      continue;
    smartlist_add(eligible, const_cast<node_t *>(node));
  } SMARTLIST_FOREACH_END(node);
  bloomfilt_free(sampled);
  *n_guards_out = n_guards;
  return eligible;
}

int get_max_sample_size(guard_selection_t *gs, int n_guards)
{
  if (gs->type == GS_TYPE_BRIDGE)
    return INT_MAX;
  const int64_t share = (int64_t)n_guards * get_max_sample_threshold() / 100;
  int64_t max_sample = share < get_max_sample_size_absolute() ? share
                                                               : get_max_sample_size_absolute();
  if (max_sample < get_min_filtered_sample_size())
    max_sample = get_min_filtered_sample_size();
  return (int)max_sample;
}

}  // namespace

entry_guard_t *entry_guards_expand_sample(guard_selection_t *gs)
{
  zub_require(gs);
  if (live_consensus_is_missing(gs)) {
    log_info(LD_GUARD, "Not expanding the sample guard set; we have no live consensus.");
    return nullptr;
  }
  const or_options_t *options = get_options();
  entry_guard_t *added_guard = nullptr;
  int n_guards = 0;
  smartlist_t *eligible = get_eligible_guards(options, gs, &n_guards);
  const int max_sample = get_max_sample_size(gs, n_guards);
  const int min_filtered_sample = get_min_filtered_sample_size();
  int n_usable_filtered_guards = num_reachable_filtered_guards(gs, nullptr);

  log_info(LD_GUARD,
           "Expanding the sample guard set. We have %d guards in the sample, and %d eligible "
           "guards to extend it with.",
           smartlist_len(gs->sampled_entry_guards), smartlist_len(eligible));

  while (n_usable_filtered_guards < min_filtered_sample) {
    if (smartlist_len(gs->sampled_entry_guards) >= max_sample) {
      log_info(LD_GUARD,
               "Not expanding the guard sample any further; just hit the maximum sample "
               "threshold of %d",
               max_sample);
      break;
    }
    if (smartlist_len(eligible) == 0) {
      log_info(LD_GUARD,
               "Not expanding the guard sample any further; just ran out of eligible guards");
      break;
    }
    if (gs->type == GS_TYPE_BRIDGE) {
      auto *bridge = static_cast<const bridge_info_t *>(smartlist_choose(eligible));
      smartlist_remove(eligible, bridge);
      added_guard = entry_guard_add_bridge_to_sample(gs, bridge);
    } else {
      const node_t *node = node_sl_choose_by_bandwidth(eligible, WEIGHT_FOR_GUARD);
      if (!node)
        break;
      smartlist_remove(eligible, node);
      added_guard = entry_guard_add_to_sample(gs, node);
    }
    if (!added_guard)
      break;
    if (added_guard->is_usable_filtered_guard)
      ++n_usable_filtered_guards;
  }
  smartlist_free(eligible);
  return added_guard;
}

entry_guard_t *sample_reachable_filtered_entry_guards(guard_selection_t *gs,
                                                      const entry_guard_restriction_t *rst,
                                                      unsigned flags)
{
  zub_require(gs);
  const int n_reachable = num_reachable_filtered_guards(gs, rst);
  log_info(LD_GUARD,
           "Trying to sample a reachable guard: We know of %d in the USABLE_FILTERED set.",
           n_reachable);
  if (n_reachable < get_min_filtered_sample_size()) {
    log_info(LD_GUARD, "  (That isn't enough. Trying to expand the sample.)");
    entry_guards_expand_sample(gs);
  }
  if ((flags & SMP_SKIP_PRIMARY) && !gs->primary_guards_up_to_date &&
      !(flags & SMP_KEEP_PRIMARY_LIST))
    entry_guards_update_primary(gs);

  smartlist_t *reachable = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
    entry_guard_consider_retry(guard);
    if (!entry_guard_is_usable_under(guard, rst))
      continue;
    if ((flags & SMP_SKIP_CONFIRMED) && guard->confirmed_idx >= 0)
      continue;
    if ((flags & SMP_SKIP_PRIMARY) && guard->is_primary)
      continue;
    if ((flags & SMP_SKIP_PENDING) && guard->is_pending)
      continue;
    if ((flags & SMP_NEED_DESCRIPTOR) && !entry_guard_has_usable_descriptor(guard))
      continue;
    smartlist_add(reachable, guard);
  } SMARTLIST_FOREACH_END(guard);

  log_info(LD_GUARD, "  (After filters [%x], we have %d guards to consider.)", flags,
           smartlist_len(reachable));
  entry_guard_t *result = nullptr;
  if (smartlist_len(reachable)) {
    result = static_cast<entry_guard_t *>(smartlist_choose(reachable));
    log_info(LD_GUARD, "  (Selected %s.)", entry_guard_describe(result));
  }
  smartlist_free(reachable);
  return result;
}

// ---- After a new consensus ----

void remove_guard_from_lists(guard_selection_t *gs, entry_guard_t *guard)
{
  if (smartlist_contains(gs->primary_entry_guards, guard)) {
    zub_expect(guard->is_primary);
    smartlist_remove_keeporder(gs->primary_entry_guards, guard);
  } else {
    zub_expect(!guard->is_primary);
  }
  guard->is_primary = 0;
  if (smartlist_contains(gs->confirmed_entry_guards, guard)) {
    zub_expect(guard->confirmed_idx >= 0);
    smartlist_remove_keeporder(gs->confirmed_entry_guards, guard);
  } else {
    zub_expect(guard->confirmed_idx < 0);
  }
  guard->confirmed_idx = -1;
  guard->confirmed_on_date = 0;
}

namespace {

int entry_guard_is_listed(guard_selection_t *gs, const entry_guard_t *guard)
{
  if (gs->type == GS_TYPE_BRIDGE)
    return get_bridge_info_for_guard(guard) != nullptr;
  const node_t *node = node_get_by_id(guard->identity);
  return node && node_is_possible_guard(node);
}

}  // namespace

void sampled_guards_update_from_consensus(guard_selection_t *gs)
{
  zub_require(gs);
  if (live_consensus_is_missing(gs)) {
    log_info(LD_GUARD, "Not updating the sample guard set; we have no live consensus.");
    return;
  }
  log_info(LD_GUARD, "Updating sampled guard status based on received consensus.");
  const int remove_days = get_remove_unlisted_guards_after_days();
  const time_t unlisted_since_slop = (time_t)remove_days * 86400 / 5;
  const time_t now = approx_time();
  int n_changes = 0;

  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
    const int is_listed = entry_guard_is_listed(gs, guard);
    if (is_listed && !guard->currently_listed) {
      ++n_changes;
      guard->currently_listed = 1;
      guard->unlisted_since_date = 0;
      log_info(LD_GUARD, "Sampled guard %s is now listed again.", entry_guard_describe(guard));
    } else if (!is_listed && guard->currently_listed) {
      ++n_changes;
      guard->currently_listed = 0;
      guard->unlisted_since_date = randomize_time(now, unlisted_since_slop);
      log_info(LD_GUARD, "Sampled guard %s is now unlisted.", entry_guard_describe(guard));
    } else if (is_listed) {
      log_debug(LD_GUARD, "Sampled guard %s is still listed.", entry_guard_describe(guard));
    } else {
      log_debug(LD_GUARD, "Sampled guard %s is still unlisted.", entry_guard_describe(guard));
    }
    if (guard->currently_listed && guard->unlisted_since_date) {
      ++n_changes;
      guard->unlisted_since_date = 0;
      log_warn(LD_BUG, "Sampled guard %s was listed, but with unlisted_since_date set. Fixing.",
               entry_guard_describe(guard));
    } else if (!guard->currently_listed && !guard->unlisted_since_date) {
      ++n_changes;
      guard->unlisted_since_date = randomize_time(now, unlisted_since_slop);
      log_warn(LD_BUG,
               "Sampled guard %s was unlisted, but with unlisted_since_date unset. Fixing.",
               entry_guard_describe(guard));
    }
  } SMARTLIST_FOREACH_END(guard);

  const time_t remove_if_unlisted_since = now - (time_t)remove_days * 86400;
  const time_t maybe_remove_if_sampled_before = now - get_guard_lifetime();
  const time_t remove_if_confirmed_before = now - get_guard_confirmed_min_lifetime();

  for (int i = 0; i < smartlist_len(gs->sampled_entry_guards);) {
    auto *guard = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, i));
    int rmv = 0;
    if (!guard->currently_listed && guard->unlisted_since_date < remove_if_unlisted_since) {
      log_info(LD_GUARD, "Removing sampled guard %s: it has been unlisted for over %d days",
               entry_guard_describe(guard), remove_days);
      rmv = 1;
    } else if (guard->sampled_on_date < maybe_remove_if_sampled_before) {
      if (guard->confirmed_idx < 0) {
        rmv = 1;
        log_info(LD_GUARD,
                 "Removing sampled guard %s: it was sampled over %d days ago, but never "
                 "confirmed.",
                 entry_guard_describe(guard), get_guard_lifetime() / 86400);
      } else if (guard->confirmed_on_date < remove_if_confirmed_before) {
        rmv = 1;
        log_info(LD_GUARD,
                 "Removing sampled guard %s: it was sampled over %d days ago, and confirmed "
                 "over %d days ago.",
                 entry_guard_describe(guard), get_guard_lifetime() / 86400,
                 get_guard_confirmed_min_lifetime() / 86400);
      }
    }
    if (!rmv) {
      ++i;
      continue;
    }
    ++n_changes;
    smartlist_del(gs->sampled_entry_guards, i);
    remove_guard_from_lists(gs, guard);
    entry_guard_free(guard);
  }

  if (n_changes) {
    gs->primary_guards_up_to_date = 0;
    entry_guards_update_filtered_sets(gs);
    entry_guards_changed_for_guard_selection(gs);
  }
}

namespace {

int compare_guards_by_confirmed_idx(const void **a_, const void **b_)
{
  const auto *a = static_cast<const entry_guard_t *>(*a_);
  const auto *b = static_cast<const entry_guard_t *>(*b_);
  return a->confirmed_idx < b->confirmed_idx ? -1 : a->confirmed_idx > b->confirmed_idx;
}

}  // namespace

void entry_guards_update_confirmed(guard_selection_t *gs)
{
  smartlist_clear(gs->confirmed_entry_guards);
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard,
                    if (guard->confirmed_idx >= 0)
                        smartlist_add(gs->confirmed_entry_guards, guard));
  smartlist_sort(gs->confirmed_entry_guards, compare_guards_by_confirmed_idx);
  int any_changed = 0;
  SMARTLIST_FOREACH_BEGIN (gs->confirmed_entry_guards, entry_guard_t *, guard) {
    if (guard->confirmed_idx != guard_sl_idx) {
      any_changed = 1;
      guard->confirmed_idx = guard_sl_idx;
    }
  } SMARTLIST_FOREACH_END(guard);
  gs->next_confirmed_idx = smartlist_len(gs->confirmed_entry_guards);
  if (any_changed)
    entry_guards_changed_for_guard_selection(gs);
}

// ---- Freeing ----

void entry_guard_free_(entry_guard_t *guard)
{
  if (!guard)
    return;
  entry_guard_handles_clear(guard);
  zub_free(guard->sampled_by_version);
  zub_free(guard->extra_state_fields);
  zub_free(guard->selection_name);
  zub_free(guard->bridge_addr);
  memwipe(guard, 0xfe, sizeof(*guard));
  zub_free(guard);
}

void guard_selection_free_(guard_selection_t *gs)
{
  if (!gs)
    return;
  zub_free(gs->name);
  if (gs->sampled_entry_guards) {
    SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard, entry_guard_free(guard));
    smartlist_free(gs->sampled_entry_guards);
  }
  smartlist_free(gs->confirmed_entry_guards);
  smartlist_free(gs->primary_entry_guards);
  zub_free(gs);
}

void entry_guards_free_all(void)
{
  curr_guard_context = nullptr;
  if (guard_contexts) {
    SMARTLIST_FOREACH(guard_contexts, guard_selection_t *, gs, guard_selection_free(gs));
    smartlist_free(guard_contexts);
  }
  circuit_build_times_free_timeouts(get_circuit_build_times_mutable());
}

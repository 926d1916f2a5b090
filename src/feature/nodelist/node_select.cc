#include "feature/nodelist/node_select.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "feature/client/entrynodes.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "feature/nodelist/node_select_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/math/fp.h"

bool warned_missing_bandwidth = false;

const char *bandwidth_weight_rule_to_string(bandwidth_weight_rule_t rule)
{
  switch (rule) {
    case NO_WEIGHTING:
      return "no weighting";
    case WEIGHT_FOR_EXIT:
      return "weight as exit";
    case WEIGHT_FOR_MID:
      return "weight as middle node";
    case WEIGHT_FOR_GUARD:
      return "weight as guard";
    case WEIGHT_FOR_DIR:
      return "weight as directory";
  }
  return "unknown rule";
}

void node_weights_for_rule(bandwidth_weight_rule_t rule, node_weights_t *out)
{
  const double scale = networkstatus_get_weight_scale_param(nullptr);
  auto w = [](const char *name) -> double {
    return networkstatus_get_bw_weight(nullptr, name, -1);
  };
  node_weights_t r;
  switch (rule) {
    case WEIGHT_FOR_GUARD:
      r = {w("Wgg"), w("Wgm"), 0, w("Wgd"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_MID:
      r = {w("Wmg"), w("Wmm"), w("Wme"), w("Wmd"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_EXIT:
      r = {w("Weg"), w("Wem"), w("Wee"), w("Wed"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_DIR:
      r = {w("Wbg"), w("Wbm"), w("Wbe"), w("Wbd"), scale, scale, scale, scale};
      break;
    case NO_WEIGHTING:
      r = {scale, scale, scale, scale, scale, scale, scale, scale};
      break;
    default:
      zub_require_unreached();
  }
  double *all[] = {&r.wg, &r.wm, &r.we, &r.wd, &r.wgb, &r.wmb, &r.web, &r.wdb};
  bool negative = false;
  for (double *v : all)
    negative |= *v < 0;
  if (negative) {
    log_debug(LD_CIRC, "Got negative bandwidth weights. Defaulting to naive selection algorithm.");
    for (double *v : all)
      *v = scale;
  }
  for (double *v : all)
    *v /= scale;
  *out = r;
}

void scale_array_elements_to_u64(uint64_t *entries_out, const double *entries_in, int n_entries,
                                 uint64_t *total_out)
{
  double total = 0;
  for (int i = 0; i < n_entries; ++i)
    total += entries_in[i];
  // A quarter of the range leaves room for rounding up in every entry.
  const double scale_factor = total > 0 ? static_cast<double>(INT64_MAX) / total / 4 : 0;
  uint64_t sum = 0;
  for (int i = 0; i < n_entries; ++i) {
    entries_out[i] = static_cast<uint64_t>(zub_llround(entries_in[i] * scale_factor));
    sum += entries_out[i];
  }
  if (total_out)
    *total_out = sum;
}

int choose_array_element_by_weight(const uint64_t *entries, int n_entries)
{
  if (n_entries < 1)
    return -1;
  uint64_t total = 0;
  for (int i = 0; i < n_entries; ++i) {
    // Also catches a wrap past 2^64, which would otherwise look small.
    zub_require(entries[i] < static_cast<uint64_t>(INT64_MAX) - total);
    total += entries[i];
  }
  if (total == 0)
    return crypto_rand_int(static_cast<unsigned>(n_entries));
  const uint64_t rand_val = crypto_rand_uint64(total);
  return select_array_member_cumulative_timei(entries, n_entries, total, rand_val);
}

// A consensus entry's bandwidth in bytes per second, kept within int32.
static double rs_bandwidth_bytes(const routerstatus_t *rs)
{
  if (!rs->has_bandwidth) {
    if (!warned_missing_bandwidth) {
      warned_missing_bandwidth = true;
      log_warn(LD_BUG, "Consensus is missing some bandwidths. Using a naive router selection "
                       "algorithm");
    }
    return 30000;
  }
  if (rs->bandwidth_kb > INT32_MAX / 1000)
    return INT32_MAX;
  return rs->bandwidth_kb * 1000.0;
}

int compute_weighted_bandwidths(const smartlist_t *sl, bandwidth_weight_rule_t rule,
                                double **bandwidths_out, double *total_bandwidth_out)
{
  zub_require(sl);
  zub_require(rule >= NO_WEIGHTING && rule <= WEIGHT_FOR_DIR);
  *bandwidths_out = nullptr;
  if (total_bandwidth_out)
    *total_bandwidth_out = 0;
  const int n = smartlist_len(sl);
  if (n == 0) {
    log_info(LD_CIRC, "Empty routerlist passed in to consensus weight node selection for rule %s",
             bandwidth_weight_rule_to_string(rule));
    return -1;
  }
  node_weights_t w;
  node_weights_for_rule(rule, &w);

  auto *bandwidths = static_cast<double *>(zub_calloc(n, sizeof(double)));
  double total = 0;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(sl), const node_t *, node) {
    const bool is_exit = node->is_exit && !node->is_bad_exit;
    const bool is_guard = node->is_possible_guard;
    const bool is_dir = node_is_dir(node);
    double this_bw;
    if (node->rs) {
      this_bw = rs_bandwidth_bytes(node->rs);
    } else if (node->ri) {
      // A bridge: its own claim, kept within bounds so it can neither hide
      // nor attract all the traffic.
      const uint32_t claimed = std::min(node->ri->bandwidthcapacity, node->ri->bandwidthrate);
      this_bw = std::clamp<uint32_t>(claimed, 20000, 100000);
    } else {
      continue;
    }

    double weight, weight_without_guard_flag = 0;
    if (is_guard && is_exit) {
      weight = is_dir ? w.wdb * w.wd : w.wd;
      weight_without_guard_flag = is_dir ? w.web * w.we : w.we;
    } else if (is_guard) {
      weight = is_dir ? w.wgb * w.wg : w.wg;
      weight_without_guard_flag = is_dir ? w.wmb * w.wm : w.wm;
    } else if (is_exit) {
      weight = is_dir ? w.web * w.we : w.we;
    } else {
      weight = is_dir ? w.wmb * w.wm : w.wm;
    }
    weight = std::max(weight, 0.0);
    weight_without_guard_flag = std::max(weight_without_guard_flag, 0.0);

    double value;
    if (node->rs && node->rs->has_guardfraction && rule != WEIGHT_FOR_GUARD) {
      // Only the share of its time the relay really served as a guard is
      // weighted as a guard.
      zub_require(node->rs->is_possible_guard);
      guardfraction_bandwidth_t gf;
      nodelist_hooks()->guard_get_guardfraction_bandwidth(&gf, static_cast<int>(this_bw),
                                        node->rs->guardfraction_percentage);
      value = gf.guard_bw * weight + gf.non_guard_bw * weight_without_guard_flag;
      log_debug(LD_GENERAL, "%s: Guardfraction weight %f instead of %f (%s)", node->rs->nickname,
                value, this_bw * weight, bandwidth_weight_rule_to_string(rule));
    } else {
      value = this_bw * weight;
    }
    bandwidths[node_sl_idx] = value;
    total += value;
  }
  SMARTLIST_FOREACH_END(node);

  log_debug(LD_CIRC,
            "Generated weighted bandwidths for rule %s based on weights Wg=%f Wm=%f We=%f "
            "Wd=%f with total bw %f",
            bandwidth_weight_rule_to_string(rule), w.wg, w.wm, w.we, w.wd, total);
  *bandwidths_out = bandwidths;
  if (total_bandwidth_out)
    *total_bandwidth_out = total;
  return 0;
}

const node_t *smartlist_choose_node_by_bandwidth_weights(const smartlist_t *sl,
                                                         bandwidth_weight_rule_t rule)
{
  double *bandwidths_dbl = nullptr;
  if (compute_weighted_bandwidths(sl, rule, &bandwidths_dbl, nullptr) < 0)
    return nullptr;
  const int n = smartlist_len(sl);
  auto *bandwidths_u64 = static_cast<uint64_t *>(zub_calloc(n, sizeof(uint64_t)));
  scale_array_elements_to_u64(bandwidths_u64, bandwidths_dbl, n, nullptr);
  const int idx = choose_array_element_by_weight(bandwidths_u64, n);
  zub_free(bandwidths_dbl);
  zub_free(bandwidths_u64);
  return idx < 0 ? nullptr : static_cast<const node_t *>(smartlist_get(sl, idx));
}

const node_t *node_sl_choose_by_bandwidth(const smartlist_t *sl, bandwidth_weight_rule_t rule)
{
  return smartlist_choose_node_by_bandwidth_weights(sl, rule);
}

double frac_nodes_with_descriptors(const smartlist_t *sl, bandwidth_weight_rule_t rule,
                                   int for_direct_conn)
{
  const int n = smartlist_len(sl);
  if (n == 0)
    return 0.0;
  double *bandwidths = nullptr;
  double total = 0;
  if (compute_weighted_bandwidths(sl, rule, &bandwidths, &total) < 0 || total <= 0) {
    zub_free(bandwidths);
    int n_with_descs = 0;
    SMARTLIST_FOREACH(const_cast<smartlist_t *>(sl), const node_t *, node,
                      n_with_descs += node_has_preferred_descriptor(node, for_direct_conn) != 0);
    return static_cast<double>(n_with_descs) / n;
  }
  double present = 0;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(sl), const node_t *, node) {
    if (node_has_preferred_descriptor(node, for_direct_conn))
      present += bandwidths[node_sl_idx];
  }
  SMARTLIST_FOREACH_END(node);
  zub_free(bandwidths);
  return present / total;
}

const node_t *router_choose_random_node(smartlist_t *excludedsmartlist, routerset_t *excludedset,
                                        router_crn_flags_t flags)
{
  const bool need_uptime = flags & CRN_NEED_UPTIME;
  const bool need_capacity = flags & CRN_NEED_CAPACITY;
  const bool need_guard = flags & CRN_NEED_GUARD;
  const bool weight_for_exit = flags & CRN_WEIGHT_AS_EXIT;
  const bool need_desc = flags & CRN_NEED_DESC;
  const bool pref_addr = flags & CRN_PREF_ADDR;
  const bool direct_conn = flags & CRN_DIRECT_CONN;
  const bool rendezvous_v3 = flags & CRN_RENDEZVOUS_V3;
  zub_require(!(weight_for_exit && need_guard));
  const bandwidth_weight_rule_t rule = weight_for_exit ? WEIGHT_FOR_EXIT
                                       : need_guard    ? WEIGHT_FOR_GUARD
                                                       : WEIGHT_FOR_MID;

  smartlist_t *excludednodes = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    if (node_allows_single_hop_exits(node) ||
        (rendezvous_v3 && !node_supports_v3_rendezvous_point(node)))
      smartlist_add(excludednodes, const_cast<node_t *>(node));
  }
  SMARTLIST_FOREACH_END(node);

  // Never ourselves nor our family, even before our descriptor is listed.
  if (const routerinfo_t *r = nodelist_hooks()->router_get_my_routerinfo()) {
    node_t unlisted{};
    const node_t *me = node_get_by_id(r->cache_info.identity_digest);
    if (!me) {
      unlisted.ri = const_cast<routerinfo_t *>(r);
      memcpy(unlisted.identity, r->cache_info.identity_digest, DIGEST_LEN);
      me = &unlisted;
    }
    nodelist_add_node_and_family(excludednodes, me);
  }

  smartlist_t *sl = smartlist_new();
  router_add_running_nodes_to_smartlist(sl, need_uptime, need_capacity, need_guard, need_desc,
                                        pref_addr, direct_conn);
  log_debug(LD_CIRC, "We found %d running nodes.", smartlist_len(sl));

  smartlist_subtract(sl, excludednodes);
  log_debug(LD_CIRC, "We removed %d excludednodes, leaving %d nodes.", smartlist_len(excludednodes),
            smartlist_len(sl));
  if (excludedsmartlist) {
    smartlist_subtract(sl, excludedsmartlist);
    log_debug(LD_CIRC, "We removed %d excludedsmartlist, leaving %d nodes.",
              smartlist_len(excludedsmartlist), smartlist_len(sl));
  }
  if (excludedset) {
    routerset_subtract_nodes(sl, excludedset);
    log_debug(LD_CIRC, "We removed excludedset, leaving %d nodes.", smartlist_len(sl));
  }

  const node_t *choice = node_sl_choose_by_bandwidth(sl, rule);
  smartlist_free(sl);
  smartlist_free(excludednodes);

  if (!choice && (need_uptime || need_capacity || need_guard || pref_addr)) {
    log_info(LD_CIRC,
             "We couldn't find any live%s%s%s routers; falling back to list of all routers.",
             need_capacity ? ", fast" : "", need_uptime ? ", stable" : "",
             need_guard ? ", guard" : "");
    // The relaxed call gives the warning when it finds nothing either.
    return router_choose_random_node(
        excludedsmartlist, excludedset,
        flags & ~(CRN_NEED_UPTIME | CRN_NEED_CAPACITY | CRN_NEED_GUARD | CRN_PREF_ADDR));
  }
  if (!choice)
    log_warn(LD_CIRC, "No available nodes when trying to choose node. Failing.");
  return choice;
}

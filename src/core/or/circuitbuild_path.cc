// Choosing the path of a circuit built here: how many hops its purpose
// needs, the exit (for the streams waiting and the ports predicted), the
// middle hops (apart from each other's families, or from the pinned
// layers of onion-service circuits), the entry (a guard, or a relay able
// to be one), and the hop ring they go into. Then the first hop's channel
// is asked for, and building goes on hop by hop in circuitbuild.cc.

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitbuild_path_internal.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/stream_isolation.h"
#include "feature/control/control_events.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuitbuild_path_hooks_t hooks;

constexpr int kDefaultRouteLen = 3;
// A stream served by this many building or open circuits needs no more.
constexpr int kMinCircuitsHandlingStream = 2;
// Beyond this many nodes a pinned layer is drawn by bandwidth.
constexpr int kMaxSaneRestrictedNodes = 20;
constexpr int kCircWindowStart = 1000;

router_crn_flags_t state_needs(const cpath_build_state_t *state)
{
  router_crn_flags_t flags = router_crn_flags_t(0);
  if (state->need_uptime)
    flags = flags | CRN_NEED_UPTIME;
  if (state->need_capacity)
    flags = flags | CRN_NEED_CAPACITY;
  return flags;
}

bool set_is_given(const routerset_t *set)
{
  return !routerset_is_empty(set);
}

// Whether a pending client stream still waits for an exit to be chosen
// for it.
int ap_stream_wants_exit_attention(connection_t *conn)
{
  if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CIRCUIT_WAIT ||
      conn->marked_for_close)
    return 0;
  entry_connection_t *entry = TO_ENTRY_CONN(conn);
  if (entry->want_onehop || entry->use_begindir || entry->chosen_exit_name ||
      connection_edge_is_rendezvous_stream(ENTRY_TO_EDGE_CONN(entry)))
    return 0;
  return !circuit_stream_is_being_handled(entry, 0, kMinCircuitsHandlingStream);
}

const node_t *choose_good_exit_server_general(router_crn_flags_t flags)
{
  const or_options_t *options = get_options();
  const int need_uptime = (flags & CRN_NEED_UPTIME) != 0;
  const int need_capacity = (flags & CRN_NEED_CAPACITY) != 0;
  const int direct_conn = (flags & CRN_DIRECT_CONN) != 0;

  smartlist_t *carray = get_connection_array();
  int n_pending = 0;
  SMARTLIST_FOREACH(carray, connection_t *, conn, n_pending += ap_stream_wants_exit_attention(conn));

  const smartlist_t *nodes = nodelist_get_list();
  const int n_nodes = smartlist_len(nodes);
  // -1: unusable; else how many pending streams the node could serve.
  int *n_supported = static_cast<int *>(zub_malloc_zero_(sizeof(int) * (n_nodes ? n_nodes : 1)));
  int best_support = -1, n_best_support = 0;
  for (int i = 0; i < n_nodes; ++i) {
    const node_t *node = static_cast<const node_t *>(smartlist_get(nodes, i));
    n_supported[i] = -1;
    if (node_is_me(node) || !node_has_preferred_descriptor(node, direct_conn))
      continue;
    if (!node->is_running || node->is_bad_exit)
      continue;
    if (node_get_purpose(node) != ROUTER_PURPOSE_GENERAL)
      continue;
    if (routerset_contains_node(options->ExcludeExitNodesUnion_, node))
      continue;
    if (set_is_given(options->ExitNodes) && !routerset_contains_node(options->ExitNodes, node))
      continue;
    if (node_is_unreliable(node, need_uptime, need_capacity, 0) || !node->is_valid)
      continue;
    // A relay that lets one-hop circuits exit is not to be trusted with ours.
    if (node_allows_single_hop_exits(node) || node_exit_policy_rejects_all(node))
      continue;
    n_supported[i] = 0;
    SMARTLIST_FOREACH_BEGIN (carray, connection_t *, conn) {
      if (ap_stream_wants_exit_attention(conn) &&
          connection_ap_can_use_exit(TO_ENTRY_CONN(conn), node))
        ++n_supported[i];
    } SMARTLIST_FOREACH_END(conn);
    // With streams waiting, a node that serves none of them does not compete.
    if (n_pending > 0 && n_supported[i] == 0)
      continue;
    if (n_supported[i] > best_support) {
      best_support = n_supported[i];
      n_best_support = 1;
    } else if (n_supported[i] == best_support) {
      ++n_best_support;
    }
  }
  log_info(LD_CIRC, "Found %d servers that might support %d/%d pending connections.",
           n_best_support, best_support >= 0 ? best_support : 0, n_pending);

  const node_t *selected = nullptr;
  smartlist_t *supporting = smartlist_new();
  if (best_support > 0) {
    for (int i = 0; i < n_nodes; ++i)
      if (n_supported[i] == best_support)
        smartlist_add(supporting, smartlist_get(nodes, i));
    selected = node_sl_choose_by_bandwidth(supporting, WEIGHT_FOR_EXIT);
  } else {
    if (best_support == -1) {
      if (need_uptime || need_capacity) {
        log_info(LD_CIRC,
                 "We couldn't find any live%s%s routers; falling back to list of all routers.",
                 need_capacity ? ", fast" : "", need_uptime ? ", stable" : "");
        zub_free(n_supported);
        smartlist_free(supporting);
        return choose_good_exit_server_general(flags & ~(CRN_NEED_UPTIME | CRN_NEED_CAPACITY));
      }
      log_notice(LD_CIRC,
                 "All routers are down or won't exit%s -- choosing a doomed exit at random.",
                 set_is_given(options->ExcludeExitNodesUnion_) ? " or are Excluded" : "");
    }
    smartlist_t *needed_ports = hooks.rep_hist_get_predicted_ports(approx_time());
    if (!needed_ports)
      needed_ports = smartlist_new();
    circuit_remove_handled_ports(needed_ports);
    for (int attempt = 0; attempt < 2 && !selected; ++attempt) {
      for (int i = 0; i < n_nodes; ++i) {
        const node_t *node = static_cast<const node_t *>(smartlist_get(nodes, i));
        if (n_supported[i] != -1 && (attempt || node_handles_some_port(node, needed_ports)))
          smartlist_add(supporting, const_cast<node_t *>(node));
      }
      selected = node_sl_choose_by_bandwidth(supporting, WEIGHT_FOR_EXIT);
      smartlist_clear(supporting);
      // No usable exit serves what is left of the predictions: stop
      // predicting it.
      if (!selected && attempt == 0 && smartlist_len(needed_ports))
        hooks.rep_hist_remove_predicted_ports(needed_ports);
    }
    SMARTLIST_FOREACH(needed_ports, uint16_t *, p, zub_free(p));
    smartlist_free(needed_ports);
  }
  smartlist_free(supporting);
  zub_free(n_supported);

  if (selected) {
    log_info(LD_CIRC, "Chose exit server '%s'", node_describe(selected));
  } else if (set_is_given(options->ExitNodes)) {
    log_warn(LD_CIRC, "No exits in ExitNodes%s seem to be running: can't choose an exit.",
             set_is_given(options->ExcludeExitNodesUnion_)
                 ? ", except possibly those excluded by your configuration, "
                 : "");
  }
  return selected;
}

}  // namespace

const node_t *choose_good_exit_server(origin_circuit_t *circ, router_crn_flags_t flags,
                                      int is_internal)
{
  const or_options_t *options = get_options();
  const uint8_t purpose = circ->base_.purpose;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
    case CIRCUIT_PURPOSE_HS_VANGUARDS:
      if (zub_bug_if(!is_internal))
        return choose_good_exit_server_general(flags);
      return router_choose_random_node(nullptr, options->ExcludeNodes, flags);
    case CIRCUIT_PURPOSE_C_GENERAL:
      if (is_internal)
        return router_choose_random_node(nullptr, options->ExcludeNodes, flags);
      return choose_good_exit_server_general(flags);
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND: {
      const node_t *rp = router_choose_random_node(nullptr, options->ExcludeNodes, flags);
      if (rp)
        log_info(LD_CIRC, "Picked new RP: %s", safe_str_client(node_describe(rp)));
      return rp;
    }
    default:
      log_warn(LD_BUG, "Unhandled purpose %d", purpose);
      zub_unreachable_once();
      return nullptr;
  }
}

int count_acceptable_nodes(const smartlist_t *nodes)
{
  int n = 0;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodes), const node_t *, node) {
    if (node->is_running && node->is_valid && node_has_any_descriptor(node) &&
        node_has_curve25519_onion_key(node))
      ++n;
  } SMARTLIST_FOREACH_END(node);
  return n;
}

namespace {

// The route length, or -1 when the node list is too short for it.
int new_route_len(uint8_t purpose, extend_info_t *exit_ei, const smartlist_t *nodes)
{
  const int routelen = route_len_for_purpose(purpose, exit_ei);
  const int n_acceptable = count_acceptable_nodes(nodes);
  log_debug(LD_CIRC, "Chosen route length %d (%d/%d routers suitable).", routelen, n_acceptable,
            smartlist_len(nodes));
  if (n_acceptable < routelen) {
    log_info(LD_CIRC, "Not enough acceptable routers (%d/%d). Discarding this circuit.",
             n_acceptable, routelen);
    return -1;
  }
  return routelen;
}

int onion_pick_cpath_exit(origin_circuit_t *circ, extend_info_t *exit_ei, int is_hs_v3_rp_circuit)
{
  cpath_build_state_t *state = circ->build_state;
  if (state->onehop_tunnel) {
    log_debug(LD_CIRC, "Launching a one-hop circuit for dir tunnel%s.",
              rend_allow_non_anonymous_connection(get_options())
                  ? ", or intro or rendezvous connection"
                  : "");
    state->desired_path_len = 1;
  } else {
    const int r = new_route_len(circ->base_.purpose, exit_ei, nodelist_get_list());
    if (r < 1)
      return -1;
    state->desired_path_len = r;
  }

  if (exit_ei) {
    warn_if_last_router_excluded(circ, exit_ei);
    log_info(LD_CIRC, "Using requested exit node '%s'", extend_info_describe(exit_ei));
    state->chosen_exit = extend_info_dup(exit_ei);
    return 0;
  }
  router_crn_flags_t flags = CRN_NEED_DESC | state_needs(state);
  if (is_hs_v3_rp_circuit)
    flags = flags | CRN_RENDEZVOUS_V3;
  if (state->onehop_tunnel)
    flags = flags | CRN_DIRECT_CONN;
  const node_t *node = choose_good_exit_server(circ, flags, state->is_internal);
  if (!node) {
    log_warn(LD_CIRC, "Failed to choose an exit server");
    return -1;
  }
  extend_info_t *info = extend_info_from_node(node, state->onehop_tunnel);
  if (zub_bug_if(!info))
    return -1;
  state->chosen_exit = info;
  return 0;
}

bool middle_node_must_be_pinned(const or_options_t *options, uint8_t purpose, int cur_len)
{
  if (!circuit_purpose_is_hidden_service(purpose))
    return false;
  return (cur_len == 1 && options->HSLayer2Nodes) || (cur_len == 2 && options->HSLayer3Nodes);
}

// The nodes a middle hop must not be: with vanguards the chosen ones
// themselves (from the fifth hop on, the guard may come again), otherwise
// they and their families.
smartlist_t *build_middle_exclude_list(uint8_t purpose, cpath_build_state_t *state,
                                       crypt_path_t *head, int cur_len)
{
  smartlist_t *excluded = smartlist_new();
  const bool vanguards = circuit_should_use_vanguards(purpose);
  auto add = [&](const node_t *node) {
    if (vanguards)
      smartlist_add(excluded, const_cast<node_t *>(node));
    else
      nodelist_add_node_and_family(excluded, node);
  };
  if (const node_t *exit = build_state_get_exit_node(state))
    add(exit);
  if (vanguards && cur_len == kDefaultRouteLen + 1) {
    head = head->next;
    --cur_len;
  }
  crypt_path_t *hop = head;
  for (int i = 0; hop && i < cur_len; ++i, hop = hop->next) {
    const node_t *node =
        node_get_by_id(reinterpret_cast<const char *>(hop->extend_info->identity_digest));
    if (node)
      add(node);
  }
  return excluded;
}

}  // namespace

const node_t *choose_good_middle_server(uint8_t purpose, cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len)
{
  zub_require(CIRCUIT_PURPOSE_MIN_ <= purpose && purpose <= CIRCUIT_PURPOSE_MAX_);
  const or_options_t *options = get_options();
  log_debug(LD_CIRC, "Contemplating intermediate hop #%d: random choice.", cur_len + 1);
  smartlist_t *excluded = build_middle_exclude_list(purpose, state, head, cur_len);
  const router_crn_flags_t flags = CRN_NEED_DESC | state_needs(state);
  const node_t *choice;
  if (middle_node_must_be_pinned(options, purpose, cur_len)) {
    log_debug(LD_GENERAL, "Picking a sticky node (cur_len = %d)", cur_len);
    choice = pick_vanguard_middle_node(options, flags, cur_len, excluded);
  } else {
    choice = router_choose_random_node(excluded, options->ExcludeNodes, flags);
  }
  smartlist_free(excluded);
  return choice;
}

namespace {

int circuit_cpath_supports_ntor(const origin_circuit_t *circ)
{
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return 1;
  do {
    if (!hop->extend_info || !extend_info_supports_ntor(hop->extend_info))
      return 0;
    hop = hop->next;
  } while (hop != circ->cpath);
  return 1;
}

// 1 when the path is complete, 0 when a hop was added, -1 when none could be.
int onion_extend_cpath(origin_circuit_t *circ)
{
  cpath_build_state_t *state = circ->build_state;
  const uint8_t purpose = circ->base_.purpose;
  const int cur_len = circuit_get_cpath_len(circ);
  if (cur_len >= state->desired_path_len) {
    log_debug(LD_CIRC, "Path is complete: %d steps long", state->desired_path_len);
    return 1;
  }
  log_debug(LD_CIRC, "Path is %d long; we want %d", cur_len, state->desired_path_len);

  extend_info_t *info = nullptr;
  if (cur_len == state->desired_path_len - 1) {
    info = extend_info_dup(state->chosen_exit);
  } else if (cur_len == 0) {
    const node_t *r = choose_good_entry_server(purpose, state, &circ->guard_state);
    if (r) {
      // A client may use the entry's IPv6 address; a relay uses its
      // primary one, which it always has.
      const int client = !server_mode(get_options());
      info = extend_info_from_node(r, client);
      zub_expect(info || client);
    }
  } else {
    const node_t *r = choose_good_middle_server(purpose, state, circ->cpath, cur_len);
    if (r)
      info = extend_info_from_node(r, 0);
  }
  if (!info) {
    log_warn(LD_CIRC, "Failed to find node for hop #%d of our path. Discarding this circuit.",
             cur_len + 1);
    return -1;
  }
  log_debug(LD_CIRC, "Chose router %s for hop #%d (exit is %s)", extend_info_describe(info),
            cur_len + 1, build_state_get_exit_nickname(state));
  onion_append_hop(&circ->cpath, info);
  extend_info_free(info);
  return 0;
}

}  // namespace

// ---- Hooks

circuitbuild_path_hooks_t *circuitbuild_path_hooks(void)
{
  return &hooks;
}

void circuitbuild_path_hooks_reset(void)
{
  hooks = circuitbuild_path_hooks_t{};
}

// ---- Internal steps

const node_t *pick_restricted_middle_node(router_crn_flags_t flags, const routerset_t *pick_from,
                                          const routerset_t *exclude_set,
                                          const smartlist_t *exclude_list, int position_hint)
{
  smartlist_t *live = smartlist_new();
  router_add_running_nodes_to_smartlist(
      live, (flags & CRN_NEED_UPTIME) != 0, (flags & CRN_NEED_CAPACITY) != 0,
      (flags & CRN_NEED_GUARD) != 0, (flags & CRN_NEED_DESC) != 0, (flags & CRN_PREF_ADDR) != 0,
      (flags & CRN_DIRECT_CONN) != 0);
  smartlist_t *allowed = smartlist_new();
  SMARTLIST_FOREACH(live, node_t *, node,
                    if (routerset_contains_node(pick_from, node)) smartlist_add(allowed, node));
  smartlist_free(live);
  routerset_subtract_nodes(allowed, exclude_set);
  if (exclude_list)
    SMARTLIST_FOREACH(const_cast<smartlist_t *>(exclude_list), node_t *, node,
                      smartlist_remove(allowed, node));

  const node_t *chosen;
  if (smartlist_len(allowed) <= kMaxSaneRestrictedNodes) {
    chosen = static_cast<const node_t *>(smartlist_choose(allowed));
  } else {
    static ratelim_t pinned_notice_limit = RATELIM_INIT(24 * 3600);
    log_fn_ratelim(&pinned_notice_limit, LOG_NOTICE, LD_CIRC,
                   "Your _HSLayer%dNodes setting has resulted in %d total nodes. This is a lot "
                   "of nodes. You may want to consider using a Zub controller to select and "
                   "update a smaller set of nodes instead.",
                   position_hint, smartlist_len(allowed));
    // The layer is the user's choice: its nodes are not weighed by position.
    chosen = node_sl_choose_by_bandwidth(allowed, NO_WEIGHTING);
  }
  smartlist_free(allowed);
  if (!chosen) {
    static ratelim_t pinned_warning_limit = RATELIM_INIT(300);
    log_fn_ratelim(&pinned_warning_limit, LOG_WARN, LD_CIRC,
                   "Could not find a node that matches the configured _HSLayer%dNodes set",
                   position_hint);
  }
  return chosen;
}

const node_t *pick_vanguard_middle_node(const or_options_t *options, router_crn_flags_t flags,
                                        int cur_len, const smartlist_t *excluded)
{
  const routerset_t *layer = nullptr;
  if (cur_len == 1)
    layer = options->HSLayer2Nodes;
  else if (cur_len == 2)
    layer = options->HSLayer3Nodes;
  if (zub_bug_if(!layer))
    return nullptr;
  return pick_restricted_middle_node(flags, layer, options->ExcludeNodes, excluded, cur_len + 1);
}

int node_handles_some_port(const node_t *node, const smartlist_t *needed_ports)
{
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(needed_ports), const uint16_t *, port) {
    const addr_policy_result_t r = compare_zub_addr_to_node_policy(nullptr, *port, node);
    if (r != ADDR_POLICY_REJECTED && r != ADDR_POLICY_PROBABLY_REJECTED)
      return 1;
  } SMARTLIST_FOREACH_END(port);
  return 0;
}

int onion_populate_cpath(origin_circuit_t *circ)
{
  int r = 0;
  while (r == 0) {
    r = onion_extend_cpath(circ);
    if (r < 0) {
      log_info(LD_CIRC, "Generating cpath hop failed.");
      return -1;
    }
  }
  // Onion-service introductions and rendezvous may have only TAP keys.
  if (circuit_can_use_tap(circ))
    return 0;
  // Bootstrapping through a fallback, an authority or a bridge whose
  // descriptor is not known yet: its first handshake is CREATE_FAST.
  if (circuit_get_cpath_len(circ) == 1) {
    const node_t *node =
        node_get_by_id(reinterpret_cast<const char *>(circ->cpath->extend_info->identity_digest));
    if (!node || !node_has_preferred_descriptor(node, 1))
      return 0;
  }
  if (zub_bug_if(!circuit_cpath_supports_ntor(circ)))
    return -1;
  return 0;
}

// ---- The public steps

origin_circuit_t *origin_circuit_init(uint8_t purpose, int flags)
{
  origin_circuit_t *circ = origin_circuit_new();
  circuit_set_state(&circ->base_, CIRCUIT_STATE_CHAN_WAIT);
  circ->build_state = zub_new_zero<cpath_build_state_t>();
  circ->build_state->onehop_tunnel = (flags & CIRCLAUNCH_ONEHOP_TUNNEL) != 0;
  circ->build_state->need_uptime = (flags & CIRCLAUNCH_NEED_UPTIME) != 0;
  circ->build_state->need_capacity = (flags & CIRCLAUNCH_NEED_CAPACITY) != 0;
  circ->build_state->is_internal = (flags & CIRCLAUNCH_IS_INTERNAL) != 0;
  circ->base_.purpose = purpose;
  return circ;
}

circuit_guard_state_t *origin_circuit_get_guard_state(origin_circuit_t *circ)
{
  return circ->guard_state;
}

origin_circuit_t *circuit_establish_circuit(uint8_t purpose, extend_info_t *exit_ei, int flags)
{
  origin_circuit_t *circ = origin_circuit_init(purpose, flags);
  if (onion_pick_cpath_exit(circ, exit_ei, (flags & CIRCLAUNCH_IS_V3_RP) != 0) < 0 ||
      onion_populate_cpath(circ) < 0) {
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOPATH);
    return nullptr;
  }
  control_event_circuit_status(circ, CIRC_EVENT_LAUNCHED, 0);
  const int err_reason = hooks.circuit_handle_first_hop(circ);
  if (err_reason < 0) {
    circuit_mark_for_close(&circ->base_, -err_reason);
    return nullptr;
  }
  return circ;
}

int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei)
{
  if (circuit_should_use_vanguards(purpose)) {
    // One hop more keeps the hop after the vanguards from being linked to
    // the service or client.
    if (purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND || purpose == CIRCUIT_PURPOSE_S_HSDIR_POST ||
        purpose == CIRCUIT_PURPOSE_HS_VANGUARDS || purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO)
      return kDefaultRouteLen + 1;
    // Without third-layer vanguards the extra middle hop is not needed.
    const or_options_t *options = get_options();
    if (options->HSLayer2Nodes && !options->HSLayer3Nodes)
      return kDefaultRouteLen + 1;
    if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND || purpose == CIRCUIT_PURPOSE_C_HSDIR_GET ||
        purpose == CIRCUIT_PURPOSE_C_INTRODUCING)
      return kDefaultRouteLen + 2;
  }
  if (!exit_ei)
    return kDefaultRouteLen;
  switch (purpose) {
    // We chose these exits ourselves.
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_TESTING:
      return kDefaultRouteLen;
    // Someone else may have chosen these; a hop more protects us.
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      return kDefaultRouteLen + 1;
    default:
      zub_unreachable();
      log_warn(LD_BUG, "Unhandled purpose %d with a chosen exit; assuming routelen %d.", purpose,
               kDefaultRouteLen + 1);
      return kDefaultRouteLen + 1;
  }
}

const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state,
                                       circuit_guard_state_t **guard_state_out)
{
  const or_options_t *options = get_options();
  zub_expect(state);
  if (state && options->UseEntryGuards &&
      (purpose != CIRCUIT_PURPOSE_TESTING || options->BridgeRelay)) {
    zub_require(guard_state_out);
    return hooks.guards_choose_guard(state, purpose, guard_state_out);
  }
  smartlist_t *excluded = smartlist_new();
  router_crn_flags_t flags = CRN_NEED_GUARD | CRN_NEED_DESC | CRN_PREF_ADDR | CRN_DIRECT_CONN;
  if (state) {
    if (const node_t *exit = build_state_get_exit_node(state))
      nodelist_add_node_and_family(excluded, exit);
    flags = flags | state_needs(state);
  }
  const node_t *choice = router_choose_random_node(excluded, options->ExcludeNodes, flags);
  smartlist_free(excluded);
  return choice;
}

int onion_append_hop(crypt_path_t **head_ptr, extend_info_t *choice)
{
  auto *hop = zub_new_zero<crypt_path_t>();
  onion_append_to_cpath(head_ptr, hop);
  hop->magic = CRYPT_PATH_MAGIC;
  hop->state = CPATH_STATE_CLOSED;
  hop->extend_info = extend_info_dup(choice);
  hop->package_window = circuit_initial_package_window();
  hop->deliver_window = kCircWindowStart;
  return 0;
}

void onion_append_to_cpath(crypt_path_t **head_ptr, crypt_path_t *new_hop)
{
  if (*head_ptr) {
    new_hop->next = *head_ptr;
    new_hop->prev = (*head_ptr)->prev;
    (*head_ptr)->prev->next = new_hop;
    (*head_ptr)->prev = new_hop;
  } else {
    *head_ptr = new_hop;
    new_hop->prev = new_hop->next = new_hop;
  }
}

int circuit_append_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei)
{
  zub_require(exit_ei);
  zub_require(circ);
  cpath_build_state_t *state = circ->build_state;
  zub_require(state);
  extend_info_free(state->chosen_exit);
  state->chosen_exit = extend_info_dup(exit_ei);
  ++state->desired_path_len;
  onion_append_hop(&circ->cpath, exit_ei);
  return 0;
}

const node_t *build_state_get_exit_node(cpath_build_state_t *state)
{
  if (!state || !state->chosen_exit)
    return nullptr;
  return node_get_by_id(reinterpret_cast<const char *>(state->chosen_exit->identity_digest));
}

const uint8_t *build_state_get_exit_rsa_id(cpath_build_state_t *state)
{
  if (!state || !state->chosen_exit)
    return nullptr;
  return state->chosen_exit->identity_digest;
}

const char *build_state_get_exit_nickname(cpath_build_state_t *state)
{
  if (!state || !state->chosen_exit)
    return nullptr;
  return state->chosen_exit->nickname;
}

void warn_if_last_router_excluded(origin_circuit_t *circ, const extend_info_t *exit_ei)
{
  const or_options_t *options = get_options();
  const uint8_t purpose = circ->base_.purpose;
  if (circ->build_state->onehop_tunnel)
    return;
  const routerset_t *rs = nullptr;
  const char *description = nullptr;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
      if (circ->build_state->is_internal)
        return;
      description = "requested exit node";
      rs = options->ExcludeExitNodesUnion_;
      break;
    case CIRCUIT_PURPOSE_CONTROLLER:
      description = "controller-selected circuit target";
      rs = options->ExcludeExitNodesUnion_;
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY:
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
      description = "chosen rendezvous point";
      rs = options->ExcludeNodes;
      break;
    // Introduction points, service rendezvous and tests pick their own.
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
    case CIRCUIT_PURPOSE_S_REND_JOINED:
    case CIRCUIT_PURPOSE_TESTING:
      return;
    default:
      log_warn(LD_BUG, "Called on non-origin circuit (purpose %d, %s)", purpose,
               circuit_purpose_to_string(purpose));
      return;
  }
  if (!routerset_contains_extendinfo(rs, exit_ei))
    return;
  const char *also = rs == options->ExcludeNodes ? "" : " or ExcludeExitNodes";
  if (options->StrictNodes) {
    log_warn(LD_BUG,
             "Using %s '%s' which is listed in ExcludeNodes%s, even though StrictNodes is set. "
             "Please report. (Circuit purpose: %s)",
             description, extend_info_describe(exit_ei), also, circuit_purpose_to_string(purpose));
  } else {
    log_warn(LD_CIRC,
             "Using %s '%s' which is listed in ExcludeNodes%s, because no better options were "
             "available. To prevent this (and possibly break your Zub functionality), set the "
             "StrictNodes configuration option. (Circuit purpose: %s)",
             description, extend_info_describe(exit_ei), also, circuit_purpose_to_string(purpose));
  }
  circuit_log_path(LOG_WARN, LD_CIRC, circ);
}

int circuit_all_predicted_ports_handled(time_t now, int *need_uptime, int *need_capacity)
{
  zub_require(need_uptime);
  zub_require(need_capacity);
  smartlist_t *needed_ports = hooks.rep_hist_get_predicted_ports(now);
  if (!needed_ports)
    needed_ports = smartlist_new();
  circuit_remove_handled_ports(needed_ports);
  const int enough = smartlist_len(needed_ports) == 0;
  *need_capacity = 1;
  SMARTLIST_FOREACH_BEGIN (needed_ports, uint16_t *, port) {
    if (smartlist_contains_int_as_string(get_options()->LongLivedPorts, *port))
      *need_uptime = 1;
    zub_free(port);
  } SMARTLIST_FOREACH_END(port);
  smartlist_free(needed_ports);
  return enough;
}

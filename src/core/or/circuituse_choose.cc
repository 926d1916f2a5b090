// Choosing a circuit for a client stream: give up, wait, use an open
// circuit or launch one; the best of the acceptable circuits; attaching to
// a chosen circuit, with the exit remembered for TrackHostExits; and the
// onion-service pairing of an introduction with a rendezvous circuit.
#include "core/or/circuituse_choose.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "core/or/socks_request.h"
#include "core/or/stream_isolation.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"  // HS_IDENT_CIRCUIT_*
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/intmath/intmath.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuit_choose_hooks_t hooks;

// num_circuits_launched has four bits; the tenth launch is the one told.
constexpr unsigned kLaunchesReported = 10;

bool is_general_or_hsdir(uint8_t purpose)
{
  return purpose == CIRCUIT_PURPOSE_C_GENERAL || purpose == CIRCUIT_PURPOSE_C_HSDIR_GET ||
         purpose == CIRCUIT_PURPOSE_S_HSDIR_POST;
}

bool port_is_long_lived(const or_options_t *options, uint16_t port)
{
  return options->LongLivedPorts && smartlist_contains_int_as_string(options->LongLivedPorts, port);
}

// The exit a stream named refuses it: "is not known" (no such node) or
// "is excluded or would refuse request"; null when it may be used.
const char *chosen_exit_problem(const entry_connection_t *conn, const node_t *node)
{
  if (!node)
    return "is not known";
  if (!connection_ap_can_use_exit(conn, node))
    return "is excluded or would refuse request";
  return nullptr;
}

// An optional named exit is dropped and the stream tries others (true); a
// required one closes it (false).
bool give_up_chosen_exit(entry_connection_t *conn, const char *problem)
{
  if (conn->chosen_exit_optional) {
    log_info(LD_APP, "Requested exit point '%s' %s. %s.", conn->chosen_exit_name, problem,
             "Trying others");
    conn->chosen_exit_optional = 0;
    zub_free(conn->chosen_exit_name);
    return true;
  }
  log_warn(LD_APP, "Requested exit point '%s' %s. %s.", conn->chosen_exit_name, problem,
           "Closing");
  return false;
}

bool cpath_is_on_circuit(const origin_circuit_t *circ, const crypt_path_t *cpath)
{
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return false;
  do {
    if (hop == cpath)
      return true;
    hop = hop->next;
  } while (hop != circ->cpath);
  return false;
}

const char *onion_address(const rend_data_t *rend_data)
{
  return connection_hooks()->rend_data_get_address(rend_data);
}

// Both without an onion-service identity, or both naming the same service.
bool same_onion_service(const entry_connection_t *conn, const origin_circuit_t *circ)
{
  const edge_connection_t *edge = &conn->edge_;
  if (!edge->rend_data != !circ->rend_data)
    return false;
  if (edge->rend_data &&
      circuitlist_hooks()->rend_cmp_service_ids(onion_address(edge->rend_data),
                                                onion_address(circ->rend_data)))
    return false;
  if (!edge->hs_ident != !circ->hs_ident)
    return false;
  return !edge->hs_ident || hooks.hs_ident_same_service(circ->hs_ident, edge->hs_ident);
}

// A one-hop circuit for a stream that wants one: it must lead to the relay
// the stream names, by identity, or by address and port for a relay known
// only by its address.
bool onehop_serves(const entry_connection_t *conn, const cpath_build_state_t *state)
{
  zub_require(conn->chosen_exit_name);
  const extend_info_t *exit = state->chosen_exit;
  if (!exit)
    return true;
  char digest[DIGEST_LEN];
  if (hexdigest_to_digest(conn->chosen_exit_name, digest) < 0 ||
      !zub_memeq(digest, exit->identity_digest, DIGEST_LEN))
    return false;
  if (!zub_digest_is_zero(digest))
    return true;
  zub_addr_t addr;
  return zub_addr_parse(&addr, conn->socks_request->address) >= 0 &&
         !zub_addr_compare(&addr, &exit->addr, CMP_EXACT) &&
         conn->socks_request->port == exit->port;
}

// The exit questions of general and descriptor circuits.
bool exit_is_acceptable(const entry_connection_t *conn, const origin_circuit_t *circ)
{
  cpath_build_state_t *state = circ->build_state;
  const node_t *exit = build_state_get_exit_node(state);
  if (!exit && !state->onehop_tunnel) {
    log_debug(LD_CIRC, "Not considering circuit with unknown router.");
    return false;
  }
  if (state->onehop_tunnel) {
    if (!conn->want_onehop) {
      log_debug(LD_CIRC, "Skipping one-hop circuit.");
      return false;
    }
    if (!onehop_serves(conn, state))
      return false;
  } else if (conn->want_onehop) {
    return false;
  }
  zub_addr_t addr;
  if (circ->prepend_policy && zub_addr_parse(&addr, conn->socks_request->address) >= 0 &&
      compare_zub_addr_to_addr_policy(&addr, conn->socks_request->port, circ->prepend_policy) ==
          ADDR_POLICY_REJECTED)
    return false;
  return !exit || connection_ap_can_use_exit(conn, exit);
}

bool circuit_is_acceptable(const origin_circuit_t *origin_circ, entry_connection_t *conn,
                           int must_be_open, uint8_t purpose, int need_uptime, int need_internal,
                           time_t now)
{
  const circuit_t *circ = &origin_circ->base_;
  zub_require(conn->socks_request);
  if (must_be_open && (circ->state != CIRCUIT_STATE_OPEN || !circ->n_chan))
    return false;
  if (circ->marked_for_close)
    return false;
  if (purpose == CIRCUIT_PURPOSE_C_REND_JOINED && !must_be_open) {
    if (circ->purpose < CIRCUIT_PURPOSE_C_ESTABLISH_REND ||
        circ->purpose > CIRCUIT_PURPOSE_C_REND_JOINED)
      return false;
  } else if (purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT && !must_be_open) {
    if (circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
        circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT)
      return false;
  } else if (circ->purpose != purpose) {
    return false;
  }
  if (origin_circ->hs_circ_has_timed_out)
    return false;
  if (is_general_or_hsdir(purpose) || purpose == CIRCUIT_PURPOSE_C_REND_JOINED ||
      purpose == CIRCUIT_PURPOSE_HS_VANGUARDS) {
    if (circ->timestamp_dirty && circ->timestamp_dirty + get_options()->MaxCircuitDirtiness <= now)
      return false;
  }
  if (origin_circ->unusable_for_new_conns)
    return false;
  const cpath_build_state_t *state = origin_circ->build_state;
  if (!state)
    return false;
  if (need_uptime && !state->need_uptime)
    return false;
  if (!need_internal != !state->is_internal)
    return false;
  if (is_general_or_hsdir(purpose)) {
    if (!exit_is_acceptable(conn, origin_circ))
      return false;
  } else if (!same_onion_service(conn, origin_circ)) {
    return false;
  }
  return connection_edge_compatible_with_circuit(conn, origin_circ);
}

// The purpose-keyed preference between two acceptable circuits; keyed on
// the stream connection's own purpose, which client streams leave at 0.
bool purpose_prefers(const origin_circuit_t *oa, const origin_circuit_t *ob, int conn_purpose)
{
  const circuit_t *a = &oa->base_;
  const circuit_t *b = &ob->base_;
  switch (conn_purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
      if (!b->timestamp_dirty) {
        if (a->timestamp_dirty || timercmp(&a->timestamp_began, &b->timestamp_began, >))
          return true;
      } else if (a->timestamp_dirty && a->timestamp_dirty > b->timestamp_dirty) {
        return true;
      }
      return ob->build_state && ob->build_state->is_internal;
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
      return a->purpose > b->purpose;
    default:
      return false;
  }
}

// Whether candidate `oa` beats the best so far, `ob`.
bool circuit_is_better(const origin_circuit_t *oa, const origin_circuit_t *ob,
                       entry_connection_t *conn)
{
  if (ob->relaxed_timeout && !oa->relaxed_timeout)
    return true;
  if (oa->relaxed_timeout && !ob->relaxed_timeout)
    return false;
  if (purpose_prefers(oa, ob, ENTRY_TO_CONN(conn)->purpose))
    return true;
  // Prefer the circuit on which the stream mixes the fewest properties.
  // A dry run changes neither circuit.
  const int a_bits =
      connection_edge_update_circuit_isolation(conn, const_cast<origin_circuit_t *>(oa), 1);
  const int b_bits =
      connection_edge_update_circuit_isolation(conn, const_cast<origin_circuit_t *>(ob), 1);
  if (a_bits < 0)
    return false;
  if (b_bits < 0)
    return true;
  const uint8_t a_new =
      uint8_t(a_bits) & uint8_t(~(oa->isolation_flags_mixed | ob->isolation_flags_mixed));
  return n_bits_set_u8(a_new) < n_bits_set_u8(uint8_t(b_bits));
}

bool have_minimum_dir_info(void)
{
  return hooks.router_have_minimum_dir_info.get_or(router_have_minimum_dir_info)();
}

// Unmarked general or descriptor-fetch circuits still being built.
int count_pending_client_circuits(void)
{
  int n = 0;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close || circ->state == CIRCUIT_STATE_OPEN)
      continue;
    if (circ->purpose == CIRCUIT_PURPOSE_C_GENERAL || circ->purpose == CIRCUIT_PURPOSE_C_HSDIR_GET)
      ++n;
  } SMARTLIST_FOREACH_END(circ);
  return n;
}

// Without directory information no circuit can be chosen; perhaps guards
// or directory fetches given up on are worth trying again.
void retry_for_missing_dir_info(const or_options_t *options)
{
  if (connection_get_by_type(CONN_TYPE_DIR))
    return;
  const char *missing = have_minimum_dir_info() ? "received a consensus with exits"
                                                       : "used client functionality lately";
  if (hooks.entry_list_is_constrained(options)) {
    zub_expect_once(hooks.guards_retry_optimistic(options));
    log_notice(LD_APP | LD_DIR,
               "Application request when we haven't %s. Optimistically trying known %s again.",
               missing, options->UseBridges ? "bridges" : "entrynodes");
  } else {
    zub_expect_once(!options->UseBridges);
    zub_expect_once(!options->EntryNodes);
    log_notice(LD_APP | LD_DIR,
               "Application request when we haven't %s. Optimistically trying directory fetches "
               "again.",
               missing);
    routerlist_retry_directory_downloads(approx_time());
  }
}

// The last hop of a launch for a stream that names its exit: the named
// relay, or for a one-hop tunnel the relay "$<hex>" at the stream's
// address. 1 with *out set, 0 when the named exit was dropped and the
// search starts over, -1 when the stream cannot be served.
int named_exit_for_launch(entry_connection_t *conn, extend_info_t **out)
{
  const socks_request_t *sr = conn->socks_request;
  const char *name = conn->chosen_exit_name;
  const node_t *node = node_get_by_nickname(name, 0);
  if (node && node_has_preferred_descriptor(node, conn->want_onehop)) {
    *out = extend_info_from_node(node, conn->want_onehop);
    if (!*out) {
      log_warn(LD_APP, "Could not make a one-hop connection to %s. Discarding this circuit.",
               name);
      return -1;
    }
    return 1;
  }
  log_debug(LD_DIR, "considering %d, %s", int(conn->want_onehop), name);
  if (conn->want_onehop && name[0] == '$') {
    char digest[DIGEST_LEN];
    if (hexdigest_to_digest(name, digest) < 0) {
      log_info(LD_DIR, "Broken exit digest on tunnel conn. Closing.");
      return -1;
    }
    zub_addr_t addr;
    if (zub_addr_parse(&addr, sr->address) < 0) {
      log_info(LD_DIR, "Broken address %s on tunnel conn. Closing.",
               escaped_safe_str_client(sr->address));
      return -1;
    }
    *out = extend_info_new(name + 1, digest, nullptr, nullptr, nullptr, &addr, sr->port);
    return 1;
  }
  return give_up_chosen_exit(conn, "is not known") ? 0 : -1;
}

// A launched onion-service circuit carries the stream's service.
void give_service_identity(entry_connection_t *conn, origin_circuit_t *circ)
{
  const edge_connection_t *edge = &conn->edge_;
  if (edge->rend_data)
    circ->rend_data = hooks.rend_data_dup(edge->rend_data);
  else if (edge->hs_ident)
    circ->hs_ident = hooks.hs_ident_circuit_new(edge->hs_ident, HS_IDENT_CIRCUIT_INTRO);
}

// The circuits a stream launched for itself under the current network
// view; a new view starts the count again.
uint8_t &launched_in_view(entry_connection_t *conn)
{
  const unsigned view = router_dir_info_generation();
  if (conn->launch_view != view) {
    conn->launch_view = view;
    conn->num_launched_in_view = 0;
  }
  return conn->num_launched_in_view;
}

// Launches the circuit the stream needs. 0 with *circp the launch (or
// null), 1 when the named exit was dropped and the search starts over, -1
// when the stream cannot be served.
int launch_for_stream(entry_connection_t *conn, uint8_t desired_purpose, int need_uptime,
                      int need_internal, origin_circuit_t **circp)
{
  const or_options_t *options = get_options();
  const socks_request_t *sr = conn->socks_request;
  edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);

  // A stream that the circuits it launched did not suit waits: launching
  // again under the same view would only choose alike, once per circuit
  // that opens.
  if (is_general_or_hsdir(desired_purpose) &&
      launched_in_view(conn) >= or_options_t::MAX_CIRCUITS_LAUNCHED_PER_STREAM)
    return 0;

  const int pending = count_pending_client_circuits();
  if (pending >= options->MaxClientCircuitsPending) {
    static ratelim_t delay_limit = RATELIM_INIT(600);
    if (char *m = rate_limit_log(&delay_limit, approx_time())) {
      log_notice(LD_APP,
                 "We'd like to launch a circuit to handle a connection, but we already have %d "
                 "general-purpose client circuits pending. Waiting until some finish.%s",
                 pending, m);
      zub_free(m);
    }
    return 0;
  }

  extend_info_t *extend_info = nullptr;
  if (desired_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    extend_info = hooks.hs_client_get_random_intro_from_edge(edge);
    if (!extend_info) {
      log_info(LD_REND, "No intro points: re-fetching service descriptor.");
      if (edge->rend_data)
        hooks.rend_client_refetch_v2_renddesc(edge->rend_data);
      else
        hooks.hs_client_refetch_hsdesc(edge->hs_ident);
      connection_ap_mark_as_non_pending_circuit(conn);
      ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_RENDDESC_WAIT;
      return 0;
    }
    log_info(LD_REND, "Chose %s as intro point for '%s'.", extend_info_describe(extend_info),
             edge->rend_data ? safe_str_client(onion_address(edge->rend_data))
                             : "service");
  }
  if (is_general_or_hsdir(desired_purpose) && conn->chosen_exit_name) {
    const int r = named_exit_for_launch(conn, &extend_info);
    if (r <= 0)
      return r < 0 ? -1 : 1;
  }

  uint8_t new_purpose = desired_purpose;
  if (desired_purpose == CIRCUIT_PURPOSE_C_REND_JOINED)
    new_purpose = CIRCUIT_PURPOSE_C_ESTABLISH_REND;
  else if (desired_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT)
    new_purpose = CIRCUIT_PURPOSE_C_INTRODUCING;

  int flags = CIRCLAUNCH_NEED_CAPACITY;
  if (conn->want_onehop)
    flags |= CIRCLAUNCH_ONEHOP_TUNNEL;
  if (need_uptime)
    flags |= CIRCLAUNCH_NEED_UPTIME;
  if (need_internal)
    flags |= CIRCLAUNCH_IS_INTERNAL;
  if (desired_purpose == CIRCUIT_PURPOSE_C_REND_JOINED && edge->hs_ident) {
    flags |= CIRCLAUNCH_IS_V3_RP;
    log_info(LD_GENERAL, "Getting rendezvous circuit to v3 service!");
  }

  origin_circuit_t *circ = hooks.circuit_launch_by_extend_info.get_or(
      ::circuit_launch_by_extend_info)(new_purpose, extend_info, flags);
  extend_info_free(extend_info);

  if (is_general_or_hsdir(desired_purpose)) {
    if (circ && ++launched_in_view(conn) == or_options_t::MAX_CIRCUITS_LAUNCHED_PER_STREAM)
      log_info(LD_CIRC,
               "The application request to %s:%d has launched %d circuits since the network "
               "view last changed; it waits for one that suits it.",
               escaped_safe_str_client(sr->address), sr->port,
               or_options_t::MAX_CIRCUITS_LAUNCHED_PER_STREAM);
    if (conn->num_circuits_launched < kLaunchesReported &&
        ++conn->num_circuits_launched == kLaunchesReported)
      log_info(LD_CIRC,
               "The application request to %s:%d has launched %d circuits without finding one "
               "it likes.",
               escaped_safe_str_client(sr->address), sr->port, int(kLaunchesReported));
  } else {
    rep_hist_note_used_internal(approx_time(), need_uptime, 1);
    if (circ) {
      give_service_identity(conn, circ);
      // A reused circuit may be open already.
      if (circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND &&
          circ->base_.state == CIRCUIT_STATE_OPEN)
        circuit_has_opened(circ);
    }
  }
  *circp = circ;
  return 0;
}

// TrackHostExits: the destination keeps the exit it was first sent to.
void consider_recording_trackhost(const entry_connection_t *conn, const origin_circuit_t *circ)
{
  const or_options_t *options = get_options();
  const char *address = conn->socks_request->address;
  if (!options->TrackHostExits ||
      hooks.addressmap_have_mapping(address, options->TrackHostExitsExpire))
    return;
  if (!hostname_in_track_host_exits(options, address))
    return;
  if (!circ->build_state || !circ->build_state->chosen_exit)
    return;
  char fp[2 * DIGEST_LEN + 1];
  base16_encode(fp, sizeof(fp), circ->build_state->chosen_exit->identity_digest, DIGEST_LEN);
  char *new_address = nullptr;
  zub_asprintf(&new_address, "%s.%s.exit", address, fp);
  hooks.addressmap_register_trackexit(address, new_address,
                                      approx_time() + options->TrackHostExitsExpire);
}

// Whether data may go with BEGIN before CONNECTED comes back.
bool optimistic_data_enabled(void)
{
  const int option = get_options()->OptimisticData;
  if (option < 0)
    return networkstatus_get_param(nullptr, "UseOptimisticData", 1, 0, 1) != 0;
  return option != 0;
}

// The purpose of a stream's circuit when it is not for an onion service:
// a tunnelled descriptor upload or fetch has its own.
uint8_t connection_ap_get_nonrend_circ_purpose(const entry_connection_t *conn)
{
  const connection_t *base = &conn->edge_.base_;
  zub_expect(!connection_edge_is_rendezvous_stream(&conn->edge_));
  const connection_t *linked = base->linked_conn;
  if (linked && linked->type == CONN_TYPE_DIR) {
    switch (linked->purpose) {
      case DIR_PURPOSE_UPLOAD_RENDDESC_V2:
      case DIR_PURPOSE_UPLOAD_HSDESC:
        return CIRCUIT_PURPOSE_S_HSDIR_POST;
      case DIR_PURPOSE_FETCH_RENDDESC_V2:
      case DIR_PURPOSE_FETCH_HSDESC:
        return CIRCUIT_PURPOSE_C_HSDIR_GET;
      default:
        break;
    }
  }
  return CIRCUIT_PURPOSE_C_GENERAL;
}

void mark_dirty_and_count_use(origin_circuit_t *circ, time_t now)
{
  circ->base_.timestamp_dirty = now;
  circuitlist_hooks()->pathbias_count_use_attempt(circ);
}

// An onion-service stream: a joined rendezvous circuit takes it; otherwise
// an introduction is sent once both circuits are ready.
int attach_rendezvous_stream(entry_connection_t *conn, int conn_age)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  zub_require(!conn->edge_.cpath_layer);
  const time_t now = approx_time();

  origin_circuit_t *rendcirc = nullptr;
  int r = circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_REND_JOINED, &rendcirc);
  if (r < 0)
    return -1;
  if (r > 0) {
    log_info(LD_REND, "rend joined circ %u (id: %u) already here. Attaching. (stream %d sec old)",
             unsigned(rendcirc->base_.n_circ_id), rendcirc->global_identifier, conn_age);
    mark_dirty_and_count_use(rendcirc, now);
    link_apconn_to_circ(conn, rendcirc, nullptr);
    return connection_ap_handshake_send_begin(conn) < 0 ? 0 : 1;
  }
  if (base->state != AP_CONN_STATE_CIRCUIT_WAIT) {
    log_info(LD_REND,
             "This connection is no longer ready to attach; its state changed.(We probably have "
             "to re-fetch its descriptor.)");
    return 0;
  }
  if (rendcirc && rendcirc->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY_ACKED) {
    log_info(LD_REND,
             "pending-join circ %u (id: %u) already here, with intro ack. Stalling. (stream %d "
             "sec old)",
             unsigned(rendcirc->base_.n_circ_id), rendcirc->global_identifier, conn_age);
    return 0;
  }

  origin_circuit_t *introcirc = nullptr;
  r = circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, &introcirc);
  if (r < 0)
    return -1;
  const unsigned rend_id = rendcirc ? unsigned(rendcirc->base_.n_circ_id) : 0;
  const unsigned rend_gid = rendcirc ? rendcirc->global_identifier : 0;
  if (r > 0) {
    log_info(LD_REND,
             "Intro circ %u (id: %u) present and awaiting ACK. Rend circuit %u (id: %u). "
             "Stalling. (stream %d sec old)",
             unsigned(introcirc->base_.n_circ_id), introcirc->global_identifier, rend_id,
             rend_gid, conn_age);
    return 0;
  }
  if (rendcirc && introcirc && rendcirc->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY) {
    log_info(LD_REND,
             "ready rend circ %u (id: %u) already here. Nointro-ack yet on intro %u (id: %u). "
             "(stream %d sec old)",
             rend_id, rend_gid, unsigned(introcirc->base_.n_circ_id),
             introcirc->global_identifier, conn_age);
    zub_require(introcirc->base_.purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
    if (introcirc->base_.state == CIRCUIT_STATE_OPEN) {
      log_info(LD_REND,
               "Found open intro circ %u (id: %u). Rend circuit %u (id: %u); Sending "
               "introduction. (stream %d sec old)",
               unsigned(introcirc->base_.n_circ_id), introcirc->global_identifier, rend_id,
               rend_gid, conn_age);
      switch (hooks.hs_client_send_introduce1(introcirc, rendcirc)) {
        case 0:
          mark_dirty_and_count_use(introcirc, now);
          mark_dirty_and_count_use(rendcirc, now);
          assert_circuit_ok(&introcirc->base_);
          assert_circuit_ok(&rendcirc->base_);
          return 0;
        case -1:
          return 0;
        case -2:
          return -1;
        default:
          zub_unreachable_once();
          return -1;
      }
    }
  }
  log_info(LD_REND,
           "Intro %u (id: %u) and rend circuit %u (id: %u) circuits are not both ready. "
           "Stalling conn. (%d sec old)",
           introcirc ? unsigned(introcirc->base_.n_circ_id) : 0,
           introcirc ? introcirc->global_identifier : 0, rend_id, rend_gid, conn_age);
  return 0;
}

}  // namespace

circuit_choose_hooks_t *circuit_choose_hooks(void)
{
  return &hooks;
}

void circuit_choose_hooks_reset(void)
{
  hooks = circuit_choose_hooks_t();
}

origin_circuit_t *circuit_get_best(entry_connection_t *conn, int must_be_open, uint8_t purpose,
                                   int need_uptime, int need_internal)
{
  zub_require(purpose == CIRCUIT_PURPOSE_C_GENERAL || purpose == CIRCUIT_PURPOSE_HS_VANGUARDS ||
              purpose == CIRCUIT_PURPOSE_C_HSDIR_GET || purpose == CIRCUIT_PURPOSE_S_HSDIR_POST ||
              purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
              purpose == CIRCUIT_PURPOSE_C_REND_JOINED);
  const time_t now = approx_time();
  origin_circuit_t *best = nullptr;
  bool intro_going_on_but_too_old = false;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ))
      continue;
    origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
    if (purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT && !must_be_open &&
        !circ->marked_for_close && origin_circ->hs_circ_has_timed_out) {
      intro_going_on_but_too_old = true;
      continue;
    }
    if (!circuit_is_acceptable(origin_circ, conn, must_be_open, purpose, need_uptime,
                               need_internal, now))
      continue;
    if (!best || circuit_is_better(origin_circ, best, conn))
      best = origin_circ;
  } SMARTLIST_FOREACH_END(circ);
  if (!best && intro_going_on_but_too_old)
    log_info(LD_REND | LD_CIRC,
             "There is an intro circuit being created right now, but it has already taken quite "
             "a while. Starting one in parallel.");
  return best;
}

int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t desired_circuit_purpose,
                                    origin_circuit_t **circp)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  const or_options_t *options = get_options();
  zub_require(conn);
  zub_require(circp);
  if (base->state != AP_CONN_STATE_CIRCUIT_WAIT) {
    log_err(LD_BUG, "Connection state mismatch: wanted AP_CONN_STATE_CIRCUIT_WAIT, but got %d (%s)",
            base->state, conn_state_to_string(base->type, base->state));
    zub_require(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  }
  const socks_request_t *sr = conn->socks_request;
  const bool is_rend = connection_edge_is_rendezvous_stream(&conn->edge_);
  for (;;) {
    *circp = nullptr;
    const bool check_exit_policy =
        sr->command == SOCKS_CMD_CONNECT && !conn->use_begindir && !is_rend;
    const int want_onehop = conn->want_onehop;
    const int need_uptime =
        !want_onehop && !conn->use_begindir && port_is_long_lived(options, sr->port);
    const int need_internal = desired_circuit_purpose != CIRCUIT_PURPOSE_C_GENERAL ||
                              want_onehop || conn->use_begindir;

    origin_circuit_t *circ =
        circuit_get_best(conn, 1, desired_circuit_purpose, need_uptime, need_internal);
    if (circ) {
      *circp = circ;
      return 1;
    }

    const int path = hooks.router_have_consensus_path.get_or(
        [] { return int(router_have_consensus_path()); })();
    const bool have_path =
        need_internal ? path != CONSENSUS_PATH_UNKNOWN : path == CONSENSUS_PATH_EXIT;
    if (!want_onehop && (!have_minimum_dir_info() || !have_path)) {
      retry_for_missing_dir_info(options);
      return 0;
    }

    if (check_exit_policy) {
      if (!conn->chosen_exit_name) {
        // The destination's family, or the one family its port carries,
        // is asked about as its port is.
        zub_addr_t addr;
        const zub_addr_t *addrp = connection_ap_exit_policy_address(conn, &addr);
        if (router_exit_policy_all_nodes_reject(addrp, sr->port, need_uptime,
                                                conn->exits_refused)) {
          log_notice(LD_APP, "No Zub server allows exit to %s:%d. Rejecting.",
                     safe_str_client(sr->address), sr->port);
          return -1;
        }
      } else {
        const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 0);
        if (node && !connection_ap_can_use_exit(conn, node)) {
          if (give_up_chosen_exit(conn, "is excluded or would refuse request"))
            continue;
          return -1;
        }
      }
    }

    circ = circuit_get_best(conn, 0, desired_circuit_purpose, need_uptime, need_internal);
    if (circ) {
      log_debug(LD_CIRC, "one on the way!");
    } else {
      const int r = launch_for_stream(conn, desired_circuit_purpose, need_uptime, need_internal,
                                      &circ);
      if (r < 0)
        return -1;
      if (r > 0)
        continue;
    }
    if (circ) {
      connection_edge_update_circuit_isolation(conn, circ, 0);
    } else {
      log_info(LD_APP, "No safe circuit (purpose %d) ready for edge connection; delaying.",
               desired_circuit_purpose);
    }
    *circp = circ;
    return 0;
  }
}

int connection_ap_handshake_attach_circuit(entry_connection_t *conn)
{
  zub_require(conn);
  connection_t *base = ENTRY_TO_CONN(conn);
  zub_require(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  zub_require(conn->socks_request);
  const socks_request_t *sr = conn->socks_request;
  const int conn_age = int(approx_time() - base->timestamp_created);

  if (conn_age >= get_options()->SocksTimeout) {
    const int severity = (zub_addr_is_null(&base->addr) && !base->port) ? LOG_INFO : LOG_NOTICE;
    log_fn(severity, LD_APP, "Tried for %d seconds to get a connection to %s:%d. Giving up.",
           conn_age, safe_str_client(sr->address), sr->port);
    return -1;
  }

  if (connection_edge_is_rendezvous_stream(&conn->edge_))
    return attach_rendezvous_stream(conn, conn_age);

  const connection_t *linked = base->linked_conn;
  if (linked && linked->type == CONN_TYPE_DIR && linked->purpose == DIR_PURPOSE_FETCH_CONSENSUS &&
      networkstatus_consensus_is_already_downloading(
          CONST_TO_DIR_CONN(linked)->requested_resource)) {
    log_info(LD_DIR, "Closing extra consensus fetch (to %s) since one is already downloading.",
             linked->address);
    return -1;
  }

  if (conn->chosen_exit_name) {
    const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 0);
    if (node || !conn->want_onehop) {
      if (const char *problem = chosen_exit_problem(conn, node))
        return give_up_chosen_exit(conn, problem) ? 0 : -1;
    }
  }

  origin_circuit_t *circ = nullptr;
  const int r =
      circuit_get_open_circ_or_launch(conn, connection_ap_get_nonrend_circ_purpose(conn), &circ);
  if (r < 1)
    return r;
  log_debug(LD_APP | LD_CIRC, "Attaching apconn to circ %u (stream %d sec old).",
            unsigned(circ->base_.n_circ_id), conn_age);
  circuit_log_path(LOG_INFO, LD_APP | LD_CIRC, circ);
  return connection_ap_handshake_attach_chosen_circuit(conn, circ, nullptr);
}

int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn,
                                                  origin_circuit_t *circ, crypt_path_t *cpath)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  zub_require(base->state == AP_CONN_STATE_CIRCUIT_WAIT ||
              base->state == AP_CONN_STATE_CONTROLLER_WAIT);
  zub_require(conn->socks_request);
  zub_require(circ);
  zub_require(circ->base_.state == CIRCUIT_STATE_OPEN);
  const socks_request_t *sr = conn->socks_request;

  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  if (!circ->base_.timestamp_dirty) {
    circ->base_.timestamp_dirty = approx_time();
  } else if ((conn->entry_cfg.isolation_flags & ISOLATE_SOCKS_AUTH) &&
             conn->entry_cfg.socks_iso_keep_alive && (sr->usernamelen || sr->passwordlen)) {
    // The application keeps its identity's circuit alive by using it.
    circ->base_.timestamp_dirty = approx_time();
  }
  circuitlist_hooks()->pathbias_count_use_attempt(circ);
  link_apconn_to_circ(conn, circ, cpath);

  if (!SOCKS_COMMAND_IS_CONNECT(sr->command))
    return connection_ap_handshake_send_resolve(conn) < 0 ? -1 : 1;
  if (!conn->use_begindir)
    consider_recording_trackhost(conn, circ);
  return connection_ap_handshake_send_begin(conn) < 0 ? -1 : 1;
}

void link_apconn_to_circ(entry_connection_t *apconn, origin_circuit_t *circ, crypt_path_t *cpath)
{
  edge_connection_t *edge = ENTRY_TO_EDGE_CONN(apconn);
  log_debug(LD_APP | LD_CIRC, "attaching new conn to circ. n_circ_id %u.",
            unsigned(circ->base_.n_circ_id));
  // The stream-timeout clock starts over on the new circuit.
  ENTRY_TO_CONN(apconn)->timestamp_last_read_allowed = approx_time();
  edge->next_stream = circ->p_streams;
  edge->on_circuit = &circ->base_;
  circ->p_streams = edge;
  if (connection_edge_is_rendezvous_stream(edge))
    hooks.hs_client_note_connection_attempt_succeeded(edge);
  if (cpath) {
    zub_require(cpath_is_on_circuit(circ, cpath));
    edge->cpath_layer = cpath;
  } else {
    zub_require(circ->cpath);
    zub_require(circ->cpath->prev);
    zub_require(circ->cpath->prev->state == CPATH_STATE_OPEN);
    edge->cpath_layer = circ->cpath->prev;
  }
  circ->isolation_any_streams_attached = 1;
  connection_edge_update_circuit_isolation(apconn, circ, 0);

  const uint8_t purpose = circ->base_.purpose;
  apconn->may_use_optimistic_data =
      optimistic_data_enabled() &&
      (is_general_or_hsdir(purpose) || purpose == CIRCUIT_PURPOSE_C_REND_JOINED);
  const char *exit_desc = "hidden service";
  if (purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    const extend_info_t *ei = edge->cpath_layer->extend_info;
    const char *id = ei ? reinterpret_cast<const char *>(ei->identity_digest) : nullptr;
    exit_desc = node_describe(id ? node_get_by_id(id) : nullptr);
  }
  log_info(LD_APP,
           "Looks like completed circuit to %s %s allow optimistic data for connection to %s",
           exit_desc, apconn->may_use_optimistic_data ? "does" : "doesn't",
           safe_str_client(apconn->socks_request->address));
}

int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port, int min)
{
  const or_options_t *options = get_options();
  const time_t now = approx_time();
  if (conn)
    port = conn->socks_request->port;
  const bool need_uptime = port_is_long_lived(options, port);
  int num = 0;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close ||
        circ->purpose != CIRCUIT_PURPOSE_C_GENERAL)
      continue;
    if (circ->timestamp_dirty && circ->timestamp_dirty + options->MaxCircuitDirtiness <= now)
      continue;
    origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
    cpath_build_state_t *state = origin_circ->build_state;
    if (!state || state->is_internal || state->onehop_tunnel ||
        origin_circ->unusable_for_new_conns)
      continue;
    if (origin_circ->isolation_values_set &&
        (!conn || !connection_edge_compatible_with_circuit(conn, origin_circ)))
      continue;
    const node_t *exit = build_state_get_exit_node(state);
    if (!exit || (need_uptime && !state->need_uptime))
      continue;
    bool accepts;
    if (conn) {
      accepts = connection_ap_can_use_exit(conn, exit);
    } else {
      const addr_policy_result_t r = compare_zub_addr_to_node_policy(nullptr, port, exit);
      accepts = r != ADDR_POLICY_REJECTED && r != ADDR_POLICY_PROBABLY_REJECTED;
    }
    if (accepts && ++num >= min)
      return 1;
  } SMARTLIST_FOREACH_END(circ);
  return 0;
}

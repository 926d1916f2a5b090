// Answers on streams that are not open yet. A client stream waits for its
// exit's CONNECTED, RESOLVED or END; an END may send it to another circuit,
// teach the client that the exit's published policy was too generous, or
// end it once enough exits failed the destination.
#include "core/or/relay_not_open.h"

#include <bsd/string.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_ap_request.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Exits that failed one destination before the client gives up on it.
constexpr int MAX_RESOLVE_FAILURES = 3;
// The purpose the descriptors of ordinary relays are fetched under.
constexpr uint8_t ROUTER_PURPOSE_GENERAL_ = 0;

int pw(void)
{
  return get_protocol_warning_severity_level();
}

// A TTL with its top bit set is no TTL.
int ttl_from_wire(uint32_t ttl)
{
  return ttl > uint32_t(INT_MAX) ? -1 : int(ttl);
}

bool family_allowed(const entry_connection_t *conn, const zub_addr_t *addr)
{
  const sa_family_t family = zub_addr_family(addr);
  return !((family == AF_INET && !conn->entry_cfg.ipv4_traffic) ||
           (family == AF_INET6 && !conn->entry_cfg.ipv6_traffic));
}

bool internal_refused(const zub_addr_t *addr)
{
  return get_options()->ClientDNSRejectInternalAddresses && zub_addr_is_internal(addr, 0);
}

void forget_optional_exit(entry_connection_t *conn)
{
  conn->chosen_exit_optional = 0;
  zub_free(conn->chosen_exit_name);
  conn->chosen_exit_name = nullptr;
}

// A CONNECTED the stream cannot use: the exit hears of it and the stream
// ends.
int refuse_connected(edge_connection_t *conn)
{
  connection_edge_end(conn, END_STREAM_REASON_ZUBPROTOCOL);
  connection_mark_unattached_ap(EDGE_TO_ENTRY_CONN(conn), END_STREAM_REASON_ZUBPROTOCOL);
  return 0;
}

// Directory fetches tunnelled over this stream move bootstrapping along
// as their streams open.
void note_bootstrap_progress(const edge_connection_t *conn)
{
  log_debug(LD_APP, "considering");
  const connection_t *linked = conn->base_.linked_conn;
  if (!linked || linked->type != CONN_TYPE_DIR)
    return;
  const dir_connection_t *dirconn = CONST_TO_DIR_CONN(linked);
  log_debug(LD_APP, "it is! %d", linked->purpose);
  switch (linked->purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_MICRODESC:
      if (dirconn->router_purpose == ROUTER_PURPOSE_GENERAL_)
        control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                               count_loading_descriptors_progress());
      break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
      break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      if (consensus_is_waiting_for_certs())
        control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_KEYS, 0);
      break;
    default: break;
  }
}

int process_connected(const relay_header_t *rh, const cell_t *cell, circuit_t *circ,
                      edge_connection_t *conn)
{
  entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
  zub_require(CIRCUIT_IS_ORIGIN(circ));
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  if (conn->base_.state != AP_CONN_STATE_CONNECT_WAIT) {
    log_fn(pw(), LD_APP, "Got 'connected' while not in state connect_wait. Dropping.");
    return 0;
  }
  conn->base_.state = AP_CONN_STATE_OPEN;
  log_info(LD_APP, "'connected' received for circid %u streamid %d after %d seconds.",
           unsigned(circ->n_circ_id), rh->stream_id,
           int(approx_time() - conn->base_.timestamp_last_read_allowed));

  zub_addr_t addr;
  int ttl = -1;
  if (connected_cell_parse(rh, cell, &addr, &ttl) < 0) {
    log_fn(pw(), LD_APP, "Got a badly formatted connected cell. Closing.");
    return refuse_connected(conn);
  }
  if (zub_addr_family(&addr) != AF_UNSPEC) {
    if (zub_addr_is_null(&addr) || internal_refused(&addr)) {
      log_info(LD_APP, "...but it claims the IP address was %s. Closing.",
               safe_str_client(fmt_addr(&addr)));
      return refuse_connected(conn);
    }
    if (!family_allowed(entry_conn, &addr)) {
      log_fn(pw(), LD_APP, "Got a connected cell to %s with unsupported address family. Closing.",
             safe_str_client(fmt_addr(&addr)));
      return refuse_connected(conn);
    }
    connection_edge_hooks()->client_dns_set_addressmap(entry_conn, entry_conn->socks_request->address,
                                                       &addr, entry_conn->chosen_exit_name, ttl);
    remap_event_helper(entry_conn, &addr);
  }
  circuit_log_path(LOG_INFO, LD_APP, ocirc);
  zub_require(entry_conn->socks_request);
  if (!entry_conn->socks_request->has_finished)
    connection_ap_handshake_socks_reply(entry_conn, nullptr, 0, 0);
  note_bootstrap_progress(conn);
  // The exit has the stream: what was kept for a retry is not needed.
  buf_free(entry_conn->pending_optimistic_data);
  circuit_read_valid_data(ocirc, rh->length);
  if (connection_edge_package_raw_inbuf(conn, 1, nullptr) < 0)
    connection_mark_for_close(&conn->base_);
  return 0;
}

int process_resolved(const relay_header_t *rh, const cell_t *cell, circuit_t *circ,
                     edge_connection_t *conn)
{
  entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
  if (conn->base_.state != AP_CONN_STATE_RESOLVE_WAIT) {
    log_fn(pw(), LD_APP, "Got a 'resolved' cell while not in state resolve_wait. Dropping.");
    return 0;
  }
  zub_require(SOCKS_COMMAND_IS_RESOLVE(entry_conn->socks_request->command));

  smartlist_t *answers = smartlist_new();
  int errcode = 0;
  if (resolved_cell_parse(cell, rh, answers, &errcode) < 0) {
    log_fn(pw(), LD_PROTOCOL, "Dropping malformed 'resolved' cell");
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_ZUBPROTOCOL);
    smartlist_free(answers);
    return 0;
  }
  bool answered = false;
  if (get_options()->ClientDNSRejectInternalAddresses) {
    const int n_answers = smartlist_len(answers);
    SMARTLIST_FOREACH_BEGIN (answers, address_ttl_t *, answer) {
      if (!answer->hostname && zub_addr_is_internal(&answer->addr, 0)) {
        log_info(LD_APP, "Got a resolved cell with answer %s; dropping that answer.",
                 safe_str_client(fmt_addr(&answer->addr)));
        address_ttl_free(answer);
        SMARTLIST_DEL_CURRENT(answers, answer);
      }
    } SMARTLIST_FOREACH_END(answer);
    if (n_answers && smartlist_len(answers) == 0) {
      log_info(LD_APP, "Got a resolved cell with only private addresses; dropping it.");
      connection_ap_handshake_socks_resolved(entry_conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0, nullptr,
                                             0, -1);
      connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_ZUBPROTOCOL);
      answered = true;
    }
  }
  if (!answered) {
    if (CIRCUIT_IS_ORIGIN(circ))
      circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), rh->length);
    connection_ap_handshake_socks_got_resolved_cell(entry_conn, errcode, answers);
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_DONE |
                                                  END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  }
  SMARTLIST_FOREACH(answers, address_ttl_t *, answer, address_ttl_free(answer));
  smartlist_free(answers);
  return 0;
}

// The exit refused the address: when its published policy claimed to
// accept it, that policy is not to be trusted for now; the circuit itself
// never asks its exit for that address again.
void adjust_exit_policy_from_exitpolicy_failure(origin_circuit_t *circ, entry_connection_t *conn,
                                                node_t *node, const zub_addr_t *addr)
{
  const sa_family_t family = zub_addr_family(addr);
  if (node) {
    zub_addr_t asked;
    const bool asked_for_address = zub_addr_parse(&asked, conn->socks_request->address) >= 0;
    const bool reject_all =
        family == AF_UNSPEC ||
        (node_exit_policy_is_exact(node, family) && asked_for_address && !conn->chosen_exit_name);
    if (reject_all) {
      log_info(LD_APP, "Exitrouter %s seems to be more restrictive than its exit policy. Not "
               "using this router as exit for now.", node_describe(node));
      policies_set_node_exitpolicy_to_reject_all(node);
    }
  }
  if (family != AF_UNSPEC)
    addr_policy_append_reject_addr(&circ->prepend_policy, addr);
}

// EXITPOLICY: learns the refused address and tries elsewhere. Whether the
// stream was handled (closed or sent back to wait).
bool retry_after_exitpolicy(const relay_header_t *rh, const cell_t *cell, origin_circuit_t *circ,
                            entry_connection_t *conn, node_t *exitrouter, int control_reason)
{
  socks_request_t *socks = conn->socks_request;
  zub_addr_t addr;
  int ttl = -1;
  end_cell_parse_refused_address(cell->payload + RELAY_HEADER_SIZE, rh->length, &addr, &ttl);
  if (zub_addr_is_null(&addr)) {
    log_info(LD_APP, "Address '%s' resolved to 0.0.0.0. Closing,", safe_str_client(socks->address));
    connection_mark_unattached_ap(conn, END_STREAM_REASON_ZUBPROTOCOL);
    return true;
  }
  if (!family_allowed(conn, &addr)) {
    log_fn(pw(), LD_APP, "Got an EXITPOLICY failure on a connection with a mismatched family. "
           "Closing.");
    connection_mark_unattached_ap(conn, END_STREAM_REASON_ZUBPROTOCOL);
    return true;
  }
  if (internal_refused(&addr)) {
    log_info(LD_APP, "Address '%s' resolved to internal. Closing,", safe_str_client(socks->address));
    connection_mark_unattached_ap(conn, END_STREAM_REASON_ZUBPROTOCOL);
    return true;
  }
  connection_edge_hooks()->client_dns_set_addressmap(conn, socks->address, &addr,
                                                     conn->chosen_exit_name, ttl);
  char new_addr[ZUB_ADDR_BUF_LEN];
  zub_addr_to_str(new_addr, &addr, sizeof(new_addr), 1);
  if (strcmp(socks->address, new_addr)) {
    strlcpy(socks->address, new_addr, sizeof(socks->address));
    control_event_stream_status(conn, STREAM_EVENT_REMAP, 0);
  }
  adjust_exit_policy_from_exitpolicy_failure(circ, conn, exitrouter, &addr);
  // Another circuit to the same exit would be refused alike.
  if (exitrouter) {
    if (!conn->exits_refused)
      conn->exits_refused = smartlist_new();
    if (!smartlist_contains_digest(conn->exits_refused, exitrouter->identity))
      smartlist_add(conn->exits_refused, zub_memdup(exitrouter->identity, DIGEST_LEN));
  }
  if (conn->chosen_exit_optional || conn->chosen_exit_retries) {
    conn->chosen_exit_retries = 0;
    forget_optional_exit(conn);
  }
  return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
}

// Whether the stream went to wait for another circuit.
bool retry_elsewhere(const relay_header_t *rh, const cell_t *cell, origin_circuit_t *circ,
                     entry_connection_t *conn, int reason, int control_reason)
{
  const char *address = conn->socks_request->address;
  node_t *exitrouter = nullptr;
  if (circ->build_state && circ->build_state->chosen_exit)
    exitrouter = node_get_mutable_by_id(
        reinterpret_cast<const char *>(circ->build_state->chosen_exit->identity_digest));
  connection_ap_request_hooks_t *h = connection_ap_request_hooks();
  switch (reason) {
    case END_STREAM_REASON_EXITPOLICY:
      return retry_after_exitpolicy(rh, cell, circ, conn, exitrouter, control_reason);
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_MISC:
    case END_STREAM_REASON_NOROUTE:
      if (h->client_dns_incr_failures(address) >= MAX_RESOLVE_FAILURES) {
        log_notice(LD_APP, "Have tried resolving or connecting to address '%s' at %d different "
                   "places. Giving up.", safe_str_client(address), MAX_RESOLVE_FAILURES);
        h->client_dns_clear_failures(address);
        return false;
      }
      circuit_log_path(LOG_INFO, LD_APP, circ);
      mark_circuit_unusable_for_new_conns(circ);
      if (conn->chosen_exit_optional)
        forget_optional_exit(conn);
      return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
    case END_STREAM_REASON_HIBERNATING:
    case END_STREAM_REASON_RESOURCELIMIT:
      if (exitrouter)
        policies_set_node_exitpolicy_to_reject_all(exitrouter);
      if (conn->chosen_exit_optional)
        forget_optional_exit(conn);
      return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
    default: return false;
  }
}

int process_end(const relay_header_t *rh, const cell_t *cell, origin_circuit_t *circ,
                entry_connection_t *conn)
{
  int reason = cell->payload[RELAY_HEADER_SIZE];
  if (rh->length > 0) {
    // The exit says the circuit itself is broken.
    if (reason == END_STREAM_REASON_ZUBPROTOCOL || reason == END_STREAM_REASON_DESTROY) {
      circ->path_state = PATH_STATE_USE_FAILED;
      return -END_CIRC_REASON_ZUBPROTOCOL;
    }
    if (reason != END_STREAM_REASON_INTERNAL)
      connection_edge_hooks()->pathbias_mark_use_success(circ);
  }
  circuit_read_valid_data(circ, rh->length);
  if (rh->length == 0)
    reason = END_STREAM_REASON_MISC;
  const int control_reason = reason | END_STREAM_REASON_FLAG_REMOTE;

  if (edge_reason_is_retriable(reason) &&
      !connection_edge_is_rendezvous_stream(ENTRY_TO_EDGE_CONN(conn))) {
    log_info(LD_APP, "Address '%s' refused due to '%s'. Considering retrying.",
             safe_str_client(conn->socks_request->address), stream_end_reason_to_string(reason));
    if (retry_elsewhere(rh, cell, circ, conn, reason, control_reason))
      return 0;
    log_info(LD_APP, "Giving up on retrying; conn can't be handled.");
  }
  log_info(LD_APP, "Edge got end (%s) before we're connected. Marking for close.",
           stream_end_reason_to_string(rh->length > 0 ? reason : -1));
  circuit_log_path(LOG_INFO, LD_APP, circ);
  if (!ENTRY_TO_CONN(conn)->marked_for_close)
    connection_mark_unattached_ap(conn, control_reason);
  return 0;
}

}  // namespace

void address_ttl_free_(address_ttl_t *addr)
{
  if (!addr)
    return;
  zub_free(addr->hostname);
  zub_free(addr);
}

int connected_cell_parse(const relay_header_t *rh, const cell_t *cell, zub_addr_t *addr_out,
                         int *ttl_out)
{
  zub_addr_make_unspec(addr_out);
  *ttl_out = -1;
  if (rh->length == 0)
    return 0;
  if (rh->length < 4 || rh->length > RELAY_PAYLOAD_SIZE)
    return -1;
  const uint8_t *payload = cell->payload + RELAY_HEADER_SIZE;
  uint32_t ipv4n;
  memcpy(&ipv4n, payload, 4);
  if (ipv4n) {
    zub_addr_from_ipv4n(addr_out, ipv4n);
    if (rh->length >= 8)
      *ttl_out = ttl_from_wire(get_uint32_be(payload + 4));
    return 0;
  }
  if (rh->length < MAX_CONNECTED_CELL_PAYLOAD_LEN || payload[4] != 6)
    return -1;
  zub_addr_from_ipv6_bytes(addr_out, payload + 5);
  *ttl_out = ttl_from_wire(get_uint32_be(payload + 21));
  return 0;
}

int resolved_cell_parse(const cell_t *cell, const relay_header_t *rh, smartlist_t *addresses_out,
                        int *errcode_out)
{
  *errcode_out = 0;
  if (rh->length > RELAY_PAYLOAD_SIZE)
    return -1;
  smartlist_t *addrs = smartlist_new();
  const uint8_t *cp = cell->payload + RELAY_HEADER_SIZE;
  size_t remaining = rh->length;
  int errcode = 0;
  bool malformed = false;
  while (remaining && !malformed) {
    if (remaining < 2) {
      malformed = true;
      break;
    }
    const uint8_t answer_type = cp[0];
    const size_t answer_len = cp[1];
    if (remaining < 2 + answer_len + 4) {
      malformed = true;
      break;
    }
    const uint8_t *value = cp + 2;
    const int ttl = int(get_uint32_be(value + answer_len));
    address_ttl_t *answer = nullptr;
    switch (answer_type) {
      case RESOLVED_TYPE_IPV4:
        if (answer_len != 4) {
          malformed = true;
          break;
        }
        answer = zub_new_zero<address_ttl_t>();
        uint32_t ipv4n;
        memcpy(&ipv4n, value, 4);
        zub_addr_from_ipv4n(&answer->addr, ipv4n);
        break;
      case RESOLVED_TYPE_IPV6:
        if (answer_len != 16) {
          malformed = true;
          break;
        }
        answer = zub_new_zero<address_ttl_t>();
        zub_addr_from_ipv6_bytes(&answer->addr, value);
        break;
      case RESOLVED_TYPE_HOSTNAME:
        if (answer_len == 0) {
          malformed = true;
          break;
        }
        answer = zub_new_zero<address_ttl_t>();
        zub_addr_make_unspec(&answer->addr);
        answer->hostname = zub_memdup_nulterm(value, answer_len);
        break;
      case RESOLVED_TYPE_ERROR_TRANSIENT:
      case RESOLVED_TYPE_ERROR: errcode = answer_type; break;
      default: break;  // a type this end does not know
    }
    if (answer) {
      answer->ttl = ttl;
      smartlist_add(addrs, answer);
    }
    cp += 2 + answer_len + 4;
    remaining -= 2 + answer_len + 4;
  }
  if (malformed) {
    SMARTLIST_FOREACH(addrs, address_ttl_t *, a, address_ttl_free(a));
    smartlist_free(addrs);
    return -1;
  }
  if (errcode && smartlist_len(addrs) == 0)
    *errcode_out = errcode;
  smartlist_add_all(addresses_out, addrs);
  smartlist_free(addrs);
  return 0;
}

void end_cell_parse_refused_address(const uint8_t *body, size_t body_len, zub_addr_t *addr_out,
                                    int *ttl_out)
{
  zub_addr_make_unspec(addr_out);
  *ttl_out = -1;
  switch (body_len) {
    case 5:
    case 9: {
      uint32_t ipv4n;
      memcpy(&ipv4n, body + 1, 4);
      zub_addr_from_ipv4n(addr_out, ipv4n);
      if (body_len == 9)
        *ttl_out = ttl_from_wire(get_uint32_be(body + 5));
      break;
    }
    case 17:
    case 21:
      zub_addr_from_ipv6_bytes(addr_out, body + 1);
      if (body_len == 21)
        *ttl_out = ttl_from_wire(get_uint32_be(body + 17));
      break;
    default: break;
  }
}

int edge_reason_is_retriable(int reason)
{
  return reason == END_STREAM_REASON_HIBERNATING || reason == END_STREAM_REASON_RESOURCELIMIT ||
         reason == END_STREAM_REASON_EXITPOLICY || reason == END_STREAM_REASON_RESOLVEFAILED ||
         reason == END_STREAM_REASON_MISC || reason == END_STREAM_REASON_NOROUTE;
}

void remap_event_helper(entry_connection_t *conn, const zub_addr_t *new_addr)
{
  zub_addr_to_str(conn->socks_request->address, new_addr, sizeof(conn->socks_request->address), 1);
  control_event_stream_status(conn, STREAM_EVENT_REMAP, REMAP_STREAM_SOURCE_EXIT);
}

void connection_ap_handshake_socks_got_resolved_cell(entry_connection_t *conn, int error_code,
                                                     smartlist_t *results)
{
  zub_require(conn->socks_request);
  if (error_code) {
    connection_ap_handshake_socks_resolved(conn, error_code, 0, nullptr, -1, -1);
    return;
  }
  const address_ttl_t *hostname = nullptr, *ipv4 = nullptr, *ipv6 = nullptr;
  SMARTLIST_FOREACH_BEGIN (results, const address_ttl_t *, answer) {
    if (answer->hostname) {
      if (!hostname)
        hostname = answer;
    } else if (zub_addr_family(&answer->addr) == AF_INET) {
      if (!ipv4 && conn->entry_cfg.ipv4_traffic)
        ipv4 = answer;
    } else if (zub_addr_family(&answer->addr) == AF_INET6) {
      if (!ipv6 && conn->entry_cfg.ipv6_traffic)
        ipv6 = answer;
    }
  } SMARTLIST_FOREACH_END(answer);

  if (conn->socks_request->command == SOCKS_CMD_RESOLVE_PTR) {
    if (hostname)
      connection_ap_handshake_socks_resolved(
          conn, RESOLVED_TYPE_HOSTNAME, strlen(hostname->hostname),
          reinterpret_cast<const uint8_t *>(hostname->hostname), hostname->ttl, -1);
    else
      connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1, -1);
    return;
  }
  const address_ttl_t *best =
      conn->entry_cfg.prefer_ipv6 ? (ipv6 ? ipv6 : ipv4) : (ipv4 ? ipv4 : ipv6);
  if (!best) {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1, -1);
    return;
  }
  connection_ap_handshake_socks_resolved_addr(conn, &best->addr, best->ttl, -1);
  remap_event_helper(conn, &best->addr);
}

int connection_edge_process_relay_cell_not_open(const relay_header_t *rh, cell_t *cell,
                                                circuit_t *circ, edge_connection_t *conn,
                                                crypt_path_t *)
{
  const bool client = conn->base_.type == CONN_TYPE_AP;
  if (rh->command == RELAY_COMMAND_END) {
    if (client && CIRCUIT_IS_ORIGIN(circ))
      return process_end(rh, cell, TO_ORIGIN_CIRCUIT(circ), EDGE_TO_ENTRY_CONN(conn));
    // The other end closed it: nothing is sent back.
    conn->edge_has_sent_end = 1;
    conn->end_reason = uint16_t(cell->payload[RELAY_HEADER_SIZE] | END_STREAM_REASON_FLAG_REMOTE);
    connection_mark_for_close(&conn->base_);
    return 0;
  }
  if (client && rh->command == RELAY_COMMAND_CONNECTED)
    return process_connected(rh, cell, circ, conn);
  if (client && rh->command == RELAY_COMMAND_RESOLVED)
    return process_resolved(rh, cell, circ, conn);
  log_fn(pw(), LD_PROTOCOL, "Got an unexpected relay command %d, in state %d (%s). Dropping.",
         rh->command, conn->base_.state, conn_state_to_string(conn->base_.type, conn->base_.state));
  return 0;
}

#include "core/or/connection_edge.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/relay.h"
#include "core/or/sendme.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_socks.h"
#include "feature/control/control_events.h"
#include "feature/relay/dns.h"
#include "lib/arch/bytes.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"

namespace {

connection_edge_hooks_t hooks;

// Half-closed records alive in the process, for the queued-memory total.
uint64_t n_half_conns_allocated = 0;

// Circuits this process built for its own clients' streams: a client never
// tells the exit why it ends a stream.
bool circuit_purpose_is_client(uint8_t purpose)
{
  return purpose >= CIRCUIT_PURPOSE_C_GENERAL && purpose <= CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT;
}

half_edge_t *connection_half_edge_find_stream_id(const smartlist_t *half_conns,
                                                 streamid_t stream_id)
{
  if (!half_conns)
    return nullptr;
  return static_cast<half_edge_t *>(
      smartlist_bsearch(half_conns, &stream_id, connection_half_edge_compare_bsearch));
}

// Remembers a stream ended here on an origin circuit, with what its other
// end may still send: SENDMEs for what we packaged, DATA up to our deliver
// window, and CONNECTED while BEGIN is unanswered.
void connection_half_edge_add(const edge_connection_t *conn, origin_circuit_t *circ)
{
  const streamid_t stream_id = conn->stream_id;
  int found = 0;
  int insert_at = 0;
  if (circ->half_streams)
    insert_at = smartlist_bsearch_idx(circ->half_streams, &stream_id,
                                      connection_half_edge_compare_bsearch, &found);
  if (found) {
    log_warn(LD_BUG, "Duplicate stream close for stream %d on circuit %d", stream_id,
             int(circ->global_identifier));
    return;
  }
  half_edge_t *half_conn = zub_new_zero<half_edge_t>();
  ++n_half_conns_allocated;
  if (!circ->half_streams)
    circ->half_streams = smartlist_new();
  half_conn->stream_id = stream_id;
  half_conn->sendmes_pending = (STREAMWINDOW_START - conn->package_window) / STREAMWINDOW_INCREMENT;
  half_conn->connected_pending = conn->base_.state == AP_CONN_STATE_CONNECT_WAIT;
  // No data can follow a RESOLVE.
  half_conn->data_pending = conn->base_.state == AP_CONN_STATE_RESOLVE_WAIT ? 0 : conn->deliver_window;
  smartlist_insert(circ->half_streams, insert_at, half_conn);
}

// Where a marked stream was marked, for the close warnings.
#define MARKED_AT(c) (c)->marked_for_close_file, int((c)->marked_for_close)

}  // namespace

connection_edge_hooks_t *connection_edge_hooks(void)
{
  return &hooks;
}

void connection_edge_hooks_reset(void)
{
  hooks = connection_edge_hooks_t{};
}

// ---- Ending streams

int connection_edge_end(edge_connection_t *conn, uint8_t reason)
{
  connection_t *base = &conn->base_;
  if (conn->edge_has_sent_end) {
    log_warn(LD_BUG, "(Harmless.) Calling connection_edge_end (reason %d) on an already ended "
             "stream?", reason);
    zub_unreachable_once();
    return -1;
  }
  if (base->marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
             MARKED_AT(base));
    return 0;
  }

  circuit_t *circ = circuit_get_by_edge_conn(conn);
  const uint8_t sent_reason =
      circ && circuit_purpose_is_client(circ->purpose) ? END_STREAM_REASON_MISC : reason;
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  size_t payload_len = 1;
  payload[0] = sent_reason;
  if (sent_reason == END_STREAM_REASON_EXITPOLICY && !connection_edge_is_rendezvous_stream(conn)) {
    // The refused address, so the client can tell which one was refused.
    const sa_family_t family = zub_addr_family(&base->addr);
    size_t addrlen = 0;
    if (family == AF_INET) {
      const uint32_t n = zub_addr_to_ipv4n(&base->addr);
      memcpy(payload + 1, &n, 4);
      addrlen = 4;
    } else if (family == AF_INET6) {
      memcpy(payload + 1, zub_addr_to_in6_addr8(&base->addr), 16);
      addrlen = 16;
    }
    if (addrlen) {
      set_uint32_be(payload + 1 + addrlen, dns_clip_ttl(conn->address_ttl));
      payload_len += addrlen + 4;
    }
  }

  if (circ && !circ->marked_for_close) {
    log_debug(LD_EDGE, "Sending end on conn (fd %d).", base->s);
    if (CIRCUIT_IS_ORIGIN(circ))
      connection_half_edge_add(conn, TO_ORIGIN_CIRCUIT(circ));
    connection_edge_send_command(conn, RELAY_COMMAND_END, reinterpret_cast<const char *>(payload),
                                 payload_len);
    if (base->type == CONN_TYPE_EXIT && connection_edge_is_rendezvous_stream(conn) &&
        (reason == END_STREAM_REASON_CONNECTREFUSED || reason == END_STREAM_REASON_TIMEOUT)) {
      static ratelim_t warn_limit = RATELIM_INIT(300);
      const char *target = base->socket_family == AF_UNIX ? base->address
                                                          : fmt_addrport(&base->addr, base->port);
      log_fn_ratelim(&warn_limit, LOG_WARN, LD_EDGE, "Onion service connection to %s failed (%s)",
                     target, stream_end_reason_to_string(reason));
    }
  } else {
    log_debug(LD_EDGE, "No circ to send end on conn (fd %d).", base->s);
  }
  conn->edge_has_sent_end = 1;
  conn->end_reason = reason;
  return 0;
}

int connection_edge_end_errno(edge_connection_t *conn)
{
  zub_require(conn);
  return connection_edge_end(conn, uint8_t(errno_to_stream_end_reason(errno)));
}

int relay_send_end_cell_from_edge(streamid_t stream_id, circuit_t *circ, uint8_t reason,
                                  crypt_path_t *cpath_layer)
{
  const char payload = char(circuit_purpose_is_client(circ->purpose) ? END_STREAM_REASON_MISC
                                                                      : reason);
  return relay_send_command_from_edge(stream_id, circ, RELAY_COMMAND_END, &payload, 1,
                                      cpath_layer);
}

int connection_edge_reached_eof(edge_connection_t *conn)
{
  connection_t *base = &conn->base_;
  if (connection_get_inbuf_len(base) && connection_state_is_open(base)) {
    // What is still unread gets packaged first.
    return 0;
  }
  log_info(LD_EDGE, "conn (fd %d) reached eof. Closing.", base->s);
  if (!base->marked_for_close) {
    connection_edge_end(conn, END_STREAM_REASON_DONE);
    if (base->type == CONN_TYPE_AP) {
      entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
      // The application is gone: nothing may be sent to it any more.
      if (entry_conn->socks_request)
        entry_conn->socks_request->has_finished = 1;
    }
    connection_mark_for_close(base);
  }
  return 0;
}

int connection_edge_destroy(circid_t circ_id, edge_connection_t *conn)
{
  if (!conn->base_.marked_for_close) {
    log_info(LD_EDGE, "CircID %u: At an edge. Marking connection for close.", unsigned(circ_id));
    if (conn->base_.type == CONN_TYPE_AP) {
      entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
      connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_DESTROY);
      control_event_stream_bandwidth(conn);
      control_event_stream_status(entry_conn, STREAM_EVENT_CLOSED, END_STREAM_REASON_DESTROY);
      conn->end_reason |= END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
    } else {
      // There is no circuit left to carry an END.
      conn->edge_has_sent_end = 1;
      conn->end_reason = END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
      connection_mark_and_flush(&conn->base_);
    }
  }
  conn->cpath_layer = nullptr;
  conn->on_circuit = nullptr;
  return 0;
}

int connection_edge_is_rendezvous_stream(const edge_connection_t *conn)
{
  zub_require(conn);
  zub_bug_if(conn->rend_data && conn->hs_ident);
  return conn->rend_data || conn->hs_ident;
}

void connection_edge_about_to_close(edge_connection_t *edge_conn)
{
  if (!edge_conn->edge_has_sent_end) {
    log_warn(LD_BUG, "(Harmless.) Edge connection (marked at %s:%d) hasn't sent end yet?",
             MARKED_AT(&edge_conn->base_));
    zub_unreachable_once();
  }
}

void connection_exit_about_to_close(edge_connection_t *edge_conn)
{
  connection_edge_about_to_close(edge_conn);
  if (circuit_t *circ = circuit_get_by_edge_conn(edge_conn))
    circuit_detach_stream(circ, edge_conn);
  if (edge_conn->base_.state == EXIT_CONN_STATE_RESOLVING)
    hooks.connection_dns_remove(edge_conn);
}

void connection_ap_about_to_close(entry_connection_t *entry_conn)
{
  edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(entry_conn);
  connection_t *conn = ENTRY_TO_CONN(entry_conn);
  connection_edge_about_to_close(edge_conn);
  if (!entry_conn->socks_request->has_finished)
    log_warn(LD_BUG, "Closing stream (marked at %s:%d) without sending back a socks reply.",
             MARKED_AT(conn));
  if (!edge_conn->end_reason)
    log_warn(LD_BUG, "Closing stream (marked at %s:%d) without having set end_reason.",
             MARKED_AT(conn));
  if (entry_conn->dns_server_request) {
    log_warn(LD_BUG, "Closing stream (marked at %s:%d) without having replied to DNS request.",
             MARKED_AT(conn));
    hooks.dnsserv_reject_request(entry_conn);
  }
  if (conn->state == AP_CONN_STATE_CIRCUIT_WAIT)
    connection_ap_mark_as_non_pending_circuit(entry_conn);
  connection_ap_warn_and_unmark_if_pending_circ(entry_conn, "about_to_close");
  control_event_stream_bandwidth(edge_conn);
  control_event_stream_status(entry_conn, STREAM_EVENT_CLOSED, edge_conn->end_reason);
  if (circuit_t *circ = circuit_get_by_edge_conn(edge_conn))
    circuit_detach_stream(circ, edge_conn);
}

// ---- Stream handlers

int connection_edge_flushed_some(edge_connection_t *conn)
{
  switch (conn->base_.state) {
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN: connection_edge_consider_sending_sendme(conn); break;
    default: break;
  }
  return 0;
}

int connection_edge_finished_flushing(edge_connection_t *conn)
{
  zub_require(conn);
  switch (conn->base_.state) {
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN: connection_edge_consider_sending_sendme(conn); return 0;
    case AP_CONN_STATE_SOCKS_WAIT:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
    case AP_CONN_STATE_NATD_WAIT:
    case AP_CONN_STATE_HTTP_CONNECT_WAIT: return 0;
    default:
      log_warn(LD_BUG, "Called in unexpected state %d.", conn->base_.state);
      zub_unreachable_once();
      return -1;
  }
}

// ---- Half-closed streams

int connection_half_edge_compare_bsearch(const void *key, const void **member)
{
  zub_require(key);
  zub_require(member && *(half_edge_t **)member);
  const auto *half = static_cast<const half_edge_t *>(*member);
  return *static_cast<const streamid_t *>(key) - half->stream_id;
}

namespace {

// Takes one of the cells the record of `stream_id` still allows, counted in
// `pending`; whether there was one.
int half_edge_take(smartlist_t *half_streams, streamid_t stream_id, int half_edge_t::*pending)
{
  half_edge_t *half = connection_half_edge_find_stream_id(half_streams, stream_id);
  if (!half || half->*pending <= 0)
    return 0;
  --(half->*pending);
  return 1;
}

}  // namespace

int connection_half_edge_is_valid_data(smartlist_t *half_streams, streamid_t stream_id)
{
  return half_edge_take(half_streams, stream_id, &half_edge_t::data_pending);
}

int connection_half_edge_is_valid_connected(smartlist_t *half_streams, streamid_t stream_id)
{
  half_edge_t *half = connection_half_edge_find_stream_id(half_streams, stream_id);
  if (!half || !half->connected_pending)
    return 0;
  half->connected_pending = 0;
  return 1;
}

int connection_half_edge_is_valid_sendme(smartlist_t *half_streams, streamid_t stream_id)
{
  return half_edge_take(half_streams, stream_id, &half_edge_t::sendmes_pending);
}

int connection_half_edge_is_valid_end(smartlist_t *half_streams, streamid_t stream_id)
{
  if (!half_streams)
    return 0;
  int found = 0;
  const int idx = smartlist_bsearch_idx(half_streams, &stream_id,
                                        connection_half_edge_compare_bsearch, &found);
  if (!found)
    return 0;
  half_edge_t *half = static_cast<half_edge_t *>(smartlist_get(half_streams, idx));
  smartlist_del_keeporder(half_streams, idx);
  half_edge_free(half);
  return 1;
}

int connection_half_edge_is_valid_resolved(smartlist_t *half_streams, streamid_t stream_id)
{
  return connection_half_edge_is_valid_end(half_streams, stream_id);
}

void half_edge_free_(half_edge_t *he)
{
  if (!he)
    return;
  --n_half_conns_allocated;
  zub_free(he);
}

size_t half_streams_get_total_allocation(void)
{
  return size_t(n_half_conns_allocated) * sizeof(half_edge_t);
}

// ---- Identifiers and payloads

streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ)
{
  for (uint32_t attempts = 0; attempts < (1u << 16); ++attempts) {
    const streamid_t candidate = circ->next_stream_id++;
    if (candidate == 0)
      continue;
    bool in_use = connection_half_edge_find_stream_id(circ->half_streams, candidate) != nullptr;
    for (const edge_connection_t *c = circ->p_streams; c && !in_use; c = c->next_stream)
      in_use = c->stream_id == candidate;
    if (!in_use)
      return candidate;
  }
  log_warn(LD_APP, "No unused stream IDs. Failing.");
  return 0;
}

int connected_cell_format_payload(uint8_t *payload_out, const zub_addr_t *addr, uint32_t ttl)
{
  memset(payload_out, 0, MAX_CONNECTED_CELL_PAYLOAD_LEN);
  size_t len;
  switch (zub_addr_family(addr)) {
    case AF_INET: {
      const uint32_t n = zub_addr_to_ipv4n(addr);
      memcpy(payload_out, &n, 4);
      len = 4;
      break;
    }
    case AF_INET6:
      payload_out[4] = 6;
      memcpy(payload_out + 5, zub_addr_to_in6_addr8(addr), 16);
      len = 21;
      break;
    default: return -1;
  }
  set_uint32_be(payload_out + len, dns_clip_ttl(ttl));
  return int(len + 4);
}

// ---- Client streams

int connection_ap_handshake_process_socks(entry_connection_t *conn)
{
  connection_t *base_conn = ENTRY_TO_CONN(conn);
  socks_request_t *socks = conn->socks_request;
  zub_require(base_conn->type == CONN_TYPE_AP);
  zub_require(base_conn->state == AP_CONN_STATE_SOCKS_WAIT);
  zub_require(socks);
  log_debug(LD_APP, "entered.");

  const or_options_t *options = get_options();
  const int sockshere =
      fetch_from_buf_socks(base_conn->inbuf, socks, options->TestSocks, options->SafeSocks);
  const bool replied = socks->replylen != 0;
  if (replied) {
    connection_buf_add(socks->reply, socks->replylen, base_conn);
    socks->replylen = 0;
    // An error reply is the last the client gets.
    if (sockshere == -1)
      socks->has_finished = 1;
  }
  if (sockshere == 0) {
    log_debug(LD_APP, "socks handshake not all here yet.");
    return 0;
  }
  if (sockshere == -1) {
    if (!replied) {
      log_warn(LD_APP, "Fetching socks handshake failed. Closing.");
      connection_ap_handshake_socks_reply(conn, nullptr, 0, END_STREAM_REASON_SOCKS_PROTOCOL);
    }
    connection_mark_unattached_ap(
        conn, END_STREAM_REASON_SOCKS_PROTOCOL | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    return -1;
  }
  control_event_stream_status(conn,
                              SOCKS_COMMAND_IS_CONNECT(socks->command) ? STREAM_EVENT_NEW
                                                                        : STREAM_EVENT_NEW_RESOLVE,
                              0);
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}

int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn, origin_circuit_t *circ,
                                                crypt_path_t *cpath)
{
  // A controller that keeps streams unattached attaches them itself.
  if (get_options()->LeaveStreamsUnattached) {
    connection_t *base = ENTRY_TO_CONN(conn);
    if (base->state == AP_CONN_STATE_CIRCUIT_WAIT) {
      log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", ZUB_SRC_FILE_, __LINE__,
               static_cast<void *>(conn));
      connection_ap_mark_as_non_pending_circuit(conn);
    }
    base->state = AP_CONN_STATE_CONTROLLER_WAIT;
    return 0;
  }
  return hooks.connection_ap_handshake_rewrite_and_attach(conn, circ, cpath);
}

void connection_ap_handshake_socks_reply(entry_connection_t *conn, const char *reply,
                                         size_t replylen, int endreason)
{
  zub_require(conn->socks_request);
  socks_request_t *socks = conn->socks_request;
  connection_t *base_conn = ENTRY_TO_CONN(conn);
  const int status = stream_end_reason_to_socks5_response(endreason);

  if (!SOCKS_COMMAND_IS_RESOLVE(socks->command))
    control_event_stream_status(
        conn, status == SOCKS5_SUCCEEDED ? STREAM_EVENT_SUCCEEDED : STREAM_EVENT_FAILED, endreason);

  // The exit answered: the circuit worked, whatever the destination did.
  if (status == SOCKS5_SUCCEEDED || endreason == END_STREAM_REASON_RESOLVEFAILED ||
      endreason == END_STREAM_REASON_CONNECTREFUSED || endreason == END_STREAM_REASON_NOROUTE ||
      endreason == END_STREAM_REASON_RESOURCELIMIT || endreason == END_STREAM_REASON_CONNRESET) {
    circuit_t *circ = conn->edge_.on_circuit;
    if (circ && CIRCUIT_IS_ORIGIN(circ))
      hooks.pathbias_mark_use_success(TO_ORIGIN_CIRCUIT(circ));
    else if (endreason != END_STREAM_REASON_RESOLVEFAILED)
      log_info(LD_BUG, "No origin circuit for successful SOCKS stream %" PRIu64 ". Reason: %d",
               base_conn->global_identifier, endreason);
  }

  if (socks->has_finished) {
    log_warn(LD_BUG, "(Harmless.) duplicate calls to connection_ap_handshake_socks_reply.");
    return;
  }
  if (replylen) {
    connection_buf_add(reply, replylen, base_conn);
    socks->has_finished = 1;
    return;
  }
  if (socks->listener_type == CONN_TYPE_AP_HTTP_CONNECT_LISTENER) {
    const char *response = end_reason_to_http_connect_response_line(endreason);
    if (!response)
      response = "HTTP/1.0 400 Bad Request\r\n\r\n";
    connection_buf_add(response, strlen(response), base_conn);
  } else if (socks->socks_version == 4) {
    char buf[8] = {0};
    buf[1] = char(status == SOCKS5_SUCCEEDED ? 90 : 91);
    connection_buf_add(buf, sizeof(buf), base_conn);
  } else if (socks->socks_version == 5) {
    // The bound address is never told: all zero, of the client's family.
    char buf[22] = {0};
    buf[0] = 5;
    buf[1] = char(status);
    const bool v4 = zub_addr_family(&base_conn->addr) == AF_INET;
    buf[3] = char(v4 ? 1 : 4);
    connection_buf_add(buf, v4 ? 10 : 22, base_conn);
  }
  socks->has_finished = 1;
}

void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn, const zub_addr_t *answer,
                                                 int ttl, time_t expires)
{
  if (zub_addr_family(answer) == AF_INET) {
    const uint32_t a = zub_addr_to_ipv4n(answer);
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV4, 4,
                                           reinterpret_cast<const uint8_t *>(&a), ttl, expires);
  } else if (zub_addr_family(answer) == AF_INET6) {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV6, 16,
                                           zub_addr_to_in6_addr8(answer), ttl, expires);
  } else {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1, -1);
  }
}

void connection_ap_handshake_socks_resolved(entry_connection_t *conn, int answer_type,
                                            size_t answer_len, const uint8_t *answer, int ttl,
                                            time_t expires)
{
  (void)expires;
  socks_request_t *socks = conn->socks_request;
  if (ttl >= 0) {
    zub_addr_t a;
    if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4) {
      uint32_t n;
      memcpy(&n, answer, 4);
      zub_addr_from_ipv4n(&a, n);
      if (!zub_addr_is_null(&a))
        hooks.client_dns_set_addressmap(conn, socks->address, &a, conn->chosen_exit_name, ttl);
    } else if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
      zub_addr_from_ipv6_bytes(&a, answer);
      if (!zub_addr_is_null(&a))
        hooks.client_dns_set_addressmap(conn, socks->address, &a, conn->chosen_exit_name, ttl);
    } else if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
      char *name = zub_strndup(reinterpret_cast<const char *>(answer), answer_len);
      hooks.client_dns_set_reverse_addressmap(conn, socks->address, name, conn->chosen_exit_name,
                                              ttl);
      zub_free(name);
    }
  }

  if (conn->edge_.is_dns_request) {
    if (conn->dns_server_request) {
      hooks.dnsserv_resolved(conn, answer_type, answer_len,
                             reinterpret_cast<const char *>(answer), ttl);
    } else {
      // A controller's lookup: its answer is an address-mapped event.
      char *mapped = nullptr;
      if (answer_type == RESOLVED_TYPE_IPV4 && answer_len >= 4) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, answer, ip, sizeof(ip));
        mapped = zub_strdup(ip);
      } else if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
        mapped = zub_strndup(reinterpret_cast<const char *>(answer), answer_len);
      }
      control_event_address_mapped(socks->address, mapped ? mapped : "<error>", time(nullptr) + ttl,
                                   mapped ? nullptr : "error=yes", 0);
      zub_free(mapped);
    }
    socks->has_finished = 1;
    return;
  }

  char buf[7 + 255];
  size_t replylen = 0;
  if (socks->socks_version == 4) {
    memset(buf, 0, 8);
    if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4) {
      buf[1] = 90;
      memcpy(buf + 4, answer, 4);
    } else {
      buf[1] = 91;
    }
    replylen = 8;
  } else if (socks->socks_version == 5) {
    memset(buf, 0, sizeof(buf));
    buf[0] = 5;
    if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4) {
      buf[3] = 1;
      memcpy(buf + 4, answer, 4);
      replylen = 10;
    } else if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
      buf[3] = 4;
      memcpy(buf + 4, answer, 16);
      replylen = 22;
    } else if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
      buf[3] = 3;
      buf[4] = char(answer_len);
      memcpy(buf + 5, answer, answer_len);
      replylen = 7 + answer_len;
    } else {
      buf[1] = SOCKS5_HOST_UNREACHABLE;
      replylen = 10;
    }
  }
  const bool answered = answer_type == RESOLVED_TYPE_IPV4 || answer_type == RESOLVED_TYPE_IPV6 ||
                        answer_type == RESOLVED_TYPE_HOSTNAME;
  connection_ap_handshake_socks_reply(conn, buf, replylen,
                                      answered ? 0 : END_STREAM_REASON_RESOLVEFAILED);
}

void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file)
{
  connection_t *base_conn = ENTRY_TO_CONN(conn);
  edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(conn);
  zub_require(base_conn->type == CONN_TYPE_AP);
  // There is no circuit to send END on.
  edge_conn->edge_has_sent_end = 1;
  if (edge_conn->rend_data)
    hooks.rend_client_note_connection_attempt_ended(edge_conn->rend_data);
  if (base_conn->marked_for_close) {
    // Reported as a double mark there.
    connection_mark_for_close_(base_conn, line, file);
    return;
  }
  socks_request_t *socks = conn->socks_request;
  if (!socks->has_finished) {
    if (endreason & END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED)
      log_warn(LD_BUG, "stream (marked at %s:%d) sending two socks replies?", file, line);
    if (SOCKS_COMMAND_IS_CONNECT(socks->command))
      connection_ap_handshake_socks_reply(conn, nullptr, 0, endreason);
    else if (SOCKS_COMMAND_IS_RESOLVE(socks->command))
      connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0, nullptr, -1,
                                             -1);
    else
      socks->has_finished = 1;  // no handshake yet: nothing to answer
  }
  connection_mark_and_flush_(base_conn, line, file);
  edge_conn->end_reason = uint16_t(endreason);
}


// Requests for new streams at this end of a circuit: BEGIN toward a
// destination, BEGIN_DIR toward our own directory service, RESOLVE for a
// lookup only.
#include "core/or/connection_exit.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/stats/rephist.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "feature/relay/routermode.h"
#include "lib/arch/bytes.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

connection_exit_hooks_t hooks;

int pw(void)
{
  return get_protocol_warning_severity_level();
}

// Takes a stream that never reached the registry off its circuit and
// frees it.
void detach_and_free(edge_connection_t *conn)
{
  if (circuit_t *circ = circuit_get_by_edge_conn(conn))
    circuit_detach_stream(circ, conn);
  connection_free_(&conn->base_);
}

// CONNECTED for an open stream: empty for an onion service's stream (its
// client knows where it is), else the destination's address and its TTL.
// 0; 1 when the circuit could not take it (it is closing); -1 when the
// address has no CONNECTED form.
int send_connected(edge_connection_t *conn)
{
  uint8_t payload[MAX_CONNECTED_CELL_PAYLOAD_LEN];
  int len = 0;
  if (!connection_edge_is_rendezvous_stream(conn)) {
    len = connected_cell_format_payload(payload, &conn->base_.addr, conn->address_ttl);
    if (len < 0)
      return -1;
  }
  return connection_edge_send_command(conn, RELAY_COMMAND_CONNECTED,
                                      reinterpret_cast<const char *>(payload), size_t(len)) < 0
             ? 1
             : 0;
}

// BEGIN on an onion service's rendezvous circuit. No service here can name
// a local target, so the port is answered as closed, with DONE so that the
// client cannot tell closed ports from refused ones. 0, or -1 when the
// circuit is no service's at all.
int handle_hs_exit_conn(circuit_t *circ, edge_connection_t *conn, uint16_t body_len)
{
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  log_debug(LD_REND, "Connecting the hidden service rendezvous circuit to the service "
                     "destination.");
  conn->base_.address = zub_strdup("(rendezvous)");
  conn->base_.state = EXIT_CONN_STATE_CONNECTING;
  if (!origin->rend_data && !origin->hs_ident) {
    log_warn(LD_BUG, "Rendezvous circuit without onion-service identity.");
    zub_unreachable_once();
    connection_free_(&conn->base_);
    return -1;
  }
  int r = -1;
  if (origin->rend_data) {
    conn->rend_data = hooks.rend_data_dup(origin->rend_data);
    r = hooks.rend_service_set_connection_addr_port(conn, origin);
  } else {
    conn->hs_ident = hooks.hs_ident_edge_conn_new(&origin->hs_ident->identity_pk);
    r = hooks.hs_service_set_conn_addr_port(origin, conn);
  }
  if (r < 0) {
    log_info(LD_REND, "Didn't find rendezvous service (addr%s, port %d)",
             fmt_addr(&conn->base_.addr), conn->base_.port);
    // DONE rather than EXITPOLICY: which ports are closed stays unknown.
    relay_send_end_cell_from_edge(conn->stream_id, circ, END_STREAM_REASON_DONE,
                                  origin->cpath->prev);
    connection_free_(&conn->base_);
    if (r < -1)
      return -1;
    circuit_read_valid_data(origin, body_len);
    return 0;
  }
  conn->cpath_layer = origin->cpath->prev;
  conn->next_stream = origin->p_streams;
  origin->p_streams = conn;
  conn->on_circuit = circ;
  assert_circuit_ok(circ);
  hs_inc_rdv_stream_counter(origin);
  connection_exit_connect(conn);
  connection_edge_hooks()->pathbias_mark_use_success(origin);
  circuit_read_valid_data(origin, body_len);
  return 0;
}

// Breaks a linked pair neither side of which reached the registry.
void unlink_pair(connection_t *a)
{
  if (a->linked_conn)
    a->linked_conn->linked_conn = nullptr;
  a->linked_conn = nullptr;
}

// BEGIN_DIR: the stream is joined to a new directory connection of ours,
// which reads the request from it.
int connection_exit_connect_dir(edge_connection_t *exitconn)
{
  or_circuit_t *or_circ = TO_OR_CIRCUIT(exitconn->on_circuit);
  zub_require(or_circ);
  zub_addr_t peer;
  if (or_circ->p_chan && channel_get_addr_if_possible(or_circ->p_chan, &peer))
    zub_addr_copy(&exitconn->base_.addr, &peer);
  log_info(LD_EDGE, "Opening local connection for anonymized directory exit");
  exitconn->base_.state = EXIT_CONN_STATE_OPEN;

  const int family = zub_addr_family(&exitconn->base_.addr) == AF_INET6 ? AF_INET6 : AF_INET;
  dir_connection_t *dirconn = dir_connection_new(family);
  zub_addr_copy(&dirconn->base_.addr, &exitconn->base_.addr);
  dirconn->base_.port = 0;
  dirconn->base_.address = zub_strdup(exitconn->base_.address);
  dirconn->base_.purpose = DIR_PURPOSE_SERVER;
  dirconn->base_.state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
  dirconn->dirreq_id = exitconn->dirreq_id;
  connection_link_connections(&dirconn->base_, &exitconn->base_);

  if (connection_add(&exitconn->base_) < 0) {
    connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
    unlink_pair(&exitconn->base_);
    connection_free_(&exitconn->base_);
    connection_free_(&dirconn->base_);
    return 0;
  }
  exitconn->next_stream = or_circ->n_streams;
  or_circ->n_streams = exitconn;
  if (connection_add(&dirconn->base_) < 0) {
    connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
    connection_close_immediate(&exitconn->base_);
    connection_mark_for_close(&exitconn->base_);
    unlink_pair(&dirconn->base_);
    connection_free_(&dirconn->base_);
    return 0;
  }
  connection_start_reading(&dirconn->base_);
  connection_start_reading(&exitconn->base_);
  if (connection_edge_send_command(exitconn, RELAY_COMMAND_CONNECTED, nullptr, 0) < 0) {
    // The circuit is going: nothing can carry an END.
    exitconn->edge_has_sent_end = 1;
    connection_mark_for_close(&exitconn->base_);
    connection_mark_for_close(&dirconn->base_);
  }
  return 0;
}

}  // namespace

connection_exit_hooks_t *connection_exit_hooks(void)
{
  return &hooks;
}

void connection_exit_hooks_reset(void)
{
  hooks = connection_exit_hooks_t{};
}

int begin_cell_parse(const cell_t *cell, begin_cell_t *bcell, uint8_t *end_reason_out)
{
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  memset(bcell, 0, sizeof(*bcell));
  *end_reason_out = END_STREAM_REASON_MISC;
  bcell->stream_id = rh.stream_id;
  if (rh.command == RELAY_COMMAND_BEGIN_DIR) {
    bcell->is_begindir = 1;
    return 0;
  }
  if (rh.command != RELAY_COMMAND_BEGIN) {
    log_warn(LD_BUG, "Got an unexpected command %d", int(rh.command));
    *end_reason_out = END_STREAM_REASON_INTERNAL;
    return -1;
  }
  const uint8_t *body = cell->payload + RELAY_HEADER_SIZE;
  const size_t len = rh.length < RELAY_PAYLOAD_SIZE ? rh.length : RELAY_PAYLOAD_SIZE;
  const auto *nul = static_cast<const uint8_t *>(memchr(body, 0, len));
  *end_reason_out = END_STREAM_REASON_ZUBPROTOCOL;
  if (!nul) {
    log_fn(pw(), LD_PROTOCOL, "Relay begin cell has no \\0. Closing.");
    return -1;
  }
  char *address = nullptr;
  uint16_t port = 0;
  if (zub_addr_port_split(LOG_DEBUG, reinterpret_cast<const char *>(body), &address, &port) < 0) {
    log_fn(pw(), LD_PROTOCOL, "Unable to parse addr:port in relay begin cell. Closing.");
    return -1;
  }
  if (port == 0) {
    log_fn(pw(), LD_PROTOCOL, "Missing port in relay begin cell. Closing.");
    zub_free(address);
    return -1;
  }
  if (size_t(nul - body) + 1 + 4 <= len)
    bcell->flags = get_uint32_be(nul + 1);
  bcell->address = address;
  bcell->port = port;
  *end_reason_out = 0;
  return 0;
}

int connection_exit_begin_conn(cell_t *cell, circuit_t *circ)
{
  zub_require(cell);
  assert_circuit_ok(circ);
  or_circuit_t *or_circ = nullptr;
  crypt_path_t *layer_hint = nullptr;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    zub_require(circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED);
    // An onion service answers at the hop before the ring's start.
    layer_hint = TO_ORIGIN_CIRCUIT(circ)->cpath->prev;
  } else {
    or_circ = TO_OR_CIRCUIT(circ);
  }
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  if (rh.length > RELAY_PAYLOAD_SIZE)
    return -1;

  const or_options_t *options = get_options();
  const bool rendezvous = circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED;
  if (!server_mode(options) && !rendezvous) {
    log_fn(pw(), LD_PROTOCOL, "Relay begin cell at non-server. Closing.");
    relay_send_end_cell_from_edge(rh.stream_id, circ, END_STREAM_REASON_EXITPOLICY, nullptr);
    return 0;
  }

  begin_cell_t bcell;
  uint8_t end_reason = 0;
  if (begin_cell_parse(cell, &bcell, &end_reason) < 0) {
    relay_send_end_cell_from_edge(rh.stream_id, circ, end_reason, layer_hint);
    return 0;
  }
  char *address = bcell.address;
  uint16_t port = bcell.port;

  if (!bcell.is_begindir) {
    if (or_circ && or_circ->p_chan) {
      channel_t *prev = or_circ->p_chan;
      const char *what = nullptr;
      uint8_t reason = END_STREAM_REASON_MISC;
      if (channel_is_client(prev)) {
        what = "on first hop of circuit";
        reason = END_STREAM_REASON_ZUBPROTOCOL;
      } else if (should_refuse_unknown_exits(options) &&
                 !connection_or_digest_is_known_relay(prev->identity_digest)) {
        what = "from unknown relay";
      }
      if (what) {
        log_fn(pw(), LD_PROTOCOL, "Attempt by %s to open a stream %s. Closing.",
               safe_str(channel_get_canonical_remote_descr(prev)), what);
        relay_send_end_cell_from_edge(rh.stream_id, circ, reason, nullptr);
        zub_free(address);
        return 0;
      }
    }
  } else {
    if (!directory_permits_begindir_requests(options) || circ->purpose != CIRCUIT_PURPOSE_OR) {
      relay_send_end_cell_from_edge(rh.stream_id, circ, END_STREAM_REASON_NOTDIRECTORY,
                                    layer_hint);
      return 0;
    }
    const char *remote =
        or_circ->p_chan ? channel_get_actual_remote_address(or_circ->p_chan) : nullptr;
    address = zub_strdup(remote ? remote : "127.0.0.1");
    port = 1;  // nothing connects to it
  }

  if (!options->IPv6Exit) {
    bcell.flags &= ~BEGIN_FLAG_IPV6_PREFERRED;
    if (bcell.flags & BEGIN_FLAG_IPV4_NOT_OK) {
      relay_send_end_cell_from_edge(rh.stream_id, circ, END_STREAM_REASON_EXITPOLICY,
                                    layer_hint);
      zub_free(address);
      return 0;
    }
  }

  log_debug(LD_EXIT, "Creating new exit connection.");
  edge_connection_t *n_stream = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  n_stream->dirreq_id = circ->dirreq_id;
  n_stream->base_.purpose = EXIT_PURPOSE_CONNECT;
  n_stream->begincell_flags = bcell.flags;
  n_stream->stream_id = rh.stream_id;
  n_stream->base_.port = port;
  n_stream->package_window = STREAMWINDOW_START;
  n_stream->deliver_window = STREAMWINDOW_START;

  if (rendezvous) {
    zub_free(address);
    return handle_hs_exit_conn(circ, n_stream, rh.length);
  }

  zub_strlower(address);
  n_stream->base_.address = address;
  n_stream->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
  if (we_are_hibernating()) {
    relay_send_end_cell_from_edge(rh.stream_id, circ, END_STREAM_REASON_HIBERNATING, nullptr);
    connection_free_(&n_stream->base_);
    return 0;
  }
  n_stream->on_circuit = circ;

  if (bcell.is_begindir)
    return connection_exit_connect_dir(n_stream);

  log_debug(LD_EXIT, "about to start the dns_resolve().");
  switch (hooks.dns_resolve(n_stream)) {
    case 1:
      assert_circuit_ok(circ);
      log_debug(LD_EXIT, "about to call connection_exit_connect().");
      connection_exit_connect(n_stream);
      return 0;
    case -1:
    case -2:
      // The resolver has freed the stream; a failure cached as transient
      // is as final for this stream as any other.
      relay_send_end_cell_from_edge(rh.stream_id, circ, END_STREAM_REASON_RESOLVEFAILED,
                                    nullptr);
      return 0;
    default:
      assert_circuit_ok(circ);
      return 0;
  }
}

int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ)
{
  zub_require(cell);
  assert_circuit_ok(&circ->base_);
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  if (rh.length > RELAY_PAYLOAD_SIZE)
    return -1;
  // Only the name, the stream ID and the circuit matter: it never connects.
  edge_connection_t *dummy = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  dummy->stream_id = rh.stream_id;
  dummy->base_.address =
      zub_strndup(reinterpret_cast<const char *>(cell->payload + RELAY_HEADER_SIZE), rh.length);
  dummy->base_.port = 0;
  dummy->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
  dummy->base_.purpose = EXIT_PURPOSE_RESOLVE;
  dummy->on_circuit = &circ->base_;
  switch (hooks.dns_resolve(dummy)) {
    case 1:
      // Answered from the cache.
      if (!dummy->base_.marked_for_close)
        connection_free_(&dummy->base_);
      break;
    case 0: assert_circuit_ok(&circ->base_); break;
    default: break;  // answered and freed by the resolver
  }
  return 0;
}

void connection_exit_connect(edge_connection_t *edge_conn)
{
  connection_t *conn = &edge_conn->base_;
  if (!connection_edge_is_rendezvous_stream(edge_conn)) {
    const char *why = nullptr;
    if (hooks.router_compare_to_my_exit_policy(&conn->addr, conn->port) != 0)
      why = "";
    else if (zub_addr_family(&conn->addr) == AF_INET6 && !get_options()->IPv6Exit)
      why = " (IPv6 address without IPv6Exit configured)";
    if (why) {
      log_info(LD_EDGE, "%s:%d failed exit policy%s. Closing.", escaped_safe_str(conn->address),
               conn->port, why);
      connection_edge_end(edge_conn, END_STREAM_REASON_EXITPOLICY);
      detach_and_free(edge_conn);
      return;
    }
  }

  rep_hist_note_exit_stream_opened(conn->port);

  int socket_error = 0;
  int result;
  if (conn->socket_family == AF_UNIX) {
    zub_require(conn->address && strlen(conn->address) > 0);
    log_debug(LD_EXIT, "about to try connecting");
    result = connection_connect_unix(conn, conn->address, &socket_error);
  } else {
    if (zub_addr_family(&conn->addr) == AF_INET6)
      conn->socket_family = AF_INET6;
    log_debug(LD_EXIT, "about to try connecting");
    result = connection_connect(conn, conn->address, &conn->addr, conn->port, &socket_error);
  }
  if (result < 0) {
    connection_edge_end(edge_conn, uint8_t(errno_to_stream_end_reason(socket_error)));
    if (connection_in_array(conn)) {
      connection_mark_for_close(conn);
      return;
    }
    detach_and_free(edge_conn);
    return;
  }
  if (result == 0) {
    // Writability tells when the connect is done.
    conn->state = EXIT_CONN_STATE_CONNECTING;
    connection_watch_events(conn, watchable_events_t(READ_EVENT | WRITE_EVENT));
    return;
  }
  conn->state = EXIT_CONN_STATE_OPEN;
  // Data that came before the stream opened waits in the output.
  connection_watch_events(conn, connection_get_outbuf_len(conn)
                                    ? watchable_events_t(READ_EVENT | WRITE_EVENT)
                                    : READ_EVENT);
  if (send_connected(edge_conn) < 0) {
    connection_edge_end(edge_conn, END_STREAM_REASON_INTERNAL);
    connection_mark_for_close(conn);
  }
}

int connection_edge_finished_connecting(edge_connection_t *edge_conn)
{
  zub_require(edge_conn);
  connection_t *conn = &edge_conn->base_;
  zub_require(conn->type == CONN_TYPE_EXIT);
  zub_require(conn->state == EXIT_CONN_STATE_CONNECTING);
  log_info(LD_EDGE, "Exit connection to %s:%u (%s) established.", escaped_safe_str(conn->address),
           unsigned(conn->port), safe_str(fmt_and_decorate_addr(&conn->addr)));
  conn->state = EXIT_CONN_STATE_OPEN;
  connection_watch_events(conn, READ_EVENT);
  if (connection_get_outbuf_len(conn))
    connection_start_writing(conn);
  const int sent = send_connected(edge_conn);
  if (sent < 0)
    return -1;
  if (sent > 0)
    return 0;  // the circuit is closing
  zub_require(edge_conn->package_window > 0);
  return connection_edge_process_inbuf(edge_conn, 1);
}

// The link handshake on an OR connection: the TLS phase, VERSIONS and
// NETINFO each way, the responder's entry into the in-protocol handshake,
// and opening the connection with its channel.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <bsd/string.h>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channeltls.h"
#include "core/or/channeltls_internal.h"
#include "core/or/circuitstats.h"
#include "core/or/command.h"
#include "core/or/connection_or.h"
#include "core/or/relay.h"
#include "feature/dirauth/authmode.h"
#include "feature/stats/rephist.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/wallclock/wallclock.h"

namespace {

// A NETINFO time is only compared with ours while our VERSIONS is recent:
// a slow handshake would look like skew.
constexpr time_t NETINFO_MAX_VERSIONS_AGE = 180;
constexpr long NETINFO_NOTICE_SKEW = 3600;

bool same_addr(const zub_addr_t *a, const zub_addr_t *b)
{
  return zub_addr_compare(a, b, CMP_EXACT) == 0;
}

int protocol_warn()
{
  return get_protocol_warning_severity_level();
}

const char *peer_address(const or_connection_t *conn)
{
  return safe_str_client(conn->base_.address);
}

bool started_here(const or_connection_t *conn)
{
  return conn->handshake_state ? conn->handshake_state->started_here
                               : connection_or_nonopen_was_started_here(
                                     const_cast<or_connection_t *>(conn));
}

// The identity digest the peer's TLS certificate chain proves, or zero.
// -1 when a proved key's digest cannot be computed.
int connection_or_check_valid_tls_handshake(or_connection_t *conn, char *digest_out)
{
  crypto_pk_t *identity = nullptr;
  memset(digest_out, 0, DIGEST_LEN);
  if (zub_tls_peer_has_cert(conn->tls)) {
    if (zub_tls_verify(LOG_INFO, conn->tls, &identity) < 0) {
      log_info(LD_HANDSHAKE, "Incoming connection gave us an invalid cert chain; ignoring.");
      identity = nullptr;
    } else {
      log_debug(LD_HANDSHAKE, "The certificate seems to be valid on %s connection with %s:%d",
                "incoming", peer_address(conn), conn->base_.port);
    }
  } else {
    log_debug(LD_HANDSHAKE, "Got incoming connection with no certificate. That's ok.");
  }
  if (identity && crypto_pk_get_digest(identity, digest_out) < 0) {
    crypto_pk_free(identity);
    return -1;
  }
  zub_require(conn->chan);
  channel_set_circid_type(channel_tls_to_base(conn->chan), identity, 1);
  crypto_pk_free(identity);
  circuit_build_times_network_is_live(get_circuit_build_times_mutable());
  return 0;
}

void close_with_warning(or_connection_t *conn, const char *msg)
{
  log_fn(protocol_warn(), LD_OR, "%s", msg);
  connection_or_close_for_error(conn, 0);
}

}  // namespace

int connection_tls_start_handshake(or_connection_t *conn, int receiving)
{
  connection_t *base = &conn->base_;
  if (receiving) {
    zub_require(!conn->chan);
    channel_listener_t *listener = channel_tls_get_listener();
    if (!listener) {
      listener = channel_tls_start_listener();
      command_setup_listener(listener);
    }
    channel_t *chan = channel_tls_handle_incoming(conn);
    channel_listener_queue_incoming(listener, chan);
  }
  const uint8_t old_state = base->state;
  connection_or_change_state(conn, OR_CONN_STATE_TLS_HANDSHAKING);
  zub_require(!conn->tls);
  // No context yet (keys not loaded): nothing to speak TLS with.
  if (zub_tls_context_get(receiving))
    conn->tls = zub_tls_new(base->s, receiving);
  if (!conn->tls) {
    log_warn(LD_BUG, "zub_tls_new failed. Closing.");
    // A TLS state promises a TLS object to the closing path; a
    // just-accepted connection had no state at all.
    base->state = old_state >= OR_CONN_STATE_MIN_ ? old_state : OR_CONN_STATE_CONNECTING;
    return -1;
  }
  zub_tls_set_logged_address(conn->tls, escaped_safe_str(base->address));
  connection_start_reading(base);
  log_debug(LD_HANDSHAKE, "starting TLS handshake on fd %d", base->s);
  return connection_tls_continue_handshake(conn) < 0 ? -1 : 0;
}

int connection_tls_continue_handshake(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->state == OR_CONN_STATE_TLS_HANDSHAKING);
  const int result = zub_tls_handshake(conn->tls);
  switch (result) {
    case ZUB_TLS_DONE:
      if (zub_tls_used_v1_handshake(conn->tls)) {
        zub_require(zub_tls_is_server(conn->tls));
        return connection_tls_finish_handshake(conn);
      }
      if (zub_tls_is_server(conn->tls)) {
        log_debug(LD_OR, "Done with initial SSL handshake (server-side). Expecting "
                         "renegotiation or VERSIONS cell");
        // Only a client that offered the older generation's fixed cipher
        // list may renegotiate its way to link protocol 2; any other
        // client has no reason to renegotiate at all.
        if (zub_tls_get_client_cipher_list_type(conn->tls) == CLIENT_CIPHERS_V2)
          zub_tls_set_renegotiate_callback(conn->tls, connection_or_tls_renegotiated_cb, conn);
        else
          connection_or_block_renegotiation(conn);
        connection_or_change_state(conn, OR_CONN_STATE_TLS_SERVER_RENEGOTIATING);
        connection_stop_writing(base);
        connection_start_reading(base);
        return 0;
      }
      zub_require(connection_or_nonopen_was_started_here(conn));
      circuit_build_times_network_is_live(get_circuit_build_times_mutable());
      connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
      connection_init_or_handshake_state(conn, 1);
      return connection_or_send_versions(conn, 1);
    case ZUB_TLS_WANT_WRITE:
      connection_start_writing(base);
      log_debug(LD_OR, "wanted write");
      return 0;
    case ZUB_TLS_WANT_READ:
      log_debug(LD_OR, "wanted read");
      return 0;
    case ZUB_TLS_CLOSED:
      log_info(LD_OR, "tls closed. breaking connection.");
      return -1;
    default:
      log_info(LD_OR, "tls error [%s]. breaking connection.", zub_tls_err_to_string(result));
      return -1;
  }
}

int connection_tls_finish_handshake(or_connection_t *conn)
{
  zub_require(!started_here(conn));
  connection_t *base = &conn->base_;
  log_debug(LD_HANDSHAKE, "%s tls handshake on %p with %s done, using ciphersuite %s. verifying.",
            "incoming", static_cast<void *>(conn), peer_address(conn),
            zub_tls_get_ciphersuite_name(conn->tls));
  char digest[DIGEST_LEN];
  if (connection_or_check_valid_tls_handshake(conn, digest) < 0)
    return -1;
  const zub_addr_t addr = base->addr;
  if (zub_tls_used_v1_handshake(conn->tls)) {
    conn->link_proto = 1;
    connection_or_init_conn_from_address(conn, &addr, base->port, digest, nullptr, 0);
    connection_or_block_renegotiation(conn);
    return connection_or_set_state_open(conn);
  }
  connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V2);
  connection_init_or_handshake_state(conn, 0);
  connection_or_init_conn_from_address(conn, &addr, base->port, digest, nullptr, 0);
  return connection_or_send_versions(conn, 0);
}

void connection_or_tls_renegotiated_cb(zub_tls_t *, void *arg)
{
  auto *conn = static_cast<or_connection_t *>(arg);
  connection_or_block_renegotiation(conn);
  if (connection_tls_finish_handshake(conn) < 0)
    connection_or_close_for_error(conn, 0);
}

void connection_or_block_renegotiation(or_connection_t *conn)
{
  if (!conn->tls)
    return;
  zub_tls_set_renegotiate_callback(conn->tls, nullptr, nullptr);
  zub_tls_block_renegotiation(conn->tls);
}

int enter_v3_handshake_with_cell(var_cell_t *cell, channel_tls_t *chan)
{
  or_connection_t *conn = chan->conn;
  zub_require(conn->base_.state == OR_CONN_STATE_TLS_HANDSHAKING ||
              conn->base_.state == OR_CONN_STATE_TLS_SERVER_RENEGOTIATING);
  if (started_here(conn))
    log_fn(protocol_warn(), LD_OR,
           "Received a cell while TLS-handshaking, not in OR_HANDSHAKING_V3, on a connection we "
           "originated.");
  connection_or_block_renegotiation(conn);
  // Set directly: the channel stays OPENING until the link opens.
  conn->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
  connection_init_or_handshake_state(conn, 0);
  or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 1);
  return 0;
}

int connection_or_send_versions(or_connection_t *conn, int v3_plus)
{
  or_handshake_state_t *state = conn->handshake_state;
  zub_require(state);
  zub_require(state->sent_versions_at == 0);
  var_cell_t *cell = var_cell_new(uint16_t(n_or_protocol_versions * 2));
  cell->command = CELL_VERSIONS;
  cell->circ_id = 0;
  int n = 0;
  for (int i = 0; i < n_or_protocol_versions; ++i) {
    const uint16_t v = or_protocol_versions[i];
    if (v3_plus ? v < 3 : v > 2)
      continue;
    cell->payload[2 * n] = uint8_t(v >> 8);
    cell->payload[2 * n + 1] = uint8_t(v);
    ++n;
  }
  cell->payload_len = uint16_t(2 * n);
  connection_or_write_var_cell_to_buf(cell, conn);
  state->sent_versions_at = time(nullptr);
  var_cell_free(cell);
  return 0;
}

int connection_or_send_netinfo(or_connection_t *conn)
{
  or_handshake_state_t *state = conn->handshake_state;
  zub_require(state);
  if (state->sent_netinfo) {
    log_warn(LD_BUG, "Attempted to send an extra netinfo cell on a connection where we already "
                     "sent one.");
    return 0;
  }
  const or_options_t *options = get_options();
  // A client says nothing about itself on the links it opens.
  const bool anonymous = !public_server_mode(options) && conn->is_outgoing;
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = CELL_NETINFO;
  cell.circ_id = 0;
  if (!anonymous) {
    const uint32_t now = htonl(uint32_t(time(nullptr)));
    memcpy(cell.payload, &now, 4);
  }
  uint8_t *out = cell.payload + 4;
  const zub_addr_t *peer =
      zub_addr_is_null(&conn->real_addr) ? &conn->base_.addr : &conn->real_addr;
  int len = append_address_to_payload(out, peer);
  if (len < 0)
    return -1;
  out += len;
  const routerinfo_t *me = anonymous ? nullptr : connection_or_hooks()->router_get_my_routerinfo();
  if (me) {
    uint8_t *n_addrs = out++;
    zub_addr_t my_addr;
    zub_addr_from_ipv4n(&my_addr, htonl(me->addr));
    len = append_address_to_payload(out, &my_addr);
    if (len < 0)
      return -1;
    out += len;
    *n_addrs = 1;
    if (!zub_addr_is_null(&me->ipv6_addr)) {
      len = append_address_to_payload(out, &me->ipv6_addr);
      if (len < 0)
        return -1;
      *n_addrs = 2;
    }
  } else {
    *out = 0;
  }
  state->digest_sent_data = 0;
  state->sent_netinfo = 1;
  connection_or_write_cell_to_buf(&cell, conn);
  return 0;
}

int connection_or_set_state_open(or_connection_t *conn)
{
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  control_event_or_conn_status(conn, OR_CONN_EVENT_CONNECTED, 0);
  if (conn->link_proto < 3 && conn->chan)
    channel_mark_client(channel_tls_to_base(conn->chan));
  or_handshake_state_free(conn->handshake_state);
  connection_start_reading(&conn->base_);
  return 0;
}

void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan)
{
  or_connection_t *conn = chan->conn;
  if (cell->payload_len % 2 == 1) {
    log_fn(protocol_warn(), LD_OR,
           "Received a VERSION cell with odd payload length %d; closing connection.",
           int(cell->payload_len));
    connection_or_close_for_error(conn, 0);
    return;
  }
  if (conn->link_proto != 0 || (conn->handshake_state && conn->handshake_state->received_versions)) {
    log_fn(protocol_warn(), LD_OR,
           "Received a VERSIONS cell on a connection with its version already set to %d; "
           "dropping",
           int(conn->link_proto));
    return;
  }
  const int state = conn->base_.state;
  if (state != OR_CONN_STATE_OR_HANDSHAKING_V2 && state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
    log_fn(protocol_warn(), LD_OR, "VERSIONS cell while in unexpected state");
    return;
  }
  or_handshake_state_t *hs = conn->handshake_state;
  zub_require(hs);

  int highest = 0;
  for (size_t i = 0; i + 1 < size_t(cell->payload_len); i += 2) {
    const int v = (cell->payload[i] << 8) | cell->payload[i + 1];
    if (is_or_protocol_version_known(v) && v > highest)
      highest = v;
  }
  if (!highest) {
    close_with_warning(conn, "Couldn't find a version in common between my version list and "
                             "the list in the VERSIONS cell; closing connection.");
    return;
  }
  if (highest == 1) {
    close_with_warning(conn, "Used version negotiation protocol to negotiate a v1 connection. "
                             "That's crazily non-compliant. Closing connection.");
    return;
  }
  if (highest < 3 && state == OR_CONN_STATE_OR_HANDSHAKING_V3) {
    close_with_warning(conn, "Negotiated link protocol 2 or lower after doing a v3 TLS "
                             "handshake. Closing connection.");
    return;
  }
  if (highest >= 3 && state == OR_CONN_STATE_OR_HANDSHAKING_V2) {
    log_warn(LD_OR,
             "Negotiated link with non-2 protocol after doing a v2 TLS handshake with %s. "
             "Closing connection.",
             fmt_addr(&conn->base_.addr));
    connection_or_close_for_error(conn, 0);
    return;
  }

  conn->link_proto = uint16_t(highest);
  hs->received_versions = 1;
  rep_hist_note_negotiated_link_proto(unsigned(highest), hs->started_here);

  if (highest == 2) {
    log_info(LD_OR, "Negotiated version %d with %s:%d; sending NETINFO.", highest,
             peer_address(conn), conn->base_.port);
    if (connection_or_send_netinfo(conn) < 0)
      connection_or_close_for_error(conn, 0);
    return;
  }

  const bool responder = !hs->started_here;
  const bool send_versions = responder;
  const bool send_certs = responder || public_server_mode(get_options());
  const bool send_chall = responder;
  const bool send_netinfo = responder;
  const bool send_any = send_versions || send_certs || send_chall || send_netinfo;
  log_info(LD_OR, "Negotiated version %d with %s:%d; %s%s%s%s%s", highest, peer_address(conn),
           conn->base_.port, send_any ? "Sending cells:" : "Waiting for CERTS cell",
           send_versions ? " VERSIONS" : "", send_certs ? " CERTS" : "",
           send_chall ? " AUTH_CHALLENGE" : "", send_netinfo ? " NETINFO" : "");

  if (send_versions && connection_or_send_versions(conn, 1) < 0) {
    log_warn(LD_OR, "Couldn't send versions cell");
    connection_or_close_for_error(conn, 0);
    return;
  }
  if (highest >= 4) {
    conn->wide_circ_ids = 1;
    chan->base_.wide_circ_ids = 1;
  }
  chan->base_.padding_enabled = highest >= 5;
  or_handshake_hooks_t *auth = or_handshake_hooks();
  if (send_certs && auth->connection_or_send_certs_cell(conn) < 0) {
    log_warn(LD_OR, "Couldn't send certs cell");
    connection_or_close_for_error(conn, 0);
    return;
  }
  if (send_chall && auth->connection_or_send_auth_challenge_cell(conn) < 0) {
    log_warn(LD_OR, "Couldn't send auth_challenge cell");
    connection_or_close_for_error(conn, 0);
    return;
  }
  if (send_netinfo && connection_or_send_netinfo(conn) < 0) {
    log_warn(LD_OR, "Couldn't send netinfo cell");
    connection_or_close_for_error(conn, 0);
    return;
  }
}

void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan)
{
  or_connection_t *conn = chan->conn;
  channel_t *base_chan = &chan->base_;
  if (conn->link_proto < 2) {
    log_fn(protocol_warn(), LD_OR, "Received a NETINFO cell on %s connection; dropping.",
           conn->link_proto == 0 ? "non-versioned" : "a v1");
    return;
  }
  const int state = conn->base_.state;
  if (state != OR_CONN_STATE_OR_HANDSHAKING_V2 && state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
    log_fn(protocol_warn(), LD_OR,
           "Received a NETINFO cell on non-handshaking connection; dropping.");
    return;
  }
  or_handshake_state_t *hs = conn->handshake_state;
  zub_require(hs);
  zub_require(hs->received_versions);

  if (state == OR_CONN_STATE_OR_HANDSHAKING_V3) {
    if (hs->started_here && !hs->authenticated) {
      close_with_warning(conn, "Got a NETINFO cell from server, but no authentication.  Closing "
                               "the connection.");
      return;
    }
    if (!hs->started_here && !hs->authenticated) {
      // Nothing proved: the peer is a client.
      zub_require(zub_digest_is_zero(reinterpret_cast<const char *>(hs->authenticated_rsa_peer_id)));
      zub_require(ed25519_public_key_is_zero(&hs->authenticated_ed25519_peer_id));
      channel_mark_client(base_chan);
      channel_set_circid_type(base_chan, nullptr, conn->link_proto < 4);
      const char zero[DIGEST_LEN] = {0};
      const zub_addr_t addr = conn->base_.addr;
      connection_or_init_conn_from_address(conn, &addr, conn->base_.port, zero, nullptr, 0);
    }
  }

  const time_t now = time(nullptr);
  uint32_t their_time;
  memcpy(&their_time, cell->payload, 4);
  their_time = ntohl(their_time);
  long apparent_skew = 0;
  if (std::labs(long(now - hs->sent_versions_at)) < NETINFO_MAX_VERSIONS_AGE)
    apparent_skew = long(int64_t(now) - int64_t(their_time));

  // Where the peer thinks we are.
  zub_addr_t my_apparent_addr;
  zub_addr_make_unspec(&my_apparent_addr);
  const uint8_t type = cell->payload[4], len = cell->payload[5];
  if (type == 4 && len == 4) {
    uint32_t n;
    memcpy(&n, cell->payload + 6, 4);
    zub_addr_from_ipv4n(&my_apparent_addr, n);
  } else if (type == 6 && len == 16) {
    zub_addr_from_ipv6_bytes(&my_apparent_addr, cell->payload + 6);
  }
  const routerinfo_t *me = connection_or_hooks()->router_get_my_routerinfo();
  if (me && !get_options()->BridgeRelay) {
    zub_addr_t my_v4;
    zub_addr_from_ipv4n(&my_v4, htonl(me->addr));
    if (same_addr(&my_apparent_addr, &my_v4) ||
        (!zub_addr_is_null(&me->ipv6_addr) && same_addr(&my_apparent_addr, &me->ipv6_addr)))
      base_chan->is_canonical_to_peer = 1;
  }

  // The peer's own addresses: one that is the address we reached it at
  // makes the link canonical.
  const uint8_t *end = cell->payload + CELL_PAYLOAD_SIZE;
  const uint8_t *cp = cell->payload + 6 + len;
  if (cp < end) {
    uint8_t n_other = *cp++;
    while (n_other && cp < end - 2) {
      zub_addr_t addr;
      const uint8_t *next = decode_address_from_payload(&addr, cp, int(end - cp));
      if (!next) {
        close_with_warning(conn, "Bad address in netinfo cell; closing connection.");
        return;
      }
      if (same_addr(&addr, &conn->real_addr)) {
        connection_or_set_canonical(conn, 1);
        break;
      }
      cp = next;
      --n_other;
    }
  }

  if (me && !base_chan->is_canonical_to_peer && channel_is_canonical(base_chan)) {
    zub_addr_t my_v4;
    zub_addr_from_ipv4n(&my_v4, htonl(me->addr));
    log_info(LD_OR,
             "We made a connection to a relay at %s (fp=%s) but we think they will not consider "
             "this connection canonical. They think we are at %s, but we think its %s.",
             safe_str(channel_get_actual_remote_descr(base_chan)),
             hex_str(conn->identity_digest, DIGEST_LEN),
             zub_addr_is_null(&my_apparent_addr) ? "<none>"
                                                 : safe_str(fmt_addr(&my_apparent_addr)),
             safe_str(fmt_addr(&my_v4)));
  }

  if (std::labs(apparent_skew) > NETINFO_NOTICE_SKEW &&
      (hs->started_here || connection_or_digest_is_known_relay(conn->identity_digest))) {
    const int trusted = router_digest_is_trusted_dir(conn->identity_digest);
    clock_skew_warning(&conn->base_, apparent_skew, trusted, LD_GENERAL, "NETINFO cell", "OR");
  }

  if (!hs->sent_netinfo && connection_or_send_netinfo(conn) < 0) {
    connection_or_close_for_error(conn, 0);
    return;
  }

  const char *apparent =
      zub_addr_is_null(&my_apparent_addr) ? "<none>" : fmt_addr(&my_apparent_addr);
  char apparent_buf[ZUB_ADDR_BUF_LEN];
  strlcpy(apparent_buf, apparent, sizeof(apparent_buf));
  if (connection_or_set_state_open(conn) < 0) {
    log_fn(protocol_warn(), LD_OR,
           "Got good NETINFO cell from %s:%d; but was unable to make the OR connection become "
           "open.",
           peer_address(conn), conn->base_.port);
    connection_or_close_for_error(conn, 0);
    return;
  }
  log_info(LD_OR,
           "Got good NETINFO cell from %s:%d; OR connection is now open, using protocol version "
           "%d. Its ID digest is %s. Our address is apparently %s.",
           peer_address(conn), conn->base_.port, int(conn->link_proto),
           hex_str(conn->identity_digest, DIGEST_LEN), safe_str(apparent_buf));
}

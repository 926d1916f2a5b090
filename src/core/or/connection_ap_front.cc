// The input dispatcher of every stream, and the transparent, NATD and HTTP
// CONNECT front ends of client streams.
#include "core/or/connection_ap_front.h"

#include <netinet/in.h>

#include <bsd/string.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/connection_edge.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_http.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/http_request.h"
#include "lib/buf/buffers.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

// Netfilter's original-destination options (the IPv4 and IPv6 ones share
// a number); their kernel headers clash with the C library's.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace {

connection_ap_front_hooks_t hooks;

constexpr char NATD_PREFIX[] = "[DEST ";
const char HTTP_400[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
const char HTTP_405[] = "HTTP/1.0 405 Method Not Allowed\r\n\r\n";
const char HTTP_414[] = "HTTP/1.0 414 Request-URI Too Long\r\n\r\n";

int netfilter_original_destination(int fd, int family, sockaddr_storage *out)
{
  socklen_t len = sizeof(*out);
  const int level = family == AF_INET ? SOL_IP : SOL_IPV6;
  const int option = family == AF_INET ? SO_ORIGINAL_DST : IP6T_SO_ORIGINAL_DST;
  return getsockopt(fd, level, option, out, &len) < 0 ? errno : 0;
}

// Where a redirected client meant to go: 0 with the address and port set,
// or -1 (logged).
int destination_from_socket(entry_connection_t *conn, zub_addr_t *addr_out, uint16_t *port_out)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (get_options()->TransProxyType_parsed == TPT_TPROXY) {
    // A TPROXY socket is bound to the destination itself.
    socklen_t len = sizeof(ss);
    if (getsockname(base->s, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
      log_warn(LD_NET, "getsockname() failed: %s", strerror(errno));
      return -1;
    }
  } else {
    if (base->socket_family != AF_INET && base->socket_family != AF_INET6) {
      log_warn(LD_BUG, "Received transparent data from an unsuported socket family %d",
               base->socket_family);
      return -1;
    }
    const int e = hooks.original_destination.get_or(netfilter_original_destination)(
        base->s, base->socket_family, &ss);
    if (e) {
      log_warn(LD_NET, "getsockopt() failed: %s", strerror(e));
      return -1;
    }
  }
  return zub_addr_from_sockaddr(addr_out, reinterpret_cast<const sockaddr *>(&ss), port_out) < 0
             ? -1
             : 0;
}

int natd_line_too_long()
{
  log_warn(LD_APP, "NATD handshake failed (DEST too long). Closing");
  return -1;
}

int connection_ap_process_natd(entry_connection_t *conn)
{
  socks_request_t *req = conn->socks_request;
  zub_require(req);
  log_debug(LD_APP, "entered.");
  buf_t *inbuf = ENTRY_TO_CONN(conn)->inbuf;
  int r = natd_fetch_dest(inbuf, req->address, sizeof(req->address), &req->port);
  if (r == 0) {
    // More than a line's worth without its line feed can only end too
    // long; waiting for it would buffer whatever the client sends, and
    // search all of it again at each read.
    if (buf_datalen(inbuf) <= NATD_MAX_LINE_LEN)
      return 0;
    r = natd_line_too_long();
  }
  if (r < 0) {
    connection_mark_unattached_ap(conn, END_STREAM_REASON_INVALID_NATD_DEST);
    return -1;
  }
  // NATD has no reply of any kind.
  req->has_finished = 1;
  req->command = SOCKS_CMD_CONNECT;
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr) < 0 ? -1 : 0;
}

// Takes ownership of the credential text; the request keeps its length.
void set_credential(char *&field, char *value)
{
  if (field) {
    memwipe(field, 0, strlen(field));
    zub_free(field);
  }
  field = value;
}

int connection_ap_process_http_connect(entry_connection_t *conn)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  socks_request_t *socks = conn->socks_request;
  http_connect_request_t req = {};
  const char *error_reply = nullptr;
  const int r = fetch_http_connect_request(base->inbuf, &req, &error_reply);
  if (r == 0)
    return 0;
  if (r < 0) {
    log_info(LD_EDGE, "HTTP tunnel error: saying %s", escaped(error_reply));
    connection_buf_add(error_reply, strlen(error_reply), base);
    socks->has_finished = 1;
    connection_mark_unattached_ap(
        conn, END_STREAM_REASON_HTTP_PROTOCOL | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    return 0;
  }
  if (req.authorization) {
    socks->usernamelen = strlen(req.authorization);
    set_credential(socks->username, req.authorization);
    req.authorization = nullptr;
  }
  if (req.isolation) {
    socks->passwordlen = uint8_t(strlen(req.isolation));
    set_credential(socks->password, req.isolation);
    req.isolation = nullptr;
  }
  socks->command = SOCKS_CMD_CONNECT;
  socks->listener_type = CONN_TYPE_AP_HTTP_CONNECT_LISTENER;
  strlcpy(socks->address, req.address, sizeof(socks->address));
  socks->port = req.port;
  http_connect_request_clear(&req);
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  // The status line goes out as the stream's final reply.
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr) < 0 ? -1 : 0;
}

// Whether a stream still waiting for CONNECTED may send what its client
// wrote already.
bool connection_ap_may_send_optimistic(const edge_connection_t *conn)
{
  if (conn->base_.type != CONN_TYPE_AP || !conn->on_circuit)
    return false;
  const circuit_t *circ = conn->on_circuit;
  if (circ->state != CIRCUIT_STATE_OPEN)
    return false;
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST: break;
    default: return false;
  }
  return CONST_TO_ENTRY_CONN(&conn->base_)->may_use_optimistic_data;
}

int package_input(edge_connection_t *conn, int package_partial)
{
  if (connection_edge_package_raw_inbuf(conn, package_partial, nullptr) < 0) {
    // No circuit: there is nothing an END could go on.
    conn->edge_has_sent_end = 1;
    connection_mark_for_close(&conn->base_);
    return -1;
  }
  return 0;
}

}  // namespace

connection_ap_front_hooks_t *connection_ap_front_hooks(void)
{
  return &hooks;
}

void connection_ap_front_hooks_reset(void)
{
  hooks = connection_ap_front_hooks_t{};
}

int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial)
{
  zub_require(conn);
  connection_t *base = &conn->base_;
  switch (base->state) {
    case AP_CONN_STATE_SOCKS_WAIT:
      return connection_ap_handshake_process_socks(EDGE_TO_ENTRY_CONN(conn)) < 0 ? -1 : 0;
    case AP_CONN_STATE_NATD_WAIT: return connection_ap_process_natd(EDGE_TO_ENTRY_CONN(conn));
    case AP_CONN_STATE_HTTP_CONNECT_WAIT:
      return connection_ap_process_http_connect(EDGE_TO_ENTRY_CONN(conn));
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN: return package_input(conn, package_partial);
    case AP_CONN_STATE_CONNECT_WAIT:
      if (connection_ap_may_send_optimistic(conn)) {
        log_info(LD_EDGE,
                 "data from edge while in '%s' state. Sending it anyway. package_partial=%d, "
                 "buflen=%ld",
                 conn_state_to_string(base->type, base->state), package_partial,
                 long(connection_get_inbuf_len(base)));
        return package_input(conn, package_partial);
      }
      [[fallthrough]];
    case EXIT_CONN_STATE_CONNECTING:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
      log_info(LD_EDGE, "data from edge while in '%s' state. Leaving it on buffer.",
               conn_state_to_string(base->type, base->state));
      return 0;
    default: break;
  }
  log_warn(LD_BUG, "Got unexpected state %d. Closing.", base->state);
  zub_unreachable_once();
  connection_edge_end(conn, END_STREAM_REASON_INTERNAL);
  connection_mark_for_close(base);
  return -1;
}

int connection_ap_process_transparent(entry_connection_t *conn)
{
  zub_require(conn);
  zub_require(conn->socks_request);
  socks_request_t *socks = conn->socks_request;
  // A transparent client gets no reply of any kind.
  socks->command = SOCKS_CMD_CONNECT;
  socks->has_finished = 1;
  log_debug(LD_APP, "entered.");

  zub_addr_t addr;
  uint16_t port = 0;
  if (destination_from_socket(conn, &addr, &port) < 0) {
    log_warn(LD_APP, "Fetching original destination failed. Closing.");
    connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_FETCH_ORIG_DEST);
    return -1;
  }
  zub_addr_to_str(socks->address, &addr, sizeof(socks->address), 1);
  socks->port = port;
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}

int natd_fetch_dest(buf_t *buf, char *address_out, size_t address_len, uint16_t *port_out)
{
  char line[NATD_MAX_LINE_LEN + 2];
  size_t len = sizeof(line);
  const int r = buf_get_line(buf, line, &len);
  if (r == 0)
    return 0;
  if (r < 0)
    return natd_line_too_long();
  if (strcmpstart(line, NATD_PREFIX)) {
    log_warn(LD_APP, "NATD handshake was ill-formed; closing. The client said: %s",
             escaped(line));
    return -1;
  }
  const char *address = line + strlen(NATD_PREFIX);
  const char *space = strchr(address, ' ');
  if (!space) {
    log_warn(LD_APP, "NATD handshake was ill-formed; closing. The client said: %s",
             escaped(line));
    return -1;
  }
  const char *port_text = space + 1;
  int ok = 0;
  const char *after = nullptr;
  const long port = zub_parse_long(port_text, 10, 1, 65535, &ok, &after);
  if (!ok) {
    log_warn(LD_APP, "NATD handshake failed; port %s is ill-formed or out of range.",
             escaped(port_text));
    return -1;
  }
  const size_t n = size_t(space - address);
  strlcpy(address_out, address, n + 1 < address_len ? n + 1 : address_len);
  *port_out = uint16_t(port);
  return 1;
}

int fetch_http_connect_request(buf_t *buf, http_connect_request_t *req, const char **error_reply)
{
  *req = {};
  *error_reply = nullptr;
  char *headers = nullptr;
  const int r =
      fetch_from_buf_http_request(buf, &headers, HTTP_CONNECT_MAX_HEADERS, HTTP_CONNECT_MAX_BODY);
  if (r == 0)
    return 0;
  char *command = nullptr, *target = nullptr, *address = nullptr;
  uint16_t port = 0;
  if (r < 0 || parse_http_command(headers, &command, &target) < 0) {
    *error_reply = HTTP_400;
  } else if (strcasecmp(command, "connect")) {
    *error_reply = HTTP_405;
  } else if (zub_addr_port_split(LOG_WARN, target, &address, &port) < 0) {
    *error_reply = HTTP_400;
  } else if (strlen(address) >= MAX_SOCKS_ADDR_LEN) {
    *error_reply = HTTP_414;
  } else {
    req->isolation = http_get_header(headers, "X-Zub-Stream-Isolation: ");
    // Its length is kept in a byte: a longer value would share or lose
    // isolation by its length modulo 256.
    if (req->isolation && strlen(req->isolation) > UINT8_MAX) {
      *error_reply = HTTP_400;
    } else {
      req->authorization = http_get_header(headers, "Proxy-Authorization: ");
      req->address = address;
      address = nullptr;
      req->port = port;
    }
  }
  if (headers) {
    // The block may hold the client's credentials.
    memwipe(headers, 0, strlen(headers));
    zub_free(headers);
  }
  zub_free(command);
  zub_free(target);
  zub_free(address);
  if (*error_reply) {
    http_connect_request_clear(req);
    return -1;
  }
  return 1;
}

void http_connect_request_clear(http_connect_request_t *req)
{
  zub_free(req->address);
  set_credential(req->authorization, nullptr);
  set_credential(req->isolation, nullptr);
  *req = {};
}

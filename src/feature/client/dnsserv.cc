// The DNS port: libevent's DNS server on each DNS listener's datagram
// socket. Every question becomes a client stream that resolves its name
// through the network, and the stream's answer becomes the reply; the
// controller's RESOLVE runs the same way without a DNS reply.
#include "feature/client/dnsserv.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <bsd/string.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

namespace {

// What a server port's callback is given. libevent keeps a closed port,
// reading and writing its socket, until every request it handed out is
// answered, so the record outlives its listener: the port has a socket of
// its own (a duplicate, closed by libevent when it lets the port go), and
// the record forgets the listener when that closes.
struct dns_port_t {
  listener_connection_t *listener;  // null once closed
};
// Records of closed ports: libevent may call back on them until it frees
// the port, which it does not tell; they go at shutdown.
std::vector<dns_port_t *> closed_ports;
// The record of each server port in use, by port.
std::unordered_map<evdns_server_port *, dns_port_t *> open_ports;

const char CONTROLLER_RESOLVE_ADDRESS[] = "(Zub_internal)";
// The session group of every controller lookup.
constexpr int SESSION_GROUP_CONTROL_RESOLVE = -3;
constexpr int MIN_DNS_TTL = 60;

// libevent's DNS server (2.1) reads through a null request when a datagram
// is too short for a DNS header, which ends the process; the kernel drops
// those before it sees them. A socket filter sees a datagram from its UDP
// header on.
int drop_datagrams_shorter_than_a_header(int fd)
{
  constexpr uint32_t UDP_HEADER_LEN = 8, DNS_HEADER_LEN = 12;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, UDP_HEADER_LEN + DNS_HEADER_LEN, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  const sock_fprog program = {uint16_t(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}

// A new client stream for a lookup, not yet registered.
entry_connection_t *new_dns_stream(const char *where)
{
  entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
  connection_t *conn = ENTRY_TO_CONN(entry);
  if (conn->state == AP_CONN_STATE_CIRCUIT_WAIT) {
    log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", where, __LINE__,
             static_cast<void *>(entry));
    connection_ap_mark_as_non_pending_circuit(entry);
  }
  conn->state = AP_CONN_STATE_RESOLVE_WAIT;
  entry->entry_cfg.dns_request = 1;
  ENTRY_TO_EDGE_CONN(entry)->is_dns_request = 1;
  return entry;
}

// The stream's lookup goes the way of a SOCKS resolve.
void pass_to_rewrite_and_attach(entry_connection_t *entry)
{
  control_event_stream_status(entry, STREAM_EVENT_NEW_RESOLVE, 0);
  // The request's name may be gone by the second line.
  char name[MAX_SOCKS_ADDR_LEN];
  strlcpy(name, entry->socks_request->address, sizeof(name));
  log_info(LD_APP, "Passing request for %s to rewrite_and_attach.", escaped_safe_str_client(name));
  connection_ap_rewrite_and_attach_if_allowed(entry, nullptr, nullptr);
  log_info(LD_APP, "Passed request for %s to rewrite_and_attach_if_allowed.",
           escaped_safe_str_client(name));
}

void evdns_server_callback(evdns_server_request *req, void *data)
{
  zub_require(req);
  dns_port_t *port = static_cast<dns_port_t *>(data);
  if (!port->listener) {
    // The listener is gone: as if nothing listened.
    evdns_server_request_drop(req);
    return;
  }
  listener_connection_t *listener = port->listener;
  log_info(LD_APP, "Got a new DNS request!");
  req->flags |= 0x80;  // recursion available

  sockaddr_storage ss;
  if (evdns_server_request_get_requesting_addr(req, reinterpret_cast<sockaddr *>(&ss),
                                               sizeof(ss)) < 0) {
    log_warn(LD_APP, "Couldn't get requesting address.");
    evdns_server_request_respond(req, DNS_ERR_SERVERFAILED);
    return;
  }
  zub_addr_t addr;
  uint16_t port_num = 0;
  if (zub_addr_from_sockaddr(&addr, reinterpret_cast<sockaddr *>(&ss), &port_num) < 0) {
    log_warn(LD_APP, "Requesting address wasn't recognized.");
    evdns_server_request_respond(req, DNS_ERR_SERVERFAILED);
    return;
  }
  if (!socks_policy_permits_address(&addr)) {
    log_warn(LD_APP, "Rejecting DNS request from disallowed IP.");
    evdns_server_request_respond(req, DNS_ERR_REFUSED);
    return;
  }
  if (req->nquestions == 0) {
    log_info(LD_APP, "No questions in DNS request; sending back nil reply.");
    evdns_server_request_respond(req, 0);
    return;
  }
  if (req->nquestions > 1)
    log_info(LD_APP, "Got a DNS request with more than one question; I only handle one question "
                     "at a time for now.  Skipping the extras.");
  const evdns_server_question *q = nullptr;
  for (int i = 0; i < req->nquestions; ++i) {
    const evdns_server_question *cand = req->questions[i];
    if (cand->dns_question_class != EVDNS_CLASS_INET)
      continue;
    if (cand->type == EVDNS_TYPE_A || cand->type == EVDNS_TYPE_PTR ||
        cand->type == EVDNS_TYPE_AAAA) {
      q = cand;
      break;
    }
  }
  if (!q) {
    log_info(LD_APP, "None of the questions we got were ones we're willing to support. Sending "
                     "NOTIMPL.");
    evdns_server_request_respond(req, DNS_ERR_NOTIMPL);
    return;
  }
  if (strlen(q->name) >= MAX_SOCKS_ADDR_LEN) {
    evdns_server_request_respond(req, DNS_ERR_FORMAT);
    return;
  }

  entry_connection_t *entry = new_dns_stream(__func__);
  connection_t *conn = ENTRY_TO_CONN(entry);
  zub_addr_copy(&conn->addr, &addr);
  conn->port = port_num;
  conn->address = zub_addr_to_str_dup(&addr);
  socks_request_t *socks = entry->socks_request;
  if (q->type == EVDNS_TYPE_A || q->type == EVDNS_TYPE_AAAA)
    socks->command = SOCKS_CMD_RESOLVE;
  else
    socks->command = SOCKS_CMD_RESOLVE_PTR;
  zub_require(q->type == EVDNS_TYPE_PTR || socks->command == SOCKS_CMD_RESOLVE);
  if (q->type == EVDNS_TYPE_A) {
    entry->entry_cfg.ipv4_traffic = 1;
    entry->entry_cfg.ipv6_traffic = 0;
    entry->entry_cfg.prefer_ipv6 = 0;
  } else if (q->type == EVDNS_TYPE_AAAA) {
    entry->entry_cfg.ipv4_traffic = 0;
    entry->entry_cfg.ipv6_traffic = 1;
    entry->entry_cfg.prefer_ipv6 = 1;
  }
  strlcpy(socks->address, q->name, sizeof(socks->address));
  socks->listener_type = uint8_t(listener->base_.type);
  entry->dns_server_request = req;
  entry->entry_cfg.isolation_flags = listener->entry_cfg.isolation_flags;
  entry->entry_cfg.session_group = listener->entry_cfg.session_group;
  entry->nym_epoch = get_signewnym_epoch();
  if (connection_add(conn) < 0) {
    log_warn(LD_APP, "Couldn't register dummy connection for DNS request");
    evdns_server_request_respond(req, DNS_ERR_SERVERFAILED);
    entry->dns_server_request = nullptr;
    connection_free_(conn);
    return;
  }
  pass_to_rewrite_and_attach(entry);
}

}  // namespace

void dnsserv_configure_listener(connection_t *conn)
{
  zub_require(conn);
  zub_require(SOCKET_OK(conn->s));
  zub_require(conn->type == CONN_TYPE_AP_DNS_LISTENER);
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  // libevent closes the socket it is given when it frees the port.
  const int fd = dup(conn->s);
  if (fd < 0) {
    log_warn(LD_NET, "Couldn't serve DNS on the listener's socket: %s", strerror(errno));
    return;
  }
  if (drop_datagrams_shorter_than_a_header(fd) < 0) {
    log_warn(LD_NET, "Couldn't filter the DNS listener's socket: %s", strerror(errno));
    close(fd);
    return;
  }
  evutil_make_socket_nonblocking(fd);
  dns_port_t *port = zub_new_zero<dns_port_t>();
  port->listener = listener;
  listener->dns_server_port =
      evdns_add_server_port_with_base(zub_libevent_get_base(), fd, 0, evdns_server_callback, port);
  if (!listener->dns_server_port) {
    log_warn(LD_NET, "Couldn't serve DNS on the listener's socket.");
    close(fd);
    zub_free(port);
    return;
  }
  open_ports[listener->dns_server_port] = port;
}

void dnsserv_close_listener(connection_t *conn)
{
  zub_require(conn);
  zub_require(conn->type == CONN_TYPE_AP_DNS_LISTENER);
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  if (!listener->dns_server_port)
    return;
  auto it = open_ports.find(listener->dns_server_port);
  zub_require(it != open_ports.end());
  it->second->listener = nullptr;
  closed_ports.push_back(it->second);
  open_ports.erase(it);
  // Requests still out keep the port, and its socket, until answered.
  evdns_close_server_port(listener->dns_server_port);
  listener->dns_server_port = nullptr;
}

void dnsserv_reject_request(entry_connection_t *conn)
{
  if (!conn->dns_server_request)
    return;
  evdns_server_request_respond(static_cast<evdns_server_request *>(conn->dns_server_request),
                               DNS_ERR_SERVERFAILED);
  conn->dns_server_request = nullptr;
}

void dnsserv_resolved(entry_connection_t *conn, int answer_type, size_t answer_len,
                      const char *answer, int ttl)
{
  auto *req = static_cast<evdns_server_request *>(conn->dns_server_request);
  if (!req)
    return;
  const socks_request_t *socks = conn->socks_request;
  // Answer under the client's own spelling: some clients randomise the
  // letter case of their questions.
  const char *name = socks->address;
  int question_type = 0;
  switch (answer_type) {
    case RESOLVED_TYPE_IPV4: question_type = EVDNS_TYPE_A; break;
    case RESOLVED_TYPE_HOSTNAME: question_type = EVDNS_TYPE_PTR; break;
    case RESOLVED_TYPE_IPV6: question_type = EVDNS_TYPE_AAAA; break;
    case RESOLVED_TYPE_ERROR:
    case RESOLVED_TYPE_ERROR_TRANSIENT: break;
    default: zub_unreachable_once(); break;
  }
  for (int i = 0; question_type && i < req->nquestions; ++i) {
    const evdns_server_question *q = req->questions[i];
    if (q->type == question_type && !strcasecmp(q->name, socks->address)) {
      name = q->name;
      break;
    }
  }
  if (ttl < MIN_DNS_TTL)
    ttl = MIN_DNS_TTL;

  int code = DNS_ERR_NONE;
  if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
    evdns_server_request_add_aaaa_reply(req, name, 1, answer, ttl);
  } else if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4 &&
             socks->command == SOCKS_CMD_RESOLVE) {
    evdns_server_request_add_a_reply(req, name, 1, answer, ttl);
  } else if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256 &&
             socks->command == SOCKS_CMD_RESOLVE_PTR) {
    // RESOLVED bodies are not NUL-terminated; the reply call wants text.
    char *hostname = zub_strndup(answer, answer_len);
    evdns_server_request_add_ptr_reply(req, nullptr, name, hostname, ttl);
    zub_free(hostname);
  } else if (answer_type == RESOLVED_TYPE_ERROR) {
    code = DNS_ERR_NOTEXIST;
  } else {
    code = DNS_ERR_SERVERFAILED;
  }
  // The request is freed by the reply.
  conn->dns_server_request = nullptr;
  evdns_server_request_respond(req, code);
}

int dnsserv_launch_request(const char *name, int reverse, control_connection_t *control_conn)
{
  entry_connection_t *entry = new_dns_stream(__func__);
  connection_t *conn = ENTRY_TO_CONN(entry);
  const connection_t *ctl = &control_conn->base_;
  if (ctl->socket_family == AF_UNIX) {
    conn->port = 0;
    conn->address = zub_strdup(CONTROLLER_RESOLVE_ADDRESS);
  } else {
    zub_addr_copy(&conn->addr, &ctl->addr);
    conn->port = ctl->port;
    conn->address = zub_addr_to_str_dup(&ctl->addr);
  }
  socks_request_t *socks = entry->socks_request;
  socks->command = reverse ? SOCKS_CMD_RESOLVE_PTR : SOCKS_CMD_RESOLVE;
  strlcpy(socks->address, name, sizeof(socks->address));
  socks->listener_type = CONN_TYPE_CONTROL_LISTENER;
  entry->original_dest_address = zub_strdup(name);
  entry->entry_cfg.session_group = SESSION_GROUP_CONTROL_RESOLVE;
  entry->nym_epoch = get_signewnym_epoch();
  entry->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
  if (connection_add(conn) < 0) {
    log_warn(LD_APP, "Couldn't register dummy connection for RESOLVE request");
    connection_free_(conn);
    return -1;
  }
  pass_to_rewrite_and_attach(entry);
  return 0;
}

void dnsserv_free_all(void)
{
  // Each question still out is answered once, then every port is let go.
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array()))
    if (conn->type == CONN_TYPE_AP)
      dnsserv_reject_request(TO_ENTRY_CONN(conn));
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array()))
    if (conn->type == CONN_TYPE_AP_DNS_LISTENER)
      dnsserv_close_listener(conn);
  for (dns_port_t *port : closed_ports)
    zub_free(port);
  closed_ports.clear();
}

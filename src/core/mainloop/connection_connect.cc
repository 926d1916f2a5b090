// Outgoing connects.

#include "core/mainloop/connection_connect.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_oos.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "core/or/policies.h"
#include "feature/relay/routermode.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/net/socket.h"

namespace {

// Tells a lack of buffers, memory or descriptors from other socket errors. The caller uses it to
// choose the warning and to tell connection_check_oos() that resources ran out.
bool is_exhaustion(int e)
{
  return e == ENOBUFS || e == ENOMEM || e == ENFILE || e == EMFILE;
}

// Only logs when a client's OR or directory connection goes against the configured IP version; the
// connection attempt continues either way.
void log_ip_version_violations(const connection_t *conn, const or_options_t *options)
{
  if (server_mode(options) || (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_DIR))
    return;
  const bool is_or = conn->type == CONN_TYPE_OR;
  // For a link the check uses real_addr instead of the address in the base connection.
  const zub_addr_t *real_addr = is_or ? &CONST_TO_OR_CONN(conn)->real_addr : &conn->addr;
  const int family = zub_addr_family(real_addr);
  if (family != AF_INET && family != AF_INET6)
    return;
  const int use_ipv6 = fascist_firewall_use_ipv6(options);
  if ((!use_ipv6 && family == AF_INET6) ||
      (!options->ClientUseIPv4 && family == AF_INET)) {
    log_info(LD_BUG, "Outgoing %s connection to %s violated ClientUseIPv%s 0.",
             is_or ? "OR" : "Dir", fmt_addr(real_addr), options->ClientUseIPv4 ? "6" : "4");
  }
  // With bridges and the OR port preference left at -1, no fixed preference exists to compare
  // against, so only the check above applies.
  if (options->UseBridges && is_or && options->ClientPreferIPv6ORPort == -1)
    return;
  const int pref = is_or ? options->ClientPreferIPv6ORPort : options->ClientPreferIPv6DirPort;
  const bool prefer_ipv6 = is_or ? fascist_firewall_prefer_ipv6_orport(options)
                                 : fascist_firewall_prefer_ipv6_dirport(options);
  // True on a mismatch in either direction: IPv6 used while IPv4 is preferred, or IPv4 used while
  // IPv6 is preferred.
  if ((family == AF_INET6) != prefer_ipv6) {
    log_info(LD_NET,
             "Outgoing connection to %s doesn't satisfy ClientPreferIPv6%sPort %d, with "
             "ClientUseIPv4 %d, and fascist_firewall_use_ipv6 %d (ClientUseIPv6 %d and UseBridges "
             "%d).",
             fmt_addr(real_addr), is_or ? "OR" : "Dir", pref, options->ClientUseIPv4,
             use_ipv6, options->ClientUseIPv6, options->UseBridges);
  }
}

}  // namespace

// Looks first for an address specific to the kind of connection, then for the one shared by exits
// and links. Every type other than exit uses the OR entry. Null means that no source address is
// configured for this family, and also that the family is not IP.
const zub_addr_t *conn_get_outbound_address(sa_family_t family, const or_options_t *options,
                                            unsigned int conn_type)
{
  const int fam_index = family == AF_INET6 ? 1 : 0;
  if (family != AF_INET && family != AF_INET6)
    return nullptr;
  const int kind = conn_type == CONN_TYPE_EXIT ? OUTBOUND_ADDR_EXIT : OUTBOUND_ADDR_OR;
  const zub_addr_t *a = &options->OutboundBindAddresses[kind][fam_index];
  // AF_UNSPEC marks an entry that was not configured.
  if (zub_addr_family(a) != AF_UNSPEC)
    return a;
  a = &options->OutboundBindAddresses[OUTBOUND_ADDR_EXIT_AND_OR][fam_index];
  if (zub_addr_family(a) != AF_UNSPEC)
    return a;
  return nullptr;
}

// Returns 1 when connected at once, 0 when the connect is still in progress, and -1 on failure
// with *socket_error set. Both connection_connect() and connection_connect_unix() end here.
int connection_connect_sockaddr(connection_t *conn, const struct sockaddr *sa, socklen_t sa_len,
                                const struct sockaddr *bindaddr, socklen_t bindaddr_len,
                                int *socket_error)
{
  zub_require(conn);
  zub_require(sa);
  zub_require(socket_error);
  const or_options_t *options = get_options();

  // Refuses before any socket is opened, so there is nothing to close on this path.
  if (net_is_completely_disabled()) {
    static ratelim_t disablenet_violated = RATELIM_INIT(30 * 60);
    *socket_error = ENETUNREACH;
    log_fn_ratelim(&disablenet_violated, LOG_WARN, LD_BUG,
                   "Tried to open a socket with DisableNetwork set.");
    zub_unreachable_once();
    return -1;
  }

  const int protocol_family = sa->sa_family;
  // Protocol 0 lets the system choose for families such as AF_UNIX; the value also decides below
  // whether TCP options are set.
  const int proto = (protocol_family == AF_INET6 || protocol_family == AF_INET) ? IPPROTO_TCP : 0;
  const int s = zub_open_socket_nonblocking(protocol_family, SOCK_STREAM, proto);
  if (s < 0) {
    // errno is saved at once because the logging and checking calls that follow may change it.
    const int e = errno;
    *socket_error = e;
    if (is_exhaustion(e))
      warn_too_many_conns();
    else
      log_warn(LD_NET, "Error creating network socket: %s", strerror(e));
    connection_check_oos(get_n_open_sockets(), is_exhaustion(e));
    return -1;
  }

  const int one = 1;
  // Failing to set this option is only logged, as the connection can work without it.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting SO_REUSEADDR flag on new connection: %s", strerror(errno));
  connection_check_oos(get_n_open_sockets(), 0);

  // A null bindaddr skips the bind and leaves the choice of source address to the system. From
  // here until the socket is stored in conn, each error path has to close it.
  if (bindaddr && bind(s, bindaddr, bindaddr_len) < 0) {
    *socket_error = errno;
    log_warn(LD_NET, "Error binding network socket: %s", strerror(*socket_error));
    zub_close_socket(s);
    return -1;
  }

  // Buffer sizes are set before connecting because TCP settles window scaling during the
  // handshake.
  if (options->ConstrainedSockets)
    set_constrained_socket_buffers(s, static_cast<int>(options->ConstrainedSockSize));
  if (proto == IPPROTO_TCP)
    set_socket_nodelay(s);

  bool inprogress = false;
  if (zub_connect_socket(s, sa, sa_len) < 0) {
    const int e = errno;
    // A nonblocking connect normally reports EINPROGRESS, which means pending and not failed.
    if (e == EINPROGRESS) {
      inprogress = true;
    } else {
      *socket_error = e;
      log_info(LD_NET, "connect() to socket failed: %s", strerror(e));
      zub_close_socket(s);
      return -1;
    }
  }

  log_fn(inprogress ? LOG_DEBUG : LOG_INFO, LD_NET, "Connection to socket %s (sock %d).",
         inprogress ? "in progress" : "established", s);
  // From here conn holds the descriptor, so a failed add returns without closing it in this
  // function.
  conn->s = s;
  if (connection_add(conn) < 0) {
    *socket_error = ENOBUFS;
    return -1;
  }
  // A socket becomes writable when a pending connect finishes, whether it succeeded or failed, so
  // watching for writes is how the outcome gets noticed.
  connection_start_writing(conn);
  return inprogress ? 0 : 1;
}

// Builds the source and destination socket addresses for an IP connect. The text address is used
// only for logging; addr and port decide where the connection goes.
int connection_connect(connection_t *conn, const char *address, const zub_addr_t *addr,
                       uint16_t port, int *socket_error)
{
  const or_options_t *options = get_options();
  log_ip_version_violations(conn, options);

  struct sockaddr_storage bind_ss;
  const struct sockaddr *bind_sa = nullptr;
  socklen_t bind_len = 0;
  // A loopback destination is reached from a loopback address, whatever
  // the outbound address says.
  if (!zub_addr_is_loopback(addr)) {
    const zub_addr_t *ext = conn_get_outbound_address(zub_addr_family(addr), options, conn->type);
    if (ext) {
      memset(&bind_ss, 0, sizeof(bind_ss));
      // Port 0 lets the system pick the source port.
      bind_len = zub_addr_to_sockaddr(ext, 0, reinterpret_cast<struct sockaddr *>(&bind_ss),
                                      sizeof(bind_ss));
      // An outbound address that cannot be converted is dropped with a warning: bind_sa stays null
      // and the connect goes ahead unbound.
      if (bind_len == 0)
        log_warn(LD_NET, "Error converting OutboundBindAddress %s into sockaddr. Ignoring.",
                 fmt_and_decorate_addr(ext));
      else
        bind_sa = reinterpret_cast<struct sockaddr *>(&bind_ss);
    }
  }

  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  const socklen_t len =
      zub_addr_to_sockaddr(addr, port, reinterpret_cast<struct sockaddr *>(&ss), sizeof(ss));
  // The destination has no such fallback, so an address that cannot be converted is treated as a
  // caller's error.
  zub_require(len != 0);
  log_debug(LD_NET, "Connecting to %s:%u.", escaped_safe_str_client(address), unsigned(port));
  return connection_connect_sockaddr(conn, reinterpret_cast<struct sockaddr *>(&ss), len, bind_sa,
                                     bind_len, socket_error);
}

// Connects to a local socket by path, with no source address to bind. Returns the same values as
// connection_connect_sockaddr().
int connection_connect_unix(connection_t *conn, const char *socket_path, int *socket_error)
{
  zub_require(socket_path);
  struct sockaddr_un sa_unix;
  // Zeroing the structure also supplies the terminating zero, since the copy below takes only the
  // path's characters.
  memset(&sa_unix, 0, sizeof(sa_unix));
  // The path and its terminating zero must fit.
  if (strlen(socket_path) + 1 > sizeof(sa_unix.sun_path)) {
    log_warn(LD_NET, "Path %s is too long for an AF_UNIX socket\n", escaped(socket_path));
    *socket_error = ENAMETOOLONG;
    return -1;
  }
  sa_unix.sun_family = AF_UNIX;
  memcpy(sa_unix.sun_path, socket_path, strlen(socket_path));
  log_debug(LD_NET, "Connecting to AF_UNIX socket at %s.", escaped_safe_str_client(socket_path));
  return connection_connect_sockaddr(conn, reinterpret_cast<struct sockaddr *>(&sa_unix),
                                     sizeof(sa_unix), nullptr, 0, socket_error);
}

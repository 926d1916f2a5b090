// Listening sockets: opening one per configured port, keeping them in line
// with the configuration, and accepting.

#include "core/mainloop/listener.h"
#include "core/mainloop/listener_internal.h"

#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/config/or_options_st.h"
#include "app/config/config.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_oos.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "core/or/policies.h"
#include "core/or/edge_connection_st.h"
#include "core/or/socks_request.h"
#include "feature/client/dnsserv.h"
#include "feature/dircommon/directory.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/dir.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

namespace {

int listen_limit = INT_MAX;
int global_next_session_group = -4;

bool is_exhaustion(int e)
{
  return e == ENOBUFS || e == ENOMEM || e == ENFILE || e == EMFILE;
}

// A listener whose accept fails for lack of descriptors stays readable, so
// it stops reading until a socket closes or this delay has passed.
constexpr int ACCEPT_RETRY_MSEC = 1000;
mainloop_event_t *resume_accepting_ev = nullptr;
bool resume_accepting_is_scheduled = false;

void resume_accepting_cb(mainloop_event_t *, void *)
{
  // A closed socket may run this before the timer: drop the timer too.
  mainloop_event_cancel(resume_accepting_ev);
  resume_accepting_is_scheduled = false;
  for (connection_t *c : smartlist_range<connection_t>(get_connection_array())) {
    if (!connection_is_listener(c) || !TO_LISTENER_CONN(c)->accept_paused)
      continue;
    TO_LISTENER_CONN(c)->accept_paused = 0;
    if (!c->marked_for_close && SOCKET_OK(c->s))
      connection_start_reading(c);
  }
}

void pause_accepting(connection_t *conn)
{
  log_info(LD_NET, "Out of descriptors: %s pauses accepting for a moment.",
           conn_type_to_string(conn->type));
  connection_stop_reading(conn);
  TO_LISTENER_CONN(conn)->accept_paused = 1;
  if (resume_accepting_is_scheduled)
    return;
  if (!resume_accepting_ev)
    resume_accepting_ev = mainloop_event_new(resume_accepting_cb, nullptr);
  const struct timeval delay = {ACCEPT_RETRY_MSEC / 1000, (ACCEPT_RETRY_MSEC % 1000) * 1000};
  mainloop_event_schedule(resume_accepting_ev, &delay);
  resume_accepting_is_scheduled = true;
}

int listen_with_limit(int s)
{
  if (listen(s, listen_limit) == 0)
    return 0;
  if (listen_limit != 128 && listen(s, 128) == 0) {
    listen_limit = 128;
    log_warn(LD_NET,
             "Setting listen backlog to INT_MAX connections didn't work, but SOMAXCONN did. "
             "Lowering backlog limit.");
    return 0;
  }
  return -1;
}

connection_t *register_listener(int s, int family, int type, const char *address, int real_port,
                                int requested_port, const zub_addr_t *addr,
                                const port_cfg_t *port_cfg, const char *shown)
{
  listener_connection_t *lis = listener_connection_new(type, family);
  connection_t *conn = &lis->base_;
  conn->s = s;
  conn->address = zub_strdup(address);
  conn->port = static_cast<uint16_t>(real_port);
  zub_addr_copy(&conn->addr, addr);
  lis->entry_cfg = port_cfg->entry_cfg;
  if (lis->entry_cfg.isolation_flags) {
    if (lis->entry_cfg.session_group < 0)
      lis->entry_cfg.session_group = global_next_session_group--;
  }
  if (type != CONN_TYPE_AP_LISTENER) {
    lis->entry_cfg.ipv4_traffic = 1;
    lis->entry_cfg.ipv6_traffic = 1;
    lis->entry_cfg.prefer_ipv6 = 0;
  }
  if (connection_add(conn) < 0) {
    log_warn(LD_NET, "connection_add for listener failed. Giving up.");
    connection_free_(conn);
    connection_check_oos(get_n_open_sockets(), 0);
    return nullptr;
  }
  log_fn(real_port == requested_port ? LOG_DEBUG : LOG_NOTICE, LD_NET,
         "%s listening on port %u.", conn_type_to_string(type), static_cast<unsigned>(real_port));
  conn->state = LISTENER_STATE_READY;
  if (type == CONN_TYPE_AP_DNS_LISTENER)
    connection_hooks()->dnsserv_configure_listener(conn);
  else
    connection_start_reading(conn);
  connection_check_oos(get_n_open_sockets(), 0);
  log_notice(LD_NET, "Opened %s on %s", conn_type_to_string(type), shown);
  return conn;
}

connection_t *open_unix_listener(const struct sockaddr_un *sun, socklen_t socklen, int type,
                                 const port_cfg_t *port)
{
  zub_require(conn_listener_type_supports_af_unix(type));
  const char *path = sun->sun_path;
  const or_options_t *options = get_options();
  char *dir = zub_strdup(path);
  char *slash = strrchr(dir, '/');
  if (path[0] != '/' || !slash) {
    log_warn(LD_GENERAL,
             "Bad unix socket address '%s'.  Zub does not support relative paths for unix "
             "sockets.",
             path);
    zub_free(dir);
    connection_check_oos(get_n_open_sockets(), 0);
    return nullptr;
  }
  slash[slash == dir ? 1 : 0] = '\0';
  if (!port->is_world_writable) {
    cpd_check_t flags = CPD_REPORT_MODE_ONLY;
    if (port->is_group_writable)
      flags |= CPD_GROUP_MAY_OWN;
    if (port->relax_dirmode_check)
      flags |= CPD_WRITE_BITS_ONLY;
    if (check_private_dir(dir, flags, options->User) < 0) {
      char *escpath = esc_for_log(path), *escdir = esc_for_log(dir);
      log_warn(LD_GENERAL,
               "Before Zub can create a %s in %s, the directory %s needs to exist, and to be "
               "accessible only by the user%s account that is running Zub.  (On some Unix "
               "systems, anybody who can list a socket can connect to it, so Zub is being "
               "careful.)",
               type == CONN_TYPE_AP_LISTENER ? "SOCKS socket" : "control socket", escpath,
               escdir, port->is_group_writable ? " and group" : "");
      zub_free(escpath);
      zub_free(escdir);
      zub_free(dir);
      connection_check_oos(get_n_open_sockets(), 0);
      return nullptr;
    }
  }
  zub_free(dir);
  log_notice(LD_NET, "Opening %s on %s", conn_type_to_string(type), path);
  // Only a socket left behind is removed; anything else at the path stays.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_warn(LD_NET, "Not removing %s: it is not a socket.", escaped(path));
      connection_check_oos(get_n_open_sockets(), 0);
      return nullptr;
    }
    if (unlink(path) < 0 && errno != ENOENT) {
      log_warn(LD_NET, "Could not unlink %s: %s", path, strerror(errno));
      connection_check_oos(get_n_open_sockets(), 0);
      return nullptr;
    }
  }
  int s = zub_open_socket_nonblocking(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) {
    int e = errno;
    if (is_exhaustion(e))
      warn_too_many_conns();
    else
      log_warn(LD_NET, "Socket creation failed: %s.", strerror(e));
    connection_check_oos(get_n_open_sockets(), is_exhaustion(e));
    return nullptr;
  }
  const char *failed = nullptr;
  const mode_t want = port->is_world_writable   ? 0666
                      : port->is_group_writable ? 0660
                                                : 0600;
  if (bind(s, reinterpret_cast<const struct sockaddr *>(sun), socklen) < 0) {
    log_warn(LD_NET, "Bind to %s failed: %s.", path, strerror(errno));
    failed = "bind";
  } else if (options->User) {
    struct passwd *pw = getpwnam(options->User);
    if (!pw) {
      log_warn(LD_NET, "Unable to chown() %s socket: user %s not found.", path, options->User);
      failed = "user";
    } else if (stat(path, &st) == 0 && (st.st_uid != pw->pw_uid || st.st_gid != pw->pw_gid) &&
               chown(path, pw->pw_uid, pw->pw_gid) < 0) {
      log_warn(LD_NET, "Unable to chown() %s socket: %s.", path, strerror(errno));
      failed = "chown";
    }
  }
  if (!failed && (stat(path, &st) < 0 || (st.st_mode & 0777) != want) && chmod(path, want) < 0) {
    log_warn(LD_FS, "Unable to make %s %s.", path,
             port->is_world_writable   ? "world-writable"
             : port->is_group_writable ? "group-writable"
                                       : "private");
    failed = "chmod";
  }
  if (!failed && listen(s, 128) < 0) {
    log_warn(LD_NET, "Could not listen on %s: %s", path, strerror(errno));
    failed = "listen";
  }
  if (failed) {
    zub_close_socket(s);
    connection_check_oos(get_n_open_sockets(), 0);
    return nullptr;
  }
  zub_addr_t unspec;
  zub_addr_make_unspec(&unspec);
  return register_listener(s, AF_UNIX, type, path, 0, 0, &unspec, port, path);
}

}  // namespace

int listener_accepted_type(int type)
{
  switch (type) {
    case CONN_TYPE_OR_LISTENER: return CONN_TYPE_OR;
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER: return CONN_TYPE_AP;
    case CONN_TYPE_DIR_LISTENER: return CONN_TYPE_DIR;
    case CONN_TYPE_CONTROL_LISTENER: return CONN_TYPE_CONTROL;
    case CONN_TYPE_EXT_OR_LISTENER: return CONN_TYPE_EXT_OR;
    default: return -1;
  }
}

connection_t *connection_listener_new(const struct sockaddr *listensockaddr, socklen_t socklen,
                                      int type, const char *address, const port_cfg_t *port_cfg,
                                      int *addr_in_use)
{
  if (addr_in_use)
    *addr_in_use = 0;
  if (listensockaddr->sa_family == AF_UNIX)
    return open_unix_listener(reinterpret_cast<const struct sockaddr_un *>(listensockaddr),
                              socklen, type, port_cfg);
  zub_addr_t addr;
  uint16_t usePort = 0;
  zub_addr_from_sockaddr(&addr, listensockaddr, &usePort);
  const int requested = usePort;
  log_notice(LD_NET, "Opening %s on %s", conn_type_to_string(type), fmt_addrport(&addr, usePort));
  const bool dgram = type == CONN_TYPE_AP_DNS_LISTENER;
  int s = zub_open_socket_nonblocking(listensockaddr->sa_family, dgram ? SOCK_DGRAM : SOCK_STREAM,
                                      dgram ? IPPROTO_UDP : IPPROTO_TCP);
  if (s < 0) {
    int e = errno;
    if (is_exhaustion(e))
      warn_too_many_conns();
    else
      log_warn(LD_NET, "Socket creation failed: %s", strerror(e));
    connection_check_oos(get_n_open_sockets(), is_exhaustion(e));
    return nullptr;
  }
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s", conn_type_to_string(type),
             strerror(errno));
  if (type == CONN_TYPE_AP_TRANS_LISTENER && get_options()->TransProxyType_parsed == 3) {
    if (setsockopt(s, SOL_IP, IP_TRANSPARENT, &one, sizeof(one)) < 0) {
      int e = errno;
      log_warn(LD_NET, "Error setting IP_TRANSPARENT flag: %s.%s", strerror(e),
               e == EPERM ? "TransTPROXY requires root privileges or similar capabilities." : "");
    }
  }
  if (listensockaddr->sa_family == AF_INET6 &&
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting IPV6_V6ONLY flag: %s", strerror(errno));
  if (bind(s, listensockaddr, socklen) < 0) {
    int e = errno;
    const char *helpfulhint = "";
    if (e == EADDRINUSE) {
      helpfulhint = ". Is Zub already running?";
      if (addr_in_use)
        *addr_in_use = 1;
    }
    log_warn(LD_NET, "Could not bind to %s:%u: %s%s", address, static_cast<unsigned>(requested),
             strerror(e), helpfulhint);
    zub_close_socket(s);
    connection_check_oos(get_n_open_sockets(), 0);
    return nullptr;
  }
  if (!dgram && listen_with_limit(s) < 0) {
    log_warn(LD_NET, "Could not listen on %s:%u: %s", address, static_cast<unsigned>(requested),
             strerror(errno));
    zub_close_socket(s);
    connection_check_oos(get_n_open_sockets(), 0);
    return nullptr;
  }
  int real_port = requested;
  if (requested == 0) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
      log_warn(LD_NET, "getsockname() couldn't learn address for %s: %s",
               conn_type_to_string(type), strerror(errno));
      real_port = 0;
    } else {
      zub_addr_t ignored;
      uint16_t p = 0;
      zub_addr_from_sockaddr(&ignored, reinterpret_cast<struct sockaddr *>(&ss), &p);
      real_port = p;
    }
  }
  char shown[ZUB_ADDR_BUF_LEN + 8];
  snprintf(shown, sizeof(shown), "%s", fmt_addrport(&addr, static_cast<uint16_t>(real_port)));
  return register_listener(s, listensockaddr->sa_family, type, address, real_port, requested,
                           &addr, port_cfg, shown);
}

connection_t *connection_listener_new_for_port(const port_cfg_t *port, int *defer_out,
                                               int *addr_in_use)
{
  zub_require(defer_out);
  const int real_port = port->port == CFG_AUTO_PORT ? 0 : port->port;
  zub_require(real_port <= 65535);
  *defer_out = 0;
  if (port->server_cfg.no_listen) {
    *defer_out = 1;
    return nullptr;
  }
  const or_options_t *options = get_options();
  if (port->is_unix_addr && geteuid() == 0 && options->User && strcmp(options->User, "root")) {
    *defer_out = 1;
    return nullptr;
  }
  if (port->is_unix_addr) {
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    if (strlen(port->unix_addr) + 1 > sizeof(sun.sun_path)) {
      log_warn(LD_CONFIG, "Unix socket path '%s' is too long to fit.", escaped(port->unix_addr));
      return nullptr;
    }
    strcpy(sun.sun_path, port->unix_addr);
    return connection_listener_new(reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun),
                                   port->type, port->unix_addr, port, addr_in_use);
  }
  struct sockaddr_storage ss;
  socklen_t len = zub_addr_to_sockaddr(&port->addr, static_cast<uint16_t>(real_port),
                                       reinterpret_cast<struct sockaddr *>(&ss), sizeof(ss));
  if (!len)
    return nullptr;
  char *text = zub_addr_to_str_dup(&port->addr);
  connection_t *conn = connection_listener_new(reinterpret_cast<struct sockaddr *>(&ss), len,
                                               port->type, text, port, addr_in_use);
  zub_free(text);
  return conn;
}

namespace {

bool listener_matches_port(const connection_t *conn, const port_cfg_t *wanted)
{
  if (conn->type != wanted->type || wanted->server_cfg.no_listen)
    return false;
  const bool conn_unix = conn->socket_family == AF_UNIX;
  if (conn_unix != !!wanted->is_unix_addr)
    return false;
  if (conn_unix)
    return conn->address && !strcmp(wanted->unix_addr, conn->address);
  return (wanted->port == CFG_AUTO_PORT || wanted->port == conn->port) &&
         !zub_addr_compare(&wanted->addr, &conn->addr, CMP_EXACT);
}

bool is_replacement(const connection_t *conn, const port_cfg_t *wanted)
{
  if (conn->type != wanted->type || wanted->server_cfg.no_listen || wanted->is_unix_addr ||
      conn->socket_family == AF_UNIX || wanted->port != conn->port)
    return false;
  if (!zub_addr_compare(&wanted->addr, &conn->addr, CMP_EXACT))
    return false;
  return zub_addr_is_null(&wanted->addr) != zub_addr_is_null(&conn->addr);
}

}  // namespace

int retry_listeners_callback(time_t now, const or_options_t *options)
{
  (void)now;
  (void)options;
  // A hibernating relay's listeners stay closed until it wakes, as with
  // DisableNetwork.
  if (net_is_disabled())
    return -1;
  // Brings back a listener that an accept error closed.
  retry_all_listeners(nullptr, 0);
  return 60;
}

int retry_all_listeners(smartlist_t *new_conns, int close_all_noncontrol)
{
  smartlist_t *listeners = smartlist_new();
  smartlist_t *replacements_old = smartlist_new();
  smartlist_t *replacements_new = smartlist_new();
  int retval = 0;
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (connection_is_listener(conn) && !conn->marked_for_close)
      smartlist_add(listeners, conn);
  }
  SMARTLIST_FOREACH_END(conn);
  smartlist_t *wanted = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (connection_hooks()->get_configured_ports(), port_cfg_t *, p) {
    if (!close_all_noncontrol || p->type == CONN_TYPE_CONTROL_LISTENER)
      smartlist_add(wanted, p);
  }
  SMARTLIST_FOREACH_END(p);

  SMARTLIST_FOREACH_BEGIN (listeners, connection_t *, conn) {
    const port_cfg_t *found = nullptr;
    bool replaced = false;
    SMARTLIST_FOREACH_BEGIN (wanted, const port_cfg_t *, w) {
      if (listener_matches_port(conn, w)) {
        found = w;
        SMARTLIST_DEL_CURRENT(wanted, w);
        break;
      }
      if (is_replacement(conn, w)) {
        smartlist_add(replacements_old, conn);
        smartlist_add(replacements_new, const_cast<port_cfg_t *>(w));
        SMARTLIST_DEL_CURRENT(wanted, w);
        replaced = true;
        break;
      }
    }
    SMARTLIST_FOREACH_END(w);
    if (found || replaced)
      SMARTLIST_DEL_CURRENT(listeners, conn);
  }
  SMARTLIST_FOREACH_END(conn);

  SMARTLIST_FOREACH_BEGIN (wanted, const port_cfg_t *, port) {
    int skip = 0;
    connection_t *conn = connection_listener_new_for_port(port, &skip, nullptr);
    if (conn && new_conns)
      smartlist_add(new_conns, conn);
    else if (!conn && !skip)
      retval = -1;
  }
  SMARTLIST_FOREACH_END(port);

  for (int i = 0; i < smartlist_len(replacements_old); ++i) {
    connection_t *old_conn = static_cast<connection_t *>(smartlist_get(replacements_old, i));
    const port_cfg_t *port = static_cast<const port_cfg_t *>(smartlist_get(replacements_new, i));
    int skip = 0, addr_in_use = 0;
    connection_t *new_conn = connection_listener_new_for_port(port, &skip, &addr_in_use);
    if (skip)
      continue;
    char *old_text = zub_strdup(fmt_addr_impl(&old_conn->addr, 0));
    const int old_port = old_conn->port;
    connection_close_immediate(old_conn);
    connection_mark_for_close(old_conn);
    if (!new_conn && addr_in_use)
      new_conn = connection_listener_new_for_port(port, &skip, nullptr);
    if (new_conn) {
      if (new_conns)
        smartlist_add(new_conns, new_conn);
      log_notice(LD_NET, "Closed no-longer-configured %s on %s:%d (replaced by %s:%d)",
                 conn_type_to_string(old_conn->type), old_text, old_port,
                 fmt_addr_impl(&new_conn->addr, 0), new_conn->port);
    } else {
      // The old listener is gone already; the port counts as failed.
      retval = -1;
    }
    zub_free(old_text);
  }

  SMARTLIST_FOREACH_BEGIN (listeners, connection_t *, conn) {
    log_notice(LD_NET, "Closing no-longer-configured %s on %s:%d", conn_type_to_string(conn->type),
               conn->address ? conn->address : "", conn->port);
    connection_close_immediate(conn);
    connection_mark_for_close(conn);
  }
  SMARTLIST_FOREACH_END(conn);

  smartlist_free(wanted);
  smartlist_free(listeners);
  smartlist_free(replacements_old);
  smartlist_free(replacements_new);
  return retval;
}

void set_constrained_socket_buffers(int sock, int size)
{
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
    log_warn(LD_NET, "setsockopt() to constrain send buffer to %d bytes failed: %s", size,
             strerror(errno));
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
    log_warn(LD_NET, "setsockopt() to constrain recv buffer to %d bytes failed: %s", size,
             strerror(errno));
}

uint16_t router_get_active_listener_port_by_type_af(int listener_type, sa_family_t family)
{
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), const connection_t *, conn) {
    if (conn->type == listener_type && !conn->marked_for_close && conn->socket_family == family)
      return conn->port;
  } SMARTLIST_FOREACH_END(conn);
  return 0;
}

void set_socket_nodelay(int sock)
{
  const int one = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
    log_debug(LD_NET, "Could not turn off Nagle's algorithm on socket %d: %s", sock,
              strerror(errno));
}

int connection_handle_listener_read(connection_t *conn, int new_type)
{
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  const auto accept_fn = connection_hooks()->accept.get_or(zub_accept_socket_nonblocking);
  int news = accept_fn(conn->s, reinterpret_cast<struct sockaddr *>(&ss), &len);
  if (news < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) {
      connection_check_oos(get_n_open_sockets(), 0);
      return 0;
    }
    if (is_exhaustion(e)) {
      warn_too_many_conns();
      connection_check_oos(get_n_open_sockets(), 1);
      if (!conn->marked_for_close)
        pause_accepting(conn);
      return 0;
    }
    log_warn(LD_NET, "accept() failed: %s. Closing listener.", strerror(e));
    connection_mark_for_close(conn);
    connection_check_oos(get_n_open_sockets(), 0);
    return -1;
  }
  log_debug(LD_NET, "Connection accepted on socket %d (child of fd %d).", news, conn->s);
  connection_check_oos(get_n_open_sockets(), 0);
  {
    const int one = 1;
    if (setsockopt(news, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
      const int e = errno;
      if (e == EINVAL)
        log_debug(LD_NET, "make_socket_reuseable returned EINVAL");
      else
        log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s",
                 conn_type_to_string(new_type), strerror(e));
      zub_close_socket(news);
      return 0;
    }
  }
  const or_options_t *options = get_options();
  if (options->ConstrainedSockets)
    set_constrained_socket_buffers(news, static_cast<int>(options->ConstrainedSockSize));
  if (ss.ss_family != conn->socket_family) {
    log_info(LD_BUG,
             "A listener connection returned a socket with a mismatched family. %s for "
             "addr_family %d gave us a socket with address family %d.  Dropping.",
             conn_type_to_string(conn->type), conn->socket_family, ss.ss_family);
    zub_close_socket(news);
    return 0;
  }
  connection_t *newconn = nullptr;
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
    set_socket_nodelay(news);
    zub_addr_t addr;
    uint16_t port = 0;
    const socklen_t want = ss.ss_family == AF_INET ? sizeof(struct sockaddr_in)
                                                   : sizeof(struct sockaddr_in6);
    bool strange = false;
    if (len != want) {
      log_info(LD_NET, "Length of address not as expected: %d vs %d", static_cast<int>(len),
               static_cast<int>(want));
      strange = true;
    } else if (zub_addr_from_sockaddr(&addr, reinterpret_cast<struct sockaddr *>(&ss), &port) <
                   0 ||
               zub_addr_is_null(&addr) || port == 0) {
      log_info(LD_NET, "Address for new connection has address/port equal to zero.");
      strange = true;
    }
    if (strange) {
      log_info(LD_NET, "accept() returned a strange address; closing connection.");
      zub_close_socket(news);
      return 0;
    }
    if (new_type == CONN_TYPE_AP && !connection_hooks()->socks_policy_permits_address(&addr)) {
      log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
                 fmt_and_decorate_addr(&addr));
      zub_close_socket(news);
      return 0;
    }
    if (new_type == CONN_TYPE_DIR && !connection_hooks()->dir_policy_permits_address(&addr)) {
      log_notice(LD_DIRSERV, "Denying dir connection from address %s.",
                 fmt_and_decorate_addr(&addr));
      zub_close_socket(news);
      return 0;
    }
    // The defence closes quietly: a flood gets nothing to learn from.
    if (new_type == CONN_TYPE_OR &&
        connection_hooks()->dos_conn_addr_get_defense_type(&addr) == DOS_CONN_DEFENSE_CLOSE) {
      zub_close_socket(news);
      return 0;
    }
    newconn = connection_new(new_type, ss.ss_family);
    newconn->s = news;
    zub_addr_copy(&newconn->addr, &addr);
    newconn->port = port;
    newconn->address = zub_addr_to_str_dup(&addr);
    if (new_type == CONN_TYPE_AP)
      log_info(LD_NET, "New SOCKS connection opened from %s.", fmt_addrport(&addr, port));
    else if (new_type == CONN_TYPE_CONTROL)
      log_notice(LD_CONTROL, "New control connection opened from %s.", fmt_addr_impl(&addr, 0));
  } else {
    zub_require(ss.ss_family == AF_UNIX);
    newconn = connection_new(new_type, AF_UNIX);
    newconn->s = news;
    zub_addr_make_unspec(&newconn->addr);
    newconn->address = zub_strdup(conn->address ? conn->address : "");
    if (new_type == CONN_TYPE_AP) {
      newconn->port = 0;
      log_info(LD_NET, "New SOCKS AF_UNIX connection opened");
    } else {
      zub_require(new_type == CONN_TYPE_CONTROL);
      newconn->port = 1;
      log_notice(LD_CONTROL, "New control connection opened.");
    }
  }
  if (connection_add(newconn) < 0) {
    connection_free_(newconn);
    return 0;
  }
  if (connection_init_accepted_conn(newconn, conn) < 0) {
    if (!newconn->marked_for_close)
      connection_mark_for_close(newconn);
  }
  return 0;
}

void listener_note_socket_closed(void)
{
  if (resume_accepting_is_scheduled)
    mainloop_event_activate(resume_accepting_ev);
}

void listener_free_all(void)
{
  mainloop_event_free(resume_accepting_ev);
  resume_accepting_is_scheduled = false;
}

int listener_accept_is_paused(const connection_t *conn)
{
  return CONST_TO_LISTENER_CONN(conn)->accept_paused;
}

int connection_init_accepted_conn(connection_t *conn, const connection_t *listener)
{
  connection_start_reading(conn);
  switch (conn->type) {
    case CONN_TYPE_OR: {
      or_connection_t *or_conn = TO_OR_CONN(conn);
      control_event_or_conn_status(or_conn, OR_CONN_EVENT_NEW, 0);
      const int r = connection_hooks()->connection_tls_start_handshake(or_conn, 1);
      if (r < 0)
        connection_hooks()->connection_or_close_for_error(or_conn, 0);
      return r;
    }
    case CONN_TYPE_EXT_OR:
      return connection_hooks()->connection_ext_or_start_auth(TO_OR_CONN(conn));
    case CONN_TYPE_AP: {
      zub_require(listener);
      entry_connection_t *entry = TO_ENTRY_CONN(conn);
      entry->entry_cfg = CONST_TO_LISTENER_CONN(listener)->entry_cfg;
      entry->nym_epoch = get_signewnym_epoch();
      entry->socks_request->listener_type = uint8_t(listener->type);
      switch (listener->type) {
        case CONN_TYPE_AP_LISTENER:
          conn->state = AP_CONN_STATE_SOCKS_WAIT;
          entry->socks_request->socks_prefer_no_auth = entry->entry_cfg.socks_prefer_no_auth;
          break;
        case CONN_TYPE_AP_TRANS_LISTENER:
          entry->is_transparent_ap = 1;
          conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
          return connection_hooks()->connection_ap_process_transparent(entry);
        case CONN_TYPE_AP_NATD_LISTENER:
          entry->is_transparent_ap = 1;
          conn->state = AP_CONN_STATE_NATD_WAIT;
          break;
        case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
          conn->state = AP_CONN_STATE_HTTP_CONNECT_WAIT;
          break;
        default:
          break;
      }
      break;
    }
    case CONN_TYPE_DIR:
      conn->purpose = DIR_PURPOSE_SERVER;
      conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
      break;
    case CONN_TYPE_CONTROL:
      conn->state = CONTROL_CONN_STATE_NEEDAUTH;
      break;
    default:
      break;
  }
  return 0;
}

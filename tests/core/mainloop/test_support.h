#pragma once
// Shared helpers of the connection tests: an event base per test, socket
// pairs that are closed however the test ends, and the regex form of an
// assertion's text.

#include <event2/event.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/mainloop/connection.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/socks_request.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "core/mainloop/mainloop.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"

inline std::string regex_escape(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// The death-test pattern for a failed fatal check of exactly `expr`.
inline std::string assertion_re(const std::string &expr)
{
  return "Assertion " + regex_escape(expr) + " failed";
}

// The same for a check whose expression contains `part`.
inline std::string assertion_part_re(const std::string &part)
{
  return "Assertion [^\n]*" + regex_escape(part) + "[^\n]* failed";
}

// Both ends non-blocking; the caller owns them.
inline void make_socketpair(int fds[2])
{
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(set_socket_nonblocking(fds[0]), 0);
  ASSERT_EQ(set_socket_nonblocking(fds[1]), 0);
}

// A listening TCP socket on 127.0.0.1 at a free port, in *fd, with its
// address in *sin; the caller closes it.
inline void make_loopback_listener(int *fd, sockaddr_in *sin, int backlog = 8)
{
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(*fd, 0);
  *sin = {};
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*sin);
  ASSERT_EQ(bind(*fd, reinterpret_cast<sockaddr *>(sin), sizeof(*sin)), 0);
  ASSERT_EQ(listen(*fd, backlog), 0);
  ASSERT_EQ(getsockname(*fd, reinterpret_cast<sockaddr *>(sin), &len), 0);
}

// A connected TCP pair on 127.0.0.1, both ends non-blocking.
inline void make_loopback_pair(int fds[2])
{
  int listener = -1;
  sockaddr_in sin;
  make_loopback_listener(&listener, &sin, 1);
  fds[1] = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  fds[0] = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fds[0], 0);
  ASSERT_EQ(set_socket_nonblocking(fds[0]), 0);
  ASSERT_EQ(set_socket_nonblocking(fds[1]), 0);
}

// Whether the peer end `fd` sees the end of the stream now, appending what
// came to *got when given; a reset, from closing with unread input, counts
// as an end too.
inline bool peer_sees_eof(int fd, std::string *got = nullptr)
{
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0)
      return true;
    if (n < 0)
      return errno == ECONNRESET;
    if (got)
      got->append(buf, size_t(n));
  }
}

// The identifier maps hash under the process-wide key, and starting the
// daemon loads keys: crypto start-up runs once per binary, as in the daemon.
class SipKeyEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0); }
};
[[maybe_unused]] inline testing::Environment *const sip_env =
    testing::AddGlobalTestEnvironment(new SipKeyEnvironment);

// Fills every member a record owns, so that the sanitizers see any leak.
inline void fill_owned_members(connection_t *conn)
{
  if (!conn->address)
    conn->address = zub_strdup("192.0.2.1");
  switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR: {
      or_connection_t *or_conn = TO_OR_CONN(conn);
      or_conn->nickname = zub_strdup("peer");
      or_conn->ext_or_transport = zub_strdup("obfs");
      or_conn->ext_or_auth_correct_client_hash =
          static_cast<char *>(zub_malloc_zero(EXT_OR_PORT_AUTH_HASH_LEN));
      or_conn->handshake_state = zub_new_zero<or_handshake_state_t>();
      break;
    }
    case CONN_TYPE_AP: {
      entry_connection_t *entry = TO_ENTRY_CONN(conn);
      entry->chosen_exit_name = zub_strdup("exit");
      entry->original_dest_address = zub_strdup("example.com");
      entry->socks_request->username = zub_strdup("user");
      entry->socks_request->usernamelen = 4;
      entry->socks_request->password = zub_strdup("secret");
      entry->socks_request->passwordlen = 6;
      entry->pending_optimistic_data = buf_new();
      buf_add(entry->pending_optimistic_data, "GET", 3);
      entry->sending_optimistic_data = buf_new();
    }
      [[fallthrough]];
    case CONN_TYPE_EXIT: {
      edge_connection_t *edge = TO_EDGE_CONN(conn);
      edge->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
      edge->hs_ident = zub_new_zero<hs_ident_edge_conn_t>();
      break;
    }
    case CONN_TYPE_DIR: {
      dir_connection_t *dir = TO_DIR_CONN(conn);
      dir->requested_resource = zub_strdup("fp/ABCD");
      dir->compress_state = zub_compress_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
      dir->spool = smartlist_new();
      smartlist_add(dir->spool, zub_new_zero<spooled_resource_t>());
      smartlist_add(dir->spool, zub_new_zero<spooled_resource_t>());
      dir->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
      dir->hs_ident = zub_new_zero<hs_ident_dir_conn_t>();
      dir->guard_state = zub_new_zero<circuit_guard_state_t>();
      break;
    }
    case CONN_TYPE_CONTROL: {
      control_connection_t *control = TO_CONTROL_CONN(conn);
      control->safecookie_client_hash =
          static_cast<char *>(zub_malloc_zero(SAFECOOKIE_CLIENT_HASH_LEN));
      control->incoming_cmd = zub_strdup("GETINFO");
      control->ephemeral_onion_services = smartlist_new();
      smartlist_add_strdup(control->ephemeral_onion_services, "ED25519-V3:key");
      break;
    }
    default:
      break;
  }
  if (!connection_is_listener(conn)) {
    buf_add(conn->inbuf, "in", 2);
    buf_add(conn->outbuf, "out", 3);
  }
}

// A fresh event base, registry events, and a registry emptied afterwards.
struct RegistryTest : testing::Test {
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
  }
  void TearDown() override
  {
    connection_free_all();
    zub_mainloop_free_all();
    zub_libevent_free_all();
  }
  // One pass of the loop that never waits.
  void run_once() { event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK); }
  // Passes until `done` holds, at most `max_passes`; whether it held.
  template <class Pred>
  bool run_until(Pred done, int max_passes = 1000)
  {
    for (int i = 0; i < max_passes && !done(); ++i)
      run_once();
    return done();
  }
  // A registered connection of `type` on one end of a socket pair; the
  // other end is returned in *peer and closed by the caller.
  connection_t *add_socket_conn(int type, int state, int *peer, bool loopback = false)
  {
    int fds[2];
    if (loopback)
      make_loopback_pair(fds);
    else
      make_socketpair(fds);
    connection_t *conn = connection_new(type, AF_INET);
    conn->s = fds[0];
    zub_take_socket_ownership(fds[0]);
    conn->state = uint8_t(state);
    if (type == CONN_TYPE_DIR)
      conn->purpose = 16;
    if (type == CONN_TYPE_EXIT)
      conn->purpose = EXIT_PURPOSE_CONNECT;
    conn->address = zub_strdup("127.0.0.1");
    connection_add(conn);
    *peer = fds[1];
    return conn;
  }
};

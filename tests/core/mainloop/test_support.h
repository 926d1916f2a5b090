#pragma once
// Shared helpers of the connection tests: an event base per test, socket
// pairs that are closed however the test ends, and the regex form of an
// assertion's text.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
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

// The identifier maps hash under the process-wide key; set once per binary.
class SipKeyEnvironment : public testing::Environment {
 public:
  void SetUp() override
  {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
  }
};
[[maybe_unused]] inline testing::Environment *const sip_env =
    testing::AddGlobalTestEnvironment(new SipKeyEnvironment);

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
  // One pass of the loop; post-loop events end a pass early.
  void run_once() { zub_libevent_run_event_loop(zub_libevent_get_base(), 1); }
  // A registered connection of `type` on one end of a socket pair; the
  // other end is returned in *peer and closed by the caller.
  connection_t *add_socket_conn(int type, int state, int *peer)
  {
    int fds[2];
    make_socketpair(fds);
    connection_t *conn = connection_new(type, AF_UNIX);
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

// Outgoing connects on loopback through the real event loop: in progress
// then finished, refused, bound to an outbound address, unix targets and a
// disabled network.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A listening socket on `addr` with a kernel-chosen port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // The port in sin stays zero, so bind lets the kernel pick one and getsockname reads it back.
  // The backlog of 4 lets the kernel complete handshakes before anyone calls accept, so a test can
  // connect first and look at the peer afterwards.
  explicit Listener(const char *addr = "127.0.0.1")
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Listener() { close(fd); }
  // The peer address of the next connection, waiting at most five seconds.
  std::string accept_peer()
  {
    // The listening socket is blocking, so accept alone would hang the test if no connection came.
    // Polling first turns that into the text "(none)", which then fails the caller's comparison.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
      return "(none)";
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int s = accept(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s < 0)
      return "(failed)";
    close(s);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return text;
  }
};

class Connects : public ::testing::Test {
 protected:
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    connection_bucket_init();
  }
  // Connections go first, then the main loop's state, then libevent, the reverse of the setup. The
  // options object outlives a test, so the fields reset here would otherwise leak into the next
  // one, even after an ASSERT returned early. Other options must be put back by the test that
  // changes them.
  void TearDown() override
  {
    connection_free_all();
    zub_mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    o->DisableNetwork = 0;
    for (auto &kind : o->OutboundBindAddresses)
      for (auto &a : kind)
        zub_addr_make_unspec(&a);
  }
  // The result is not yet registered. After a successful connect it is in the connection array and
  // teardown frees it; after a failed one the caller still owns it and must call connection_free_.
  connection_t *new_dir_conn()
  {
    connection_t *c = connection_new(CONN_TYPE_DIR, AF_INET);
    c->state = DIR_CONN_STATE_CONNECTING;
    c->purpose = 16;
    return c;
  }
  // Stores the target in the connection as well as passing it on. A negative result means failure
  // with the reason in *err; zero or more means connected or still in progress.
  int connect_to(connection_t *c, const char *addr, uint16_t port, int *err)
  {
    zub_addr_t a;
    EXPECT_GT(zub_addr_parse(&a, addr), 0);
    zub_addr_copy(&c->addr, &a);
    c->port = port;
    return connection_connect(c, addr, &a, port, err);
  }
  // Gives up after 2000 passes, each sleeping about a millisecond, so a condition that is never
  // met fails after some two seconds. The condition is tested once more at the end, so one that
  // comes true in the last pass counts.
  template <class Pred>
  bool run_until(Pred done)
  {
    for (int i = 0; i < 2000 && !done(); ++i) {
      poll(nullptr, 0, 1);
      event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK);
    }
    return done();
  }
};

TEST_F(Connects, InProgressThenFinished)
{
  Listener l;
  connection_t *c = new_dir_conn();
  int err = 0;
  // Either outcome of a non-blocking connect is accepted here, finished at once or pending. The
  // kernel completes the handshake without a pass of the event loop.
  const int r = connect_to(c, "127.0.0.1", l.port, &err);
  ASSERT_GE(r, 0) << strerror(err);
  EXPECT_TRUE(connection_in_array(c));
  EXPECT_TRUE(connection_is_writing(c));
  EXPECT_GE(c->s, 0);
  EXPECT_EQ(l.accept_peer(), "127.0.0.1");
}

TEST_F(Connects, RefusedConnectFails)
{
  // The inner scope closes the listener, which leaves a port number that was valid a moment ago
  // and has nobody listening.
  uint16_t port;
  {
    Listener gone;
    port = gone.port;
  }
  LogCapture log;
  connection_t *c = new_dir_conn();
  int err = 0;
  // The kernel may report the refusal from the call itself or only later through the socket, so
  // both paths are checked.
  const int r = connect_to(c, "127.0.0.1", port, &err);
  if (r < 0) {
    EXPECT_EQ(err, ECONNREFUSED);
    connection_free_(c);
  } else {
    // The write path learns of the refusal and closes the connection.
    EXPECT_TRUE(run_until([&] { return log.contains("in-progress connect failed"); }));
    EXPECT_TRUE(log.contains("Connection refused"));
  }
}

TEST_F(Connects, OutboundAddressChoice)
{
  or_options_t *o = get_options_mutable();
  EXPECT_EQ(conn_get_outbound_address(AF_INET, o, CONN_TYPE_OR), nullptr);
  // The second index is the address family: 0 for IPv4, 1 for IPv6.
  zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT_AND_OR][0], "192.0.2.1");
  zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_OR][0], "192.0.2.2");
  zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT][1], "2001:db8::3");
  // A specific address wins over the shared one, and directory connections use the OR address.
  // Exits have no IPv4 address of their own, so they fall back to the shared 192.0.2.1. The only
  // IPv6 address belongs to exits, so an OR connection over IPv6 gets null.
  const struct {
    sa_family_t family;
    unsigned type;
    const char *expected;
  } cases[] = {
      {AF_INET, CONN_TYPE_OR, "192.0.2.2"},
      {AF_INET, CONN_TYPE_DIR, "192.0.2.2"},
      {AF_INET, CONN_TYPE_EXIT, "192.0.2.1"},
      {AF_INET6, CONN_TYPE_EXIT, "2001:db8::3"},
      {AF_INET6, CONN_TYPE_OR, nullptr},
      {AF_UNIX, CONN_TYPE_OR, nullptr},
  };
  for (const auto &c : cases) {
    const zub_addr_t *a = conn_get_outbound_address(c.family, o, c.type);
    if (c.expected) {
      ASSERT_TRUE(a) << c.expected;
      EXPECT_STREQ(fmt_addr(a), c.expected);
    } else {
      EXPECT_EQ(a, nullptr) << int(c.family) << " " << c.type;
    }
  }
}

TEST_F(Connects, BindAddressIsTheSourceExceptTowardLoopback)
{
  Listener l;
  // Bound explicitly, the peer sees 127.0.0.2.
  sockaddr_in dest{}, bind_to{};
  dest.sin_family = bind_to.sin_family = AF_INET;
  dest.sin_port = htons(l.port);
  inet_pton(AF_INET, "127.0.0.1", &dest.sin_addr);
  inet_pton(AF_INET, "127.0.0.2", &bind_to.sin_addr);
  connection_t *c = new_dir_conn();
  int err = 0;
  // This call takes the source address directly, bypassing the choice made from the options. The
  // port in bind_to is zero, so the kernel picks the source port.
  ASSERT_GE(connection_connect_sockaddr(c, reinterpret_cast<sockaddr *>(&dest), sizeof(dest),
                                        reinterpret_cast<sockaddr *>(&bind_to), sizeof(bind_to),
                                        &err),
            0)
      << strerror(err);
  EXPECT_EQ(l.accept_peer(), "127.0.0.2");

  // An OutboundBindAddress is not used toward a loopback destination.
  zub_addr_parse(&get_options_mutable()->OutboundBindAddresses[OUTBOUND_ADDR_OR][0], "127.0.0.2");
  connection_t *c2 = new_dir_conn();
  ASSERT_GE(connect_to(c2, "127.0.0.1", l.port, &err), 0) << strerror(err);
  EXPECT_EQ(l.accept_peer(), "127.0.0.1");
}

TEST_F(Connects, UnixTargets)
{
  TempDir dir;
  const std::string path = dir.path("s");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The copy leaves out the terminating zero; the zero-initialized structure supplies it.
  memcpy(sun.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  connection_t *c = connection_new(CONN_TYPE_EXIT, AF_UNIX);
  c->state = EXIT_CONN_STATE_CONNECTING;
  int err = 0;
  EXPECT_GE(connection_connect_unix(c, path.c_str(), &err), 0) << strerror(err);
  pollfd p{fd, POLLIN, 0};
  // A listener turns readable once a connection is queued, so there is no need to accept it.
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  close(fd);

  // 107 bytes and the zero fit; 108 do not.
  const std::string p107 = "/" + std::string(106, 'x');
  const std::string p108 = "/" + std::string(107, 'x');
  connection_t *c2 = connection_new(CONN_TYPE_EXIT, AF_UNIX);
  err = 0;
  // The path fits, so the attempt gets as far as the missing file. The longer one fails on its
  // length instead, which the different errno shows.
  EXPECT_EQ(connection_connect_unix(c2, p107.c_str(), &err), -1);
  EXPECT_EQ(err, ENOENT);
  LogCapture log;
  err = 0;
  EXPECT_EQ(connection_connect_unix(c2, p108.c_str(), &err), -1);
  EXPECT_EQ(err, ENAMETOOLONG);
  EXPECT_TRUE(log.contains("is too long for an AF_UNIX socket"));
  connection_free_(c2);
}

TEST_F(Connects, DisabledNetworkRefusesEveryConnectWithOneWarning)
{
  get_options_mutable()->DisableNetwork = 1;
  update_approx_time(time(nullptr));
  LogCapture log;
  connection_t *c = new_dir_conn();
  for (int i = 0; i < 3; ++i) {
    int err = 0;
    EXPECT_EQ(connect_to(c, "127.0.0.1", 9, &err), -1);
    EXPECT_EQ(err, ENETUNREACH);
    err = 0;
    EXPECT_EQ(connection_connect_unix(c, "/nonexistent", &err), -1);
    EXPECT_EQ(err, ENETUNREACH);
  }
  // Six attempts, three of each kind, share a single warning.
  EXPECT_EQ(log.count("Tried to open a socket with DisableNetwork set."), 1);
  EXPECT_EQ(c->s, -1);
  connection_free_(c);
}

TEST_F(Connects, ClientIpVersionViolationsAreLogged)
{
  Listener l;
  or_options_t *o = get_options_mutable();
  o->ClientUseIPv4 = 0;
  LogCapture log;
  connection_t *c = new_dir_conn();
  int err = 0;
  // The violation is only logged: the connect still goes ahead.
  EXPECT_GE(connect_to(c, "127.0.0.1", l.port, &err), 0);
  // Teardown does not restore the ClientUse and ClientPrefer options, so this test does it by
  // hand.
  o->ClientUseIPv4 = 1;
  EXPECT_TRUE(log.contains("Outgoing Dir connection to 127.0.0.1 violated ClientUseIPv4 0."));
  // Preferring IPv6 for directory connections, an IPv4 one is noted.
  o->ClientUseIPv6 = 1;
  o->ClientPreferIPv6DirPort = 1;
  EXPECT_GE(connect_to(new_dir_conn(), "127.0.0.1", l.port, &err), 0);
  o->ClientUseIPv6 = 0;
  o->ClientPreferIPv6DirPort = -1;
  EXPECT_TRUE(log.contains("Outgoing connection to 127.0.0.1 doesn't satisfy "
                           "ClientPreferIPv6DirPort 1, with ClientUseIPv4 1, and "
                           "fascist_firewall_use_ipv6 1 (ClientUseIPv6 1 and UseBridges 0)."));
}

}  // namespace

// Reconciling listeners with the configured ports, and accepting, on the
// real event base with loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_oos.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/listener_internal.h"
#include "core/mainloop/mainloop.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

#include "core/mainloop/main_periodic_internal.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "core/or/edge_connection_st.h"
#include "core/or/policies.h"
#include "core/or/socks_request.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/routermode.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/net/socket.h"
#include "lib/wallclock/wallclock.h"
#include "lib/tls/zubtls.h"
#include "support/temp_dir.h"

namespace {

int free_port()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
  close(s);
  return ntohs(sin.sin_port);
}

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
  }
  void TearDown() override
  {
    connection_free_all();
    ports_free_all();
    zub_mainloop_free_all();
    zub_libevent_free_all();
  }
  HookRestore<connection_hooks_t> restore_hooks_{connection_hooks()};
  // Stores the ports of `text` and reconciles; the new listeners' count.
  int configure(const std::string &text, int *result = nullptr, int close_all = 0)
  {
    or_options_t *o = options_new();
    options_init(o);
    config_line_t *lines = nullptr;
    EXPECT_EQ(config_get_lines(text.c_str(), &lines, 0), 0);
    char *msg = nullptr;
    EXPECT_EQ(config_assign(&options_format, o, lines, 0, &msg), 0);
    config_free_lines_(lines);
    EXPECT_EQ(parse_ports(o, 0, &msg, nullptr, nullptr), 0) << (msg ? msg : "");
    or_options_free_(o);
    smartlist_t *fresh = smartlist_new();
    int r = retry_all_listeners(fresh, close_all);
    if (result)
      *result = r;
    int n = smartlist_len(fresh);
    smartlist_free(fresh);
    return n;
  }
  // One pass of the loop that never waits.
  void run_once() { event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK); }
  template <class Pred>
  bool run_until(Pred done, int max_passes = 1000)
  {
    for (int i = 0; i < max_passes && !done(); ++i)
      run_once();
    return done();
  }
  // The open, unmarked listeners as "address:port" texts.
  std::string open_listeners()
  {
    std::string out;
    SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, c) {
      if (connection_is_listener(c) && !c->marked_for_close)
        out += std::string(fmt_addr_impl(&c->addr, 1)) + ":" + std::to_string(c->port) + ";";
    }
    SMARTLIST_FOREACH_END(c);
    return out;
  }
};

TEST_F(Listeners, KeepReplaceCloseAndOpen)
{
  const int p = free_port();
  const std::string P = std::to_string(p);
  LogCapture log(LOG_NOTICE);
  EXPECT_EQ(configure("SocksPort 0.0.0.0:" + P), 1);
  EXPECT_EQ(open_listeners(), "0.0.0.0:" + P + ";");
  EXPECT_EQ(configure("SocksPort 127.0.0.1:" + P), 1);
  EXPECT_EQ(open_listeners(), "127.0.0.1:" + P + ";");
  EXPECT_TRUE(log.contains("Closed no-longer-configured Socks listener on 0.0.0.0:" + P +
                           " (replaced by 127.0.0.1:" + P + ")"));
  EXPECT_EQ(configure("SocksPort 127.0.0.1:" + P), 0);
  EXPECT_EQ(open_listeners(), "127.0.0.1:" + P + ";");

  const int q = free_port();
  const std::string Q = std::to_string(q);
  log.clear();
  EXPECT_EQ(configure("SocksPort 127.0.0.1:" + Q), 1);
  EXPECT_EQ(open_listeners(), "127.0.0.1:" + Q + ";");
  EXPECT_TRUE(log.contains("Closing no-longer-configured Socks listener on 127.0.0.1:" + P));

  // An automatic port matches any listener of its type and address.
  EXPECT_EQ(configure("SocksPort auto"), 0);
  EXPECT_EQ(open_listeners(), "127.0.0.1:" + Q + ";");

  // Only control listeners stay with the network disabled.
  EXPECT_EQ(configure("SocksPort auto\nControlPort auto", nullptr, 1), 1);
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, c) {
    if (connection_is_listener(c) && !c->marked_for_close) {
      EXPECT_EQ(c->type, CONN_TYPE_CONTROL_LISTENER);
    }
  }
  SMARTLIST_FOREACH_END(c);
}

TEST_F(Listeners, TakenPortFailsAndDeferredPortsDoNot)
{
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof(sin);
  getsockname(busy, reinterpret_cast<sockaddr *>(&sin), &len);
  const unsigned port = ntohs(sin.sin_port);
  LogCapture log(LOG_WARN);
  int r = 0;
  EXPECT_EQ(configure("SocksPort 127.0.0.1:" + std::to_string(port), &r), 0);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(log.contains("Could not bind to 127.0.0.1:" + std::to_string(port) +
                           ": Address already in use. Is Zub already running?"));
  close(busy);
  // A NoListen port is deferred, never a failure.
  EXPECT_EQ(configure("SocksPort 0\nORPort 9001 NoListen\nORPort 127.0.0.1:auto NoAdvertise", &r),
            1);
  EXPECT_EQ(r, 0);
}

TEST_F(Listeners, AcceptedSocksStreamStartsWaitingForItsRequest)
{
  ASSERT_EQ(configure("SocksPort 127.0.0.1:auto IsolateDestPort"), 1);
  connection_t *lis = nullptr;
  SMARTLIST_FOREACH(get_connection_array(), connection_t *, c,
                    if (connection_is_listener(c) && !c->marked_for_close) lis = c);
  ASSERT_NE(lis, nullptr);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(lis->port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  const int before = smartlist_len(get_connection_array());
  // The connect completed, so one accept finds it.
  ASSERT_EQ(connection_handle_listener_read(lis, CONN_TYPE_AP), 0);
  ASSERT_EQ(smartlist_len(get_connection_array()), before + 1);
  connection_t *conn =
      static_cast<connection_t *>(smartlist_get(get_connection_array(), before));
  EXPECT_EQ(conn->type, CONN_TYPE_AP);
  EXPECT_EQ(conn->state, AP_CONN_STATE_SOCKS_WAIT);
  EXPECT_STREQ(conn->address, "127.0.0.1");
  // Automatic session groups count down from -4.
  EXPECT_LE(TO_LISTENER_CONN(lis)->entry_cfg.session_group, -4);
  close(client);
}

// Accepting: each listener kind's first state, the policies, the
// denial-of-service close and a unix SOCKS client.
class Accepts : public Listeners {
 protected:
  // The wired denial-of-service answer, put back after a test replaces it.
  decltype(connection_hooks_t::dos_conn_addr_get_defense_type) saved_defense_ =
      connection_hooks()->dos_conn_addr_get_defense_type;
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    config_free_lines(o->SocksPolicy);
    config_free_lines(o->DirPolicy);
    EXPECT_EQ(policies_parse_from_options(o), 0);
    connection_hooks()->dos_conn_addr_get_defense_type = saved_defense_;
    Listeners::TearDown();
    for (int fd : clients_)
      close(fd);
    zub_tls_free_all();
  }
  // The open listener of `type`.
  connection_t *listener_of(int type)
  {
    connection_t *lis = nullptr;
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, c,
                      if (c->type == type && !c->marked_for_close) lis = c);
    EXPECT_NE(lis, nullptr);
    return lis;
  }
  // Connects a client to the listener and accepts it: the new connection,
  // or null when none was registered.
  connection_t *accept_one(connection_t *lis, int new_type)
  {
    int client = socket(lis->socket_family, SOCK_STREAM, 0);
    clients_.push_back(client);
    if (lis->socket_family == AF_UNIX) {
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      strncpy(sun.sun_path, lis->address, sizeof(sun.sun_path) - 1);
      EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    } else {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(lis->port);
      EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    }
    const int before = smartlist_len(get_connection_array());
    EXPECT_EQ(connection_handle_listener_read(lis, new_type), 0);
    if (smartlist_len(get_connection_array()) == before)
      return nullptr;
    return static_cast<connection_t *>(smartlist_get(get_connection_array(), before));
  }
  // Whether the client's end sees the connection closed.
  bool client_sees_close()
  {
    const int fd = clients_.back();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
  }
  std::vector<int> clients_;
};

// One listener of each kind that accepts connections.
constexpr char EVERY_ACCEPTING_KIND[] =
    "SocksPort 127.0.0.1:auto\nDirPort 127.0.0.1:auto\n"
    "ControlPort 127.0.0.1:auto\nExtORPort 127.0.0.1:auto\n"
    "NATDPort 127.0.0.1:auto\nHTTPTunnelPort 127.0.0.1:auto\n"
    "TransPort 127.0.0.1:auto";

TEST_F(Accepts, FirstStateOfEachKind)
{
  ASSERT_EQ(configure(EVERY_ACCEPTING_KIND), 7);
  // The transparent front end reads the destination off the socket at once
  // (tested with it); here the stream is seen as the accept path leaves it.
  connection_hooks()->connection_ap_process_transparent = [](entry_connection_t *) { return 0; };
  const struct {
    int listener, type, state;
  } cases[] = {
      {CONN_TYPE_AP_LISTENER, CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT},
      {CONN_TYPE_AP_NATD_LISTENER, CONN_TYPE_AP, AP_CONN_STATE_NATD_WAIT},
      {CONN_TYPE_AP_HTTP_CONNECT_LISTENER, CONN_TYPE_AP, AP_CONN_STATE_HTTP_CONNECT_WAIT},
      {CONN_TYPE_AP_TRANS_LISTENER, CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT},
      {CONN_TYPE_DIR_LISTENER, CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_COMMAND_WAIT},
      {CONN_TYPE_CONTROL_LISTENER, CONN_TYPE_CONTROL, CONTROL_CONN_STATE_NEEDAUTH},
      {CONN_TYPE_EXT_OR_LISTENER, CONN_TYPE_EXT_OR, EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE},
  };
  for (const auto &c : cases) {
    connection_t *conn = accept_one(listener_of(c.listener), c.type);
    ASSERT_NE(conn, nullptr) << c.listener;
    EXPECT_EQ(conn->type, c.type);
    EXPECT_EQ(conn->state, c.state) << c.listener;
    EXPECT_FALSE(conn->marked_for_close) << c.listener;
    EXPECT_TRUE(connection_is_reading(conn)) << c.listener;
    if (c.type == CONN_TYPE_AP) {
      entry_connection_t *entry = TO_ENTRY_CONN(conn);
      EXPECT_EQ(entry->socks_request->listener_type, c.listener);
      EXPECT_EQ(entry->nym_epoch, get_signewnym_epoch());
      EXPECT_EQ(entry->is_transparent_ap,
                c.listener == CONN_TYPE_AP_NATD_LISTENER ||
                    c.listener == CONN_TYPE_AP_TRANS_LISTENER);
    }
    if (c.type == CONN_TYPE_DIR) {
      EXPECT_EQ(conn->purpose, DIR_PURPOSE_SERVER);
    }
    if (c.type == CONN_TYPE_EXT_OR) {
      // The safe-cookie type, then the end of the list.
      ASSERT_EQ(buf_datalen(conn->outbuf), 2u);
      char types[2];
      buf_peek(conn->outbuf, types, 2);
      EXPECT_EQ(types[0], 1);
      EXPECT_EQ(types[1], 0);
    }
  }
}

TEST_F(Accepts, OrConnectionStartsTls)
{
  ASSERT_EQ(configure("SocksPort 0\nORPort 127.0.0.1:auto"), 1);
  {
    // Without a TLS context the connection cannot start and is closed.
    LogCapture log;
    connection_t *conn = accept_one(listener_of(CONN_TYPE_OR_LISTENER), CONN_TYPE_OR);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_TRUE(log.contains("zub_tls_new failed. Closing."));
  }
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key_with_bits(key, 1024), 0);
  ASSERT_EQ(zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, key, key, 86400), 0);
  crypto_pk_free(key);
  connection_t *conn = accept_one(listener_of(CONN_TYPE_OR_LISTENER), CONN_TYPE_OR);
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->marked_for_close);
  EXPECT_EQ(conn->state, OR_CONN_STATE_TLS_HANDSHAKING);
  EXPECT_NE(TO_OR_CONN(conn)->tls, nullptr);
}

int close_everyone(const zub_addr_t *)
{
  return DOS_CONN_DEFENSE_CLOSE;
}

TEST_F(Accepts, PoliciesAndTheDosDefenceRefuse)
{
  ASSERT_EQ(configure("SocksPort 127.0.0.1:auto\nDirPort 127.0.0.1:auto\n"
                      "ORPort 127.0.0.1:auto"),
            3);
  or_options_t *o = get_options_mutable();
  config_line_append(&o->SocksPolicy, "SocksPolicy", "accept 192.0.2.0/24, reject 127.0.0.0/8");
  config_line_append(&o->DirPolicy, "DirPolicy", "reject *");
  ASSERT_EQ(policies_parse_from_options(o), 0);
  {
    LogCapture log;
    EXPECT_EQ(accept_one(listener_of(CONN_TYPE_AP_LISTENER), CONN_TYPE_AP), nullptr);
    EXPECT_TRUE(log.contains("Denying socks connection from untrusted address 127.0.0.1."));
    EXPECT_TRUE(client_sees_close());
    EXPECT_EQ(accept_one(listener_of(CONN_TYPE_DIR_LISTENER), CONN_TYPE_DIR), nullptr);
    EXPECT_TRUE(log.contains("Denying dir connection from address 127.0.0.1."));
    EXPECT_TRUE(client_sees_close());
  }
  // Policies installed from changed lines; a rule that admits, admits.
  config_free_lines(o->SocksPolicy);
  config_line_append(&o->SocksPolicy, "SocksPolicy", "accept 127.0.0.1, reject *");
  ASSERT_EQ(policies_parse_from_options(o), 0);
  EXPECT_NE(accept_one(listener_of(CONN_TYPE_AP_LISTENER), CONN_TYPE_AP), nullptr);
  config_free_lines(o->SocksPolicy);
  config_line_append(&o->SocksPolicy, "SocksPolicy", "reject private:*");
  ASSERT_EQ(policies_parse_from_options(o), 0);
  EXPECT_EQ(accept_one(listener_of(CONN_TYPE_AP_LISTENER), CONN_TYPE_AP), nullptr);

  // The defence closes the socket and leaves nothing else behind.
  connection_hooks()->dos_conn_addr_get_defense_type = close_everyone;
  LogCapture log;
  EXPECT_EQ(accept_one(listener_of(CONN_TYPE_OR_LISTENER), CONN_TYPE_OR), nullptr);
  EXPECT_TRUE(client_sees_close());
  for (const auto &m : log.messages()) {
    EXPECT_EQ(m.severity, LOG_DEBUG) << m.msg;
  }
}

TEST_F(Accepts, UnixSocksClientGetsPortZeroAndThePath)
{
  TempDir dir;
  ASSERT_EQ(chmod(dir.root().c_str(), 0700), 0);
  const std::string path = dir.path("socks");
  ASSERT_EQ(configure("SocksPort unix:" + path), 1);
  connection_t *conn = accept_one(listener_of(CONN_TYPE_AP_LISTENER), CONN_TYPE_AP);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->port, 0);
  EXPECT_STREQ(conn->address, path.c_str());
  EXPECT_EQ(conn->state, AP_CONN_STATE_SOCKS_WAIT);
}

int accept_calls = 0;
int accept_errno = 0;
int failing_accept(int, sockaddr *, socklen_t *)
{
  ++accept_calls;
  errno = accept_errno;
  return -1;
}

// Accept failures: transient ones are ignored, running out of descriptors
// or memory pauses the listener (it stays readable, so accepting again at
// once would spin), anything else closes it.
TEST_F(Accepts, AcceptFailuresIgnorePauseOrClose)
{
  const struct {
    int err;
    int result;
    bool paused, marked;
  } cases[] = {
      {EAGAIN, 0, false, false}, {ECONNABORTED, 0, false, false}, {EMFILE, 0, true, false},
      {ENFILE, 0, true, false},  {ENOBUFS, 0, true, false},       {ENOMEM, 0, true, false},
      {EINVAL, -1, false, true},
  };
  connection_hooks()->accept = failing_accept;
  warn_too_many_conns_reset_for_test();
  update_approx_time(2000000000);
  LogCapture log;
  for (const auto &c : cases) {
    ASSERT_EQ(configure("SocksPort 127.0.0.1:auto"), 1) << c.err;
    connection_t *lis = listener_of(CONN_TYPE_AP_LISTENER);
    accept_errno = c.err;
    EXPECT_EQ(connection_handle_listener_read(lis, CONN_TYPE_AP), c.result) << c.err;
    EXPECT_EQ(bool(listener_accept_is_paused(lis)), c.paused) << c.err;
    EXPECT_EQ(bool(connection_is_reading(lis)), !c.paused) << c.err;
    EXPECT_EQ(bool(lis->marked_for_close), c.marked) << c.err;
    // Start the next case from a fresh listener.
    configure("SocksPort 0");
    run_until([] { return smartlist_len(get_connection_array()) == 0; });
  }
  // Four exhaustions, one rate-limited warning.
  EXPECT_EQ(log.count("Failing because we have"), 1);
  EXPECT_TRUE(log.contains("accept() failed: Invalid argument. Closing listener."));
}

// While paused, a waiting client does not wake the listener; a closed
// socket lets it try once more on the next turn, and a second failure
// pauses it again.
TEST_F(Accepts, PausedListenerTriesAgainWhenASocketCloses)
{
  ASSERT_EQ(configure("SocksPort 127.0.0.1:auto"), 1);
  connection_t *lis = listener_of(CONN_TYPE_AP_LISTENER);
  connection_t *conn = accept_one(lis, CONN_TYPE_AP);
  ASSERT_NE(conn, nullptr);
  // The real accept at the daemon's own socket limit.
  const int saved_max = get_max_sockets();
  set_max_sockets(get_n_open_sockets() + 1);
  EXPECT_EQ(accept_one(lis, CONN_TYPE_AP), nullptr);
  set_max_sockets(saved_max);
  ASSERT_TRUE(listener_accept_is_paused(lis));
  EXPECT_FALSE(connection_is_reading(lis));

  connection_hooks()->accept = failing_accept;
  accept_errno = EMFILE;
  accept_calls = 0;
  for (int i = 0; i < 20; ++i)
    run_once();
  EXPECT_EQ(accept_calls, 0);
  connection_mark_for_close(conn);
  EXPECT_TRUE(run_until([] { return accept_calls > 0; }));
  for (int i = 0; i < 20; ++i)
    run_once();
  EXPECT_EQ(accept_calls, 1);
  EXPECT_TRUE(listener_accept_is_paused(lis));
  EXPECT_FALSE(connection_is_reading(lis));
  EXPECT_FALSE(lis->marked_for_close);
}

// Without a socket closing, the listener tries again after a moment.
TEST_F(Accepts, PausedListenerTriesAgainAfterAMoment)
{
  ASSERT_EQ(configure("SocksPort 127.0.0.1:auto"), 1);
  connection_t *lis = listener_of(CONN_TYPE_AP_LISTENER);
  connection_hooks()->accept = failing_accept;
  accept_errno = ENFILE;
  accept_calls = 0;
  // A waiting client keeps the listener readable throughout.
  EXPECT_EQ(accept_one(lis, CONN_TYPE_AP), nullptr);
  ASSERT_TRUE(listener_accept_is_paused(lis));
  // Bounded: the loop gives up after five seconds.
  const struct timeval bound = {5, 0};
  event_base_loopexit(zub_libevent_get_base(), &bound);
  while (accept_calls == 1 && !event_base_got_exit(zub_libevent_get_base()))
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
  EXPECT_EQ(accept_calls, 2);
  EXPECT_TRUE(listener_accept_is_paused(lis));
  EXPECT_FALSE(connection_is_reading(lis));
}

// A listener closed by an accept error is opened again by the next run of
// "retry_listeners"; with the network disabled (by DisableNetwork or by
// hibernation, whatever its state) that run only waits.
TEST_F(Accepts, RetryingListenersReopensOneClosedByAnAcceptError)
{
  HookRestore<routermode_hooks_t> restore_routermode{routermode_hooks()};
  const std::string port = std::to_string(free_port());
  ASSERT_EQ(configure("SocksPort 127.0.0.1:" + port), 1);
  connection_hooks()->accept = failing_accept;
  accept_errno = EPROTO;
  {
    LogCapture log;
    EXPECT_EQ(connection_handle_listener_read(listener_of(CONN_TYPE_AP_LISTENER), CONN_TYPE_AP),
              -1);
    EXPECT_TRUE(log.contains("accept() failed: Protocol error. Closing listener."));
  }
  connection_hooks()->accept = nullptr;
  ASSERT_TRUE(run_until([] { return smartlist_len(get_connection_array()) == 0; }));

  const periodic_event_item_t *row = find_periodic_event_for_test("retry_listeners");
  ASSERT_NE(row, nullptr);
  static int hibernating;
  routermode_hooks()->we_are_hibernating = [] { return hibernating; };
  or_options_t *o = get_options_mutable();
  const struct {
    int disable_network, hibernating;
  } waits[] = {{1, 0}, {0, 1}, {1, 1}};
  for (const auto &w : waits) {
    o->DisableNetwork = w.disable_network;
    hibernating = w.hibernating;
    EXPECT_EQ(row->fn(time(nullptr), o), -1) << w.disable_network << w.hibernating;
    EXPECT_EQ(open_listeners(), "");
  }
  o->DisableNetwork = 0;
  hibernating = 0;
  EXPECT_EQ(row->fn(time(nullptr), o), 60);
  EXPECT_EQ(open_listeners(), "127.0.0.1:" + port + ";");
}

}  // namespace

// Reconciling listeners with the configured ports, and accepting, on the
// real event base with loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "support/log_capture.h"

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

}  // namespace

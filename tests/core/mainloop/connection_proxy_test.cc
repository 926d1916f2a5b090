// Proxy handshakes: the exact request bytes, every kind of reply at the
// buffer level (also dribbled byte by byte), and whole handshakes against
// small proxies on loopback through the real event loop.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/zubtls.h"
#include <csignal>
#include "support/log_capture.h"

namespace {

using bytes = std::string;

bytes B(std::initializer_list<int> v)
{
  bytes out;
  for (int c : v)
    out += char(c);
  return out;
}

bytes outbuf_of(connection_t *conn)
{
  bytes out(buf_datalen(conn->outbuf), '\0');
  buf_get_bytes(conn->outbuf, out.data(), out.size());
  conn->outbuf_flushlen = 0;
  return out;
}

void feed(connection_t *conn, const bytes &data)
{
  buf_add(conn->inbuf, data.data(), data.size());
}

void set_string_option(char *&slot, const char *value)
{
  zub_free(slot);
  slot = value ? zub_strdup(value) : nullptr;
}

// Options and the bridge registry as each case needs them, restored after.
class ProxyClient : public ::testing::Test {
 protected:
  void SetUp() override
  {
    conn_ = &or_connection_new(CONN_TYPE_OR, AF_INET)->base_;
    set_destination("192.0.2.5", 443);
  }
  void TearDown() override
  {
    connection_free_(conn_);
    or_options_t *o = get_options_mutable();
    set_string_option(o->HTTPSProxyAuthenticator, nullptr);
    set_string_option(o->HTTPSProxy, nullptr);
    set_string_option(o->Socks4Proxy, nullptr);
    set_string_option(o->Socks5Proxy, nullptr);
    set_string_option(o->Socks5ProxyUsername, nullptr);
    set_string_option(o->Socks5ProxyPassword, nullptr);
    config_free_lines_(o->ClientTransportPlugin);
    o->ClientTransportPlugin = nullptr;
    bridges_free_all();
    pt_free_all();
  }
  void set_destination(const char *addr, uint16_t port)
  {
    ASSERT_GT(zub_addr_parse(&conn_->addr, addr), 0);
    conn_->port = port;
    zub_free(conn_->address);
    conn_->address = zub_strdup(addr);
  }
  // A pluggable transport whose bridge at the destination has `args`.
  void use_transport_with_args(const std::string &args)
  {
    or_options_t *o = get_options_mutable();
    config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                       "trans4 socks5 127.0.0.1:1080");
    const std::string line = "trans4 192.0.2.5:443 " + args;
    bridge_line_t *b = parse_bridge_line(line.c_str());
    ASSERT_TRUE(b);
    bridge_add_from_config(b);
  }
  // Feeds `reply` whole or byte by byte; the last result.
  int reply(const bytes &data, bool dribble = false)
  {
    if (!dribble) {
      feed(conn_, data);
      return connection_read_proxy_handshake(conn_);
    }
    int r = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      feed(conn_, data.substr(i, 1));
      r = connection_read_proxy_handshake(conn_);
      // A refusal may come as soon as it is known; success only at the end.
      if (r < 0)
        return r;
      if (r != 0 && i + 1 < data.size())
        return 100 + r;
    }
    return r;
  }
  connection_t *conn_ = nullptr;
};

const bytes kSocks5ConnectV4 = B({5, 1, 0, 1, 192, 0, 2, 5, 1, 187});

TEST_F(ProxyClient, HttpConnectRequests)
{
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_CONNECT), 0);
  EXPECT_EQ(outbuf_of(conn_), "CONNECT 192.0.2.5:443 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(conn_->proxy_state, PROXY_HTTPS_WANT_CONNECT_OK);

  // base64.b64encode(b"user:pass") in Python.
  set_string_option(get_options_mutable()->HTTPSProxyAuthenticator, "user:pass");
  set_destination("2001:db8::1", 9001);
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_CONNECT), 0);
  EXPECT_EQ(outbuf_of(conn_),
            "CONNECT [2001:db8::1]:9001 HTTP/1.1\r\nHost: [2001:db8::1]:9001\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");

  // The longest authenticator validation allows still fits.
  set_string_option(get_options_mutable()->HTTPSProxyAuthenticator, std::string(511, 'a').c_str());
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_CONNECT), 0);
  const bytes long_request = outbuf_of(conn_);
  EXPECT_NE(long_request.find("Proxy-Authorization: Basic YWFhYWFh"), std::string::npos);
  EXPECT_GT(long_request.size(), 682u);

  // One that does not fit is never sent cut.
  LogCapture log;
  set_string_option(get_options_mutable()->HTTPSProxyAuthenticator, std::string(800, 'a').c_str());
  EXPECT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_CONNECT), -1);
  EXPECT_EQ(buf_datalen(conn_->outbuf), 0u);
  EXPECT_TRUE(log.contains("does not fit in 1024 bytes"));
}

TEST_F(ProxyClient, AuthenticatorIsStandardBase64)
{
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
               {"user:pass", "dXNlcjpwYXNz"}, {"\xff\xfe:?", "//46Pw=="}};
  for (const auto &c : cases) {
    char *s = alloc_http_authenticator(c.in);
    EXPECT_STREQ(s, c.out) << c.in;
    zub_free(s);
  }
  // No line breaks, however long.
  char *s = alloc_http_authenticator(std::string(300, 'x').c_str());
  EXPECT_EQ(strchr(s, '\n'), nullptr);
  zub_free(s);
}

TEST_F(ProxyClient, Socks4Requests)
{
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS4), 0);
  EXPECT_EQ(outbuf_of(conn_), B({4, 1, 1, 187, 192, 0, 2, 5, 0}));
  EXPECT_EQ(conn_->proxy_state, PROXY_SOCKS4_WANT_CONNECT_OK);

  // Behind a transport, the bridge's arguments are the user id.
  use_transport_with_args("a=b c=d");
  conn_->proxy_state = PROXY_INFANT;
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS4), 0);
  EXPECT_EQ(outbuf_of(conn_), B({4, 1, 1, 187, 192, 0, 2, 5}) + "a=b;c=d" + B({0}));

  LogCapture log;
  set_destination("2001:db8::1", 443);
  conn_->proxy_state = PROXY_INFANT;
  EXPECT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS4), -1);
  EXPECT_EQ(buf_datalen(conn_->outbuf), 0u);
  EXPECT_EQ(conn_->proxy_state, PROXY_INFANT);
  EXPECT_TRUE(log.contains("SOCKS4 client is incompatible with IPv6"));
}

TEST_F(ProxyClient, Socks5Greetings)
{
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
  EXPECT_EQ(outbuf_of(conn_), B({5, 1, 0}));
  EXPECT_EQ(conn_->proxy_state, PROXY_SOCKS5_WANT_AUTH_METHOD_NONE);
  set_string_option(get_options_mutable()->Socks5ProxyUsername, "alice");
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
  EXPECT_EQ(outbuf_of(conn_), B({5, 2, 0, 2}));
  EXPECT_EQ(conn_->proxy_state, PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929);
}

TEST_F(ProxyClient, OtherProxyTypesAreRefused)
{
  LogCapture log;
  EXPECT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_PLUGGABLE), -1);
  EXPECT_TRUE(log.contains("Invalid proxy protocol, 4"));
  conn_->proxy_state = PROXY_CONNECTED;
  EXPECT_EQ(connection_read_proxy_handshake(conn_), -1);
  EXPECT_TRUE(log.contains("Invalid proxy_state for reading, 8"));
}

TEST_F(ProxyClient, Socks4Replies)
{
  const struct {
    bytes reply;
    int result;
    const char *warning;
  } cases[] = {
      {B({0, 90, 0, 0, 0, 0, 0, 0}), 1, nullptr},
      {B({0, 91, 0, 0, 0, 0, 0, 0}), -1,
       "Proxy Client: unable to connect to 192.0.2.5:443 (\"server rejected connection\")"},
      {B({0, 92, 0, 0, 0, 0, 0, 0}), -1, "(\"server cannot connect to identd on this client\")"},
      {B({0, 93, 0, 0, 0, 0, 0, 0}), -1, "(\"user id does not match identd\")"},
      {B({0, 0, 0, 0, 0, 0, 0, 0}), -1, "(\"invalid SOCKS 4 response code\")"},
      {B({4, 90, 0, 0, 0, 0, 0, 0}), -1, "(\"unexpected version 4 in SOCKS 4 reply\")"},
      {B({0, 90, 0, 0, 0, 0, 0}), 0, nullptr},
      {B({0}), 0, nullptr},
  };
  for (bool dribble : {false, true}) {
    for (const auto &c : cases) {
      buf_clear(conn_->inbuf);
      conn_->proxy_state = PROXY_SOCKS4_WANT_CONNECT_OK;
      LogCapture log;
      EXPECT_EQ(reply(c.reply, dribble), c.result) << c.reply.size() << " " << dribble;
      if (c.warning) {
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
      }
      if (c.result == 1) {
        EXPECT_EQ(conn_->proxy_state, PROXY_CONNECTED);
        EXPECT_TRUE(log.contains("Proxy Client: connection to 192.0.2.5:443 successful"));
      }
      if (c.result == 0) {
        EXPECT_EQ(buf_datalen(conn_->inbuf), c.reply.size());
      }
    }
  }
  // What follows the reply is the first of the tunnel's bytes.
  buf_clear(conn_->inbuf);
  conn_->proxy_state = PROXY_SOCKS4_WANT_CONNECT_OK;
  EXPECT_EQ(reply(B({0, 90, 0, 0, 0, 0, 0, 0, 22, 3})), 1);
  EXPECT_EQ(buf_datalen(conn_->inbuf), 2u);
}

TEST_F(ProxyClient, Socks5WithoutAuthentication)
{
  for (bool dribble : {false, true}) {
    buf_clear(conn_->inbuf);
    ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
    outbuf_of(conn_);
    EXPECT_EQ(reply(B({5, 0}), dribble), 0);
    EXPECT_EQ(outbuf_of(conn_), kSocks5ConnectV4);
    EXPECT_EQ(conn_->proxy_state, PROXY_SOCKS5_WANT_CONNECT_OK);
    EXPECT_EQ(reply(B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}), dribble), 1);
    EXPECT_EQ(conn_->proxy_state, PROXY_CONNECTED);
  }

  const struct {
    bytes reply;
    const char *reason;
  } bad[] = {
      {B({5, 2}), "server doesn't support any of our available authentication methods"},
      {B({5, 0xff}), "server doesn't support any of our available authentication methods"},
      {B({4, 0}), "unexpected version 4 in SOCKS 5 method reply"},
  };
  for (const auto &c : bad) {
    buf_clear(conn_->inbuf);
    conn_->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_NONE;
    LogCapture log;
    EXPECT_EQ(reply(c.reply), -1);
    EXPECT_TRUE(log.contains(std::string("(") + escaped(c.reason) + ")")) << c.reason;
    EXPECT_EQ(buf_datalen(conn_->outbuf), 0u);
  }
}

TEST_F(ProxyClient, Socks5WithConfiguredCredentials)
{
  set_string_option(get_options_mutable()->Socks5ProxyUsername, "alice");
  set_string_option(get_options_mutable()->Socks5ProxyPassword, "secret");
  for (bool dribble : {false, true}) {
    buf_clear(conn_->inbuf);
    ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
    EXPECT_EQ(outbuf_of(conn_), B({5, 2, 0, 2}));
    EXPECT_EQ(reply(B({5, 2}), dribble), 0);
    EXPECT_EQ(outbuf_of(conn_), B({1, 5}) + "alice" + B({6}) + "secret");
    EXPECT_EQ(conn_->proxy_state, PROXY_SOCKS5_WANT_AUTH_RFC1929_OK);
    EXPECT_EQ(reply(B({1, 0}), dribble), 0);
    EXPECT_EQ(outbuf_of(conn_), kSocks5ConnectV4);
    EXPECT_EQ(reply(B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}), dribble), 1);
  }

  // A server that needs no authentication gets the CONNECT directly.
  buf_clear(conn_->inbuf);
  ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
  outbuf_of(conn_);
  LogCapture log;
  EXPECT_EQ(reply(B({5, 0})), 0);
  EXPECT_EQ(outbuf_of(conn_), kSocks5ConnectV4);
  EXPECT_TRUE(log.contains("we have auth details but server doesn't require authentication."));

  const struct {
    int state;
    bytes reply;
    const char *reason;
  } bad[] = {
      {PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, B({5, 1}),
       "server doesn't support any of our available authentication methods"},
      {PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, B({0, 2}),
       "unexpected version 0 in SOCKS 5 method reply"},
      {PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, B({1, 1}), "authentication failed"},
      {PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, B({5, 0}),
       "unexpected version 5 in RFC 1929 authentication reply"},
  };
  for (const auto &c : bad) {
    buf_clear(conn_->inbuf);
    conn_->proxy_state = c.state;
    LogCapture log2;
    EXPECT_EQ(reply(c.reply), -1);
    EXPECT_TRUE(log2.contains(std::string("(") + escaped(c.reason) + ")")) << c.reason;
  }
}

TEST_F(ProxyClient, Socks5ConnectReplies)
{
  const bytes ok_v4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  bytes ok_v6 = B({5, 0, 0, 4}) + bytes(16, '\x01') + B({0, 80});
  bytes ok_name = B({5, 0, 0, 3, 20}) + bytes(20, 'h') + B({0, 80});
  ASSERT_EQ(ok_name.size(), 27u);
  const struct {
    bytes reply;
    int result;
    const char *reason;
  } cases[] = {
      {ok_v4, 1, nullptr},
      {ok_v6, 1, nullptr},
      {ok_name, 1, nullptr},
      {ok_name.substr(0, 26), 0, nullptr},
      {ok_v4.substr(0, 9), 0, nullptr},
      {ok_v6.substr(0, 21), 0, nullptr},
      {ok_v4.substr(0, 3), 0, nullptr},
      {B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "general SOCKS server failure"},
      {B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "connection not allowed by ruleset"},
      {B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "Network unreachable"},
      {B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "Host unreachable"},
      {B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "Connection refused"},
      {B({5, 6, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "TTL expired"},
      {B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "Command not supported"},
      {B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "Address type not supported"},
      {B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "unknown reason"},
      {B({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), -1, "invalid response to connect request"},
      {B({5, 0, 0, 5}), -1, "invalid response to connect request"},
      {B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), -1, "unexpected version 4 in SOCKS 5 connect reply"},
  };
  for (bool dribble : {false, true}) {
    for (const auto &c : cases) {
      buf_clear(conn_->inbuf);
      conn_->proxy_state = PROXY_SOCKS5_WANT_CONNECT_OK;
      LogCapture log;
      EXPECT_EQ(reply(c.reply, dribble), c.result) << c.reply.size() << " " << dribble;
      if (c.reason) {
        EXPECT_TRUE(log.contains(std::string("(") + escaped(c.reason) + ")")) << c.reason;
      }
      if (c.result == 0) {
        EXPECT_EQ(buf_datalen(conn_->inbuf), c.reply.size());
      }
      if (c.result == 1) {
        EXPECT_EQ(buf_datalen(conn_->inbuf), 0u);
      }
    }
  }
}

TEST_F(ProxyClient, Socks5ConnectNamesAnIpv6Destination)
{
  set_destination("2001:db8::1", 9001);
  conn_->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_NONE;
  EXPECT_EQ(reply(B({5, 0})), 0);
  bytes want = B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + bytes(11, '\0') + B({1, 0x23, 0x29});
  EXPECT_EQ(outbuf_of(conn_), want);
}

TEST_F(ProxyClient, TransportArgumentsAreTheCredentials)
{
  const struct {
    size_t len;
    bytes (*expect)(const bytes &);
  } cases[] = {
      {10, [](const bytes &a) { return B({1, 10}) + a + B({1, 0}); }},
      {255, [](const bytes &a) { return B({1, 255}) + a + B({1, 0}); }},
      {256, [](const bytes &a) { return B({1, 255}) + a.substr(0, 255) + B({1}) + a.substr(255); }},
      {300, [](const bytes &a) { return B({1, 255}) + a.substr(0, 255) + B({45}) + a.substr(255); }},
      {510, [](const bytes &a) { return B({1, 255}) + a.substr(0, 255) + B({255}) + a.substr(255); }},
  };
  for (const auto &c : cases) {
    const bytes args = "k=" + bytes(c.len - 2, 'v');
    use_transport_with_args(args);
    buf_clear(conn_->inbuf);
    conn_->proxy_state = PROXY_INFANT;
    ASSERT_EQ(connection_proxy_connect(conn_, PROXY_TYPE_SOCKS5), 0);
    EXPECT_EQ(outbuf_of(conn_), B({5, 2, 0, 2})) << c.len;
    LogCapture log;
    EXPECT_EQ(reply(B({5, 2})), 0);
    EXPECT_EQ(outbuf_of(conn_), c.expect(args)) << c.len;
    // The credential never reaches the logs.
    EXPECT_FALSE(log.contains(args.substr(0, 10))) << c.len;
    TearDown();
    conn_ = &or_connection_new(CONN_TYPE_OR, AF_INET)->base_;
    set_destination("192.0.2.5", 443);
  }
}

TEST_F(ProxyClient, HttpReplies)
{
  const struct {
    bytes reply;
    int result;
    const char *log;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 1,
       "HTTPS connect to '192.0.2.5' successful! (200 \"OK\") Starting TLS."},
      {"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n", 1,
       "(200 \"Connection established\")"},
      {"HTTP/1.1 200\r\n\r\n", 1, "(200 \"[no reason given]\")"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", -1,
       "The https proxy refused to allow connection to 192.0.2.5 (status code 403, "
       "\"Forbidden\"). Closing."},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1,
       "The https proxy sent back an unexpected status code 407 (\"Proxy Authentication "
       "Required\"). Closing."},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1,
       "Unparseable headers from proxy (connecting to '192.0.2.5'). Closing."},
      {"SSH-2.0-x\r\n\r\n", -1, "Unparseable headers from proxy"},
      {"HTTP/1.1 200 OK\r\n", 0, "https proxy response not all here yet. Waiting."},
      {"HTTP/1.1 200 OK\r\n" + bytes(50001, 'x'), -1,
       "Your https proxy sent back an oversized response. Closing."},
  };
  for (bool dribble : {false, true}) {
    for (const auto &c : cases) {
      if (dribble && c.reply.size() > 1000)
        continue;
      buf_clear(conn_->inbuf);
      conn_->proxy_state = PROXY_HTTPS_WANT_CONNECT_OK;
      LogCapture log;
      EXPECT_EQ(reply(c.reply, dribble), c.result) << c.reply.substr(0, 40) << " " << dribble;
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

TEST_F(ProxyClient, ChosenProxyAndTheFailureWarning)
{
  or_options_t *o = get_options_mutable();
  zub_addr_t addr;
  uint16_t port = 1;
  int type = -1;
  EXPECT_EQ(get_proxy_type(), PROXY_TYPE_NONE);
  EXPECT_EQ(get_proxy_addrport(&addr, &port, &type, conn_), 0);
  EXPECT_EQ(type, PROXY_TYPE_NONE);
  EXPECT_EQ(port, 0);

  set_string_option(o->Socks5Proxy, "127.0.0.1:1085");
  ASSERT_GT(zub_addr_parse(&o->Socks5ProxyAddr, "127.0.0.1"), 0);
  o->Socks5ProxyPort = 1085;
  EXPECT_EQ(get_proxy_type(), PROXY_TYPE_SOCKS5);
  EXPECT_EQ(get_proxy_addrport(&addr, &port, &type, conn_), 0);
  EXPECT_EQ(type, PROXY_TYPE_SOCKS5);
  EXPECT_STREQ(fmt_addrport(&addr, port), "127.0.0.1:1085");
  {
    LogCapture log;
    log_failed_proxy_connection(conn_);
    EXPECT_TRUE(log.contains("The connection to the SOCKS5 proxy server at 127.0.0.1:1085 just "
                             "failed. Make sure that the proxy server is up and running."));
  }

  // A transport line comes first; a bridge without a transport falls back
  // to the configured proxy, one with an unknown transport fails.
  config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                     "trans4 socks4 127.0.0.1:1086");
  EXPECT_EQ(get_proxy_type(), PROXY_TYPE_PLUGGABLE);
  EXPECT_EQ(get_proxy_addrport(&addr, &port, &type, conn_), 0);
  EXPECT_EQ(type, PROXY_TYPE_SOCKS5);
  ASSERT_GT(zub_addr_parse(&addr, "127.0.0.1"), 0);
  ASSERT_EQ(transport_add_from_config(&addr, 1086, "trans4", PROXY_TYPE_SOCKS4), 0);
  bridge_add_from_config(parse_bridge_line("trans4 192.0.2.5:443"));
  EXPECT_EQ(get_proxy_addrport(&addr, &port, &type, conn_), 0);
  EXPECT_EQ(type, PROXY_TYPE_SOCKS4);
  EXPECT_STREQ(fmt_addrport(&addr, port), "127.0.0.1:1086");
  {
    LogCapture log;
    log_failed_proxy_connection(conn_);
    EXPECT_TRUE(log.contains("The connection to the pluggable transports SOCKS proxy server at "
                             "127.0.0.1:1086 just failed."));
  }
  // A re-read that gives the bridge another transport.
  mark_bridge_list();
  bridge_add_from_config(parse_bridge_line("other 192.0.2.5:443"));
  sweep_bridge_list();
  EXPECT_EQ(get_proxy_addrport(&addr, &port, &type, conn_), -1);
}

// A proxy on loopback that answers each expected request with its reply.
class FakeProxy {
 public:
  struct Step {
    size_t request_len;
    bytes reply;
  };
  explicit FakeProxy(std::vector<Step> steps) : steps_(std::move(steps))
  {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof(sin);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy()
  {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // Everything received, once the thread is done with its steps.
  bytes received()
  {
    while (!done_)
      std::this_thread::yield();
    return received_;
  }

 private:
  // Waits at most five seconds for `fd` to become readable.
  bool wait_readable(int fd)
  {
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0)
        return true;
    }
    return false;
  }
  void serve()
  {
    int s = -1;
    if (wait_readable(listener_))
      s = accept(listener_, nullptr, nullptr);
    for (const auto &step : steps_) {
      if (s < 0)
        break;
      bytes got;
      while (got.size() < step.request_len && wait_readable(s)) {
        char buf[1024];
        const ssize_t n = recv(s, buf, std::min(sizeof(buf), step.request_len - got.size()), 0);
        if (n <= 0)
          break;
        got.append(buf, size_t(n));
      }
      received_ += got;
      if (got.size() < step.request_len)
        break;
      if (!step.reply.empty())
        send(s, step.reply.data(), step.reply.size(), 0);
    }
    done_ = true;
    while (!stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s >= 0)
      close(s);
  }
  std::vector<Step> steps_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  bytes received_;
};

class ProxyOverLoopback : public ProxyClient {
 protected:
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    connection_bucket_init();
  }
  void TearDown() override
  {
    connection_free_all();
    zub_mainloop_free_all();
    zub_libevent_free_all();
    conn_ = &or_connection_new(CONN_TYPE_OR, AF_INET)->base_;
    ProxyClient::TearDown();
    zub_tls_free_all();
  }
  // An OR connection toward 192.0.2.5:443 through the proxy at `port`.
  or_connection_t *connect_through(int proxy_type, uint16_t port)
  {
    or_connection_t *or_conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    connection_t *c = &or_conn->base_;
    zub_addr_parse(&c->addr, "192.0.2.5");
    c->port = 443;
    c->address = zub_strdup("192.0.2.5");
    c->state = OR_CONN_STATE_CONNECTING;
    c->proxy_state = PROXY_INFANT;
    or_conn->proxy_type = proxy_type;
    zub_addr_t proxy;
    zub_addr_parse(&proxy, "127.0.0.1");
    int err = 0;
    EXPECT_GE(connection_connect(c, "127.0.0.1", &proxy, port, &err), 0) << strerror(err);
    // As the link layer does for a connect in progress.
    connection_watch_events(c, watchable_events_t(READ_EVENT | WRITE_EVENT));
    return or_conn;
  }
  template <class Pred>
  bool run_until(Pred done)
  {
    for (int i = 0; i < 2000 && !done(); ++i) {
      pollfd p{-1, 0, 0};
      poll(&p, 0, 1);
      event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK);
    }
    return done();
  }
};

TEST_F(ProxyOverLoopback, Socks5HandshakeOpensTheTunnel)
{
  signal(SIGPIPE, SIG_IGN);
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key_with_bits(key, 1024), 0);
  ASSERT_EQ(zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, key, key, 86400), 0);
  crypto_pk_free(key);
  set_string_option(get_options_mutable()->Socks5ProxyUsername, "alice");
  set_string_option(get_options_mutable()->Socks5ProxyPassword, "secret");
  FakeProxy proxy({{4, B({5, 2})},
                   {14, B({1, 0})},
                   {10, B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80})}});
  or_connection_t *c = connect_through(PROXY_TYPE_SOCKS5, proxy.port());
  // Once the tunnel is up, TLS starts.
  EXPECT_TRUE(run_until([&] { return c->base_.proxy_state == PROXY_CONNECTED; }));
  EXPECT_EQ(c->base_.state, OR_CONN_STATE_TLS_HANDSHAKING);
  EXPECT_NE(c->tls, nullptr);
  EXPECT_FALSE(c->base_.marked_for_close);
  EXPECT_EQ(proxy.received(),
            B({5, 2, 0, 2, 1, 5}) + "alice" + B({6}) + "secret" + kSocks5ConnectV4);
}

TEST_F(ProxyOverLoopback, HttpConnectRefusedClosesTheConnection)
{
  FakeProxy proxy({{34, "HTTP/1.0 403 Forbidden\r\n\r\n"}});
  LogCapture log;
  // The connection is freed once closed: watch the log, not the record.
  (void)connect_through(PROXY_TYPE_CONNECT, proxy.port());
  EXPECT_TRUE(run_until([&] { return log.contains("Proxy Client: unable to connect"); }));
  EXPECT_EQ(proxy.received(), "CONNECT 192.0.2.5:443 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(log.contains("The https proxy refused to allow connection to 192.0.2.5"));
}

TEST_F(ProxyOverLoopback, NoProxyListeningBlamesTheProxy)
{
  uint16_t port;
  {
    FakeProxy gone({});
    port = gone.port();
  }
  or_options_t *o = get_options_mutable();
  set_string_option(o->Socks4Proxy, ("127.0.0.1:" + std::to_string(port)).c_str());
  zub_addr_parse(&o->Socks4ProxyAddr, "127.0.0.1");
  o->Socks4ProxyPort = port;
  LogCapture log;
  (void)connect_through(PROXY_TYPE_SOCKS4, port);
  const std::string want = "The connection to the SOCKS4 proxy server at 127.0.0.1:" +
                           std::to_string(port) + " just failed.";
  EXPECT_TRUE(run_until([&] { return log.contains(want); }));
}

}  // namespace

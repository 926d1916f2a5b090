// The stream input dispatcher and the transparent, NATD and HTTP CONNECT
// front ends: what each request becomes, what a refused one is answered,
// and what stays buffered for the tunnel.
#include "core/or/connection_ap_front.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/socks_request.h"
#include "core/or/port_cfg_st.h"
#include "core/or/stream_isolation.h"
#include "support/log_capture.h"
#include "edge_fixture.h"

namespace {

using namespace std::string_literals;

// What rewrite-and-attach was handed.
struct Attached {
  entry_connection_t *conn;
  int state;
  std::string address;
  uint16_t port;
  int command;
  bool has_finished;
  std::string username, password;
};
std::vector<Attached> attached;

class Front : public Socks {
 protected:
  void SetUp() override
  {
    Socks::SetUp();
    attached.clear();
    connection_edge_hooks()->connection_ap_handshake_rewrite_and_attach =
        [](entry_connection_t *c, origin_circuit_t *, crypt_path_t *) {
          const socks_request_t *r = c->socks_request;
          attached.push_back({c, ENTRY_TO_CONN(c)->state, r->address, r->port, r->command,
                              bool(r->has_finished),
                              r->username ? std::string(r->username, r->usernamelen) : "",
                              r->password ? std::string(r->password, r->passwordlen) : ""});
          return 0;
        };
  }
  void TearDown() override
  {
    get_options_mutable()->TransProxyType_parsed = TPT_DEFAULT;
    Socks::TearDown();
  }
  // A client stream of the given front end, its request not yet read.
  entry_connection_t *front(int listener_type, int state)
  {
    entry_connection_t *e = client();
    ENTRY_TO_CONN(e)->state = uint8_t(state);
    e->socks_request->listener_type = uint8_t(listener_type);
    e->is_transparent_ap = listener_type != CONN_TYPE_AP_HTTP_CONNECT_LISTENER;
    return e;
  }
  // Puts `bytes` in the stream's input and runs the dispatcher on it.
  int feed(entry_connection_t *e, const std::string &bytes)
  {
    buf_add(ENTRY_TO_CONN(e)->inbuf, bytes.data(), bytes.size());
    return connection_edge_process_inbuf(ENTRY_TO_EDGE_CONN(e), 1);
  }
  std::string inbuf(entry_connection_t *e)
  {
    buf_t *b = ENTRY_TO_CONN(e)->inbuf;
    std::string s(buf_datalen(b), '\0');
    buf_peek(b, s.data(), s.size());
    return s;
  }
  HookRestore<connection_ap_front_hooks_t> restore_front_{connection_ap_front_hooks()};
};

TEST_F(Front, NatdLines)
{
  const std::string max_line = "[DEST " + std::string(15, 'a') + " 65535]";  // 28 characters
  ASSERT_EQ(max_line.size(), size_t(NATD_MAX_LINE_LEN));
  const struct {
    const char *what;
    std::string in;
    const char *address;  // null: refused
    uint16_t port;
    const char *warning;
  } cases[] = {
      {"address and port", "[DEST 10.0.0.5 8080]\n", "10.0.0.5", 8080, nullptr},
      {"a name, nothing after the port", "[DEST www.ex.test 443\n", "www.ex.test", 443, nullptr},
      {"28 characters", max_line + "\n", "aaaaaaaaaaaaaaa", 65535, nullptr},
      {"29 characters", "[DEST " + std::string(16, 'a') + " 65535]\n", nullptr, 0,
       "NATD handshake failed (DEST too long). Closing"},
      {"no space after the address", "[DEST 10.0.0.5:8080]\n", nullptr, 0,
       "NATD handshake was ill-formed; closing. The client said: \"[DEST 10.0.0.5:8080]\\n\""},
      {"port 0", "[DEST 10.0.0.5 0]\n", nullptr, 0,
       "NATD handshake failed; port \"0]\\n\" is ill-formed or out of range."},
      {"port 70000", "[DEST 10.0.0.5 70000]\n", nullptr, 0, "is ill-formed or out of range."},
      {"no digits", "[DEST 10.0.0.5 http]\n", nullptr, 0, "is ill-formed or out of range."},
      {"wrong prefix", "[dest 10.0.0.5 80]\n", nullptr, 0, "NATD handshake was ill-formed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    attached.clear();
    events.clear();
    LogCapture logs(LOG_WARN);
    entry_connection_t *e = front(CONN_TYPE_AP_NATD_LISTENER, AP_CONN_STATE_NATD_WAIT);
    const int r = feed(e, c.in);
    if (c.address) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(attached.size(), 1u);
      EXPECT_EQ(attached[0].address, c.address);
      EXPECT_EQ(attached[0].port, c.port);
      EXPECT_EQ(attached[0].command, SOCKS_CMD_CONNECT);
      EXPECT_EQ(attached[0].state, AP_CONN_STATE_CIRCUIT_WAIT);
      EXPECT_TRUE(attached[0].has_finished);
      EXPECT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].find(" NEW 0 " + std::string(c.address)) != std::string::npos)
          << events[0];
      connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(attached.empty());
      EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(ENTRY_TO_EDGE_CONN(e)->end_reason, END_STREAM_REASON_INVALID_NATD_DEST);
      EXPECT_TRUE(logs.contains(c.warning));
    }
    // NATD has no reply: nothing reaches the client either way.
    EXPECT_EQ(client_received(e), "");
  }
}

TEST_F(Front, NatdLineArrivingInPiecesWaitsForItsEnd)
{
  entry_connection_t *e = front(CONN_TYPE_AP_NATD_LISTENER, AP_CONN_STATE_NATD_WAIT);
  EXPECT_EQ(feed(e, "[DEST 10.0.0.5"), 0);
  EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
  EXPECT_TRUE(attached.empty());
  // What follows the line is the stream's first data.
  EXPECT_EQ(feed(e, " 22]\nSSH-2.0"), 0);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].port, 22);
  EXPECT_EQ(inbuf(e), "SSH-2.0");
  connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
}

TEST_F(Front, NatdLineWithoutItsEndIsRefusedOnceItIsTooLong)
{
  // A client that never sends the line feed is not buffered without bound.
  LogCapture logs(LOG_WARN);
  entry_connection_t *e = front(CONN_TYPE_AP_NATD_LISTENER, AP_CONN_STATE_NATD_WAIT);
  EXPECT_EQ(feed(e, "[DEST " + std::string(15, 'a') + " 65535]"), 0);  // 28 characters
  EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
  EXPECT_EQ(feed(e, "x"), -1);
  EXPECT_TRUE(attached.empty());
  EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
  EXPECT_EQ(ENTRY_TO_EDGE_CONN(e)->end_reason, END_STREAM_REASON_INVALID_NATD_DEST);
  EXPECT_TRUE(logs.contains("NATD handshake failed (DEST too long). Closing"));
  EXPECT_EQ(client_received(e), "");
}

TEST_F(Front, HttpConnectRequests)
{
  const std::string iso255(255, 'i');
  const struct {
    const char *what;
    std::string in;
    const char *reply;  // null: accepted
    const char *address = "";
    uint16_t port = 0;
    std::string username = "", password = "", left = "";
  } cases[] = {
      {"an address and port", "CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n", nullptr, "127.0.0.1", 80},
      {"lower case, with headers", "connect www.ex.test:443 HTTP/1.1\r\nHost: www.ex.test\r\n\r\n",
       nullptr, "www.ex.test", 443},
      {"an IPv6 target", "CONNECT [::1]:8080 HTTP/1.1\r\n\r\n", nullptr, "[::1]", 8080},
      {"credentials for isolation",
       "CONNECT a.test:80 HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\n"
       "X-Zub-Stream-Isolation: tab 1\r\n\r\n",
       nullptr, "a.test", 80, "Basic dTpw", "tab 1"},
      {"an isolation value of 255 bytes",
       "CONNECT a.test:80 HTTP/1.1\r\nX-Zub-Stream-Isolation: " + iso255 + "\r\n\r\n", nullptr,
       "a.test", 80, "", iso255},
      {"data right behind the request",
       "CONNECT a.test:80 HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n", nullptr, "a.test", 80, "", "",
       "GET / HTTP/1.0\r\n\r\n"},
      {"a body announced by Content-Length is discarded",
       "CONNECT a.test:80 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodytunnel", nullptr, "a.test", 80,
       "", "", "tunnel"},
      {"GET", "GET http://a.test/ HTTP/1.1\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n\r\n"},
      {"a 300-character host", "CONNECT " + std::string(300, 'h') + ":80 HTTP/1.1\r\n\r\n",
       "HTTP/1.0 414 Request-URI Too Long\r\n\r\n"},
      {"headers of 8192 bytes",
       "CONNECT a.test:80 HTTP/1.1\r\nX-Pad: " + std::string(8192 - 39, 'p') + "\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"a port out of range", "CONNECT a.test:70000 HTTP/1.1\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"no protocol version", "CONNECT a.test:80\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"an isolation value of 256 bytes",
       "CONNECT a.test:80 HTTP/1.1\r\nX-Zub-Stream-Isolation: " + std::string(256, 'i') +
           "\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"a body of 1024 bytes",
       "CONNECT a.test:80 HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'),
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"a bad Content-Length", "CONNECT a.test:80 HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
  };
  ASSERT_EQ(("CONNECT a.test:80 HTTP/1.1\r\nX-Pad: " + std::string(8192 - 39, 'p') + "\r\n\r\n")
                .size(),
            8192u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    attached.clear();
    LogCapture logs(LOG_INFO);
    entry_connection_t *e =
        front(CONN_TYPE_AP_HTTP_CONNECT_LISTENER, AP_CONN_STATE_HTTP_CONNECT_WAIT);
    EXPECT_EQ(feed(e, c.in), 0);
    if (!c.reply) {
      ASSERT_EQ(attached.size(), 1u);
      const Attached &a = attached[0];
      EXPECT_EQ(a.address, c.address);
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(a.command, SOCKS_CMD_CONNECT);
      EXPECT_FALSE(a.has_finished);
      EXPECT_EQ(a.username, c.username);
      EXPECT_EQ(a.password, c.password);
      EXPECT_EQ(inbuf(e), c.left);
      EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
      // The status line is the stream's final reply.
      connection_ap_handshake_socks_reply(e, nullptr, 0, 0);
      EXPECT_EQ(client_received(e), "HTTP/1.0 200 OK\r\n\r\n");
      connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
    } else {
      EXPECT_TRUE(attached.empty());
      EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(ENTRY_TO_EDGE_CONN(e)->end_reason,
                END_STREAM_REASON_HTTP_PROTOCOL | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
      EXPECT_EQ(client_received(e), c.reply);
      EXPECT_TRUE(logs.contains("HTTP tunnel error: saying "));
    }
  }
}

TEST_F(Front, HttpConnectWaitsForTheWholeRequest)
{
  for (const std::string &part :
       {"CONNECT a.test:80 HTTP/1.1\r\nHost: a"s,
        "CONNECT a.test:80 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo"s}) {
    SCOPED_TRACE(part);
    entry_connection_t *e =
        front(CONN_TYPE_AP_HTTP_CONNECT_LISTENER, AP_CONN_STATE_HTTP_CONNECT_WAIT);
    EXPECT_EQ(feed(e, part), 0);
    EXPECT_TRUE(attached.empty());
    EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(inbuf(e), part);
    connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
  }
}

// Streams from a port that isolates by credentials share a circuit only
// when their isolation headers agree.
TEST_F(Front, IsolationHeadersSeparateCircuits)
{
  const auto request = [&](const char *value) {
    entry_connection_t *e =
        front(CONN_TYPE_AP_HTTP_CONNECT_LISTENER, AP_CONN_STATE_HTTP_CONNECT_WAIT);
    e->entry_cfg.isolation_flags = ISOLATE_SOCKS_AUTH;
    EXPECT_EQ(feed(e, "CONNECT a.test:80 HTTP/1.1\r\nX-Zub-Stream-Isolation: "s + value +
                          "\r\n\r\n"),
              0);
    e->original_dest_address = zub_strdup("a.test");
    return e;
  };
  entry_connection_t *first = request("one");
  origin_circuit_t *circ = origin();
  circ->base_.state = CIRCUIT_STATE_OPEN;
  ASSERT_EQ(connection_edge_update_circuit_isolation(first, circ, 0), 0);
  EXPECT_TRUE(connection_edge_compatible_with_circuit(request("one"), circ));
  EXPECT_FALSE(connection_edge_compatible_with_circuit(request("two"), circ));
  circuit_clear_isolation(circ);
}

// A redirected client's destination comes from its socket: through
// netfilter's lookup (here the seam), or with TPROXY its local address.
TEST_F(Front, TransparentDestinations)
{
  static sockaddr_storage seen;
  static int lookup_error;
  connection_ap_front_hooks()->original_destination = [](int, int, sockaddr_storage *out) {
    *out = seen;
    return lookup_error;
  };
  const auto as_sockaddr = [](const char *ip, uint16_t port) {
    sockaddr_storage ss = {};
    if (strchr(ip, ':')) {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &sin6->sin6_addr);
      sin6->sin6_port = htons(port);
    } else {
      auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sin->sin_addr);
      sin->sin_port = htons(port);
    }
    return ss;
  };
  const struct {
    const char *ip;
    uint16_t port;
    int error;
    const char *address;
  } cases[] = {
      {"127.0.0.1", 7, 0, "127.0.0.1"},
      {"::1", 443, 0, "[::1]"},
      {"127.0.0.1", 7, ENOENT, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ip + std::to_string(c.error));
    attached.clear();
    events.clear();
    seen = as_sockaddr(c.ip, c.port);
    lookup_error = c.error;
    LogCapture logs(LOG_WARN);
    entry_connection_t *e = front(CONN_TYPE_AP_TRANS_LISTENER, AP_CONN_STATE_CIRCUIT_WAIT);
    if (c.address) {
      EXPECT_EQ(connection_ap_process_transparent(e), 0);
      ASSERT_EQ(attached.size(), 1u);
      EXPECT_EQ(attached[0].address, c.address);
      EXPECT_EQ(attached[0].port, c.port);
      EXPECT_EQ(attached[0].command, SOCKS_CMD_CONNECT);
      EXPECT_TRUE(attached[0].has_finished);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].find(" NEW 0 ") != std::string::npos) << events[0];
      connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
    } else {
      EXPECT_EQ(connection_ap_process_transparent(e), -1);
      EXPECT_TRUE(attached.empty());
      EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(ENTRY_TO_EDGE_CONN(e)->end_reason, END_STREAM_REASON_CANT_FETCH_ORIG_DEST);
      EXPECT_TRUE(logs.contains("getsockopt() failed: No such file or directory"));
      EXPECT_TRUE(logs.contains("Fetching original destination failed. Closing."));
    }
    EXPECT_EQ(client_received(e), "");
  }

  // TPROXY: the accepted socket is bound to the destination itself.
  get_options_mutable()->TransProxyType_parsed = TPT_TPROXY;
  attached.clear();
  entry_connection_t *e = front(CONN_TYPE_AP_TRANS_LISTENER, AP_CONN_STATE_CIRCUIT_WAIT);
  sockaddr_in local = {};
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(ENTRY_TO_CONN(e)->s, reinterpret_cast<sockaddr *>(&local), &len), 0);
  EXPECT_EQ(connection_ap_process_transparent(e), 0);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].address, "127.0.0.1");
  EXPECT_EQ(attached[0].port, ntohs(local.sin_port));
  connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);

  // Netfilter knows only IPv4 and IPv6 sockets.
  get_options_mutable()->TransProxyType_parsed = TPT_DEFAULT;
  entry_connection_t *odd = front(CONN_TYPE_AP_TRANS_LISTENER, AP_CONN_STATE_CIRCUIT_WAIT);
  ENTRY_TO_CONN(odd)->socket_family = AF_UNIX;
  LogCapture logs(LOG_WARN);
  EXPECT_EQ(connection_ap_process_transparent(odd), -1);
  EXPECT_TRUE(logs.contains("Received transparent data from an unsuported socket family 1"));
}

TEST_F(Front, DispatcherLeavesInputOfWaitingStreamsBuffered)
{
  const struct {
    int type, state;
    const char *logged;
    int result;
  } cases[] = {
      {CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, "data from edge while in 'waiting for circuit' "
                                                 "state. Leaving it on buffer.", 0},
      {CONN_TYPE_AP, AP_CONN_STATE_CONTROLLER_WAIT, "Leaving it on buffer.", 0},
      {CONN_TYPE_AP, AP_CONN_STATE_CONNECT_WAIT, "Leaving it on buffer.", 0},
      {CONN_TYPE_AP, AP_CONN_STATE_RESOLVE_WAIT, "Leaving it on buffer.", 0},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING, "Leaving it on buffer.", 0},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_RESOLVING, "Got unexpected state 1. Closing.", -1},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_RESOLVEFAILED, "Got unexpected state 4. Closing.", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    zub_bug_reset_once_reports_for_test();
    LogCapture logs(LOG_INFO);
    edge_connection_t *s = stream(c.type, c.state);
    buf_add(s->base_.inbuf, "early", 5);
    EXPECT_EQ(connection_edge_process_inbuf(s, 1), c.result);
    EXPECT_TRUE(logs.contains(c.logged));
    EXPECT_EQ(s->base_.marked_for_close != 0, c.result < 0);
    if (c.result == 0)
      EXPECT_EQ(buf_datalen(s->base_.inbuf), 5u);
    else
      EXPECT_EQ(s->end_reason, END_STREAM_REASON_INTERNAL);
    if (c.type == CONN_TYPE_AP && !s->base_.marked_for_close)
      connection_mark_unattached_ap(EDGE_TO_ENTRY_CONN(s), END_STREAM_REASON_DONE);
    else if (!s->base_.marked_for_close)
      connection_mark_for_close(&s->base_), s->edge_has_sent_end = 1;
  }
}

// Bytes written behind a request through the socket wait in the stream
// until it opens.
TEST_F(Front, DataBehindARequestWaitsForTheStream)
{
  entry_connection_t *e = front(CONN_TYPE_AP_HTTP_CONNECT_LISTENER, AP_CONN_STATE_HTTP_CONNECT_WAIT);
  const int fd = peers_[ENTRY_TO_CONN(e)];
  const std::string bytes = "CONNECT a.test:80 HTTP/1.1\r\n\r\nhello";
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ENTRY_TO_CONN(e)->state = AP_CONN_STATE_HTTP_CONNECT_WAIT;
  connection_edge_hooks()->connection_ap_handshake_rewrite_and_attach =
      [](entry_connection_t *c, origin_circuit_t *, crypt_path_t *) {
        attached.push_back({c, 0, c->socks_request->address, 0, 0, false, "", ""});
        ENTRY_TO_CONN(c)->state = AP_CONN_STATE_CIRCUIT_WAIT;
        return 0;
      };
  ASSERT_TRUE(run_until([&] { return !attached.empty() && inbuf(e) == "hello"; }));
  const std::string more = " world";
  ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
  ASSERT_TRUE(run_until([&] { return inbuf(e) == "hello world"; }));
  EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
  connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
}

}  // namespace

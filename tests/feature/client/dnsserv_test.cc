// The DNS port answering real UDP queries on 127.0.0.1: each question
// becomes a client stream, resolved here in the test (or by the real
// rewrite step), and its answer the reply; refusals, closing listeners and
// the controller's lookups.
#include "feature/client/dnsserv.h"

#include <event2/dns.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/test_support.h"
#include "core/or/connection_edge.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/client/addressmap.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events_internal.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/control_event_watch.h"

namespace {

using namespace std::string_literals;

struct Question {
  std::string name;
  uint16_t type;
};

// A query with the recursion-desired flag.
std::string dns_query(uint16_t id, const std::vector<Question> &questions)
{
  std::string q;
  const auto u16 = [&](uint16_t v) {
    q += char(v >> 8);
    q += char(v & 0xff);
  };
  u16(id);
  u16(0x0100);
  u16(uint16_t(questions.size()));
  u16(0), u16(0), u16(0);
  for (const Question &question : questions) {
    size_t start = 0;
    while (start < question.name.size()) {
      size_t dot = question.name.find('.', start);
      if (dot == std::string::npos)
        dot = question.name.size();
      q += char(dot - start);
      q += question.name.substr(start, dot - start);
      start = dot + 1;
    }
    q += '\0';
    u16(question.type);
    u16(1);
  }
  return q;
}

struct Record {
  std::string name;
  uint16_t type;
  uint32_t ttl;
  std::string data;  // an address as text, or a PTR's name
};
struct Reply {
  uint16_t id = 0, flags = 0;
  int rcode = -1;
  std::vector<Record> answers;
};

// Reads a possibly compressed name at *pos.
std::string read_name(const std::string &m, size_t *pos)
{
  std::string name;
  size_t p = *pos;
  bool jumped = false;
  for (int hops = 0; p < m.size() && hops < 64; ++hops) {
    const uint8_t len = uint8_t(m[p]);
    if ((len & 0xc0) == 0xc0) {
      if (!jumped)
        *pos = p + 2;
      jumped = true;
      p = ((len & 0x3f) << 8) | uint8_t(m[p + 1]);
      continue;
    }
    ++p;
    if (len == 0)
      break;
    if (!name.empty())
      name += '.';
    name += m.substr(p, len);
    p += len;
  }
  if (!jumped)
    *pos = p;
  return name;
}

Reply parse_reply(const std::string &m)
{
  Reply r;
  if (m.size() < 12)
    return r;
  const auto u16 = [&](size_t at) { return uint16_t(uint8_t(m[at]) << 8 | uint8_t(m[at + 1])); };
  r.id = u16(0);
  r.flags = u16(2);
  r.rcode = r.flags & 0xf;
  size_t pos = 12;
  for (int i = 0; i < u16(4); ++i) {
    read_name(m, &pos);
    pos += 4;
  }
  for (int i = 0; i < u16(6); ++i) {
    Record rec;
    rec.name = read_name(m, &pos);
    rec.type = u16(pos);
    rec.ttl = uint32_t(u16(pos + 4)) << 16 | u16(pos + 6);
    const uint16_t len = u16(pos + 8);
    pos += 10;
    char text[INET6_ADDRSTRLEN] = "";
    if (rec.type == EVDNS_TYPE_A && len == 4)
      inet_ntop(AF_INET, m.data() + pos, text, sizeof(text));
    else if (rec.type == EVDNS_TYPE_AAAA && len == 16)
      inet_ntop(AF_INET6, m.data() + pos, text, sizeof(text));
    if (rec.type == EVDNS_TYPE_PTR) {
      size_t p = pos;
      rec.data = read_name(m, &p);
    } else {
      rec.data = text;
    }
    pos += len;
    r.answers.push_back(rec);
  }
  return r;
}

// How the test resolves each stream the port starts.
struct Answer {
  int type;
  std::string bytes;
  int ttl;
};
std::vector<entry_connection_t *> asked;
Answer next_answer;
bool answer_at_once = true;

int resolve_here(entry_connection_t *c, origin_circuit_t *, crypt_path_t *)
{
  asked.push_back(c);
  if (!answer_at_once)
    return 0;
  connection_ap_handshake_socks_resolved(
      c, next_answer.type, next_answer.bytes.size(),
      reinterpret_cast<const uint8_t *>(next_answer.bytes.data()), next_answer.ttl, -1);
  connection_mark_unattached_ap(
      c, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  return 0;
}

std::string v4(const char *text)
{
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char *>(&a), 4);
}
std::string v6(const char *text)
{
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  return std::string(reinterpret_cast<const char *>(&a), 16);
}

class DnsPort : public RegistryTest {
 protected:
  void SetUp() override
  {
    RegistryTest::SetUp();
    config_replace_global_options(options_from(options_text()).release());
    asked.clear();
    answer_at_once = true;
    connection_edge_hooks()->connection_ap_handshake_rewrite_and_attach = resolve_here;
    watch_control_events([](const char *e) { events.emplace_back(e); });
    events.clear();
    listener_ = open_listener();
  }
  void TearDown() override
  {
    for (int fd : clients_)
      close(fd);
    unwatch_control_events();
    dnsserv_free_all();
    // The attach event of streams waiting for a circuit belongs to the
    // event base the fixture ends.
    connection_edge_free_all();
    RegistryTest::TearDown();
    config_replace_global_options(nullptr);
  }
  virtual std::string options_text() { return ""; }

  // A DNS listener on a UDP port of 127.0.0.1, as the listener code opens
  // one.
  connection_t *open_listener()
  {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    connection_t *conn = connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
    conn->s = fd;
    zub_take_socket_ownership(fd);
    conn->address = zub_strdup("127.0.0.1");
    conn->port = port_;
    TO_LISTENER_CONN(conn)->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    TO_LISTENER_CONN(conn)->entry_cfg.session_group = -7;
    EXPECT_EQ(connection_add(conn), 0);
    dnsserv_configure_listener(conn);
    EXPECT_NE(TO_LISTENER_CONN(conn)->dns_server_port, nullptr);
    return conn;
  }

  // A client socket on `from`, sending one query.
  int send_query(const std::string &query, const char *from = "127.0.0.1")
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, from, &sin.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port_);
    EXPECT_EQ(sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&sin),
                     sizeof(sin)),
              ssize_t(query.size()));
    clients_.push_back(fd);
    return fd;
  }
  // Runs the loop until the client has its reply.
  Reply await_reply(int fd)
  {
    std::string got;
    run_until(
        [&] {
          char buf[1500];
          const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
          if (n > 0)
            got.assign(buf, size_t(n));
          return !got.empty();
        },
        100000);
    EXPECT_FALSE(got.empty());
    // Exactly one reply per query.
    char extra;
    EXPECT_LT(recv(fd, &extra, 1, MSG_DONTWAIT), 0);
    return parse_reply(got);
  }
  Reply ask(const std::vector<Question> &questions, const char *from = "127.0.0.1")
  {
    return await_reply(send_query(dns_query(0x1234, questions), from));
  }

  connection_t *listener_ = nullptr;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  static std::vector<std::string> events;
  HookRestore<connection_edge_hooks_t> restore_{connection_edge_hooks()};
};
std::vector<std::string> DnsPort::events;

TEST_F(DnsPort, AnswersFromTheStreamsLookup)
{
  const struct {
    const char *what;
    std::vector<Question> questions;
    Answer answer;
    int rcode;
    std::vector<Record> records;
  } cases[] = {
      {"A, letter case kept, TTL raised to 60",
       {{"wWw.ExAmple.TEST", EVDNS_TYPE_A}},
       {RESOLVED_TYPE_IPV4, v4("192.0.2.7"), 0},
       0,
       {{"wWw.ExAmple.TEST", EVDNS_TYPE_A, 60, "192.0.2.7"}}},
      {"AAAA", {{"six.test", EVDNS_TYPE_AAAA}}, {RESOLVED_TYPE_IPV6, v6("2001:db8::5"), 3600}, 0,
       {{"six.test", EVDNS_TYPE_AAAA, 3600, "2001:db8::5"}}},
      {"PTR", {{"7.2.0.192.in-addr.arpa", EVDNS_TYPE_PTR}},
       {RESOLVED_TYPE_HOSTNAME, "host.test", 300}, 0,
       {{"7.2.0.192.in-addr.arpa", EVDNS_TYPE_PTR, 300, "host.test"}}},
      {"no such name", {{"gone.test", EVDNS_TYPE_A}}, {RESOLVED_TYPE_ERROR, "", 0}, 3, {}},
      {"a transient failure", {{"later.test", EVDNS_TYPE_A}},
       {RESOLVED_TYPE_ERROR_TRANSIENT, "", 0}, 2, {}},
      {"an IPv6 answer of the wrong length", {{"six.test", EVDNS_TYPE_AAAA}},
       {RESOLVED_TYPE_IPV6, v4("192.0.2.7"), 60}, 2, {}},
      {"a name for an A question", {{"a.test", EVDNS_TYPE_A}},
       {RESOLVED_TYPE_HOSTNAME, "host.test", 60}, 2, {}},
      {"MX and A: the A is answered", {{"m.test", 15}, {"a.test", EVDNS_TYPE_A}},
       {RESOLVED_TYPE_IPV4, v4("192.0.2.8"), 120}, 0,
       {{"a.test", EVDNS_TYPE_A, 120, "192.0.2.8"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    asked.clear();
    next_answer = c.answer;
    const Reply r = ask(c.questions);
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_TRUE(r.flags & 0x80);  // recursion available
    EXPECT_EQ(r.rcode, c.rcode);
    ASSERT_EQ(r.answers.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(r.answers[i].name, c.records[i].name);
      EXPECT_EQ(r.answers[i].type, c.records[i].type);
      EXPECT_EQ(r.answers[i].ttl, c.records[i].ttl);
      EXPECT_EQ(r.answers[i].data, c.records[i].data);
    }
    EXPECT_EQ(asked.size(), 1u);
  }
}

TEST_F(DnsPort, StreamsCarryTheQuestion)
{
  answer_at_once = false;
  const struct {
    uint16_t type;
    int command;
    bool v4, v6, prefer_v6;
  } cases[] = {
      {EVDNS_TYPE_A, SOCKS_CMD_RESOLVE, true, false, false},
      {EVDNS_TYPE_AAAA, SOCKS_CMD_RESOLVE, false, true, true},
      {EVDNS_TYPE_PTR, SOCKS_CMD_RESOLVE_PTR, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    asked.clear();
    events.clear();
    const int fd = send_query(dns_query(7, {{"q.test", c.type}}));
    ASSERT_TRUE(run_until([] { return !asked.empty(); }, 100000));
    entry_connection_t *e = asked[0];
    const socks_request_t *s = e->socks_request;
    EXPECT_STREQ(s->address, "q.test");
    EXPECT_EQ(s->command, c.command);
    EXPECT_EQ(s->listener_type, CONN_TYPE_AP_DNS_LISTENER);
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_RESOLVE_WAIT);
    EXPECT_TRUE(ENTRY_TO_EDGE_CONN(e)->is_dns_request);
    EXPECT_TRUE(e->entry_cfg.dns_request);
    EXPECT_EQ(bool(e->entry_cfg.ipv4_traffic), c.v4);
    EXPECT_EQ(bool(e->entry_cfg.ipv6_traffic), c.v6);
    EXPECT_EQ(bool(e->entry_cfg.prefer_ipv6), c.prefer_v6);
    EXPECT_FALSE(e->entry_cfg.onion_traffic);
    EXPECT_EQ(e->entry_cfg.isolation_flags, ISOLATE_DEFAULT);
    EXPECT_EQ(e->entry_cfg.session_group, -7);
    EXPECT_STREQ(ENTRY_TO_CONN(e)->address, "127.0.0.1");
    const std::string id = std::to_string(ENTRY_TO_CONN(e)->global_identifier);
    EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " NEWRESOLVE ", " PURPOSE=DNS_REQUEST\r\n"));
    // A stream that closes without an answer fails its question.
    connection_mark_unattached_ap(e, END_STREAM_REASON_TIMEOUT);
    EXPECT_EQ(await_reply(fd).rcode, 2);
  }
}

TEST_F(DnsPort, QuestionsNotAskedOfAStream)
{
  get_options_mutable()->SocksPolicy = nullptr;
  config_line_append(&get_options_mutable()->SocksPolicy, "SocksPolicy",
                     "reject 127.0.0.2, accept *");
  // The policy in force is the one installed from the options.
  ASSERT_EQ(policies_parse_from_options(get_options()), 0);
  const struct {
    const char *what;
    std::vector<Question> questions;
    const char *from;
    int rcode;
    const char *logged;
  } cases[] = {
      {"MX only", {{"m.test", 15}}, "127.0.0.1", 4,
       "None of the questions we got were ones we're willing to support. Sending NOTIMPL."},
      {"a sender refused by SocksPolicy", {{"a.test", EVDNS_TYPE_A}}, "127.0.0.2", 5,
       "Rejecting DNS request from disallowed IP."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs(LOG_INFO);
    const Reply r = ask(c.questions, c.from);
    EXPECT_EQ(r.rcode, c.rcode);
    EXPECT_TRUE(r.answers.empty());
    EXPECT_TRUE(logs.contains(c.logged));
  }
  EXPECT_TRUE(asked.empty());
  config_free_lines(get_options_mutable()->SocksPolicy);
  EXPECT_EQ(policies_parse_from_options(get_options()), 0);
}

// The real rewrite step answers some questions itself.
class DnsPortRewrite : public DnsPort {
 protected:
  // No circuit can be had here: a lookup that waits for one is given up at
  // its first attach (the clock is the streams' own).
  std::string options_text() override { return "AutomapHostsOnResolve 1\nSocksTimeout 0\n"; }
  void TearDown() override
  {
    DnsPort::TearDown();
    addressmap_free_all();
  }
  void SetUp() override
  {
    DnsPort::SetUp();
    update_approx_time(time(nullptr));
    addressmap_init();
    ASSERT_EQ(parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr), 0);
    connection_edge_hooks()->connection_ap_handshake_rewrite_and_attach =
        restore_.saved().connection_ap_handshake_rewrite_and_attach;
  }
};

TEST_F(DnsPortRewrite, AutomappedOnionsAndPlainNamesForPtr)
{
  const Reply onion = ask({{"abcdefghijklmnop.onion", EVDNS_TYPE_A}});
  EXPECT_EQ(onion.rcode, 0);
  ASSERT_EQ(onion.answers.size(), 1u);
  EXPECT_EQ(onion.answers[0].name, "abcdefghijklmnop.onion");
  EXPECT_GE(onion.answers[0].ttl, 60u);
  EXPECT_TRUE(onion.answers[0].data.starts_with("127.")) << onion.answers[0].data;

  const Reply ptr = ask({{"www.example.test", EVDNS_TYPE_PTR}});
  EXPECT_EQ(ptr.rcode, 2);
  EXPECT_TRUE(ptr.answers.empty());
}

// Closing a listener while a question is out: the question is still
// answered once, on the port's own socket, after the listener is gone.
TEST_F(DnsPort, ClosingTheListenerWithAQuestionOut)
{
  answer_at_once = false;
  const int fd = send_query(dns_query(9, {{"late.test", EVDNS_TYPE_A}}));
  ASSERT_TRUE(run_until([] { return !asked.empty(); }, 100000));
  connection_mark_for_close(listener_);
  ASSERT_TRUE(run_until([] { return smartlist_len(get_connection_array()) == 1; }));
  // Something else may take the listener's descriptor number now.
  const int reused = socket(AF_INET, SOCK_DGRAM, 0);
  clients_.push_back(reused);
  entry_connection_t *e = asked[0];
  const std::string a = v4("192.0.2.9");
  connection_ap_handshake_socks_resolved(e, RESOLVED_TYPE_IPV4, 4,
                                         reinterpret_cast<const uint8_t *>(a.data()), 60, -1);
  connection_mark_unattached_ap(e, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  const Reply r = await_reply(fd);
  EXPECT_EQ(r.rcode, 0);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].data, "192.0.2.9");
}

TEST_F(DnsPort, ShutdownAnswersQuestionsStillOut)
{
  answer_at_once = false;
  const int fd = send_query(dns_query(9, {{"late.test", EVDNS_TYPE_A}}));
  ASSERT_TRUE(run_until([] { return !asked.empty(); }, 100000));
  dnsserv_free_all();
  EXPECT_EQ(asked[0]->dns_server_request, nullptr);
  EXPECT_EQ(await_reply(fd).rcode, 2);
}

TEST_F(DnsPort, ControllerLookups)
{
  answer_at_once = false;
  const struct {
    int family;
    bool reverse;
    const char *address;
    uint16_t port;
  } cases[] = {
      {AF_UNIX, false, "(Zub_internal)", 0},
      {AF_INET, true, "127.0.0.1", 9051},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    asked.clear();
    control_connection_t *ctl = control_connection_new(c.family);
    ctl->base_.port = c.port;
    zub_addr_parse(&ctl->base_.addr, "127.0.0.1");
    ASSERT_EQ(dnsserv_launch_request("Named.test", c.reverse, ctl), 0);
    connection_free_(&ctl->base_);
    ASSERT_EQ(asked.size(), 1u);
    entry_connection_t *e = asked[0];
    EXPECT_STREQ(ENTRY_TO_CONN(e)->address, c.address);
    EXPECT_EQ(ENTRY_TO_CONN(e)->port, c.port);
    EXPECT_EQ(e->socks_request->command, c.reverse ? SOCKS_CMD_RESOLVE_PTR : SOCKS_CMD_RESOLVE);
    EXPECT_STREQ(e->socks_request->address, "Named.test");
    EXPECT_STREQ(e->original_dest_address, "Named.test");
    EXPECT_EQ(e->socks_request->listener_type, CONN_TYPE_CONTROL_LISTENER);
    EXPECT_EQ(e->entry_cfg.session_group, -3);
    EXPECT_EQ(e->entry_cfg.isolation_flags, ISOLATE_DEFAULT);
    EXPECT_EQ(e->dns_server_request, nullptr);
    EXPECT_TRUE(ENTRY_TO_EDGE_CONN(e)->is_dns_request);
    connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
  }
}

}  // namespace

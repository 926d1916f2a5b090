#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_socks.h"
#include "feature/control/control_events_internal.h"
#include "lib/buf/buffers.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

using namespace std::string_literals;

enum : unsigned { SAFE = 1, TEST = 2, NO_AUTH_FIRST = 4 };

std::set<std::string> mapped_addresses;
std::vector<std::string> events;

// What a client ends up with after feeding some chunks: the first result
// that is not "more needed", every reply in order, the request, and the
// bytes it sent that the parser did not take (unfed chunks included).
struct Outcome {
  int result = 0;
  std::string replies;
  int version = 0, command = 0, port = 0, atyp = 0;
  std::string address, username, password;
  bool got_auth = false;
  size_t left = 0;

  bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
  std::string hex;
  for (unsigned char c : o.replies.substr(0, 32)) {
    char b[4];
    snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  return os << "{result " << o.result << ", replies " << hex << " (" << o.replies.size()
            << "), v" << o.version << " cmd " << o.command << " " << o.address << ":" << o.port
            << " user " << o.username.size() << " pass " << o.password.size() << " left "
            << o.left << "}";
}

Outcome feed(const std::vector<std::string_view> &chunks, unsigned flags)
{
  socks_request_t *req = socks_request_new();
  req->socks_prefer_no_auth = (flags & NO_AUTH_FIRST) != 0;
  buf_t *buf = buf_new();
  Outcome o;
  size_t unfed = 0;
  for (std::string_view chunk : chunks) {
    if (o.result) {
      unfed += chunk.size();
      continue;
    }
    buf_add(buf, chunk.data(), chunk.size());
    o.result = fetch_from_buf_socks(buf, req, (flags & TEST) != 0, (flags & SAFE) != 0);
    EXPECT_LE(req->replylen, sizeof(req->reply));
    o.replies.append(req->reply, req->replylen);
    req->replylen = 0;
  }
  if (o.result == -1) {
    EXPECT_EQ(buf_datalen(buf), 0u);
  }
  o.left = buf_datalen(buf) + (o.result == 1 ? unfed : 0);
  o.version = req->socks_version;
  o.command = req->command;
  o.port = req->port;
  o.atyp = req->socks5_atyp;
  o.address = req->address;
  if (req->username)
    o.username.assign(req->username, req->usernamelen);
  if (req->password)
    o.password.assign(req->password, req->passwordlen);
  o.got_auth = req->got_auth;
  buf_free(buf);
  socks_request_free(req);
  return o;
}

class Socks : public testing::Test {
 protected:
  void SetUp() override
  {
    options_.SafeLogging_ = SAFELOG_SCRUB_NONE;
    config_set_global_options_raw(&options_);
    proto_socks_hooks()->addressmap_have_mapping = [](const char *address, int) {
      return int(mapped_addresses.count(address));
    };
    mapped_addresses = {"10.9.9.9"};
    events.clear();
    watch_control_events([](const char *e) { events.emplace_back(e); });
  }
  void TearDown() override
  {
    unwatch_control_events();
    config_set_global_options_raw(nullptr);
  }

  or_options_t options_{};
  HookRestore<proto_socks_hooks_t> restore_{proto_socks_hooks()};
};

// Wire pieces.
std::string be16(unsigned v)
{
  return {char(v >> 8), char(v)};
}
std::string socks4(unsigned cmd, unsigned port, std::string_view ip4, std::string_view user,
                   std::string_view host = {}, bool is_4a = false)
{
  std::string s = "\x04"s + char(cmd) + be16(port) + std::string(ip4) + std::string(user) + '\0';
  if (is_4a)
    s += std::string(host) + '\0';
  return s;
}
std::string socks4a(unsigned cmd, unsigned port, std::string_view host, std::string_view user = {})
{
  return socks4(cmd, port, "\0\0\0\x01"s, user, host, true);
}
std::string offer(std::string_view methods)
{
  return "\x05"s + char(methods.size()) + std::string(methods);
}
std::string userpass(std::string_view user, std::string_view pass)
{
  return "\x01"s + char(user.size()) + std::string(user) + char(pass.size()) + std::string(pass);
}
std::string request(unsigned cmd, unsigned atyp, std::string_view addr, unsigned port)
{
  std::string s = "\x05"s + char(cmd) + '\0' + char(atyp);
  if (atyp == 3)
    s += char(addr.size());
  return s + std::string(addr) + be16(port);
}
std::string domain_request(unsigned cmd, std::string_view name, unsigned port)
{
  return request(cmd, 3, name, port);
}
std::string error_reply(unsigned code)
{
  return "\x05"s + char(code) + "\0\x01\0\0\0\0\0\0"s;
}

const std::string v6 = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s;
const std::string long_name = std::string(300, 'a') + ".test";
const std::string name255(255, 'n');
const std::string pass255(255, 'p');
// Four labels of 63 letters.
const std::string name_of_255 = [] {
  std::string label(63, 'l'), s = label;
  for (int i = 0; i < 3; ++i)
    s += "." + label;
  return s;
}();

struct SocksCase {
  const char *what;
  std::string input;
  unsigned flags;
  Outcome want;
};

// Outcome builders for the table.
Outcome done(int version, int command, std::string address, int port, std::string replies = {},
             size_t left = 0)
{
  Outcome o;
  o.result = 1;
  o.version = version;
  o.command = command;
  o.address = std::move(address);
  o.port = port;
  o.replies = std::move(replies);
  o.left = left;
  return o;
}
Outcome refused(std::string replies = {})
{
  Outcome o;
  o.result = -1;
  o.replies = std::move(replies);
  return o;
}
Outcome more(std::string replies, size_t left)
{
  Outcome o;
  o.replies = std::move(replies);
  o.left = left;
  return o;
}

std::vector<SocksCase> socks_cases()
{
  const std::string ok = "\x05\x00"s;
  const std::string no_auth = offer("\x00"s);
  std::vector<SocksCase> cases = {
      {"socks4 connect", socks4(1, 80, "\x0a\x01\x02\x03", ""), 0,
       done(4, 1, "10.1.2.3", 80)},
      {"socks4 connect, bytes after it stay", socks4(1, 80, "\x0a\x01\x02\x03", "") + "abc", 0,
       done(4, 1, "10.1.2.3", 80, {}, 3)},
      {"socks4 under SafeSocks", socks4(1, 80, "\x0a\x01\x02\x03", ""), SAFE, refused()},
      {"socks4 to a mapped address under SafeSocks", socks4(1, 80, "\x0a\x09\x09\x09", ""), SAFE,
       done(4, 1, "10.9.9.9", 80)},
      {"socks4 bind", socks4(2, 80, "\x0a\x01\x02\x03", ""), 0, refused()},
      {"socks4 reverse lookup", socks4(0xF1, 80, "\x0a\x01\x02\x03", ""), 0, refused()},
      {"socks4 unknown command", socks4(3, 80, "\x0a\x01\x02\x03", ""), 0, refused()},
      {"socks4 port 0", socks4(1, 0, "\x0a\x01\x02\x03", ""), 0, refused()},
      {"socks4 address 0", socks4(1, 80, "\0\0\0\0"s, ""), 0, refused()},
      {"socks4 user id of 503", socks4(1, 80, "\x0a\x01\x02\x03", std::string(503, 'u')), 0,
       done(4, 1, "10.1.2.3", 80)},
      {"socks4 user id of 513", socks4(1, 80, "\x0a\x01\x02\x03", std::string(513, 'u')), 0,
       refused()},
      {"socks4 user id never ends", "\x04\x01\0\x50\x0a\x01\x02\x03"s + std::string(600, 'u'), 0,
       refused()},
      {"socks4a connect", socks4a(1, 443, "example.test", "alice"), 0,
       done(4, 1, "example.test", 443)},
      {"socks4a under SafeSocks", socks4a(1, 443, "example.test"), SAFE,
       done(4, 1, "example.test", 443)},
      {"socks4a resolve with port 0", socks4a(0xF0, 0, "example.test"), 0,
       done(4, 0xF0, "example.test", 0)},
      {"socks4a connect with port 0", socks4a(1, 0, "example.test"), 0, refused()},
      {"socks4a name of 300", socks4a(1, 80, long_name), 0, refused()},
      {"socks4a malformed name", socks4a(1, 80, "bad host!"), 0, refused()},
      {"socks4 cut short", socks4(1, 80, "\x0a\x01\x02\x03", "user").substr(0, 10), 0,
       more({}, 10)},

      {"socks5 no auth, domain connect", no_auth + domain_request(1, "example.test", 80), 0,
       done(5, 1, "example.test", 80, ok)},
      {"socks5 offer alone", no_auth, 0, more(ok, 0)},
      {"socks5 both methods, user/pass chosen", offer("\x00\x02"s), 0, more("\x05\x02"s, 0)},
      {"socks5 both methods, no auth preferred", offer("\x00\x02"s), NO_AUTH_FIRST, more(ok, 0)},
      {"socks5 method 1 only", offer("\x01"s), 0, refused("\x05\xff"s)},
      {"socks5 no methods", offer(""), 0, refused()},
      {"socks5 255 methods", offer(std::string(254, '\x09') + '\0'), 0, more(ok, 0)},
      {"socks5 request cut short", no_auth + domain_request(1, "example.test", 80).substr(0, 9),
       0, more(ok, 9)},
      {"socks5 RFC 1929 of 513 bytes",
       offer("\x02"s) + userpass(name255, pass255) + domain_request(1, "example.test", 80), 0,
       done(5, 1, "example.test", 80, "\x05\x02\x01\x00"s)},
      {"socks5 user/pass without an offer", userpass("u", "p"), 0, refused()},
      {"socks5 resolve", no_auth + domain_request(0xF0, "example.test", 0), 0,
       done(5, 0xF0, "example.test", 0, ok)},
      {"socks5 bind", no_auth + domain_request(2, "example.test", 80), 0,
       refused(ok + error_reply(SOCKS5_COMMAND_NOT_SUPPORTED))},
      {"socks5 unknown command", no_auth + domain_request(7, "example.test", 80), 0,
       refused(ok + error_reply(SOCKS5_GENERAL_ERROR))},
      {"socks5 reverse lookup by name", no_auth + domain_request(0xF1, "example.test", 0), 0,
       refused(ok + error_reply(SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED))},
      {"socks5 reverse lookup of IPv6", no_auth + request(0xF1, 4, v6, 0), SAFE,
       done(5, 0xF1, "[2001:db8::1]", 0, ok)},
      {"socks5 reverse lookup of IPv4", no_auth + request(0xF1, 1, "\x0a\x01\x02\x03", 0), SAFE,
       done(5, 0xF1, "10.1.2.3", 0, ok)},
      {"socks5 address type 2", no_auth + request(1, 2, "\x0a\x01\x02\x03", 80), 0,
       refused(ok + error_reply(SOCKS5_GENERAL_ERROR))},
      {"socks5 IPv4 connect", no_auth + request(1, 1, "\x7f\0\0\x01"s, 80), 0,
       done(5, 1, "127.0.0.1", 80, ok)},
      {"socks5 IPv4 connect under SafeSocks", no_auth + request(1, 1, "\x7f\0\0\x01"s, 80), SAFE,
       refused(ok + error_reply(SOCKS5_NOT_ALLOWED))},
      {"socks5 IPv6 connect under SafeSocks", no_auth + request(1, 4, v6, 80), SAFE,
       refused(ok + error_reply(SOCKS5_NOT_ALLOWED))},
      {"socks5 mapped IPv4 under SafeSocks", no_auth + request(1, 1, "\x0a\x09\x09\x09", 80),
       SAFE, done(5, 1, "10.9.9.9", 80, ok)},
      {"socks5 malformed name", no_auth + domain_request(1, "bad host!", 80), 0,
       refused(ok + error_reply(SOCKS5_GENERAL_ERROR))},
      {"socks5 name with a NUL", no_auth + domain_request(1, "evil.test\0good.test"s, 80), 0,
       refused(ok + error_reply(SOCKS5_GENERAL_ERROR))},
      {"socks5 name of 255", no_auth + domain_request(1, name_of_255, 80), 0,
       done(5, 1, name_of_255, 80, ok)},

      {"first byte 0", "\x00\x05\x01\x00"s, 0, refused()},
      {"first byte 6", "\x06\x01\x00"s, 0, refused()},
      {"first byte 0xFF", "\xff\xff"s, 0, refused()},
      {"one byte", "\x05"s, 0, more({}, 1)},
  };
  // The bytes of the request fill in the expected fields of those that
  // carry credentials or an address type.
  for (auto &c : cases) {
    if (std::string_view(c.what) == "socks4a connect")
      c.want.username = "alice", c.want.got_auth = true;
    if (std::string_view(c.what).starts_with("socks4 user id of 503"))
      c.want.username = std::string(503, 'u'), c.want.got_auth = true;
    if (std::string_view(c.what) == "socks5 RFC 1929 of 513 bytes")
      c.want.username = name255, c.want.password = pass255, c.want.got_auth = true;
  }
  return cases;
}

// The fields a case leaves open are copied from what it got.
Outcome with_open_fields(Outcome want, const Outcome &got)
{
  if (want.result != 1) {
    want.version = got.version, want.command = got.command, want.port = got.port;
    want.address = got.address, want.username = got.username, want.password = got.password;
    want.got_auth = got.got_auth;
  }
  want.atyp = got.atyp;
  if (want.result == 1 && want.username.empty() && !want.got_auth)
    want.got_auth = got.got_auth;
  return want;
}

TEST_F(Socks, MessagesGiveTheirResultReplyAndRequestHoweverTheyAreSplit)
{
  for (const auto &c : socks_cases()) {
    SCOPED_TRACE(c.what);
    const Outcome whole = feed({c.input}, c.flags);
    EXPECT_EQ(whole, with_open_fields(c.want, whole));
    for (size_t at = 1; at < c.input.size(); ++at) {
      const std::string_view in(c.input);
      ASSERT_EQ(feed({in.substr(0, at), in.substr(at)}, c.flags), whole) << "split at " << at;
    }
  }
}

TEST_F(Socks, OneByteAtATimeEndsAsOneWrite)
{
  for (const auto &c : socks_cases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.input.size(); ++i)
      bytes.push_back(std::string_view(c.input).substr(i, 1));
    EXPECT_EQ(feed(bytes, c.flags), feed({c.input}, c.flags));
  }
}

TEST_F(Socks, HttpRequestGetsThePageWithItsNulAndAnUnknownProtocolEvent)
{
  const std::string get = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
  LogCapture logs(LOG_WARN);
  const Outcome o = feed({get}, 0);
  EXPECT_EQ(o.result, -1);
  ASSERT_GT(o.replies.size(), 60u);
  EXPECT_EQ(o.replies.back(), '\0');
  EXPECT_TRUE(o.replies.starts_with("HTTP/1.0 501 Zub is not an HTTP Proxy\r\n"
                                    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"));
  EXPECT_NE(o.replies.find("<title>This is a SOCKS Proxy, Not An HTTP Proxy</title>"),
            std::string::npos);
  EXPECT_NE(o.replies.find("use the HTTPTunnelPort\nconfiguration option"), std::string::npos);
  EXPECT_EQ(o.replies.find('\0'), o.replies.size() - 1);
  EXPECT_TRUE(logs.contains("Socks version 71 not recognized. (This port is not an HTTP proxy; "
                            "did you want to use HTTPTunnelPort?)"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "650 STATUS_CLIENT WARN SOCKS_UNKNOWN_PROTOCOL DATA=\"GET / HT\"\r\n");

  events.clear();
  EXPECT_EQ(feed({"\x06\x01\n"s}, 0), refused());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "650 STATUS_CLIENT WARN SOCKS_UNKNOWN_PROTOCOL DATA=\"\\006\\001\\n\"\r\n");
}

TEST_F(Socks, NoticesAndWarningsNameThePort)
{
  LogCapture logs(LOG_NOTICE);
  feed({socks4a(1, 8080, "example.test")}, TEST);
  EXPECT_TRUE(logs.contains("Your application (using socks4a to port 8080) instructed Zub to "
                            "take care of the DNS resolution itself if necessary. This is good."));
  feed({offer("\x00"s) + domain_request(1, "example.test", 8081)}, TEST);
  EXPECT_TRUE(logs.contains("(using socks5 to port 8081) instructed Zub"));
  feed({offer("\x00"s) + domain_request(1, "example.test", 8082)}, 0);
  EXPECT_FALSE(logs.contains("port 8082"));

  // The warning comes at most once per 5 seconds.
  update_approx_time(approx_time() + 10);
  events.clear();
  feed({socks4(1, 8083, "\x7f\0\0\x01"s, "")}, SAFE);
  EXPECT_TRUE(logs.contains("Your application (using socks4 to port 8083) is giving Zub only "
                            "an IP address."));
  EXPECT_TRUE(logs.contains(" Rejecting."));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "650 STATUS_CLIENT WARN DANGEROUS_SOCKS PROTOCOL=SOCKS4 ADDRESS=127.0.0.1:8083\r\n");

  // Without SafeSocks the controller still hears of it, the log does not.
  logs.clear();
  events.clear();
  feed({offer("\x00"s) + request(1, 1, "\x7f\0\0\x01"s, 8084)}, 0);
  EXPECT_FALSE(logs.contains("only an IP address"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "650 STATUS_CLIENT WARN DANGEROUS_SOCKS PROTOCOL=SOCKS5 ADDRESS=127.0.0.1:8084\r\n");
}

TEST_F(Socks, MalformedHostNamesAreScrubbedUnderSafeLogging)
{
  LogCapture logs(LOG_WARN);
  feed({offer("\x00"s) + domain_request(1, "secret place!", 80)}, 0);
  EXPECT_TRUE(logs.contains("Your application (using socks5 to port 80) gave Zub a malformed "
                            "hostname: \"secret place!\". Rejecting the connection."));
  options_.SafeLogging_ = SAFELOG_SCRUB_ALL;
  logs.clear();
  feed({socks4a(1, 81, "secret place!")}, 0);
  EXPECT_TRUE(logs.contains("(using socks4 to port 81) gave Zub a malformed hostname: "
                            "[scrubbed]."));
  EXPECT_FALSE(logs.contains("secret"));
}

TEST_F(Socks, NewCredentialsReplaceOldOnes)
{
  socks_request_t *req = socks_request_new();
  buf_t *buf = buf_new();
  const std::string msgs = offer("\x02"s) + userpass("first", "one");
  buf_add(buf, msgs.data(), msgs.size());
  EXPECT_EQ(fetch_from_buf_socks(buf, req, 0, 0), 0);
  EXPECT_EQ(std::string(req->reply, req->replylen), "\x05\x02\x01\x00"s);
  EXPECT_EQ(std::string(req->username, req->usernamelen), "first");
  // Once credentials are in, a message starting with 1 is no
  // sub-negotiation any more.
  req->replylen = 0;
  const std::string again = userpass("second", "two");
  buf_add(buf, again.data(), again.size());
  EXPECT_EQ(fetch_from_buf_socks(buf, req, 0, 0), -1);
  socks_request_free(req);

  req = socks_request_new();
  for (const char *user : {"abcdef", "xyz"}) {
    const std::string msg = socks4(1, 80, "\x0a\x01\x02\x03", user);
    buf_add(buf, msg.data(), msg.size());
    EXPECT_EQ(fetch_from_buf_socks(buf, req, 0, 0), 1);
  }
  EXPECT_EQ(std::string(req->username, req->usernamelen), "xyz");
  socks_request_free(req);
  buf_free(buf);
}

TEST(SocksError, RepliesAreTenBytesAfterThoseWaiting)
{
  socks_request_t *req = socks_request_new();
  socks_request_set_socks5_error(req, SOCKS5_TTL_EXPIRED);
  EXPECT_EQ(std::string(req->reply, req->replylen), error_reply(6));
  socks_request_set_socks5_error(req, SOCKS5_HOST_UNREACHABLE);
  EXPECT_EQ(std::string(req->reply, req->replylen), error_reply(6) + error_reply(4));
  socks_request_free(req);
}

}  // namespace

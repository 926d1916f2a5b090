// Bridge and transport lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "core/mainloop/connection_proxy.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/net/address.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

struct BridgeDeleter {
  void operator()(bridge_line_t *b) const { bridge_line_free_(b); }
};
using bridge_ptr = std::unique_ptr<bridge_line_t, BridgeDeleter>;

std::string args_of(const bridge_line_t *b)
{
  if (!b->socks_args)
    return "(none)";
  char *s = smartlist_join_strings(b->socks_args, "|", 0, nullptr);
  std::string r = s;
  zub_free(s);
  return r;
}

std::string hex_digest(const bridge_line_t *b)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (int i = 0; i < DIGEST_LEN; ++i) {
    r += hex[uint8_t(b->digest[i]) >> 4];
    r += hex[uint8_t(b->digest[i]) & 15];
  }
  return r;
}

const std::string kFp = "4352E58420E68F5E40BF7C74FADDCCD9D1349413";
const std::string kZero(40, '0');

TEST(BridgeLine, GoodLines)
{
  struct {
    std::string line;
    const char *addrport;
    const char *transport;
    std::string digest;
    const char *args;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:443", nullptr, kZero, "(none)"},
      {"192.0.2.1:9001 " + kFp, "192.0.2.1:9001", nullptr, kFp, "(none)"},
      {"[2001:db8::1]:80", "[2001:db8::1]:80", nullptr, kZero, "(none)"},
      // Groups of four, as fingerprints are often written.
      {"192.0.2.1 4352 E584 20E6 8F5E 40BF 7C74 FADD CCD9 D134 9413", "192.0.2.1:443", nullptr,
       kFp, "(none)"},
      {"trans4 192.0.2.1:443 cert=abc", "192.0.2.1:443", "trans4", kZero, "cert=abc"},
      {"trans4 192.0.2.1:443 " + kFp + " cert=abc iat-mode=0", "192.0.2.1:443", "trans4", kFp,
       "cert=abc|iat-mode=0"},
      {"_t 192.0.2.1", "192.0.2.1:443", "_t", kZero, "(none)"},
      {"  trans4\t192.0.2.1  ", "192.0.2.1:443", "trans4", kZero, "(none)"},
  };
  for (const auto &c : cases) {
    bridge_ptr b(parse_bridge_line(c.line.c_str()));
    ASSERT_TRUE(b) << c.line;
    EXPECT_STREQ(fmt_addrport(&b->addr, b->port), c.addrport) << c.line;
    if (c.transport)
      EXPECT_STREQ(b->transport_name, c.transport) << c.line;
    else
      EXPECT_EQ(b->transport_name, nullptr) << c.line;
    EXPECT_EQ(hex_digest(b.get()), c.digest) << c.line;
    EXPECT_EQ(args_of(b.get()), c.args) << c.line;
  }
}

TEST(BridgeLine, BadLines)
{
  struct {
    std::string line;
    const char *warning;
  } cases[] = {
      {"", "Too few arguments to Bridge line."},
      {"   ", "Too few arguments to Bridge line."},
      {"trans4", "Too few items to Bridge line."},
      {"192.0.2.1:99999", "Error parsing Bridge address '192.0.2.1:99999'"},
      {"trans4 not_an_address", "Error parsing Bridge address 'not_an_address'"},
      {"192.0.2.1 " + kFp.substr(0, 39), "Key digest for Bridge is wrong length."},
      {"192.0.2.1 " + kFp + "0", "Key digest for Bridge is wrong length."},
      {"192.0.2.1 " + std::string(40, 'x'), "Unable to decode Bridge key digest."},
      {"trans4 192.0.2.1 " + kFp + " notkv", "'notkv' is not a k=v item."},
      {"trans4 192.0.2.1 cert=abc =v", "'=v' is not a k=v item."},
  };
  for (const auto &c : cases) {
    LogCapture log;
    bridge_ptr b(parse_bridge_line(c.line.c_str()));
    EXPECT_FALSE(b) << c.line;
    EXPECT_TRUE(log.contains(c.warning)) << c.line;
  }
}

TEST(BridgeLine, SocksArgumentsAtMost510Bytes)
{
  // "a=" plus 508 bytes joins to 510; one more byte is too many.
  const std::string ok = "trans4 192.0.2.1 a=" + std::string(508, 'x');
  bridge_ptr b(parse_bridge_line(ok.c_str()));
  EXPECT_TRUE(b);
  LogCapture log;
  const std::string bad = "trans4 192.0.2.1 a=" + std::string(509, 'x');
  bridge_ptr b2(parse_bridge_line(bad.c_str()));
  EXPECT_FALSE(b2);
  EXPECT_TRUE(log.contains("SOCKS arguments can't be more than 510 bytes (511)."));
  // Escaping counts: each ';' becomes two bytes in the joined form.
  log.clear();
  const std::string escaped = "trans4 192.0.2.1 a=" + std::string(254, ';') + " b=" +
                              std::string(1, 'x');
  bridge_ptr b3(parse_bridge_line(escaped.c_str()));
  EXPECT_FALSE(b3);
  EXPECT_TRUE(log.contains("(514)"));
}

TEST(SocksArgs, StringifyEscapes)
{
  smartlist_t *sl = smartlist_new();
  EXPECT_EQ(pt_stringify_socks_args(sl), nullptr);
  smartlist_add_strdup(sl, "a=b;c");
  smartlist_add_strdup(sl, "d=e\\f");
  char *s = pt_stringify_socks_args(sl);
  EXPECT_STREQ(s, "a=b\\;c;d=e\\\\f");
  zub_free(s);
  SMARTLIST_FOREACH(sl, char *, x, zub_free(x));
  smartlist_free(sl);
}

TEST(TransportLine, Checks)
{
  options_ptr plain = options_from("");
  options_ptr sandbox = options_from("Sandbox 1");
  options_ptr noexec = options_from("NoExec 1");
  options_ptr socks = options_from("Socks5Proxy 127.0.0.1:1080");
  struct {
    const or_options_t *options;
    const char *line;
    int server;
    int result;
    const char *warning;
  } cases[] = {
      {plain.get(), "trans4 socks5", 0, -1, "Too few arguments on ClientTransportPlugin line."},
      {plain.get(), "trans4 proxy", 1, -1, "Too few arguments on ServerTransportPlugin line."},
      {plain.get(), "trans-4 socks5 127.0.0.1:1080", 0, -1,
       "Transport name is not a C identifier (trans-4)."},
      {plain.get(), "a,,b-c socks5 127.0.0.1:1080", 0, -1,
       "Transport name is not a C identifier (b-c)."},
      {plain.get(), "trans4 exec /bin/x --arg", 0, 0, nullptr},
      {plain.get(), "a,b exec /bin/x", 1, 0, nullptr},
      {plain.get(), "a, b exec /bin/x", 1, -1, "Strange ServerTransportPlugin type 'b'"},
      {sandbox.get(), "trans4 exec /bin/x", 0, -1,
       "Managed proxies are not compatible with Sandbox mode.(ClientTransportPlugin line was "
       "\"trans4 exec /bin/x\")"},
      {noexec.get(), "trans4 exec /bin/x", 1, 0,
       "Managed proxies are not compatible with NoExec mode; ignoring.(ServerTransportPlugin "
       "line was \"trans4 exec /bin/x\")"},
      // "exec" is exact.
      {plain.get(), "trans4 EXEC /bin/x", 0, -1, "Strange ClientTransportPlugin type 'EXEC'"},
      {plain.get(), "trans4 socks5 127.0.0.1:1080", 0, 0, nullptr},
      {plain.get(), "trans4 socks4 127.0.0.1:1080", 0, 0, nullptr},
      {plain.get(), "trans4 socks5 127.0.0.1", 0, -1, "Transport address '127.0.0.1' has no port."},
      {plain.get(), "trans4 socks5 127.0.0.1:x", 0, -1,
       "Error parsing transport address '127.0.0.1:x'"},
      {plain.get(), "a,b socks5 127.0.0.1:1080", 0, -1,
       "You can't have an external proxy with more than one transport."},
      {socks.get(), "trans4 socks5 127.0.0.1:1080", 0, -1,
       "You have configured an external proxy with another proxy type. "
       "(Socks4Proxy|Socks5Proxy|HTTPSProxy)"},
      // The proxy options only matter to clients.
      {socks.get(), "trans4 proxy 127.0.0.1:1080", 1, 0, nullptr},
      {plain.get(), "trans4 socks5 127.0.0.1:1080", 1, -1,
       "Strange ServerTransportPlugin type 'socks5'"},
      {plain.get(), "trans4 proxy 127.0.0.1:1080", 0, -1,
       "Strange ClientTransportPlugin type 'proxy'"},
      {plain.get(), "trans4 proxy 127.0.0.1:1080", 1, 0, nullptr},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(parse_transport_line(c.options, c.line, 1, c.server), c.result) << c.line;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.line;
    }
  }
}

TEST(TransportLine, StoringRegistersTransportsAndProxies)
{
  // No transport or proxy registered by earlier cases (or earlier rounds).
  pt_free_all();
  options_ptr plain = options_from("");
  zub_addr_t addr;
  ASSERT_EQ(zub_addr_parse(&addr, "192.0.2.7"), AF_INET);

  EXPECT_EQ(parse_transport_line(plain.get(), "trans4 socks5 127.0.0.1:1080", 1, 0), 0);
  EXPECT_EQ(transport_get_by_name("trans4"), nullptr);
  EXPECT_EQ(parse_transport_line(plain.get(), "trans4 socks5 127.0.0.1:1080", 0, 0), 0);
  const transport_t *t = transport_get_by_name("trans4");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->socks_version, PROXY_TYPE_SOCKS5);
  EXPECT_STREQ(fmt_addrport(&t->addr, t->port), "127.0.0.1:1080");

  // A client proxy no bridge needs is not launched.
  const int before = pt_n_kickstarted_proxies();
  LogCapture log;
  EXPECT_EQ(parse_transport_line(plain.get(), "obfs9 exec /bin/x", 0, 0), 0);
  EXPECT_EQ(pt_n_kickstarted_proxies(), before);
  EXPECT_TRUE(log.contains("Pluggable transport proxy (obfs9 exec /bin/x) does not provide any "
                           "needed transports and will not be launched."));
  bridge_line_t *b = parse_bridge_line("obfs9 192.0.2.7:443 cert=x");
  ASSERT_TRUE(b);
  bridge_add_from_config(b);
  EXPECT_EQ(parse_transport_line(plain.get(), "obfs9 exec /bin/x", 0, 0), 0);
  EXPECT_EQ(pt_n_kickstarted_proxies(), before + 1);
  EXPECT_EQ(parse_transport_line(plain.get(), "srv exec /bin/y a b", 0, 1), 0);
  EXPECT_EQ(pt_n_kickstarted_proxies(), before + 2);

  // The bridge names obfs9, which has no external transport.
  const transport_t *found = nullptr;
  EXPECT_EQ(get_transport_by_bridge_addrport(&addr, 443, &found), -1);
  char *args = pt_get_socks_args_for_proxy_addrport(&addr, 443);
  EXPECT_STREQ(args, "cert=x");
  zub_free(args);

  mark_bridge_list();
  sweep_bridge_list();
  mark_transport_list();
  sweep_transport_list();
  EXPECT_EQ(transport_get_by_name("trans4"), nullptr);
  EXPECT_EQ(get_socks_args_by_bridge_addrport(&addr, 443), nullptr);
  pt_free_all();
}

TEST(ServerTransportListenAddr, Lines)
{
  struct {
    const char *line;
    const char *transport;
    const char *result;
    const char *warning;
  } cases[] = {
      {"trans4 127.0.0.1:5000", "trans4", "127.0.0.1:5000", nullptr},
      {"trans4 127.0.0.1:5000", nullptr, "127.0.0.1:5000", nullptr},
      {"trans4 [::1]:5000", "trans4", "[::1]:5000", nullptr},
      {"trans4 127.0.0.1:5000", "Trans4", nullptr, nullptr},
      {"trans4", "trans4", nullptr, "Too few arguments on ServerTransportListenAddr line."},
      {"trans4 127.0.0.1", "trans4", nullptr,
       "Error parsing ServerTransportListenAddr address '127.0.0.1'"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    char *r = get_bindaddr_from_transport_listen_line(c.line, c.transport);
    if (c.result)
      EXPECT_STREQ(r, c.result) << c.line;
    else
      EXPECT_EQ(r, nullptr) << c.line;
    zub_free(r);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.line;
    }
  }
}

TEST(ServerTransportOptions, Lines)
{
  struct {
    const char *line;
    const char *transport;
    const char *result;
    const char *warning;
  } cases[] = {
      {"trans4 a=b c=", "trans4", "a=b|c=", nullptr},
      {"trans4 a=b", nullptr, "a=b", nullptr},
      {"trans4 a=b", "other", nullptr, nullptr},
      {"trans4", "trans4", nullptr, "Too few arguments on ServerTransportOptions line."},
      {"trans4 a=b junk", "trans4", nullptr, "\"junk\" is not a k=v value."},
  };
  for (const auto &c : cases) {
    LogCapture log;
    smartlist_t *r = get_options_from_transport_options_line(c.line, c.transport);
    if (c.result) {
      ASSERT_TRUE(r) << c.line;
      char *s = smartlist_join_strings(r, "|", 0, nullptr);
      EXPECT_STREQ(s, c.result) << c.line;
      zub_free(s);
      SMARTLIST_FOREACH(r, char *, x, zub_free(x));
      smartlist_free(r);
    } else {
      EXPECT_EQ(r, nullptr) << c.line;
    }
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.line;
    }
  }
}

}  // namespace

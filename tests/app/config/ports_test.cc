// Port lines: one table of lines against their records or messages, the
// non-local scans, cross-port checks and the queries over configured ports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

std::string warnings(const LogCapture &log)
{
  std::string out;
  for (const auto &m : log.messages())
    if (m.severity <= LOG_NOTICE)
      out += m.msg.substr(0, m.msg.find_last_not_of('\n') + 1) + "\n";
  return out;
}

// The records of the configured ports, described compactly.
std::string describe(smartlist_t *ports)
{
  std::string out;
  SMARTLIST_FOREACH_BEGIN (ports, const port_cfg_t *, p) {
    char buf[256];
    const entry_port_cfg_t &e = p->entry_cfg;
    if (p->is_unix_addr)
      snprintf(buf, sizeof(buf), "t%d unix:%s gw%d ww%d rx%d", p->type, p->unix_addr,
               p->is_group_writable, p->is_world_writable, p->relax_dirmode_check);
    else if (p->port == CFG_AUTO_PORT)
      snprintf(buf, sizeof(buf), "t%d %s:auto", p->type, fmt_addr_impl(&p->addr, 1));
    else
      snprintf(buf, sizeof(buf), "t%d %s", p->type,
               fmt_addrport(&p->addr, static_cast<uint16_t>(p->port)));
    out += buf;
    snprintf(buf, sizeof(buf), " iso%02x sg%d", e.isolation_flags, e.session_group);
    out += buf;
    struct {
      bool on;
      const char *name;
    } const bits[] = {{!e.ipv4_traffic, "no4"},
                      {!e.ipv6_traffic, "no6"},
                      {!!e.prefer_ipv6, "pref6"},
                      {!e.dns_request, "nodns"},
                      {!e.onion_traffic, "noonion"},
                      {!!e.cache_ipv4_answers, "c4"},
                      {!!e.cache_ipv6_answers, "c6"},
                      {!!e.use_cached_ipv4_answers, "u4"},
                      {!!e.use_cached_ipv6_answers, "u6"},
                      {!e.prefer_ipv6_virtaddr, "noauto6"},
                      {!!e.socks_prefer_no_auth, "noauth"},
                      {!!e.socks_iso_keep_alive, "keepalive"},
                      {!!p->server_cfg.no_advertise, "noadv"},
                      {!!p->server_cfg.no_listen, "nolisten"},
                      {!!p->server_cfg.bind_ipv4_only, "v4only"},
                      {!!p->server_cfg.bind_ipv6_only, "v6only"}};
    for (const auto &b : bits)
      if (b.on)
        out += std::string(" ") + b.name;
    out += ";";
  }
  SMARTLIST_FOREACH_END(p);
  return out;
}

struct PortCase {
  const char *config;
  int result;
  const char *msg;       // failure message of parse_ports, or ""
  const char *records;   // on success
  const char *warnings;  // every warning and notice, in order
};

const char socks_default[] = "t6 127.0.0.1:9050 iso74 sg-1;";

const PortCase port_cases[] = {
    {"", 0, "", socks_default, ""},
    {"SocksPort 0", 0, "", "", ""},
    {"SocksPort 0\nSocksPort 0", 0, "", "", ""},
    {"SocksPort 9050\nSocksPort 0", -1, "Invalid SocksPort configuration", "",
     "You specified a nonzero SocksPort along with 'SocksPort 0' in the same configuration. Did "
     "you mean to disable SocksPort or not?\n"},
    {"SocksPort auto", 0, "", "t6 127.0.0.1:auto iso74 sg-1;", ""},
    {"SocksPort [::1]:auto", 0, "", "t6 [::1]:auto iso74 sg-1;", ""},
    {"SocksPort 1.2.3.4:9999:auto", -1, "Invalid SocksPort configuration", "",
     "Invalid address '\"1.2.3.4:9999\"' for SocksPort\n"},
    {"SocksPort 127.0.0.1", -1, "Invalid SocksPort configuration", "",
     "SocksPort line has address but no port\n"},
    {"SocksPort nowhere..:1", -1, "Invalid SocksPort configuration", "",
     "Couldn't parse address \"nowhere..:1\" for SocksPort\n"},
    {"SocksPort 65536", -1, "Invalid SocksPort configuration", "",
     "SocksPort line has address but no port\n"},
    {"SocksPort unix:/tmp/s", 0, "", "t6 unix:/tmp/s gw0 ww0 rx0 iso64 sg-1;", ""},
    {"UnixSocksGroupWritable 1\nSocksPort unix:/tmp/s", 0, "",
     "t6 unix:/tmp/s gw1 ww0 rx0 iso64 sg-1;", ""},
    {"UnixSocksGroupWritable 1\nSocksPort unix:/tmp/s NoGroupWritable WorldWritable "
     "RelaxDirModeCheck",
     0, "", "t6 unix:/tmp/s gw0 ww1 rx1 iso64 sg-1;", ""},
    {"SocksPort unix:/tmp/s IsolateClientAddr", 0, "", "t6 unix:/tmp/s gw0 ww0 rx0 iso64 sg-1;",
     ""},
    {"SocksPort \"unix:\\\"/tmp/a b\\\" IsolateDestPort\"", 0, "",
     "t6 unix:/tmp/a b gw0 ww0 rx0 iso65 sg-1;", ""},
    {"SocksPort \"unix:\\\"/tmp/a\\\\0b\\\"\"", -1, "Invalid SocksPort configuration", "",
     "Invalid SocksPort line with unparsable address\n"},
    {"DNSPort unix:/tmp/s", -1, "Invalid DNSPort configuration", "",
     "DNSPort does not support unix sockets\n"},
    {"SocksPort \" \"", -1, "Invalid SocksPort configuration", "",
     "Invalid SocksPort line with no address\n"},
    {"SocksPort 9050 SessionGroup=3", 0, "", "t6 127.0.0.1:9050 iso74 sg3;", ""},
    {"SocksPort 9050 SessionGroup=3 SessionGroup=4", -1, "Invalid SocksPort configuration", "",
     "Multiple SessionGroup options on SocksPort\n"},
    {"SocksPort 9050 SessionGroup=x", -1, "Invalid SocksPort configuration", "",
     "Invalid SocksPort option '\"SessionGroup=x\"'\n"},
    {"ControlPort 9051 SessionGroup=3", -1, "Invalid ControlPort configuration", "",
     "Invalid ControlPort option '\"SessionGroup=3\"'\n"},
    {"ControlPort 9051 IsolateDestPort\nSocksPort 0", 0, "", "t11 127.0.0.1:9051 iso74 sg-1;",
     "Unrecognized ControlPort option '\"IsolateDestPort\"'\n"},
    {"SocksPort 9050 NoIsolateSOCKSAuth", 0, "", "t6 127.0.0.1:9050 iso70 sg-1 noauth;", ""},
    {"SocksPort 9050 PreferSOCKSNoAuth", 0, "", "t6 127.0.0.1:9050 iso74 sg-1 noauth;", ""},
    {"SocksPort 9050 NoIsolateSOCKSAuth KeepAliveIsolateSOCKSAuth", -1,
     "Invalid SocksPort configuration", "",
     "You have a SocksPort entry with both NoIsolateSOCKSAuth and KeepAliveIsolateSOCKSAuth "
     "set.\n"},
    {"SocksPort 9050 KeepAliveIsolateSOCKSAuth", 0, "",
     "t6 127.0.0.1:9050 iso74 sg-1 keepalive;", ""},
    {"SocksPort 9050 IsolateDestPorts isolatedestaddr", 0, "", "t6 127.0.0.1:9050 iso77 sg-1;",
     ""},
    {"SocksPort 9050 IsolateNothing", 0, "", socks_default,
     "Unrecognized SocksPort option '\"IsolateNothing\"'\n"},
    {"SocksPort 9050 NoIsolateNothing", 0, "", socks_default,
     "Unrecognized SocksPort option '\"NoIsolateNothing\"'\n"},
    {"SocksPort 9050 GroupWritable", -1, "Invalid SocksPort configuration", "",
     "You have a SocksPort entry with GroupWritable, WorldWritable, or RelaxDirModeCheck, but "
     "it is not a unix socket.\n"},
    {"DNSPort 53 NoDNSRequest", -1, "Invalid DNSPort configuration", "",
     "You have a DNSPort entry with DNS disabled; that won't work.\n"},
    {"SocksPort 9050 OnionTrafficOnly", 0, "", "t6 127.0.0.1:9050 iso74 sg-1 no4 no6 nodns;",
     ""},
    {"SocksPort 9050 NoOnionTrafficOnly", 0, "", socks_default,
     "Unsupported SocksPort option 'NoOnionTrafficOnly'. Use DNSRequest, IPv4Traffic, and/or "
     "IPv6Traffic instead.\n"},
    {"SocksPort 9050 NoIPv4Traffic NoIPv6Traffic", -1, "Invalid SocksPort configuration", "",
     "You have a SocksPort entry with DNSRequest enabled, but IPv4 and IPv6 disabled; DNS-based "
     "sites won't work.\n"},
    {"SocksPort 9050 NoIPv4Traffic NoIPv6Traffic NoDNSRequest NoOnionTraffic", -1,
     "Invalid SocksPort configuration", "",
     "You have a SocksPort entry with all of IPv4 and IPv6 and .onion disabled; that won't "
     "work.\n"},
    {"SocksPort 9050 PreferIPv6 NoPreferIPv6Automap", 0, "",
     "t6 127.0.0.1:9050 iso74 sg-1 pref6 noauto6;", ""},
    {"TransPort 9040 OnionTrafficOnly", 0, "",
     "t6 127.0.0.1:9050 iso74 sg-1;t13 127.0.0.1:9040 iso74 sg-1;",
     "Unrecognized TransPort option '\"OnionTrafficOnly\"'\n"},
    {"SocksPort 9050 CacheDNS UseIPv4Cache", 0, "", "t6 127.0.0.1:9050 iso74 sg-1 c4 c6 u4;",
     "The CacheDNS option is deprecated, and will most likely be removed in a future version of "
     "Zub. Client-side DNS cacheing enables a wide variety of route-capture attacks. If a single "
     "bad exit node lies to you about an IP address, cacheing that address would make you visit "
     "an address of the attacker's choice every time you connected to your destination. (If you "
     "think this is a mistake, please let us know!)\n"
     "The UseIPv4Cache option is deprecated, and will most likely be removed in a future "
     "version of Zub. Client-side DNS cacheing enables a wide variety of route-capture attacks. "
     "If a single bad exit node lies to you about an IP address, cacheing that address would "
     "make you visit an address of the attacker's choice every time you connected to your "
     "destination. (If you think this is a mistake, please let us know!)\n"},
    {"SocksPort 9050 CacheDNS NoCacheIPv4DNS", 0, "", "t6 127.0.0.1:9050 iso74 sg-1 c6;",
     nullptr},
    {"SocksPort 0\nORPort 9001 NoListen NoAdvertise", -1, "Invalid ORPort configuration", "",
     "Tried to set both NoListen and NoAdvertise on ORPort line '\"9001 NoListen "
     "NoAdvertise\"'\n"},
    {"SocksPort 0\nORPort 9001 IPv4Only IPv6Only", -1, "Invalid ORPort configuration", "",
     "Tried to set both IPv4Only and IPv6Only on ORPort line '\"9001 IPv4Only IPv6Only\"'\n"},
    {"SocksPort 0\nORPort [::]:9001 IPv4Only", -1, "Invalid ORPort configuration", "",
     "Could not interpret ORPort address as IPv6\n"},
    {"SocksPort 0\nORPort 9001 IPv6Only", -1, "Invalid ORPort configuration", "",
     "Could not interpret ORPort address as IPv4\n"},
    {"SocksPort 0\nORPort 9001 Frobnicate", 0, "", "t3 0.0.0.0:9001 iso74 sg-1;",
     "Unrecognized ORPort option '\"Frobnicate\"'\n"},
    {"SocksPort 0\nORPort 9001 NoListen\nORPort 127.0.0.1:9002 NoAdvertise", 0, "",
     "t3 0.0.0.0:9001 iso74 sg-1 nolisten;t3 127.0.0.1:9002 iso74 sg-1 noadv;", ""},
    {"SocksPort 0\nORPort 9001 NoListen", -1, "Misconfigured server ports", "",
     "We are advertising an ORPort, but not actually listening on one.\n"},
    {"SocksPort 0\nORPort 9001 NoAdvertise", -1, "Misconfigured server ports", "",
     "We are listening on an ORPort, but not advertising any ORPorts. This will keep us from "
     "building a router descriptor, and make us impossible to use.\n"},
    {"SocksPort 0\nBridgeRelay 1\nORPort 9001 NoAdvertise", -1, "Misconfigured server ports", "",
     "We are listening on an ORPort, but not advertising any ORPorts. This will keep us from "
     "building a bridge descriptor, and make us impossible to use.\n"},
    {"SocksPort 0\nORPort 9001\nDirPort 80\nDirPort 81", -1, "Misconfigured server ports", "",
     "Can't advertise more than one DirPort.\n"},
    {"SocksPort 0\nORPort 9001\nDirPort 80 NoListen", -1, "Misconfigured server ports", "",
     "We are advertising a DirPort, but not actually listening on one.\n"},
    {"SocksPort 0\nORPort [::1]:9001", -1, "Misconfigured server ports", "",
     "Configured public relay to listen only on an IPv6 address. Zub needs to listen on an IPv4 "
     "address too.\n"},
    {"SocksPort 0\nClientOnly 1\nORPort 9001 NoListen NoAdvertise\nDirPort x\nExtORPort y", 0,
     "", "", ""},
    {"SocksPort 0\nControlPort 0.0.0.0:9051", 0, "", "",
     "You have a ControlPort set to accept unauthenticated connections from a non-local "
     "address.  This means that programs not running on your computer can reconfigure your "
     "Zub, without even having to guess a password.  That's so bad that I'm closing your "
     "ControlPort for you.  If you need to control your Zub remotely, try enabling "
     "authentication and using a tool like stunnel or ssh to encrypt remote access.\n"},
    {"SocksPort 0\nControlSocket /tmp/c\nControlSocket 0", -1,
     "Invalid ControlSocket configuration", "",
     "You specified a nonzero ControlSocketPort along with 'ControlSocketPort 0' in the same "
     "configuration. Did you mean to disable ControlSocketPort or not?\n"},
    {"SocksPort 0\nControlSocket \"/tmp/c WorldWritable\"", 0, "",
     "t11 unix:/tmp/c gw0 ww1 rx0 iso64 sg-1;", ""},
};

class PortLines : public ::testing::TestWithParam<PortCase> {
 protected:
  void TearDown() override { ports_free_all(); }
};

TEST_P(PortLines, ParseAndStore)
{
  const PortCase &c = GetParam();
  options_ptr o = options_from(c.config);
  LogCapture log(LOG_NOTICE);
  char *msg = nullptr;
  int n = -1;
  int r = parse_ports(o.get(), 0, &msg, &n, nullptr);
  EXPECT_EQ(r, c.result) << c.config;
  EXPECT_EQ(std::string(msg ? msg : ""), c.msg) << c.config;
  zub_free(msg);
  if (c.warnings) {
    EXPECT_EQ(warnings(log), c.warnings) << c.config;
  }
  if (r == 0 && c.records) {
    EXPECT_EQ(describe(get_configured_ports()), c.records) << c.config;
    EXPECT_EQ(n, smartlist_len(get_configured_ports()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PortLines, ::testing::ValuesIn(port_cases));

TEST(PortLinesExtra, CheckOnlyStoresNothingAndKeepsPreviousList)
{
  options_ptr stored = options_from("SocksPort 9999");
  char *msg = nullptr;
  ASSERT_EQ(parse_ports(stored.get(), 0, &msg, nullptr, nullptr), 0);
  options_ptr candidate = options_from("SocksPort 1.2.3.4:80\nSocksPort 8000\nTransPort 9040");
  LogCapture log(LOG_NOTICE);
  int n = 0;
  ASSERT_EQ(parse_ports(candidate.get(), 1, &msg, &n, nullptr), 0);
  EXPECT_EQ(n, 3);
  // Check-only mode leaves SOCKS ports unwarned: the stored pass warns.
  EXPECT_FALSE(log.contains("public address")) << warnings(log);
  EXPECT_EQ(describe(get_configured_ports()), "t6 127.0.0.1:9999 iso74 sg-1;");
  EXPECT_TRUE(candidate->SocksPort_set && candidate->TransPort_set && !candidate->ORPort_set);
  // A failing candidate leaves the stored list too.
  options_ptr bad = options_from("SocksPort 9050 SessionGroup=1 SessionGroup=2");
  ASSERT_EQ(parse_ports(bad.get(), 0, &msg, nullptr, nullptr), -1);
  zub_free(msg);
  EXPECT_EQ(describe(get_configured_ports()), "t6 127.0.0.1:9999 iso74 sg-1;");
  ports_free_all();
}

TEST(PortLinesExtra, NonLocalScansByKind)
{
  struct {
    const char *config;
    const char *warnings;
  } const cases[] = {
      // Both unauthenticated non-local control ports go, the second after
      // taking the first one's slot; one warning.
      {"SocksPort 0\nControlPort 0.0.0.0:9051\nControlPort 10.0.0.1:9052\nControlPort 9053",
       "closing"},
      // A warning about the control port does not stop the check of the
      // extended-OR port.
      {"SocksPort 0\nCookieAuthentication 1\nControlPort 0.0.0.0:9051\nORPort 9001\n"
       "ExtORPort 8.8.8.8:9000",
       "pretty bad|public address '8.8.8.8:9000' for ExtORPort"},
      // An internal non-loopback extended-OR address is warned about too.
      {"SocksPort 0\nORPort 9001\nExtORPort 10.0.0.1:9000",
       "public address '10.0.0.1:9000' for ExtORPort"},
      {"SocksPort 8.8.8.8:9050\nSocksPort 192.168.1.1:9051",
       "public address '8.8.8.8:9050' for SocksPort|non-loopback address '192.168.1.1:9051' for "
       "SocksPort"},
      {"SocksPort 127.0.0.2:9050\nExtORPort 127.0.0.1:9000\nORPort 9001", ""},
  };
  for (const auto &c : cases) {
    options_ptr o = options_from(c.config);
    LogCapture log(LOG_NOTICE);
    char *msg = nullptr;
    ASSERT_EQ(parse_ports(o.get(), 0, &msg, nullptr, nullptr), 0) << c.config << msg;
    std::string want = c.warnings;
    std::vector<std::string> parts;
    size_t start = 0;
    while (!want.empty() && start <= want.size()) {
      size_t bar = want.find('|', start);
      parts.push_back(want.substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos)
        break;
      start = bar + 1;
    }
    EXPECT_EQ(static_cast<int>(log.messages().size()), static_cast<int>(parts.size()))
        << c.config << "\n" << warnings(log);
    for (const auto &p : parts)
      EXPECT_EQ(log.count(p), 1) << c.config << ": " << p;
    if (std::string(c.config).find("9053") != std::string::npos) {
      EXPECT_EQ(describe(get_configured_ports()), "t11 127.0.0.1:9053 iso74 sg-1;");
      EXPECT_TRUE(o->ControlPort_set);
    }
    ports_free_all();
  }
}

TEST(PortLinesExtra, Queries)
{
  options_ptr o = options_from(
      "SocksPort 0\nORPort 9001\nORPort [::1]:9002\nDirPort 127.0.0.1:9030\n"
      "ExtORPort 127.0.0.1:auto\nControlPort 9051");
  char *msg = nullptr;
  ASSERT_EQ(parse_ports(o.get(), 0, &msg, nullptr, nullptr), 0) << msg;
  EXPECT_EQ(get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET), 9001);
  EXPECT_EQ(get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET6), 9002);
  EXPECT_EQ(get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, 0), 0);
  EXPECT_EQ(get_first_advertised_port_by_type_af(CONN_TYPE_AP_LISTENER, AF_INET), 0);
  EXPECT_STREQ(fmt_addr_impl(get_first_advertised_addr_by_type_af(CONN_TYPE_OR_LISTENER,
                                                                  AF_INET6), 0),
               "::1");
  char *s = get_first_listener_addrport_string(CONN_TYPE_OR_LISTENER);
  EXPECT_STREQ(s, "127.0.0.1:9001");
  zub_free(s);
  s = get_first_listener_addrport_string(CONN_TYPE_CONTROL_LISTENER);
  EXPECT_STREQ(s, "127.0.0.1:9051");
  zub_free(s);
  EXPECT_EQ(get_first_listener_addrport_string(CONN_TYPE_AP_LISTENER), nullptr);

  zub_addr_t a;
  ASSERT_EQ(zub_addr_parse(&a, "1.2.3.4"), AF_INET);
  EXPECT_TRUE(port_exists_by_type_addr_port(CONN_TYPE_OR_LISTENER, &a, 9001, 1));
  EXPECT_FALSE(port_exists_by_type_addr_port(CONN_TYPE_OR_LISTENER, &a, 9001, 0));
  EXPECT_TRUE(port_exists_by_type_addr_port(CONN_TYPE_OR_LISTENER, &a, -1, 1));
  EXPECT_FALSE(port_exists_by_type_addr_port(CONN_TYPE_OR_LISTENER, &a, 9003, 1));
  EXPECT_FALSE(port_exists_by_type_addr_port(CONN_TYPE_OR_LISTENER, nullptr, 9001, 1));
  EXPECT_TRUE(port_exists_by_type_addr32h_port(CONN_TYPE_DIR_LISTENER, 0x7f000001, 9030, 0));
  EXPECT_FALSE(port_exists_by_type_addr32h_port(CONN_TYPE_DIR_LISTENER, 0x7f000002, 9030, 1));
  ports_free_all();
}

TEST(PortLinesExtra, ValidatePortsCsv)
{
  struct {
    std::vector<const char *> items;
    int result;
    const char *msg;
  } const cases[] = {
      {{"1", "80", "65535"}, 0, ""},
      {{"80", "0"}, -1, "Port '0' out of range in LongLivedPorts"},
      {{"65536"}, -1, "Port '65536' out of range in LongLivedPorts"},
      {{"8x"}, -1, "Port '8x' out of range in LongLivedPorts"},
  };
  for (const auto &c : cases) {
    smartlist_t *sl = smartlist_new();
    for (const char *i : c.items)
      smartlist_add(sl, const_cast<char *>(i));
    char *msg = nullptr;
    EXPECT_EQ(validate_ports_csv(sl, "LongLivedPorts", &msg), c.result);
    EXPECT_EQ(std::string(msg ? msg : ""), c.msg);
    zub_free(msg);
    smartlist_free(sl);
  }
  char *msg = nullptr;
  EXPECT_EQ(validate_ports_csv(nullptr, "X", &msg), 0);
}

// Two ports that would take one socket: only the first could bind, so the
// configuration is refused, naming both lines. Different transports,
// addresses or automatic ports do not clash.
TEST(PortLinesExtra, TwoListenersOnOneSocketAreRefused)
{
  struct {
    const char *config;
    const char *message;  // null: accepted
  } cases[] = {
      {"SocksPort 127.0.0.1:19050\nSocksPort 127.0.0.1:19050",
       "\"SocksPort 127.0.0.1:19050\" and \"SocksPort 127.0.0.1:19050\" would both listen on "
       "127.0.0.1:19050."},
      {"SocksPort 127.0.0.1:19050 IsolateDestAddr\nHTTPTunnelPort 19050",
       "\"SocksPort 127.0.0.1:19050 IsolateDestAddr\" and \"HTTPTunnelPort 19050\" would both "
       "listen on 127.0.0.1:19050."},
      {"HTTPTunnelPort 9050",
       "\"the default SocksPort 127.0.0.1:9050\" and \"HTTPTunnelPort 9050\" would both listen "
       "on 127.0.0.1:9050."},
      {"SocksPort unix:/tmp/zub-s\nControlSocket /tmp/zub-s",
       "\"SocksPort unix:/tmp/zub-s\" and \"ControlSocket /tmp/zub-s\" would both listen on "
       "/tmp/zub-s."},
      {"SocksPort 127.0.0.1:19050\nDNSPort 127.0.0.1:19050", nullptr},
      {"SocksPort 127.0.0.1:19050\nSocksPort 127.0.0.2:19050", nullptr},
      {"SocksPort 127.0.0.1:auto\nHTTPTunnelPort 127.0.0.1:auto", nullptr},
      {"SocksPort 0\nHTTPTunnelPort 9050", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    options_ptr o = options_from(c.config);
    for (int validate_only : {1, 0}) {
      char *msg = nullptr;
      const int r = parse_ports(o.get(), validate_only, &msg, nullptr, nullptr);
      if (c.message) {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(msg, c.message);
      } else {
        EXPECT_EQ(r, 0) << (msg ? msg : "");
      }
      zub_free(msg);
    }
  }
  ports_free_all();
}

}  // namespace

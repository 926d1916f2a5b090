// Reachable-address rules: what the IP-version options make of IPv4 and
// IPv6, the policies built from the Reachable*Addresses options and their
// warnings, the allow tests on addresses, consensus entries and nodes, and
// the choice between a relay's IPv4 and IPv6 addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/net/address.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

using policy_test::text;

// Installs options built from zubrc lines and the reachable policies made
// from them; puts the previous options back and frees the policies after.
class Reachable : public ::testing::Test {
 protected:
  void TearDown() override { reachable_addr_policies_free_all(); }
  int use(const std::string &zubrc)
  {
    or_options_t *o = options_.use(zubrc);
    // Listeners are counted when ports are parsed, which assigning skips.
    o->ORPort_set = ("\n" + zubrc).find("\nORPort ") != std::string::npos;
    return parse_reachable_addresses();
  }

  ScopedOptions options_;
};

zub_addr_t addr_of(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

std::string ap_text(const zub_addr_port_t &ap)
{
  if (zub_addr_is_null(&ap.addr))
    return ap.port ? "null:" + std::to_string(ap.port) : "none";
  return fmt_addrport(&ap.addr, ap.port);
}

TEST_F(Reachable, IpVersionOptions)
{
  const struct {
    const char *zubrc;
    int use_ipv6, prefer_or, prefer_dir, fascist_or, fascist_dir;
  } cases[] = {
      {"", 0, 0, 0, 0, 0},
      {"ClientUseIPv6 1", 1, 0, 0, 0, 0},
      // Bridges turn IPv6 on; the preference options still decide.
      {"UseBridges 1", 1, 0, 0, 0, 0},
      {"UseBridges 1\nClientPreferIPv6ORPort 1", 1, 1, 0, 0, 0},
      {"ClientPreferIPv6DirPort 1", 1, 0, 1, 0, 0},
      {"ClientPreferIPv6ORPort 0\nClientUseIPv6 1", 1, 0, 0, 0, 0},
      // Without IPv4 a client prefers IPv6 and counts as restricted.
      {"ClientUseIPv4 0", 1, 1, 1, 1, 1},
      {"ClientUseIPv4 0\nClientPreferIPv6ORPort 0", 1, 1, 1, 1, 1},
      // A relay keeps preferring IPv4.
      {"ClientUseIPv4 0\nORPort 9001", 1, 0, 0, 1, 1},
      {"ClientUseIPv6 1\nClientPreferIPv6ORPort 1\nORPort 9001", 1, 0, 0, 0, 0},
      {"ReachableORAddresses *:443", 0, 0, 0, 1, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(use(c.zubrc), 0) << c.zubrc;
    const or_options_t *o = get_options();
    EXPECT_EQ(fascist_firewall_use_ipv6(o), c.use_ipv6) << c.zubrc;
    EXPECT_EQ(fascist_firewall_prefer_ipv6_orport(o), c.prefer_or) << c.zubrc;
    EXPECT_EQ(fascist_firewall_prefer_ipv6_dirport(o), c.prefer_dir) << c.zubrc;
    EXPECT_EQ(firewall_is_fascist_or(), c.fascist_or) << c.zubrc;
    EXPECT_EQ(firewall_is_fascist_dir(), c.fascist_dir) << c.zubrc;
  }
}

TEST_F(Reachable, AddressAllowed)
{
  const struct {
    const char *zubrc;
    const char *addr;  // null: no address
    uint16_t port;
    firewall_connection_t kind;
    int pref_only, pref_ipv6;
    int allowed;
  } cases[] = {
      // Defaults: any IPv4 address with a port, no IPv6.
      {"", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 0, 0, 1},
      {"", "192.0.2.1", 80, FIREWALL_DIR_CONNECTION, 0, 0, 1},
      {"", "192.0.2.1", 0, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"", "0.0.0.0", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"", nullptr, 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 0, 1, 0},
      {"ClientUseIPv6 1", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 0, 0, 1},
      {"ClientUseIPv6 1", "[::]", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      // The preferred version only.
      {"ClientUseIPv6 1", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 1, 1, 0},
      {"ClientUseIPv6 1", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 1, 0, 1},
      {"ClientUseIPv6 1", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 0, 1, 1},
      {"ClientUseIPv6 1", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 1, 0, 0},
      {"ClientUseIPv6 1", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 1, 1, 1},
      // No IPv4 for a client; a relay uses it anyway, but not IPv6 unasked.
      {"ClientUseIPv4 0", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"ClientUseIPv4 0\nORPort 9001", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 1, 1, 1},
      {"ORPort 9001", "[2001:db8::1]", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      // The policy of the connection's kind decides.
      {"ReachableAddresses *:80,*:443", "192.0.2.1", 443, FIREWALL_OR_CONNECTION, 0, 0, 1},
      {"ReachableAddresses *:80,*:443", "192.0.2.1", 9001, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"ReachableORAddresses *:443\nReachableDirAddresses *:80", "192.0.2.1", 443,
       FIREWALL_DIR_CONNECTION, 0, 0, 0},
      {"ReachableORAddresses *:443\nReachableDirAddresses *:80", "192.0.2.1", 80,
       FIREWALL_DIR_CONNECTION, 0, 0, 1},
      {"ReachableAddresses 192.0.2.0/24:*", "192.0.2.7", 1, FIREWALL_OR_CONNECTION, 0, 0, 1},
      {"ReachableAddresses 192.0.2.0/24:*", "198.51.100.7", 1, FIREWALL_OR_CONNECTION, 0, 0, 0},
      {"ClientUseIPv6 1\nReachableAddresses *4:*", "[2001:db8::1]", 443,
       FIREWALL_OR_CONNECTION, 0, 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(use(c.zubrc), 0) << c.zubrc;
    zub_addr_t a;
    if (c.addr)
      a = addr_of(c.addr);
    const std::string what = std::string(c.zubrc) + " / " + (c.addr ? c.addr : "null") + ":" +
                             std::to_string(c.port);
    EXPECT_EQ(fascist_firewall_allows_address_addr(c.addr ? &a : nullptr, c.port, c.kind,
                                                   c.pref_only, c.pref_ipv6),
              c.allowed)
        << what;
    if (c.addr) {
      zub_addr_port_t ap{a, c.port};
      EXPECT_EQ(fascist_firewall_allows_address_ap(&ap, c.kind, c.pref_only, c.pref_ipv6),
                c.allowed)
          << what;
      if (zub_addr_family(&a) == AF_INET) {
        EXPECT_EQ(fascist_firewall_allows_address_ipv4h(zub_addr_to_ipv4h(&a), c.port, c.kind,
                                                        c.pref_only, c.pref_ipv6),
                  c.allowed)
            << what;
      }
    }
  }
}

TEST_F(Reachable, BadConnectionKindIsRefused)
{
  ASSERT_EQ(use(""), 0);
  LogCapture logs;
  zub_addr_t a = addr_of("192.0.2.1");
  EXPECT_EQ(fascist_firewall_allows_address_addr(&a, 9001, firewall_connection_t(2), 0, 0), 0);
  EXPECT_TRUE(logs.contains("Bad firewall_connection_t value 2."));
}

TEST_F(Reachable, PoliciesFromOptions)
{
  const struct {
    const char *zubrc;
    int result;
    const char *or_policy;
    const char *dir_policy;
    const char *logged;  // null: no warning
  } cases[] = {
      {"", 0, "(null)", "(null)", nullptr},
      {"ReachableAddresses *:80,*:443", 0,
       "accept *4:80; accept *6:80; accept *4:443; accept *6:443; reject *4:*; reject *6:*",
       "accept *4:80; accept *6:80; accept *4:443; accept *6:443; reject *4:*; reject *6:*",
       nullptr},
      // Entries without an action accept; whatever is not accepted is refused,
      // on both policies once any option is set.
      {"ReachableORAddresses 192.0.2.0/24:443", 0,
       "accept 192.0.2.0/24:443; reject *4:*; reject *6:*", "reject *4:*; reject *6:*", nullptr},
      {"ReachableAddresses *:80\nReachableDirAddresses *:8080", 0,
       "accept *4:80; accept *6:80; reject *4:*; reject *6:*",
       "accept *4:8080; accept *6:8080; reject *4:*; reject *6:*", nullptr},
      {"ReachableAddresses *:1\nReachableORAddresses *:2\nReachableDirAddresses *:3", 0,
       "accept *4:2; accept *6:2; reject *4:*; reject *6:*",
       "accept *4:3; accept *6:3; reject *4:*; reject *6:*",
       "Both ReachableDirAddresses and ReachableORAddresses are set. ReachableAddresses setting "
       "will be ignored."},
      {"ReachableAddresses reject *:*", 0, "reject *4:*; reject *6:*; reject *4:*; reject *6:*",
       "reject *4:*; reject *6:*; reject *4:*; reject *6:*",
       "Zub cannot connect to the Internet if ReachableAddresses, ReachableORAddresses, or "
       "ReachableDirAddresses reject all addresses. Please accept some addresses in these "
       "options."},
      {"ReachableORAddresses reject *4:*", 0, "reject *4:*; reject *4:*; reject *6:*",
       "reject *4:*; reject *6:*",
       "You have set ClientUseIPv4 1, but ReachableAddresses, ReachableORAddresses, or "
       "ReachableDirAddresses reject all IPv4 addresses. Zub will not connect using IPv4."},
      {"ClientUseIPv6 1\nReachableDirAddresses reject *6:*", 0, "reject *4:*; reject *6:*",
       "reject *6:*; reject *4:*; reject *6:*",
       "You have configured zub to use or prefer IPv6 (or UseBridges 1), but ReachableAddresses, "
       "ReachableORAddresses, or ReachableDirAddresses reject all IPv6 addresses. Zub will not "
       "connect using IPv6."},
      // Only a client is warned.
      {"ORPort 9001\nReachableAddresses reject *:*", 0,
       "reject *4:*; reject *6:*; reject *4:*; reject *6:*",
       "reject *4:*; reject *6:*; reject *4:*; reject *6:*", nullptr},
      // A bad entry leaves its policy empty (everything allowed) and nothing
      // is appended.
      {"ReachableAddresses *:80,bogus", -1, "(null)", "(null)",
       "Error parsing ReachableAddresses entry; ignoring."},
      {"ReachableORAddresses bogus\nReachableDirAddresses *:80", -1, "(null)",
       "accept *4:80; accept *6:80", "Error parsing ReachableORAddresses entry; ignoring."},
      {"ReachableDirAddresses bogus", -1, "(null)", "(null)",
       "Error parsing ReachableDirAddresses entry; ignoring."},
  };
  for (const auto &c : cases) {
    LogCapture logs(LOG_WARN);
    EXPECT_EQ(use(c.zubrc), c.result) << c.zubrc;
    EXPECT_EQ(text(reachable_addr_policy_get(FIREWALL_OR_CONNECTION)), c.or_policy) << c.zubrc;
    EXPECT_EQ(text(reachable_addr_policy_get(FIREWALL_DIR_CONNECTION)), c.dir_policy) << c.zubrc;
    int warnings = 0;
    for (const auto &m : logs.messages())
      warnings += m.severity == LOG_WARN;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.zubrc;
      // A bad entry is also reported by the line parser.
      if (c.result == 0) {
        EXPECT_EQ(warnings, 1) << c.zubrc;
      }
    } else {
      EXPECT_EQ(warnings, 0) << c.zubrc;
    }
  }
}

TEST_F(Reachable, FallbackToReachableAddressesIsLogged)
{
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(use("ReachableAddresses *:443"), 0);
  EXPECT_TRUE(logs.contains("Using ReachableAddresses as ReachableORAddresses."));
  EXPECT_TRUE(logs.contains("Using ReachableAddresses as ReachableDirAddresses"));
}

// A relay's documents with the addresses the tests give.
struct Relay {
  routerinfo_t ri{};
  routerstatus_t rs{};
  microdesc_t md{};
  node_t node{};

  // ipv6 may be null; the same addresses go into each document asked for.
  Relay(uint32_t v4h, uint16_t or_port, uint16_t dir_port, const char *ipv6, uint16_t v6_port,
        bool with_ri, bool with_rs)
  {
    ri.addr = rs.addr = v4h;
    ri.or_port = rs.or_port = or_port;
    ri.dir_port = rs.dir_port = dir_port;
    zub_addr_make_null(&ri.ipv6_addr, AF_INET6);
    zub_addr_make_null(&rs.ipv6_addr, AF_INET6);
    zub_addr_make_null(&md.ipv6_addr, AF_INET6);
    if (ipv6) {
      zub_addr_parse(&ri.ipv6_addr, ipv6);
      rs.ipv6_addr = ri.ipv6_addr;
      ri.ipv6_orport = rs.ipv6_orport = v6_port;
    }
    memset(rs.identity_digest, 0x5a, DIGEST_LEN);
    node.ri = with_ri ? &ri : nullptr;
    node.rs = with_rs ? &rs : nullptr;
    node.nodelist_idx = -1;
  }
};

constexpr uint32_t kV4 = 0xc0000201;  // 192.0.2.1

TEST_F(Reachable, ChooseAddress)
{
  const struct {
    const char *zubrc;
    firewall_connection_t kind;
    int pref_only;
    bool ipv6_preferred;  // the node's own preference
    const char *node_choice;
    const char *rs_choice;  // the entry, its node unknown to the node list
  } cases[] = {
      {"", FIREWALL_OR_CONNECTION, 0, false, "192.0.2.1:9001", "192.0.2.1:9001"},
      {"", FIREWALL_DIR_CONNECTION, 0, false, "192.0.2.1:80", "192.0.2.1:80"},
      {"ClientUseIPv6 1", FIREWALL_OR_CONNECTION, 0, false, "192.0.2.1:9001", "192.0.2.1:9001"},
      {"ClientUseIPv6 1", FIREWALL_OR_CONNECTION, 0, true, "[2001:db8::1]:9002",
       "192.0.2.1:9001"},
      {"ClientUseIPv6 1\nClientPreferIPv6ORPort 1", FIREWALL_OR_CONNECTION, 0, true,
       "[2001:db8::1]:9002", "[2001:db8::1]:9002"},
      // Directory connections to IPv6 use the IPv4 DirPort.
      {"ClientUseIPv6 1\nClientPreferIPv6DirPort 1", FIREWALL_DIR_CONNECTION, 0, false,
       "[2001:db8::1]:80", "[2001:db8::1]:80"},
      // The preferred version refused: the other one, unless insisted on.
      {"ClientUseIPv6 1\nClientPreferIPv6ORPort 1\nReachableAddresses *6:*", FIREWALL_OR_CONNECTION,
       0, true, "[2001:db8::1]:9002", "[2001:db8::1]:9002"},
      {"ClientUseIPv6 1\nClientPreferIPv6ORPort 1\nReachableAddresses *4:*", FIREWALL_OR_CONNECTION,
       0, true, "192.0.2.1:9001", "192.0.2.1:9001"},
      {"ClientUseIPv6 1\nClientPreferIPv6ORPort 1\nReachableAddresses *4:*", FIREWALL_OR_CONNECTION,
       1, true, "none", "none"},
      {"ReachableAddresses *:443", FIREWALL_OR_CONNECTION, 0, false, "none", "none"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(use(c.zubrc + std::string("\nUseMicrodescriptors 0")), 0) << c.zubrc;
    Relay r(kV4, 9001, 80, "[2001:db8::1]", 9002, true, true);
    r.node.ipv6_preferred = c.ipv6_preferred;
    zub_addr_port_t ap;
    fascist_firewall_choose_address_node(&r.node, c.kind, c.pref_only, &ap);
    EXPECT_EQ(ap_text(ap), c.node_choice) << c.zubrc;
    fascist_firewall_choose_address_rs(&r.rs, c.kind, c.pref_only, &ap);
    EXPECT_EQ(ap_text(ap), c.rs_choice) << c.zubrc;
    dir_server_t ds{};
    ds.fake_status = r.rs;
    fascist_firewall_choose_address_dir_server(&ds, c.kind, c.pref_only, &ap);
    EXPECT_EQ(ap_text(ap), c.rs_choice) << c.zubrc;
  }
}

TEST_F(Reachable, NullInputsChooseNothing)
{
  ASSERT_EQ(use(""), 0);
  zub_addr_port_t ap;
  fascist_firewall_choose_address_node(nullptr, FIREWALL_OR_CONNECTION, 0, &ap);
  EXPECT_EQ(ap_text(ap), "none");
  fascist_firewall_choose_address_rs(nullptr, FIREWALL_OR_CONNECTION, 0, &ap);
  EXPECT_EQ(ap_text(ap), "none");
  fascist_firewall_choose_address_dir_server(nullptr, FIREWALL_OR_CONNECTION, 0, &ap);
  EXPECT_EQ(ap_text(ap), "none");
  EXPECT_EQ(fascist_firewall_allows_node(nullptr, FIREWALL_OR_CONNECTION, 0), 0);
  EXPECT_EQ(fascist_firewall_allows_rs(nullptr, FIREWALL_OR_CONNECTION, 0), 0);
  EXPECT_EQ(fascist_firewall_allows_dir_server(nullptr, FIREWALL_OR_CONNECTION, 0), 0);
}

TEST_F(Reachable, AwaitingIpv6)
{
  // Circuits from microdescriptors and no consensus that lists IPv6: a node
  // known only by its IPv4 entry may have an IPv6 address still to come.
  ASSERT_EQ(use("ClientUseIPv6 1\nClientPreferIPv6ORPort 1\nUseMicrodescriptors 1"), 0);
  Relay r(kV4, 9001, 80, nullptr, 0, false, true);
  EXPECT_EQ(node_awaiting_ipv6(get_options(), &r.node), 1);
  {
    LogCapture logs;
    zub_addr_port_t ap;
    fascist_firewall_choose_address_node(&r.node, FIREWALL_OR_CONNECTION, 0, &ap);
    EXPECT_EQ(ap_text(ap), "none");
    EXPECT_TRUE(logs.contains("!(node_awaiting_ipv6(get_options(), node))"));
    // The entry alone (its node is not in the list) still has its address.
    fascist_firewall_choose_address_rs(&r.rs, FIREWALL_OR_CONNECTION, 0, &ap);
    EXPECT_EQ(ap_text(ap), "192.0.2.1:9001");
  }
  // Its microdescriptor, or an IPv6 address, ends the wait.
  r.node.md = &r.md;
  EXPECT_EQ(node_awaiting_ipv6(get_options(), &r.node), 0);
  r.node.md = nullptr;
  zub_addr_parse(&r.rs.ipv6_addr, "[2001:db8::1]");
  EXPECT_EQ(node_awaiting_ipv6(get_options(), &r.node), 0);
  ASSERT_EQ(use("ClientUseIPv6 1\nUseMicrodescriptors 0"), 0);
  Relay plain(kV4, 9001, 80, nullptr, 0, false, true);
  EXPECT_EQ(node_awaiting_ipv6(get_options(), &plain.node), 0);
  ASSERT_EQ(use("UseMicrodescriptors 1"), 0);
  EXPECT_EQ(node_awaiting_ipv6(get_options(), &plain.node), 0);
}

TEST_F(Reachable, NodeAllowed)
{
  const struct {
    const char *zubrc;
    bool with_ri, with_rs, md_ipv6;
    firewall_connection_t kind;
    int allowed;
  } cases[] = {
      {"ReachableAddresses *:9001", true, false, false, FIREWALL_OR_CONNECTION, 1},
      {"ReachableAddresses *:9001", false, true, false, FIREWALL_OR_CONNECTION, 1},
      {"ReachableAddresses *:9001", false, true, false, FIREWALL_DIR_CONNECTION, 0},
      {"ReachableAddresses *:80", false, true, false, FIREWALL_DIR_CONNECTION, 1},
      // Only the microdescriptor's IPv6 address fits, and only for OR.
      {"ClientUseIPv6 1\nReachableAddresses *6:*", false, true, false, FIREWALL_OR_CONNECTION, 0},
      {"ClientUseIPv6 1\nReachableAddresses *6:*", false, true, true, FIREWALL_OR_CONNECTION, 1},
      {"ClientUseIPv6 1\nReachableAddresses *6:*", false, true, true, FIREWALL_DIR_CONNECTION, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(use(c.zubrc), 0) << c.zubrc;
    Relay r(kV4, 9001, 80, nullptr, 0, c.with_ri, c.with_rs);
    if (c.md_ipv6) {
      zub_addr_parse(&r.md.ipv6_addr, "[2001:db8::7]");
      r.md.ipv6_orport = 9003;
      r.node.md = &r.md;
    }
    EXPECT_EQ(fascist_firewall_allows_node(&r.node, c.kind, 0), c.allowed) << c.zubrc;
    EXPECT_EQ(fascist_firewall_allows_rs(&r.rs, c.kind, 0), c.allowed && !c.md_ipv6)
        << c.zubrc;
  }
}

}  // namespace

/*
 * Tests the predicates that decide which roles a configuration gives: relay, public relay,
 * directory server, client proxy or authority, and whether the network is off. Most tests run a
 * table: configure() turns a row's text into options with parsed ports, and the predicates are
 * then asked about those options. Ports, the advertised flag, the hibernation state and the hooks
 * are global, so tear-down or the test itself has to reset what would disturb a later test.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/config/ports.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/relay_fixture.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/relay/routermode.h"
#include "support/log_capture.h"

namespace {

// Tear-down clears the parsed ports and the advertised flag before the base fixture's own
// tear-down.
class Roles : public RelayFixture {
 protected:
  // The option set of `text` (SocksPort off unless it says otherwise), its
  // ports parsed and put in force as at start-up.
  const or_options_t *configure(const std::string &text)
  {
    // Any mention of SocksPort counts. Rows that do not name it get it turned off, so a row is a
    // proxy just by the ports it lists.
    const bool socks = text.find("SocksPort") != std::string::npos;
    or_options_t *o = use_options((socks ? "" : "SocksPort 0\n") + text, false);
    char *msg = nullptr;
    // The role predicates depend on ports that were parsed, not on the text alone. On failure the
    // parser's message is shown, or the configuration if there is none.
    EXPECT_EQ(parse_ports(o, 0, &msg, nullptr, nullptr), 0) << (msg ? msg : text);
    zub_free(msg);
    return o;
  }
  void TearDown() override
  {
    ports_free_all();
    set_server_advertised(0);
    RelayFixture::TearDown();
  }
};

TEST_F(Roles, EachRuleAtItsBoundaries)
{
  // The bandwidth rows meet at 51200 bytes: that rate still serves directory data, 51199 does not,
  // and a low RelayBandwidthRate is enough to stop it. A DirPort lifts the limit, but DirCache 0
  // wins even over a DirPort. HTTPTunnelPort alone does not make a proxy.
  const struct {
    const char *config;
    bool server, public_server, dir_server, proxy;
  } cases[] = {
      {"", false, false, false, false},
      {"ORPort 127.0.0.1:9001\n", true, true, true, false},
      {"ORPort 127.0.0.1:9001\nClientOnly 1\n", false, false, false, false},
      {"ORPort 127.0.0.1:9001\nBridgeRelay 1\n", true, false, true, false},
      {"ORPort 127.0.0.1:9001\nBandwidthRate 51200 bytes\n", true, true, true, false},
      {"ORPort 127.0.0.1:9001\nBandwidthRate 51199 bytes\n", true, true, false, false},
      {"ORPort 127.0.0.1:9001\nRelayBandwidthRate 40000 bytes\n", true, true, false, false},
      {"ORPort 127.0.0.1:9001\nRelayBandwidthRate 51200 bytes\n", true, true, true, false},
      {"ORPort 127.0.0.1:9001\nBandwidthRate 51199 bytes\nDirPort 127.0.0.1:9030\n", true, true,
       true, false},
      {"ORPort 127.0.0.1:9001\nDirCache 0\n", true, true, false, false},
      {"ORPort 127.0.0.1:9001\nDirPort 127.0.0.1:9030\nDirCache 0\n", true, true, false, false},
      {"DirPort 127.0.0.1:9030\n", false, false, true, false},
      {"HTTPTunnelPort 127.0.0.1:9080\n", false, false, false, false},
      {"SocksPort 127.0.0.1:9050\n", false, false, false, true},
      {"TransPort 127.0.0.1:9040\n", false, false, false, true},
      {"NATDPort 127.0.0.1:9041\n", false, false, false, true},
      {"DNSPort 127.0.0.1:9053\n", false, false, false, true},
      {"HTTPTunnelPort 127.0.0.1:9080\nDNSPort 127.0.0.1:9053\n", false, false, false, true},
      {"ControlPort 127.0.0.1:9051\nExtORPort 127.0.0.1:9052\nORPort 127.0.0.1:9001\n", true,
       true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    const or_options_t *o = configure(c.config);
    // The predicates return int, so each is reduced to a bool before comparing.
    EXPECT_EQ(server_mode(o) != 0, c.server);
    EXPECT_EQ(public_server_mode(o) != 0, c.public_server);
    EXPECT_EQ(dir_server_mode(o) != 0, c.dir_server);
    EXPECT_EQ(proxy_mode(o) != 0, c.proxy);
  }
}

TEST_F(Roles, AuthorityFlags)
{
  // Without AuthoritativeDir the other two options have no effect, as the last row shows. Being a
  // bridge authority turns off publishing, even with V3AuthoritativeDir set.
  const struct {
    const char *config;
    bool authority, v3_descs, bridge_descs, publishes, bridge;
  } cases[] = {
      {"", false, false, false, false, false},
      {"AuthoritativeDir 1\n", true, false, false, true, false},
      {"AuthoritativeDir 1\nV3AuthoritativeDir 1\n", true, true, false, true, false},
      {"AuthoritativeDir 1\nBridgeAuthoritativeDir 1\n", true, false, true, false, true},
      {"AuthoritativeDir 1\nV3AuthoritativeDir 1\nBridgeAuthoritativeDir 1\n", true, true, true,
       false, true},
      {"V3AuthoritativeDir 1\nBridgeAuthoritativeDir 1\n", false, false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    const or_options_t *o = configure(c.config);
    EXPECT_EQ(authdir_mode(o) != 0, c.authority);
    EXPECT_EQ(authdir_mode_tests_reachability(o) != 0, c.authority);
    // The second argument selects the kind of descriptor: 0 follows the v3 column and 2 the bridge
    // column, while 1 and 255 are refused for every row.
    EXPECT_EQ(authdir_mode_handles_descs(o, 0) != 0, c.v3_descs);
    EXPECT_EQ(authdir_mode_handles_descs(o, 2) != 0, c.bridge_descs);
    EXPECT_FALSE(authdir_mode_handles_descs(o, 1));
    EXPECT_FALSE(authdir_mode_handles_descs(o, 255));
    EXPECT_EQ(authdir_mode_publishes_statuses(o) != 0, c.publishes);
    EXPECT_EQ(authdir_mode_bridge(o) != 0, c.bridge);
    // Created just before the call with -1, so the logged text comes from that call. A negative
    // purpose is answered with the plain authority flag.
    LogCapture logs;
    EXPECT_EQ(authdir_mode_handles_descs(o, -1) != 0, c.authority);
    EXPECT_TRUE(logs.contains("purpose < 0"));
  }
}

TEST_F(Roles, UnknownExitsFollowTheOptionOrTheConsensus)
{
  // An explicit 0 or 1 beats an opposite consensus value. With auto the parameter decides, and
  // when it or the whole consensus is absent the answer is to refuse.
  const struct {
    const char *option;
    std::initializer_list<const char *> params;  // empty: no consensus
    bool refuse;
  } cases[] = {
      {"RefuseUnknownExits 1\n", {"refuseunknownexits=0"}, true},
      {"RefuseUnknownExits 0\n", {"refuseunknownexits=1"}, false},
      {"RefuseUnknownExits auto\n", {}, true},
      {"RefuseUnknownExits auto\n", {"something=1"}, true},
      {"RefuseUnknownExits auto\n", {"refuseunknownexits=0"}, false},
      {"RefuseUnknownExits auto\n", {"refuseunknownexits=1"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    const or_options_t *o = configure(c.option);
    // Set after the options and before the question, so each row sees its own parameters.
    set_consensus_params(c.params);
    EXPECT_EQ(should_refuse_unknown_exits(o) != 0, c.refuse);
  }
}

TEST_F(Roles, TheNetworkSwitches)
{
  or_options_t *o = get_options_mutable();
  // Before the first hibernation check the network counts as disabled,
  // though not completely.
  hibernate_set_state_for_test(HIBERNATE_STATE_INITIAL);
  EXPECT_TRUE(net_is_disabled());
  EXPECT_FALSE(net_is_completely_disabled());
  hibernate_set_state_for_test(HIBERNATE_STATE_LIVE);
  EXPECT_FALSE(net_is_disabled());
  EXPECT_FALSE(net_is_completely_disabled());
  // The option alone turns both answers true, with the hibernation state still live.
  o->DisableNetwork = 1;
  EXPECT_TRUE(net_is_disabled());
  EXPECT_TRUE(net_is_completely_disabled());
  // Turned off again, so the hook results below are the one possible cause.
  o->DisableNetwork = 0;

  routermode_hooks_t *h = routermode_hooks();
  // The hooks are shared by the whole process. The checks up to the restore are EXPECTs, which do
  // not return early, so the saved copy is put back even if one fails.
  const routermode_hooks_t saved = *h;
  h->we_are_hibernating = [] { return 1; };
  EXPECT_TRUE(net_is_disabled());
  EXPECT_FALSE(net_is_completely_disabled());
  // Hibernating disables the network, but it takes full hibernation to disable it completely.
  h->we_are_fully_hibernating = [] { return 1; };
  EXPECT_TRUE(net_is_completely_disabled());
  *h = saved;

  EXPECT_FALSE(advertised_server_mode());
  // TearDown sets this back to 0, which the check above relies on if another test has set it.
  set_server_advertised(1);
  EXPECT_TRUE(advertised_server_mode());
}

}  // namespace

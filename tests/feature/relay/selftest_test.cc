// The self-tests and what a relay advertises: the bandwidth test's cells,
// "auto" ports, the directory-advertising decision with its notices, and
// the reachability successes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "feature/control/control_events_internal.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/relay/own_descriptor_fixture.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/selftest.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

// Advertised ports the configuration gives, by listener type.
std::map<int, int> configured_ports;

// Gives each test a table of configured ports, a record of control events and fake listeners
// placed in the daemon's own connection array, then takes them away again. A test writes its ports
// into configured_ports, which the port hook reads on each call, so a change takes effect at once.
// The base fixture is set up first and torn down last, so its state is there while the listeners
// and circuits added here are removed.
class SelfTest : public OwnDescriptor {
 protected:
  void SetUp() override
  {
    OwnDescriptor::SetUp();
    configured_ports = {{CONN_TYPE_OR_LISTENER, 9001}};
    // The family is ignored, so IPv4 and IPv6 questions get the same configured port. A listener
    // type that is not in the map gives 0, which the tests use for "not configured".
    router_hooks()->get_first_advertised_port_by_type_af = [](int type, int family) {
      auto it = configured_ports.find(type);
      (void)family;
      return it != configured_ports.end() ? it->second : 0;
    };
    events_.clear();
    // The list and this pointer are static because the watcher below captures nothing. Each event
    // is copied into a string, so its text need not outlive the call.
    seen_ = &events_;
    watch_control_events([](const char *e) { seen_->push_back(e); });
  }
  void TearDown() override
  {
    // Watching stops first, so the clean-up below adds nothing to the record.
    unwatch_control_events();
    for (connection_t *c : listeners_) {
      // The entry leaves the global array before its memory is freed; otherwise the array would
      // keep a dangling pointer.
      smartlist_remove(get_connection_array(), c);
      zub_free(c);
    }
    circuit_free_all();
    // The advertising test changes the accounting interval and the reachability test ends in the
    // low-bandwidth state, so both are put back here.
    accounting_reset_for_test();
    hibernate_set_state_for_test(HIBERNATE_STATE_LIVE);
    OwnDescriptor::TearDown();
  }

  // Makes a zeroed connection with just a type, family and port; no socket is opened. The fixture
  // keeps ownership and frees it in TearDown, while the returned pointer lets a test change it,
  // for example to mark it for close.
  connection_t *add_listener(int type, int family, uint16_t port)
  {
    auto *c = zub_new_zero<connection_t>();
    c->type = uint8_t(type);
    c->socket_family = sa_family_t(family);
    c->port = port;
    smartlist_add(get_connection_array(), c);
    listeners_.push_back(c);
    return c;
  }

  static int count(const std::string &prefix)
  {
    int n = 0;
    // Searching backwards from position 0 can match only at the front, so a prefix that turns up
    // later in an event is not counted.
    for (const std::string &e : events_)
      n += e.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<connection_t *> listeners_;
  static inline std::vector<std::string> events_;
  static inline std::vector<std::string> *seen_;
  HookRestore<control_events_hooks_t> restore_events_{control_events_hooks()};
};

// DROP cells sent, by circuit.
std::map<circuit_t *, int> drops;

// The expected counts follow from ten seconds at the configured rate in 514-byte cells, with at
// most 1000 cells shared by the circuits. For 51200 bytes, 512000 / 514 gives 996 cells, or 498 on
// each of two circuits. For 1 MB the quotient is 20400, so the ceiling applies and four circuits
// get 250 each. For 1000 bytes, 19 cells over four circuits round down to 4.
TEST_F(SelfTest, BandwidthTestSplitsTenSecondsOfTrafficOverTheTestingCircuits)
{
  HookRestore<relay_hooks_t> restore(relay_hooks());
  relay_hooks()->send_recorder = [](streamid_t, circuit_t *circ, uint8_t cmd, const char *,
                                    size_t len, crypt_path_t *) {
    if (cmd == RELAY_COMMAND_DROP && len == 0)
      ++drops[circ];
  };
  struct Case {
    uint64_t rate;
    int circs, per_circuit;
  };
  const Case cases[] = {{51200, 2, 498}, {1 << 20, 4, 250}, {51200, 1, 996}, {1000, 4, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " over " << c.circs);
    // The last case's circuits must go, or they would be picked as testing circuits again. The
    // counts are keyed by pointer, so they are cleared too: a new circuit may get an old one's
    // address.
    circuit_free_all();
    drops.clear();
    use_options("BandwidthRate " + std::to_string(c.rate) + " bytes\nBandwidthBurst 1 GB\n");
    std::vector<origin_circuit_t *> testing;
    // Builds a circuit with a single hop, enough for a relay cell to be addressed to its last hop
    // without a network.
    auto make = [](uint8_t purpose, uint8_t state) {
      origin_circuit_t *o = origin_circuit_new();
      o->base_.purpose = purpose;
      o->base_.state = state;
      auto *hop = zub_new_zero<crypt_path_t>();
      hop->magic = CRYPT_PATH_MAGIC;
      onion_append_to_cpath(&o->cpath, hop);
      return o;
    };
    for (int i = 0; i < c.circs; ++i)
      testing.push_back(make(CIRCUIT_PURPOSE_TESTING, CIRCUIT_STATE_OPEN));
    // Two circuits that must stay silent: this one has the testing purpose but is not open, the
    // next is open but has another purpose.
    origin_circuit_t *building = make(CIRCUIT_PURPOSE_TESTING, CIRCUIT_STATE_BUILDING);
    origin_circuit_t *general = make(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN);
    LogCapture logs;
    router_perform_bandwidth_test(c.circs, T0);
    EXPECT_TRUE(logs.contains("Performing bandwidth self-test...done."));
    for (origin_circuit_t *o : testing) {
      EXPECT_EQ(drops[&o->base_], c.per_circuit);
      EXPECT_EQ(o->base_.timestamp_dirty, T0);
    }
    // count() looks without inserting, so this shows that no DROP cell was recorded at all, not
    // merely that a total is zero.
    EXPECT_EQ(drops.count(&building->base_), 0u);
    EXPECT_EQ(drops.count(&general->base_), 0u);
  }
}

TEST_F(SelfTest, AutoPortsAreTheBoundOnes)
{
  use_options("");
  configured_ports = {{CONN_TYPE_OR_LISTENER, AUTO_PORT}, {CONN_TYPE_DIR_LISTENER, AUTO_PORT}};
  // No listener is open yet, so there is no bound port to report and the answer is 0.
  EXPECT_EQ(router_get_advertised_or_port(get_options()), 0);
  EXPECT_EQ(router_get_advertised_dir_port(get_options(), 0), 0);
  connection_t *closing = add_listener(CONN_TYPE_OR_LISTENER, AF_INET, 7000);
  // This listener comes first in the array and has the right type and family, so a search that did
  // not skip closing connections would answer 7000. The IPv6 one after it likewise catches a
  // search that ignores the family.
  closing->marked_for_close = 1;
  add_listener(CONN_TYPE_OR_LISTENER, AF_INET6, 7001);
  add_listener(CONN_TYPE_OR_LISTENER, AF_INET, 7002);
  add_listener(CONN_TYPE_DIR_LISTENER, AF_INET, 7003);
  EXPECT_EQ(router_get_advertised_or_port(get_options()), 7002);
  EXPECT_EQ(router_get_advertised_or_port_by_af(get_options(), AF_INET6), 7001);
  EXPECT_EQ(router_get_advertised_dir_port(get_options(), 0), 7003);
  // A DirPort not configured gives the caller's fallback; a fixed one stays.
  configured_ports = {{CONN_TYPE_OR_LISTENER, 9001}};
  EXPECT_EQ(router_get_advertised_dir_port(get_options(), 80), 80);
  EXPECT_EQ(router_get_advertised_or_port(get_options()), 9001);
}

TEST_F(SelfTest, AdvertisingDirectoryServiceWithOneNoticePerChange)
{
  configured_ports = {{CONN_TYPE_OR_LISTENER, 9001}, {CONN_TYPE_DIR_LISTENER, 9030}};
  // A 30-day period, for the accounting rules.
  accounting_state_t *acct = accounting_get_state();
  // Over 30 days, or 2592000 seconds, 10 GB is 10737418240 / 2592000 = 4142 bytes a second, the
  // figure the accounting rows are measured against.
  acct->interval_start_time = T0;
  acct->interval_end_time = T0 + 30 * 86400;
  // The rows share the daemon's memory of its last decision, so their order matters. The first
  // expects a notice because the remembered answer starts as "advertising"; the second repeats the
  // refusal and is silent; the third turns it round and is announced.
  struct Case {
    const char *options;
    int rule;
    // With a port here the question and the notice are about the DirPort; with 0 and tunnelled set
    // they are about directory service in general.
    uint16_t dir_port;
    int tunnelled;
    int answer;
    const char *notice;  // null: none
  };
  const Case cases[] = {
      // 10 GB over 30 days allow 4142 bytes a second; 1 MB is more.
      {"BandwidthRate 1 MB\nAccountingMax 10 GB\n", ACCT_MAX, 9030, 0, 0,
       "Not advertising DirPort (Reason: AccountingMax enabled)"},
      {"BandwidthRate 1 MB\nAccountingMax 10 GB\n", ACCT_MAX, 9030, 0, 0, nullptr},
      {"BandwidthRate 1 MB\nAccountingMax 10 GB\n", ACCT_IN, 9030, 0, 1,
       "Advertising DirPort as 9030"},
      {"BandwidthRate 40000 bytes\n", ACCT_MAX, 9030, 0, 0,
       "Not advertising DirPort (Reason: BandwidthRate under 50KB)"},
      {"BandwidthRate 40000 bytes\n", ACCT_MAX, 9030, 0, 0, nullptr},
      {"BandwidthRate 40000 bytes\n", ACCT_MAX, 0, 1, 0, nullptr},
      {"BandwidthRate 60000 bytes\n", ACCT_MAX, 0, 1, 1, "Advertising directory service support"},
      {"BandwidthRate 60000 bytes\nRelayBandwidthRate 40000 bytes\n", ACCT_MAX, 0, 1, 0,
       "Not advertising Directory Service support (Reason: BandwidthRate under 50KB)"},
      // Neither asked about, and the early refusals: no notice, no change.
      {"", ACCT_MAX, 0, 0, 0, nullptr},
      {"DisableNetwork 1\n", ACCT_MAX, 9030, 0, 0, nullptr},
      {"AuthoritativeDir 1\nBandwidthRate 100 bytes\n", ACCT_MAX, 9030, 0, 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << " rule " << c.rule << " " << c.dir_port);
    or_options_t *o = use_options(c.options);
    o->AccountingRule = c.rule;
    if (o->RelayBandwidthRate > o->BandwidthRate)
      o->BandwidthRate = o->RelayBandwidthRate;
    LogCapture logs;
    EXPECT_EQ(decide_to_advertise_dir_impl(o, c.dir_port, c.tunnelled), c.answer);
    // Without its first letter the word matches both "Advertising" and "Not advertising", so a
    // second notice of either kind fails the row.
    EXPECT_EQ(logs.count("dvertising"), c.notice ? 1 : 0);
    if (c.notice) {
      EXPECT_TRUE(logs.contains(c.notice));
    }
  }
  // No DirPort advertised: none to advertise.
  configured_ports = {{CONN_TYPE_OR_LISTENER, 9001}};
  EXPECT_EQ(decide_to_advertise_dir_impl(use_options(""), 9030, 0), 0);
  configured_ports = {};
  // With no ORPort configured there is nothing to tunnel directory requests through, so the answer
  // is no.
  EXPECT_EQ(decide_to_advertise_dir_impl(use_options(""), 0, 1), 0);
}

TEST_F(SelfTest, ReachabilityIsFoundOnceAndForgottenWithTheAddress)
{
  relay("AssumeReachable 0\n");
  // Without a configured DirPort the check would report it reachable from the start, and the first
  // expectation on it would fail.
  get_options_mutable()->DirPort_set = 1;
  get_options_mutable()->PublishServerDescriptor_ = V3_DIRINFO;
  EXPECT_FALSE(check_whether_orport_reachable(get_options()));
  EXPECT_FALSE(check_whether_dirport_reachable(get_options()));
  LogCapture logs;
  router_orport_found_reachable();
  router_orport_found_reachable();
  EXPECT_EQ(logs.count("Self-testing indicates your ORPort is reachable from the outside. "
                       "Excellent."),
            1);
  EXPECT_EQ(count("650 STATUS_SERVER NOTICE REACHABILITY_SUCCEEDED ORADDRESS=127.0.0.2:9001\r\n"), 1);
  // The second call found the descriptor dirty and rebuilt it.
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "ORPort found reachable");
  EXPECT_TRUE(check_whether_orport_reachable(get_options()));
  router_dirport_found_reachable();
  EXPECT_TRUE(logs.contains("Self-testing indicates your DirPort is reachable from the outside. "
                            "Excellent. Publishing server descriptor."));
  EXPECT_TRUE(check_whether_dirport_reachable(get_options()));
  router_reset_reachability();
  EXPECT_FALSE(check_whether_orport_reachable(get_options()));
  EXPECT_FALSE(check_whether_dirport_reachable(get_options()));

  // Assumed, or with the network off, they count as reachable; without a
  // DirPort that one does.
  get_options_mutable()->AssumeReachable = 1;
  EXPECT_TRUE(check_whether_orport_reachable(get_options()));
  get_options_mutable()->AssumeReachable = 0;
  get_options_mutable()->DirPort_set = 0;
  EXPECT_TRUE(check_whether_dirport_reachable(get_options()));
  // The earlier results were forgotten by the reset and AssumeReachable is 0 again, so a positive
  // answer here can come only from the hibernation state.
  hibernate_set_state_for_test(HIBERNATE_STATE_LOWBANDWIDTH);
  EXPECT_TRUE(check_whether_orport_reachable(get_options()));
}

}  // namespace

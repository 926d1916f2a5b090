#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dirauth_fixture.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/log/log.h"
#include "support/log_capture.h"

namespace {

class Reachability : public AuthorityTest {
 protected:
  void admit(int relay, const std::function<void(dirgen::DescLayout &)> &tweak = {})
  {
    ASSERT_EQ(upload(desc(relay, tweak)).r, ROUTER_ADDED_SUCCESSFULLY) << relay;
  }
  static const std::string &id(int relay) { return dirgen::relay(relay).id_digest; }
  static const std::string &ed(int relay) { return dirgen::relay(relay).master_pk; }
  node_t *node(int relay) { return node_get_mutable_by_id(id(relay).data()); }
  void reached(int relay, const char *addr, uint16_t port, const std::string &ed_key)
  {
    zub_addr_t a;
    ASSERT_GE(zub_addr_parse(&a, addr), 0);
    ed25519_public_key_t k;
    if (!ed_key.empty())
      memcpy(k.pubkey, ed_key.data(), 32);
    dirserv_orconn_tls_done(&a, port, id(relay).data(), ed_key.empty() ? nullptr : &k);
  }
};

// Each relay of the list is tested once in 128 rounds, in the round of the
// first byte of its identity modulo 128 (0x86, relay 5's, in round 6).
TEST_F(Reachability, GroupsByFirstIdentityByteModulo128)
{
  std::map<std::string, int> expected_round;
  int high = 0;
  for (int i = 0; i < 24; ++i) {
    admit(i);
    const auto first = uint8_t(id(i)[0]);
    expected_round[id(i)] = first % 128;
    high += first >= 128;
  }
  ASSERT_GT(high, 0) << "no identity starting with a byte of 128 or more";
  recorded_links().clear();  // the tests at admission
  std::map<std::string, int> seen_round;
  for (int round = 0; round < 128; ++round) {
    recorded_links().clear();
    dirserv_test_reachability(now_);
    for (const TestLink &l : recorded_links()) {
      EXPECT_EQ(seen_round.count(l.id), 0u) << "tested twice";
      seen_round[l.id] = round;
      EXPECT_EQ(l.addr, "127.0.0.1");
      EXPECT_EQ(l.port, 9001);
    }
  }
  EXPECT_EQ(seen_round, expected_round);
  EXPECT_EQ(uint8_t(id(5)[0]), 0x86);
  EXPECT_EQ(seen_round[id(5)], 6);
  // Round 128 is round 0 again.
  recorded_links().clear();
  dirserv_test_reachability(now_);
  for (const TestLink &l : recorded_links())
    EXPECT_EQ(expected_round[l.id], 0);
}

TEST_F(Reachability, AdmissionTestsNewRelaysAtOnceWithTheirEd25519Identity)
{
  admit(0);
  ASSERT_EQ(recorded_links().size(), 1u);
  EXPECT_EQ(recorded_links()[0].id, id(0));
  EXPECT_EQ(recorded_links()[0].ed, ed(0));
  EXPECT_EQ(recorded_links()[0].port, 9001);

  // Without Ed25519 link tests only the RSA identity is asked for; with
  // IPv6 connectivity the IPv6 OR address is tested too.
  recorded_links().clear();
  get_options_mutable()->AuthDirTestEd25519LinkKeys = 0;
  get_options_mutable()->AuthDirHasIPv6Connectivity = 1;
  admit(1, [](dirgen::DescLayout &l) { l.or_addresses = {"[::1]:9011"}; });
  ASSERT_EQ(recorded_links().size(), 2u);
  EXPECT_EQ(recorded_links()[0].ed, "");
  EXPECT_EQ(recorded_links()[1].addr, "::1");
  EXPECT_EQ(recorded_links()[1].port, 9011);
}

TEST_F(Reachability, RetestDecisions)
{
  auto parsed = [&](const std::function<void(dirgen::DescLayout &)> &tweak) {
    const std::string text = desc(2, tweak);
    routerinfo_t *ri = router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr,
                                                      nullptr);
    EXPECT_NE(ri, nullptr);
    return ri;
  };
  routerinfo_t *base = parsed({});
  struct Case {
    const char *name;
    std::function<void(dirgen::DescLayout &)> tweak;
    bool old_hibernating;
    int expected;
  } const cases[] = {
      {"same addresses", {}, false, 0},
      {"a new ORPort", [](dirgen::DescLayout &l) { l.or_port = "9002"; }, false, 1},
      {"a new address", [](dirgen::DescLayout &l) { l.address = "127.0.0.2"; }, false, 1},
      {"a new IPv6 address", [](dirgen::DescLayout &l) { l.or_addresses = {"[::1]:9001"}; },
       false, 1},
      {"back from hibernation", {}, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    routerinfo_t *ri = parsed(c.tweak);
    base->is_hibernating = c.old_hibernating;
    EXPECT_EQ(dirserv_should_launch_reachability_test(ri, base), c.expected);
    routerinfo_free(ri);
  }
  EXPECT_EQ(dirserv_should_launch_reachability_test(base, nullptr), 1);
  // Descriptors of a purpose this authority does not take are never tested.
  base->purpose = ROUTER_PURPOSE_BRIDGE;
  EXPECT_EQ(dirserv_should_launch_reachability_test(base, nullptr), 0);
  routerinfo_free(base);
}

TEST_F(Reachability, HandshakeResults)
{
  admit(3, [](dirgen::DescLayout &l) { l.or_addresses = {"[::1]:9013"}; });
  admit(4);
  LogCapture logs(LOG_INFO);
  const uint32_t records = rephist_total_num;

  // Another Ed25519 key, none, an address or port the descriptor does not
  // announce: nothing is marked.
  reached(3, "127.0.0.1", 9001, ed(4));
  EXPECT_TRUE(logs.contains("did not present expected Ed25519 ID."));
  reached(3, "127.0.0.1", 9001, "");
  reached(3, "127.0.0.1", 9999, ed(3));
  reached(3, "127.0.0.2", 9001, ed(3));
  EXPECT_EQ(node(3)->last_reachable, 0);
  EXPECT_EQ(node(3)->last_reachable6, 0);
  EXPECT_EQ(rephist_total_num, records);

  // IPv6 success touches only the node.
  reached(3, "::1", 9013, ed(3));
  EXPECT_EQ(node(3)->last_reachable6, now_);
  EXPECT_EQ(node(3)->last_reachable, 0);
  EXPECT_EQ(rephist_total_num, records);

  // IPv4 success starts a run in the stability history.
  reached(3, "127.0.0.1", 9001, ed(3));
  EXPECT_EQ(node(3)->last_reachable, now_);
  EXPECT_TRUE(logs.contains("Found router $" + dirgen::hex(id(3)) +
                            "~testrelay3 at 127.0.0.1 to be reachable at 127.0.0.1:9001. Yay."));
  EXPECT_EQ(rep_hist_get_uptime(id(3).data(), now_ + 30), 30);

  // An identity nobody listed is ignored.
  reached(20, "127.0.0.1", 9001, ed(20));
  EXPECT_FALSE(logs.contains("testrelay20"));
}

}  // namespace

/*
 * Checks the consensus bandwidth-weight verifier against a table of small relay sets and weight
 * strings. Each case becomes a bare networkstatus built by hand, so no document is generated or
 * parsed. The verifier's return value and a line of its log are then compared with the table,
 * because the log is what tells which load case was recognised or which equation failed.
 */
#include <gtest/gtest.h>

#include <bsd/string.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "support/log_capture.h"

namespace {

// One entry of the test consensus. Letters combine, so "ge" is both guard and exit, and an empty
// string is a plain middle relay.
struct Relay {
  uint32_t kb;
  const char *flags;  // g: guard, e: exit, b: bad exit, n: no bandwidth
};

// The caller owns the list; consensus() hands it to the networkstatus as its weight_params.
smartlist_t *split_words(const char *text)
{
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, text, nullptr, 0, 0);
  return sl;
}

// A consensus holding just what the check reads: weights and entries.
networkstatus_t *consensus(const char *weights, const std::vector<Relay> &relays)
{
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->net_params = smartlist_new();
  // Left null when there are no weights, which is how the verifier sees a consensus that carries
  // none.
  ns->weight_params = weights ? split_words(weights) : nullptr;
  ns->routerstatus_list = smartlist_new();
  // Raised before use, so the first relay is 1 and the fourth has an identity of twenty 0x04 bytes
  // and an address ending in 4, just as the missing_bandwidth case expects in the log.
  uint8_t id = 0;
  for (const Relay &r : relays) {
    auto *rs = zub_new_zero<routerstatus_t>();
    memset(rs->identity_digest, ++id, DIGEST_LEN);
    strlcpy(rs->nickname, "relay", sizeof(rs->nickname));
    rs->addr = 0x01020300 + id;
    rs->bandwidth_kb = r.kb;
    rs->has_bandwidth = !strchr(r.flags, 'n');
    rs->is_possible_guard = strchr(r.flags, 'g') != nullptr;
    // A bad exit also carries the exit flag, as "b" sets both; the verifier has to take it out of
    // the exit class by itself.
    rs->is_exit = strchr(r.flags, 'e') != nullptr || strchr(r.flags, 'b') != nullptr;
    rs->is_bad_exit = strchr(r.flags, 'b') != nullptr;
    smartlist_add(ns->routerstatus_list, rs);
  }
  return ns;
}

// Weights in the order Wgg Wgm Wgd Wmg Wmm Wme Wmd Weg Wem Wee Wed.
std::string weights(int gg, int gd, int mg, int mm, int me, int md, int ed, int ee)
{
  char buf[256];
  // Eight values fill eleven fields: Wgm repeats Wgg, Weg repeats Wed and Wem repeats Wee. A case
  // that needs one of these pairs to differ, such as wem_wee, has to spell out its whole string.
  snprintf(buf, sizeof(buf), "Wgg=%d Wgm=%d Wgd=%d Wmg=%d Wmm=%d Wme=%d Wmd=%d Weg=%d Wem=%d "
           "Wee=%d Wed=%d", gg, gg, gd, mg, mm, me, md, ed, ee, ee, ed);
  return buf;
}

// Guard and exit bandwidth fully in their own position, the rest split evenly.
const std::string PLAIN = weights(10000, 3333, 0, 10000, 0, 3333, 3334, 10000);

struct Case {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  // Values are on a scale where 10000 stands for 1.0. Empty means that the consensus has no
  // weights at all.
  std::string weights;
  std::vector<Relay> relays;
  // 1 when the weights verify, 0 when they do not.
  int result;
  const char *log;  // a line that must appear
};

class BwWeights : public ::testing::TestWithParam<Case> {};

TEST_P(BwWeights, VerifiesOrNamesTheFailure)
{
  const Case &c = GetParam();
  networkstatus_t *ns = consensus(c.weights.empty() ? nullptr : c.weights.c_str(), c.relays);
  LogCapture logs;
  EXPECT_EQ(networkstatus_verify_bw_weights(ns, 30), c.result);
  EXPECT_TRUE(logs.contains(c.log)) << c.log;
  if (c.result == 0) {
    // A failed check must not also report success.
    EXPECT_FALSE(logs.contains("is verified and valid"));
  }
  networkstatus_vote_free(ns);
}

// Totals in the messages can be worked out from the rows. In case2b_unequal the 15 of
// guard-and-exit bandwidth is split in half, giving exits 10 + 7.5 = 17.5 and guards 20 + 7.5 =
// 27.5. In case3a_ns_vs_m guards keep 0.8 of 100, which is 80, and pass 20 to the middle, which
// reaches 120. In case3b all three positions come to about 66.67 of 200: guards 100 * 0.6667,
// exits 10 + 80 * 0.7083, middle 10 + 33.33 + 80 * 0.2917.
const Case CASES[] = {
    {"no_weights", "", {{100, "g"}}, 0, "No bandwidth weights produced in consensus!"},
    {"case1", PLAIN, {{100, "g"}, {100, "e"}, {100, ""}}, 1,
     "Bandwidth-weight Case 1 is verified and valid."},
    // Totals 1% apart pass; 1.1% apart fail.
    {"case1_one_percent", PLAIN, {{1010, "g"}, {1010, "e"}, {1000, ""}}, 1,
     "Bandwidth-weight Case 1 is verified and valid."},
    {"case1_over_one_percent", PLAIN, {{1011, "g"}, {1011, "e"}, {1000, ""}}, 0,
     "Bw Weight Failure for Case 1: Etotal 1011.000000 != Mtotal 1000.000000. G=1011 M=1000 "
     "E=1011 D=0 T=3022. Wgg=1.000000 Wgd=0.333300 Wmg=0.000000 Wme=0.000000 Wmd=0.333300 "
     "Wee=1.000000 Wed=0.333400"},
    // Wmm one unit from the scale passes, two fail.
    {"wmm_one_off", weights(10000, 3333, 0, 9999, 0, 3333, 3334, 10000),
     {{100, "g"}, {100, "e"}, {100, ""}}, 1, "is verified and valid."},
    {"wmm_two_off", weights(10000, 3333, 0, 9998, 0, 3333, 3334, 10000),
     {{100, "g"}, {100, "e"}, {100, ""}}, 0, "Wmm=9998.000000 != 10000"},
    {"wgg_wmg_sum", weights(10000, 3333, 20, 10000, 0, 3333, 3334, 10000),
     {{100, "g"}, {100, "e"}, {100, ""}}, 0, "Wgg=10000.000000 != 10000 - Wmg=20.000000"},
    {"wee_wme_sum", weights(10000, 3333, 0, 10000, 20, 3333, 3334, 10000),
     {{100, "g"}, {100, "e"}, {100, ""}}, 0, "Wee=10000.000000 != 10000 - Wme=20.000000"},
    {"d_sum", weights(10000, 3333, 0, 10000, 0, 3333, 3400, 10000),
     {{100, "g"}, {100, "e"}, {100, ""}}, 0,
     "Wgd=3333.000000 + Wmd=3333.000000 + Wed=3400.000000 != 10000"},
    {"wem_wee", "Wgg=10000 Wgm=10000 Wgd=3333 Wmg=0 Wmm=10000 Wme=0 Wmd=3333 Weg=3334 "
                "Wem=9990 Wee=10000 Wed=3334",
     {{100, "g"}, {100, "e"}, {100, ""}}, 0, "Wem=9990.000000 != Wee=10000.000000"},
    // A bad exit that is also a guard counts as a guard, not as both.
    {"bad_exit_guard", PLAIN, {{100, "g"}, {100, "e"}, {100, ""}, {1000, "gb"}}, 0,
     "G=1100 M=100 E=100 D=0 T=1300"},
    // Unmeasured entries are named and left out of the totals.
    {"missing_bandwidth", PLAIN, {{100, "g"}, {100, "e"}, {100, ""}, {5000, "n"}}, 1,
     "Missing consensus bandwidth for router $0404040404040404040404040404040404040404~relay "
     "at 1.2.3.4"},
    {"case2a", PLAIN, {{10, "e"}, {20, "g"}, {100, ""}}, 1, "Bandwidth-weight Case 2a is verified"},
    {"case2a_r_over_s", weights(4000, 3333, 6000, 10000, 0, 3333, 3334, 10000),
     {{10, "e"}, {20, "g"}, {100, ""}}, 0,
     "Bw Weight Failure for Case 2a: Rtotal 10.000000 > Stotal 8.000000."},
    {"case2a_3s_over_t", weights(10000, 10000, 0, 10000, 0, 0, 0, 10000),
     {{10, "e"}, {40, "g"}, {20, "ge"}, {51, ""}}, 0,
     "Bw Weight Failure for Case 2a: 3*Stotal 180.000000 > T 121."},
    {"case2b", weights(10000, 1667, 0, 10000, 0, 0, 8333, 10000),
     {{10, "e"}, {20, "g"}, {15, "ge"}, {100, ""}}, 1, "Bandwidth-weight Case 2b is verified"},
    {"case2b_unequal", weights(10000, 5000, 0, 10000, 0, 0, 5000, 10000),
     {{10, "e"}, {20, "g"}, {15, "ge"}, {100, ""}}, 0,
     "Bw Weight Failure for Case 2b: Etotal 17.500000 != Gtotal 27.500000."},
    {"case2b_balanced", PLAIN, {{10, "e"}, {10, "g"}, {100, "ge"}, {10, ""}}, 1,
     "Bandwidth-weight Case 2b (balanced) is verified"},
    // Every relay a guard and an exit: E = G = 0.
    {"only_d", PLAIN, {{100, "ge"}, {200, "ge"}}, 1,
     "Bandwidth-weight Case 2b (balanced) is verified"},
    {"case3a_e_scarce", PLAIN, {{10, "e"}, {100, "g"}, {100, ""}}, 1,
     "Bandwidth-weight Case 3a (E scarce) is verified"},
    {"case3a_g_scarce", PLAIN, {{100, "e"}, {10, "g"}, {100, ""}}, 1,
     "Bandwidth-weight Case 3a (G scarce) is verified"},
    {"case3a_ns_below_m", weights(8000, 3333, 2000, 10000, 0, 3333, 3334, 10000),
     {{10, "e"}, {100, "g"}, {150, ""}}, 0,
     "Bw Weight Failure for Case 3a (E scarce): 3*NStotal 240.000000 < T 260."},
    {"case3a_ns_vs_m", weights(8000, 3333, 2000, 10000, 0, 3333, 3334, 10000),
     {{10, "e"}, {100, "g"}, {100, ""}}, 0,
     "Bw Weight Failure for Case 3a (E scarce): NStotal 80.000000 != Mtotal 120.000000."},
    {"case3b", weights(6667, 0, 3333, 10000, 0, 2917, 7083, 10000),
     {{10, "e"}, {100, "g"}, {80, "ge"}, {10, ""}}, 1, "Bandwidth-weight Case 3b is verified"},
};

// The case name replaces the default numeric suffix, so a failure names its row in the table.
INSTANTIATE_TEST_SUITE_P(Cases, BwWeights, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

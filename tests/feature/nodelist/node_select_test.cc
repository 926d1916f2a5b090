/*
 * Checks how consensus bandwidth weights become per-node weights, shares and random draws.
 * WeightsFixture::install puts a small consensus into the global that the selection code reads, so
 * the tests that need weights call it first. NodePool then builds relays that belong to no node
 * list and hands them over as a smartlist whose order matches the result arrays. Expected figures
 * come from tables written out in the tests (table_weights and expected_value), so they do not
 * depend on the code under test. The final test draws thousands of times and compares the counts
 * with those shares by chi-square.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Installs a bare ns consensus holding only the given "name=value" weights
// and parameters; no weights line at all when `weights` is null.
class WeightsFixture : public ::testing::Test {
 protected:
  // The tests fill in only the ns flavor, so the option that prefers microdescriptors has to be
  // off for that consensus to be the one consulted.
  void SetUp() override { get_options_mutable()->UseMicrodescriptors = 0; }
  void TearDown() override
  {
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
  }
  // Takes effect at once and may be called several times in one test, because the previous
  // consensus is freed before the global is replaced. The strings are duplicated, so the caller's
  // vectors need not outlive the call; the new consensus belongs to the global and is released in
  // TearDown.
  static void install(const std::vector<std::string> *weights,
                      const std::vector<std::string> &params = {})
  {
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = FLAV_NS;
    ns->routerstatus_list = smartlist_new();
    // This list exists even with no parameters, unlike weight_params, which stays null from the
    // zeroed allocation when no weights are given.
    ns->net_params = smartlist_new();
    for (const auto &p : params)
      smartlist_add(ns->net_params, zub_strdup(p.c_str()));
    if (weights) {
      ns->weight_params = smartlist_new();
      for (const auto &w : *weights)
        smartlist_add(ns->weight_params, zub_strdup(w.c_str()));
    }
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
  }
};

// Every weight named by a distinct value: the name's position in this list
// plus 1, times 10.
const std::vector<std::string> kWeightNames = {
    "Wbd", "Wbe", "Wbg", "Wbm", "Wdb", "Web", "Wed", "Wee", "Weg", "Wem", "Wgb", "Wgd",
    "Wgg", "Wgm", "Wmb", "Wmd", "Wme", "Wmg", "Wmm"};
// Wbd is first and gives 10, Wgg is thirteenth and gives 130, Wmm is last and gives 190. An
// unknown name gives NaN, which equals nothing, so a misspelled name in a table fails its
// expectation instead of passing by accident.
double named(const char *name)
{
  for (size_t i = 0; i < kWeightNames.size(); ++i)
    if (kWeightNames[i] == name)
      return (i + 1) * 10.0;
  return NAN;
}
// Yields "Wbd=10" up to "Wmm=190". The cast to int matters because std::to_string on a double
// would append decimals. All values lie far below both scales used here, 1000 and 10000, so none
// is capped.
std::vector<std::string> all_weights()
{
  std::vector<std::string> out;
  for (const auto &n : kWeightNames)
    out.push_back(n + "=" + std::to_string(static_cast<int>(named(n.c_str()))));
  return out;
}

// The last two cases are outside the named rules, one above and one below, and both must fall back
// to the same text.
TEST(WeightRule, Texts)
{
  const struct {
    int rule;
    const char *text;
  } cases[] = {{NO_WEIGHTING, "no weighting"},
               {WEIGHT_FOR_EXIT, "weight as exit"},
               {WEIGHT_FOR_MID, "weight as middle node"},
               {WEIGHT_FOR_GUARD, "weight as guard"},
               {WEIGHT_FOR_DIR, "weight as directory"},
               {5, "unknown rule"},
               {-1, "unknown rule"}};
  for (const auto &c : cases)
    EXPECT_STREQ(bandwidth_weight_rule_to_string(static_cast<bandwidth_weight_rule_t>(c.rule)),
                 c.text);
}

TEST_F(WeightsFixture, EachRuleReadsItsWeightsOverTheScale)
{
  const auto weights = all_weights();
  // A scale other than the 10000 that applies without this parameter shows that the parameter is
  // really read: Wgg becomes 130 / 1000 = 0.13.
  install(&weights, {"bwweightscale=1000"});
  const double s = 1000;
  struct Row {
    bandwidth_weight_rule_t rule;
    // Only we can be null, in the guard row, where an exit weighs 0 instead of reading a named
    // weight.
    const char *wg, *wm, *we, *wd;  // null: the value in the next column
    double we_value;
    bool dir_factors;  // else all four are the scale
  };
  const Row rows[] = {
      {WEIGHT_FOR_GUARD, "Wgg", "Wgm", nullptr, "Wgd", 0, true},
      {WEIGHT_FOR_MID, "Wmg", "Wmm", "Wme", "Wmd", 0, true},
      {WEIGHT_FOR_EXIT, "Weg", "Wem", "Wee", "Wed", 0, true},
      {WEIGHT_FOR_DIR, "Wbg", "Wbm", "Wbe", "Wbd", 0, false},
  };
  for (const auto &r : rows) {
    node_weights_t w;
    node_weights_for_rule(r.rule, &w);
    const char *rule = bandwidth_weight_rule_to_string(r.rule);
    EXPECT_DOUBLE_EQ(w.wg, named(r.wg) / s) << rule;
    EXPECT_DOUBLE_EQ(w.wm, named(r.wm) / s) << rule;
    EXPECT_DOUBLE_EQ(w.we, r.we ? named(r.we) / s : r.we_value) << rule;
    EXPECT_DOUBLE_EQ(w.wd, named(r.wd) / s) << rule;
    if (r.dir_factors) {
      EXPECT_DOUBLE_EQ(w.wgb, named("Wgb") / s) << rule;
      EXPECT_DOUBLE_EQ(w.wmb, named("Wmb") / s) << rule;
      EXPECT_DOUBLE_EQ(w.web, named("Web") / s) << rule;
      EXPECT_DOUBLE_EQ(w.wdb, named("Wdb") / s) << rule;
    } else {
      // The directory rule applies no extra directory factor, so these four are neutral
      // multipliers even though the consensus does carry Wgb, Wmb, Web and Wdb.
      for (double f : {w.wgb, w.wmb, w.web, w.wdb})
        EXPECT_DOUBLE_EQ(f, 1.0) << rule;
    }
  }
  // A complete set of weights is still installed here, so the ones come from the rule itself and
  // not from missing data.
  node_weights_t w;
  node_weights_for_rule(NO_WEIGHTING, &w);
  for (double f : {w.wg, w.wm, w.we, w.wd, w.wgb, w.wmb, w.web, w.wdb})
    EXPECT_DOUBLE_EQ(f, 1.0);
}

TEST_F(WeightsFixture, AnyMissingWeightMakesTheRulePlainBandwidth)
{
  std::vector<std::string> without_wmm;
  // rfind with position 0 can match only at the start of the string, which makes this a prefix
  // test.
  for (const auto &w : all_weights())
    if (w.rfind("Wmm=", 0) != 0)
      without_wmm.push_back(w);
  install(&without_wmm);
  LogCapture logs;
  node_weights_t w;
  // One missing name discards the whole rule: the other weights that the middle rule reads are
  // present, yet all eight results must be 1.
  node_weights_for_rule(WEIGHT_FOR_MID, &w);
  for (double f : {w.wg, w.wm, w.we, w.wd, w.wgb, w.wmb, w.web, w.wdb})
    EXPECT_DOUBLE_EQ(f, 1.0);
  EXPECT_TRUE(logs.contains("Got negative bandwidth weights. Defaulting to naive selection"));
  // The guard rule does not read Wmm and keeps its weights.
  node_weights_for_rule(WEIGHT_FOR_GUARD, &w);
  // No scale parameter was installed, so the divisor is the default 10000 and the result is 130 /
  // 10000 = 0.013.
  EXPECT_DOUBLE_EQ(w.wg, named("Wgg") / 10000);

  auto expect_plain = [&](const char *what) {
    for (auto rule : {WEIGHT_FOR_GUARD, WEIGHT_FOR_MID, WEIGHT_FOR_EXIT, WEIGHT_FOR_DIR}) {
      node_weights_for_rule(rule, &w);
      for (double f : {w.wg, w.wm, w.we, w.wd, w.wgb, w.wmb, w.web, w.wdb})
        EXPECT_DOUBLE_EQ(f, 1.0) << what << " " << bandwidth_weight_rule_to_string(rule);
    }
  };
  install(nullptr);
  expect_plain("no weights line");
  // Each of the four rules still lacks at least one of its names. Wmm=5000 on its own must
  // therefore not leave the middle rule with a wm of 0.5.
  const std::vector<std::string> only_one = {"Wgg=-1", "Wmm=5000"};
  install(&only_one);
  expect_plain("one weight");
}

TEST_F(WeightsFixture, WeightAboveTheScaleIsCapped)
{
  auto weights = all_weights();
  weights.push_back("Wgg=12000");  // after the first Wgg, so not the one read
  // With duplicates the first entry counts. This one goes ahead of Wgm=140, so 12000 is read and
  // capped to 10000, giving 1.0, while the appended Wgg is ignored and wg stays 0.013.
  weights.insert(weights.begin(), "Wgm=12000");
  install(&weights);
  LogCapture logs;
  node_weights_t w;
  node_weights_for_rule(WEIGHT_FOR_GUARD, &w);
  EXPECT_DOUBLE_EQ(w.wm, 1.0);
  EXPECT_DOUBLE_EQ(w.wg, named("Wgg") / 10000);
  EXPECT_TRUE(logs.contains("Value of consensus weight Wgm was too large, capping to 10000"));
}

TEST(ScaleToU64, ProportionalAndAboutAQuarterOfTheRange)
{
  // The inputs add up to 1e9 + 7, the divisor used for the expected proportions below. The one
  // huge element beside tiny ones checks that small shares survive the scaling.
  const double in[] = {0, 1, 2.5, 1e9, 3, 0.5};
  uint64_t out[6];
  uint64_t total = 0;
  scale_array_elements_to_u64(out, in, 6, &total);
  uint64_t sum = 0;
  for (uint64_t v : out)
    sum += v;
  EXPECT_EQ(total, sum);
  // INT64_MAX converts to 2^63, so this is 2^61. Neighbouring doubles there are at least 256
  // apart, so the tolerance of 8 accepts only totals that convert to exactly 2^61.
  const double quarter = static_cast<double>(INT64_MAX) / 4;
  EXPECT_NEAR(static_cast<double>(total), quarter, 8);
  EXPECT_EQ(out[0], 0u);
  for (int i = 1; i < 6; ++i)
    EXPECT_NEAR(static_cast<double>(out[i]) / quarter, in[i] / (1e9 + 7), 1e-15) << i;
}

TEST(ScaleToU64, AllZeroStaysZero)
{
  const double in[] = {0, 0, 0};
  // The outputs start out nonzero so that the zeros checked below must have been written by the
  // call; a division by the zero sum would show up here too.
  uint64_t out[3] = {7, 7, 7};
  uint64_t total = 5;
  scale_array_elements_to_u64(out, in, 3, &total);
  EXPECT_EQ(total, 0u);
  for (uint64_t v : out)
    EXPECT_EQ(v, 0u);
}

TEST(ChooseByWeight, EmptyZeroAndSingleWeight)
{
  // A count of zero returns -1 and is valid with a null array, so callers have to check the index
  // before using it.
  EXPECT_EQ(choose_array_element_by_weight(nullptr, 0), -1);
  // An element of weight zero must not be drawn while another has weight, so all 200 draws have to
  // land on index 2.
  const uint64_t one[] = {0, 0, 12345, 0};
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(choose_array_element_by_weight(one, 4), 2);
  // All zero: every index comes up (a miss in 400 draws over 4 has
  // probability below 1e-49).
  const uint64_t zero[] = {0, 0, 0, 0};
  bool seen[4] = {};
  for (int i = 0; i < 400; ++i) {
    const int idx = choose_array_element_by_weight(zero, 4);
    // Assertions rather than expectations, because idx is used to write into seen on the next
    // lines.
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, 4);
    seen[idx] = true;
  }
  for (bool s : seen)
    EXPECT_TRUE(s);
}

TEST(ChooseByWeightDeathTest, SumReachingTheSignedMaximumIsFatal)
{
  // The sum is exactly INT64_MAX, which pins the limit: reaching it is already fatal, not just
  // passing it.
  const uint64_t big[] = {static_cast<uint64_t>(INT64_MAX) - 5, 5};
  EXPECT_DEATH(choose_array_element_by_weight(big, 2), "");
  const uint64_t wrap[] = {UINT64_MAX, 2};  // wraps to 1 if summed blindly
  EXPECT_DEATH(choose_array_element_by_weight(wrap, 2), "");
}

// ---- Weighted bandwidths over stand-alone nodes ----

// Nodes outside the node list, each with its own consensus entry and,
// optionally, a descriptor.
class NodePool {
 public:
  // Keeps a node next to the entry and descriptor it points at, so all three live equally long.
  // Everything starts zeroed, which leaves rs and ri null until an add method sets them.
  struct Relay {
    routerstatus_t rs{};
    routerinfo_t ri{};
    node_t node{};
  };
  // Only the list is freed here; the nodes in it are owned by relays_.
  ~NodePool() { smartlist_free(list_); }
  // A relay with a consensus entry: kind flags and bandwidth in kilobytes.
  node_t *add(bool guard, bool exit, bool dir, uint32_t kb, bool bad_exit = false)
  {
    Relay &r = relays_.emplace_back();
    r.rs.has_bandwidth = 1;
    r.rs.bandwidth_kb = kb;
    r.rs.is_possible_guard = guard;
    r.rs.is_exit = exit;
    r.rs.is_bad_exit = bad_exit;
    r.rs.is_v2_dir = dir;
    // The relay is already in the deque at this point, so numbering starts at relay1. The guard
    // fraction test looks for that name in the log.
    snprintf(r.rs.nickname, sizeof(r.rs.nickname), "relay%zu", relays_.size());
    r.node.rs = &r.rs;
    r.node.is_possible_guard = guard;
    r.node.is_exit = exit;
    r.node.is_bad_exit = bad_exit;
    r.node.is_running = r.node.is_valid = 1;
    smartlist_add(list_, &r.node);
    return &r.node;
  }
  // A bridge: a descriptor only.
  node_t *add_bridge(uint32_t capacity, uint32_t rate)
  {
    Relay &r = relays_.emplace_back();
    r.ri.bandwidthcapacity = capacity;
    r.ri.bandwidthrate = rate;
    // The rs pointer stays null, so the bandwidth can come only from the descriptor.
    r.node.ri = &r.ri;
    smartlist_add(list_, &r.node);
    return &r.node;
  }
  node_t *add_bare()
  {
    Relay &r = relays_.emplace_back();
    smartlist_add(list_, &r.node);
    return &r.node;
  }
  // Gives tests write access to the consensus entry, to change fields that add does not cover
  // before the bandwidths are computed.
  routerstatus_t *rs(node_t *n) { return n->rs; }
  smartlist_t *list() { return list_; }
  // Positions follow the order of the add calls, so the result also indexes the arrays that tests
  // keep in parallel.
  int index_of(const node_t *n) const { return smartlist_pos(list_, n); }

 private:
  // A deque because emplace_back leaves references to existing elements valid. The list and the rs
  // and ri pointers hold addresses inside these objects, and a growing vector would leave them
  // dangling.
  std::deque<Relay> relays_;
  smartlist_t *list_ = smartlist_new();
};

// What the weight table says a node of each kind gets under each rule,
// written out by kind: {weight, directory factor} names; "" for none.
struct KindWeights {
  // Null and "" differ. A null weight means plain bandwidth, while "" means a weight of 0; a null
  // or "" factor means that being a directory changes nothing.
  const char *weight, *dir_factor;
};
KindWeights table_weights(bandwidth_weight_rule_t rule, bool guard, bool exit)
{
  // Having both flags is a kind of its own and is tested first, so such a relay is not taken for a
  // plain guard or a plain exit.
  const int kind = guard && exit ? 3 : guard ? 0 : exit ? 2 : 1;  // g m e d
  static const KindWeights guard_rule[] = {{"Wgg", "Wgb"}, {"Wgm", "Wmb"}, {"", ""}, {"Wgd", "Wdb"}};
  static const KindWeights mid_rule[] = {{"Wmg", "Wgb"}, {"Wmm", "Wmb"}, {"Wme", "Web"}, {"Wmd", "Wdb"}};
  static const KindWeights exit_rule[] = {{"Weg", "Wgb"}, {"Wem", "Wmb"}, {"Wee", "Web"}, {"Wed", "Wdb"}};
  static const KindWeights dir_rule[] = {{"Wbg", nullptr}, {"Wbm", nullptr}, {"Wbe", nullptr}, {"Wbd", nullptr}};
  switch (rule) {
    case WEIGHT_FOR_GUARD: return guard_rule[kind];
    case WEIGHT_FOR_MID: return mid_rule[kind];
    case WEIGHT_FOR_EXIT: return exit_rule[kind];
    case WEIGHT_FOR_DIR: return dir_rule[kind];
    default: return {nullptr, nullptr};  // plain bandwidth
  }
}
// The expected weighted bandwidth of a node under a consensus whose weights
// `value` gives (by name), over `scale`.
template <class Lookup>
double expected_value(Lookup value, double scale, bandwidth_weight_rule_t rule, bool guard,
                      bool exit, bool dir, double bw)
{
  // The lookup returns the unscaled number for a name, so both named and network_weight fit. For
  // example, a guard that is also a directory, with 170000 bytes under the guard rule, gives
  // 170000 * 0.013 * 0.011 = 24.31 with the values of all_weights.
  const KindWeights k = table_weights(rule, guard, exit);
  if (!k.weight)
    return bw;
  // The return above has ruled out a null weight, so only the empty name needs a check before the
  // lookup.
  double w = *k.weight ? value(k.weight) / scale : 0;
  if (dir && k.dir_factor && *k.dir_factor)
    w *= value(k.dir_factor) / scale;
  return bw * w;
}

const bandwidth_weight_rule_t kAllRules[] = {NO_WEIGHTING, WEIGHT_FOR_EXIT, WEIGHT_FOR_MID,
                                             WEIGHT_FOR_GUARD, WEIGHT_FOR_DIR};

TEST_F(WeightsFixture, WeightedBandwidthPerNodeKindAndRule)
{
  const auto weights = all_weights();
  install(&weights);
  NodePool pool;
  struct Kind {
    bool guard, exit, bad_exit, dir;
  };
  std::vector<Kind> kinds;
  // Covers all 16 combinations of the four flags, including a BadExit flag on a relay that is no
  // exit.
  for (int bits = 0; bits < 16; ++bits)
    kinds.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8)});
  // The increment happens before the value is passed, so the first relay gets 107 and relay i gets
  // 100 + 7 * (i + 1), as the expectation below assumes. Distinct bandwidths make a mixed-up index
  // visible.
  uint32_t kb = 100;
  for (const auto &k : kinds)
    pool.add(k.guard, k.exit, k.dir, kb += 7, k.bad_exit);
  for (auto rule : kAllRules) {
    double *bw = nullptr;
    double total = -1;
    ASSERT_EQ(compute_weighted_bandwidths(pool.list(), rule, &bw, &total), 0);
    double sum = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const Kind &k = kinds[i];
      // A BadExit node is weighted as a non-exit.
      const double want = expected_value(named, 10000, rule, k.guard, k.exit && !k.bad_exit,
                                         k.dir, 1000.0 * (100 + 7 * (i + 1)));
      EXPECT_DOUBLE_EQ(bw[i], want) << bandwidth_weight_rule_to_string(rule) << " guard "
                                    << k.guard << " exit " << k.exit << " bad " << k.bad_exit
                                    << " dir " << k.dir;
      sum += bw[i];
    }
    EXPECT_DOUBLE_EQ(total, sum);
    // On success the array belongs to the caller, and a new one is handed out for each rule.
    zub_free(bw);
  }
}

TEST_F(WeightsFixture, WithoutWeightsEveryRuleIsPlainBandwidth)
{
  install(nullptr);
  NodePool pool;
  pool.add(true, false, true, 10);
  pool.add(false, true, false, 20);
  pool.add(true, true, true, 30);
  pool.add(false, false, false, 40);
  for (auto rule : kAllRules) {
    double *bw = nullptr;
    // The total is optional, and null is passed when it is not wanted.
    ASSERT_EQ(compute_weighted_bandwidths(pool.list(), rule, &bw, nullptr), 0);
    for (int i = 0; i < 4; ++i)
      EXPECT_DOUBLE_EQ(bw[i], 10000.0 * (i + 1)) << bandwidth_weight_rule_to_string(rule);
    zub_free(bw);
  }
}

TEST_F(WeightsFixture, BandwidthSources)
{
  install(nullptr);
  NodePool pool;
  // The cap is INT32_MAX bytes. 2147483 kB is 2147483000 and just fits, while 2147484 kB is
  // 2147484000 and is capped to 2147483647. UINT32_MAX times 1000 would overflow 32 bits and must
  // end at the same cap.
  pool.add(false, false, false, 2147483);
  pool.add(false, false, false, 2147484);
  pool.add(false, false, false, UINT32_MAX);
  node_t *unmeasured = pool.add(false, false, false, 0);
  pool.rs(unmeasured)->has_bandwidth = 0;
  // The 500 kB must be ignored once has_bandwidth is off: this relay gets the same 30000 as the
  // one with zero.
  node_t *unmeasured2 = pool.add(false, false, false, 500);
  pool.rs(unmeasured2)->has_bandwidth = 0;
  pool.add_bridge(5000, 9000);        // below the floor
  pool.add_bridge(10000000, 9000000);  // above the ceiling
  pool.add_bridge(70000, 30000);       // the smaller of capacity and rate
  pool.add_bare();                    // no document with a bandwidth
  // The order has to follow the add calls above. The first bridge is raised from 5000 to 20000 and
  // the second lowered from 9000000 to 100000.
  const double want[] = {2147483000.0, 2147483647.0, 2147483647.0, 30000, 30000,
                         20000,        100000,       30000,        0};

  // This flag outlives a single test, so it is reset to make the count below independent of which
  // tests ran before. Two rounds must then log the warning once.
  warned_missing_bandwidth = false;
  LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    double *bw = nullptr;
    double total = 0;
    ASSERT_EQ(compute_weighted_bandwidths(pool.list(), WEIGHT_FOR_MID, &bw, &total), 0);
    double sum = 0;
    for (size_t i = 0; i < std::size(want); ++i) {
      EXPECT_DOUBLE_EQ(bw[i], want[i]) << i;
      sum += want[i];
    }
    EXPECT_DOUBLE_EQ(total, sum);
    zub_free(bw);
  }
  EXPECT_EQ(logs.count("Consensus is missing some bandwidths. Using a naive router selection "
                       "algorithm"),
            1);
}

TEST_F(WeightsFixture, GuardFractionSplitsAGuardOutsideTheGuardRule)
{
  const auto weights = all_weights();
  install(&weights);
  NodePool pool;
  node_t *guard = pool.add(true, false, false, 1001);
  pool.rs(guard)->has_guardfraction = 1;
  pool.rs(guard)->guardfraction_percentage = 25;
  node_t *both = pool.add(true, true, true, 999);
  pool.rs(both)->has_guardfraction = 1;
  pool.rs(both)->guardfraction_percentage = 70;
  const double s = 10000;
  // 25% of 1001000 is 250250; 70% of 999000 is 699300.
  const struct {
    // The given percentage of the bandwidth is weighted with the Guard flag and the rest without
    // it. For the first relay under the middle rule that is 250250 * 0.018 + 750750 * 0.019 =
    // 18768.75. The second relay splits into guard plus exit and exit alone, and each part takes
    // its own directory factor.
    bandwidth_weight_rule_t rule;
    double guard_value, both_value;
  } cases[] = {
      {WEIGHT_FOR_MID, 250250 * named("Wmg") / s + 750750 * named("Wmm") / s,
       699300 * (named("Wmd") / s * named("Wdb") / s) +
           299700 * (named("Wme") / s * named("Web") / s)},
      {WEIGHT_FOR_EXIT, 250250 * named("Weg") / s + 750750 * named("Wem") / s,
       699300 * (named("Wed") / s * named("Wdb") / s) +
           299700 * (named("Wee") / s * named("Web") / s)},
      {WEIGHT_FOR_DIR, 250250 * named("Wbg") / s + 750750 * named("Wbm") / s,
       699300 * named("Wbd") / s + 299700 * named("Wbe") / s},
      // The guard rule weights the whole bandwidth as a guard.
      {WEIGHT_FOR_GUARD, 1001000 * named("Wgg") / s,
       999000 * (named("Wgd") / s * named("Wdb") / s)},
      {NO_WEIGHTING, 1001000, 999000},
  };
  LogCapture logs;
  for (const auto &c : cases) {
    double *bw = nullptr;
    ASSERT_EQ(compute_weighted_bandwidths(pool.list(), c.rule, &bw, nullptr), 0);
    EXPECT_NEAR(bw[0], c.guard_value, 1e-6) << bandwidth_weight_rule_to_string(c.rule);
    EXPECT_NEAR(bw[1], c.both_value, 1e-6) << bandwidth_weight_rule_to_string(c.rule);
    zub_free(bw);
  }
  EXPECT_TRUE(logs.contains("relay1: Guardfraction weight "));
}

TEST_F(WeightsFixture, EmptyListFailsWithNothingHandedOut)
{
  install(nullptr);
  smartlist_t *empty = smartlist_new();
  LogCapture logs;
  // A nonnull marker that must not be dereferenced or freed. It shows that a failing call
  // overwrites the pointer with null, so the caller has nothing to release.
  double *bw = reinterpret_cast<double *>(1);
  double total = 5;
  EXPECT_EQ(compute_weighted_bandwidths(empty, WEIGHT_FOR_EXIT, &bw, &total), -1);
  EXPECT_EQ(bw, nullptr);
  EXPECT_EQ(total, 0);
  EXPECT_TRUE(logs.contains(
      "Empty routerlist passed in to consensus weight node selection for rule weight as exit"));
  // The callers built on the computation turn its failure into a null node and a share of 0.
  EXPECT_EQ(node_sl_choose_by_bandwidth(empty, WEIGHT_FOR_MID), nullptr);
  EXPECT_EQ(frac_nodes_with_descriptors(empty, WEIGHT_FOR_MID, 0), 0.0);
  smartlist_free(empty);
}

using WeightsDeathTest = WeightsFixture;
// The alias gives the suite a name ending in DeathTest, which GoogleTest runs ahead of other
// suites. Each dying statement runs in a child process, so the consensus and pool here stay usable
// for the next one.
TEST_F(WeightsDeathTest, InternalErrorsAreFatal)
{
  install(nullptr);
  NodePool pool;
  node_t *n = pool.add(false, false, false, 10);
  double *bw = nullptr;
  // A null list is a programming error and aborts, whereas an empty list only returns -1.
  EXPECT_DEATH((void)compute_weighted_bandwidths(nullptr, WEIGHT_FOR_MID, &bw, nullptr), "");
  EXPECT_DEATH((void)compute_weighted_bandwidths(pool.list(), static_cast<bandwidth_weight_rule_t>(5),
                                                 &bw, nullptr),
               "");
  // The parser only gives a guard fraction to Guard entries.
  pool.rs(n)->has_guardfraction = 1;
  // The relay was added without the Guard flag, so there is no guard share to split and the call
  // must abort.
  pool.rs(n)->guardfraction_percentage = 10;
  EXPECT_DEATH((void)compute_weighted_bandwidths(pool.list(), WEIGHT_FOR_MID, &bw, nullptr), "");
}

TEST_F(WeightsFixture, AllZeroWeightsDrawUniformly)
{
  // Under the guard rule exits weigh nothing.
  const auto weights = all_weights();
  install(&weights);
  NodePool pool;
  // The bandwidths differ fivefold, but all products are 0 under this rule. The draw then has to
  // fall back to picking any node instead of failing or favouring one end of the list.
  for (int i = 0; i < 5; ++i)
    pool.add(false, true, false, 100 * (i + 1));
  int seen[5] = {};
  // Each of 5 missed in 500 uniform draws: below 1e-47.
  for (int i = 0; i < 500; ++i) {
    const node_t *n = node_sl_choose_by_bandwidth(pool.list(), WEIGHT_FOR_GUARD);
    ASSERT_NE(n, nullptr);
    ++seen[pool.index_of(n)];
  }
  for (int c : seen)
    EXPECT_GT(c, 0);
}

TEST_F(WeightsFixture, ShareWithDescriptorsIsWeightedElseCounted)
{
  get_options_mutable()->UseMicrodescriptors = 0;  // a descriptor is what is preferred
  const auto weights = all_weights();
  install(&weights);
  NodePool pool;
  // One descriptor can serve several nodes because only its presence matters here; the bandwidths
  // still come from the consensus entries.
  routerinfo_t ri{};
  node_t *a = pool.add(false, false, false, 100);
  pool.add(false, false, false, 300);
  node_t *c = pool.add(false, true, false, 600);
  a->ri = &ri;
  c->ri = &ri;
  // The scale cancels out of the ratio, so unscaled weights will do: (100 * 190 + 600 * 170) /
  // (400 * 190 + 600 * 170) = 121000 / 178000, about 0.68.
  const double wm = named("Wmm"), we = named("Wme");
  EXPECT_NEAR(frac_nodes_with_descriptors(pool.list(), WEIGHT_FOR_MID, 0),
              (100 * wm + 600 * we) / (400 * wm + 600 * we), 1e-12);
  // Under the guard rule only the two plain nodes weigh; the share is 1/4.
  EXPECT_NEAR(frac_nodes_with_descriptors(pool.list(), WEIGHT_FOR_GUARD, 0), 0.25, 1e-12);
  // Nothing weighs: the share of nodes.
  NodePool exits;
  // One of three exits has a descriptor, and with a total weight of 0 the result is the plain
  // count, 1/3, rather than a division by zero.
  node_t *e = exits.add(false, true, false, 100);
  exits.add(false, true, false, 100);
  exits.add(false, true, false, 100);
  e->ri = &ri;
  EXPECT_NEAR(frac_nodes_with_descriptors(exits.list(), WEIGHT_FOR_GUARD, 0), 1.0 / 3, 1e-12);
}

// ---- The draw's distribution ----

// Upper critical value of chi-square with `df` degrees of freedom at a tail
// of about 1e-9 (Wilson-Hilferty with z = 6): a correct draw exceeds it far
// less than once in a million runs, a wrong weight by a wide margin.
double chi_square_critical(int df)
{
  // The formula needs df of at least 1. It gives about 343 for 199 degrees of freedom and about 59
  // for 7, the sizes reached when all 200 relays and all 8 kinds have weight.
  const double z = 6.0;
  const double k = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - k + z * std::sqrt(k), 3);
}

// Consensus weights of a plausible network, every one distinct from the
// others and from the scale so a swapped name shows.
const std::vector<std::string> kNetworkWeights = {
    "Wbd=2500", "Wbe=3500", "Wbg=4200", "Wbm=9800", "Wdb=8000", "Web=9000", "Wed=4000",
    "Wee=9700", "Weg=2000", "Wem=7000", "Wgb=8500", "Wgd=3000", "Wgg=5800", "Wgm=6000",
    "Wmb=9500", "Wmd=3300", "Wme=1500", "Wmg=4300", "Wmm=9900"};
double network_weight(const char *name)
{
  // The "=" belongs to the prefix so that only a complete name matches. As in named, the result is
  // unscaled, and NaN marks an unknown name.
  const std::string prefix = std::string(name) + "=";
  for (const auto &w : kNetworkWeights)
    if (w.rfind(prefix, 0) == 0)
      return std::stod(w.substr(prefix.size()));
  return NAN;
}

TEST_F(WeightsFixture, DrawsFollowTheWeightTableForEveryRule)
{
  install(&kNetworkWeights);
  NodePool pool;
  struct Made {
    bool guard, exit, dir;
    double bw;
  };
  std::vector<Made> made;
  for (int i = 0; i < 200; ++i) {
    // The remainder modulo 4 cycles through guard, plain, exit and both. The directory flag
    // changes by blocks of four, so it combines with each of these kinds.
    const bool guard = i % 4 == 0 || i % 4 == 3;
    const bool exit = i % 4 == 2 || i % 4 == 3;
    const bool bad_exit = exit && i % 13 == 0;
    const bool dir = (i / 4) % 3 == 0;
    // 7919 shares no factor with 8000, so the 200 relays get distinct bandwidths between 2000 and
    // 9999 kB; i = 1 gives 9919. All stay far below the cap, which would otherwise distort the
    // shares.
    const uint32_t kb = 2000 + (i * 7919) % 8000;
    pool.add(guard, exit, dir, kb, bad_exit);
    // Stores the exit flag as the weighting sees it, with a BadExit counted as a non-exit, so the
    // expected shares and the pooling by kind both use the effective kind.
    made.push_back({guard, exit && !bad_exit, dir, kb * 1000.0});
  }
  constexpr int kDraws = 30000;
  for (auto rule : kAllRules) {
    std::vector<double> share(made.size());
    double total = 0;
    for (size_t i = 0; i < made.size(); ++i) {
      share[i] = expected_value(network_weight, 10000, rule, made[i].guard, made[i].exit,
                                made[i].dir, made[i].bw);
      total += share[i];
    }
    std::vector<int> count(made.size());
    for (int d = 0; d < kDraws; ++d) {
      const node_t *n = node_sl_choose_by_bandwidth(pool.list(), rule);
      ASSERT_NE(n, nullptr);
      ++count[pool.index_of(n)];
    }
    double chi2 = 0;
    int cells = 0;
    for (size_t i = 0; i < made.size(); ++i) {
      const double expected = kDraws * share[i] / total;
      // An exact comparison is right because the weight is a literal 0 here, not a rounded result.
      // Such a node must not be drawn at all, and it is left out of the sum, where it would divide
      // by zero.
      if (expected == 0) {
        EXPECT_EQ(count[i], 0) << "node " << i << " weighs nothing under "
                               << bandwidth_weight_rule_to_string(rule);
        continue;
      }
      // The chi-square approximation is poor for cells with small expected counts, so changing the
      // number of relays, draws or weights must keep each cell at 5 or more.
      ASSERT_GE(expected, 5) << "too few draws for the test to hold";
      chi2 += (count[i] - expected) * (count[i] - expected) / expected;
      ++cells;
    }
    // One degree of freedom is lost because the counts must add up to the fixed number of draws.
    EXPECT_LT(chi2, chi_square_critical(cells - 1))
        << bandwidth_weight_rule_to_string(rule) << " over " << cells << " nodes";

    // The same draws pooled by kind of node: a wrong weight moves a whole
    // kind, which this sees with far fewer degrees of freedom.
    std::map<int, std::pair<double, int>> by_kind;  // expected, observed
    for (size_t i = 0; i < made.size(); ++i) {
      // The flags form a number from 0 to 7; a guard that is a directory but no exit is 5. A new
      // map entry starts at zero for both sums.
      auto &k = by_kind[made[i].guard * 4 + made[i].exit * 2 + made[i].dir];
      k.first += kDraws * share[i] / total;
      k.second += count[i];
    }
    double kind_chi2 = 0;
    int kinds = 0;
    for (const auto &[kind, eo] : by_kind) {
      // Kinds without weight were already required to have no draws in the loop above, so skipping
      // them loses nothing and avoids dividing by zero.
      if (eo.first == 0)
        continue;
      kind_chi2 += (eo.second - eo.first) * (eo.second - eo.first) / eo.first;
      ++kinds;
    }
    EXPECT_LT(kind_chi2, chi_square_critical(kinds - 1))
        << bandwidth_weight_rule_to_string(rule) << " over " << kinds << " kinds";
  }
}

}  // namespace

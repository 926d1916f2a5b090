#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_select_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Installs a bare ns consensus holding only the given "name=value" weights
// and parameters; no weights line at all when `weights` is null.
class WeightsFixture : public ::testing::Test {
 protected:
  void SetUp() override { get_options_mutable()->UseMicrodescriptors = 0; }
  void TearDown() override
  {
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
  }
  static void install(const std::vector<std::string> *weights,
                      const std::vector<std::string> &params = {})
  {
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = FLAV_NS;
    ns->routerstatus_list = smartlist_new();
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
double named(const char *name)
{
  for (size_t i = 0; i < kWeightNames.size(); ++i)
    if (kWeightNames[i] == name)
      return (i + 1) * 10.0;
  return NAN;
}
std::vector<std::string> all_weights()
{
  std::vector<std::string> out;
  for (const auto &n : kWeightNames)
    out.push_back(n + "=" + std::to_string(static_cast<int>(named(n.c_str()))));
  return out;
}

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
  install(&weights, {"bwweightscale=1000"});
  const double s = 1000;
  struct Row {
    bandwidth_weight_rule_t rule;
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
      for (double f : {w.wgb, w.wmb, w.web, w.wdb})
        EXPECT_DOUBLE_EQ(f, 1.0) << rule;
    }
  }
  node_weights_t w;
  node_weights_for_rule(NO_WEIGHTING, &w);
  for (double f : {w.wg, w.wm, w.we, w.wd, w.wgb, w.wmb, w.web, w.wdb})
    EXPECT_DOUBLE_EQ(f, 1.0);
}

TEST_F(WeightsFixture, AnyMissingWeightMakesTheRulePlainBandwidth)
{
  std::vector<std::string> without_wmm;
  for (const auto &w : all_weights())
    if (w.rfind("Wmm=", 0) != 0)
      without_wmm.push_back(w);
  install(&without_wmm);
  LogCapture logs;
  node_weights_t w;
  node_weights_for_rule(WEIGHT_FOR_MID, &w);
  for (double f : {w.wg, w.wm, w.we, w.wd, w.wgb, w.wmb, w.web, w.wdb})
    EXPECT_DOUBLE_EQ(f, 1.0);
  EXPECT_TRUE(logs.contains("Got negative bandwidth weights. Defaulting to naive selection"));
  // The guard rule does not read Wmm and keeps its weights.
  node_weights_for_rule(WEIGHT_FOR_GUARD, &w);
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
  const std::vector<std::string> only_one = {"Wgg=-1", "Wmm=5000"};
  install(&only_one);
  expect_plain("one weight");
}

TEST_F(WeightsFixture, WeightAboveTheScaleIsCapped)
{
  auto weights = all_weights();
  weights.push_back("Wgg=12000");  // after the first Wgg, so not the one read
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
  const double in[] = {0, 1, 2.5, 1e9, 3, 0.5};
  uint64_t out[6];
  uint64_t total = 0;
  scale_array_elements_to_u64(out, in, 6, &total);
  uint64_t sum = 0;
  for (uint64_t v : out)
    sum += v;
  EXPECT_EQ(total, sum);
  const double quarter = static_cast<double>(INT64_MAX) / 4;
  EXPECT_NEAR(static_cast<double>(total), quarter, 8);
  EXPECT_EQ(out[0], 0u);
  for (int i = 1; i < 6; ++i)
    EXPECT_NEAR(static_cast<double>(out[i]) / quarter, in[i] / (1e9 + 7), 1e-15) << i;
}

TEST(ScaleToU64, AllZeroStaysZero)
{
  const double in[] = {0, 0, 0};
  uint64_t out[3] = {7, 7, 7};
  uint64_t total = 5;
  scale_array_elements_to_u64(out, in, 3, &total);
  EXPECT_EQ(total, 0u);
  for (uint64_t v : out)
    EXPECT_EQ(v, 0u);
}

TEST(ChooseByWeight, EmptyZeroAndSingleWeight)
{
  EXPECT_EQ(choose_array_element_by_weight(nullptr, 0), -1);
  const uint64_t one[] = {0, 0, 12345, 0};
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(choose_array_element_by_weight(one, 4), 2);
  // All zero: every index comes up (a miss in 400 draws over 4 has
  // probability below 1e-49).
  const uint64_t zero[] = {0, 0, 0, 0};
  bool seen[4] = {};
  for (int i = 0; i < 400; ++i) {
    const int idx = choose_array_element_by_weight(zero, 4);
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, 4);
    seen[idx] = true;
  }
  for (bool s : seen)
    EXPECT_TRUE(s);
}

TEST(ChooseByWeightDeathTest, SumReachingTheSignedMaximumIsFatal)
{
  const uint64_t big[] = {static_cast<uint64_t>(INT64_MAX) - 5, 5};
  EXPECT_DEATH(choose_array_element_by_weight(big, 2), "");
  const uint64_t wrap[] = {UINT64_MAX, 2};  // wraps to 1 if summed blindly
  EXPECT_DEATH(choose_array_element_by_weight(wrap, 2), "");
}

}  // namespace

// Build-time learning: the fit against a plain second computation over a
// dense histogram, the counters, resets and liveness, the circuits whose
// hops complete, and the state-file section.
#include "core/or/circuitstats.h"
#include "core/or/circuitstats_internal.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "app/config/statefile_internal.h"
#include "core/or/circuit.h"
#include "feature/control/control_events_internal.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/encoding/confline.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

std::vector<std::string> events;
void record_event(const char *text)
{
  events.push_back(text);
}

std::vector<std::string> calls;
void rec_change_purpose(circuit_t *circ, uint8_t purpose)
{
  calls.push_back("purpose " + std::to_string(purpose));
  circ->purpose = purpose;
}
int rec_circuit_event(origin_circuit_t *, circuit_status_event_t status, int reason)
{
  calls.push_back("circ " + std::to_string(int(status)) + " " + std::to_string(reason));
  return 0;
}
int any_opened = 1;
int rec_any_opened(void)
{
  return any_opened;
}
void rec_reschedule(void)
{
  calls.push_back("reschedule");
}

// ---- A second computation of the fit, straight from its definition over
// a histogram with every bin present.

struct fit_params_t {
  int num_modes = 3;
  double quantile = 0.80;
  double close_quantile = 0.95;
  double min_timeout = 1500;
  double initial_timeout = 60000;
};

struct reference_fit_t {
  bool fitted = false;
  build_time_t xm = 0;
  double alpha = 0;
  double timeout_ms = 0;
  double close_ms = 0;
  // Which limits moved the raw quantiles.
  bool timeout_capped_at_max = false;
  bool close_capped_at_twice_max = false;
  bool close_raised_to_initial = false;
  bool timeout_raised_to_min = false;
  bool quantile_capped = false;
};

reference_fit_t reference_fit(const std::vector<build_time_t> &samples, const fit_params_t &p)
{
  reference_fit_t r;
  build_time_t max_valid = 0;
  for (build_time_t t : samples)
    if (t != CBT_BUILD_ABANDONED)
      max_valid = std::max(max_valid, t);
  std::vector<uint32_t> hist(1 + max_valid / 50, 0);
  for (build_time_t t : samples)
    if (t != CBT_BUILD_ABANDONED)
      hist[t / 50]++;

  const int modes = samples.size() < 1000 ? 1 : p.num_modes;
  std::vector<size_t> mode(modes, 0);
  for (size_t i = 0; i < hist.size(); ++i) {
    if (hist[i] >= hist[mode[0]])
      mode[0] = i;
    for (int n = 1; n < modes; ++n)
      if (hist[i] >= hist[mode[n]] && (!hist[mode[n - 1]] || hist[i] < hist[mode[n - 1]]))
        mode[n] = i;
  }
  uint64_t weighted = 0, count = 0;
  for (size_t m : mode) {
    weighted += (m * 50 + 25) * uint64_t(hist[m]);
    count += hist[m];
  }
  if (!count)
    return r;
  r.xm = build_time_t(weighted / count);

  double sum = 0;
  int n = 0, abandoned = 0;
  build_time_t largest = 0;
  for (build_time_t t : samples) {
    ++n;
    if (t < r.xm) {
      sum += std::log(double(r.xm));
    } else if (t == CBT_BUILD_ABANDONED) {
      ++abandoned;
    } else {
      sum += std::log(double(t));
      largest = std::max(largest, t);
    }
  }
  if (!largest)
    return r;
  r.alpha = (n - abandoned) / (sum + abandoned * std::log(double(largest)) - n * std::log(double(r.xm)));

  auto quantile = [&](double q) {
    const double v = r.xm / std::pow(1 - q, 1 / r.alpha);
    if (v > INT32_MAX) {
      r.quantile_capped = true;
      return double(INT32_MAX);
    }
    return v;
  };
  r.timeout_ms = quantile(p.quantile);
  r.close_ms = quantile(p.close_quantile);
  if (r.timeout_ms > max_valid) {
    r.timeout_ms = max_valid;
    r.timeout_capped_at_max = true;
  }
  if (max_valid < INT32_MAX / 2 && r.close_ms > 2.0 * max_valid) {
    r.close_ms = 2.0 * max_valid;
    r.close_capped_at_twice_max = true;
  }
  if (r.close_ms < p.initial_timeout) {
    r.close_ms = p.initial_timeout;
    r.close_raised_to_initial = true;
  }
  if (r.timeout_ms < p.min_timeout) {
    r.timeout_ms = p.min_timeout;
    r.timeout_raised_to_min = true;
  }
  r.fitted = true;
  return r;
}

// Pareto draws by inversion, from a fixed seed.
std::vector<build_time_t> pareto(uint64_t seed, int n, double xm, double alpha)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<build_time_t> out;
  while (int(out.size()) < n) {
    const double v = xm / std::pow(1.0 - u(rng), 1.0 / alpha);
    if (v >= 1 && v < INT32_MAX - 1)
      out.push_back(build_time_t(v));
  }
  return out;
}

std::vector<build_time_t> repeat(build_time_t value, int n)
{
  return std::vector<build_time_t>(n, value);
}

std::vector<build_time_t> concat(std::vector<std::vector<build_time_t>> parts)
{
  std::vector<build_time_t> out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

class CircuitStatsTest : public testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    saved_learn_ = o->LearnCircuitBuildTimeout;
    saved_timeout_ = o->CircuitBuildTimeout;
    saved_avoid_ = o->AvoidDiskWrites;
    o->LearnCircuitBuildTimeout = 1;
    o->CircuitBuildTimeout = 0;
    o->AvoidDiskWrites = 0;
    saved_ns_ = current_ns_consensus;
    saved_md_ = current_md_consensus;
    current_ns_consensus = current_md_consensus = nullptr;
    circuitstats_hooks_t *h = circuitstats_hooks();
    h->circuit_change_purpose = rec_change_purpose;
    h->control_event_circuit_status = rec_circuit_event;
    h->circuit_any_opened_circuits_cached = rec_any_opened;
    h->reschedule_descriptor_update_check = rec_reschedule;
    any_opened = 1;
    calls.clear();
    events.clear();
    watch_control_events(record_event);
    update_approx_time(2000000);
    cbt_ = std::make_unique<circuit_build_times_t>();
    circuit_build_times_init(cbt_.get());
    events.clear();
  }
  void TearDown() override
  {
    circuit_build_times_free_timeouts(cbt_.get());
    circuit_build_times_free_timeouts(get_circuit_build_times_mutable());
    unwatch_control_events();
    set_params({});
    current_ns_consensus = saved_ns_;
    current_md_consensus = saved_md_;
    or_options_t *o = get_options_mutable();
    o->LearnCircuitBuildTimeout = saved_learn_;
    o->CircuitBuildTimeout = saved_timeout_;
    o->AvoidDiskWrites = saved_avoid_;
    update_approx_time(0);
  }

  HookRestore<circuitstats_hooks_t> restore_hooks_{circuitstats_hooks()};

  // A consensus holding only `params` becomes the latest of both flavours.
  void set_params(const std::vector<std::string> &params)
  {
    if (own_ns_) {
      networkstatus_vote_free(own_ns_);
      own_ns_ = nullptr;
      current_ns_consensus = current_md_consensus = nullptr;
    }
    if (params.empty())
      return;
    own_ns_ = zub_new_zero<networkstatus_t>();
    own_ns_->type = NS_TYPE_CONSENSUS;
    own_ns_->flavor = FLAV_NS;
    own_ns_->routerstatus_list = smartlist_new();
    own_ns_->net_params = smartlist_new();
    for (const std::string &p : params)
      smartlist_add(own_ns_->net_params, zub_strdup(p.c_str()));
    current_ns_consensus = current_md_consensus = own_ns_;
  }

  void add_all(circuit_build_times_t *cbt, const std::vector<build_time_t> &samples)
  {
    for (build_time_t t : samples)
      ASSERT_EQ(circuit_build_times_add_time(cbt, t), 0) << t;
  }

  std::unique_ptr<circuit_build_times_t> cbt_;
  networkstatus_t *own_ns_ = nullptr;
  networkstatus_t *saved_ns_ = nullptr;
  networkstatus_t *saved_md_ = nullptr;
  int saved_learn_ = 0, saved_timeout_ = 0, saved_avoid_ = 0;
};

// ---- The fit

TEST_F(CircuitStatsTest, FitMatchesASecondComputationOverADenseHistogram)
{
  struct {
    const char *name;
    std::vector<build_time_t> samples;
    std::vector<std::string> params;
    fit_params_t p;
    // The limits each case is built to hit.
    bool timeout_capped_at_max, close_capped_at_twice_max, close_raised_to_initial,
        timeout_raised_to_min, quantile_capped;
  } cases[] = {
      {"pareto, one mode below 1000 times", pareto(1, 600, 2000, 1.5), {}, {}, false, false, true,
       false, false},
      {"pareto, three modes at 1000 times", pareto(2, 1000, 2000, 1.5), {}, {}, false, false, true,
       false, false},
      {"pareto, twenty modes at 1000 times", pareto(3, 1000, 3000, 2.5), {"cbtnummodes=20"},
       {20}, false, false, true, false, false},
      {"fast network", pareto(4, 1000, 100, 3), {}, {}, false, false, true, true, false},
      {"slow network, wide quantiles", pareto(5, 1000, 40000, 1.2),
       {"cbtquantile=99", "cbtclosequantile=99"}, {3, 0.99, 0.99}, false, false, false, false,
       false},
      {"mixture of two networks",
       concat({pareto(6, 700, 1500, 2), pareto(7, 300, 12000, 1.1)}), {}, {}, false, false, true,
       false, false},
      {"ties between bins",
       concat({repeat(1010, 40), repeat(2110, 40), repeat(3210, 40), repeat(1000000, 1)}), {}, {},
       false, false, true, false, false},
      {"ties between bins, three modes",
       concat({repeat(1010, 300), repeat(2110, 300), repeat(3210, 300), pareto(8, 100, 5000, 1)}),
       {}, {}, false, false, true, false, false},
      {"one bin", repeat(1040, 150), {}, {}, true, false, true, true, false},
      {"every time at Xm", repeat(1025, 150), {}, {}, true, false, true, true, false},
      {"abandoned circuits",
       concat({repeat(1025, 100), repeat(2050, 1), repeat(CBT_BUILD_ABANDONED, 898)}), {}, {},
       true, true, true, false, true},
      {"abandoned among pareto",
       concat({pareto(9, 800, 2500, 1.8), repeat(CBT_BUILD_ABANDONED, 200)}), {}, {}, false,
       false, false, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_params(c.params);
    circuit_build_times_init(cbt_.get());
    add_all(cbt_.get(), c.samples);
    circuit_build_times_set_timeout(cbt_.get());

    const reference_fit_t r = reference_fit(c.samples, c.p);
    ASSERT_TRUE(r.fitted);
    EXPECT_EQ(cbt_->have_computed_timeout, 1);
    EXPECT_EQ(cbt_->Xm, r.xm);
    EXPECT_DOUBLE_EQ(cbt_->alpha, r.alpha);
    EXPECT_NEAR(cbt_->timeout_ms, r.timeout_ms, 1e-9 * r.timeout_ms);
    EXPECT_NEAR(cbt_->close_ms, r.close_ms, 1e-9 * r.close_ms);
    EXPECT_TRUE(std::isfinite(cbt_->timeout_ms) && std::isfinite(cbt_->close_ms));
    EXPECT_EQ(r.timeout_capped_at_max, c.timeout_capped_at_max);
    EXPECT_EQ(r.close_capped_at_twice_max, c.close_capped_at_twice_max);
    EXPECT_EQ(r.close_raised_to_initial, c.close_raised_to_initial);
    EXPECT_EQ(r.timeout_raised_to_min, c.timeout_raised_to_min);
    EXPECT_EQ(r.quantile_capped, c.quantile_capped);
  }
}

TEST_F(CircuitStatsTest, TimeoutOfAKnownParetoLiesNearItsTrueQuantile)
{
  struct {
    double xm, alpha;
  } cases[] = {{2000, 2}, {5000, 1.5}, {3000, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.xm) + " " + std::to_string(c.alpha));
    circuit_build_times_init(cbt_.get());
    add_all(cbt_.get(), pareto(uint64_t(c.xm * c.alpha), 1000, c.xm, c.alpha));
    circuit_build_times_set_timeout(cbt_.get());
    const double truth = c.xm / std::pow(0.2, 1 / c.alpha);
    EXPECT_NEAR(cbt_->timeout_ms, truth, 0.1 * truth);
  }
}

TEST_F(CircuitStatsTest, XmIsTheMostCommonBinWithTiesGoingToTheSlowerOne)
{
  add_all(cbt_.get(), concat({repeat(120, 5), repeat(1030, 7), repeat(5010, 7), repeat(90, 6)}));
  EXPECT_EQ(circuit_build_times_get_xm(cbt_.get()), 5025u);
}

TEST_F(CircuitStatsTest, TimesAllBelowXmKeepTheLimitsAndAreNoBug)
{
  LogCapture logs(LOG_INFO);
  add_all(cbt_.get(), concat({repeat(3, 60), repeat(24, 60)}));
  circuit_build_times_set_timeout(cbt_.get());
  EXPECT_EQ(cbt_->have_computed_timeout, 0);
  EXPECT_EQ(cbt_->timeout_ms, 60000);
  EXPECT_EQ(cbt_->close_ms, 60000);
  bool found = false;
  for (const auto &m : logs.messages()) {
    if (m.msg.find("Could not determine largest build time") != std::string::npos) {
      found = true;
      EXPECT_EQ(m.severity, LOG_INFO);
      EXPECT_FALSE(m.domain & LD_BUG);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(CircuitStatsTest, NoValidTimeComputesNothing)
{
  LogCapture logs(LOG_INFO);
  add_all(cbt_.get(), repeat(CBT_BUILD_ABANDONED, 120));
  circuit_build_times_set_timeout(cbt_.get());
  EXPECT_EQ(cbt_->Xm, 0u);
  EXPECT_EQ(cbt_->have_computed_timeout, 0);
  EXPECT_EQ(cbt_->timeout_ms, 60000);
  EXPECT_TRUE(logs.contains("No valid circuit build time data out of 120 times"));
}

TEST_F(CircuitStatsTest, A100thTimeIsNeededToCompute)
{
  const std::vector<build_time_t> samples = pareto(11, 100, 2000, 2);
  for (int i = 0; i < 99; ++i)
    circuit_build_times_add_time(cbt_.get(), samples[i]);
  EXPECT_TRUE(circuit_build_times_needs_circuits(cbt_.get()));
  circuit_build_times_set_timeout(cbt_.get());
  EXPECT_EQ(cbt_->have_computed_timeout, 0);
  EXPECT_EQ(cbt_->timeout_ms, 60000);
  EXPECT_TRUE(events.empty());

  circuit_build_times_add_time(cbt_.get(), samples[99]);
  EXPECT_FALSE(circuit_build_times_needs_circuits(cbt_.get()));
  circuit_build_times_set_timeout(cbt_.get());
  EXPECT_EQ(cbt_->have_computed_timeout, 1);
  EXPECT_NE(cbt_->timeout_ms, 60000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("650 BUILDTIMEOUT_SET COMPUTED TOTAL_TIMES=100 ", 0), 0u) << events[0];
}

TEST_F(CircuitStatsTest, AddTimeRefusesValuesOutOfRange)
{
  LogCapture logs(LOG_INFO);
  for (build_time_t bad : {0u, uint32_t(INT32_MAX) + 1, UINT32_MAX}) {
    EXPECT_EQ(circuit_build_times_add_time(cbt_.get(), bad), -1) << bad;
  }
  EXPECT_TRUE(logs.contains("Circuit build time is too large (0).This is probably a bug."));
  EXPECT_EQ(cbt_->total_build_times, 0);
  for (build_time_t good : {1u, CBT_BUILD_ABANDONED, CBT_BUILD_TIME_MAX})
    EXPECT_EQ(circuit_build_times_add_time(cbt_.get(), good), 0) << good;
  EXPECT_EQ(cbt_->total_build_times, 3);
}

TEST_F(CircuitStatsTest, RingKeepsTheLast1000Times)
{
  for (build_time_t t = 1; t <= 1500; ++t)
    circuit_build_times_add_time(cbt_.get(), t);
  EXPECT_EQ(cbt_->total_build_times, 1000);
  EXPECT_EQ(cbt_->build_times_idx, 500);
  EXPECT_EQ(*std::min_element(std::begin(cbt_->circuit_build_times),
                              std::end(cbt_->circuit_build_times)),
            501u);
  EXPECT_EQ(circuit_build_times_max(cbt_.get()), 1500u);
}

TEST_F(CircuitStatsTest, RatesCountTimeoutsAndAbandonedSlots)
{
  EXPECT_EQ(circuit_build_times_timeout_rate(cbt_.get()), 0);
  EXPECT_EQ(circuit_build_times_close_rate(cbt_.get()), 0);
  cbt_->timeout_ms = 1000;
  add_all(cbt_.get(), {500, 999, 1000, 4000, CBT_BUILD_ABANDONED});
  EXPECT_DOUBLE_EQ(circuit_build_times_timeout_rate(cbt_.get()), 3.0 / 5);
  EXPECT_DOUBLE_EQ(circuit_build_times_close_rate(cbt_.get()), 1.0 / 5);
}

TEST_F(CircuitStatsTest, InitialTimeoutFollowsOptionThenConsensus)
{
  struct {
    int learn, option_s;
    std::vector<std::string> params;
    double expected;
    const char *warning;
  } cases[] = {
      {1, 0, {}, 60000, nullptr},
      {1, 0, {"cbtinitialtimeout=5000"}, 5000, nullptr},
      {1, 0, {"cbtinitialtimeout=900", "cbtmintimeout=2000"}, 2000,
       "Consensus parameter cbtinitialtimeout is too small, raising to 2000"},
      {1, 30, {}, 30000, nullptr},
      {1, 1, {}, 1500, "Config CircuitBuildTimeout too low. Setting to 1s"},
      {0, 1, {}, 1000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.learn) + " " + std::to_string(c.option_s));
    get_options_mutable()->LearnCircuitBuildTimeout = c.learn;
    get_options_mutable()->CircuitBuildTimeout = c.option_s;
    set_params(c.params);
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(circuit_build_times_get_initial_timeout(), c.expected);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    } else {
      EXPECT_EQ(logs.count("raising to"), 0);
    }
  }
}

TEST_F(CircuitStatsTest, CloseQuantileIsRaisedToTheTimeoutQuantile)
{
  set_params({"cbtquantile=90", "cbtclosequantile=70"});
  LogCapture logs(LOG_INFO);
  EXPECT_DOUBLE_EQ(circuit_build_times_close_quantile(), 0.90);
  EXPECT_TRUE(logs.contains("Consensus parameter cbtclosequantile is too small, raising to 90"));
}

TEST_F(CircuitStatsTest, LearningOffLeavesDebugLinesAndTheInitialTimeout)
{
  get_options_mutable()->LearnCircuitBuildTimeout = 0;
  EXPECT_TRUE(circuit_build_times_disabled(get_options()));
  LogCapture logs;
  circuit_build_times_min_circs_to_observe();
  EXPECT_TRUE(logs.contains("circuit_build_times_min_circs_to_observe() called, cbtmincircs is 100"));

  cbt_->timeout_ms = cbt_->close_ms = 5;
  circuit_build_times_count_timeout(cbt_.get(), 1);
  EXPECT_EQ(cbt_->timeout_ms, 60000);
  cbt_->timeout_ms = cbt_->close_ms = 5;
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 1, approx_time()), 0);
  EXPECT_EQ(cbt_->close_ms, 60000);
  EXPECT_EQ(cbt_->num_circ_timeouts + cbt_->num_circ_closed, 0u);

  circuit_build_times_init(cbt_.get());
  EXPECT_EQ(cbt_->liveness.timeouts_after_firsthop, nullptr);
}

TEST_F(CircuitStatsTest, DisabledByConsensusUnlessIgnored)
{
  set_params({"cbtdisabled=1"});
  EXPECT_TRUE(circuit_build_times_disabled(get_options()));
  EXPECT_FALSE(circuit_build_times_disabled_(get_options(), 1));
}

// ---- Counters, resets and liveness

TEST_F(CircuitStatsTest, CountersHalveTogetherBeforePassingTheLimit)
{
  struct {
    const char *name;
    uint32_t circuit_build_times_t::*counter;
    void (*count)(circuit_build_times_t *);
  } cases[] = {
      {"success", &circuit_build_times_t::num_circ_succeeded,
       circuit_build_times_network_circ_success},
      {"timeout", &circuit_build_times_t::num_circ_timeouts,
       [](circuit_build_times_t *c) { circuit_build_times_count_timeout(c, 0); }},
      {"close", &circuit_build_times_t::num_circ_closed,
       [](circuit_build_times_t *c) { circuit_build_times_count_close(c, 0, 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cbt_->num_circ_succeeded = cbt_->num_circ_timeouts = cbt_->num_circ_closed = 100;
    cbt_.get()->*c.counter = INT32_MAX - 2;
    c.count(cbt_.get());
    EXPECT_EQ(cbt_.get()->*c.counter, uint32_t(INT32_MAX - 1));
    EXPECT_EQ(cbt_->num_circ_succeeded + cbt_->num_circ_timeouts + cbt_->num_circ_closed,
              uint32_t(INT32_MAX - 1) + 200);
    c.count(cbt_.get());
    EXPECT_EQ(cbt_.get()->*c.counter, uint32_t(INT32_MAX / 2) + 1);
    EXPECT_EQ(cbt_->num_circ_succeeded + cbt_->num_circ_timeouts + cbt_->num_circ_closed,
              uint32_t(INT32_MAX / 2) + 1 + 100);
  }
}

TEST_F(CircuitStatsTest, RecentTimeoutsAfterTheFirstHopResetTheHistory)
{
  struct {
    const char *name;
    std::string sequence;  // t: timeout after the first hop, o: before it, s: success
    bool reset;
  } cases[] = {
      {"17 of 20", "sss" + std::string(17, 't'), false},
      {"18 in a row", std::string(18, 't'), true},
      {"18 of the last 20", "ss" + std::string(9, 't') + "o" + std::string(9, 't'), true},
      {"18 but a success among the last 20", std::string(10, 't') + "sss" + std::string(8, 't'),
       false},
      {"timeouts before the first hop", std::string(30, 'o'), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    circuit_build_times_init(cbt_.get());
    add_all(cbt_.get(), pareto(12, 50, 2000, 2));
    events.clear();
    for (char e : c.sequence) {
      if (e == 's')
        circuit_build_times_network_circ_success(cbt_.get());
      else
        circuit_build_times_count_timeout(cbt_.get(), e == 't');
    }
    EXPECT_EQ(cbt_->total_build_times == 0, c.reset);
    EXPECT_EQ(!events.empty(), c.reset);
    if (c.reset) {
      EXPECT_EQ(events.back().rfind("650 BUILDTIMEOUT_SET RESET TOTAL_TIMES=0 ", 0), 0u);
      EXPECT_EQ(cbt_->num_circ_timeouts + cbt_->num_circ_succeeded, 0u);
      EXPECT_EQ(cbt_->liveness.after_firsthop_idx, 0);
    }
  }
}

TEST_F(CircuitStatsTest, ResetsDoubleTheLimitsFromTheInitialTimeoutUpAndStop)
{
  auto reset = [&] {
    for (int i = 0; i < 18; ++i)
      circuit_build_times_count_timeout(cbt_.get(), 1);
  };
  // Below the initial timeout a reset starts over from it.
  cbt_->timeout_ms = 4000;
  cbt_->close_ms = 61000;
  reset();
  EXPECT_EQ(cbt_->timeout_ms, 60000);
  EXPECT_EQ(cbt_->close_ms, 60000);

  double expected = 60000;
  LogCapture logs(LOG_INFO);
  for (int i = 0; i < 20; ++i) {
    reset();
    if (expected <= 1073741823)
      expected *= 2;
    EXPECT_EQ(cbt_->timeout_ms, expected) << i;
    EXPECT_EQ(cbt_->close_ms, expected) << i;
  }
  EXPECT_EQ(expected, 60000.0 * (1 << 15));
  EXPECT_TRUE(logs.contains("Insanely large circuit build timeout value."));
  EXPECT_TRUE(logs.contains("Your network connection speed appears to have changed. Resetting "
                            "timeout to 1966080s after 18 timeouts and 0 buildtimes."));
}

TEST_F(CircuitStatsTest, ClosesWhileTheNetworkIsSilentAddNothing)
{
  circuit_build_times_network_is_live(cbt_.get());
  const time_t live_at = approx_time();
  events.clear();

  // Launched before the last activity: an abandoned sample.
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 1, live_at - 5), 1);
  EXPECT_EQ(cbt_->total_build_times, 1);
  EXPECT_EQ(cbt_->circuit_build_times[0], CBT_BUILD_ABANDONED);

  update_approx_time(live_at + 300);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 1, live_at + 10), 0);
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 0, live_at + 20), 0);
  EXPECT_EQ(cbt_->total_build_times, 1);
  EXPECT_EQ(cbt_->liveness.nonlive_timeouts, 2);
  EXPECT_FALSE(circuit_build_times_network_check_live(cbt_.get()));
  EXPECT_EQ(logs.count("A circuit somehow completed a hop while the network was not live."), 1);
  EXPECT_TRUE(logs.contains("Zub has not observed any network activity for the past 300 "
                            "seconds. Disabling circuit build timeout recording."));
  EXPECT_TRUE(logs.contains("Got non-live timeout. Current count is: 2"));
  // Even one launched before the silence adds nothing now.
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 0, live_at - 5), 0);
  EXPECT_EQ(events, std::vector<std::string>{"650 NETWORK_LIVENESS DOWN\r\n"});

  circuit_build_times_network_is_live(cbt_.get());
  circuit_build_times_network_is_live(cbt_.get());
  EXPECT_EQ(events, (std::vector<std::string>{"650 NETWORK_LIVENESS DOWN\r\n", "650 NETWORK_LIVENESS UP\r\n"}));
  EXPECT_TRUE(logs.contains("Network was down for 300 seconds during 2 circuit attempts."));
  EXPECT_EQ(calls, std::vector<std::string>{"reschedule"});
  EXPECT_TRUE(circuit_build_times_network_check_live(cbt_.get()));
  EXPECT_EQ(circuit_build_times_count_close(cbt_.get(), 0, live_at), 1);
}

TEST_F(CircuitStatsTest, ShortOutageDoesNotRecheckTheDescriptor)
{
  circuit_build_times_network_is_live(cbt_.get());
  const time_t live_at = approx_time();
  circuit_build_times_count_close(cbt_.get(), 0, live_at + 1);
  update_approx_time(live_at + 180);
  circuit_build_times_network_is_live(cbt_.get());
  EXPECT_TRUE(calls.empty());
}

TEST_F(CircuitStatsTest, NewConsensusResizesTheRecentCircuitFlags)
{
  network_liveness_t *l = &cbt_->liveness;
  ASSERT_EQ(l->num_recent_circs, 20);
  for (int i = 0; i < 15; ++i)
    circuit_build_times_count_timeout(cbt_.get(), 1);
  ASSERT_EQ(l->after_firsthop_idx, 15);

  struct {
    const char *param;
    int expected_len, expected_idx, expected_sum;
    const char *notice;
  } steps[] = {
      {"cbtrecentcount=30", 30, 15, 15, "from 20 to 30."},
      {"cbtrecentcount=30", 30, 15, 15, nullptr},
      {"cbtrecentcount=10", 10, 9, 10, "from 30 to 10."},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.param);
    set_params({s.param});
    LogCapture logs(LOG_INFO);
    circuit_build_times_new_consensus_params(cbt_.get(), current_ns_consensus);
    EXPECT_EQ(l->num_recent_circs, s.expected_len);
    EXPECT_EQ(l->after_firsthop_idx, s.expected_idx);
    int sum = 0;
    for (int i = 0; i < l->num_recent_circs; ++i)
      sum += l->timeouts_after_firsthop[i];
    EXPECT_EQ(sum, s.expected_sum);
    if (s.notice) {
      EXPECT_TRUE(logs.contains(s.notice));
    } else {
      EXPECT_EQ(logs.count("Consensus has changed"), 0);
    }
  }

  get_options_mutable()->LearnCircuitBuildTimeout = 0;
  circuit_build_times_new_consensus_params(cbt_.get(), current_ns_consensus);
  EXPECT_EQ(l->timeouts_after_firsthop, nullptr);
  get_options_mutable()->LearnCircuitBuildTimeout = 1;
  LogCapture logs(LOG_INFO);
  circuit_build_times_new_consensus_params(cbt_.get(), current_ns_consensus);
  EXPECT_EQ(l->num_recent_circs, 10);
  EXPECT_TRUE(logs.contains("re-enabling circuit-based network failure detection."));
}

TEST_F(CircuitStatsTest, ControllerReportCarriesTheLimitsAndRates)
{
  circuit_build_times_init(cbt_.get());
  EXPECT_EQ(events, std::vector<std::string>{
                        "650 BUILDTIMEOUT_SET RESET TOTAL_TIMES=0 TIMEOUT_MS=60000 XM=0 "
                        "ALPHA=0.000000 CUTOFF_QUANTILE=1.000000 TIMEOUT_RATE=0.000000 "
                        "CLOSE_MS=60000 CLOSE_RATE=0.000000\r\n"});
  events.clear();
  add_all(cbt_.get(), repeat(1040, 150));
  cbt_->num_circ_succeeded = 3;
  cbt_->num_circ_timeouts = 1;
  cbt_->num_circ_closed = 2;
  circuit_build_times_set_timeout(cbt_.get());
  ASSERT_EQ(events.size(), 1u);
  char expected[512];
  snprintf(expected, sizeof(expected),
           "650 BUILDTIMEOUT_SET COMPUTED TOTAL_TIMES=150 TIMEOUT_MS=1500 XM=1025 ALPHA=%f "
           "CUTOFF_QUANTILE=0.800000 TIMEOUT_RATE=0.250000 CLOSE_MS=60000 CLOSE_RATE=0.500000\r\n",
           cbt_->alpha);
  EXPECT_EQ(events[0], expected);
}

// ---- Circuits whose hops complete

class CompletedHopTest : public CircuitStatsTest {
 protected:
  void SetUp() override
  {
    CircuitStatsTest::SetUp();
    global_ = get_circuit_build_times_mutable();
    circuit_build_times_init(global_);
    circuit_build_times_network_is_live(global_);
    events.clear();
  }
  void TearDown() override
  {
    for (origin_circuit_t *c : circs_) {
      crypt_path_t *hop = c->cpath;
      for (int i = 0; i < 3; ++i) {
        crypt_path_t *next = hop->next;
        zub_free(hop);
        hop = next;
      }
      zub_free(c->build_state);
      zub_free(c);
    }
    CircuitStatsTest::TearDown();
  }
  // A general circuit of three hops, `open` of them open, launched
  // `age_ms` ago.
  origin_circuit_t *circ(int open, int64_t age_ms)
  {
    auto *c = zub_new_zero<origin_circuit_t>();
    c->base_.magic = ORIGIN_CIRCUIT_MAGIC;
    c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->desired_path_len = 3;
    c->global_identifier = 7;
    crypt_path_t *hops[3];
    for (int i = 0; i < 3; ++i) {
      hops[i] = zub_new_zero<crypt_path_t>();
      hops[i]->magic = CRYPT_PATH_MAGIC;
      hops[i]->state = i < open ? CPATH_STATE_OPEN : CPATH_STATE_CLOSED;
    }
    for (int i = 0; i < 3; ++i) {
      hops[i]->next = hops[(i + 1) % 3];
      hops[i]->prev = hops[(i + 2) % 3];
    }
    c->cpath = hops[0];
    struct timeval now;
    zub_gettimeofday(&now);
    const int64_t began_us = int64_t(now.tv_sec) * 1000000 + now.tv_usec - age_ms * 1000;
    c->base_.timestamp_began.tv_sec = began_us / 1000000;
    c->base_.timestamp_began.tv_usec = began_us % 1000000;
    circs_.push_back(c);
    return c;
  }
  circuit_build_times_t *global_ = nullptr;
  std::vector<origin_circuit_t *> circs_;
};

TEST_F(CompletedHopTest, ThirdHopRecordsItsBuildTime)
{
  struct {
    const char *name;
    int open;
    int64_t age_ms;
    bool recorded;
    uint32_t successes;
    const char *notice;
  } cases[] = {
      {"third hop", 3, 2000, true, 1, nullptr},
      {"under a millisecond", 3, 0, true, 1, nullptr},
      {"second hop", 2, 2000, false, 0, nullptr},
      {"clock jumped back", 3, -5000, false, 0, "Strange value for circuit build time: -"},
      {"beyond twice the close time", 3, 2 * 60000 + 1000 + 500, false, 0,
       "Assuming clock jump. Purpose 5 (General-purpose client)"},
      {"over 32 bits of milliseconds", 3, int64_t(1) << 33, false, 0, "Strange value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    circuit_build_times_init(global_);
    global_->timeout_ms = 1e12;  // nothing is late here
    LogCapture logs(LOG_INFO);
    circuit_build_times_handle_completed_hop(circ(c.open, c.age_ms));
    EXPECT_FALSE(logs.contains("This is probably a bug"));
    EXPECT_EQ(global_->total_build_times, c.recorded ? 1 : 0);
    if (c.recorded) {
      EXPECT_GE(global_->circuit_build_times[0], std::max<int64_t>(c.age_ms, 1));
      EXPECT_LT(global_->circuit_build_times[0], c.age_ms + 30000);
    }
    EXPECT_EQ(global_->num_circ_succeeded, c.successes);
    if (c.notice) {
      EXPECT_TRUE(logs.contains(c.notice));
    }
  }
}

TEST_F(CompletedHopTest, LateCircuitBecomesAMeasurementCircuit)
{
  global_->timeout_ms = 1000;
  origin_circuit_t *c = circ(1, 3000);
  circuit_build_times_handle_completed_hop(c);
  EXPECT_EQ(c->base_.purpose, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  EXPECT_EQ(calls, (std::vector<std::string>{"circ 3 10", "purpose 14"}));
  EXPECT_EQ(global_->num_circ_timeouts, 1u);
  EXPECT_EQ(global_->liveness.timeouts_after_firsthop[0], 1);

  // Once it is one, later hops neither mark it again nor count a success.
  calls.clear();
  c->cpath->next->state = c->cpath->next->next->state = CPATH_STATE_OPEN;
  circuit_build_times_handle_completed_hop(c);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(global_->total_build_times, 1);
  EXPECT_EQ(global_->num_circ_succeeded, 0u);
}

TEST_F(CompletedHopTest, LateCircuitIsLeftAloneUntilSomeCircuitOpened)
{
  any_opened = 0;
  global_->timeout_ms = 1000;
  origin_circuit_t *c = circ(1, 3000);
  circuit_build_times_handle_completed_hop(c);
  EXPECT_EQ(c->base_.purpose, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(global_->num_circ_timeouts, 0u);
}

TEST_F(CompletedHopTest, RelaxedCircuitIsNotCountedTwice)
{
  origin_circuit_t *c = circ(0, 100);
  c->relaxed_timeout = 1;
  circuit_build_times_mark_circ_as_measurement_only(c);
  EXPECT_EQ(c->base_.purpose, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  EXPECT_EQ(global_->num_circ_timeouts, 0u);
}

TEST_F(CompletedHopTest, SilentNetworkCountsTheSuccessButNoTime)
{
  circuit_build_times_count_close(global_, 0, approx_time() + 1);
  ASSERT_FALSE(circuit_build_times_network_check_live(global_));
  global_->timeout_ms = 1e12;
  circuit_build_times_handle_completed_hop(circ(3, 1500));
  EXPECT_EQ(global_->total_build_times, 0);
  EXPECT_EQ(global_->num_circ_succeeded, 1u);
}

TEST_F(CompletedHopTest, WhichCircuitsCount)
{
  origin_circuit_t *c = circ(3, 0);
  EXPECT_TRUE(circuit_timeout_want_to_count_circ(c));
  c->has_opened = 1;
  EXPECT_FALSE(circuit_timeout_want_to_count_circ(c));
  c->has_opened = 0;
  c->build_state->desired_path_len = 2;
  EXPECT_FALSE(circuit_timeout_want_to_count_circ(c));
  c->build_state->desired_path_len = 4;
  EXPECT_TRUE(circuit_timeout_want_to_count_circ(c));
}

// ---- The state-file section

class StateSectionTest : public CircuitStatsTest {
 protected:
  void SetUp() override
  {
    CircuitStatsTest::SetUp();
    state_ = statefile_testing::new_default_state();
  }
  void TearDown() override
  {
    config_free_(&state_format, state_);
    CircuitStatsTest::TearDown();
  }
  void set_section(int total, int abandoned, const std::vector<std::string> &bins)
  {
    config_free_lines(state_->BuildtimeHistogram);
    state_->BuildtimeHistogram = nullptr;
    for (const std::string &b : bins)
      config_line_append(&state_->BuildtimeHistogram, "CircuitBuildTimeBin", b.c_str());
    state_->TotalBuildTimes = total;
    state_->CircuitBuildAbandonedCount = abandoned;
  }
  std::vector<std::string> section_bins() const
  {
    std::vector<std::string> out;
    for (const config_line_t *l = state_->BuildtimeHistogram; l; l = l->next)
      out.push_back(l->value);
    return out;
  }
  std::map<build_time_t, int> ring_counts() const
  {
    std::map<build_time_t, int> m;
    for (build_time_t t : cbt_->circuit_build_times)
      if (t)
        m[t]++;
    return m;
  }
  or_state_t *state_ = nullptr;
};

TEST_F(StateSectionTest, WrittenHistogramReadsBackTheSame)
{
  add_all(cbt_.get(), concat({pareto(13, 400, 2000, 1.7), repeat(CBT_BUILD_ABANDONED, 37),
                              repeat(CBT_BUILD_TIME_MAX, 1)}));
  circuit_build_times_update_state(cbt_.get(), state_);
  EXPECT_EQ(state_->TotalBuildTimes, 438);
  EXPECT_EQ(state_->CircuitBuildAbandonedCount, 37);
  const std::vector<std::string> written = section_bins();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), "2147483625 1");

  circuit_build_times_t loaded{};
  ASSERT_EQ(circuit_build_times_parse_state(&loaded, state_), 0);
  EXPECT_EQ(loaded.total_build_times, 438);
  EXPECT_EQ(circuit_build_times_create_histogram(&loaded).size(),
            circuit_build_times_create_histogram(cbt_.get()).size());
  circuit_build_times_update_state(&loaded, state_);
  EXPECT_EQ(section_bins(), written);
  EXPECT_EQ(state_->CircuitBuildAbandonedCount, 37);
  EXPECT_EQ(loaded.have_computed_timeout, 1);
  circuit_build_times_free_timeouts(&loaded);
}

TEST_F(StateSectionTest, DamagedAndShortSections)
{
  struct {
    const char *name;
    int total, abandoned;
    std::vector<std::string> bins;
    int result;
    int loaded;
    const char *warning;
  } cases[] = {
      {"three values", 3, 1, {"25 1", "75 1"}, 0, 3, nullptr},
      {"count mismatch", 4, 1, {"25 1", "75 1"}, -1, 0,
       "Corrupt state file? Build times count mismatch. Read 3 times, but file says 4"},
      {"one word", 3, 1, {"25"}, -1, 0, "Too few arguments to CircuitBuildTime"},
      {"non-numeric count", 3, 1, {"25 one"}, -1, 0, "Unparsable bin count"},
      {"count beyond 32 bits", 3, 1, {"25 4294967296"}, -1, 0, "Unparsable bin count"},
      {"bin value 0", 3, 1, {"0 2"}, -1, 0, "Unparsable bin number"},
      {"bin value beyond 31 bits", 3, 1, {"2147483648 2"}, -1, 0, "Unparsable bin number"},
      {"damage after good lines", 2, 0, {"25 1", "75 1", "x 1"}, -1, 2, "Unparsable bin number"},
      {"too many build times", 3, 1, {"25 1", "75 1", "125 1"}, 0, 3,
       "Too many build times in state file. Stopping short before 3"},
      {"extra blanks", 3, 0, {"  25   2 ", "75 1"}, 0, 3, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_section(c.total, c.abandoned, c.bins);
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(circuit_build_times_parse_state(cbt_.get(), state_), c.result);
    EXPECT_EQ(cbt_->total_build_times, c.loaded);
    EXPECT_EQ(cbt_->have_computed_timeout, 0);
    EXPECT_EQ(cbt_->timeout_ms, 60000);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST_F(StateSectionTest, MoreThan1000ValuesLoadARandom1000)
{
  set_section(3001, 1, {"1025 1000", "2025 1000", "3025 1000"});
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(circuit_build_times_parse_state(cbt_.get(), state_), 0);
  EXPECT_TRUE(logs.contains("Decreasing the circuit time history from 3001 to 1000."));
  EXPECT_TRUE(logs.contains("Loaded 1000/1000 values from 3 lines in circuit time histogram"));
  const std::map<build_time_t, int> counts = ring_counts();
  int total = 0;
  for (build_time_t v : {1025u, 2025u, 3025u}) {
    // A third each, give or take ten standard deviations of the draw.
    EXPECT_NEAR(counts.at(v), 333, 110) << v;
    total += counts.at(v);
  }
  EXPECT_EQ(total + (counts.count(CBT_BUILD_ABANDONED) ? 1 : 0), 1000);
}

TEST_F(StateSectionTest, HugeStoredTotalsLoadWithoutHoldingThem)
{
  set_section(INT32_MAX, 1, {"1025 2147483646"});
  ASSERT_EQ(circuit_build_times_parse_state(cbt_.get(), state_), 0);
  EXPECT_EQ(cbt_->total_build_times, 1000);
  EXPECT_EQ(ring_counts().at(1025), 1000 - (ring_counts().count(CBT_BUILD_ABANDONED) ? 1 : 0));
}

TEST_F(StateSectionTest, OldSectionsWithoutAbandonedCountFilterPastTheCloseTime)
{
  set_section(101, 0, {"1025 100", "1000025 1"});
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(circuit_build_times_parse_state(cbt_.get(), state_), 0);
  EXPECT_EQ(cbt_->close_ms, 60000);
  EXPECT_EQ(ring_counts(), (std::map<build_time_t, int>{{1025, 100}, {CBT_BUILD_ABANDONED, 1}}));
  EXPECT_TRUE(logs.contains("and filtered 1 above the max of 60000"));
  circuit_build_times_update_state(cbt_.get(), state_);
  EXPECT_EQ(state_->CircuitBuildAbandonedCount, 1);
  EXPECT_EQ(section_bins(), std::vector<std::string>{"1025 100"});
}

TEST_F(StateSectionTest, NothingIsReadWhileLearningIsOff)
{
  set_section(3, 1, {"25 1", "75 1"});
  get_options_mutable()->LearnCircuitBuildTimeout = 0;
  EXPECT_EQ(circuit_build_times_parse_state(cbt_.get(), state_), 0);
  EXPECT_EQ(cbt_->total_build_times, 0);
}

TEST_F(StateSectionTest, EveryTenthTimeMarksTheStateDirtyUnlessDiskWritesAreAvoided)
{
  statefile_testing::set_state(statefile_testing::new_default_state());
  for (int avoid : {1, 0}) {
    SCOPED_TRACE(avoid);
    get_options_mutable()->AvoidDiskWrites = avoid;
    circuit_build_times_init(cbt_.get());
    get_or_state()->next_write = LONG_MAX;
    add_all(cbt_.get(), repeat(1000, 9));
    EXPECT_EQ(get_or_state()->next_write, LONG_MAX);
    circuit_build_times_add_time(cbt_.get(), 1000);
    EXPECT_EQ(get_or_state()->next_write == LONG_MAX, avoid == 1);
  }
  statefile_testing::set_state(nullptr);
}

}  // namespace

// The EWMA policy on a mocked coarse clock: the scale factor and its
// sources, the weight of a cell within a tick, rescaling, the choice of
// circuit and of multiplexer, a tick origin about to wrap, and random steps
// on several multiplexers against a plain model.
#include "core/or/circuitmux_ewma.h"
#include "core/or/circuitmux_ewma_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/or/circuit_fixture.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_internal.h"
#include "lib/time/compat_time.h"
#include "support/consensus.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

constexpr double LOG_HALF = -0.6931471805599453;
constexpr int64_t SEC = 1000000000;

class Ewma : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    monotime_enable_test_mocking();
    set_time(1000 * SEC);
    cmux_ewma_set_tick_origin(5000);
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    circuitmux_ewma_free_all();
    monotime_disable_test_mocking();
  }
  void set_time(int64_t nsec)
  {
    now_ = nsec;
    monotime_coarse_set_mock_time_nsec(nsec);
    monotime_set_mock_time_nsec(nsec);
  }
  void advance_msec(int64_t msec) { set_time(now_ + msec * 1000000); }
  // The factor of a half-life given in the options.
  static void set_halflife(double seconds)
  {
    options_ptr o = default_options();
    o->CircuitPriorityHalflife = seconds;
    cmux_ewma_set_options(o.get(), nullptr);
  }
  static ewma_policy_data_t *pol(circuitmux_t *cmux)
  {
    return reinterpret_cast<ewma_policy_data_t *>(cmux->policy_data);
  }
  // The record of an attached circuit, found through the heap or the map.
  static cell_ewma_t *record(circuitmux_t *cmux, circuit_t *circ)
  {
    for (chanid_circid_muxinfo_t **pos = HT_START(&cmux->chanid_circid_map); pos;
         pos = HT_NEXT(&cmux->chanid_circid_map, pos)) {
      auto *cd = reinterpret_cast<ewma_policy_circ_data_t *>((*pos)->muxinfo.policy_data);
      if (cd->circ == circ)
        return &cd->cell_ewma;
    }
    return nullptr;
  }
  // Sends one cell of the circuit the multiplexer picks; its name.
  circuit_t *send_one(circuitmux_t *cmux)
  {
    destroy_cell_queue_t *dq = nullptr;
    circuit_t *c = circuitmux_get_first_active_circuit(cmux, &dq);
    if (c)
      circuitmux_notify_xmit_cells(cmux, c, 1);
    return c;
  }

  int64_t now_ = 0;
};

networkstatus_t *consensus_with(const char *param)
{
  networkstatus_t *ns = empty_consensus(FLAV_NS, 0);
  smartlist_add(ns->net_params, zub_strdup(param));
  return ns;
}

}  // namespace

TEST_F(Ewma, ScaleFactorFromOptionsOrConsensus)
{
  struct Case {
    double configured;     // -1: unset
    const char *param;     // consensus parameter, or null
    double halflife;       // the one used
    const char *source;
    const char *warning;   // or null
  } cases[] = {
      {-1, nullptr, 30, "CircuitPriorityHalflifeMsec in consensus", nullptr},
      {-1, "CircuitPriorityHalflifeMsec=5000", 5, "CircuitPriorityHalflifeMsec in consensus",
       nullptr},
      {20, "CircuitPriorityHalflifeMsec=5000", 20, "CircuitPriorityHalflife in configuration",
       nullptr},
      {0, nullptr, 30, "CircuitPriorityHalflife in configuration",
       "CircuitPriorityHalflife is too small (0.000000). Adjusting to the smallest value "
       "allowed: 30.000000."},
      // A factor of 0 would make every later count infinite.
      {-1, "CircuitPriorityHalflifeMsec=1", 0.1, "CircuitPriorityHalflifeMsec in consensus",
       "CircuitPriorityHalflife is too small (0.001000). Adjusting to the smallest value "
       "allowed: 0.100000."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " " + (c.param ? c.param : "-"));
    options_ptr o = default_options();
    o->CircuitPriorityHalflife = c.configured;
    networkstatus_t *ns = c.param ? consensus_with(c.param) : nullptr;
    LogCapture log(LOG_INFO);
    cmux_ewma_set_options(o.get(), ns);
    networkstatus_vote_free(ns);
    const double factor = std::exp(LOG_HALF / (c.halflife / 10));
    EXPECT_DOUBLE_EQ(cmux_ewma_get_scale_factor(), factor);
    char info[200];
    snprintf(info, sizeof(info),
             "Enabled cell_ewma algorithm because of value in %s; scale factor is %f per 10 "
             "seconds",
             c.source, factor);
    EXPECT_TRUE(log.contains(info)) << info;
    EXPECT_EQ(log.contains("is too small"), c.warning != nullptr);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
  EXPECT_NEAR(std::exp(LOG_HALF / 3), 0.7937, 1e-4);
  set_halflife(5);
  EXPECT_DOUBLE_EQ(cmux_ewma_get_scale_factor(), 0.25);
}

TEST_F(Ewma, ACellWeighsMoreLaterInItsTick)
{
  set_halflife(30);
  const double f = cmux_ewma_get_scale_factor();
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 1);
  circuitmux_set_num_cells(c->cmux, x, 10);
  cell_ewma_t *e = record(c->cmux, x);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->last_adjusted_tick, 5000u);
  send_one(c->cmux);
  EXPECT_DOUBLE_EQ(e->cell_count, 1.0);
  advance_msec(5000);
  send_one(c->cmux);
  EXPECT_DOUBLE_EQ(e->cell_count, 1.0 + std::pow(f, -0.5));
  EXPECT_EQ(e->last_adjusted_tick, 5000u);
  // 10 s exactly is still the same tick; a moment later the next one.
  advance_msec(5000);
  EXPECT_EQ(cell_ewma_get_current_tick(), 5001u);
  send_one(c->cmux);
  EXPECT_EQ(pol(c->cmux)->active_circuit_pqueue_last_recalibrated, 5000u);
  advance_msec(4);
  send_one(c->cmux);
  EXPECT_EQ(pol(c->cmux)->active_circuit_pqueue_last_recalibrated, 5001u);
  EXPECT_EQ(e->last_adjusted_tick, 5001u);
}

// A cell's weight follows both the moment in the tick and the half-life in
// force, when either changes between two cells of the same millisecond.
TEST_F(Ewma, ACellsWeightFollowsTheHalflifeAndTheMoment)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 1);
  circuitmux_set_num_cells(c->cmux, x, 10);
  cell_ewma_t *e = record(c->cmux, x);
  ASSERT_TRUE(e);
  struct Step {
    double halflife;
    int64_t advance_msec;
  } steps[] = {{30, 2500}, {30, 0}, {3, 0}, {3, 1}, {30, 0}, {30, 4000}};
  double expect = 0;
  for (const Step &s : steps) {
    set_halflife(s.halflife);
    advance_msec(s.advance_msec);
    const double into_tick = double((now_ - 1000 * SEC) / 1000000 % 10000) / 10000;
    expect += std::pow(cmux_ewma_get_scale_factor(), -into_tick);
    send_one(c->cmux);
    EXPECT_NEAR(e->cell_count, expect, 1e-9) << s.halflife << " " << s.advance_msec;
  }
  EXPECT_EQ(e->last_adjusted_tick, 5000u);
}

TEST_F(Ewma, CountsRescaleWhenTheHeapMovesOn)
{
  set_halflife(10);
  ASSERT_DOUBLE_EQ(cmux_ewma_get_scale_factor(), 0.5);
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 1);
  circuit_t *y = origin_on(c, 2);
  circuitmux_set_num_cells(c->cmux, x, 5);
  circuitmux_set_num_cells(c->cmux, y, 5);
  record(c->cmux, x)->cell_count = 1.0;
  record(c->cmux, y)->cell_count = 8.0;
  advance_msec(20000);
  EXPECT_EQ(send_one(c->cmux), x);
  EXPECT_DOUBLE_EQ(record(c->cmux, y)->cell_count, 2.0);
  EXPECT_DOUBLE_EQ(record(c->cmux, x)->cell_count, 0.25 + 1.0);
  EXPECT_EQ(record(c->cmux, y)->last_adjusted_tick, 5002u);
  EXPECT_EQ(pol(c->cmux)->active_circuit_pqueue_last_recalibrated, 5002u);

  // An inactive record is rescaled when it comes back.
  circuitmux_set_num_cells(c->cmux, y, 0);
  advance_msec(10000 + 1);
  EXPECT_EQ(send_one(c->cmux), x);
  circuitmux_set_num_cells(c->cmux, y, 1);
  EXPECT_DOUBLE_EQ(record(c->cmux, y)->cell_count, 1.0);
}

TEST_F(Ewma, QuietestCircuitAndMultiplexerGoFirst)
{
  set_halflife(30);
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 1);
  circuit_t *y = origin_on(c, 2);
  circuitmux_set_num_cells(c->cmux, x, 1);
  circuitmux_set_num_cells(c->cmux, y, 1);
  record(c->cmux, x)->cell_count = 3.0;
  record(c->cmux, y)->cell_count = 1.5;
  circuitmux_set_num_cells(c->cmux, x, 0);  // reorders the heap
  circuitmux_set_num_cells(c->cmux, x, 1);
  destroy_cell_queue_t *dq = nullptr;
  EXPECT_EQ(circuitmux_get_first_active_circuit(c->cmux, &dq), y);

  channel_t *idle = chan();
  origin_on(idle, 3);
  EXPECT_EQ(circuitmux_compare_muxes(idle->cmux, c->cmux), 1);
  EXPECT_EQ(circuitmux_compare_muxes(c->cmux, idle->cmux), -1);
  EXPECT_EQ(circuitmux_compare_muxes(c->cmux, c->cmux), 0);
  channel_t *busier = chan();
  circuit_t *z = origin_on(busier, 4);
  circuitmux_set_num_cells(busier->cmux, z, 1);
  record(busier->cmux, z)->cell_count = 2.0;
  circuitmux_set_num_cells(busier->cmux, z, 0);
  circuitmux_set_num_cells(busier->cmux, z, 1);
  EXPECT_EQ(circuitmux_compare_muxes(c->cmux, busier->cmux), -1);
  EXPECT_EQ(circuitmux_compare_muxes(busier->cmux, c->cmux), 1);
  EXPECT_EQ(circuitmux_compare_muxes(idle->cmux, chan()->cmux), 0);
}

// A zero count stays zero when a record far newer than its heap joins it,
// and counts stay finite under the smallest half-life.
TEST_F(Ewma, LongQuietMultiplexerKeepsItsOrder)
{
  set_halflife(30);
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 1);
  circuitmux_set_num_cells(c->cmux, x, 2);
  send_one(c->cmux);
  circuitmux_set_num_cells(c->cmux, x, 0);
  // 8.5 hours without a cell here: the heap's tick stays behind.
  advance_msec(3100LL * 10000);
  circuit_t *y = origin_on(c, 2);
  circuitmux_set_num_cells(c->cmux, y, 1);
  circuitmux_set_num_cells(c->cmux, x, 1);
  EXPECT_EQ(record(c->cmux, y)->cell_count, 0.0);
  EXPECT_FALSE(std::isnan(record(c->cmux, x)->cell_count));
  EXPECT_EQ(send_one(c->cmux), y);
  EXPECT_TRUE(std::isfinite(record(c->cmux, y)->cell_count));
  smartlist_pqueue_assert_ok(pol(c->cmux)->active_circuit_pqueue,
                             [](const void *a, const void *b) {
                               const double ca = static_cast<const cell_ewma_t *>(a)->cell_count;
                               const double cb = static_cast<const cell_ewma_t *>(b)->cell_count;
                               return ca < cb ? -1 : ca > cb ? 1 : 0;
                             },
                             offsetof(cell_ewma_t, heap_index));

  networkstatus_t *ns = consensus_with("CircuitPriorityHalflifeMsec=1");
  cmux_ewma_set_options(nullptr, ns);
  networkstatus_vote_free(ns);
  advance_msec(9999);
  EXPECT_EQ(send_one(c->cmux), x);
  EXPECT_TRUE(std::isfinite(record(c->cmux, x)->cell_count));
  EXPECT_GT(record(c->cmux, x)->cell_count, 1e29);
}

// The same sends, with the ticks counted from far below and from just
// below the wrap of 32 bits, choose the same circuits.
TEST_F(Ewma, TickOriginNearTheWrapChoosesAlike)
{
  set_halflife(30);
  auto run = [this](unsigned origin) {
    set_time(1000 * SEC);
    cmux_ewma_set_tick_origin(origin);
    channel_t *c = chan();
    std::vector<circuit_t *> circs;
    for (circid_t id = 1; id <= 4; ++id) {
      circs.push_back(origin_on(c, id));
      circuitmux_set_num_cells(c->cmux, circs.back(), 1000);
    }
    std::string order;
    for (int step = 0; step < 200; ++step) {
      // Uneven bursts, so the counts differ and the ticks roll over.
      advance_msec(step % 7 == 0 ? 4100 : 170);
      circuit_t *sent = send_one(c->cmux);
      for (size_t i = 0; i < circs.size(); ++i)
        if (circs[i] == sent)
          order += char('a' + i);
      if (step % 9 == 0)
        circuitmux_set_num_cells(c->cmux, circs[step % 4], 0);
      if (step % 9 == 4)
        circuitmux_set_num_cells(c->cmux, circs[(step + 1) % 4], 500);
    }
    return order;
  };
  const std::string low = run(1000);
  EXPECT_GT(low.size(), 100u);
  EXPECT_EQ(run(0xffffffffu - 3), low);
  EXPECT_LT(cell_ewma_get_current_tick(), 1000u);  // it did wrap
}

// Random attach, detach, count and send steps over relay circuits whose
// two hops sit on different channels of three, checked after every step
// against a plain model of each multiplexer: its counters, the active set
// (the heap's records), the smallest count at the front and every record at
// the heap's tick.
TEST_F(Ewma, RandomStepsAgreeWithAModel)
{
  set_halflife(15);
  constexpr int kChans = 3, kCircs = 8, kSteps = 4000;
  std::vector<channel_t *> chans;
  for (int i = 0; i < kChans; ++i)
    chans.push_back(chan());
  std::vector<or_circuit_t *> circs;
  for (int i = 0; i < kCircs; ++i)
    circs.push_back(relay());

  using Key = std::pair<const circuit_t *, cell_direction_t>;
  std::vector<std::map<Key, unsigned>> model(kChans);
  std::mt19937 rng(46);
  auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
  auto chan_index = [&chans](const channel_t *c) {
    for (int i = 0; i < kChans; ++i)
      if (chans[i] == c)
        return i;
    return -1;
  };
  circid_t next_id = 1;

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    or_circuit_t *r = circs[pick(kCircs)];
    const cell_direction_t d = pick(2) ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
    channel_t *on = d == CELL_DIRECTION_OUT ? r->base_.n_chan : r->p_chan;
    channel_t *other = d == CELL_DIRECTION_OUT ? r->p_chan : r->base_.n_chan;
    const int action = pick(10);
    if (action < 2) {
      channel_t *to = chans[pick(kChans)];
      if (to == other)
        continue;
      if (on)
        model[chan_index(on)].erase({&r->base_, d});
      if (d == CELL_DIRECTION_OUT)
        circuit_set_n_circid_chan(&r->base_, next_id++, to);
      else
        circuit_set_p_circid_chan(r, next_id++, to);
      model[chan_index(to)][{&r->base_, d}] = 0;
    } else if (action < 3 && on) {
      model[chan_index(on)].erase({&r->base_, d});
      if (d == CELL_DIRECTION_OUT)
        circuit_set_n_circid_chan(&r->base_, 0, nullptr);
      else
        circuit_set_p_circid_chan(r, 0, nullptr);
    } else if (action < 6 && on) {
      const unsigned n = pick(3) ? unsigned(pick(20)) : 0;
      circuitmux_set_num_cells(on->cmux, &r->base_, n);
      model[chan_index(on)][{&r->base_, d}] = n;
    } else if (action < 9) {
      const int ci = pick(kChans);
      destroy_cell_queue_t *dq = nullptr;
      circuit_t *front = circuitmux_get_first_active_circuit(chans[ci]->cmux, &dq);
      if (front) {
        const cell_direction_t fd =
            front->n_chan == chans[ci] ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
        unsigned &count = model[ci][{front, fd}];
        ASSERT_GT(count, 0u);
        const unsigned k = 1 + unsigned(pick(int(count)));
        circuitmux_notify_xmit_cells(chans[ci]->cmux, front, k);
        count -= k;
      }
    } else {
      advance_msec(pick(4) ? pick(3000) : 10000 + pick(40000));
    }

    for (int ci = 0; ci < kChans; ++ci) {
      circuitmux_t *cmux = chans[ci]->cmux;
      unsigned n_cells = 0;
      std::set<Key> active;
      for (const auto &[key, count] : model[ci]) {
        n_cells += count;
        if (count > 0)
          active.insert(key);
      }
      ASSERT_EQ(circuitmux_num_circuits(cmux), model[ci].size());
      ASSERT_EQ(circuitmux_num_active_circuits(cmux), active.size());
      ASSERT_EQ(circuitmux_num_cells(cmux), n_cells);
      ewma_policy_data_t *p = pol(cmux);
      smartlist_t *heap = p->active_circuit_pqueue;
      std::set<Key> in_heap;
      for (int i = 0; i < smartlist_len(heap); ++i) {
        auto *e = static_cast<cell_ewma_t *>(smartlist_get(heap, i));
        const auto *cd = reinterpret_cast<const ewma_policy_circ_data_t *>(
            reinterpret_cast<char *>(e) - offsetof(ewma_policy_circ_data_t, cell_ewma));
        in_heap.insert({cd->circ, e->is_for_p_chan ? CELL_DIRECTION_IN : CELL_DIRECTION_OUT});
        ASSERT_EQ(e->heap_index, i);
        ASSERT_EQ(e->last_adjusted_tick, p->active_circuit_pqueue_last_recalibrated);
        ASSERT_LE(static_cast<cell_ewma_t *>(smartlist_get(heap, 0))->cell_count, e->cell_count);
        ASSERT_TRUE(std::isfinite(e->cell_count));
      }
      ASSERT_EQ(in_heap, active);
    }
  }
}

// Long runs of sends, refills, emptied circuits and clock steps over 32
// circuits pick them in the order recorded from the heap as it was kept
// before (generic pointers and compare calls): the order, ties included,
// must not move with the heap's layout. A clock that stands still makes
// every circuit that sent as often weigh the same.
TEST_F(Ewma, PicksFollowTheRecordedOrder)
{
  set_halflife(30);
  constexpr int kCircs = 32, kSteps = 20000;
  struct Case {
    unsigned seed, msec_step_pct, empties_pct;
    uint64_t order_hash;
  };
  const Case cases[] = {
      {92, 0, 20, 0x70574fbd97a0ddcbull},
      {93, 0, 60, 0xf4600fbdbc0751adull},
      {94, 3, 30, 0xe823a1ea8fb1c793ull},
      {95, 17, 20, 0x1e9b7883821e9cb2ull},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("seed " + std::to_string(k.seed));
    channel_t *c = chan();
    std::vector<circuit_t *> circs;
    std::vector<unsigned> queued(kCircs, 0);
    for (int i = 0; i < kCircs; ++i)
      circs.push_back(origin_on(c, circid_t(i + 1)));
    std::mt19937 rng(k.seed);
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    auto note = [&hash](unsigned byte) { hash = (hash ^ byte) * 0x100000001b3ull; };
    int picks = 0;
    for (int step = 0; step < kSteps; ++step) {
      const unsigned r = rng() % 100;
      if (r < 60) {
        destroy_cell_queue_t *dq = nullptr;
        circuit_t *front = circuitmux_get_first_active_circuit(c->cmux, &dq);
        if (!front) {
          note(0xff);
          continue;
        }
        const int i = int(std::find(circs.begin(), circs.end(), front) - circs.begin());
        ASSERT_LT(i, kCircs);
        const unsigned n = rng() % 8 == 0 ? 1 + rng() % queued[i] : 1;
        circuitmux_notify_xmit_cells(c->cmux, front, n);
        queued[i] -= n;
        note(unsigned(i));
        ++picks;
      } else if (r < 60 + 40 - k.msec_step_pct) {
        const int i = int(rng() % kCircs);
        queued[i] = rng() % 100 < k.empties_pct ? 0 : 1 + rng() % 40;
        circuitmux_set_num_cells(c->cmux, circs[i], queued[i]);
      } else if (rng() % 30) {
        advance_msec(1 + rng() % 4);
      } else {
        advance_msec(3000 + rng() % 9000);
      }
    }
    EXPECT_GT(picks, kSteps / 2);
    EXPECT_EQ(hash, k.order_hash);
  }
}

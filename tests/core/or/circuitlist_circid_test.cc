// The (channel, circuit ID) map: the pair setters, reservations, DESTROY
// bookkeeping and lookups, against a plain model.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitmux.h"
#include "core/or/fake_channel.h"
#include "core/or/scheduler_env.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

class CircIdMap : public testing::Test {
 protected:
  SchedulerEnv sched_;  // the real scheduler hears of closing channels
  void SetUp() override { update_approx_time(now_); }
  void TearDown() override
  {
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    for (FakeChannel *f : chans_) {
      base(f)->state = CHANNEL_STATE_ERROR;
      base(f)->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
      channel_free_(base(f));
    }
    chan_circid_map_free_all();
    smartlist_clear(circuit_get_pending_close_list());
    update_approx_time(0);
  }
  channel_t *chan()
  {
    chans_.push_back(fake_channel_new());
    base(chans_.back())->state = CHANNEL_STATE_OPEN;
    return base(chans_.back());
  }
  or_circuit_t *relay()
  {
    or_circuit_t *c = or_circuit_new(0, nullptr);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    return c;
  }
  origin_circuit_t *origin()
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    return c;
  }
  void tick(time_t by)
  {
    now_ += by;
    update_approx_time(now_);
  }

  time_t now_ = 3000000;
  std::vector<FakeChannel *> chans_;
};

}  // namespace

TEST_F(CircIdMap, SettingTheSamePairChangesNothing)
{
  channel_t *c = chan();
  origin_circuit_t *o = origin();
  circuit_set_n_circid_chan(&o->base_, 5, c);
  EXPECT_EQ(c->num_n_circuits, 1u);
  EXPECT_EQ(circuitmux_num_circuits(c->cmux), 1u);
  EXPECT_EQ(o->base_.n_mux, c->cmux);
  tick(10);
  c->timestamp_last_had_circuits = 0;
  circuit_set_n_circid_chan(&o->base_, 5, c);
  EXPECT_EQ(c->num_n_circuits, 1u);
  EXPECT_EQ(circuitmux_num_circuits(c->cmux), 1u);
  // The channel is stamped whenever a circuit is given to it.
  EXPECT_EQ(c->timestamp_last_had_circuits, now_);
  EXPECT_EQ(circuit_get_by_circid_channel(5, c), &o->base_);
}

TEST_F(CircIdMap, ReservationsAndDestroyBookkeeping)
{
  channel_t *c = chan();
  or_circuit_t *r = relay();
  // A circuit taking a reserved ID reuses the entry and clears its time.
  channel_mark_circid_unusable(c, 9);
  EXPECT_EQ(circuit_id_in_use_on_channel(9, c), 2);
  EXPECT_EQ(circuit_id_when_marked_unusable_on_channel(9, c), now_);
  circuit_set_p_circid_chan(r, 9, c);
  EXPECT_EQ(circuit_id_in_use_on_channel(9, c), 1);
  EXPECT_EQ(circuit_id_when_marked_unusable_on_channel(9, c), 0);
  EXPECT_EQ(chan_circid_map_size(), 1u);

  // A DESTROY queued for the pair keeps the ID reserved once the circuit
  // leaves it, until the DESTROY is sent.
  channel_note_destroy_pending(c, 9);
  EXPECT_TRUE(r->base_.p_delete_pending);
  tick(5);
  circuit_set_p_circid_chan(r, 0, nullptr);
  EXPECT_FALSE(r->base_.p_delete_pending);
  EXPECT_EQ(circuit_id_in_use_on_channel(9, c), 2);
  EXPECT_EQ(circuit_id_when_marked_unusable_on_channel(9, c), now_);
  channel_note_destroy_not_pending(c, 9);
  EXPECT_EQ(circuit_id_in_use_on_channel(9, c), 0);

  // A DESTROY for an ID no circuit uses makes a reservation.
  channel_note_destroy_pending(c, 4);
  EXPECT_EQ(circuit_id_in_use_on_channel(4, c), 2);
  channel_note_destroy_not_pending(c, 4);
  EXPECT_EQ(circuit_id_in_use_on_channel(4, c), 0);
  // Lifting a reservation that does not exist does nothing.
  channel_mark_circid_usable(c, 4);
  EXPECT_EQ(chan_circid_map_size(), 0u);

  // An ID a circuit uses cannot be reserved or released.
  circuit_set_n_circid_chan(&r->base_, 3, c);
  LogCapture log(LOG_WARN);
  channel_mark_circid_unusable(c, 3);
  channel_mark_circid_usable(c, 3);
  EXPECT_TRUE(log.contains("Tried to mark 3 unusable on"));
  EXPECT_TRUE(log.contains("Tried to mark 3 usable on"));
  EXPECT_EQ(circuit_get_by_circid_channel(3, c), &r->base_);
}

TEST_F(CircIdMap, MarkedCircuitsAndTheCache)
{
  channel_t *c = chan();
  origin_circuit_t *o = origin();
  circuit_set_n_circid_chan(&o->base_, 2, c);
  EXPECT_EQ(circuit_get_by_circid_channel(2, c), &o->base_);  // now cached
  circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(circuit_get_by_circid_channel(2, c), nullptr);
  EXPECT_EQ(circuit_get_by_circid_channel_even_if_marked(2, c), &o->base_);
  EXPECT_EQ(circuit_id_in_use_on_channel(2, c), 1);
  // Leaving the cached pair empties the cache: no stale answer afterwards.
  circuitmux_detach_circuit(c->cmux, &o->base_);
  circuit_set_n_circid_chan(&o->base_, 0, nullptr);
  EXPECT_EQ(circuit_get_by_circid_channel_even_if_marked(2, c), nullptr);
  EXPECT_EQ(circuit_id_in_use_on_channel(2, c), 0);
}

// Random steps against a plain model: after every step the map and the
// model agree on every pair, every channel's counts and the entry count.
TEST_F(CircIdMap, RandomStepsAgreeWithAModel)
{
  constexpr int kChans = 3, kIds = 6, kCircs = 6;
  std::vector<channel_t *> chans;
  for (int i = 0; i < kChans; ++i)
    chans.push_back(chan());

  using Pair = std::pair<channel_t *, circid_t>;
  struct Ent {
    circuit_t *circ;  // null: reserved
    time_t at;
  };
  struct MCirc {
    circuit_t *c;
    bool relay;
    Pair n{nullptr, 0}, p{nullptr, 0};
    bool n_pending = false, p_pending = false;
  };
  std::map<Pair, Ent> model;
  std::vector<MCirc> circs;
  std::mt19937 rng(45);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto fresh = [&]() {
    MCirc m;
    m.relay = pick(2) == 0;
    m.c = m.relay ? &relay()->base_ : &origin()->base_;
    return m;
  };
  for (int i = 0; i < kCircs; ++i)
    circs.push_back(fresh());

  auto reserve = [&](Pair key) {
    auto it = model.find(key);
    if (it == model.end())
      model[key] = {nullptr, approx_time()};
    else if (!it->second.circ && it->second.at == 0)
      it->second.at = approx_time();
  };
  auto release = [&](Pair key) {
    auto it = model.find(key);
    if (it != model.end() && !it->second.circ)
      model.erase(it);
  };
  // The setters, as the model sees them.
  auto set_side = [&](MCirc &m, bool next, Pair to) {
    Pair &side = next ? m.n : m.p;
    bool &pending = next ? m.n_pending : m.p_pending;
    const Pair old = side;
    if (old != to) {
      if (old.first)
        model.erase(old);
      side = to;
      if (to.first)
        model[to] = {m.c, 0};
    }
    if (pending && old.first) {
      reserve(old);
      pending = false;
    }
  };
  // Unused (or only reserved), and not on the channel of the circuit's
  // other side: a circuit never runs both ways over one channel.
  auto free_pair = [&](const MCirc &m, Pair key, bool next) {
    auto it = model.find(key);
    return key.first != (next ? m.p.first : m.n.first) &&
           (it == model.end() || !it->second.circ);
  };
  auto random_pair = [&]() { return Pair{chans[size_t(pick(kChans))], circid_t(1 + pick(kIds))}; };

  for (int step = 0; step < 4000; ++step) {
    MCirc &m = circs[size_t(pick(kCircs))];
    const Pair key = random_pair();
    switch (pick(9)) {
      case 0:
      case 1: {  // next hop: a free pair, or none
        const Pair to = pick(4) == 0 ? Pair{nullptr, 0} : key;
        if (to.first && !free_pair(m, to, true))
          break;
        circuit_set_n_circid_chan(m.c, to.second, to.first);
        set_side(m, true, to);
        break;
      }
      case 2: {  // previous hop of a relay circuit
        if (!m.relay)
          break;
        const Pair to = pick(4) == 0 ? Pair{nullptr, 0} : key;
        if (to.first && !free_pair(m, to, false))
          break;
        circuit_set_p_circid_chan(TO_OR_CIRCUIT(m.c), to.second, to.first);
        set_side(m, false, to);
        break;
      }
      case 3: {  // reservations, never over a circuit
        auto it = model.find(key);
        if (it != model.end() && it->second.circ)
          break;
        if (pick(2)) {
          channel_mark_circid_unusable(key.first, key.second);
          reserve(key);
        } else {
          channel_mark_circid_usable(key.first, key.second);
          release(key);
        }
        break;
      }
      case 4:
      case 5: {  // a DESTROY queued, or sent: for one of the circuit's pairs or any
        const bool pending = pick(2);
        const Pair target = pick(2) && m.n.first ? m.n : (pick(2) && m.p.first ? m.p : key);
        auto it = model.find(target);
        if (pending)
          channel_note_destroy_pending(target.first, target.second);
        else
          channel_note_destroy_not_pending(target.first, target.second);
        if (it == model.end() || !it->second.circ) {
          if (pending)
            reserve(target);
          else
            release(target);
          break;
        }
        for (MCirc &o : circs) {
          if (o.c != it->second.circ)
            continue;
          if (o.n == target)
            o.n_pending = pending;
          else if (o.p == target)
            o.p_pending = pending;
        }
        break;
      }
      case 6: {  // the circuit goes; a new one takes its place
        circuit_free_(m.c);
        if (m.relay)
          set_side(m, false, {nullptr, 0});
        set_side(m, true, {nullptr, 0});
        m = fresh();
        break;
      }
      case 7:
        tick(pick(3));
        break;
      default: {  // lookups, cached or not, must not change anything
        (void)circuit_get_by_circid_channel(key.second, key.first);
        (void)circuit_get_by_circid_channel(key.second, key.first);
        break;
      }
    }

    // Everything agrees.
    ASSERT_EQ(chan_circid_map_size(), model.size()) << "step " << step;
    for (channel_t *c : chans) {
      for (circid_t id = 1; id <= kIds; ++id) {
        auto it = model.find({c, id});
        circuit_t *want = it == model.end() ? nullptr : it->second.circ;
        ASSERT_EQ(circuit_get_by_circid_channel_even_if_marked(id, c), want)
            << "step " << step << " id " << id;
        ASSERT_EQ(circuit_get_by_circid_channel(id, c), want);
        const int in_use = it == model.end() ? 0 : (want ? 1 : 2);
        ASSERT_EQ(circuit_id_in_use_on_channel(id, c), in_use) << "step " << step;
        ASSERT_EQ(circuit_id_when_marked_unusable_on_channel(id, c),
                  it != model.end() && !want ? it->second.at : 0);
      }
      uint32_t n = 0, p = 0;
      for (const MCirc &m2 : circs) {
        n += m2.n.first == c;
        p += m2.p.first == c;
      }
      ASSERT_EQ(c->num_n_circuits, n) << "step " << step;
      ASSERT_EQ(c->num_p_circuits, p) << "step " << step;
      ASSERT_EQ(circuitmux_num_circuits(c->cmux), n + p) << "step " << step;
    }
    for (const MCirc &m2 : circs) {
      ASSERT_EQ(m2.c->n_chan, m2.n.first);
      ASSERT_EQ(m2.c->n_circ_id, m2.n.second);
      ASSERT_EQ(bool(m2.c->n_delete_pending), m2.n_pending) << "step " << step;
      ASSERT_EQ(bool(m2.c->p_delete_pending), m2.p_pending) << "step " << step;
      assert_circuit_ok(m2.c);
    }
  }
}

// More pairs than the lookups keep aside, many of them picking one place
// there, found round and round: each lookup finds its own circuit, and a
// pair that moves or goes is never found where it was.
TEST_F(CircIdMap, ManyPairsFoundInTurnStayTheirOwn)
{
  channel_t *chans[2] = {chan(), chan()};
  constexpr circid_t kPairs = 600;
  std::vector<origin_circuit_t *> circs;
  std::map<std::pair<channel_t *, circid_t>, circuit_t *> want;
  for (circid_t i = 0; i < kPairs; ++i) {
    circs.push_back(origin());
    circuit_set_n_circid_chan(&circs.back()->base_, 0x80000001u + i, chans[i % 2]);
    want[{chans[i % 2], 0x80000001u + i}] = &circs.back()->base_;
  }
  auto check_all = [&](int round) {
    for (int pass = 0; pass < 3; ++pass)
      for (const auto &[pair, circ] : want)
        ASSERT_EQ(circuit_get_by_circid_channel(pair.second, pair.first), circ)
            << "round " << round << " id " << pair.second;
  };
  check_all(0);
  // Every third moves to another ID, every fifth leaves its channel.
  for (circid_t i = 0; i < kPairs; ++i) {
    circuit_t *c = &circs[i]->base_;
    const std::pair<channel_t *, circid_t> old{c->n_chan, c->n_circ_id};
    if (i % 3 == 0) {
      circuit_set_n_circid_chan(c, old.second + kPairs, old.first);
      want[old] = nullptr;
      want[{old.first, old.second + kPairs}] = c;
    } else if (i % 5 == 0) {
      circuit_set_n_circid_chan(c, 0, nullptr);
      want[old] = nullptr;
    }
  }
  check_all(1);
}

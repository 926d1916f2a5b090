// The circuit multiplexer under a policy that records what it is told:
// counts, DESTROY alternation, policy replacement and detaching.
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/or/circuit_fixture.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/relay.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t REC_MAGIC = 0x5ec0de01u;

std::vector<std::string> &calls()
{
  static std::vector<std::string> v;
  return v;
}
std::map<const circuit_t *, std::string> &names()
{
  static std::map<const circuit_t *, std::string> m;
  return m;
}
std::string name_of(const circuit_t *c)
{
  auto it = names().find(c);
  return it == names().end() ? "?" : it->second;
}

// Per multiplexer: the policy's tag and its active circuits, oldest first.
struct RecCmuxData {
  circuitmux_policy_data_t base;
  char tag;
  std::vector<circuit_t *> active;
};
struct RecCircData {
  circuitmux_policy_circ_data_t base;
};

RecCmuxData *rec(circuitmux_policy_data_t *d)
{
  EXPECT_EQ(d->magic, REC_MAGIC);
  return reinterpret_cast<RecCmuxData *>(d);
}
void note(circuitmux_policy_data_t *d, const std::string &what, const circuit_t *c = nullptr,
          int n = -1)
{
  std::string s = std::string(1, rec(d)->tag) + " " + what;
  if (c)
    s += " " + name_of(c);
  if (n >= 0)
    s += " " + std::to_string(n);
  calls().push_back(s);
}

circuitmux_policy_data_t *alloc_cmux(char tag)
{
  auto *d = new RecCmuxData;
  d->base.magic = REC_MAGIC;
  d->tag = tag;
  return &d->base;
}
circuitmux_policy_data_t *alloc_cmux_a(circuitmux_t *) { return alloc_cmux('A'); }
circuitmux_policy_data_t *alloc_cmux_b(circuitmux_t *) { return alloc_cmux('B'); }
void free_cmux(circuitmux_t *, circuitmux_policy_data_t *d)
{
  note(d, "free_cmux");
  delete rec(d);
}
circuitmux_policy_circ_data_t *alloc_circ(circuitmux_t *, circuitmux_policy_data_t *d,
                                          circuit_t *c, cell_direction_t, unsigned n)
{
  note(d, "alloc_circ", c, int(n));
  auto *cd = new RecCircData;
  cd->base.magic = REC_MAGIC;
  return &cd->base;
}
void free_circ(circuitmux_t *, circuitmux_policy_data_t *d, circuit_t *c,
               circuitmux_policy_circ_data_t *cd)
{
  note(d, "free_circ", c);
  delete reinterpret_cast<RecCircData *>(cd);
}
void active(circuitmux_t *, circuitmux_policy_data_t *d, circuit_t *c,
            circuitmux_policy_circ_data_t *)
{
  note(d, "active", c);
  rec(d)->active.push_back(c);
}
void inactive(circuitmux_t *, circuitmux_policy_data_t *d, circuit_t *c,
              circuitmux_policy_circ_data_t *)
{
  note(d, "inactive", c);
  auto &a = rec(d)->active;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (*it == c) {
      a.erase(it);
      return;
    }
  }
  ADD_FAILURE() << "inactive without active: " << name_of(c);
}
void set_n(circuitmux_t *, circuitmux_policy_data_t *d, circuit_t *c,
           circuitmux_policy_circ_data_t *, unsigned n)
{
  note(d, "set", c, int(n));
}
void xmit(circuitmux_t *, circuitmux_policy_data_t *d, circuit_t *c,
          circuitmux_policy_circ_data_t *, unsigned n)
{
  note(d, "xmit", c, int(n));
}
circuit_t *pick(circuitmux_t *, circuitmux_policy_data_t *d)
{
  return rec(d)->active.empty() ? nullptr : rec(d)->active.front();
}

const circuitmux_policy_t rec_a = {alloc_cmux_a, free_cmux, alloc_circ, free_circ, active,
                                   inactive,     set_n,     xmit,       pick,      nullptr};
const circuitmux_policy_t rec_b = {alloc_cmux_b, free_cmux, alloc_circ, free_circ, active,
                                   inactive,     set_n,     xmit,       pick,      nullptr};
// Keeps nothing per circuit.
const circuitmux_policy_t rec_bare = {alloc_cmux_a, free_cmux, nullptr, nullptr, active,
                                      inactive,     nullptr,   nullptr, pick,    nullptr};

class CircuitMux : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    calls().clear();
    names().clear();
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    names().clear();
  }
  // A registered channel whose multiplexer runs `pol`; DESTROY cells wait
  // in it unless `flush_destroys`.
  channel_t *chan_with(const circuitmux_policy_t *pol, bool flush_destroys = false)
  {
    FakeChannel *f = fake();
    f->queued_writes = flush_destroys ? 0 : 1;
    circuitmux_set_policy(base(f)->cmux, pol);
    return base(f);
  }
  circuit_t *named(channel_t *c, circid_t id, const std::string &name)
  {
    circuit_t *circ = &origin()->base_;
    names()[circ] = name;
    circuit_set_n_circid_chan(circ, id, c);
    return circ;
  }
  // Takes the next source as the flush would: "D" for a DESTROY (sent),
  // a circuit's name (nothing sent), or "-".
  static std::string next(circuitmux_t *cmux)
  {
    destroy_cell_queue_t *dq = nullptr;
    circuit_t *c = circuitmux_get_first_active_circuit(cmux, &dq);
    if (dq) {
      EXPECT_EQ(c, nullptr);
      destroy_cell_t *d = destroy_cell_queue_pop(dq);
      zub_free(d);
      circuitmux_notify_xmit_destroy(cmux);
      return "D";
    }
    return c ? name_of(c) : "-";
  }
};

}  // namespace

TEST_F(CircuitMux, DestroysRunBackToBackAndAlternateWithCircuits)
{
  channel_t *c = chan_with(&rec_a);
  circuitmux_t *cmux = c->cmux;
  for (circid_t id = 1; id <= 3; ++id)
    circuitmux_append_destroy_cell(c, cmux, id, 0);
  EXPECT_EQ(circuitmux_num_cells(cmux), 3u);
  EXPECT_EQ(next(cmux), "D");
  EXPECT_EQ(next(cmux), "D");
  EXPECT_EQ(next(cmux), "D");
  EXPECT_EQ(next(cmux), "-");

  // A fresh multiplexer starts with the DESTROY; then they take turns.
  channel_t *c2 = chan_with(&rec_a);
  circuit_t *x = named(c2, 10, "X");
  circuitmux_append_destroy_cell(c2, c2->cmux, 1, 0);
  circuitmux_append_destroy_cell(c2, c2->cmux, 2, 0);
  circuitmux_set_num_cells(c2->cmux, x, 5);
  // DESTROYs count among the cells.
  EXPECT_EQ(circuitmux_num_cells(c2->cmux), 7u);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i)
    order.push_back(next(c2->cmux));
  EXPECT_EQ(order, (std::vector<std::string>{"D", "X", "D", "X", "X"}));
  EXPECT_EQ(circuitmux_count_queued_destroy_cells(c2, c2->cmux), 0);
}

TEST_F(CircuitMux, CountsFollowEveryTransition)
{
  channel_t *c = chan_with(&rec_a);
  circuitmux_t *cmux = c->cmux;
  circuit_t *x = named(c, 1, "X");
  circuit_t *y = named(c, 2, "Y");
  EXPECT_EQ(calls(), (std::vector<std::string>{"A alloc_circ X 0", "A alloc_circ Y 0"}));
  calls().clear();

  circuitmux_set_num_cells(cmux, x, 4);
  circuitmux_set_num_cells(cmux, y, 2);
  circuitmux_set_num_cells(cmux, y, 3);
  EXPECT_EQ(circuitmux_num_circuits(cmux), 2u);
  EXPECT_EQ(circuitmux_num_active_circuits(cmux), 2u);
  EXPECT_EQ(circuitmux_num_cells(cmux), 7u);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(cmux, x), 4u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"A set X 4", "A active X", "A set Y 2",
                                              "A active Y", "A set Y 3"}));
  calls().clear();

  // Attached again with an empty queue: X had 4 and goes inactive.
  ASSERT_EQ(x->n_chan_cells.n, 0);
  circuitmux_attach_circuit(cmux, x, CELL_DIRECTION_OUT);
  EXPECT_EQ(circuitmux_num_circuits(cmux), 2u);
  EXPECT_EQ(circuitmux_num_active_circuits(cmux), 1u);
  EXPECT_EQ(circuitmux_num_cells(cmux), 3u);
  EXPECT_FALSE(circuitmux_is_circuit_active(cmux, x));
  EXPECT_EQ(calls(), (std::vector<std::string>{"A inactive X"}));
  calls().clear();

  // Sending none is nothing; sending all tells of it before the circuit
  // goes inactive.
  circuitmux_notify_xmit_cells(cmux, y, 0);
  EXPECT_TRUE(calls().empty());
  circuitmux_notify_xmit_cells(cmux, y, 3);
  EXPECT_EQ(calls(), (std::vector<std::string>{"A xmit Y 3", "A inactive Y"}));
  EXPECT_EQ(circuitmux_num_cells(cmux), 0u);
  EXPECT_EQ(circuitmux_num_active_circuits(cmux), 0u);
  calls().clear();

  circuitmux_set_num_cells(cmux, y, 1);
  circuitmux_detach_circuit(cmux, y);
  EXPECT_EQ(calls(), (std::vector<std::string>{"A set Y 1", "A active Y", "A inactive Y",
                                              "A free_circ Y"}));
  EXPECT_EQ(y->n_mux, nullptr);
  EXPECT_FALSE(circuitmux_is_circuit_attached(cmux, y));
  EXPECT_EQ(circuitmux_num_cells_for_circuit(cmux, y), 0u);
  EXPECT_EQ(circuitmux_num_circuits(cmux), 1u);
  EXPECT_EQ(circuitmux_num_cells(cmux), 0u);
  // Detaching what is not attached changes nothing.
  circuitmux_detach_circuit(cmux, y);
  EXPECT_EQ(circuitmux_num_circuits(cmux), 1u);
}

TEST_F(CircuitMux, BothHopsOnOneMultiplexerAreTwoEntries)
{
  channel_t *c = chan_with(&rec_a);
  or_circuit_t *r = relay();
  names()[&r->base_] = "R";
  circuit_set_p_circid_chan(r, 7, c);
  circuit_set_n_circid_chan(&r->base_, 8, c);
  EXPECT_EQ(circuitmux_num_circuits(c->cmux), 2u);
  EXPECT_EQ(r->p_mux, c->cmux);
  EXPECT_EQ(r->base_.n_mux, c->cmux);
  // The per-circuit calls find the next-hop side first.
  EXPECT_EQ(circuitmux_attached_circuit_direction(c->cmux, &r->base_), CELL_DIRECTION_OUT);
  circuitmux_detach_circuit(c->cmux, &r->base_);
  EXPECT_EQ(circuitmux_attached_circuit_direction(c->cmux, &r->base_), CELL_DIRECTION_IN);
  EXPECT_EQ(r->base_.n_mux, nullptr);
  EXPECT_EQ(r->p_mux, c->cmux);
}

TEST_F(CircuitMux, ReplacingThePolicyMovesEveryCircuit)
{
  channel_t *c = chan_with(&rec_a);
  circuitmux_t *cmux = c->cmux;
  circuit_t *x = named(c, 1, "X");
  named(c, 2, "Y");
  circuitmux_set_num_cells(cmux, x, 2);
  calls().clear();

  circuitmux_set_policy(cmux, &rec_b);
  std::map<std::string, int> counted;
  for (const std::string &s : calls())
    ++counted[s.substr(0, s.find(' ', 2))];  // policy and call
  EXPECT_EQ(counted["A inactive"], 1);
  EXPECT_EQ(counted["A free_circ"], 2);
  EXPECT_EQ(counted["B alloc_circ"], 2);
  EXPECT_EQ(counted["B active"], 1);
  EXPECT_EQ(calls().back(), "A free_cmux");
  EXPECT_EQ(circuitmux_get_policy(cmux), &rec_b);
  EXPECT_EQ(next(cmux), "X");
  // The same policy again is nothing.
  calls().clear();
  circuitmux_set_policy(cmux, &rec_b);
  EXPECT_TRUE(calls().empty());
  circuitmux_clear_policy(cmux);
  EXPECT_EQ(calls().back(), "B free_cmux");
}

TEST_F(CircuitMux, FreeingWithQueuedDestroysSettlesTheBalance)
{
  channel_t *c = chan_with(&rec_a);
  const int64_t before = circuitmux_get_global_destroy_ctr();
  circuitmux_t *cmux = circuitmux_alloc();
  circuitmux_append_destroy_cell(c, cmux, 4, 0);
  circuitmux_append_destroy_cell(c, cmux, 5, 0);
  EXPECT_EQ(cmux->destroy_ctr, 2);
  EXPECT_EQ(circuitmux_get_global_destroy_ctr(), before + 2);
  LogCapture log(LOG_DEBUG);
  circuitmux_free(cmux);
  EXPECT_EQ(cmux, nullptr);
  EXPECT_EQ(circuitmux_get_global_destroy_ctr(), before);
  EXPECT_TRUE(log.contains("with 2 queued destroys; the last cmux destroy balance was 0"));
  circuitmux_free(cmux);  // null is ignored
}

TEST_F(CircuitMux, ComparingWithoutACommonComparingPolicyIsEqual)
{
  circuitmux_t *a = circuitmux_alloc();
  circuitmux_t *b = circuitmux_alloc();
  EXPECT_EQ(circuitmux_compare_muxes(a, b), 0);
  circuitmux_set_policy(a, &rec_a);
  circuitmux_set_policy(b, &rec_a);
  EXPECT_EQ(circuitmux_compare_muxes(a, b), 0);  // no cmp_cmux
  circuitmux_set_policy(b, &ewma_policy);
  EXPECT_EQ(circuitmux_compare_muxes(a, b), 0);  // different policies
  circuitmux_free(a);
  circuitmux_free(b);
}

TEST_F(CircuitMux, DetachingAllSkipsWhatVanished)
{
  channel_t *c = chan_with(&rec_bare);
  circuit_t *x = named(c, 1, "X");
  circuit_t *y = named(c, 2, "Y");
  circuit_t *z = named(c, 3, "Z");
  circuitmux_set_num_cells(c->cmux, x, 3);
  circuitmux_set_num_cells(c->cmux, z, 1);
  // Y leaves the circuit-ID map without leaving the multiplexer: a marked
  // circuit does not detach.
  circuit_mark_for_close(y, END_CIRC_REASON_FINISHED);
  circuit_set_n_circid_chan(y, 0, nullptr);
  ASSERT_EQ(y->n_mux, c->cmux);
  smartlist_t *out = smartlist_new();
  {
    LogCapture log(LOG_WARN);
    circuitmux_detach_all_circuits(c->cmux, out);
    EXPECT_TRUE(log.contains("Couldn't find circuit 2 (for channel " +
                             std::to_string(c->global_identifier) + ")"));
  }
  EXPECT_EQ(smartlist_len(out), 2);
  EXPECT_TRUE(smartlist_contains(out, x) && smartlist_contains(out, z));
  EXPECT_EQ(x->n_mux, nullptr);
  EXPECT_EQ(circuitmux_num_circuits(c->cmux), 0u);
  EXPECT_EQ(circuitmux_num_active_circuits(c->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(c->cmux), 0u);
  y->n_mux = nullptr;

  // A channel gone from the registry, as one freed with circuits still on
  // it: the circuits are found by their own records, and leave the policy
  // and the multiplexer as freeing has them do.
  channel_t *d = chan_with(&ewma_policy);
  circuit_t *w = named(d, 9, "W");
  circuitmux_set_num_cells(d->cmux, w, 2);
  channel_unregister(d);
  {
    LogCapture log(LOG_WARN);
    circuitmux_set_policy(d->cmux, nullptr);
    circuitmux_detach_all_circuits(d->cmux, nullptr);
    EXPECT_TRUE(log.messages().empty());
  }
  EXPECT_EQ(w->n_mux, nullptr);
  EXPECT_EQ(circuitmux_num_circuits(d->cmux), 0u);
  channel_register(d);
  smartlist_free(out);
}

TEST_F(CircuitMux, BrokenInvariantsAreFatal)
{
  // Policy data of a circuit that cannot be found can be neither taken out
  // of its policy nor freed.
  EXPECT_DEATH(
      {
        channel_t *c = chan_with(&ewma_policy);
        circuit_t *y = named(c, 2, "Y");
        circuit_mark_for_close(y, END_CIRC_REASON_FINISHED);
        circuit_set_n_circid_chan(y, 0, nullptr);
        circuitmux_detach_all_circuits(c->cmux, nullptr);
      },
      "policy_data");
  EXPECT_DEATH(
      {
        channel_t *c = chan_with(&rec_a);
        circuit_t *x = named(c, 1, "X");
        circuitmux_set_num_cells(c->cmux, x, 1);
        circuitmux_notify_xmit_cells(c->cmux, x, 2);
      },
      "cell_count");
  EXPECT_DEATH(
      {
        channel_t *c = chan_with(&rec_a);
        circuit_t *x = named(c, 1, "X");
        circuitmux_free(c->cmux);
        (void)x;
      },
      "n_circuits == 0");
  EXPECT_DEATH(
      {
        channel_t *c = chan_with(nullptr);
        named(c, 1, "X");
      },
      "cmux->policy");
}

// Each side keeps the record it was attached with; these cases change a
// side's channel or ID, or free the circuit, and check that no record is
// used for a side it no longer describes (ASan sees any released one read).
TEST_F(CircuitMux, MovingASideKeepsItsRecordOnlyWhereItIsAttached)
{
  channel_t *a = chan_with(&rec_a);
  channel_t *b = chan_with(&rec_a);
  circuit_t *x = named(a, 1, "X");
  circuitmux_set_num_cells(a->cmux, x, 4);

  // To another channel: the first multiplexer forgets it entirely.
  circuit_set_n_circid_chan(x, 5, b);
  EXPECT_EQ(x->n_mux, b->cmux);
  EXPECT_EQ(circuitmux_num_circuits(a->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(a->cmux), 0u);
  EXPECT_FALSE(circuitmux_is_circuit_attached(a->cmux, x));
  EXPECT_EQ(circuitmux_num_cells_for_circuit(b->cmux, x), 0u);
  circuitmux_set_num_cells(b->cmux, x, 2);
  EXPECT_EQ(circuitmux_num_cells(b->cmux), 2u);
  EXPECT_EQ(next(b->cmux), "X");

  // A new ID on the same channel, and another circuit taking the old one:
  // two records, each counting its own circuit.
  circuit_set_n_circid_chan(x, 6, b);
  circuit_t *y = named(b, 5, "Y");
  EXPECT_EQ(circuitmux_num_circuits(b->cmux), 2u);
  circuitmux_set_num_cells(b->cmux, y, 3);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(b->cmux, x), 0u);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(b->cmux, y), 3u);
  circuitmux_detach_circuit(b->cmux, y);
  EXPECT_EQ(y->n_mux, nullptr);
  EXPECT_EQ(y->n_mux_entry, nullptr);
  EXPECT_TRUE(circuitmux_is_circuit_attached(b->cmux, x));
  EXPECT_FALSE(circuitmux_is_circuit_attached(b->cmux, y));
}

TEST_F(CircuitMux, AMarkedCircuitsOldRecordIsNotTakenForItsNewSide)
{
  channel_t *a = chan_with(&rec_a);
  channel_t *b = chan_with(&rec_a);
  circuit_t *x = named(a, 1, "X");
  circuitmux_set_num_cells(a->cmux, x, 4);
  // A marked circuit does not move between multiplexers: the record under
  // its old channel and ID stays, and no longer answers for it.
  circuit_mark_for_close(x, END_CIRC_REASON_FINISHED);
  circuit_set_n_circid_chan(x, 2, b);
  ASSERT_EQ(x->n_mux, a->cmux);
  EXPECT_FALSE(circuitmux_is_circuit_attached(a->cmux, x));
  EXPECT_EQ(circuitmux_num_cells_for_circuit(a->cmux, x), 0u);
  EXPECT_EQ(circuitmux_num_circuits(a->cmux), 1u);
  // Back under the old pair, the record is its own again.
  circuit_set_n_circid_chan(x, 1, a);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(a->cmux, x), 4u);
  circuitmux_detach_circuit(a->cmux, x);
  EXPECT_EQ(circuitmux_num_circuits(a->cmux), 0u);
  EXPECT_EQ(x->n_mux_entry, nullptr);
}

TEST_F(CircuitMux, ARecordDroppedWithoutItsCircuitIsNotReadLater)
{
  channel_t *d = chan_with(&rec_bare);
  circuit_t *w = named(d, 9, "W");
  or_circuit_t *r = relay();
  names()[&r->base_] = "R";
  circuit_set_p_circid_chan(r, 10, d);
  channel_unregister(d);
  {
    LogCapture log(LOG_WARN);
    circuitmux_detach_all_circuits(d->cmux, nullptr);
  }
  channel_register(d);
  EXPECT_EQ(w->n_mux_entry, nullptr);
  EXPECT_EQ(r->p_mux_entry, nullptr);
  // Both still name the multiplexer, which no longer holds them.
  EXPECT_FALSE(circuitmux_is_circuit_attached(d->cmux, w));
  EXPECT_FALSE(circuitmux_is_circuit_attached(d->cmux, &r->base_));
  circuit_free_(w);
  circuit_free_(&r->base_);
  EXPECT_EQ(circuitmux_num_circuits(d->cmux), 0u);
}

TEST_F(CircuitMux, ACircuitFreedWhileAttachedLeavesNothingToPick)
{
  channel_t *a = chan(1);
  channel_t *b = chan(1);
  // Freed directly, and freed through the close pass once marked; one
  // with queued cells on both its sides.
  or_circuit_t *direct = relay();
  circuit_set_p_circid_chan(direct, 3, a);
  circuit_set_n_circid_chan(&direct->base_, 4, b);
  circuitmux_set_num_cells(a->cmux, &direct->base_, 2);
  circuitmux_set_num_cells(b->cmux, &direct->base_, 5);
  circuit_t *marked = origin_on(a, 7);
  circuitmux_set_num_cells(a->cmux, marked, 1);
  ASSERT_EQ(circuitmux_num_active_circuits(a->cmux), 2u);

  circuit_free_(&direct->base_);
  EXPECT_EQ(circuitmux_num_circuits(b->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(b->cmux), 0u);
  destroy_cell_queue_t *dq = nullptr;
  EXPECT_EQ(circuitmux_get_first_active_circuit(b->cmux, &dq), nullptr);
  EXPECT_EQ(circuitmux_get_first_active_circuit(a->cmux, &dq), marked);

  circuit_mark_for_close(marked, END_CIRC_REASON_FINISHED);
  circuit_close_all_marked();
  EXPECT_EQ(circuitmux_num_circuits(a->cmux), 0u);
  EXPECT_EQ(circuitmux_num_active_circuits(a->cmux), 0u);
  dq = nullptr;
  while (circuitmux_get_first_active_circuit(a->cmux, &dq) == nullptr && dq) {
    destroy_cell_t *sent = destroy_cell_queue_pop(dq);
    zub_free(sent);
    circuitmux_notify_xmit_destroy(a->cmux);
    dq = nullptr;
  }
  EXPECT_EQ(circuitmux_num_cells(a->cmux), 0u);
}

#pragma once
// Registered fake channels and the circuits attached to them, with the
// event base and the scheduler (SchedulerEnv, Vanilla), for tests of the
// multiplexer, the cell queues and the scheduler; everything a case makes
// goes when it ends.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/fake_channel.h"
#include "core/or/scheduler_env.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"

class CircuitsOnChannels : public testing::Test {
 protected:
  SchedulerEnv sched_;
  // Circuits leave the multiplexers first, as a closing channel has them
  // do: a marked circuit is still attached.
  void TearDown() override
  {
    for (FakeChannel *f : chans_)
      circuitmux_detach_all_circuits(base(f)->cmux, nullptr);
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    fake_channels_free(chans_);
    chan_circid_map_free_all();
    smartlist_clear(circuit_get_pending_close_list());
    // Freed directly, the circuits are not taken off the waiting lists.
    smartlist_clear(circuit_get_pending_chans_list());
    smartlist_clear(circuit_get_pending_other_guards_list());
  }
  // A registered OPEN fake channel.
  FakeChannel *fake(int wide_circ_ids = 1)
  {
    chans_.push_back(fake_channel_new(wide_circ_ids));
    channel_t *c = base(chans_.back());
    c->state = CHANNEL_STATE_OPEN;
    channel_register(c);
    return chans_.back();
  }
  channel_t *chan(int wide_circ_ids = 1) { return base(fake(wide_circ_ids)); }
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
  // Takes the first cell off a circuit's queue, in host form.
  static cell_t pop_cell(cell_queue_t *queue, int wide_circ_ids = 1)
  {
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    packed_cell_t *p = cell_queue_pop(queue);
    EXPECT_NE(p, nullptr);
    if (p) {
      cell_unpack(&cell, p->body, wide_circ_ids);
      packed_cell_free(p);
    }
    return cell;
  }
  // An origin circuit whose next hop is `c` under `id`.
  circuit_t *origin_on(channel_t *c, circid_t id)
  {
    origin_circuit_t *o = origin();
    circuit_set_n_circid_chan(&o->base_, id, c);
    return &o->base_;
  }

  std::vector<FakeChannel *> chans_;
};

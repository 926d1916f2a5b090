#pragma once
// The circuit world (circuit_world.h) for tests of the multiplexer, the
// cell queues and the scheduler: with the event base and the scheduler
// (SchedulerEnv, Vanilla), circuits as freshly made (not open, not keyed)
// and the cells they queue; everything a case makes goes when it ends.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuit_world.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/fake_channel.h"
#include "core/or/scheduler_env.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"

class CircuitsOnChannels : public testing::Test, protected CircuitWorld {
 protected:
  SchedulerEnv sched_;
  void TearDown() override { release_world(); }
  or_circuit_t *relay()
  {
    or_circuit_t *c = or_circuit_new(0, nullptr);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    return c;
  }
  origin_circuit_t *origin()
  {
    return CircuitWorld::origin(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING);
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
};

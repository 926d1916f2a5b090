// Until circuit queues and the selection policy exist, a multiplexer keeps
// its attached circuits in a plain list and hands out DESTROY cells only.
#include "core/or/circuitmux.h"

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

struct circuitmux_entry_t {
  circuit_t *circ;
  cell_direction_t direction;
  unsigned int cell_count;
};

}  // namespace

struct circuitmux_t {
  unsigned int n_circuits;
  unsigned int n_active_circuits;
  unsigned int n_cells;
  smartlist_t *attached;  // circuitmux_entry_t
  destroy_cell_queue_t destroy_cell_queue;
  int64_t destroy_ctr;
  const circuitmux_policy_t *policy;
};

namespace {

int64_t global_destroy_ctr = 0;

// The circuit's multiplexer pointer for a direction.
circuitmux_t **circuit_mux_slot(circuit_t *circ, cell_direction_t direction)
{
  return direction == CELL_DIRECTION_OUT ? &circ->n_mux : &TO_OR_CIRCUIT(circ)->p_mux;
}

int find_entry_idx_dir(circuitmux_t *cmux, const circuit_t *circ, cell_direction_t direction)
{
  for (int i = 0; i < smartlist_len(cmux->attached); ++i) {
    auto *e = static_cast<circuitmux_entry_t *>(smartlist_get(cmux->attached, i));
    if (e->circ == circ && e->direction == direction)
      return i;
  }
  return -1;
}

// A circuit attached both ways is found by its next-hop side first.
int find_entry_idx(circuitmux_t *cmux, const circuit_t *circ)
{
  const int idx = find_entry_idx_dir(cmux, circ, CELL_DIRECTION_OUT);
  return idx >= 0 ? idx : find_entry_idx_dir(cmux, circ, CELL_DIRECTION_IN);
}

circuitmux_entry_t *entry_at(circuitmux_t *cmux, int idx)
{
  return idx < 0 ? nullptr : static_cast<circuitmux_entry_t *>(smartlist_get(cmux->attached, idx));
}

circuitmux_entry_t *find_entry(circuitmux_t *cmux, const circuit_t *circ)
{
  return entry_at(cmux, find_entry_idx(cmux, circ));
}

void entry_set_count(circuitmux_t *cmux, circuitmux_entry_t *e, unsigned int n)
{
  if (e->cell_count > 0 && n == 0)
    --cmux->n_active_circuits;
  else if (e->cell_count == 0 && n > 0)
    ++cmux->n_active_circuits;
  cmux->n_cells = cmux->n_cells - e->cell_count + n;
  e->cell_count = n;
}

}  // namespace

circuitmux_t *circuitmux_alloc(void)
{
  auto *cmux = static_cast<circuitmux_t *>(zub_malloc_zero(sizeof(circuitmux_t)));
  cmux->attached = smartlist_new();
  destroy_cell_queue_init(&cmux->destroy_cell_queue);
  return cmux;
}

void circuitmux_free_(circuitmux_t *cmux)
{
  if (!cmux)
    return;
  zub_require(cmux->n_circuits == 0);
  zub_require(cmux->n_active_circuits == 0);
  smartlist_free(cmux->attached);
  if (cmux->destroy_cell_queue.n > 0) {
    cmux->destroy_ctr -= cmux->destroy_cell_queue.n;
    global_destroy_ctr -= cmux->destroy_cell_queue.n;
    log_debug(LD_CIRC,
              "Freeing cmux at %p with %u queued destroys; the last cmux destroy balance was "
              "%ld, global is %ld",
              static_cast<void *>(cmux), unsigned(cmux->destroy_cell_queue.n),
              long(cmux->destroy_ctr), long(global_destroy_ctr));
  }
  destroy_cell_queue_clear(&cmux->destroy_cell_queue);
  zub_free(cmux);
}

void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol)
{
  zub_require(cmux);
  cmux->policy = pol;
}

const circuitmux_policy_t *circuitmux_get_policy(circuitmux_t *cmux)
{
  zub_require(cmux);
  return cmux->policy;
}

void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction)
{
  zub_require(cmux);
  zub_require(circ);
  zub_require(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
  unsigned int cell_count;
  if (direction == CELL_DIRECTION_OUT) {
    zub_require(circ->n_chan);
    zub_require(circ->n_circ_id);
    cell_count = unsigned(circ->n_chan_cells.n);
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    zub_require(or_circ->p_chan);
    zub_require(or_circ->p_circ_id);
    cell_count = unsigned(or_circ->p_chan_cells.n);
  }
  circuitmux_t **slot = circuit_mux_slot(circ, direction);
  if (circuitmux_entry_t *e = entry_at(cmux, find_entry_idx_dir(cmux, circ, direction))) {
    zub_require(*slot == cmux);
    entry_set_count(cmux, e, cell_count);
    return;
  }
  zub_require(*slot == nullptr);
  auto *e = static_cast<circuitmux_entry_t *>(zub_malloc_zero(sizeof(circuitmux_entry_t)));
  e->circ = circ;
  e->direction = direction;
  smartlist_add(cmux->attached, e);
  *slot = cmux;
  ++cmux->n_circuits;
  entry_set_count(cmux, e, cell_count);
}

void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  const int idx = find_entry_idx(cmux, circ);
  if (idx < 0)
    return;
  auto *e = static_cast<circuitmux_entry_t *>(smartlist_get(cmux->attached, idx));
  entry_set_count(cmux, e, 0);
  --cmux->n_circuits;
  *circuit_mux_slot(circ, e->direction) = nullptr;
  smartlist_del(cmux->attached, idx);
  zub_free(e);
}

void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out)
{
  zub_require(cmux);
  SMARTLIST_FOREACH_BEGIN (cmux->attached, circuitmux_entry_t *, e) {
    *circuit_mux_slot(e->circ, e->direction) = nullptr;
    if (detached_out)
      smartlist_add(detached_out, e->circ);
    zub_free(e);
  } SMARTLIST_FOREACH_END(e);
  smartlist_clear(cmux->attached);
  cmux->n_circuits = 0;
  cmux->n_active_circuits = 0;
  cmux->n_cells = 0;
}

void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells)
{
  zub_require(cmux);
  circuitmux_entry_t *e = find_entry(cmux, circ);
  zub_require(e);
  entry_set_count(cmux, e, n_cells);
}

int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  return find_entry(cmux, circ) != nullptr;
}

cell_direction_t circuitmux_attached_circuit_direction(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  circuitmux_entry_t *e = find_entry(cmux, circ);
  zub_require(e);
  return e->direction;
}

unsigned int circuitmux_num_circuits(circuitmux_t *cmux)
{
  zub_require(cmux);
  return cmux->n_circuits;
}

unsigned int circuitmux_num_active_circuits(circuitmux_t *cmux)
{
  zub_require(cmux);
  return cmux->n_active_circuits;
}

unsigned int circuitmux_num_cells(circuitmux_t *cmux)
{
  zub_require(cmux);
  return cmux->n_cells + unsigned(cmux->destroy_cell_queue.n);
}

void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux, circid_t circ_id,
                                    uint8_t reason)
{
  zub_require(cmux);
  destroy_cell_queue_append(&cmux->destroy_cell_queue, circ_id, reason);
  ++cmux->destroy_ctr;
  ++global_destroy_ctr;
  log_debug(LD_CIRC,
            "Cmux at %p queued a destroy for circ %u, cmux counter is now %ld, global counter "
            "is now %ld",
            static_cast<void *>(cmux), unsigned(circ_id), long(cmux->destroy_ctr),
            long(global_destroy_ctr));
  if (!channel_has_queued_writes(chan)) {
    log_debug(LD_GENERAL, "Primed a buffer.");
    channel_flush_from_first_active_circuit(chan, 1);
  }
}

void circuitmux_notify_xmit_destroy(circuitmux_t *cmux)
{
  zub_require(cmux);
  --cmux->destroy_ctr;
  --global_destroy_ctr;
  log_debug(LD_CIRC,
            "Cmux at %p sent a destroy, cmux counter is now %ld, global counter is now %ld",
            static_cast<void *>(cmux), long(cmux->destroy_ctr), long(global_destroy_ctr));
}

void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan)
{
  zub_require(cmux);
  for (destroy_cell_t *cell = cmux->destroy_cell_queue.head; cell; cell = cell->next)
    channel_mark_circid_usable(chan, cell->circid);
}

circuit_t *circuitmux_get_first_active_circuit(circuitmux_t *cmux,
                                               destroy_cell_queue_t **destroy_queue_out)
{
  zub_require(cmux);
  zub_require(destroy_queue_out);
  *destroy_queue_out = nullptr;
  if (cmux->destroy_cell_queue.n > 0)
    *destroy_queue_out = &cmux->destroy_cell_queue;
  return nullptr;
}

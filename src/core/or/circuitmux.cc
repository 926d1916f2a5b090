/*
 * Keeps, for each channel's multiplexer, a table of records keyed by channel and circuit ID, each
 * holding a direction, a queued-cell count and optional policy data. Attaching builds a record and
 * points the circuit's side at it; later count changes reach the record through those pointers or
 * the table, update the multiplexer's totals and tell the policy about idle and active changes.
 * Choosing the next cell weighs the DESTROY queue against the policy's pick. A policy must be
 * installed before circuits are attached, and circuits must be detached before the multiplexer is
 * freed.
 */
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_internal.h"

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

uint32_t chanid_circid_entry_hash(const chanid_circid_muxinfo_t *e)
{
  // Shifting the circuit ID left by eight keeps small channel and circuit numbers from cancelling
  // out: circuit 3 on channel 5 gives 768 ^ 5 = 773. The shift drops the ID's top eight bits, so
  // distinct keys may share a hash and the equality test has to separate them.
  return (uint32_t(e->circ_id) << 8) ^ uint32_t(e->chan_id) ^ uint32_t(e->chan_id >> 32);
}

bool chanid_circid_entries_eq(const chanid_circid_muxinfo_t *a, const chanid_circid_muxinfo_t *b)
{
  return a->chan_id == b->chan_id && a->circ_id == b->circ_id;
}

namespace {

// Balance of DESTROY cells over all multiplexers. It moves in step with each multiplexer's own
// destroy_ctr: up on queueing, down on sending, and down by the rest when a multiplexer is freed.
int64_t global_destroy_ctr = 0;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

chanid_circid_muxinfo_t *map_lookup(circuitmux_t *cmux, uint64_t chan_id, circid_t circ_id)
{
  // One-entry cache for repeated lookups of the same circuit. Only hits are stored, so a miss
  // leaves the previous entry cached, and freeing an entry must clear this pointer first or the
  // key comparison would read freed memory.
  chanid_circid_muxinfo_t *last = cmux->last_found;
  if (last && last->chan_id == chan_id && last->circ_id == circ_id)
    return last;
  chanid_circid_muxinfo_t search;
  // Only the two key fields are filled in, because the hash and the equality test read nothing
  // else.
  search.chan_id = chan_id;
  search.circ_id = circ_id;
  chanid_circid_muxinfo_t *found = HT_FIND(&cmux->chanid_circid_map, &search);
  if (found)
    cmux->last_found = found;
  return found;
}

void map_remove(circuitmux_t *cmux, chanid_circid_muxinfo_t *e)
{
  HT_REMOVE(&cmux->chanid_circid_map, e);
  // The caller frees the entry next, so the cache must not keep pointing at it.
  if (cmux->last_found == e)
    cmux->last_found = nullptr;
}

// A side's own record, while it is still the one the table holds under
// the side's present channel and ID; else the table decides.
chanid_circid_muxinfo_t *side_entry(circuitmux_t *cmux, chanid_circid_muxinfo_t *e,
                                    const channel_t *chan, circid_t circ_id)
{
  // This reads the remembered record before knowing whether it still fits, so a side must never
  // keep a pointer to a freed record. Detaching clears the pointer, and forget_entry covers
  // records freed without their circuit. The key test catches a side whose channel or ID changed
  // after it was attached.
  if (e && e->chan_id == chan->global_identifier && e->circ_id == circ_id)
    return e;
  return map_lookup(cmux, chan->global_identifier, circ_id);
}

// The next-hop side is looked up first, so a circuit whose two hops share
// this multiplexer is found by that side. A circuit's own multiplexer
// pointers say which lookups can succeed here, and each side keeps the
// record it was attached with, so the cell path needs no hashing.
chanid_circid_muxinfo_t *find_map_entry(circuitmux_t *cmux, circuit_t *circ)
{
  if (circ->n_chan && circ->n_mux == cmux) {
    chanid_circid_muxinfo_t *e = side_entry(cmux, circ->n_mux_entry, circ->n_chan, circ->n_circ_id);
    if (e) {
      zub_require(e->muxinfo.direction == CELL_DIRECTION_OUT);
      return e;
    }
  }
  // Only an or_circuit_t has a previous-hop side, so the magic is tested before the cast.
  if (circ->magic == OR_CIRCUIT_MAGIC) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (or_circ->p_chan && or_circ->p_mux == cmux) {
      chanid_circid_muxinfo_t *e =
          side_entry(cmux, or_circ->p_mux_entry, or_circ->p_chan, or_circ->p_circ_id);
      if (e) {
        zub_require(e->muxinfo.direction == CELL_DIRECTION_IN);
        return e;
      }
    }
  }
  return nullptr;
}

circuitmux_t **circuit_mux_slot(circuit_t *circ, cell_direction_t direction)
{
  // For the inbound direction the circuit must be an or_circuit_t, since only that type has the
  // p_mux field.
  return direction == CELL_DIRECTION_OUT ? &circ->n_mux : &TO_OR_CIRCUIT(circ)->p_mux;
}

// A side's multiplexer and its record there are set and cleared together.
void set_circuit_mux(circuit_t *circ, cell_direction_t direction, circuitmux_t *cmux,
                     chanid_circid_muxinfo_t *e)
{
  if (direction == CELL_DIRECTION_OUT) {
    circ->n_mux = cmux;
    circ->n_mux_entry = e;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    or_circ->p_mux = cmux;
    or_circ->p_mux_entry = e;
  }
}

// An entry released without its circuit, which its IDs no longer find:
// whichever circuit still holds it lets go, and finds its entries by the
// table from now on, as before.
void forget_entry(const chanid_circid_muxinfo_t *e)
{
  // Walks the whole circuit list, so it costs time in proportion to all circuits. Both sides are
  // checked because the record does not say which circuit holds it.
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, c) {
    if (c->n_mux_entry == e)
      c->n_mux_entry = nullptr;
    if (c->magic == OR_CIRCUIT_MAGIC && TO_OR_CIRCUIT(c)->p_mux_entry == e)
      TO_OR_CIRCUIT(c)->p_mux_entry = nullptr;
  } SMARTLIST_FOREACH_END(c);
}

// The circuit an entry belongs to: found by its IDs while its channel is
// registered, else by the circuit's own record of the entry, as when the
// channel is being freed with circuits still on it. Null when neither
// finds one; *chan_found tells whether the channel was found.
circuit_t *circuit_of_entry(const chanid_circid_muxinfo_t *e, bool *chan_found)
{
  if (channel_t *chan = channel_find_by_global_id(e->chan_id)) {
    *chan_found = true;
    // Circuits already marked for closing are wanted too, since they may still have a record here.
    // The result can be null although the channel was found, which is why the flag is reported
    // separately.
    return circuit_get_by_circid_channel_even_if_marked(e->circ_id, chan);
  }
  *chan_found = false;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, c) {
    // Compares pointers rather than IDs, so it works without a registered channel, provided the
    // circuit still remembers this record.
    if (c->n_mux_entry == e ||
        (c->magic == OR_CIRCUIT_MAGIC && TO_OR_CIRCUIT(c)->p_mux_entry == e))
      return c;
  } SMARTLIST_FOREACH_END(c);
  return nullptr;
}

// These two never touch the counters; their callers do.
void make_circuit_active(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e)
{
  // Both the policy and this hook are optional; without them the change shows only in the
  // counters.
  if (cmux->policy && cmux->policy->notify_circ_active)
    cmux->policy->notify_circ_active(cmux, cmux->policy_data, circ, e->muxinfo.policy_data);
}

void make_circuit_inactive(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e)
{
  if (cmux->policy && cmux->policy->notify_circ_inactive)
    cmux->policy->notify_circ_inactive(cmux, cmux->policy_data, circ, e->muxinfo.policy_data);
}

void free_circ_policy_data(circuitmux_t *cmux, const circuitmux_policy_t *pol,
                           circuitmux_policy_data_t *pol_data, circuit_t *circ,
                           chanid_circid_muxinfo_t *e)
{
  // Null means that the policy keeps no data for this circuit, so it needs no free hook in that
  // case.
  if (!e->muxinfo.policy_data)
    return;
  zub_require(pol);
  zub_require(pol->free_circ_data);
  pol->free_circ_data(cmux, pol_data, circ, e->muxinfo.policy_data);
  // Clearing the pointer lets later checks for leftover policy data pass, and prevents a second
  // free.
  e->muxinfo.policy_data = nullptr;
}

void alloc_circ_policy_data(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e)
{
  // The multiplexer must have a policy here; callers check that first. The record's direction and
  // count must already be filled in, as the policy receives both.
  const circuitmux_policy_t *pol = cmux->policy;
  if (!pol->alloc_circ_data)
    return;
  zub_require(pol->free_circ_data);
  e->muxinfo.policy_data = pol->alloc_circ_data(cmux, cmux->policy_data, circ,
                                                e->muxinfo.direction, e->muxinfo.cell_count);
  // A null result would look the same as a policy that keeps no data.
  zub_require(e->muxinfo.policy_data);
}

// Stores an entry's new count; the policy sees it go active or inactive.
void entry_store_count(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e,
                       unsigned int n_cells)
{
  const unsigned int old = e->muxinfo.cell_count;
  // Adding before subtracting keeps the unsigned total right whether the count grows or shrinks:
  // with a total of 10, going from 4 to 1 gives 10 + 1 - 4 = 7.
  cmux->n_cells = cmux->n_cells + n_cells - old;
  e->muxinfo.cell_count = n_cells;
  // Only crossing zero changes the active state. Going from 3 to 5 leaves n_active_circuits alone,
  // while 3 to 0 lowers it and 0 to 5 raises it.
  if (old > 0 && n_cells == 0) {
    --cmux->n_active_circuits;
    make_circuit_inactive(cmux, circ, e);
  } else if (old == 0 && n_cells > 0) {
    ++cmux->n_active_circuits;
    make_circuit_active(cmux, circ, e);
  }
}

void entry_set_num_cells(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e,
                         unsigned int n_cells)
{
  // The policy hears the new count before it is stored, so a hook that asks this multiplexer for
  // the circuit's count still gets the old one.
  if (cmux->policy && cmux->policy->notify_set_n_cells)
    cmux->policy->notify_set_n_cells(cmux, cmux->policy_data, circ, e->muxinfo.policy_data,
                                     n_cells);
  entry_store_count(cmux, circ, e, n_cells);
}

// `n_cells` (above 0) of the entry's cells were written.
void entry_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *e,
                             unsigned int n_cells)
{
  // The counts are unsigned, so subtracting more than is queued would wrap to a huge number.
  zub_require(n_cells <= e->muxinfo.cell_count);
  e->muxinfo.cell_count -= n_cells;
  cmux->n_cells -= n_cells;
  if (cmux->policy && cmux->policy->notify_xmit_cells)
    cmux->policy->notify_xmit_cells(cmux, cmux->policy_data, circ, e->muxinfo.policy_data,
                                    n_cells);
  // This relies on n_cells being above 0: a call with 0 on an idle circuit would lower
  // n_active_circuits a second time. The policy has already been told of the written cells, so it
  // handles them before the circuit goes inactive.
  if (e->muxinfo.cell_count == 0) {
    --cmux->n_active_circuits;
    make_circuit_inactive(cmux, circ, e);
  }
}

}  // namespace

int64_t circuitmux_get_global_destroy_ctr(void)
{
  return global_destroy_ctr;
}

circuitmux_t *circuitmux_alloc(void)
{
  // Zeroed memory supplies the starting state: no policy, no cached entry and all counters at 0.
  // Circuits cannot be attached until circuitmux_set_policy has run.
  auto *cmux = static_cast<circuitmux_t *>(zub_malloc_zero(sizeof(circuitmux_t)));
  HT_INIT(&cmux->chanid_circid_map);
  destroy_cell_queue_init(&cmux->destroy_cell_queue);
  return cmux;
}

void circuitmux_free_(circuitmux_t *cmux)
{
  if (!cmux)
    return;
  // Records point back from circuits, so all of them must be detached before the multiplexer goes
  // away.
  zub_require(cmux->n_circuits == 0);
  zub_require(cmux->n_active_circuits == 0);
  if (cmux->policy_data) {
    zub_require(cmux->policy && cmux->policy->free_cmux_data);
    cmux->policy->free_cmux_data(cmux, cmux->policy_data);
    cmux->policy_data = nullptr;
  }
  HT_CLEAR(&cmux->chanid_circid_map);
  if (cmux->destroy_cell_queue.n > 0) {
    // DESTROY cells still queued will never be reported as sent, so they are taken off both
    // balances here. With 3 queued, a global balance of 10 becomes 7. This must come before the
    // queue is cleared, while its length is still known.
    cmux->destroy_ctr -= cmux->destroy_cell_queue.n;
    global_destroy_ctr -= cmux->destroy_cell_queue.n;
    log_debug(LD_CIRC,
              "Freeing cmux at %p with %u queued destroys; the last cmux destroy balance was "
              "%ld, global is %ld",
              static_cast<void *>(cmux), unsigned(cmux->destroy_cell_queue.n),
              long(cmux->destroy_ctr), long(global_destroy_ctr));
  } else {
    log_debug(LD_CIRC,
              "Freeing cmux at %p with no queued destroys, the cmux destroy balance was %ld, "
              "global is %ld",
              static_cast<void *>(cmux), long(cmux->destroy_ctr), long(global_destroy_ctr));
  }
  destroy_cell_queue_clear(&cmux->destroy_cell_queue);
  zub_free(cmux);
}

void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol)
{
  zub_require(cmux);
  // Also covers removing a policy when none is set. Reinstalling the current policy keeps its data
  // as it is.
  if (pol == cmux->policy)
    return;
  circuitmux_policy_data_t *new_data = nullptr;
  if (pol && pol->alloc_cmux_data) {
    zub_require(pol->free_cmux_data);
    new_data = pol->alloc_cmux_data(cmux);
    zub_require(new_data);
  }
  const circuitmux_policy_t *old_pol = cmux->policy;
  circuitmux_policy_data_t *old_data = cmux->policy_data;
  // The fields switch to the new policy before the loop because alloc_circ_policy_data reads them.
  // The old policy and its data live on in locals, which the old hooks are given.
  cmux->policy = pol;
  cmux->policy_data = new_data;

  for (chanid_circid_muxinfo_t **pos = HT_START(&cmux->chanid_circid_map); pos;
       pos = HT_NEXT(&cmux->chanid_circid_map, pos)) {
    chanid_circid_muxinfo_t *e = *pos;
    bool chan_found;
    circuit_t *circ = circuit_of_entry(e, &chan_found);
    // Moving a record needs its circuit for the hooks, so a record without one is fatal here,
    // whereas detaching everything only logs it.
    zub_require(circ);
    if (old_pol) {
      // Each circuit leaves the old policy fully before it joins the new one: inactive, old data
      // freed, new data allocated, active. Idle circuits skip both notices, as the old policy
      // already counts them inactive and the new one starts them that way.
      if (old_pol->notify_circ_inactive && e->muxinfo.cell_count > 0)
        old_pol->notify_circ_inactive(cmux, old_data, circ, e->muxinfo.policy_data);
      free_circ_policy_data(cmux, old_pol, old_data, circ, e);
    } else {
      zub_require(!e->muxinfo.policy_data);
    }
    if (pol) {
      alloc_circ_policy_data(cmux, circ, e);
      if (pol->notify_circ_active && e->muxinfo.cell_count > 0)
        pol->notify_circ_active(cmux, new_data, circ, e->muxinfo.policy_data);
    }
  }

  // The old policy's shared data is freed last, because its hooks received it for every circuit in
  // the loop.
  if (old_data) {
    zub_require(old_pol && old_pol->free_cmux_data);
    old_pol->free_cmux_data(cmux, old_data);
  }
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
  channel_t *chan;
  circid_t circ_id;
  unsigned int cell_count;
  // The starting count comes from the side's own cell queue, so cells queued before attachment are
  // included.
  if (direction == CELL_DIRECTION_OUT) {
    chan = circ->n_chan;
    cell_count = unsigned(circ->n_chan_cells.n);
    circ_id = circ->n_circ_id;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    chan = or_circ->p_chan;
    cell_count = unsigned(or_circ->p_chan_cells.n);
    circ_id = or_circ->p_circ_id;
  }
  zub_require(chan);
  zub_require(circ_id != 0);
  circuitmux_t **slot = circuit_mux_slot(circ, direction);

  // A record under these IDs means the side is attached already. The call then only refreshes the
  // pointers and the count, so attaching twice does not raise n_circuits.
  if (chanid_circid_muxinfo_t *e = map_lookup(cmux, chan->global_identifier, circ_id)) {
    log_info(LD_CIRC, "Circuit %u on channel %lu was already attached to cmux %p (trying to attach to %p)",
             unsigned(circ_id), gid(chan), static_cast<void *>(*slot), static_cast<void *>(cmux));
    // The record must belong to this side of this circuit: its multiplexer pointer and the
    // direction both have to agree.
    zub_require(*slot == cmux);
    zub_require(e->muxinfo.direction == direction);
    set_circuit_mux(circ, direction, cmux, e);
    // The policy is not sent notify_set_n_cells on this path; it hears only of a change between
    // idle and active.
    entry_store_count(cmux, circ, e, cell_count);
    return;
  }

  log_debug(LD_CIRC, "Attaching circuit %u on channel %lu to cmux %p", unsigned(circ_id),
            gid(chan), static_cast<void *>(cmux));
  // A side can be attached to one multiplexer at a time and must be detached before it moves to
  // another.
  zub_require(*slot == nullptr);
  zub_require(cmux->policy);
  auto *e = static_cast<chanid_circid_muxinfo_t *>(zub_malloc_zero(sizeof(chanid_circid_muxinfo_t)));
  e->chan_id = chan->global_identifier;
  e->circ_id = circ_id;
  e->muxinfo.cell_count = cell_count;
  e->muxinfo.direction = direction;
  // Policy data has to exist before make_circuit_active below, which hands it to the policy.
  alloc_circ_policy_data(cmux, circ, e);
  HT_INSERT(&cmux->chanid_circid_map, e);
  set_circuit_mux(circ, direction, cmux, e);
  ++cmux->n_circuits;
  // A circuit with no queued cells is attached but idle; it becomes active when its count first
  // rises above 0.
  if (cell_count > 0) {
    ++cmux->n_active_circuits;
    make_circuit_active(cmux, circ, e);
  }
  cmux->n_cells += cell_count;
}

void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  zub_require(circ->n_chan ||
              (circ->magic == OR_CIRCUIT_MAGIC && CONST_TO_OR_CIRCUIT(circ)->p_chan));
  // One call detaches one side. If both sides use this multiplexer, the next-hop side goes first
  // and a second call finds the previous-hop side.
  chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  if (!e)
    return;
  --cmux->n_circuits;
  // The inactive notice comes before the policy data is freed, since the hook still receives that
  // data.
  if (e->muxinfo.cell_count > 0) {
    --cmux->n_active_circuits;
    make_circuit_inactive(cmux, circ, e);
  }
  cmux->n_cells -= e->muxinfo.cell_count;
  free_circ_policy_data(cmux, cmux->policy, cmux->policy_data, circ, e);
  // The record supplies the direction, so the circuit's pointers are cleared before the record is
  // removed and freed.
  set_circuit_mux(circ, e->muxinfo.direction, nullptr, nullptr);
  map_remove(cmux, e);
  zub_free(e);
}

void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out)
{
  zub_require(cmux);
  chanid_circid_muxinfo_map_t *map = &cmux->chanid_circid_map;
  // Counters are left alone during the walk and zeroed together at the end, so hooks that query
  // totals meanwhile see the old values.
  chanid_circid_muxinfo_t **pos = HT_START(map);
  while (pos) {
    chanid_circid_muxinfo_t *e = *pos;
    if (!e) {
      log_warn(LD_BUG, "Somehow, an HT iterator gave us a NULL pointer.");
      break;
    }
    bool chan_found;
    circuit_t *circ = circuit_of_entry(e, &chan_found);
    // A missing circuit is only logged and its record is still released, provided it carries no
    // policy data.
    if (!circ && chan_found)
      log_warn(LD_CIRC, "Couldn't find circuit %u (for channel %lu)", unsigned(e->circ_id),
               static_cast<unsigned long>(e->chan_id));
    else if (!circ)
      log_warn(LD_CIRC, "Couldn't find channel %lu (for circuit id %u)",
               static_cast<unsigned long>(e->chan_id), unsigned(e->circ_id));
    bool owner_let_go = false;
    if (circ) {
      if (e->muxinfo.direction == CELL_DIRECTION_OUT) {
        if (e->muxinfo.cell_count > 0)
          make_circuit_inactive(cmux, circ, e);
        // Must be read before set_circuit_mux clears the pointer. It tells whether the circuit
        // found was the holder of this very record.
        owner_let_go = circ->n_mux_entry == e;
        set_circuit_mux(circ, CELL_DIRECTION_OUT, nullptr, nullptr);
        // A circuit with both sides attached here has two records, so it is added to the list once
        // for each.
        if (detached_out)
          smartlist_add(detached_out, circ);
      } else if (circ->magic == OR_CIRCUIT_MAGIC) {
        if (e->muxinfo.cell_count > 0)
          make_circuit_inactive(cmux, circ, e);
        owner_let_go = TO_OR_CIRCUIT(circ)->p_mux_entry == e;
        set_circuit_mux(circ, CELL_DIRECTION_IN, nullptr, nullptr);
        if (detached_out)
          smartlist_add(detached_out, circ);
      } else {
        log_warn(LD_CIRC,
                 "Circuit %u/channel %lu had direction == CELL_DIRECTION_IN, but isn't an "
                 "or_circuit_t",
                 unsigned(e->circ_id), static_cast<unsigned long>(e->chan_id));
      }
      free_circ_policy_data(cmux, cmux->policy, cmux->policy_data, circ, e);
    }
    // Policy data for a circuit that cannot be found can be neither taken
    // out of the policy nor freed safely.
    zub_require(!e->muxinfo.policy_data);
    // The scan of all circuits is needed only when the holder has not just dropped its pointer;
    // otherwise some circuit could keep the address of a freed record.
    if (!owner_let_go)
      forget_entry(e);
    // Removes the current record while stepping to the next, so the free has to follow it.
    pos = HT_NEXT_RMV(map, pos);
    zub_free(e);
  }
  // Every record is gone, so the cached one would point to freed memory.
  cmux->last_found = nullptr;
  cmux->n_circuits = 0;
  cmux->n_active_circuits = 0;
  cmux->n_cells = 0;
}

void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells)
{
  zub_require(cmux);
  zub_require(circ);
  chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  // An unattached circuit is fatal here; circuitmux_update_attached_circuit returns -1 for it
  // instead.
  zub_require(e);
  entry_set_num_cells(cmux, circ, e, n_cells);
}

int circuitmux_update_attached_circuit(circuitmux_t *cmux, circuit_t *circ,
                                       cell_direction_t direction, unsigned int n_cells)
{
  zub_require(cmux);
  zub_require(circ);
  chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  if (!e)
    return -1;
  // The direction does not steer the lookup; it must match the record that the lookup found.
  zub_require(e->muxinfo.direction == direction);
  entry_set_num_cells(cmux, circ, e, n_cells);
  return 0;
}

void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells)
{
  zub_require(cmux);
  zub_require(circ);
  // Returns before the lookup, so a count of 0 is accepted even for an unattached circuit, and the
  // helper's need for a count above 0 is met.
  if (n_cells == 0)
    return;
  chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  zub_require(e);
  entry_notify_xmit_cells(cmux, circ, e, n_cells);
}

void circuitmux_note_cell_sent(circuitmux_t *cmux, circuit_t *circ, unsigned int n_left)
{
  zub_require(cmux);
  zub_require(circ);
  chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  zub_require(e);
  // Reports one written cell, then sets the count to what the queue really holds, with a single
  // lookup for both. From 5 with 4 left, the second step changes no count. From 1 with 2 left, the
  // circuit goes inactive and then active again.
  entry_notify_xmit_cells(cmux, circ, e, 1);
  entry_set_num_cells(cmux, circ, e, n_left);
}

int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  // True when either side of the circuit is attached here.
  return find_map_entry(cmux, circ) != nullptr;
}

int circuitmux_is_circuit_active(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  const chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  return e && e->muxinfo.cell_count > 0;
}

unsigned int circuitmux_num_cells_for_circuit(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  const chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  return e ? e->muxinfo.cell_count : 0;
}

cell_direction_t circuitmux_attached_circuit_direction(circuitmux_t *cmux, circuit_t *circ)
{
  zub_require(cmux);
  zub_require(circ);
  const chanid_circid_muxinfo_t *e = find_map_entry(cmux, circ);
  zub_require(e);
  return e->muxinfo.direction;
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
  // n_cells covers circuit cells only, so waiting DESTROY cells are added: 7 circuit cells and 2
  // DESTROYs give 9.
  return cmux->n_cells + unsigned(cmux->destroy_cell_queue.n);
}

void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux, circid_t circ_id,
                                    uint8_t reason)
{
  zub_require(cmux);
  // The cell is queued and counted before any flush, so the flush can find it and a sent notice
  // has something to subtract from.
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
  } else {
    // It leaves with the channel's next flush, which the scheduler runs
    // only for channels it knows to hold cells: a burst of DESTROYs behind
    // a full buffer would otherwise wait for unrelated traffic, and the
    // next hop keep a dead circuit (an introduction point answering for a
    // service that is gone).
    relay_hooks()->scheduler_channel_has_waiting_cells(chan);
  }
}

void circuitmux_notify_xmit_destroy(circuitmux_t *cmux)
{
  zub_require(cmux);
  // Must be called once per DESTROY written; otherwise the balances drift from the queue length
  // and circuitmux_count_queued_destroy_cells reports it.
  --cmux->destroy_ctr;
  --global_destroy_ctr;
  log_debug(LD_CIRC,
            "Cmux at %p sent a destroy, cmux counter is now %ld, global counter is now %ld",
            static_cast<void *>(cmux), long(cmux->destroy_ctr), long(global_destroy_ctr));
}

int64_t circuitmux_count_queued_destroy_cells(channel_t *chan, circuitmux_t *cmux)
{
  zub_require(cmux);
  const int64_t n_destroy_cells = cmux->destroy_ctr;
  const int64_t destroy_queue_size = cmux->destroy_cell_queue.n;
  int64_t manual_total = 0;
  int64_t manual_total_in_map = 0;
  // Counts the cells by hand to check the stored length, and also how many of their circuit IDs
  // are still in use on the channel, as a waiting DESTROY should keep its ID taken.
  for (const destroy_cell_t *cell = cmux->destroy_cell_queue.head; cell; cell = cell->next) {
    ++manual_total;
    if (circuit_id_in_use_on_channel(cell->circid, chan))
      ++manual_total_in_map;
  }
  // All four numbers must agree. With 2 queued but only 1 ID still in use, the warning is logged
  // and 2 is returned, since the result is the running balance in every case.
  if (n_destroy_cells != destroy_queue_size || n_destroy_cells != manual_total ||
      n_destroy_cells != manual_total_in_map) {
    log_warn(LD_BUG,
             "  Discrepancy in counts for queued destroy cells on circuitmux. n=%ld. "
             "queue_size=%ld. manual_total=%ld. manual_total_in_map=%ld.",
             long(n_destroy_cells), long(destroy_queue_size), long(manual_total),
             long(manual_total_in_map));
  }
  return n_destroy_cells;
}

void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan)
{
  zub_require(cmux);
  // The queue is only read, so this has to run before circuitmux_free_ clears it and the IDs are
  // lost.
  for (const destroy_cell_t *cell = cmux->destroy_cell_queue.head; cell; cell = cell->next)
    channel_mark_circid_usable(chan, cell->circid);
}

circuit_t *circuitmux_get_first_active_circuit(circuitmux_t *cmux,
                                               destroy_cell_queue_t **destroy_queue_out)
{
  zub_require(cmux);
  zub_require(cmux->policy);
  zub_require(cmux->policy->pick_active_circuit);
  zub_require(destroy_queue_out);
  *destroy_queue_out = nullptr;
  // A DESTROY goes first unless the last choice was also a DESTROY and some circuit is active.
  // With two DESTROYs and one busy circuit the order is DESTROY, circuit, DESTROY, circuit; with
  // no active circuit the DESTROYs follow one another directly.
  if (cmux->destroy_cell_queue.n > 0 &&
      !(cmux->last_cell_was_destroy && cmux->n_active_circuits > 0)) {
    *destroy_queue_out = &cmux->destroy_cell_queue;
    // The flag records the choice made here, not the write, so calling this function changes what
    // the next call returns.
    cmux->last_cell_was_destroy = 1;
    return nullptr;
  }
  if (cmux->n_active_circuits == 0) {
    // Every queued circuit cell belongs to an active circuit, so a total left over here means the
    // counters disagree.
    zub_require(cmux->n_cells == 0);
    return nullptr;
  }
  zub_require(cmux->n_cells > 0);
  circuit_t *circ = cmux->policy->pick_active_circuit(cmux, cmux->policy_data);
  cmux->last_cell_was_destroy = 0;
  return circ;
}

int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2)
{
  zub_require(cmux_1);
  zub_require(cmux_2);
  if (cmux_1 == cmux_2)
    return 0;
  const circuitmux_policy_t *pol = cmux_1->policy;
  // The comparison hook reads both sides' policy data, which makes sense only when the same policy
  // made both.
  if (pol && pol == cmux_2->policy && pol->cmp_cmux)
    return pol->cmp_cmux(cmux_1, cmux_1->policy_data, cmux_2, cmux_2->policy_data);
  return 0;
}

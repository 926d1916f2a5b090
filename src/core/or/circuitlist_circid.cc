// The process-wide map from (channel, circuit ID) to circuit, and the
// reservation of IDs whose DESTROY has not yet left.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitmux.h"
#include "core/or/relay.h"
#include "lib/container/ht.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

struct chan_circid_circuit_map_t {
  HT_ENTRY(chan_circid_circuit_map_t) node;
  channel_t *chan;
  circid_t circ_id;
  circuit_t *circuit;  // null for a reservation
  time_t made_placeholder_at;
};

bool chan_circid_entries_eq(const chan_circid_circuit_map_t *a,
                            const chan_circid_circuit_map_t *b)
{
  return a->chan == b->chan && a->circ_id == b->circ_id;
}

// Eight bytes of input keep the hash of every received cell cheap; the
// address's low bits are the same for every allocation.
uint64_t chan_circid_entry_hash(const chan_circid_circuit_map_t *a)
{
  uint32_t array[2];
  array[0] = a->circ_id;
  array[1] = uint32_t(reinterpret_cast<uintptr_t>(a->chan) >> 6);
  return siphash24g(array, sizeof(array));
}

struct chan_circid_map_t
    : ht_head<chan_circid_circuit_map_t, &chan_circid_circuit_map_t::node,
              chan_circid_entry_hash, chan_circid_entries_eq> {};
chan_circid_map_t chan_circid_map;

// The entry found by the last successful lookup.
chan_circid_circuit_map_t *last_circid_chan_ent = nullptr;

chan_circid_circuit_map_t *map_find(channel_t *chan, circid_t id)
{
  chan_circid_circuit_map_t search;
  search.chan = chan;
  search.circ_id = id;
  return HT_FIND(&chan_circid_map, &search);
}

chan_circid_circuit_map_t *map_remove(channel_t *chan, circid_t id)
{
  chan_circid_circuit_map_t search;
  search.chan = chan;
  search.circ_id = id;
  return HT_REMOVE(&chan_circid_map, &search);
}

bool cache_holds(channel_t *chan, circid_t id)
{
  return last_circid_chan_ent && last_circid_chan_ent->chan == chan &&
         last_circid_chan_ent->circ_id == id;
}

// Entries found lately, in a set of two slots their pair picks without
// hashing: cells arrive round the circuits of a link, which defeats the
// one-entry cache above, and the map's hash and buckets cost more than a
// relayed cell's other handling. With one slot per place, about one of a
// link's 32 busy pairs in nine shares its place with another and the two
// push each other out on every cell; two ways, in one cache line, keep
// both. A slot keeps its entry's pair and circuit beside it, so that a hit
// reads no entry. Like the cache, a slot only ever holds an entry still in
// the map under its own pair, its circuit kept with the entry's.
struct recent_entry_t {
  chan_circid_circuit_map_t *ent;  // null: empty
  channel_t *chan;
  circuit_t *circuit;
  circid_t circ_id;
};
constexpr int RECENT_SET_BITS = 7;
struct alignas(2 * sizeof(recent_entry_t)) recent_set_t {
  recent_entry_t way[2];  // way[0] the latest the map found
};
recent_set_t recent_sets[1u << RECENT_SET_BITS];

recent_set_t &recent_set(const channel_t *chan, circid_t id)
{
  const uint32_t mixed = id ^ uint32_t(reinterpret_cast<uintptr_t>(chan) >> 6);
  return recent_sets[(mixed * 0x9e3779b1u) >> (32 - RECENT_SET_BITS)];
}

recent_entry_t *recent_find(channel_t *chan, circid_t id)
{
  recent_set_t &set = recent_set(chan, id);
  for (recent_entry_t &slot : set.way)
    if (slot.ent && slot.chan == chan && slot.circ_id == id)
      return &slot;
  return nullptr;
}

// An entry the map just found (so in neither way) goes first; the one
// there moves to the second.
void recent_note(chan_circid_circuit_map_t *ent)
{
  recent_set_t &set = recent_set(ent->chan, ent->circ_id);
  set.way[1] = set.way[0];
  set.way[0] = {ent, ent->chan, ent->circuit, ent->circ_id};
}

// After the entry's circuit changed, or before it goes.
void recent_refresh(chan_circid_circuit_map_t *ent, bool going)
{
  for (recent_entry_t &slot : recent_set(ent->chan, ent->circ_id).way) {
    if (slot.ent != ent)
      continue;
    if (going)
      slot = {};
    else
      slot.circuit = ent->circuit;
  }
}

void entry_free(chan_circid_circuit_map_t *ent)
{
  if (ent == last_circid_chan_ent)
    last_circid_chan_ent = nullptr;
  recent_refresh(ent, true);
  zub_free(ent);
}

// Sets one side's pair: the old entry goes, the new one points at the
// circuit, and the circuit moves between the two channels' multiplexers.
void circuit_set_circid_chan_helper(circuit_t *circ, cell_direction_t direction, circid_t id,
                                    channel_t *chan)
{
  channel_t **chan_ptr;
  circid_t *circid_ptr;
  int make_active;
  if (direction == CELL_DIRECTION_OUT) {
    chan_ptr = &circ->n_chan;
    circid_ptr = &circ->n_circ_id;
    make_active = circ->n_chan_cells.n > 0;
  } else {
    or_circuit_t *c = TO_OR_CIRCUIT(circ);
    chan_ptr = &c->p_chan;
    circid_ptr = &c->p_circ_id;
    make_active = c->p_chan_cells.n > 0;
  }
  channel_t *old_chan = *chan_ptr;
  const circid_t old_id = *circid_ptr;

  if (id == old_id && chan == old_chan)
    return;

  if (cache_holds(old_chan, old_id) || cache_holds(chan, id))
    last_circid_chan_ent = nullptr;

  if (old_chan) {
    // A marked circuit has left its multiplexers already.
    if (old_id != 0 && (old_chan != chan || old_id != id) && !circ->marked_for_close) {
      zub_require(old_chan->cmux);
      circuitmux_detach_circuit(old_chan->cmux, circ);
    }
    if (chan_circid_circuit_map_t *found = map_remove(old_chan, old_id)) {
      entry_free(found);
      if (direction == CELL_DIRECTION_OUT)
        --old_chan->num_n_circuits;
      else
        --old_chan->num_p_circuits;
    }
  }

  *chan_ptr = chan;
  *circid_ptr = id;
  if (!chan)
    return;

  if (chan_circid_circuit_map_t *found = map_find(chan, id)) {
    found->circuit = circ;
    found->made_placeholder_at = 0;
    recent_refresh(found, false);
  } else {
    auto *ent =
        static_cast<chan_circid_circuit_map_t *>(zub_malloc_zero(sizeof(chan_circid_circuit_map_t)));
    ent->chan = chan;
    ent->circ_id = id;
    ent->circuit = circ;
    HT_INSERT(&chan_circid_map, ent);
  }

  if (id != 0 && (old_chan != chan || old_id != id) && !circ->marked_for_close) {
    zub_require(chan->cmux);
    circuitmux_attach_circuit(chan->cmux, circ, direction);
    if (make_active)
      update_circuit_on_cmux(circ, direction);
  }

  if (direction == CELL_DIRECTION_OUT)
    ++chan->num_n_circuits;
  else
    ++chan->num_p_circuits;
}

// The lookup every received cell goes through; *found_out tells whether any
// entry, a reservation included, holds the pair.
circuit_t *circuit_get_by_circid_channel_impl(circid_t circ_id, channel_t *chan, int *found_out)
{
  // The slots first: a hit there reads no entry, where the cache's check
  // reads the cached one. Either finds the map's own entry for the pair.
  chan_circid_circuit_map_t *found;
  circuit_t *circ = nullptr;
  if (recent_entry_t *slot = recent_find(chan, circ_id)) {
    found = last_circid_chan_ent = slot->ent;
    circ = slot->circuit;
  } else if (cache_holds(chan, circ_id)) {
    found = last_circid_chan_ent;
    circ = found->circuit;
  } else {
    found = last_circid_chan_ent = map_find(chan, circ_id);
    if (found) {
      recent_note(found);
      circ = found->circuit;
    }
  }
  if (found_out)
    *found_out = found != nullptr;

  if (log_message_is_interesting(LOG_DEBUG)) {
    const unsigned long chan_id = chan ? static_cast<unsigned long>(chan->global_identifier) : 0;
    if (circ)
      log_debug(LD_CIRC,
                "circuit_get_by_circid_channel_impl() returning circuit %p for circ_id %u, "
                "channel ID %lu (%p)",
                static_cast<void *>(circ), unsigned(circ_id), chan_id,
                static_cast<void *>(chan));
    else
      log_debug(LD_CIRC,
                "circuit_get_by_circid_channel_impl() found %s for circ_id %u, channel ID %lu "
                "(%p)",
                found ? "placeholder" : "nothing", unsigned(circ_id), chan_id,
                static_cast<void *>(chan));
  }
  return circ;
}

}  // namespace

void circuit_set_p_circid_chan(or_circuit_t *or_circ, circid_t id, channel_t *chan)
{
  circuit_t *circ = &or_circ->base_;
  channel_t *old_chan = or_circ->p_chan;
  const circid_t old_id = or_circ->p_circ_id;
  circuit_set_circid_chan_helper(circ, CELL_DIRECTION_IN, id, chan);
  if (chan)
    chan->timestamp_last_had_circuits = approx_time();
  if (circ->p_delete_pending && old_chan) {
    channel_mark_circid_unusable(old_chan, old_id);
    circ->p_delete_pending = 0;
  }
}

void circuit_set_n_circid_chan(circuit_t *circ, circid_t id, channel_t *chan)
{
  channel_t *old_chan = circ->n_chan;
  const circid_t old_id = circ->n_circ_id;
  circuit_set_circid_chan_helper(circ, CELL_DIRECTION_OUT, id, chan);
  if (chan)
    chan->timestamp_last_had_circuits = approx_time();
  if (circ->n_delete_pending && old_chan) {
    channel_mark_circid_unusable(old_chan, old_id);
    circ->n_delete_pending = 0;
  }
}

void channel_mark_circid_unusable(channel_t *chan, circid_t id)
{
  chan_circid_circuit_map_t *ent = map_find(chan, id);
  if (ent && ent->circuit) {
    log_warn(LD_BUG, "Tried to mark %u unusable on %p, but there was already a circuit there.",
             unsigned(id), static_cast<void *>(chan));
    return;
  }
  if (ent) {
    if (ent->made_placeholder_at == 0)
      ent->made_placeholder_at = approx_time();
    return;
  }
  ent = static_cast<chan_circid_circuit_map_t *>(zub_malloc_zero(sizeof(chan_circid_circuit_map_t)));
  ent->chan = chan;
  ent->circ_id = id;
  ent->made_placeholder_at = approx_time();
  HT_INSERT(&chan_circid_map, ent);
}

void channel_mark_circid_usable(channel_t *chan, circid_t id)
{
  chan_circid_circuit_map_t *ent = map_find(chan, id);
  if (ent && ent->circuit) {
    log_warn(LD_BUG, "Tried to mark %u usable on %p, but there was already a circuit there.",
             unsigned(id), static_cast<void *>(chan));
    return;
  }
  if (!ent)
    return;
  HT_REMOVE(&chan_circid_map, ent);
  entry_free(ent);
}

namespace {

// A DESTROY for the pair was queued (pending) or has left: the circuit using
// the pair keeps the mark on that side, or else the ID itself is reserved
// or released.
void note_destroy(channel_t *chan, circid_t id, bool pending)
{
  circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
  if (!circ) {
    if (pending)
      channel_mark_circid_unusable(chan, id);
    else
      channel_mark_circid_usable(chan, id);
    return;
  }
  if (circ->n_chan == chan && circ->n_circ_id == id) {
    circ->n_delete_pending = pending;
  } else {
    or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
    if (orcirc->p_chan == chan && orcirc->p_circ_id == id)
      circ->p_delete_pending = pending;
  }
}

}  // namespace

void channel_note_destroy_pending(channel_t *chan, circid_t id)
{
  note_destroy(chan, id, true);
}

void channel_note_destroy_not_pending(channel_t *chan, circid_t id)
{
  note_destroy(chan, id, false);
}

circuit_t *circuit_get_by_circid_channel(circid_t circ_id, channel_t *chan)
{
  circuit_t *circ = circuit_get_by_circid_channel_impl(circ_id, chan, nullptr);
  if (!circ || circ->marked_for_close)
    return nullptr;
  return circ;
}

circuit_t *circuit_get_by_circid_channel_even_if_marked(circid_t circ_id, channel_t *chan)
{
  return circuit_get_by_circid_channel_impl(circ_id, chan, nullptr);
}

int circuit_id_in_use_on_channel(circid_t circ_id, channel_t *chan)
{
  int found = 0;
  if (circuit_get_by_circid_channel_impl(circ_id, chan, &found))
    return 1;
  return found ? 2 : 0;
}

time_t circuit_id_when_marked_unusable_on_channel(circid_t circ_id, channel_t *chan)
{
  const chan_circid_circuit_map_t *found = map_find(chan, circ_id);
  if (found && !found->circuit)
    return found->made_placeholder_at;
  return 0;
}

unsigned chan_circid_map_size(void)
{
  return HT_SIZE(&chan_circid_map);
}

void chan_circid_map_free_all(void)
{
  HT_FOREACH_FN(&chan_circid_map, [](chan_circid_circuit_map_t *c) {
    zub_require(c->circuit == nullptr);
    zub_free(c);
    return true;
  });
  HT_CLEAR(&chan_circid_map);
  last_circid_chan_ent = nullptr;
  std::fill(std::begin(recent_sets), std::end(recent_sets), recent_set_t{});
}

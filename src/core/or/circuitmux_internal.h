#pragma once
// The multiplexer's records, as its tests read them.

#include <cstdint>

#include "core/or/circuitmux.h"
#include "core/or/relay.h"
#include "lib/container/ht.h"

// What the multiplexer knows of one attached circuit.
struct circuit_muxinfo_t {
  unsigned int cell_count;  // cells queued towards this multiplexer's channel
  cell_direction_t direction;
  circuitmux_policy_circ_data_t *policy_data;  // owned through the policy
};

// One attached circuit, keyed by the channel's global ID and the circuit ID
// on it.
struct chanid_circid_muxinfo_t {
  HT_ENTRY(chanid_circid_muxinfo_t) node;
  uint64_t chan_id;
  circid_t circ_id;
  circuit_muxinfo_t muxinfo;
};

uint32_t chanid_circid_entry_hash(const chanid_circid_muxinfo_t *e);
bool chanid_circid_entries_eq(const chanid_circid_muxinfo_t *a, const chanid_circid_muxinfo_t *b);
struct chanid_circid_muxinfo_map_t
    : ht_head<chanid_circid_muxinfo_t, &chanid_circid_muxinfo_t::node, chanid_circid_entry_hash,
              chanid_circid_entries_eq> {};

struct circuitmux_t {
  unsigned int n_circuits;
  unsigned int n_active_circuits;  // attached with a count above 0
  unsigned int n_cells;            // the sum of the counts; DESTROYs apart
  chanid_circid_muxinfo_map_t chanid_circid_map;
  // The entry found last: the cell path asks about one circuit several
  // times per cell. Cleared whenever an entry goes.
  chanid_circid_muxinfo_t *last_found;
  destroy_cell_queue_t destroy_cell_queue;
  unsigned last_cell_was_destroy : 1;
  int64_t destroy_ctr;  // DESTROYs queued here minus those sent
  const circuitmux_policy_t *policy;
  circuitmux_policy_data_t *policy_data;
};

// For the cell queues' update: -1 when the circuit is not attached here;
// else its attached direction must be `direction` (fatal otherwise) and its
// count is set as by circuitmux_set_num_cells. One look for the circuit in
// place of three calls.
int circuitmux_update_attached_circuit(circuitmux_t *cmux, circuit_t *circ,
                                       cell_direction_t direction, unsigned int n_cells);

// For the flush after one of an attached circuit's cells was written, with
// one look for the circuit: circuitmux_notify_xmit_cells of that cell, then
// circuitmux_set_num_cells to the `n_left` cells its queue still holds.
void circuitmux_note_cell_sent(circuitmux_t *cmux, circuit_t *circ, unsigned int n_left);

// The DESTROY balance summed over every multiplexer.
int64_t circuitmux_get_global_destroy_ctr(void);

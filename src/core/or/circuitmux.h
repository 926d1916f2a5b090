#pragma once
// The circuit multiplexer of a channel: which circuits send through the
// channel and in which direction, how many cells each has queued, and the
// DESTROY cells waiting to go out. It holds no circuit cells itself; which
// active circuit goes next is the choice of a policy, a table of operations
// with data of its own per multiplexer and per attached circuit.

#include <cstdint>

#include "core/or/cell.h"
#include "lib/malloc/malloc.h"

struct channel_t;
struct circuit_t;
struct circuitmux_t;
struct destroy_cell_queue_t;
struct smartlist_t;

// The heads of a policy's records; each policy checks the magic on use.
struct circuitmux_policy_data_t {
  uint32_t magic;
};
struct circuitmux_policy_circ_data_t {
  uint32_t magic;
};

// A circuit-selection policy. Any slot may be empty; a policy that
// allocates data must also free it, and choosing needs
// pick_active_circuit.
struct circuitmux_policy_t {
  circuitmux_policy_data_t *(*alloc_cmux_data)(circuitmux_t *cmux);
  void (*free_cmux_data)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data);
  // Never null.
  circuitmux_policy_circ_data_t *(*alloc_circ_data)(circuitmux_t *cmux,
                                                    circuitmux_policy_data_t *pol_data,
                                                    circuit_t *circ, cell_direction_t direction,
                                                    unsigned int cell_count);
  void (*free_circ_data)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data, circuit_t *circ,
                         circuitmux_policy_circ_data_t *pol_circ_data);
  void (*notify_circ_active)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                             circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data);
  void (*notify_circ_inactive)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                               circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data);
  void (*notify_set_n_cells)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                             circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                             unsigned int n_cells);
  // Called while the circuit is still active.
  void (*notify_xmit_cells)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                            circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                            unsigned int n_cells);
  circuit_t *(*pick_active_circuit)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data);
  // Negative, 0 or positive: which of two channels the scheduler serves
  // first.
  int (*cmp_cmux)(circuitmux_t *cmux_1, circuitmux_policy_data_t *pol_data_1,
                  circuitmux_t *cmux_2, circuitmux_policy_data_t *pol_data_2);
};

// Every operation below requires its multiplexer and circuit; a null one,
// or a broken invariant, is fatal.

// A multiplexer with nothing attached and no policy; the caller owns it.
[[nodiscard]] circuitmux_t *circuitmux_alloc(void);
// Frees a multiplexer with no circuits attached, with the DESTROY cells it
// still holds; null is ignored.
void circuitmux_free_(circuitmux_t *cmux);
#define circuitmux_free(c) FREE_AND_NULL(circuitmux_free_, (c))
// Installs a policy (null removes it), moving every attached circuit over.
void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol);
inline void circuitmux_clear_policy(circuitmux_t *cmux) { circuitmux_set_policy(cmux, nullptr); }
const circuitmux_policy_t *circuitmux_get_policy(circuitmux_t *cmux);

// Attaches a circuit that has a channel and ID in `direction`, with the
// cells it already has queued that way; for one already attached, only its
// count is brought up to date.
void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction);
// Detaches a circuit; nothing when it is not attached.
void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ);
// Detaches every circuit, adding each to `detached_out` when given.
void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out);
// Sets an attached circuit's queued-cell count.
void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells);
inline void circuitmux_clear_num_cells(circuitmux_t *cmux, circuit_t *circ)
{
  circuitmux_set_num_cells(cmux, circ, 0);
}
// `n_cells` of an attached circuit's cells were written (at most its count).
void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells);

int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ);
int circuitmux_is_circuit_active(circuitmux_t *cmux, circuit_t *circ);
// 0 for a circuit not attached.
unsigned int circuitmux_num_cells_for_circuit(circuitmux_t *cmux, circuit_t *circ);
// The direction of an attached circuit; a circuit not attached is fatal.
cell_direction_t circuitmux_attached_circuit_direction(circuitmux_t *cmux, circuit_t *circ);
unsigned int circuitmux_num_circuits(circuitmux_t *cmux);
unsigned int circuitmux_num_active_circuits(circuitmux_t *cmux);
// Cells queued by attached circuits plus the DESTROY cells waiting.
unsigned int circuitmux_num_cells(circuitmux_t *cmux);

// Queues a DESTROY, sending it at once when nothing waits below the
// channel.
void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux, circid_t circ_id,
                                    uint8_t reason);
// A DESTROY of this multiplexer was written.
void circuitmux_notify_xmit_destroy(circuitmux_t *cmux);
// The DESTROY cells queued minus those sent, after checking it against the
// queue and the channel's reserved IDs (a mismatch is reported as a bug).
int64_t circuitmux_count_queued_destroy_cells(channel_t *chan, circuitmux_t *cmux);
// Releases the reservation of every circuit ID whose DESTROY still waits,
// for a channel freed before they left.
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan);

// Where the next cell comes from: the DESTROY queue (set in
// *destroy_queue_out, and null returned), a circuit, or neither. While both
// wait, DESTROY cells and circuit cells alternate.
circuit_t *circuitmux_get_first_active_circuit(circuitmux_t *cmux,
                                               destroy_cell_queue_t **destroy_queue_out);
// Which of two channels' multiplexers the scheduler serves first (negative:
// the first); 0 unless both have the same policy and it compares.
int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2);

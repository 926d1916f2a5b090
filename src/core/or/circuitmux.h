#pragma once
// The circuit multiplexer of a channel: which circuits send through the
// channel and in which direction, how many cells each has queued, and the
// DESTROY cells waiting to go out. It holds no circuit cells itself.

#include <cstdint>

#include "core/or/cell.h"
#include "lib/malloc/malloc.h"

struct channel_t;
struct circuit_t;
struct circuitmux_t;
struct circuitmux_policy_t;
struct destroy_cell_queue_t;
struct smartlist_t;

// A multiplexer with nothing attached and no policy; the caller owns it.
[[nodiscard]] circuitmux_t *circuitmux_alloc(void);
// Frees a multiplexer with no circuits attached; null is ignored.
void circuitmux_free_(circuitmux_t *cmux);
#define circuitmux_free(c) FREE_AND_NULL(circuitmux_free_, (c))
// Installs the circuit-selection policy; null removes it.
void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol);
const circuitmux_policy_t *circuitmux_get_policy(circuitmux_t *cmux);

// Attaches a circuit that has a channel and ID in `direction`, with the
// cells it already has queued that way.
void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction);
// Detaches a circuit; nothing when it is not attached.
void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ);
// Detaches every circuit, adding each to `detached_out` when given.
void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out);
// Sets an attached circuit's queued-cell count.
void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells);

int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ);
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
// Releases the reservation of every circuit ID whose DESTROY still waits,
// for a channel freed before they left.
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan);
// Where the next cell comes from: the DESTROY queue (set in *destroy_queue_out,
// and null returned), a circuit, or neither.
circuit_t *circuitmux_get_first_active_circuit(circuitmux_t *cmux,
                                               destroy_cell_queue_t **destroy_queue_out);

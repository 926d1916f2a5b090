#pragma once
// Circuit-creation requests waiting for a handshake worker: one list per
// handshake type, ntor favoured over TAP by a fixed ratio, stale requests
// dropped, new ones refused when the queue would take too long to drain.

#include <cstdint>

struct create_cell_t;
struct or_circuit_t;

// Queues a request; ownership of `onionskin` passes on 0. -1 refuses it (the
// cell stays with the caller).
int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin);
// The next circuit to serve with its request in *onionskin_out (the caller
// owns it), or null.
or_circuit_t *onion_next_task(create_cell_t **onionskin_out);
// Drops the circuit's waiting request and its worker job, if any.
void onion_pending_remove(or_circuit_t *circ);
void clear_pending_onions(void);
// Requests of handshake type 0..2 waiting.
int onion_num_pending(uint16_t handshake_type);

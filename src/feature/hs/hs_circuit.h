#pragma once
// What the circuit layer tells onion services of its circuits.

struct circuit_t;

// The circuit is closing or being released; safe to repeat.
void hs_circ_cleanup(circuit_t *circ);

struct origin_circuit_t;
// A service's rendezvous circuit failed or ran late: a new attempt for the
// same introduction. No service exists to try again for yet.
void hs_circ_retry_service_rendezvous_point(origin_circuit_t *circ);

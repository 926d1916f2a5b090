#pragma once
// What the circuit layer tells onion services of its circuits.

struct circuit_t;

// The circuit is closing or being released; safe to repeat.
void hs_circ_cleanup(circuit_t *circ);

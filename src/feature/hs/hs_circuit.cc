#include "feature/hs/hs_circuit.h"

// No onion-service circuit exists until onion services are built, so no
// circuit is in their map.
void hs_circ_cleanup(circuit_t *) {}

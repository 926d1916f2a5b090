#include "feature/hs/hs_circuit.h"

// No onion-service circuit exists until onion services are built, so no
// circuit is in their map.
void hs_circ_cleanup(circuit_t *) {}

void hs_circ_retry_service_rendezvous_point(origin_circuit_t *) {}

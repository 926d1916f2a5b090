#include "feature/hs/hs_circuit.h"

#include "core/or/circuit.h"
#include "feature/hs/hs_circuitmap.h"

void hs_circ_cleanup(circuit_t *circ)
{
  // Its token must not find a circuit that is closing or gone.
  if (circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
}

void hs_circ_retry_service_rendezvous_point(origin_circuit_t *) {}

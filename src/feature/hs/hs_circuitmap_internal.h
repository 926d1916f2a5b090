#pragma once
// The map's generic forms, for the module and its tests.

#include <cstddef>
#include <cstdint>

#include "feature/hs/hs_circuitmap.h"

void hs_circuitmap_register_circuit(circuit_t *circ, hs_token_type_t type, size_t token_len,
                                    const uint8_t *token);
// The registered circuit whatever its state, or null.
circuit_t *hs_circuitmap_get_circuit(hs_token_type_t type, size_t token_len,
                                     const uint8_t *token);
// The number of circuits registered; 0 without a map.
unsigned hs_circuitmap_size(void);

#pragma once
// Where the onion-service relay cells addressed to this hop go: those
// arriving on a circuit that ends at this relay to the introduction and
// rendezvous points, those from the last hop of one of our circuits to the
// service and client handlers.

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;

// One cell of relay command 32 to 40, with the hop it came from (origin
// circuits only). Cells of the wrong kind of circuit are dropped.
void rend_process_relay_cell(circuit_t *circ, crypt_path_t *layer_hint, uint8_t command,
                             size_t length, const uint8_t *payload);

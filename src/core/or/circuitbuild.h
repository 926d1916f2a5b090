#pragma once
// The relay side of circuit creation.

#include <cstddef>
#include <cstdint>

struct created_cell_t;
struct or_circuit_t;

// Answers a circuit's creation request: sets up the hop's relay crypto from
// the 72 bytes of keys, keeps the 20-byte rendezvous material and opens the
// circuit. 0, or -1.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     const char *keys, size_t keys_len, const uint8_t *rend_circ_nonce);

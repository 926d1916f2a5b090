#pragma once
// The relay side of circuit creation.

#include <cstddef>
#include <cstdint>

struct channel_t;
struct created_cell_t;
struct or_circuit_t;

// Answers a circuit's creation request: sets up the hop's relay crypto from
// the 72 bytes of keys, keeps the 20-byte rendezvous material and opens the
// circuit. 0, or -1.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     const char *keys, size_t keys_len, const uint8_t *rend_circ_nonce);

// A channel opened (status 1) or failed (0): the circuits waiting for it go
// on or are closed; with `close_origin_circuits` origin circuits close too.
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits);

#pragma once
// The relay side of circuit creation.

#include <cstddef>
#include <cstdint>

#include "lib/log/log.h"

struct channel_t;
struct created_cell_t;
struct extend_info_t;
struct or_circuit_t;
struct origin_circuit_t;

// Answers a circuit's creation request: sets up the hop's relay crypto from
// the 72 bytes of keys, keeps the 20-byte rendezvous material and opens the
// circuit. 0, or -1.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     const char *keys, size_t keys_len, const uint8_t *rend_circ_nonce);

// A channel opened (status 1) or failed (0): the circuits waiting for it go
// on or are closed; with `close_origin_circuits` origin circuits close too.
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits);

// The number of hops of a circuit of `purpose`, with its exit already
// chosen (`exit_ei`) or not (null).
int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei);

// Logs the circuit's path at a severity and domain.
void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ);

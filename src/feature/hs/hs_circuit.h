#pragma once
// The circuit steps of onion services: the end-to-end hop both sides add
// to a joined rendezvous circuit, the client's ESTABLISH_RENDEZVOUS and
// INTRODUCE1, and what the circuit layer tells services of their circuits.

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct hs_desc_intro_point_t;
struct origin_circuit_t;

// The circuit is closing or being released; safe to repeat.
void hs_circ_cleanup(circuit_t *circ);

// A service's rendezvous circuit failed or ran late: one new attempt to
// the same point, while the introduction's failures and time allow.
void hs_circ_retry_service_rendezvous_point(origin_circuit_t *circ);

// Adds the hop keyed from the handshake's 32-byte seed to a rendezvous
// circuit (service: purpose 17, which becomes 18; client: 10 or 11, which
// becomes 12). 0, or -1 with the circuit unchanged.
int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *circ, const uint8_t *ntor_key_seed,
                                   size_t seed_len, int is_service_side);
// The same for a client of the older generation from RENDEZVOUS2's body
// (128 bytes of Diffie-Hellman value, 20 of key digest). 0 or -1.
int hs_circuit_setup_e2e_rend_circ_legacy_client(origin_circuit_t *circ,
                                                 const uint8_t *rend_cell_body);
// The client's INTRODUCE1 on its introduction circuit, naming the
// rendezvous circuit's last hop and cookie. 0 or -1.
int hs_circ_send_introduce1(origin_circuit_t *intro_circ, origin_circuit_t *rend_circ,
                            const hs_desc_intro_point_t *ip, const uint8_t *subcredential);
// A fresh cookie and client key on the circuit (purpose 9), sent to its
// last hop as ESTABLISH_RENDEZVOUS. 0 or -1.
int hs_circ_send_establish_rendezvous(origin_circuit_t *circ);

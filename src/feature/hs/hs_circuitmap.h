#pragma once
// The onion-service circuit map: one process-wide table from a typed token
// (a rendezvous cookie, an introduction key or key digest) to the circuit
// that registered it. A circuit holds at most one token; registering a
// token another circuit holds takes it from that circuit and closes it.
// Main thread only.

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct ed25519_public_key_t;
struct or_circuit_t;
struct origin_circuit_t;

enum hs_token_type_t : int {
  HS_TOKEN_REND_RELAY_SIDE = 0,        // 20-byte cookie, relay circuit
  HS_TOKEN_INTRO_V2_RELAY_SIDE = 1,    // 20-byte service key digest, relay circuit
  HS_TOKEN_INTRO_V3_RELAY_SIDE = 2,    // 32-byte authentication key, relay circuit
  HS_TOKEN_REND_SERVICE_SIDE = 3,      // 20-byte cookie, origin circuit
  HS_TOKEN_INTRO_V2_SERVICE_SIDE = 4,  // 20-byte service key digest, origin circuit
  HS_TOKEN_INTRO_V3_SERVICE_SIDE = 5,  // 32-byte authentication key, origin circuit
  HS_TOKEN_REND_CLIENT_SIDE = 6,       // 20-byte cookie, origin circuit
};

// Owned by the circuit it is attached to (circuit_t::hs_token).
struct hs_token_t {
  hs_token_type_t type;
  size_t token_len;
  uint8_t *token;  // its own copy, in the record's allocation
};

#define REND_COOKIE_LEN 20

// Creates the empty map (a second call is fatal); frees its table, not the
// circuits or their tokens.
void hs_circuitmap_init(void);
void hs_circuitmap_free_all(void);

// Registration copies the token.
void hs_circuitmap_register_rend_circ_relay_side(or_circuit_t *circ, const uint8_t *cookie);
void hs_circuitmap_register_intro_circ_v2_relay_side(or_circuit_t *circ, const uint8_t *digest);
void hs_circuitmap_register_intro_circ_v3_relay_side(or_circuit_t *circ,
                                                     const ed25519_public_key_t *auth_key);
void hs_circuitmap_register_rend_circ_service_side(origin_circuit_t *circ, const uint8_t *cookie);
void hs_circuitmap_register_intro_circ_v2_service_side(origin_circuit_t *circ,
                                                       const uint8_t *digest);
void hs_circuitmap_register_intro_circ_v3_service_side(origin_circuit_t *circ,
                                                       const ed25519_public_key_t *auth_key);
// The circuit should be establishing its rendezvous point; any other is a
// bug report, and registered all the same.
void hs_circuitmap_register_rend_circ_client_side(origin_circuit_t *circ, const uint8_t *cookie);

// The circuit registered with that token, when it has one of the purposes
// the lookup wants and is not marked for close; else null.
or_circuit_t *hs_circuitmap_get_intro_circ_v3_relay_side(const ed25519_public_key_t *auth_key);
or_circuit_t *hs_circuitmap_get_intro_circ_v2_relay_side(const uint8_t *digest);
or_circuit_t *hs_circuitmap_get_rend_circ_relay_side(const uint8_t *cookie);
origin_circuit_t *hs_circuitmap_get_intro_circ_v3_service_side(
    const ed25519_public_key_t *auth_key);
origin_circuit_t *hs_circuitmap_get_intro_circ_v2_service_side(const uint8_t *digest);
origin_circuit_t *hs_circuitmap_get_rend_circ_service_side(const uint8_t *cookie);
// Joined or ready (with or without the introduction acknowledged) only;
// the second also finds one still establishing its rendezvous point.
origin_circuit_t *hs_circuitmap_get_established_rend_circ_client_side(const uint8_t *cookie);
origin_circuit_t *hs_circuitmap_get_rend_circ_client_side(const uint8_t *cookie);

// Takes the circuit's token out of the map and frees it; a circuit without
// one is left alone.
void hs_circuitmap_remove_circuit(circuit_t *circ);

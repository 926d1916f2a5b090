#pragma once
// What names the onion service a circuit, directory connection or stream
// serves: the service's identity key and, for circuits, the introduction
// point's keys or the rendezvous state. Each record is owned by the object
// it is attached to, and wiped when freed.

#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

#define HS_REND_COOKIE_LEN 20
// The service's rendezvous handshake output: a curve25519 key and a MAC.
#define HS_REND_HANDSHAKE_INFO_LEN (CURVE25519_PUBKEY_LEN + DIGEST256_LEN)

enum hs_ident_circuit_type_t {
  HS_IDENT_CIRCUIT_INTRO = 1,
  HS_IDENT_CIRCUIT_RENDEZVOUS = 2,
};

// The onion-service identity of an origin circuit.
struct hs_ident_circuit_t {
  ed25519_public_key_t identity_pk;
  hs_ident_circuit_type_t circuit_type;
  // The introduction point's keys, on an introduction circuit.
  ed25519_public_key_t intro_auth_pk;
  curve25519_public_key_t intro_enc_pk;
  // The rendezvous state, on a rendezvous circuit.
  uint8_t rendezvous_cookie[HS_REND_COOKIE_LEN];
  uint8_t rendezvous_handshake_info[HS_REND_HANDSHAKE_INFO_LEN];
  curve25519_keypair_t rendezvous_client_kp;
  uint8_t rendezvous_ntor_key_seed[DIGEST256_LEN];
  // Streams on a service-side rendezvous circuit.
  uint64_t num_rdv_streams;
};

// The identity of a directory connection fetching or uploading a
// descriptor.
struct hs_ident_dir_conn_t {
  ed25519_public_key_t identity_pk;
  ed25519_public_key_t blinded_pk;
};

// The identity of a stream to an onion service.
struct hs_ident_edge_conn_t {
  ed25519_public_key_t identity_pk;
};

// A zeroed record holding a copy of the key and the type; any type but
// the two above stops the process. The caller owns it.
[[nodiscard]] hs_ident_circuit_t *hs_ident_circuit_new(const ed25519_public_key_t *identity_pk,
                                                       hs_ident_circuit_type_t circuit_type);
// A new copy of every field; the caller owns it.
[[nodiscard]] hs_ident_circuit_t *hs_ident_circuit_dup(const hs_ident_circuit_t *src);
// Wipes and frees; accepts null.
void hs_ident_circuit_free_(hs_ident_circuit_t *ident);
#define hs_ident_circuit_free(i) FREE_AND_NULL(hs_ident_circuit_free_, (i))
// True when the record exists and neither the service's identity key nor
// the introduction point's authentication key is all zero.
int hs_ident_intro_circ_is_valid(const hs_ident_circuit_t *ident);

// Fills `ident` with copies of both keys.
void hs_ident_dir_conn_init(const ed25519_public_key_t *identity_pk,
                            const ed25519_public_key_t *blinded_pk, hs_ident_dir_conn_t *ident);
// A new copy; the caller owns it.
[[nodiscard]] hs_ident_dir_conn_t *hs_ident_dir_conn_dup(const hs_ident_dir_conn_t *src);
// Wipes and frees; accepts null.
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
#define hs_ident_dir_conn_free(i) FREE_AND_NULL(hs_ident_dir_conn_free_, (i))

// A new record holding a copy of the key; the caller owns it.
[[nodiscard]] hs_ident_edge_conn_t *hs_ident_edge_conn_new(const ed25519_public_key_t *identity_pk);
// Wipes and frees; accepts null.
void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
#define hs_ident_edge_conn_free(i) FREE_AND_NULL(hs_ident_edge_conn_free_, (i))

#include "lib/malloc/malloc.h"

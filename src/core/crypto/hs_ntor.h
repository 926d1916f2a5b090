#pragma once
// The onion-service handshake between a client and a service. The
// introduction stage protects the encrypted part of INTRODUCE1; the
// rendezvous stage gives the MAC the service proves itself with in
// RENDEZVOUS1 and the seed of the end-to-end hop's keys.
//
// Every key operation returns -1, with its outputs zeroed, when a shared
// value is all zero (a degenerate point), so a caller that ignores the
// result still holds no usable keys.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

// The end-to-end hop's key material.
#define HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN 128

struct hs_ntor_intro_cell_keys_t {
  uint8_t enc_key[32];
  uint8_t mac_key[32];
};

struct hs_ntor_rend_cell_keys_t {
  uint8_t rend_cell_auth_mac[32];
  uint8_t ntor_key_seed[32];
};

// The client's introduction keys, from AUTH_KEY, B, its pair (x, X) and the
// 32-byte subcredential. Returns 0 or -1.
int hs_ntor_client_get_introduce1_keys(const ed25519_public_key_t *intro_auth_pubkey,
                                       const curve25519_public_key_t *intro_enc_pubkey,
                                       const curve25519_keypair_t *client_ephemeral_enc_keypair,
                                       const uint8_t *subcredential,
                                       hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);

// The service's introduction keys, from AUTH_KEY, its pair (b, B), X and the
// subcredential. Returns 0 or -1.
int hs_ntor_service_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey, const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey, const uint8_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);

// The client's rendezvous values, from AUTH_KEY, its pair (x, X), B and Y.
// Returns 0 or -1.
int hs_ntor_client_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_public_key_t *service_ephemeral_rend_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out);

// The service's rendezvous values, from AUTH_KEY, its pairs (b, B) and
// (y, Y), and X. Returns 0 or -1.
int hs_ntor_service_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey, const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_keypair_t *service_ephemeral_rend_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out);

// 1 when the 32-byte MAC received in RENDEZVOUS2 is the expected one
// (constant time), else 0.
int hs_ntor_client_rendezvous2_mac_is_good(const hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys,
                                           const uint8_t *rcvd_mac);

// Expands the 32-byte seed into the hop's 128 bytes of keys. Returns 0, or
// -1 after a bug report when a length is not those.
int hs_ntor_circuit_key_expansion(const uint8_t *ntor_key_seed, size_t seed_len,
                                  uint8_t *keys_out, size_t keys_out_len);

// The building steps of the operations above.

#define HS_NTOR_INTRO_SECRET_INPUT_LEN 161
#define HS_NTOR_REND_SECRET_INPUT_LEN 225

// EXP | AUTH_KEY | X | B | PROTOID into 161 bytes.
void get_intro_secret_hs_input(const uint8_t *dh_result,
                               const ed25519_public_key_t *intro_auth_pubkey,
                               const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                               const curve25519_public_key_t *intro_enc_pubkey,
                               uint8_t *secret_input_out);
// The 64 bytes of introduction keys from the 161-byte input.
void get_introduce1_key_material(const uint8_t *secret_input, const uint8_t *subcredential,
                                 hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);
// EXP1 | EXP2 | AUTH_KEY | B | X | Y | PROTOID into 225 bytes.
void get_rend_secret_hs_input(const uint8_t *dh_result1, const uint8_t *dh_result2,
                              const ed25519_public_key_t *intro_auth_pubkey,
                              const curve25519_public_key_t *intro_enc_pubkey,
                              const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                              const curve25519_public_key_t *service_ephemeral_rend_pubkey,
                              uint8_t *secret_input_out);
// The rendezvous MAC and seed from the 225-byte input. Returns 0, or -1
// when the seed, the verify value or the MAC is all zero (the outputs are
// written either way).
int get_rendezvous1_key_material(const uint8_t *rend_secret_hs_input,
                                 const ed25519_public_key_t *intro_auth_pubkey,
                                 const curve25519_public_key_t *intro_enc_pubkey,
                                 const curve25519_public_key_t *service_ephemeral_rend_pubkey,
                                 const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                                 hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out);

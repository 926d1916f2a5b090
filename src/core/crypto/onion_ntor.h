#pragma once
// The ntor circuit-extension handshake: a one-way authenticated curve25519
// exchange in which the relay proves it holds the onion key B. Key material
// comes from HKDF-SHA256 over the handshake's secret input.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

struct di_digest256_map_t;

#define NTOR_ONIONSKIN_LEN 84
#define NTOR_REPLY_LEN 64

// The client's side of one pending handshake; secret, wiped when freed.
struct ntor_handshake_state_t {
  uint8_t router_id[DIGEST_LEN];
  curve25519_public_key_t pubkey_B;
  curve25519_secret_key_t seckey_x;
  curve25519_public_key_t pubkey_X;
};

// Starts a handshake with the relay of that identity and onion key: writes
// the 84-byte onionskin and hands over a new state the caller owns. 0, or -1
// when no ephemeral key could be made.
[[nodiscard]] int onion_skin_ntor_create(const uint8_t *router_id,
                                         const curve25519_public_key_t *router_key,
                                         ntor_handshake_state_t **handshake_state_out,
                                         uint8_t *onion_skin_out);

// The relay's answer to an 84-byte onionskin. private_keys maps our onion
// public keys to their pairs; junk_keys stands in for a key we do not know,
// so the answer takes the same time and the client's check fails. Writes the
// 64-byte reply and key_out_len bytes of key material; 0, or -1 when the
// onionskin names another relay or a shared value is all zero.
[[nodiscard]] int onion_skin_ntor_server_handshake(
    const uint8_t *onion_skin, const di_digest256_map_t *private_keys,
    const curve25519_keypair_t *junk_keys, const uint8_t *my_node_id, uint8_t *handshake_reply_out,
    uint8_t *key_out, size_t key_out_len);

// Completes the handshake from the 64-byte reply. 0 with key_out_len bytes
// of key material; or -1 with key_out wiped and *msg_out (when given) a
// static text or null.
[[nodiscard]] int onion_skin_ntor_client_handshake(const ntor_handshake_state_t *handshake_state,
                                                   const uint8_t *handshake_reply,
                                                   uint8_t *key_out, size_t key_out_len,
                                                   const char **msg_out);

// Wipes and frees; accepts null.
void ntor_handshake_state_free_(ntor_handshake_state_t *state);
#define ntor_handshake_state_free(s) FREE_AND_NULL(ntor_handshake_state_free_, (s))

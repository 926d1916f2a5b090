#pragma once
// One entry point for the circuit-extension handshakes (TAP, CREATE_FAST,
// ntor): the client's first message, the relay's reply and the client's
// completion, dispatched by handshake type, and the bundle of onion keys a
// relay's handshake worker answers with.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

struct crypto_dh_t;
struct crypto_pk_t;
struct di_digest256_map_t;
struct extend_info_t;
struct fast_handshake_state_t;
struct ntor_handshake_state_t;

#define ONION_HANDSHAKE_TYPE_TAP 0
#define ONION_HANDSHAKE_TYPE_FAST 1
#define ONION_HANDSHAKE_TYPE_NTOR 2

// The relay derives the keys and the rendezvous nonce into one buffer of
// at most this many bytes.
#define MAX_KEYS_TMP_LEN 128

// A client's pending handshake with one hop; owned, secret.
struct onion_handshake_state_t {
  uint16_t tag;
  union {
    crypto_dh_t *tap;
    fast_handshake_state_t *fast;
    ntor_handshake_state_t *ntor;
  } u;
};

// The keys one handshake worker answers with; it needs no lock, since each
// worker has its own copy.
struct server_onion_keys_t {
  uint8_t my_identity[DIGEST_LEN];
  crypto_pk_t *onion_key;      // current TAP onion key, or null
  crypto_pk_t *last_onion_key; // previous TAP onion key, or null
  di_digest256_map_t *curve25519_key_map;
  // Answers in place of an ntor key we do not know.
  curve25519_keypair_t *junk_keypair;
};

// The client's first message to the target: its length (186, 20 or 84), or
// -1. On success *state_out holds the pending handshake.
[[nodiscard]] int onion_skin_create(int type, const extend_info_t *node,
                                    onion_handshake_state_t *state_out, uint8_t *onion_skin_out);
// The relay's answer: the reply length (148, 40 or 64), or -1. Writes
// keys_out_len bytes of keys and the 20-byte rendezvous nonce.
[[nodiscard]] int onion_skin_server_handshake(int type, const uint8_t *onion_skin,
                                              size_t onionskin_len,
                                              const server_onion_keys_t *keys, uint8_t *reply_out,
                                              uint8_t *keys_out, size_t keys_out_len,
                                              uint8_t *rend_nonce_out);
// The client's completion: 0 with the keys and the 20-byte nonce, or -1 with
// *msg_out (when given) a static text or left as it was.
[[nodiscard]] int onion_skin_client_handshake(int type,
                                              const onion_handshake_state_t *handshake_state,
                                              const uint8_t *reply, size_t reply_len,
                                              uint8_t *keys_out, size_t keys_out_len,
                                              uint8_t *rend_authenticator_out,
                                              const char **msg_out);
// Frees the pending handshake of the state's tag and clears the pointer.
void onion_handshake_state_release(onion_handshake_state_t *state);

// The relay's keys a bundle is made of, from the relay code above: its
// 20-byte identity digest, copies of the current and previous TAP onion
// keys (the caller owns them), and a new map of its ntor onion keys with
// the map's free.
struct onion_crypto_hooks_t {
  zub_hook<const uint8_t *()> router_get_my_id_digest;
  zub_hook<void(crypto_pk_t **key_out, crypto_pk_t **last_out)> dup_onion_keys;
  zub_hook<di_digest256_map_t *()> construct_ntor_key_map;
  zub_hook<void(di_digest256_map_t *map)> ntor_key_map_free_;
};
onion_crypto_hooks_t *onion_crypto_hooks(void);
void onion_crypto_hooks_reset(void);

// A new bundle from the relay's current keys; the caller owns it.
[[nodiscard]] server_onion_keys_t *server_onion_keys_new(void);
// Releases and wipes the bundle; accepts null.
void server_onion_keys_free_(server_onion_keys_t *keys);
#define server_onion_keys_free(k) FREE_AND_NULL(server_onion_keys_free_, (k))

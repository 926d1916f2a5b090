#pragma once
// The CREATE_FAST handshake: no public-key step, so only for the first hop,
// whose link has already authenticated the relay. Both sides expand X | Y
// with the SHA-1 counter KDF; the first 20 bytes (KH) prove the relay saw X.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

#define CREATE_FAST_LEN DIGEST_LEN
#define CREATED_FAST_LEN (DIGEST_LEN * 2)

// The client's X; secret, wiped when freed.
struct fast_handshake_state_t {
  uint8_t state[DIGEST_LEN];
};

// A new state with a random X, which is also the 20-byte onionskin. 0.
int fast_onionskin_create(fast_handshake_state_t **handshake_state_out, uint8_t *handshake_out);
// Writes the 40-byte reply Y | KH and key_out_len bytes of key material.
// 0, or -1 when the derivation fails.
[[nodiscard]] int fast_server_handshake(const uint8_t *key_in, uint8_t *handshake_reply_out,
                                        uint8_t *key_out, size_t key_out_len);
// Checks KH in the 40-byte reply and gives key_out_len bytes of key
// material. 0, or -1 with *msg_out (when given) a static text.
[[nodiscard]] int fast_client_handshake(const fast_handshake_state_t *handshake_state,
                                        const uint8_t *handshake_reply_out, uint8_t *key_out,
                                        size_t key_out_len, const char **msg_out);

// Wipes and frees; accepts null.
void fast_handshake_state_free_(fast_handshake_state_t *victim);
#define fast_handshake_state_free(s) FREE_AND_NULL(fast_handshake_state_free_, (s))

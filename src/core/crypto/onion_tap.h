#pragma once
// The TAP handshake: the client's Diffie-Hellman value travels encrypted to
// the relay's RSA onion key, so only the holder of that key can answer. Key
// material comes from the SHA-1 counter KDF over the shared value; its first
// 20 bytes (KH) prove the relay computed it.

#include <cstddef>
#include <cstdint>

struct crypto_dh_t;
struct crypto_pk_t;

#define TAP_ONIONSKIN_CHALLENGE_LEN 186
#define TAP_ONIONSKIN_REPLY_LEN 148

// Writes the 186-byte onionskin for the relay's onion key and hands over the
// DH state the caller owns. 0, or -1.
[[nodiscard]] int onion_skin_TAP_create(crypto_pk_t *dest_router_key,
                                        crypto_dh_t **handshake_state_out,
                                        uint8_t *onion_skin_out);
// Answers with the current onion key, or the previous one for a client that
// has not yet seen the rotation: the 148-byte reply and key_out_len bytes of
// key material. 0, or -1 (logged).
[[nodiscard]] int onion_skin_TAP_server_handshake(const uint8_t *onion_skin,
                                                  crypto_pk_t *private_key,
                                                  crypto_pk_t *prev_private_key,
                                                  uint8_t *handshake_reply_out,
                                                  uint8_t *key_out, size_t key_out_len);
// Completes from the 148-byte reply. 0 with the key material, or -1 with
// *msg_out (when given) a static text.
[[nodiscard]] int onion_skin_TAP_client_handshake(crypto_dh_t *handshake_state,
                                                  const uint8_t *handshake_reply,
                                                  uint8_t *key_out, size_t key_out_len,
                                                  const char **msg_out);

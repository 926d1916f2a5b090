#pragma once
// Relay-cell crypto: one AES counter-mode layer per hop and a running digest
// per hop and direction, which tells a hop whether a cell is meant for it.

#include <cstddef>
#include <cstdint>

#include "core/crypto/hs_ntor.h"
#include "core/or/cell.h"
#include "lib/crypt_ops/crypto_cipher.h"

struct crypto_digest_t;
struct circuit_t;
struct or_circuit_t;
struct origin_circuit_t;
struct crypt_path_t;

// Key material of an ordinary hop: Df, Db (20 each), Kf, Kb (16 each).
#define CPATH_KEY_MATERIAL_LEN (20 * 2 + 16 * 2)

// One hop's state (at the origin) or the circuit's single layer (at a relay).
// A set-up state owns all four members, a cleared one none.
struct relay_crypto_t {
  crypto_cipher_t *f_crypto; // forward: away from the origin
  crypto_cipher_t *b_crypto; // backward: towards the origin
  crypto_digest_t *f_digest;
  crypto_digest_t *b_digest;
};

// Sets up an empty state from key material: 128 bytes (SHA3-256, AES-256)
// with is_hs_v3, else 72 (SHA-1, AES-128). With reverse the directions are
// swapped, for the side that plays the relay on an end-to-end hop. 0, or -1
// with the state left cleared.
[[nodiscard]] int relay_crypto_init(relay_crypto_t *crypto, const char *key_data,
                                    size_t key_data_len, int reverse, int is_hs_v3);
// Frees the members and clears them.
void relay_crypto_clear(relay_crypto_t *crypto);
// Fatal unless all four members are present.
void relay_crypto_assert_ok(const relay_crypto_t *crypto);

// The origin stamps a cell for layer_hint and adds every layer from that hop
// back to the first.
void relay_encrypt_cell_outbound(cell_t *cell, origin_circuit_t *circ, crypt_path_t *layer_hint);
// A relay stamps a cell it originates towards the origin and adds its layer.
void relay_encrypt_cell_inbound(cell_t *cell, or_circuit_t *or_circ);
// Peels (or, inbound at a relay, adds) layers of a received cell and sets
// *recognized to 1 when a hop finds it meant for itself; at the origin
// *layer_hint is then that hop. recognized is written only when set. 0, or
// -1 when the circuit must be closed.
[[nodiscard]] int relay_decrypt_cell(circuit_t *circ, cell_t *cell, cell_direction_t cell_direction,
                                     crypt_path_t **layer_hint, char *recognized);
// The same over a cell's 509 payload bytes wherever they lie, so that a
// cell in wire form is decrypted where it is.
[[nodiscard]] int relay_decrypt_payload(circuit_t *circ, uint8_t *payload,
                                        cell_direction_t cell_direction, crypt_path_t **layer_hint,
                                        char *recognized);

// Stamps the cell's digest field (packed as zero) from the running digest.
void relay_set_digest(crypto_digest_t *digest, cell_t *cell);
// 1 when the cell's digest field is right for the running digest, which then
// keeps the cell; 0 leaves the digest and the cell as they were.
int relay_digest_matches(crypto_digest_t *digest, cell_t *cell);

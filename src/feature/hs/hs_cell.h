#pragma once
// The bodies of the onion-service relay cells: how each field is filled,
// which bytes every MAC and signature covers, and how the introduction
// payload is encrypted to the service. The wire records are those of
// quendle/hs; every body fits one relay payload (RELAY_PAYLOAD_SIZE).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "quendle/hs/cell_introduce1.h"

struct crypto_pk_t;
struct hs_service_intro_point_t;
struct hs_service_t;
struct origin_circuit_t;
struct replaycache_t;
struct smartlist_t;

// What ESTABLISH_INTRO signs before its bytes.
#define ESTABLISH_INTRO_SIG_PREFIX "Zub establish-intro cell v1"

// INTRODUCE1 plaintext and outer fields are padded up to this many bytes.
#define HS_CELL_INTRODUCE1_MIN_SIZE 246
// The encrypted section's client key before, and MAC after, the ciphertext.
#define HS_CELL_INTRODUCE1_ENCRYPTED_OVERHEAD (CURVE25519_PUBKEY_LEN + DIGEST256_LEN)

// The client's statuses of INTRODUCE_ACK (the same values the introduction
// point sends as HS_INTRO_ACK_STATUS_*).
enum {
  HS_CELL_INTRO_ACK_SUCCESS = 0,
  HS_CELL_INTRO_ACK_FAILURE = 1,
  HS_CELL_INTRO_ACK_BADFMT = 2,
  HS_CELL_INTRO_ACK_NORELAY = 3,
};

// What a client's INTRODUCE1 is built from. The pointers are not owned,
// except the list of link specifiers (link_specifier_t), whose elements
// pass to the cell when it is built.
struct hs_cell_introduce1_data_t {
  unsigned is_legacy : 1;                     // the point is of the older generation
  const crypto_pk_t *legacy_key;              // its RSA key then
  const ed25519_public_key_t *auth_pk;        // the point's authentication key
  const curve25519_public_key_t *enc_pk;      // the point's encryption key
  const uint8_t *subcredential;               // 32 bytes
  const curve25519_public_key_t *onion_pk;    // the rendezvous point's ntor key
  const uint8_t *rendezvous_cookie;           // 20 bytes
  const curve25519_keypair_t *client_kp;      // the client's ephemeral pair
  smartlist_t *link_specifiers;               // of the rendezvous point
};

// What a service reads an INTRODUCE2 with, and what it learns.
struct hs_cell_introduce2_data_t {
  // In: the introduction point's keys, the subcredential, the body and the
  // point's replay cache of encrypted sections.
  const ed25519_public_key_t *auth_pk;
  const curve25519_keypair_t *enc_kp;
  const uint8_t *subcredential;
  const uint8_t *payload;
  size_t payload_len;
  replaycache_t *replay_cache;
  // Out: the rendezvous point's ntor key, the cookie, the client's key, and
  // copies of the link specifiers appended to an existing list.
  curve25519_public_key_t onion_pk;
  uint8_t rendezvous_cookie[20];
  curve25519_public_key_t client_pk;
  smartlist_t *link_specifiers;
};

// ESTABLISH_INTRO for the introduction point, bound to the 20-byte nonce of
// the circuit's last hop, into `cell_out` (RELAY_PAYLOAD_SIZE bytes). The
// body length, or -1.
[[nodiscard]] ssize_t hs_cell_build_establish_intro(const char *circ_nonce,
                                                    const hs_service_intro_point_t *ip,
                                                    uint8_t *cell_out);
// Non-negative when the body parses as INTRO_ESTABLISHED, else negative.
[[nodiscard]] ssize_t hs_cell_parse_intro_established(const uint8_t *payload,
                                                      size_t payload_len);
// The client's INTRODUCE1 into `cell_out` (RELAY_PAYLOAD_SIZE bytes); its
// length.
ssize_t hs_cell_build_introduce1(const hs_cell_introduce1_data_t *data, uint8_t *cell_out);
// Checks and decrypts an INTRODUCE2 body for a service (whose circuit and
// address name it in messages). 0 with the out fields set, or -1.
[[nodiscard]] ssize_t hs_cell_parse_introduce2(hs_cell_introduce2_data_t *data,
                                               const origin_circuit_t *circ,
                                               const hs_service_t *service);
// RENDEZVOUS1 of the cookie and the handshake info into `cell_out`; its
// length.
ssize_t hs_cell_build_rendezvous1(const uint8_t *rendezvous_cookie, size_t rendezvous_cookie_len,
                                  const uint8_t *rendezvous_handshake_info,
                                  size_t rendezvous_handshake_info_len, uint8_t *cell_out);
// ESTABLISH_RENDEZVOUS: the 20-byte cookie; 20.
ssize_t hs_cell_build_establish_rendezvous(const uint8_t *rendezvous_cookie, uint8_t *cell_out);
// The status of an INTRODUCE_ACK body (an empty body is success and one
// byte failure, as older points send them), or -1.
[[nodiscard]] int hs_cell_parse_introduce_ack(const uint8_t *payload, size_t payload_len);
// The 64 handshake bytes of a RENDEZVOUS2 body (padding after them is
// ignored) into `handshake_info` of `handshake_info_len` (64) bytes. 0 or
// -1.
[[nodiscard]] int hs_cell_parse_rendezvous2(const uint8_t *payload, size_t payload_len,
                                            uint8_t *handshake_info, size_t handshake_info_len);
// Frees the link-specifier list (not its elements) and zeroes the record.
void hs_cell_introduce1_data_clear(hs_cell_introduce1_data_t *data);

// The bodies an introduction point sends: INTRO_ESTABLISHED (one byte) and
// INTRODUCE_ACK with `status` (three bytes), into `cell_out`
// (RELAY_PAYLOAD_SIZE bytes); their length, or -1.
ssize_t hs_cell_build_intro_established(uint8_t *cell_out);
ssize_t hs_cell_build_introduce_ack(uint16_t status, uint8_t *cell_out);

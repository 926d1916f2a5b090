/*
 * Adds and removes the encryption layers of relay cells and decides, hop by hop, whether a cell
 * has reached its destination. A sender stamps the digest field from the running digest and only
 * then encrypts; a receiver takes off a layer, then tests the recognized field and the digest.
 * Ciphers and digests both carry state from cell to cell, so the two ends must process the same
 * cells in the same order. relay_crypto_init has to fill a hop's state before the other calls use
 * it.
 */
#include "core/crypto/relay_crypto.h"

#include <cstring>
#include <utility>

#include "core/or/circuit.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

// Where the 4-byte digest field sits in the relay header.
constexpr size_t kIntegrityOffset = 5;
constexpr size_t kIntegrityLen = 4;

// The relay header's recognized field: two bytes after its command.
bool header_recognized_is_zero(const uint8_t *payload)
{
  // Bytes that are still encrypted pass this test by chance about once in 65,536 cells. It merely
  // spares the rest the cost of hashing; the digest decides.
  return payload[1] == 0 && payload[2] == 0;
}

// Counter mode is its own inverse, so this one call both adds and removes a layer. Each call moves
// the keystream on by a full payload.
void crypt_payload(crypto_cipher_t *cipher, uint8_t *payload)
{
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(payload), CELL_PAYLOAD_SIZE);
}

void crypt_payload(crypto_cipher_t *cipher, cell_t *cell)
{
  crypt_payload(cipher, cell->payload);
}

// Hashes the payload with its digest field zeroed, as the sender did, and compares the first 4
// bytes of the result. On a match the digest keeps the cell and the field stays zero in the
// payload. On a mismatch both are put back, because the payload may still have to travel on to
// another hop.
int payload_digest_matches(crypto_digest_t *digest, uint8_t *payload)
{
  crypto_digest_checkpoint_t backup;
  // Taken before any byte is added, since a running hash cannot have input removed again.
  crypto_digest_checkpoint(&backup, digest);

  uint8_t received[kIntegrityLen];
  char calculated[kIntegrityLen];
  memcpy(received, payload + kIntegrityOffset, kIntegrityLen);
  memset(payload + kIntegrityOffset, 0, kIntegrityLen);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(payload), CELL_PAYLOAD_SIZE);
  crypto_digest_get_digest(digest, calculated, kIntegrityLen);

  int matches = zub_memeq(received, calculated, kIntegrityLen);
  if (!matches) {
    // Not ours after all: as if the cell had never been seen here.
    crypto_digest_restore(digest, &backup);
    memcpy(payload + kIntegrityOffset, received, kIntegrityLen);
  }
  memwipe(&backup, 0, sizeof(backup));
  return matches;
}

// The cell is for this hop: its recognized field is zero and its digest
// field matches the hop's running digest of that direction.
bool cell_is_for(crypto_digest_t *digest, uint8_t *payload)
{
  return header_recognized_is_zero(payload) && payload_digest_matches(digest, payload);
}

} // namespace

// Cuts the key material in a fixed order: forward digest seed, backward digest seed, forward key,
// backward key. For an ordinary hop these are bytes 0 to 19, 20 to 39, 40 to 55 and 56 to 71. With
// is_hs_v3 each part takes 32 bytes, starting at 0, 32, 64 and 96.
int relay_crypto_init(relay_crypto_t *crypto, const char *key_data, size_t key_data_len,
                      int reverse, int is_hs_v3)
{
  zub_require(crypto);
  zub_require(key_data);
  // Setting up an occupied state would lose the only pointers to its members, so it must be
  // cleared first.
  zub_require(!(crypto->f_crypto || crypto->b_crypto || crypto->f_digest || crypto->b_digest));

  size_t digest_len, cipher_key_len;
  if (is_hs_v3) {
    if (zub_bug_if(key_data_len != HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN))
      goto err;
    digest_len = DIGEST256_LEN;
    cipher_key_len = CIPHER256_KEY_LEN;
    crypto->f_digest = crypto_digest256_new(DIGEST_SHA3_256);
    crypto->b_digest = crypto_digest256_new(DIGEST_SHA3_256);
  } else {
    if (zub_bug_if(key_data_len != CPATH_KEY_MATERIAL_LEN))
      goto err;
    digest_len = DIGEST_LEN;
    cipher_key_len = CIPHER_KEY_LEN;
    crypto->f_digest = crypto_digest_new();
    crypto->b_digest = crypto_digest_new();
  }
  crypto_digest_add_bytes(crypto->f_digest, key_data, digest_len);
  crypto_digest_add_bytes(crypto->b_digest, key_data + digest_len, digest_len);

  crypto->f_crypto =
      crypto_cipher_new_with_bits(key_data + 2 * digest_len, int(cipher_key_len * 8));
  if (!crypto->f_crypto) {
    log_warn(LD_BUG, "Forward cipher initialization failed.");
    goto err;
  }
  crypto->b_crypto = crypto_cipher_new_with_bits(key_data + 2 * digest_len + cipher_key_len,
                                                 int(cipher_key_len * 8));
  if (!crypto->b_crypto) {
    log_warn(LD_BUG, "Backward cipher initialization failed.");
    goto err;
  }
  // Swapping at the end keeps the key layout the same for both ends: what one side uses as
  // forward, the other uses as backward.
  if (reverse) {
    std::swap(crypto->f_digest, crypto->b_digest);
    std::swap(crypto->f_crypto, crypto->b_crypto);
  }
  return 0;
err:
  relay_crypto_clear(crypto);
  return -1;
}

void relay_crypto_clear(relay_crypto_t *crypto)
{
  if (zub_bug_if(!crypto))
    return;
  crypto_cipher_free(crypto->f_crypto);
  crypto_cipher_free(crypto->b_crypto);
  crypto_digest_free(crypto->f_digest);
  crypto_digest_free(crypto->b_digest);
}

void relay_crypto_assert_ok(const relay_crypto_t *crypto)
{
  zub_require(crypto->f_crypto);
  zub_require(crypto->b_crypto);
  zub_require(crypto->f_digest);
  zub_require(crypto->b_digest);
}

void relay_set_digest(crypto_digest_t *digest, cell_t *cell)
{
  char integrity[kIntegrityLen];
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(cell->payload),
                          CELL_PAYLOAD_SIZE);
  crypto_digest_get_digest(digest, integrity, kIntegrityLen);
  memcpy(cell->payload + kIntegrityOffset, integrity, kIntegrityLen);
}

int relay_digest_matches(crypto_digest_t *digest, cell_t *cell)
{
  return payload_digest_matches(digest, cell->payload);
}

void relay_encrypt_cell_outbound(cell_t *cell, origin_circuit_t *circ, crypt_path_t *layer_hint)
{
  // The stamp covers the plaintext, so it must precede every layer. Only the target hop's digest
  // takes in the cell.
  relay_set_digest(layer_hint->crypto.f_digest, cell);
  // The first hop's layer goes on last, so it is outermost.
  crypt_path_t *thishop = layer_hint;
  for (;;) {
    log_debug(LD_OR, "encrypting a layer of the relay cell.");
    crypt_payload(thishop->crypto.f_crypto, cell);
    if (thishop == circ->cpath)
      break;
    // For a target that is third in the path the layers go on in the order 3, 2, 1.
    thishop = thishop->prev;
    zub_require(thishop);
  }
}

void relay_encrypt_cell_inbound(cell_t *cell, or_circuit_t *or_circ)
{
  relay_set_digest(or_circ->crypto.b_digest, cell);
  crypt_payload(or_circ->crypto.b_crypto, cell);
}

int relay_decrypt_cell(circuit_t *circ, cell_t *cell, cell_direction_t cell_direction,
                       crypt_path_t **layer_hint, char *recognized)
{
  zub_require(cell);
  return relay_decrypt_payload(circ, cell->payload, cell_direction, layer_hint, recognized);
}

int relay_decrypt_payload(circuit_t *circ, uint8_t *payload, cell_direction_t cell_direction,
                          crypt_path_t **layer_hint, char *recognized)
{
  zub_require(circ);
  zub_require(payload);
  zub_require(recognized);
  zub_require(cell_direction == CELL_DIRECTION_IN || cell_direction == CELL_DIRECTION_OUT);

  // At a relay an unrecognized cell also returns 0 with *recognized untouched, so the caller must
  // preset it to tell the two outcomes apart.
  if (cell_direction == CELL_DIRECTION_OUT) {
    relay_crypto_t *crypto = &TO_OR_CIRCUIT(circ)->crypto;
    crypt_payload(crypto->f_crypto, payload);
    if (cell_is_for(crypto->f_digest, payload))
      *recognized = 1;
    return 0;
  }

  if (!CIRCUIT_IS_ORIGIN(circ)) {
    // A relay adds its own layer to what travels back; it never reads it.
    crypt_payload(TO_OR_CIRCUIT(circ)->crypto.b_crypto, payload);
    return 0;
  }

  crypt_path_t *cpath = TO_ORIGIN_CIRCUIT(circ)->cpath;
  zub_require(cpath);
  crypt_path_t *thishop = cpath;
  if (thishop->state != CPATH_STATE_OPEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Relay cell before first created cell? Closing.");
    return -1;
  }
  // Layers come off from the nearest hop outwards. A hop that does not recognize the cell has
  // advanced its cipher but not its digest, just as its relay did when it added the layer. The
  // path is a ring, so the walk ends on coming back to the first hop or at one that is not open
  // yet.
  do {
    crypt_payload(thishop->crypto.b_crypto, payload);
    if (cell_is_for(thishop->crypto.b_digest, payload)) {
      *recognized = 1;
      if (layer_hint)
        *layer_hint = thishop;
      return 0;
    }
    thishop = thishop->next;
    zub_require(thishop);
  } while (thishop != cpath && thishop->state == CPATH_STATE_OPEN);
  log_fn(get_protocol_warning_severity_level(), LD_OR,
         "Incoming cell at client not recognized. Closing.");
  return -1;
}

#pragma once
// Circuits: the common head, the two kinds (built here, or passing through
// this relay) and the hop ring of a circuit built here.

#include <cstdint>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/cell.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/util_bug.h"

struct channel_t;
struct extend_info_t;
struct onion_queue_t;
struct workqueue_entry_s;

#define ORIGIN_CIRCUIT_MAGIC 0x35315243u
#define OR_CIRCUIT_MAGIC 0x98ABC04Fu
#define CRYPT_PATH_MAGIC 0x70127012u
// Left in a circuit freed while a worker still holds its job; the reply
// then frees what remains.
#define DEAD_CIRCUIT_MAGIC 0xDEADC14Cu

// Purposes 1 to 4 are circuits passing through this relay; the rest were
// built by this process.
#define CIRCUIT_PURPOSE_OR_MIN_ 1
#define CIRCUIT_PURPOSE_OR 1
#define CIRCUIT_PURPOSE_OR_MAX_ 4
#define CIRCUIT_PURPOSE_IS_ORIGIN(p) ((p) > CIRCUIT_PURPOSE_OR_MAX_)
#define CIRCUIT_IS_ORIGIN(c) (CIRCUIT_PURPOSE_IS_ORIGIN((c)->purpose))

// Hop states.
#define CPATH_STATE_CLOSED 0
#define CPATH_STATE_AWAITING_KEYS 1
#define CPATH_STATE_OPEN 2

struct circuit_t {
  uint32_t magic;
  uint8_t state;
  uint8_t purpose;
  uint16_t marked_for_close;  // source line of the mark, 0 while unmarked
  const char *marked_for_close_file;
  int marked_for_close_reason;
};

// One hop of a circuit built here, in a circular doubly linked ring whose
// first element is the circuit's cpath.
struct crypt_path_t {
  uint32_t magic;
  relay_crypto_t crypto;
  onion_handshake_state_t handshake_state;
  char rend_circ_nonce[DIGEST_LEN];
  extend_info_t *extend_info;
  uint8_t state;
  crypt_path_t *next;
  crypt_path_t *prev;
};

struct origin_circuit_t {
  circuit_t base_;
  crypt_path_t *cpath;
};

struct or_circuit_t {
  circuit_t base_;
  relay_crypto_t crypto;
  char rend_circ_nonce[DIGEST_LEN];
  channel_t *p_chan;  // previous hop, null once it is gone
  onion_queue_t *onionqueue_entry;  // while waiting for a worker
  workqueue_entry_s *workqueue_entry;  // while a worker holds its job
};

// Checked conversions: a circuit of the other kind is a fatal error. Inline,
// with the records, so the handshake and cell-crypto layer below the
// circuits can use them.
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<or_circuit_t *>(x);
}
inline const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<const or_circuit_t *>(x);
}
inline origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<origin_circuit_t *>(x);
}
inline const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<const origin_circuit_t *>(x);
}

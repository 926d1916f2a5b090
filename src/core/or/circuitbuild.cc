#include "core/or/circuitbuild.h"

#include <cstring>

#include "core/crypto/onion.h"
#include "core/or/circuit.h"

int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
  if (!circ || !created_cell || !keys || keys_len != 72)
    return -1;
  if (relay_crypto_init(&circ->crypto, keys, keys_len, 0, 0) < 0)
    return -1;
  memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);
  circ->base_.state = CIRCUIT_STATE_OPEN;
  return 0;
}

// Until circuits are built hop by hop, none waits for a channel.
void circuit_n_chan_done(channel_t *, int, int) {}

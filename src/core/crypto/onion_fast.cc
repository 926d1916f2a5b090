/*
 * Derives circuit keys from two random 20-byte values, one from each side. The client keeps its X
 * in the state and sends a copy; the server answers with Y and the first 20 derived bytes. The
 * client then repeats the derivation and accepts the keys only if those bytes agree.
 */
#include "core/crypto/onion_fast.h"

#include <cstring>

#include "core/crypto/onion_internal.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

int fast_onionskin_create(fast_handshake_state_t **handshake_state_out, uint8_t *handshake_out)
{
  auto *s = zub_new_zero<fast_handshake_state_t>();
  crypto_rand(reinterpret_cast<char *>(s->state), DIGEST_LEN);
  memcpy(handshake_out, s->state, DIGEST_LEN);
  *handshake_state_out = s;
  return 0;
}

int fast_server_handshake(const uint8_t *key_in, uint8_t *handshake_reply_out, uint8_t *key_out,
                          size_t key_out_len)
{
  uint8_t tmp[DIGEST_LEN + DIGEST_LEN];
  // KH, then the key material.
  wiped_bytes derived(DIGEST_LEN + key_out_len);
  uint8_t *out = derived.data();
  const size_t out_len = derived.size();
  int r = -1;
  crypto_rand(reinterpret_cast<char *>(handshake_reply_out), DIGEST_LEN);
  memcpy(tmp, key_in, DIGEST_LEN);
  // Both sides must join the values as X, then Y; the other order would give different keys and
  // fail the client's check.
  memcpy(tmp + DIGEST_LEN, handshake_reply_out, DIGEST_LEN);
  if (!zub_bug_if(crypto_expand_key_material_TAP(tmp, sizeof(tmp), out, out_len))) {
    // With key_out_len 72, 92 bytes are derived: 0 to 19 complete the reply and 20 to 91 become
    // keys.
    memcpy(handshake_reply_out + DIGEST_LEN, derived.data(), DIGEST_LEN);
    memcpy(key_out, derived.data() + DIGEST_LEN, key_out_len);
    r = 0;
  }
  memwipe(tmp, 0, sizeof(tmp));
  return r;
}

int fast_client_handshake(const fast_handshake_state_t *handshake_state,
                          const uint8_t *handshake_reply_out, uint8_t *key_out,
                          size_t key_out_len, const char **msg_out)
{
  uint8_t tmp[DIGEST_LEN + DIGEST_LEN];
  // KH, then the key material.
  wiped_bytes derived(DIGEST_LEN + key_out_len);
  uint8_t *out = derived.data();
  const size_t out_len = derived.size();
  int r = -1;
  memcpy(tmp, handshake_state->state, DIGEST_LEN);
  // Despite its name the reply is input here, Y in its first 20 bytes and KH in the next 20.
  memcpy(tmp + DIGEST_LEN, handshake_reply_out, DIGEST_LEN);
  if (zub_bug_if(crypto_expand_key_material_TAP(tmp, sizeof(tmp), out, out_len))) {
    if (msg_out)
      *msg_out = "Failed to expand key material";
  } else if (!zub_memeq(derived.data(), handshake_reply_out + DIGEST_LEN, DIGEST_LEN)) {
    if (msg_out)
      *msg_out = "Digest DOES NOT MATCH on fast handshake. Bug or attack.";
  } else {
    // Reached only once KH has matched; on either failure key_out is left unwritten.
    memcpy(key_out, derived.data() + DIGEST_LEN, key_out_len);
    r = 0;
  }
  memwipe(tmp, 0, sizeof(tmp));
  return r;
}

void fast_handshake_state_free_(fast_handshake_state_t *victim)
{
  if (!victim)
    return;
  memwipe(victim, 0, sizeof(*victim));
  zub_free_(victim);
}

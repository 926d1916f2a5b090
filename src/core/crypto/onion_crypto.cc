/*
 * Turns a handshake type number into calls on the TAP, CREATE_FAST and ntor code and brings their
 * results to one shape: a length or status, the key bytes and a 20-byte nonce. A client calls
 * onion_skin_create(), keeps the tagged state until the reply comes, passes both to
 * onion_skin_client_handshake() and then releases the state. A relay answers in a single call from
 * a server_onion_keys_t bundle. Bundles are built and freed through the file-wide hooks, so these
 * have to be set before the first bundle is made and stay set until the last one is gone.
 */
#include "core/crypto/onion_crypto.h"

#include <cstring>
#include <vector>

#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_tap.h"
#include "core/or/extend_info.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {
// For TAP and CREATE_FAST the nonce is the digest that ends the reply, hence a digest's length;
// ntor derives the same number of bytes.
constexpr size_t kNonceLen = DIGEST_LEN;
onion_crypto_hooks_t hooks;
} // namespace

onion_crypto_hooks_t *onion_crypto_hooks(void)
{
  return &hooks;
}

void onion_crypto_hooks_reset(void)
{
  hooks = onion_crypto_hooks_t{};
}

// A programming error, reported once per call site; the caller fails.
#define unknown_handshake_type(type)                                           \
  do {                                                                         \
    log_warn(LD_BUG, "called with unknown handshake state type %d", int(type)); \
    zub_unreachable_once();                                                    \
  } while (0)

// The tag in state_out is written only after the handshake code has succeeded. After -1 it still
// holds its earlier value, so the state must be neither completed nor released on the strength of
// it.
int onion_skin_create(int type, const extend_info_t *node, onion_handshake_state_t *state_out,
                      uint8_t *onion_skin_out)
{
  int r = -1;
  switch (type) {
  case ONION_HANDSHAKE_TYPE_TAP:
    if (!node->onion_key)
      return -1;
    if (onion_skin_TAP_create(node->onion_key, &state_out->u.tap, onion_skin_out) < 0)
      return -1;
    r = TAP_ONIONSKIN_CHALLENGE_LEN;
    break;
  case ONION_HANDSHAKE_TYPE_FAST:
    if (fast_onionskin_create(&state_out->u.fast, onion_skin_out) < 0)
      return -1;
    r = CREATE_FAST_LEN;
    break;
  case ONION_HANDSHAKE_TYPE_NTOR:
    if (!extend_info_supports_ntor(node))
      return -1;
    if (onion_skin_ntor_create(node->identity_digest, &node->curve25519_onion_key,
                               &state_out->u.ntor, onion_skin_out) < 0)
      return -1;
    r = NTOR_ONIONSKIN_LEN;
    break;
  default:
    unknown_handshake_type(type);
    return -1;
  }
  // The completion and the release pick the union member by this tag, so it has to name the
  // pointer stored above.
  state_out->tag = uint16_t(type);
  return r;
}

// Lengths are checked here because the handshake functions below take the onionskin without one.
// reply_out may already be partly or wholly written when -1 comes back, so the caller goes by the
// return value alone.
int onion_skin_server_handshake(int type, const uint8_t *onion_skin, size_t onionskin_len,
                                const server_onion_keys_t *keys, uint8_t *reply_out,
                                uint8_t *keys_out, size_t keys_out_len, uint8_t *rend_nonce_out)
{
  int r = -1;
  switch (type) {
  case ONION_HANDSHAKE_TYPE_TAP:
    if (onionskin_len != TAP_ONIONSKIN_CHALLENGE_LEN)
      return -1;
    if (onion_skin_TAP_server_handshake(onion_skin, keys->onion_key, keys->last_onion_key,
                                        reply_out, keys_out, keys_out_len) < 0)
      return -1;
    r = TAP_ONIONSKIN_REPLY_LEN;
    // The TAP reply is 148 bytes, a 128-byte DH value and then the 20 bytes copied here.
    memcpy(rend_nonce_out, reply_out + DH1024_KEY_LEN, kNonceLen);
    break;
  case ONION_HANDSHAKE_TYPE_FAST:
    if (onionskin_len != CREATE_FAST_LEN)
      return -1;
    if (fast_server_handshake(onion_skin, reply_out, keys_out, keys_out_len) < 0)
      return -1;
    r = CREATED_FAST_LEN;
    // Bytes 0 to 19 of the 40-byte reply are Y and bytes 20 to 39 are KH; KH doubles as the nonce.
    memcpy(rend_nonce_out, reply_out + DIGEST_LEN, kNonceLen);
    break;
  case ONION_HANDSHAKE_TYPE_NTOR: {
    // Longer ntor input is accepted and the bytes after the 84th are not read; the other two types
    // need the exact length.
    if (onionskin_len < NTOR_ONIONSKIN_LEN)
      return -1;
    // The ntor nonce is not part of the reply but 20 further derived bytes. With keys_out_len 72
    // the handshake fills 92 bytes: 0 to 71 are keys, 72 to 91 the nonce. The 128-byte limit thus
    // leaves room for at most 108 key bytes.
    const size_t keys_tmp_len = keys_out_len + kNonceLen;
    zub_require(keys_tmp_len <= MAX_KEYS_TMP_LEN);
    uint8_t keys_tmp[MAX_KEYS_TMP_LEN];
    if (onion_skin_ntor_server_handshake(onion_skin, keys->curve25519_key_map,
                                         keys->junk_keypair, keys->my_identity, reply_out,
                                         keys_tmp, keys_tmp_len) < 0) {
      // The ntor code derives keys even when it goes on to report an all-zero shared value, so the
      // buffer can hold secrets on this path too.
      memwipe(keys_tmp, 0, keys_tmp_len);
      return -1;
    }
    memcpy(keys_out, keys_tmp, keys_out_len);
    memcpy(rend_nonce_out, keys_tmp + keys_out_len, kNonceLen);
    memwipe(keys_tmp, 0, keys_tmp_len);
    r = NTOR_REPLY_LEN;
    break;
  }
  default:
    unknown_handshake_type(type);
    return -1;
  }
  return r;
}

int onion_skin_client_handshake(int type, const onion_handshake_state_t *handshake_state,
                                const uint8_t *reply, size_t reply_len, uint8_t *keys_out,
                                size_t keys_out_len, uint8_t *rend_authenticator_out,
                                const char **msg_out)
{
  // A state made for another type would be read through the wrong union pointer. This return
  // leaves msg_out untouched.
  if (handshake_state->tag != type)
    return -1;
  switch (type) {
  case ONION_HANDSHAKE_TYPE_TAP:
    if (reply_len != TAP_ONIONSKIN_REPLY_LEN) {
      if (msg_out)
        *msg_out = "TAP reply was not of the correct length.";
      return -1;
    }
    if (onion_skin_TAP_client_handshake(handshake_state->u.tap, reply, keys_out, keys_out_len,
                                        msg_out) < 0)
      return -1;
    memcpy(rend_authenticator_out, reply + DH1024_KEY_LEN, kNonceLen);
    return 0;
  case ONION_HANDSHAKE_TYPE_FAST:
    if (reply_len != CREATED_FAST_LEN)
      return -1;
    if (fast_client_handshake(handshake_state->u.fast, reply, keys_out, keys_out_len,
                              msg_out) < 0)
      return -1;
    // fast_client_handshake() has by now compared these bytes with its own KH, so the nonce is a
    // verified value.
    memcpy(rend_authenticator_out, reply + DIGEST_LEN, kNonceLen);
    return 0;
  case ONION_HANDSHAKE_TYPE_NTOR: {
    if (reply_len < NTOR_REPLY_LEN) {
      if (msg_out)
        *msg_out = "ntor reply was not of the correct length.";
      return -1;
    }
    const size_t keys_tmp_len = keys_out_len + kNonceLen;
    // This buffer is sized to the request, so MAX_KEYS_TMP_LEN does not bound the client side.
    auto *keys_tmp = static_cast<uint8_t *>(zub_malloc(keys_tmp_len));
    const int r = onion_skin_ntor_client_handshake(handshake_state->u.ntor, reply, keys_tmp,
                                                   keys_tmp_len, msg_out);
    // On failure both outputs stay as they were; the temporary buffer is wiped and freed either
    // way.
    if (r == 0) {
      memcpy(keys_out, keys_tmp, keys_out_len);
      memcpy(rend_authenticator_out, keys_tmp + keys_out_len, kNonceLen);
    }
    memwipe(keys_tmp, 0, keys_tmp_len);
    zub_free(keys_tmp);
    return r;
  }
  default:
    unknown_handshake_type(type);
    return -1;
  }
}

void onion_handshake_state_release(onion_handshake_state_t *state)
{
  // The tag itself is not changed by the release.
  switch (state->tag) {
  case ONION_HANDSHAKE_TYPE_TAP:
    crypto_dh_free(state->u.tap);
    break;
  case ONION_HANDSHAKE_TYPE_FAST:
    fast_handshake_state_free(state->u.fast);
    break;
  case ONION_HANDSHAKE_TYPE_NTOR:
    ntor_handshake_state_free(state->u.ntor);
    break;
  default:
    unknown_handshake_type(state->tag);
    break;
  }
}

server_onion_keys_t *server_onion_keys_new(void)
{
  // The bundle starts zeroed, so without an identity digest my_identity stays all zero.
  auto *keys = zub_new_zero<server_onion_keys_t>();
  if (const uint8_t *id = hooks.router_get_my_id_digest())
    memcpy(keys->my_identity, id, DIGEST_LEN);
  hooks.dup_onion_keys(&keys->onion_key, &keys->last_onion_key);
  keys->curve25519_key_map = hooks.construct_ntor_key_map();
  keys->junk_keypair = zub_new_zero<curve25519_keypair_t>();
  // Without it ntor answers fail for unknown keys only; the library failure
  // that causes that is worth a report.
  if (zub_bug_if(curve25519_keypair_generate(keys->junk_keypair, 0) < 0))
    zub_free(keys->junk_keypair);
  return keys;
}

void server_onion_keys_free_(server_onion_keys_t *keys)
{
  if (!keys)
    return;
  crypto_pk_free(keys->onion_key);
  crypto_pk_free(keys->last_onion_key);
  if (keys->curve25519_key_map)
    hooks.ntor_key_map_free_(keys->curve25519_key_map);
  // The pair holds a secret key, so it is cleared before its memory is given back; the pointer is
  // null when generation failed.
  if (keys->junk_keypair)
    memwipe(keys->junk_keypair, 0, sizeof(*keys->junk_keypair));
  zub_free(keys->junk_keypair);
  // This comes last because it also clears the pointers used above.
  memwipe(keys, 0, sizeof(*keys));
  zub_free_(keys);
}

/*
 * Runs both ends of the ntor exchange over one shared set of helpers. Each side puts two
 * curve25519 results at the front of an ntor_work_t, then calls finish_secret_input(),
 * compute_auth() and derive_keys() in that order, since each step reads what the earlier ones
 * wrote. The relay sends its ephemeral key Y with AUTH; the client recomputes AUTH and gives out
 * keys only if it matches. Failures found along the way are gathered as bits and acted on after
 * the computation is done.
 */
#include "core/crypto/onion_ntor.h"

#include <cstring>

#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// A macro rather than a constant, so that the labels below can be joined to it as string literals.
#define PROTOID "ntor-curve25519-sha256-1"
constexpr char kProtoId[] = PROTOID;
constexpr char kVerifyKey[] = PROTOID ":verify";
constexpr char kMacKey[] = PROTOID ":mac";
constexpr char kKeyExtract[] = PROTOID ":key_extract";
constexpr char kKeyExpand[] = PROTOID ":key_expand";
constexpr char kServer[] = "Server";
#undef PROTOID

// The terminating NUL is not part of the protocol strings, hence the -1 here and at each use of a
// label.
constexpr size_t kProtoIdLen = sizeof(kProtoId) - 1;
constexpr size_t kServerLen = sizeof(kServer) - 1;
// Both ends must hash identical labels, so an edit that changes a length stops the build.
static_assert(kProtoIdLen == 24 && sizeof(kVerifyKey) - 1 == 31 && sizeof(kMacKey) - 1 == 28 &&
              sizeof(kKeyExtract) - 1 == 36 && sizeof(kKeyExpand) - 1 == 35 && kServerLen == 6);

constexpr size_t kKeyLen = CURVE25519_PUBKEY_LEN;
// 2 * 32 + 20 + 3 * 32 + 24 = 204 bytes.
constexpr size_t kSecretInputLen = 2 * CURVE25519_OUTPUT_LEN + DIGEST_LEN + 3 * kKeyLen + kProtoIdLen;
// 32 + 20 + 3 * 32 + 24 + 6 = 178 bytes.
constexpr size_t kAuthInputLen = DIGEST256_LEN + DIGEST_LEN + 3 * kKeyLen + kProtoIdLen + kServerLen;
static_assert(kSecretInputLen == 204 && kAuthInputLen == 178);

// Everything both sides compute from the shared values, in one block so a
// single wipe covers it.
struct ntor_work_t {
  // Layout by offset: the shared values at 0 and 32, the relay identity at 64, B at 84, X at 116,
  // Y at 148 and the protocol name at 180.
  uint8_t secret_input[kSecretInputLen];
  uint8_t verify[DIGEST256_LEN];
  // Layout by offset: verify at 0, the relay identity at 32, B at 52, Y at 84, X at 116, the
  // protocol name at 148 and "Server" at 172.
  uint8_t auth_input[kAuthInputLen];
  uint8_t auth[DIGEST256_LEN];
};

// The shared values sit at the front of secret_input; the public parts
// follow. Returns the all-zero findings: 1 for the first value, 2 for the
// second, tested in constant time.
int finish_secret_input(ntor_work_t *w, const uint8_t *id, const curve25519_public_key_t *B,
                        const curve25519_public_key_t *X, const curve25519_public_key_t *Y)
{
  // Skips the 64 bytes of shared values, which the caller must already have written because the
  // return value tests them.
  uint8_t *p = w->secret_input + 2 * CURVE25519_OUTPUT_LEN;
  memcpy(p, id, DIGEST_LEN);
  p += DIGEST_LEN;
  memcpy(p, B->public_key, kKeyLen);
  p += kKeyLen;
  memcpy(p, X->public_key, kKeyLen);
  p += kKeyLen;
  memcpy(p, Y->public_key, kKeyLen);
  p += kKeyLen;
  memcpy(p, kProtoId, kProtoIdLen);
  // A peer's low-order public key makes a shared value all zero whatever our secret is. The
  // bitwise OR evaluates both tests, and two zero values give 3.
  return safe_mem_is_zero(w->secret_input, CURVE25519_OUTPUT_LEN) |
         (safe_mem_is_zero(w->secret_input + CURVE25519_OUTPUT_LEN, CURVE25519_OUTPUT_LEN) << 1);
}

// verify, then auth_input and AUTH over it.
void compute_auth(ntor_work_t *w, const uint8_t *id, const curve25519_public_key_t *B,
                  const curve25519_public_key_t *X, const curve25519_public_key_t *Y)
{
  // The fixed label is the HMAC key and the secret input is the message.
  crypto_hmac_sha256(reinterpret_cast<char *>(w->verify), kVerifyKey, sizeof(kVerifyKey) - 1,
                     reinterpret_cast<const char *>(w->secret_input), kSecretInputLen);
  uint8_t *p = w->auth_input;
  memcpy(p, w->verify, DIGEST256_LEN);
  p += DIGEST256_LEN;
  memcpy(p, id, DIGEST_LEN);
  p += DIGEST_LEN;
  memcpy(p, B->public_key, kKeyLen);
  p += kKeyLen;
  // Y goes before X here, the reverse of secret_input; swapping them would break agreement with
  // the other side.
  memcpy(p, Y->public_key, kKeyLen);
  p += kKeyLen;
  memcpy(p, X->public_key, kKeyLen);
  p += kKeyLen;
  memcpy(p, kProtoId, kProtoIdLen);
  p += kProtoIdLen;
  memcpy(p, kServer, kServerLen);
  crypto_hmac_sha256(reinterpret_cast<char *>(w->auth), kMacKey, sizeof(kMacKey) - 1,
                     reinterpret_cast<const char *>(w->auth_input), kAuthInputLen);
}

// The labels keep this output apart from verify, which comes from the same secret input.
void derive_keys(const ntor_work_t *w, uint8_t *key_out, size_t key_out_len)
{
  crypto_expand_key_material_rfc5869_sha256(
      w->secret_input, kSecretInputLen, reinterpret_cast<const uint8_t *>(kKeyExtract),
      sizeof(kKeyExtract) - 1, reinterpret_cast<const uint8_t *>(kKeyExpand),
      sizeof(kKeyExpand) - 1, key_out, key_out_len);
}

} // namespace

int onion_skin_ntor_create(const uint8_t *router_id, const curve25519_public_key_t *router_key,
                           ntor_handshake_state_t **handshake_state_out, uint8_t *onion_skin_out)
{
  auto *state = zub_new_zero<ntor_handshake_state_t>();
  memcpy(state->router_id, router_id, DIGEST_LEN);
  // The state keeps its own copy of the identity and of B, so completing the handshake does not
  // need the caller's originals.
  memcpy(&state->pubkey_B, router_key, sizeof(state->pubkey_B));
  curve25519_keypair_t x;
  if (zub_bug_if(curve25519_keypair_generate(&x, 0) < 0)) {
    ntor_handshake_state_free(state);
    return -1;
  }
  state->seckey_x = x.seckey;
  state->pubkey_X = x.pubkey;
  memwipe(&x, 0, sizeof(x));

  // The onionskin is 84 bytes: the identity at 0, B at 20 and X at 52.
  memcpy(onion_skin_out, router_id, DIGEST_LEN);
  memcpy(onion_skin_out + DIGEST_LEN, router_key->public_key, kKeyLen);
  memcpy(onion_skin_out + DIGEST_LEN + kKeyLen, state->pubkey_X.public_key, kKeyLen);
  *handshake_state_out = state;
  return 0;
}

int onion_skin_ntor_server_handshake(const uint8_t *onion_skin,
                                     const di_digest256_map_t *private_keys,
                                     const curve25519_keypair_t *junk_keys,
                                     const uint8_t *my_node_id, uint8_t *handshake_reply_out,
                                     uint8_t *key_out, size_t key_out_len)
{
  if (!zub_memeq(onion_skin, my_node_id, DIGEST_LEN))
    return -1;
  // The search visits every entry, so a known and an unknown B cost the same.
  const auto *keypair = static_cast<const curve25519_keypair_t *>(
      dimap_search(private_keys, onion_skin + DIGEST_LEN,
                   const_cast<curve25519_keypair_t *>(junk_keys)));
  // Null only when B is unknown and there is no junk pair either.
  if (!keypair)
    return -1;

  curve25519_public_key_t X;
  memcpy(X.public_key, onion_skin + DIGEST_LEN + kKeyLen, kKeyLen);
  curve25519_keypair_t y;
  if (zub_bug_if(curve25519_keypair_generate(&y, 0) < 0))
    return -1;

  ntor_work_t w;
  // The order matters: y with X first, then the onion key with X. The client computes x with Y,
  // then x with B, and gets the same two values.
  curve25519_handshake(w.secret_input, &y.seckey, &X);
  curve25519_handshake(w.secret_input + CURVE25519_OUTPUT_LEN, &keypair->seckey, &X);
  const int bad = finish_secret_input(&w, my_node_id, &keypair->pubkey, &X, &y.pubkey);
  compute_auth(&w, my_node_id, &keypair->pubkey, &X, &y.pubkey);
  memcpy(handshake_reply_out, y.pubkey.public_key, kKeyLen);
  memcpy(handshake_reply_out + kKeyLen, w.auth, DIGEST256_LEN);
  derive_keys(&w, key_out, key_out_len);

  memwipe(&w, 0, sizeof(w));
  memwipe(&y, 0, sizeof(y));
  // A bad result is reported only now, after the same work as a good one. The reply and key_out
  // are already filled by then, so the caller must discard them on -1.
  return bad ? -1 : 0;
}

int onion_skin_ntor_client_handshake(const ntor_handshake_state_t *handshake_state,
                                     const uint8_t *handshake_reply, uint8_t *key_out,
                                     size_t key_out_len, const char **msg_out)
{
  curve25519_public_key_t Y;
  memcpy(Y.public_key, handshake_reply, kKeyLen);
  const uint8_t *auth_received = handshake_reply + kKeyLen;

  ntor_work_t w;
  curve25519_handshake(w.secret_input, &handshake_state->seckey_x, &Y);
  // B comes from the stored state, not from the reply, so only a holder of B's secret key can
  // arrive at the same value and a matching AUTH.
  curve25519_handshake(w.secret_input + CURVE25519_OUTPUT_LEN, &handshake_state->seckey_x,
                       &handshake_state->pubkey_B);
  int bad = finish_secret_input(&w, handshake_state->router_id, &handshake_state->pubkey_B,
                                &handshake_state->pubkey_X, &Y);
  compute_auth(&w, handshake_state->router_id, &handshake_state->pubkey_B,
               &handshake_state->pubkey_X, &Y);
  // An AUTH mismatch adds 4 to the zero findings, so bad ranges from 0 to 7.
  bad |= (!zub_memeq(w.auth, auth_received, DIGEST256_LEN)) << 2;
  derive_keys(&w, key_out, key_out_len);
  memwipe(&w, 0, sizeof(w));

  if (!bad)
    return 0;
  // Keys from a failed handshake are never handed on.
  memwipe(key_out, 0, key_out_len);
  if (bad & 4) {
    // Most likely the relay has a newer onion key than we: not worth a warning.
    if (msg_out)
      *msg_out = nullptr;
    log_info(LD_PROTOCOL, "Invalid result from curve25519 handshake: %d", bad);
  }
  // Both branches can run. With bad = 5, a zero first value and a wrong AUTH, the message is first
  // set to null and then to this text, and both log lines are written.
  if (bad & 3) {
    if (msg_out)
      *msg_out = "Zero output from curve25519 handshake";
    log_warn(LD_PROTOCOL, "Invalid result from curve25519 handshake: %d", bad);
  }
  return -1;
}

void ntor_handshake_state_free_(ntor_handshake_state_t *state)
{
  if (!state)
    return;
  memwipe(state, 0, sizeof(*state));
  zub_free_(state);
}

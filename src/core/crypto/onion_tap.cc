/*
 * Runs the three steps of a TAP handshake: the client encrypts a Diffie-Hellman value to the
 * relay's RSA key, the relay decrypts it and answers with its own value plus a 20-byte check, and
 * the client verifies that check before it takes any keys. The DH state made by the create step is
 * the only thing carried from one step to another. The client must keep it until the reply
 * arrives, and the completing step does not free it.
 */
#include "core/crypto/onion_tap.h"

#include <cstring>

#include "core/crypto/onion_internal.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {
// The onion key is RSA-1024.
constexpr size_t kOnionKeyBytes = 128;
// Ties the header's literals to the primitives: 128 + 58 = 186 for the onionskin and 128 + 20 =
// 148 for the reply. A change on one side alone stops the build.
static_assert(TAP_ONIONSKIN_CHALLENGE_LEN == DH1024_KEY_LEN + 58);
static_assert(TAP_ONIONSKIN_REPLY_LEN == DH1024_KEY_LEN + DIGEST_LEN);
} // namespace

// The DH state is handed over only on success. A failure after its allocation frees it here and
// leaves *handshake_state_out null, so the caller has nothing to release on -1.
int onion_skin_TAP_create(crypto_pk_t *dest_router_key, crypto_dh_t **handshake_state_out,
                          uint8_t *onion_skin_out)
{
  zub_require(dest_router_key);
  zub_require(handshake_state_out);
  zub_require(onion_skin_out);
  *handshake_state_out = nullptr;
  memset(onion_skin_out, 0, TAP_ONIONSKIN_CHALLENGE_LEN);

  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
  if (!dh)
    return -1;
  // A wrong size is fatal rather than a -1, because the fixed lengths used below hold only for a
  // 128-byte DH value and a 128-byte RSA key.
  zub_require(crypto_dh_get_bytes(dh) == DH1024_KEY_LEN);
  zub_require(crypto_pk_keysize(dest_router_key) == kOnionKeyBytes);

  char challenge[DH1024_KEY_LEN];
  int r = -1;
  // Forced hybrid: the value does not fit one OAEP block with room to spare.
  if (crypto_dh_get_public(dh, challenge, sizeof(challenge)) == 0 &&
      crypto_pk_obsolete_public_hybrid_encrypt(
          dest_router_key, reinterpret_cast<char *>(onion_skin_out), TAP_ONIONSKIN_CHALLENGE_LEN,
          challenge, sizeof(challenge), PK_PADDING_OAEP, 1) >= 0)
    r = 0;
  memwipe(challenge, 0, sizeof(challenge));
  if (r < 0) {
    crypto_dh_free(dh);
    return -1;
  }
  *handshake_state_out = dh;
  return 0;
}

int onion_skin_TAP_server_handshake(const uint8_t *onion_skin, crypto_pk_t *private_key,
                                    crypto_pk_t *prev_private_key, uint8_t *handshake_reply_out,
                                    uint8_t *key_out, size_t key_out_len)
{
  if (!private_key) {
    log_info(LD_PROTOCOL, "Couldn't decrypt onionskin: client may be using old onion key");
    return -1;
  }
  wiped_bytes challenge(TAP_ONIONSKIN_CHALLENGE_LEN);
  auto *plain = reinterpret_cast<char *>(challenge.data());
  const auto *skin = reinterpret_cast<const char *>(onion_skin);
  long len = crypto_pk_obsolete_private_hybrid_decrypt(private_key, plain, challenge.size(), skin,
                                                       TAP_ONIONSKIN_CHALLENGE_LEN,
                                                       PK_PADDING_OAEP, 0);
  // The previous key is tried only after the current one yields nothing, so a client with the
  // older key costs a second RSA decryption.
  if (len <= 0 && prev_private_key)
    len = crypto_pk_obsolete_private_hybrid_decrypt(prev_private_key, plain, challenge.size(),
                                                    skin, TAP_ONIONSKIN_CHALLENGE_LEN,
                                                    PK_PADDING_OAEP, 0);
  if (len < 0) {
    log_info(LD_PROTOCOL, "Couldn't decrypt onionskin: client may be using old onion key");
    return -1;
  }
  // A length of 0 passes the check above and is caught here, as is any other plaintext that is not
  // exactly one DH value.
  if (len != DH1024_KEY_LEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Unexpected onionskin length after decryption: %ld", len);
    return -1;
  }

  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
  if (!dh) {
    log_warn(LD_BUG, "Couldn't allocate DH key");
    return -1;
  }
  // KH, then the key material.
  wiped_bytes derived(DIGEST_LEN + key_out_len);
  int r = -1;
  // The public value goes straight into the reply, so a failure in the next step leaves the reply
  // half written. Its contents count only when 0 is returned.
  if (crypto_dh_get_public(dh, reinterpret_cast<char *>(handshake_reply_out), DH1024_KEY_LEN) <
      0) {
    log_info(LD_GENERAL, "crypto_dh_get_public failed.");
  } else if (crypto_dh_compute_secret(get_protocol_warning_severity_level(), dh, plain,
                                      DH1024_KEY_LEN, reinterpret_cast<char *>(derived.data()),
                                      derived.size()) < 0) {
    log_info(LD_GENERAL, "crypto_dh_compute_secret failed.");
  } else {
    // With key_out_len 72, derived holds 92 bytes: 0 to 19 become reply bytes 128 to 147, and 20
    // to 91 go to key_out.
    memcpy(handshake_reply_out + DH1024_KEY_LEN, derived.data(), DIGEST_LEN);
    memcpy(key_out, derived.data() + DIGEST_LEN, key_out_len);
    r = 0;
  }
  crypto_dh_free(dh);
  return r;
}

int onion_skin_TAP_client_handshake(crypto_dh_t *handshake_state,
                                    const uint8_t *handshake_reply, uint8_t *key_out,
                                    size_t key_out_len, const char **msg_out)
{
  zub_require(crypto_dh_get_bytes(handshake_state) == DH1024_KEY_LEN);
  wiped_bytes derived(DIGEST_LEN + key_out_len);
  if (crypto_dh_compute_secret(get_protocol_warning_severity_level(), handshake_state,
                               reinterpret_cast<const char *>(handshake_reply), DH1024_KEY_LEN,
                               reinterpret_cast<char *>(derived.data()), derived.size()) < 0) {
    if (msg_out)
      *msg_out = "DH computation failed.";
    return -1;
  }
  // key_out is written only after this comparison succeeds, so a reply with a wrong KH yields no
  // keys.
  if (!zub_memeq(derived.data(), handshake_reply + DH1024_KEY_LEN, DIGEST_LEN)) {
    if (msg_out)
      *msg_out = "Digest DOES NOT MATCH on onion handshake. Bug or attack.";
    return -1;
  }
  memcpy(key_out, derived.data() + DIGEST_LEN, key_out_len);
  return 0;
}

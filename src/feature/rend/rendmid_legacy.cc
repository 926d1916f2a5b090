// A relay as introduction point for services keyed by RSA: their circuits
// register with the older ESTABLISH_INTRO, and clients' INTRODUCE1 cells
// naming the key's digest go on to them unchanged as INTRODUCE2.
#include "feature/rend/rendmid_legacy.h"

#include <cstring>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

// The tag is hashed without its terminating NUL, so kSessionTagLen is 9 and the digest input is 20
// + 9 = 29 bytes.
constexpr char kSessionTag[] = "INTRODUCE";
constexpr size_t kSessionTagLen = sizeof(kSessionTag) - 1;
// Key length field plus session hash.
constexpr size_t kFixedLen = 2 + DIGEST_LEN;
// The smallest INTRODUCE1 a client can send: key digest, then at least a
// whole RSA block of a 1024-bit key plus the fields it always carries.
constexpr size_t kMinIntroduce1Len = 246;

int pw(void)
{
  return get_protocol_warning_severity_level();
}

// The base32 text of a key digest's first half, as services are named.
struct service_name_t {
  char text[REND_SERVICE_ID_LEN_BASE32 + 1];
  // The first 10 bytes are 80 bits, which base32 turns into exactly 16 characters; the 17th place
  // holds the NUL.
  explicit service_name_t(const uint8_t *digest)
  {
    base32_encode(text, sizeof(text), digest, REND_SERVICE_ID_LEN);
  }
};

void send_nack(or_circuit_t *circ)
{
  const char nack = 1;
  if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_INTRODUCE_ACK, &nack, 1,
                                   nullptr) < 0)
    log_warn(LD_GENERAL, "Unable to send NAK to Zub client.");
}

}  // namespace

// The cell is a two-byte key length, the key, a 20-byte session digest and a signature that fills
// the rest. Other circuits are touched only once these have been checked, so a refused request
// cannot displace the circuit a service already has.
int rend_mid_establish_intro_legacy(or_circuit_t *circ, const uint8_t *request,
                                    size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  log_info(LD_REND, "Received a legacy ESTABLISH_INTRO request on circuit %u",
           unsigned(circ->p_circ_id));
  int reason = END_CIRC_REASON_ZUBPROTOCOL;
  crypto_pk_t *pk = nullptr;
  char expected[DIGEST_LEN];
  char pk_digest[DIGEST_LEN];
  size_t key_len = 0;
  if (!hs_intro_circuit_is_suitable_for_establish_intro(circ))
    goto err;
  // The first test must come first: it shows that both length bytes exist before key_len is read
  // from them. A key_len of 140 then asks for at least 162 bytes.
  if (request_len < kFixedLen ||
      request_len < (key_len = (size_t(request[0]) << 8) | request[1]) + kFixedLen) {
    log_fn(pw(), LD_PROTOCOL, "Rejecting truncated ESTABLISH_INTRO cell.");
    goto err;
  }
  pk = crypto_pk_asn1_decode(reinterpret_cast<const char *>(request) + 2, key_len);
  if (!pk) {
    log_fn(pw(), LD_PROTOCOL, "Couldn't decode public key.");
    goto err;
  }
  {
    // Hashing this circuit's nonce ties the request to this circuit. A cell made for another
    // circuit carries a different digest and is refused even if its signature is good.
    char buf[DIGEST_LEN + kSessionTagLen];
    memcpy(buf, circ->rend_circ_nonce, DIGEST_LEN);
    memcpy(buf + DIGEST_LEN, kSessionTag, kSessionTagLen);
    const int r = crypto_digest(expected, buf, sizeof(buf));
    memwipe(buf, 0, sizeof(buf));
    if (r < 0) {
      log_warn(LD_BUG, "Internal error computing digest.");
      reason = END_CIRC_REASON_INTERNAL;
      goto err;
    }
  }
  if (!zub_memeq(expected, request + 2 + key_len, DIGEST_LEN)) {
    log_fn(pw(), LD_PROTOCOL, "Hash of session info was not as expected.");
    goto err;
  }
  {
    // The signature covers the length field, the key and the session digest, which is the first
    // 162 bytes for a 140-byte key. Everything after them is taken as the signature.
    const size_t signed_len = key_len + kFixedLen;
    if (crypto_pk_public_checksig_digest(pk, reinterpret_cast<const char *>(request), signed_len,
                                         reinterpret_cast<const char *>(request) + signed_len,
                                         request_len - signed_len) < 0) {
      log_fn(pw(), LD_PROTOCOL, "Incorrect signature on ESTABLISH_INTRO cell; rejecting.");
      goto err;
    }
  }
  if (crypto_pk_get_digest(pk, pk_digest) < 0) {
    log_warn(LD_BUG, "Internal error: couldn't hash public key.");
    reason = END_CIRC_REASON_INTERNAL;
    goto err;
  }
  crypto_pk_free(pk);
  {
    const auto *digest = reinterpret_cast<const uint8_t *>(pk_digest);
    const service_name_t name(digest);
    // The digest is looked up again after each close, so the loop relies on a circuit marked for
    // close no longer being found. It must run before the new circuit is registered, or it would
    // find and close that one.
    while (or_circuit_t *old = hs_circuitmap_get_intro_circ_v2_relay_side(digest)) {
      log_info(LD_REND, "Replacing old circuit for service %s", name.text);
      circuit_mark_for_close(&old->base_, END_CIRC_REASON_FINISHED);
    }
    // The reply goes out before the purpose changes, so a failed send leaves this circuit
    // unregistered, while older circuits for the key are already marked for close. This return
    // bypasses err, which would mark the circuit for close.
    if (hs_intro_send_intro_established_cell(circ) < 0) {
      log_info(LD_GENERAL, "Couldn't send INTRO_ESTABLISHED cell.");
      return -1;
    }
    circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_INTRO_POINT);
    hs_circuitmap_register_intro_circ_v2_relay_side(circ, digest);
    log_info(LD_REND, "Established introduction point on circuit %u for service %s",
             unsigned(circ->p_circ_id), name.text);
  }
  return 0;

err:
  crypto_pk_free(pk);
  if (!circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, reason);
  return -1;
}

int rend_mid_introduce_legacy(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  log_info(LD_REND, "Received an INTRODUCE1 request on circuit %u", unsigned(circ->p_circ_id));
  // The caller must have made sure that this is still a plain circuit ending here. Another purpose
  // or a next hop trips these checks instead of earning a NACK.
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_OR);
  zub_require(!circ->base_.n_chan);
  if (request_len < kMinIntroduce1Len) {
    log_fn(pw(), LD_PROTOCOL,
           "Impossibly short INTRODUCE1 cell on circuit %u; responding with nack.",
           unsigned(circ->p_circ_id));
    send_nack(circ);
    return -1;
  }
  const service_name_t name(request);
  or_circuit_t *intro_circ = hs_circuitmap_get_intro_circ_v2_relay_side(request);
  if (!intro_circ) {
    log_info(LD_REND,
             "No intro circ found for INTRODUCE1 cell (%s) from circuit %u; responding with "
             "nack.",
             name.text, unsigned(circ->p_circ_id));
    send_nack(circ);
    return -1;
  }
  log_info(LD_REND, "Sending introduction request for service %s from circ %u to circ %u",
           name.text, unsigned(circ->p_circ_id), unsigned(intro_circ->p_circ_id));
  if (relay_send_command_from_edge(0, &intro_circ->base_, RELAY_COMMAND_INTRODUCE2,
                                   reinterpret_cast<const char *>(request), request_len,
                                   nullptr) < 0) {
    log_warn(LD_GENERAL, "Unable to send INTRODUCE2 cell to Zub client.");
    send_nack(circ);
    return -1;
  }
  // Sent last, so that the client hears of success only once INTRODUCE2 has gone out. If this send
  // fails the result is -1 although the introduction was passed on, and no NACK follows.
  if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_INTRODUCE_ACK, nullptr, 0,
                                   nullptr) < 0) {
    log_warn(LD_GENERAL, "Unable to send INTRODUCE_ACK cell to Zub client.");
    return -1;
  }
  return 0;
}

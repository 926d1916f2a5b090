#include "feature/hs/hs_intropoint.h"
#include "feature/hs/hs_intropoint_internal.h"

#include <cstring>

#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_legacy.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "quendle/hs/cell_common.h"
#include "quendle/hs/cell_establish_intro.h"
#include "quendle/hs/cell_introduce1.h"

namespace {

int pw(void)
{
  return get_protocol_warning_severity_level();
}

const char *invalid_or_truncated(ssize_t parsed)
{
  return parsed == -2 ? "truncated" : "invalid";
}

int circuit_is_suitable_intro_point(const or_circuit_t *circ, const char *log_cell_type_str)
{
  zub_require(circ);
  zub_require(log_cell_type_str);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR) {
    log_fn(pw(), LD_PROTOCOL, "Rejecting %s on non-OR circuit.", log_cell_type_str);
    return 0;
  }
  if (circ->base_.n_chan) {
    log_fn(pw(), LD_REND, "Rejecting %s on non-edge circuit.", log_cell_type_str);
    return 0;
  }
  return 1;
}

int handle_verified_establish_intro_cell(or_circuit_t *circ, const qdl_cell_establish_intro_t *cell)
{
  if (hs_intro_send_intro_established_cell(circ) < 0) {
    log_warn(LD_PROTOCOL, "Couldn't send INTRO_ESTABLISHED cell.");
    return -1;
  }
  ed25519_public_key_t auth_key;
  memcpy(auth_key.pubkey, qdl_cell_establish_intro_getconstarray_auth_key(cell),
         ED25519_PUBKEY_LEN);
  // A circuit that held this key before is closed by the map.
  hs_circuitmap_register_intro_circ_v3_relay_side(circ, &auth_key);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_INTRO_POINT);
  return 0;
}

int handle_establish_intro(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  log_info(LD_REND, "Received an ESTABLISH_INTRO request on circuit %u",
           unsigned(circ->p_circ_id));
  int r = -1;
  qdl_cell_establish_intro_t *cell = nullptr;
  if (!circuit_is_suitable_intro_point(circ, "ESTABLISH_INTRO"))
    goto err;
  {
    const ssize_t parsed = qdl_cell_establish_intro_parse(&cell, request, request_len);
    if (parsed < 0) {
      log_fn(pw(), LD_PROTOCOL, "Rejecting %s ESTABLISH_INTRO cell.",
             invalid_or_truncated(parsed));
      goto err;
    }
  }
  if (verify_establish_intro_cell(cell, reinterpret_cast<const uint8_t *>(circ->rend_circ_nonce),
                                  sizeof(circ->rend_circ_nonce)) < 0) {
    log_fn(pw(), LD_PROTOCOL, "Failed to verify ESTABLISH_INTRO cell.");
    goto err;
  }
  if (handle_verified_establish_intro_cell(circ, cell) < 0)
    goto err;
  r = 0;
  goto done;

err:
  if (!circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
done:
  qdl_cell_establish_intro_free(cell);
  return r;
}

// Closing a circuit drops the cells still queued on it: the refusal is
// handed to its link first, so that the client hears why its circuit
// goes.
void flush_answer(or_circuit_t *circ)
{
  channel_t *chan = circ->p_chan;
  if (!chan || !CHANNEL_IS_OPEN(chan))
    return;
  while (circ->p_chan_cells.n > 0 && channel_flush_from_first_active_circuit(chan, 1) == 1) {
  }
}

// The acknowledgement a client gets; a refusal closes its circuit once
// the answer is on its way.
void send_introduce_ack_cell(or_circuit_t *circ, uint16_t status)
{
  uint8_t body[RELAY_PAYLOAD_SIZE];
  const ssize_t len = hs_cell_build_introduce_ack(status, body);
  if (zub_bug_if(len < 0))
    return;
  if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_INTRODUCE_ACK,
                                   reinterpret_cast<const char *>(body), size_t(len),
                                   nullptr) < 0) {
    log_warn(LD_REND, "Unable to send an INTRODUCE ACK status %d to client.", int(status));
    return;
  }
  if (status != HS_INTRO_ACK_STATUS_SUCCESS) {
    flush_answer(circ);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
  }
}

// The status an INTRODUCE1 gets: it is parsed and checked, and relayed
// unchanged to the circuit registered under its key.
uint16_t relay_introduce1(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  qdl_cell_introduce1_t *cell = nullptr;
  uint16_t status = HS_INTRO_ACK_STATUS_BAD_FORMAT;
  const ssize_t parsed = qdl_cell_introduce1_parse(&cell, request, request_len);
  if (parsed < 0) {
    log_fn(pw(), LD_PROTOCOL, "Rejecting %s INTRODUCE1 cell. Responding with NACK.",
           invalid_or_truncated(parsed));
    goto done;
  }
  if (zub_bug_if(!safe_mem_is_zero(qdl_cell_introduce1_getconstarray_legacy_key_id(cell),
                                   QUENDLE_SHA1_LEN)))
    goto done;
  if (cell->auth_key_type != HS_INTRO_AUTH_KEY_TYPE_ED25519) {
    log_fn(pw(), LD_PROTOCOL,
           "Rejecting invalid INTRODUCE1 cell auth key type. Responding with NACK.");
    goto done;
  }
  if (cell->auth_key_len != ED25519_PUBKEY_LEN ||
      qdl_cell_introduce1_getlen_auth_key(cell) != ED25519_PUBKEY_LEN) {
    log_fn(pw(), LD_PROTOCOL,
           "Rejecting invalid INTRODUCE1 cell auth key length. Responding with NACK.");
    goto done;
  }
  if (qdl_cell_introduce1_getlen_encrypted(cell) == 0) {
    log_fn(pw(), LD_PROTOCOL,
           "Rejecting invalid INTRODUCE1 cell encrypted length. Responding with NACK.");
    goto done;
  }
  {
    ed25519_public_key_t auth_key;
    memcpy(auth_key.pubkey, qdl_cell_introduce1_getconstarray_auth_key(cell), ED25519_PUBKEY_LEN);
    or_circuit_t *service_circ = hs_circuitmap_get_intro_circ_v3_relay_side(&auth_key);
    if (!service_circ) {
      char b64_key[ED25519_BASE64_LEN + 1];
      ed25519_public_to_base64(b64_key, &auth_key);
      log_info(LD_REND,
               "No intro circuit found for INTRODUCE1 cell with auth key %s from circuit %u. "
               "Responding with NACK.",
               b64_key, unsigned(circ->p_circ_id));
      status = HS_INTRO_ACK_STATUS_UNKNOWN_ID;
      goto done;
    }
    if (relay_send_command_from_edge(0, &service_circ->base_, RELAY_COMMAND_INTRODUCE2,
                                     reinterpret_cast<const char *>(request), request_len,
                                     nullptr) < 0) {
      log_warn(LD_REND, "Unable to send INTRODUCE2 cell to the service.");
      status = HS_INTRO_ACK_STATUS_CANT_RELAY;
      goto done;
    }
    status = HS_INTRO_ACK_STATUS_SUCCESS;
  }

done:
  qdl_cell_introduce1_free(cell);
  return status;
}

}  // namespace

int verify_establish_intro_cell(const qdl_cell_establish_intro_t *cell,
                                const uint8_t *circuit_key_material,
                                size_t circuit_key_material_len)
{
  if (zub_bug_if(cell->auth_key_type != HS_INTRO_AUTH_KEY_TYPE_ED25519))
    return -1;
  if (cell->auth_key_len != ED25519_PUBKEY_LEN ||
      qdl_cell_establish_intro_getlen_auth_key(cell) != ED25519_PUBKEY_LEN) {
    log_fn(pw(), LD_PROTOCOL, "ESTABLISH_INTRO auth key length is invalid");
    return -1;
  }
  if (cell->sig_len != ED25519_SIG_LEN ||
      qdl_cell_establish_intro_getlen_sig(cell) != ED25519_SIG_LEN) {
    log_fn(pw(), LD_PROTOCOL, "ESTABLISH_INTRO sig len is invalid");
    return -1;
  }
  const uint8_t *start = qdl_cell_establish_intro_get_start_cell(cell);
  ed25519_public_key_t auth_key;
  memcpy(auth_key.pubkey, qdl_cell_establish_intro_getconstarray_auth_key(cell),
         ED25519_PUBKEY_LEN);
  ed25519_signature_t sig;
  memcpy(sig.sig, qdl_cell_establish_intro_getconstarray_sig(cell), ED25519_SIG_LEN);
  const size_t signed_len = size_t(qdl_cell_establish_intro_get_end_sig_fields(cell) - start);
  if (ed25519_checksig_prefixed(&sig, start, signed_len, ESTABLISH_INTRO_SIG_PREFIX, &auth_key) <
      0) {
    log_fn(pw(), LD_PROTOCOL, "ESTABLISH_INTRO signature not as expected");
    return -1;
  }
  uint8_t mac[DIGEST256_LEN];
  const size_t mac_len = size_t(qdl_cell_establish_intro_get_end_mac_fields(cell) - start);
  crypto_mac_sha3_256(mac, sizeof(mac), circuit_key_material, circuit_key_material_len, start,
                      mac_len);
  const bool mac_ok =
      zub_memeq(mac, qdl_cell_establish_intro_getconstarray_handshake_mac(cell), sizeof(mac));
  memwipe(mac, 0, sizeof(mac));
  if (!mac_ok) {
    log_fn(pw(), LD_PROTOCOL, "ESTABLISH_INTRO handshake_auth not as expected");
    return -1;
  }
  return 0;
}

void hs_intropoint_clear(hs_intropoint_t *ip)
{
  if (!ip)
    return;
  zub_cert_free(ip->auth_key_cert);
  if (ip->link_specifiers) {
    SMARTLIST_FOREACH(ip->link_specifiers, hs_desc_link_specifier_t *, ls,
                      hs_desc_link_specifier_free(ls));
    smartlist_free(ip->link_specifiers);
  }
  memset(ip, 0, sizeof(*ip));
}

int hs_intro_circuit_is_suitable_for_establish_intro(const or_circuit_t *circ)
{
  return circuit_is_suitable_intro_point(circ, "ESTABLISH_INTRO");
}

int hs_intro_send_intro_established_cell(or_circuit_t *circ)
{
  zub_require(circ);
  uint8_t body[RELAY_PAYLOAD_SIZE];
  const ssize_t len = hs_cell_build_intro_established(body);
  if (zub_bug_if(len < 0))
    return -1;
  return relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_INTRO_ESTABLISHED,
                                      reinterpret_cast<const char *>(body), size_t(len), nullptr);
}

int hs_intro_received_establish_intro(or_circuit_t *circ, const uint8_t *request,
                                      size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  if (request_len == 0) {
    log_fn(pw(), LD_PROTOCOL, "Empty ESTABLISH_INTRO cell.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return -1;
  }
  switch (request[0]) {
  case HS_INTRO_AUTH_KEY_TYPE_LEGACY0:
  case HS_INTRO_AUTH_KEY_TYPE_LEGACY1:
    return hs_legacy_hooks()->rend_mid_establish_intro_legacy(circ, request, request_len);
  case HS_INTRO_AUTH_KEY_TYPE_ED25519:
    return handle_establish_intro(circ, request, request_len);
  default:
    log_fn(pw(), LD_PROTOCOL, "Unrecognized AUTH_KEY_TYPE %u.", unsigned(request[0]));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return -1;
  }
}

int hs_intro_received_introduce1(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  if (request_len < QUENDLE_SHA1_LEN) {
    log_fn(pw(), LD_PROTOCOL, "Invalid INTRODUCE1 cell length.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return -1;
  }
  if (!circuit_is_suitable_intro_point(circ, "INTRODUCE1")) {
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return -1;
  }
  if (circ->already_received_introduce1) {
    log_fn(pw(), LD_REND,
           "Blocking multiple introductions on the same circuit. Someone might be trying to "
           "attack a hidden service through this relay.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return -1;
  }
  // Before anything else is looked at: one INTRODUCE1 per circuit, ever.
  circ->already_received_introduce1 = 1;
  if (!safe_mem_is_zero(request, QUENDLE_SHA1_LEN))
    return hs_legacy_hooks()->rend_mid_introduce_legacy(circ, request, request_len);
  const uint16_t status = relay_introduce1(circ, request, request_len);
  send_introduce_ack_cell(circ, status);
  return status == HS_INTRO_ACK_STATUS_SUCCESS ? 0 : -1;
}

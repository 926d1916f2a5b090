// The onion-service client's circuits: choosing an introduction point,
// the introduction and rendezvous circuits opening, INTRODUCE1, and the
// answers of the introduction point, the rendezvous point and the service.
#include <bsd/string.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/crypto/hs_ntor.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_legacy.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "quendle/ed25519_cert.h"

namespace {

const ed25519_public_key_t *intro_auth_key(const hs_desc_intro_point_t *ip)
{
  return &ip->auth_key_cert->signed_key;
}

// The key's base64 text for the log, scrubbed unless safe logging is off.
struct key_text {
  explicit key_text(const ed25519_public_key_t *pk)
  {
    if (ed25519_public_to_base64(text, pk) < 0)
      strlcpy(text, "?", sizeof(text));
  }
  const char *safe() const { return safe_str_client(text); }
  char text[ED25519_BASE64_LEN + 1];
};

struct onion_address_of {
  explicit onion_address_of(const ed25519_public_key_t *pk)
  {
    hs_build_address(pk, HS_VERSION_THREE, text);
  }
  const char *safe() const { return safe_str_client(text); }
  char text[HS_SERVICE_ADDR_LEN_BASE32 + 1];
};

// A point is unusable once it answered with an error, timed out, or could
// not be reached five times, while its failures are remembered.
bool intro_point_is_usable(const ed25519_public_key_t *service_pk,
                           const hs_desc_intro_point_t *ip)
{
  const ed25519_public_key_t *auth_key = intro_auth_key(ip);
  const hs_cache_intro_state_t *state = hs_cache_client_intro_state_find(service_pk, auth_key);
  if (!state)
    return true;
  const char *why = nullptr;
  if (state->error)
    why = "had an error";
  else if (state->timed_out)
    why = "timed out";
  else if (state->unreachable_count >= 5)
    why = "unreachable";
  if (!why)
    return true;
  log_info(LD_REND, "Intro point with auth key %s %s. Not usable", key_text(auth_key).safe(),
           why);
  return false;
}

extend_info_t *desc_intro_point_to_extend_info(const hs_desc_intro_point_t *ip)
{
  smartlist_t *lspecs = smartlist_new();
  for (const hs_desc_link_specifier_t *ls :
       smartlist_range<const hs_desc_link_specifier_t>(ip->link_specifiers)) {
    if (link_specifier_t *wire = hs_desc_lspec_to_quendle(ls))
      smartlist_add(lspecs, wire);
  }
  extend_info_t *ei = hs_get_extend_info_from_lspecs(lspecs, &ip->onion_key, 0);
  for (link_specifier_t *ls : smartlist_range<link_specifier_t>(lspecs))
    link_specifier_free(ls);
  smartlist_free(lspecs);
  return ei;
}

// A usable point of the service drawn at random, preferring those outside
// ExcludeNodes; an excluded one only when StrictNodes is off and nothing
// else is left.
extend_info_t *client_get_random_intro(const ed25519_public_key_t *service_pk)
{
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
  if (!desc || !hs_client_any_intro_points_usable(service_pk, desc)) {
    log_info(LD_REND,
             "Unable to randomly select an introduction point for service %s because "
             "descriptor %s. We can't connect.",
             onion_address_of(service_pk).safe(),
             desc ? "doesn't have any usable intro points" : "is missing (assuming v3 onion address)");
    return nullptr;
  }
  const or_options_t *options = get_options();
  extend_info_t *fallback = nullptr;
  smartlist_t *candidates = smartlist_new();
  smartlist_add_all(candidates, desc->encrypted_data.intro_points);
  while (smartlist_len(candidates) > 0) {
    auto *ip = static_cast<const hs_desc_intro_point_t *>(smartlist_choose(candidates));
    smartlist_remove(candidates, ip);
    if (!intro_point_is_usable(service_pk, ip))
      continue;
    extend_info_t *ei = desc_intro_point_to_extend_info(ip);
    if (!ei) {
      log_info(LD_REND,
               "Unable to select introduction point with auth key %s for service %s, because "
               "we could not extend to it.",
               key_text(intro_auth_key(ip)).safe(), onion_address_of(service_pk).safe());
      continue;
    }
    if (!routerset_contains_extendinfo(options->ExcludeNodes, ei)) {
      extend_info_free(fallback);
      smartlist_free(candidates);
      return ei;
    }
    extend_info_free(fallback);
    fallback = ei;
  }
  smartlist_free(candidates);
  if (options->StrictNodes) {
    log_warn(LD_REND,
             "Every introduction point for service %s is in the ExcludeNodes set and "
             "StrictNodes is set. We can't connect.",
             onion_address_of(service_pk).safe());
    extend_info_free(fallback);
    return nullptr;
  }
  log_fn(get_protocol_warning_severity_level(), LD_REND,
         "Every introduction point for service %s is unusable or we can't extend to it. We "
         "can't connect.",
         onion_address_of(service_pk).safe());
  return fallback;
}

const hs_desc_intro_point_t *find_desc_intro_point_by_auth_key(
    const ed25519_public_key_t *auth_key, const hs_descriptor_t *desc)
{
  for (const hs_desc_intro_point_t *ip :
       smartlist_range<const hs_desc_intro_point_t>(desc->encrypted_data.intro_points)) {
    if (ed25519_pubkey_eq(intro_auth_key(ip), auth_key))
      return ip;
  }
  return nullptr;
}

// The point whose first legacy identity is the relay `digest`.
const hs_desc_intro_point_t *find_desc_intro_point_by_legacy_id(const uint8_t *digest,
                                                                const hs_descriptor_t *desc)
{
  for (const hs_desc_intro_point_t *ip :
       smartlist_range<const hs_desc_intro_point_t>(desc->encrypted_data.intro_points)) {
    for (const hs_desc_link_specifier_t *ls :
         smartlist_range<const hs_desc_link_specifier_t>(ip->link_specifiers)) {
      if (ls->type != HS_DESC_LSPEC_LEGACY_ID)
        continue;
      if (zub_memeq(ls->u.legacy_id, digest, DIGEST_LEN))
        return ip;
      break;
    }
  }
  return nullptr;
}

const extend_info_t *final_hop(const origin_circuit_t *circ)
{
  return circ->build_state ? circ->build_state->chosen_exit : nullptr;
}

void close_unless_marked(origin_circuit_t *circ, int reason)
{
  if (!circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, reason);
}

void pathbias_use_success(origin_circuit_t *circ)
{
  connection_edge_hooks()->pathbias_mark_use_success(circ);
}

void client_intro_circ_has_opened(origin_circuit_t *circ)
{
  log_info(LD_REND, "Introduction circuit %u has opened. Attaching streams.",
           unsigned(circ->base_.n_circ_id));
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(&circ->hs_ident->identity_pk);
  const extend_info_t *exit = final_hop(circ);
  const hs_desc_intro_point_t *ip =
      desc && exit ? find_desc_intro_point_by_legacy_id(exit->identity_digest, desc) : nullptr;
  if (ip)
    circ->hs_ident->intro_auth_pk = *intro_auth_key(ip);
  else
    zub_unreachable_once();
  connection_ap_attach_pending(1);
}

void client_rendezvous_circ_has_opened(origin_circuit_t *circ)
{
  const extend_info_t *rp = final_hop(circ);
  const node_t *node = rp ? node_get_by_id(reinterpret_cast<const char *>(rp->identity_digest)) : nullptr;
  if (node && !node_supports_v3_rendezvous_point(node)) {
    // The circuit was chosen for a point that speaks this generation.
    zub_unreachable_once();
    return;
  }
  log_info(LD_REND, "Rendezvous circuit has opened to %s.",
           rp ? safe_str_client(extend_info_describe(rp)) : "(unknown)");
  if (hs_circ_send_establish_rendezvous(circ) < 0)
    close_unless_marked(circ, END_CIRC_REASON_INTERNAL);
  if (!circ->base_.marked_for_close)
    hs_circuitmap_register_rend_circ_client_side(circ, circ->hs_ident->rendezvous_cookie);
}

// Streams of the service waiting for a circuit go back to waiting for a
// descriptor.
void streams_back_to_desc_wait(const ed25519_public_key_t *service_pk)
{
  smartlist_t *conns = connection_list_by_type_state(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT);
  for (connection_t *base : smartlist_range<connection_t>(conns)) {
    entry_connection_t *entry = TO_ENTRY_CONN(base);
    const edge_connection_t *edge = &entry->edge_;
    if (!edge->hs_ident || !ed25519_pubkey_eq(service_pk, &edge->hs_ident->identity_pk))
      continue;
    connection_ap_mark_as_non_pending_circuit(entry);
    base->state = AP_CONN_STATE_RENDDESC_WAIT;
  }
  smartlist_free(conns);
}

// A cell the circuit had no business receiving closes it.
int protocol_refusal(origin_circuit_t *circ)
{
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}

// The keys of the service's answer on our rendezvous circuit: 0 when its
// MAC proves the service knew the introduction's keys.
int handle_rendezvous2(origin_circuit_t *circ, const uint8_t *payload, size_t payload_len)
{
  uint8_t handshake_info[HS_REND_HANDSHAKE_INFO_LEN];
  hs_ntor_rend_cell_keys_t keys;
  memset(&keys, 0, sizeof(keys));
  int ret = -1;
  const hs_ident_circuit_t *ident = circ->hs_ident;
  if (hs_cell_parse_rendezvous2(payload, payload_len, handshake_info, sizeof(handshake_info)) < 0)
    goto end;
  {
    curve25519_public_key_t service_pk;
    memcpy(service_pk.public_key, handshake_info, CURVE25519_PUBKEY_LEN);
    if (hs_ntor_client_get_rendezvous1_keys(&ident->intro_auth_pk, &ident->rendezvous_client_kp,
                                            &ident->intro_enc_pk, &service_pk, &keys) < 0) {
      log_info(LD_REND, "Unable to compute the rendezvous keys.");
      goto end;
    }
  }
  if (!hs_ntor_client_rendezvous2_mac_is_good(&keys, handshake_info + CURVE25519_PUBKEY_LEN)) {
    log_info(LD_REND, "Invalid MAC in RENDEZVOUS2. Rejecting cell.");
    goto end;
  }
  if (hs_circuit_setup_e2e_rend_circ(circ, keys.ntor_key_seed, sizeof(keys.ntor_key_seed), 0) <
      0) {
    log_info(LD_REND, "Unable to setup the e2e encryption.");
    goto end;
  }
  ret = 0;

end:
  memwipe(&keys, 0, sizeof(keys));
  memwipe(handshake_info, 0, sizeof(handshake_info));
  return ret;
}

}  // namespace

int hs_client_any_intro_points_usable(const ed25519_public_key_t *service_pk,
                                      const hs_descriptor_t *desc)
{
  zub_require(service_pk && desc);
  for (const hs_desc_intro_point_t *ip :
       smartlist_range<const hs_desc_intro_point_t>(desc->encrypted_data.intro_points)) {
    if (intro_point_is_usable(service_pk, ip))
      return 1;
  }
  return 0;
}

extend_info_t *hs_client_get_random_intro_from_edge(const edge_connection_t *edge)
{
  zub_require(edge);
  if (edge->hs_ident)
    return client_get_random_intro(&edge->hs_ident->identity_pk);
  if (edge->rend_data)
    return hs_legacy_hooks()->rend_client_get_random_intro(edge->rend_data);
  return nullptr;
}

void hs_client_circuit_has_opened(origin_circuit_t *circ)
{
  zub_require(circ);
  // Circuits of the previous generation carry its query instead of an
  // identifier.
  const bool legacy = !circ->hs_ident;
  if (legacy && !circ->rend_data)
    return;
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      if (legacy)
        hs_legacy_hooks()->rend_client_introcirc_has_opened(circ);
      else
        client_intro_circ_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      if (legacy)
        hs_legacy_hooks()->rend_client_rendcirc_has_opened(circ);
      else
        client_rendezvous_circ_has_opened(circ);
      break;
    default:
      zub_unreachable_once();
      break;
  }
}

int hs_client_send_introduce1(origin_circuit_t *intro_circ, origin_circuit_t *rend_circ)
{
  zub_require(intro_circ && rend_circ);
  const uint8_t purpose = intro_circ->base_.purpose;
  const hs_desc_intro_point_t *ip = nullptr;
  const hs_descriptor_t *desc = nullptr;
  const ed25519_public_key_t *service_pk = nullptr;
  if (!intro_circ->hs_ident && intro_circ->rend_data)
    return hs_legacy_hooks()->rend_client_send_introduction(intro_circ, rend_circ);
  if ((purpose != CIRCUIT_PURPOSE_C_INTRODUCING && purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT &&
       purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACKED) ||
      !hs_ident_intro_circ_is_valid(intro_circ->hs_ident) || !rend_circ->hs_ident) {
    zub_unreachable_once();
    goto perm_err;
  }
  assert_circ_anonymity_ok(intro_circ, get_options());
  service_pk = &intro_circ->hs_ident->identity_pk;
  log_info(LD_REND, "Sending INTRODUCE1 cell to service %s on circuit %u",
           onion_address_of(service_pk).safe(), unsigned(intro_circ->base_.n_circ_id));

  desc = hs_cache_lookup_as_client(service_pk);
  if (!desc || !hs_client_any_intro_points_usable(service_pk, desc)) {
    log_info(LD_REND, "Request to %s %s. Trying to fetch a new descriptor.",
             onion_address_of(service_pk).safe(),
             desc ? "didn't have usable intro points" : "didn't have a descriptor");
    (void)hs_client_refetch_hsdesc(service_pk);
    streams_back_to_desc_wait(service_pk);
    return -1;
  }
  ip = find_desc_intro_point_by_auth_key(&intro_circ->hs_ident->intro_auth_pk, desc);
  if (!ip) {
    zub_unreachable_once();
    goto perm_err;
  }
  if (hs_circ_send_introduce1(intro_circ, rend_circ, ip, desc->subcredential) < 0) {
    if (intro_circ->base_.marked_for_close) {
      // The point could not be reached: new circuits are tried.
      close_unless_marked(rend_circ, END_CIRC_REASON_INTERNAL);
      return -1;
    }
    zub_unreachable_once();
    goto perm_err;
  }
  rend_circ->hs_ident->intro_enc_pk = ip->enc_key;
  rend_circ->hs_ident->intro_auth_pk = intro_circ->hs_ident->intro_auth_pk;
  circuit_change_purpose(&intro_circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  intro_circ->base_.timestamp_dirty = time(nullptr);
  circuitlist_hooks()->pathbias_count_use_attempt(intro_circ);
  return 0;

perm_err:
  close_unless_marked(intro_circ, END_CIRC_REASON_INTERNAL);
  close_unless_marked(rend_circ, END_CIRC_REASON_INTERNAL);
  return -2;
}

int hs_client_reextend_intro_circuit(origin_circuit_t *circ)
{
  zub_require(circ && (circ->hs_ident || circ->rend_data));
  extend_info_t *ei = circ->hs_ident
                          ? client_get_random_intro(&circ->hs_ident->identity_pk)
                          : hs_legacy_hooks()->rend_client_get_random_intro(circ->rend_data);
  if (!ei) {
    log_warn(LD_REND, "No usable introduction points left. Closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  int ret = 0;
  if (circ->remaining_relay_early_cells) {
    log_info(LD_REND, "Re-extending circ %u, this time to %s.", unsigned(circ->base_.n_circ_id),
             safe_str_client(extend_info_describe(ei)));
    ret = hs_client_hooks()->circuit_extend_to_new_exit.get_or(circuit_extend_to_new_exit)(
        circ, ei);
    if (ret == 0)
      circ->base_.timestamp_dirty = time(nullptr);
  } else {
    log_info(LD_REND, "Closing intro circ %u (out of RELAY_EARLY cells).",
             unsigned(circ->base_.n_circ_id));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  }
  extend_info_free(ei);
  return ret;
}

void hs_client_note_intro_circ_failure(const origin_circuit_t *circ, unsigned int failure)
{
  zub_require(circ && circ->hs_ident);
  const ed25519_public_key_t *service_pk = &circ->hs_ident->identity_pk;
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
  const extend_info_t *exit = final_hop(circ);
  if (!desc || !exit)
    return;
  // Awaiting its acknowledgement, the circuit knows the key it introduced
  // under; still on its way, only the relay it extends to.
  const hs_desc_intro_point_t *ip =
      circ->base_.purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT
          ? find_desc_intro_point_by_auth_key(&circ->hs_ident->intro_auth_pk, desc)
          : find_desc_intro_point_by_legacy_id(exit->identity_digest, desc);
  // A point of a descriptor replaced since is nobody's concern.
  if (!ip)
    return;
  const char *what = failure == INTRO_POINT_FAILURE_UNREACHABLE
                         ? "(building circuit to intro point). Marking intro point as possibly "
                           "unreachable."
                     : failure == INTRO_POINT_FAILURE_TIMEOUT
                         ? "(awaiting ack). Recording timeout."
                         : "(awaiting ack). Marking intro point as failed.";
  log_info(LD_REND, "Failed intro circ %u for service %s to %s %s",
           unsigned(circ->global_identifier), onion_address_of(service_pk).safe(),
           safe_str_client(extend_info_describe(exit)), what);
  hs_cache_client_intro_state_note(service_pk, intro_auth_key(ip),
                                   static_cast<rend_intro_point_failure_t>(failure));
}

int hs_client_receive_introduce_ack(origin_circuit_t *circ, const uint8_t *payload,
                                    size_t payload_len)
{
  zub_require(circ);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Unexpected INTRODUCE_ACK on circuit %u.", unsigned(circ->base_.n_circ_id));
    return protocol_refusal(circ);
  }
  zub_require(circ->build_state && circ->build_state->chosen_exit);
  assert_circ_anonymity_ok(circ, get_options());
  if (!circ->hs_ident) {
    if (!circ->rend_data) {
      zub_unreachable_once();
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
      return -1;
    }
    // The previous generation's acknowledgement is an empty body.
    const int ret = hs_legacy_hooks()->rend_client_introduction_acked(circ, payload, payload_len);
    pathbias_use_success(circ);
    return ret;
  }

  int ret = -1;
  const int status = hs_cell_parse_introduce_ack(payload, payload_len);
  const ed25519_public_key_t *service_pk = &circ->hs_ident->identity_pk;
  switch (status) {
    case HS_CELL_INTRO_ACK_SUCCESS: {
      log_info(LD_REND, "Received INTRODUCE_ACK ack! Informing rendezvous");
      origin_circuit_t *rend =
          hs_circuitmap_get_established_rend_circ_client_side(circ->hs_ident->rendezvous_cookie);
      if (rend) {
        assert_circ_anonymity_ok(rend, get_options());
        // RENDEZVOUS2 may have come first.
        if (rend->base_.purpose != CIRCUIT_PURPOSE_C_REND_JOINED) {
          circuit_change_purpose(&rend->base_, CIRCUIT_PURPOSE_C_REND_READY_ACKED);
          rend->base_.timestamp_dirty = time(nullptr);
        }
      } else {
        log_warn(LD_REND, "Can't find any rendezvous circuit. Stopping");
      }
      circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
      ret = 0;
      break;
    }
    case HS_CELL_INTRO_ACK_FAILURE:
    case HS_CELL_INTRO_ACK_BADFMT:
    case HS_CELL_INTRO_ACK_NORELAY: {
      log_info(LD_REND, "Received INTRODUCE_ACK nack by %s. Reason: %u",
               safe_str_client(extend_info_describe(circ->build_state->chosen_exit)),
               unsigned(status));
      circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCING);
      hs_cache_client_intro_state_note(service_pk, &circ->hs_ident->intro_auth_pk,
                                       INTRO_POINT_FAILURE_GENERIC);
      const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
      if (!desc)
        zub_unreachable_once();
      if (desc && hs_client_any_intro_points_usable(service_pk, desc) &&
          hs_client_reextend_intro_circuit(circ) == 0) {
        ret = 0;
        break;
      }
      if (!circ->base_.marked_for_close) {
        circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
        circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
      }
      if (origin_circuit_t *rend =
              hs_circuitmap_get_rend_circ_client_side(circ->hs_ident->rendezvous_cookie))
        close_unless_marked(rend, END_CIRC_REASON_FINISHED);
      ret = -1;
      break;
    }
    default:
      log_info(LD_PROTOCOL, "Unknown INTRODUCE_ACK status code %u from %s", unsigned(status),
               safe_str_client(extend_info_describe(circ->build_state->chosen_exit)));
      break;
  }
  pathbias_use_success(circ);
  return ret;
}

int hs_client_receive_rendezvous_acked(origin_circuit_t *circ, const uint8_t *, size_t)
{
  zub_require(circ);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_ESTABLISH_REND) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got a RENDEZVOUS_ESTABLISHED but we were not expecting one. Closing circuit.");
    return protocol_refusal(circ);
  }
  log_info(LD_REND,
           "Received an RENDEZVOUS_ESTABLISHED. This circuit is now ready for rendezvous.");
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_REND_READY);
  circ->base_.timestamp_dirty = time(nullptr);
  pathbias_use_success(circ);
  connection_ap_attach_pending(1);
  return 0;
}

int hs_client_receive_rendezvous2(origin_circuit_t *circ, const uint8_t *payload,
                                  size_t payload_len)
{
  zub_require(circ);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_REND_READY &&
      circ->base_.purpose != CIRCUIT_PURPOSE_C_REND_READY_ACKED) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Unexpected RENDEZVOUS2 cell on circuit %u. Closing circuit.",
           unsigned(circ->base_.n_circ_id));
    return protocol_refusal(circ);
  }
  log_info(LD_REND, "Got RENDEZVOUS2 cell from hidden service on circuit %u.",
           unsigned(circ->base_.n_circ_id));
  // Without an identifier the circuit is of the previous generation, whose
  // client closes it itself on failure.
  if (!circ->hs_ident) {
    if (circ->rend_data)
      return hs_legacy_hooks()->rend_client_receive_rendezvous(circ, payload, payload_len);
    return protocol_refusal(circ);
  }
  if (handle_rendezvous2(circ, payload, payload_len) < 0)
    return protocol_refusal(circ);
  return 0;
}

#include "feature/hs/hs_circuit.h"

#include <cstring>

#include "core/crypto/hs_ntor.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "core/or/sendme.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/hs/cell_introduce1.h"

namespace {

// Key material of a previous-generation hop: SHA-1 digests and AES-128.
constexpr size_t kLegacyKeyLen = 72;
constexpr size_t kLegacyDhLen = 128;

void free_hop(crypt_path_t *hop)
{
  if (!hop)
    return;
  relay_crypto_clear(&hop->crypto);
  extend_info_free(hop->extend_info);
  memwipe(hop, 0, sizeof(*hop));
  zub_free(hop);
}

// The end-to-end hop of the current generation from the handshake's seed;
// the service side takes the keys the other way round.
crypt_path_t *create_rend_cpath(const uint8_t *ntor_key_seed, size_t seed_len,
                                int is_service_side)
{
  uint8_t keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  crypt_path_t *hop = nullptr;
  if (hs_ntor_circuit_key_expansion(ntor_key_seed, seed_len, keys, sizeof(keys)) == 0) {
    hop = zub_new_zero<crypt_path_t>();
    hop->magic = CRYPT_PATH_MAGIC;
    if (circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), sizeof(keys),
                                  is_service_side, 1) < 0) {
      free_hop(hop);
      hop = nullptr;
    }
  }
  memwipe(keys, 0, sizeof(keys));
  return hop;
}

// The hop joins the circuit as its open last one, and the circuit becomes
// a joined rendezvous circuit of its side.
void finalize_rend_circuit(origin_circuit_t *circ, crypt_path_t *hop, int is_service_side)
{
  circuit_change_purpose((&(circ)->base_), is_service_side ? CIRCUIT_PURPOSE_S_REND_JOINED
                                                            : CIRCUIT_PURPOSE_C_REND_JOINED);
  hop->state = CPATH_STATE_OPEN;
  hop->package_window = circuit_initial_package_window();
  hop->deliver_window = CIRCWINDOW_START;
  // A circuit that waited past its build timeout is usable now.
  circ->hs_circ_has_timed_out = 0;
  onion_append_to_cpath(&circ->cpath, hop);
  if (circ->build_state)
    circ->build_state->pending_final_cpath = nullptr;
  if (!is_service_side)
    circuit_try_attaching_streams(circ);
}

bool purpose_fits(const origin_circuit_t *circ, int is_service_side)
{
  const uint8_t p = (&(circ)->base_)->purpose;
  if (is_service_side) {
    if (p != CIRCUIT_PURPOSE_S_CONNECT_REND) {
      log_warn(LD_BUG, "HS e2e circuit setup with wrong purpose (%d)", int(p));
      return false;
    }
  } else if (p != CIRCUIT_PURPOSE_C_REND_READY && p != CIRCUIT_PURPOSE_C_REND_READY_ACKED) {
    log_warn(LD_BUG, "Client e2e circuit setup with wrong purpose (%d)", int(p));
    return false;
  }
  return true;
}

link_specifier_t *lspec_of(const extend_info_t *ei, uint8_t type)
{
  hs_desc_link_specifier_t *ls = hs_desc_link_specifier_new(ei, type);
  if (!ls)
    return nullptr;
  link_specifier_t *out = hs_desc_lspec_to_quendle(ls);
  hs_desc_link_specifier_free(ls);
  return out;
}

// How the service reaches our rendezvous point: IPv4 address, legacy
// identity, Ed25519 identity where its links authenticate with it, IPv6
// address where it has one. Null when the IPv4 part is missing.
smartlist_t *rendezvous_point_lspecs(const extend_info_t *ei)
{
  if (zub_addr_family(&ei->addr) != AF_INET || zub_addr_is_null(&ei->addr) || !ei->port) {
    zub_unreachable_once();
    return nullptr;
  }
  smartlist_t *lspecs = smartlist_new();
  smartlist_add(lspecs, lspec_of(ei, HS_DESC_LSPEC_IPV4));
  smartlist_add(lspecs, lspec_of(ei, HS_DESC_LSPEC_LEGACY_ID));
  const node_t *node = node_get_by_id(reinterpret_cast<const char *>(ei->identity_digest));
  if (node && node_supports_ed25519_link_authentication(node, 0)) {
    if (link_specifier_t *ed = lspec_of(ei, HS_DESC_LSPEC_ED25519_ID))
      smartlist_add(lspecs, ed);
  }
  zub_addr_port_t v6;
  if (node && node_has_ipv6_orport(node)) {
    node_get_pref_ipv6_orport(node, &v6);
    extend_info_t *ei6 = extend_info_new(nullptr, reinterpret_cast<const char *>(ei->identity_digest),
                                         nullptr, nullptr, nullptr, &v6.addr, v6.port);
    if (link_specifier_t *ls = lspec_of(ei6, HS_DESC_LSPEC_IPV6))
      smartlist_add(lspecs, ls);
    extend_info_free(ei6);
  }
  return lspecs;
}

}  // namespace

int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *circ, const uint8_t *ntor_key_seed,
                                   size_t seed_len, int is_service_side)
{
  zub_require(circ);
  zub_require(ntor_key_seed);
  if (!purpose_fits(circ, is_service_side)) {
    zub_unreachable_once();
    return -1;
  }
  crypt_path_t *hop = create_rend_cpath(ntor_key_seed, seed_len, is_service_side);
  if (!hop) {
    log_warn(LD_REND, "Couldn't get v3 %s cpath!", is_service_side ? "service-side" : "client-side");
    return -1;
  }
  finalize_rend_circuit(circ, hop, is_service_side);
  return 0;
}

int hs_circuit_setup_e2e_rend_circ_legacy_client(origin_circuit_t *circ,
                                                 const uint8_t *rend_cell_body)
{
  zub_require(circ);
  zub_require(rend_cell_body);
  if (!purpose_fits(circ, 0)) {
    zub_unreachable_once();
    return -1;
  }
  // RENDEZVOUS2 may come as soon as the point acknowledged our cookie,
  // before any INTRODUCE1 made the hop and its half of the handshake.
  crypt_path_t *hop = circ->build_state ? circ->build_state->pending_final_cpath : nullptr;
  if (!hop || !hop->rend_dh_handshake_state) {
    log_warn(LD_REND, "Couldn't get v2 cpath.");
    return -1;
  }
  char keys[DIGEST_LEN + kLegacyKeyLen];
  int ret = -1;
  if (crypto_dh_compute_secret(get_protocol_warning_severity_level(), hop->rend_dh_handshake_state,
                               reinterpret_cast<const char *>(rend_cell_body), kLegacyDhLen, keys,
                               sizeof(keys)) < 0) {
    log_warn(LD_GENERAL, "Couldn't complete DH handshake.");
    goto end;
  }
  if (!zub_memeq(keys, rend_cell_body + kLegacyDhLen, DIGEST_LEN)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "Incorrect digest of key material.");
    goto end;
  }
  if (circuit_init_cpath_crypto(hop, keys + DIGEST_LEN, kLegacyKeyLen, 0, 0) < 0)
    goto end;
  crypto_dh_free(hop->rend_dh_handshake_state);
  finalize_rend_circuit(circ, hop, 0);
  ret = 0;

end:
  memwipe(keys, 0, sizeof(keys));
  if (ret < 0)
    log_warn(LD_REND, "Couldn't get v2 cpath.");
  return ret;
}

int hs_circ_send_introduce1(origin_circuit_t *intro_circ, origin_circuit_t *rend_circ,
                            const hs_desc_intro_point_t *ip, const uint8_t *subcredential)
{
  zub_require(intro_circ && rend_circ && ip && subcredential);
  zub_require(intro_circ->hs_ident && rend_circ->hs_ident);
  const extend_info_t *rp = rend_circ->build_state ? rend_circ->build_state->chosen_exit : nullptr;
  if (!rp) {
    log_info(LD_REND, "Unable to get rendezvous point for circuit %u. Failing.",
             unsigned(rend_circ->global_identifier));
    return -1;
  }
  smartlist_t *lspecs = rendezvous_point_lspecs(rp);
  if (!lspecs) {
    log_warn(LD_REND, "Unable to get link specifiers for INTRODUCE1 cell on circuit %u.",
             unsigned(intro_circ->global_identifier));
    return -1;
  }
  hs_cell_introduce1_data_t data{};
  data.is_legacy = ip->legacy.key != nullptr;
  data.legacy_key = ip->legacy.key;
  data.auth_pk = &ip->auth_key_cert->signed_key;
  data.enc_pk = &ip->enc_key;
  data.subcredential = subcredential;
  data.onion_pk = &rp->curve25519_onion_key;
  data.rendezvous_cookie = rend_circ->hs_ident->rendezvous_cookie;
  data.client_kp = &rend_circ->hs_ident->rendezvous_client_kp;
  data.link_specifiers = lspecs;
  memcpy(intro_circ->hs_ident->rendezvous_cookie, rend_circ->hs_ident->rendezvous_cookie,
         HS_REND_COOKIE_LEN);

  uint8_t payload[RELAY_PAYLOAD_SIZE];
  int ret = -1;
  const ssize_t len = hs_cell_build_introduce1(&data, payload);
  if (len < 0) {
    zub_unreachable_once();
  } else if (relay_send_command_from_edge(0, (&(intro_circ)->base_), RELAY_COMMAND_INTRODUCE1,
                                          reinterpret_cast<const char *>(payload), size_t(len),
                                          intro_circ->cpath->prev) < 0) {
    log_warn(LD_REND, "Unable to send INTRODUCE1 cell on circuit %u.",
             unsigned(intro_circ->global_identifier));
  } else {
    ret = 0;
  }
  hs_cell_introduce1_data_clear(&data);
  memwipe(payload, 0, sizeof(payload));
  return ret;
}

int hs_circ_send_establish_rendezvous(origin_circuit_t *circ)
{
  zub_require(circ);
  zub_require((&(circ)->base_)->purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  zub_require(circ->hs_ident);
  log_info(LD_REND, "Send an ESTABLISH_RENDEZVOUS cell on circuit %u",
           unsigned(circ->global_identifier));
  (&(circ)->base_)->timestamp_dirty = time(nullptr);
  circuitlist_hooks()->pathbias_count_use_attempt(circ);
  crypto_rand(reinterpret_cast<char *>(circ->hs_ident->rendezvous_cookie), HS_REND_COOKIE_LEN);
  if (curve25519_keypair_generate(&circ->hs_ident->rendezvous_client_kp, 0) < 0) {
    zub_unreachable_once();
    return -1;
  }
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  int ret = -1;
  const ssize_t len = hs_cell_build_establish_rendezvous(circ->hs_ident->rendezvous_cookie, payload);
  if (len < 0) {
    zub_unreachable_once();
  } else if (relay_send_command_from_edge(0, (&(circ)->base_), RELAY_COMMAND_ESTABLISH_RENDEZVOUS,
                                          reinterpret_cast<const char *>(payload), size_t(len),
                                          circ->cpath->prev) < 0) {
    log_warn(LD_REND, "Unable to send ESTABLISH_RENDEZVOUS cell on circuit %u",
             unsigned(circ->global_identifier));
  } else {
    ret = 0;
  }
  memwipe(payload, 0, sizeof(payload));
  return ret;
}

void hs_circ_cleanup(circuit_t *circ)
{
  if (circ->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO || circ->purpose == CIRCUIT_PURPOSE_S_INTRO)
    hs_service_intro_circ_has_closed(TO_ORIGIN_CIRCUIT(circ));
  // Its token must not find a circuit that is closing or gone.
  if (circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
}

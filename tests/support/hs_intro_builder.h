#pragma once
// What tests and benchmarks of introduction and rendezvous build in
// memory: a circuit with one open hop, and a client's INTRODUCE1 body for a
// service's introduction point.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_service.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/malloc/malloc.h"
#include "quendle/ed25519_cert.h"

namespace hsintro {

// An origin circuit of `purpose` with one open hop under fixed keys.
inline origin_circuit_t *one_hop_circuit(uint8_t purpose)
{
  origin_circuit_t *c = origin_circuit_new();
  c->base_.purpose = purpose;
  auto *hop = zub_new_zero<crypt_path_t>();
  hop->magic = CRYPT_PATH_MAGIC;
  hop->state = CPATH_STATE_OPEN;
  std::string keys(CPATH_KEY_MATERIAL_LEN, 'k');
  if (relay_crypto_init(&hop->crypto, keys.data(), keys.size(), 0, 0) < 0)
    abort();
  hop->next = hop->prev = hop;
  c->cpath = hop;
  return c;
}

// The body for `ip` of `service`, naming a rendezvous point at
// 127.0.0.2:9001 with the 20-byte `cookie` and fresh client keys; empty
// when it cannot be built.
inline std::vector<uint8_t> client_introduce1(const hs_service_t *service,
                                              const hs_service_intro_point_t *ip,
                                              const uint8_t *cookie)
{
  curve25519_keypair_t client, rp;
  if (curve25519_keypair_generate(&client, 0) < 0 || curve25519_keypair_generate(&rp, 0) < 0)
    return {};
  hs_cell_introduce1_data_t d{};
  d.auth_pk = &ip->auth_key_kp.pubkey;
  d.enc_pk = &ip->enc_key_kp.pubkey;
  d.subcredential = service->desc_current->desc->subcredential;
  d.onion_pk = &rp.pubkey;
  d.rendezvous_cookie = cookie;
  d.client_kp = &client;
  d.link_specifiers = smartlist_new();
  link_specifier_t *v4 = link_specifier_new();
  v4->ls_type = LS_IPV4;
  v4->ls_len = 6;
  v4->un_ipv4_addr = 0x7f000002;
  v4->un_ipv4_port = 9001;
  smartlist_add(d.link_specifiers, v4);
  link_specifier_t *id = link_specifier_new();
  id->ls_type = LS_LEGACY_ID;
  id->ls_len = 20;
  memset(id->un_legacy_id, 5, 20);
  smartlist_add(d.link_specifiers, id);
  std::vector<uint8_t> body(RELAY_PAYLOAD_SIZE);
  const ssize_t len = hs_cell_build_introduce1(&d, body.data());
  hs_cell_introduce1_data_clear(&d);
  body.resize(len > 0 ? size_t(len) : 0);
  return body;
}

}  // namespace hsintro

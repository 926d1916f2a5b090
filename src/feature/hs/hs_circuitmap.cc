#include "feature/hs/hs_circuitmap.h"

#include <cstring>
#include <initializer_list>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_circuitmap_internal.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// The type takes no part in the hash: equal bytes under two types share a
// bucket and are told apart by the equality test.
uint64_t hs_circuit_hash_token(const circuit_t *circ)
{
  return siphash24g(circ->hs_token->token, circ->hs_token->token_len);
}

bool hs_circuits_have_same_token(const circuit_t *a, const circuit_t *b)
{
  const hs_token_t *x = a->hs_token, *y = b->hs_token;
  return x->type == y->type && x->token_len == y->token_len &&
         !memcmp(x->token, y->token, x->token_len);
}

struct hs_circuitmap_ht : ht_head<circuit_t, &circuit_t::hs_circuitmap_node,
                                  hs_circuit_hash_token, hs_circuits_have_same_token> {};

hs_circuitmap_ht *the_hs_circuitmap = nullptr;

// The bytes follow the record in the same allocation, so that a lookup
// reaches them without one more cache miss.
hs_token_t *hs_token_new(hs_token_type_t type, size_t token_len, const uint8_t *token)
{
  zub_require(token);
  auto *t = static_cast<hs_token_t *>(zub_malloc_zero(sizeof(hs_token_t) + token_len));
  t->type = type;
  t->token_len = token_len;
  t->token = reinterpret_cast<uint8_t *>(t + 1);
  memcpy(t->token, token, token_len);
  return t;
}

// Cookies are secrets of the circuit's two ends.
void hs_token_free(hs_token_t *t)
{
  if (!t)
    return;
  memwipe(t, 0, sizeof(hs_token_t) + t->token_len);
  zub_free(t);
}

// A circuit that only carries the token to look for. Lookups run on the
// main thread alone, so one search record serves them all.
circuit_t *search_for(hs_token_t *token)
{
  static circuit_t search;
  search.hs_token = token;
  return &search;
}

circuit_t *find_registered(hs_token_type_t type, size_t token_len, const uint8_t *token)
{
  zub_require(the_hs_circuitmap);
  hs_token_t t{type, token_len, const_cast<uint8_t *>(token)};
  return HT_FIND(the_hs_circuitmap, search_for(&t));
}

circuit_t *find_usable(hs_token_type_t type, size_t token_len, const uint8_t *token,
                       std::initializer_list<uint8_t> purposes)
{
  circuit_t *circ = find_registered(type, token_len, token);
  if (!circ || circ->marked_for_close)
    return nullptr;
  for (uint8_t purpose : purposes)
    if (circ->purpose == purpose)
      return circ;
  return nullptr;
}

or_circuit_t *relay_side(circuit_t *circ)
{
  return circ ? TO_OR_CIRCUIT(circ) : nullptr;
}

origin_circuit_t *origin_side(circuit_t *circ)
{
  return circ ? TO_ORIGIN_CIRCUIT(circ) : nullptr;
}

}  // namespace

void hs_circuitmap_init(void)
{
  zub_require(!the_hs_circuitmap);
  the_hs_circuitmap = new hs_circuitmap_ht;
  HT_INIT(the_hs_circuitmap);
}

void hs_circuitmap_free_all(void)
{
  if (!the_hs_circuitmap)
    return;
  HT_CLEAR(the_hs_circuitmap);
  delete the_hs_circuitmap;
  the_hs_circuitmap = nullptr;
}

unsigned hs_circuitmap_size(void)
{
  return the_hs_circuitmap ? HT_SIZE(the_hs_circuitmap) : 0;
}

circuit_t *hs_circuitmap_get_circuit(hs_token_type_t type, size_t token_len,
                                     const uint8_t *token)
{
  return find_registered(type, token_len, token);
}

void hs_circuitmap_remove_circuit(circuit_t *circ)
{
  zub_require(circ);
  if (!circ->hs_token)
    return;
  // Circuits outliving the map keep nothing in it.
  if (the_hs_circuitmap) {
    circuit_t *found = HT_REMOVE(the_hs_circuitmap, circ);
    if (found)
      zub_require(found == circ);
    else
      log_warn(LD_BUG, "Could not find circuit (%u) in circuitmap.", unsigned(circ->n_circ_id));
  }
  hs_token_free(circ->hs_token);
  circ->hs_token = nullptr;
}

void hs_circuitmap_register_circuit(circuit_t *circ, hs_token_type_t type, size_t token_len,
                                    const uint8_t *token)
{
  zub_require(circ);
  zub_require(the_hs_circuitmap);
  hs_token_t *new_token = hs_token_new(type, token_len, token);
  if (circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
  if (circuit_t *holder = HT_FIND(the_hs_circuitmap, search_for(new_token))) {
    hs_circuitmap_remove_circuit(holder);
    if (!holder->marked_for_close)
      circuit_mark_for_close(holder, END_CIRC_REASON_FINISHED);
  }
  circ->hs_token = new_token;
  HT_INSERT(the_hs_circuitmap, circ);
}

// ---- Registration ----

void hs_circuitmap_register_rend_circ_relay_side(or_circuit_t *circ, const uint8_t *cookie)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_REND_RELAY_SIDE, REND_COOKIE_LEN, cookie);
}

void hs_circuitmap_register_intro_circ_v2_relay_side(or_circuit_t *circ, const uint8_t *digest)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_INTRO_V2_RELAY_SIDE, DIGEST_LEN, digest);
}

void hs_circuitmap_register_intro_circ_v3_relay_side(or_circuit_t *circ,
                                                     const ed25519_public_key_t *auth_key)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_INTRO_V3_RELAY_SIDE, ED25519_PUBKEY_LEN,
                                 auth_key->pubkey);
}

void hs_circuitmap_register_rend_circ_service_side(origin_circuit_t *circ, const uint8_t *cookie)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_REND_SERVICE_SIDE, REND_COOKIE_LEN,
                                 cookie);
}

void hs_circuitmap_register_intro_circ_v2_service_side(origin_circuit_t *circ,
                                                       const uint8_t *digest)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_INTRO_V2_SERVICE_SIDE, DIGEST_LEN,
                                 digest);
}

void hs_circuitmap_register_intro_circ_v3_service_side(origin_circuit_t *circ,
                                                       const ed25519_public_key_t *auth_key)
{
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_INTRO_V3_SERVICE_SIDE, ED25519_PUBKEY_LEN,
                                 auth_key->pubkey);
}

void hs_circuitmap_register_rend_circ_client_side(origin_circuit_t *circ, const uint8_t *cookie)
{
  zub_expect(circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  hs_circuitmap_register_circuit(&circ->base_, HS_TOKEN_REND_CLIENT_SIDE, REND_COOKIE_LEN, cookie);
}

// ---- Lookups ----

or_circuit_t *hs_circuitmap_get_intro_circ_v3_relay_side(const ed25519_public_key_t *auth_key)
{
  return relay_side(find_usable(HS_TOKEN_INTRO_V3_RELAY_SIDE, ED25519_PUBKEY_LEN,
                                auth_key->pubkey, {CIRCUIT_PURPOSE_INTRO_POINT}));
}

or_circuit_t *hs_circuitmap_get_intro_circ_v2_relay_side(const uint8_t *digest)
{
  return relay_side(find_usable(HS_TOKEN_INTRO_V2_RELAY_SIDE, DIGEST_LEN, digest,
                                {CIRCUIT_PURPOSE_INTRO_POINT}));
}

or_circuit_t *hs_circuitmap_get_rend_circ_relay_side(const uint8_t *cookie)
{
  return relay_side(find_usable(HS_TOKEN_REND_RELAY_SIDE, REND_COOKIE_LEN, cookie,
                                {CIRCUIT_PURPOSE_REND_POINT_PENDING}));
}

origin_circuit_t *hs_circuitmap_get_intro_circ_v3_service_side(
    const ed25519_public_key_t *auth_key)
{
  return origin_side(find_usable(HS_TOKEN_INTRO_V3_SERVICE_SIDE, ED25519_PUBKEY_LEN,
                                 auth_key->pubkey,
                                 {CIRCUIT_PURPOSE_S_INTRO, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO}));
}

origin_circuit_t *hs_circuitmap_get_intro_circ_v2_service_side(const uint8_t *digest)
{
  return origin_side(find_usable(HS_TOKEN_INTRO_V2_SERVICE_SIDE, DIGEST_LEN, digest,
                                 {CIRCUIT_PURPOSE_S_INTRO, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO}));
}

origin_circuit_t *hs_circuitmap_get_rend_circ_service_side(const uint8_t *cookie)
{
  return origin_side(find_usable(HS_TOKEN_REND_SERVICE_SIDE, REND_COOKIE_LEN, cookie,
                                 {CIRCUIT_PURPOSE_S_CONNECT_REND, CIRCUIT_PURPOSE_S_REND_JOINED}));
}

origin_circuit_t *hs_circuitmap_get_established_rend_circ_client_side(const uint8_t *cookie)
{
  return origin_side(find_usable(HS_TOKEN_REND_CLIENT_SIDE, REND_COOKIE_LEN, cookie,
                                 {CIRCUIT_PURPOSE_C_REND_READY,
                                  CIRCUIT_PURPOSE_C_REND_READY_ACKED,
                                  CIRCUIT_PURPOSE_C_REND_JOINED}));
}

origin_circuit_t *hs_circuitmap_get_rend_circ_client_side(const uint8_t *cookie)
{
  return origin_side(find_usable(HS_TOKEN_REND_CLIENT_SIDE, REND_COOKIE_LEN, cookie,
                                 {CIRCUIT_PURPOSE_C_REND_READY,
                                  CIRCUIT_PURPOSE_C_REND_READY_ACKED,
                                  CIRCUIT_PURPOSE_C_REND_JOINED,
                                  CIRCUIT_PURPOSE_C_ESTABLISH_REND}));
}

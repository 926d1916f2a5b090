#include "feature/hs/hs_ident.h"

#include <cstring>

#include "lib/log/util_bug.h"

namespace {

// Keys and the rendezvous secrets must not outlive the record.
template <class T>
void wipe_and_free(T *ident)
{
  if (!ident)
    return;
  memwipe(ident, 0, sizeof(*ident));
  zub_free(ident);
}

template <class T>
T *dup_record(const T *src)
{
  zub_require(src);
  return static_cast<T *>(zub_memdup(src, sizeof(*src)));
}

}  // namespace

hs_ident_circuit_t *hs_ident_circuit_new(const ed25519_public_key_t *identity_pk,
                                         hs_ident_circuit_type_t circuit_type)
{
  zub_require(identity_pk);
  zub_require(circuit_type == HS_IDENT_CIRCUIT_INTRO ||
              circuit_type == HS_IDENT_CIRCUIT_RENDEZVOUS);
  auto *ident = zub_new_zero<hs_ident_circuit_t>();
  ed25519_pubkey_copy(&ident->identity_pk, identity_pk);
  ident->circuit_type = circuit_type;
  return ident;
}

hs_ident_circuit_t *hs_ident_circuit_dup(const hs_ident_circuit_t *src)
{
  return dup_record(src);
}

void hs_ident_circuit_free_(hs_ident_circuit_t *ident)
{
  wipe_and_free(ident);
}

int hs_ident_intro_circ_is_valid(const hs_ident_circuit_t *ident)
{
  return ident && !ed25519_public_key_is_zero(&ident->identity_pk) &&
         !ed25519_public_key_is_zero(&ident->intro_auth_pk);
}

void hs_ident_dir_conn_init(const ed25519_public_key_t *identity_pk,
                            const ed25519_public_key_t *blinded_pk, hs_ident_dir_conn_t *ident)
{
  zub_require(identity_pk);
  zub_require(blinded_pk);
  zub_require(ident);
  ed25519_pubkey_copy(&ident->identity_pk, identity_pk);
  ed25519_pubkey_copy(&ident->blinded_pk, blinded_pk);
}

hs_ident_dir_conn_t *hs_ident_dir_conn_dup(const hs_ident_dir_conn_t *src)
{
  return dup_record(src);
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident)
{
  wipe_and_free(ident);
}

hs_ident_edge_conn_t *hs_ident_edge_conn_new(const ed25519_public_key_t *identity_pk)
{
  zub_require(identity_pk);
  auto *ident = zub_new_zero<hs_ident_edge_conn_t>();
  ed25519_pubkey_copy(&ident->identity_pk, identity_pk);
  return ident;
}

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident)
{
  wipe_and_free(ident);
}

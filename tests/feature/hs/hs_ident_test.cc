// Onion-service identifiers: copies independent of their source, the
// validity of an introduction identifier and the circuit types allowed.
#include "feature/hs/hs_ident.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ed25519_public_key_t key_of(uint8_t byte)
{
  ed25519_public_key_t k;
  memset(k.pubkey, byte, sizeof(k.pubkey));
  return k;
}

bool same_key(const ed25519_public_key_t &a, const ed25519_public_key_t &b)
{
  return !memcmp(a.pubkey, b.pubkey, sizeof(a.pubkey));
}

TEST(HsIdent, CircuitCopyOutlivesItsSource)
{
  const ed25519_public_key_t id = key_of(1);
  hs_ident_circuit_t *src = hs_ident_circuit_new(&id, HS_IDENT_CIRCUIT_RENDEZVOUS);
  EXPECT_TRUE(same_key(src->identity_pk, id));
  EXPECT_EQ(src->circuit_type, HS_IDENT_CIRCUIT_RENDEZVOUS);
  EXPECT_TRUE(ed25519_public_key_is_zero(&src->intro_auth_pk));
  EXPECT_EQ(src->num_rdv_streams, 0u);
  src->intro_auth_pk = key_of(2);
  memset(src->intro_enc_pk.public_key, 3, CURVE25519_PUBKEY_LEN);
  memset(src->rendezvous_cookie, 4, HS_REND_COOKIE_LEN);
  memset(src->rendezvous_handshake_info, 5, HS_REND_HANDSHAKE_INFO_LEN);
  memset(&src->rendezvous_client_kp, 6, sizeof(src->rendezvous_client_kp));
  memset(src->rendezvous_ntor_key_seed, 7, DIGEST256_LEN);
  src->num_rdv_streams = 8;
  const hs_ident_circuit_t expected = *src;

  hs_ident_circuit_t *copy = hs_ident_circuit_dup(src);
  hs_ident_circuit_free(src);
  EXPECT_EQ(src, nullptr);
  // Every byte of the copy is still there after its source is gone.
  EXPECT_EQ(memcmp(copy, &expected, sizeof(expected)), 0);
  hs_ident_circuit_free(copy);
  hs_ident_circuit_free(copy);  // null is accepted

  const ed25519_public_key_t blinded = key_of(9);
  hs_ident_dir_conn_t dir;
  hs_ident_dir_conn_init(&id, &blinded, &dir);
  hs_ident_dir_conn_t *dir_copy = hs_ident_dir_conn_dup(&dir);
  memset(&dir, 0, sizeof(dir));
  EXPECT_TRUE(same_key(dir_copy->identity_pk, id));
  EXPECT_TRUE(same_key(dir_copy->blinded_pk, blinded));
  hs_ident_dir_conn_free(dir_copy);
  EXPECT_EQ(dir_copy, nullptr);

  ed25519_public_key_t service = key_of(10);
  hs_ident_edge_conn_t *edge = hs_ident_edge_conn_new(&service);
  service = key_of(11);
  EXPECT_TRUE(same_key(edge->identity_pk, key_of(10)));
  hs_ident_edge_conn_free(edge);
  EXPECT_EQ(edge, nullptr);
}

TEST(HsIdent, IntroductionIdentifierValidity)
{
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(nullptr));
  const ed25519_public_key_t id = key_of(1);
  hs_ident_circuit_t *ident = hs_ident_circuit_new(&id, HS_IDENT_CIRCUIT_INTRO);
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(ident));  // no authentication key yet
  ident->intro_auth_pk = key_of(2);
  EXPECT_TRUE(hs_ident_intro_circ_is_valid(ident));
  ident->identity_pk = key_of(0);
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(ident));
  hs_ident_circuit_free(ident);
}

using HsIdentDeathTest = ::testing::Test;
TEST_F(HsIdentDeathTest, OnlyIntroductionAndRendezvousCircuits)
{
  const ed25519_public_key_t id = key_of(1);
  for (int type : {0, 3})
    EXPECT_DEATH((void)hs_ident_circuit_new(&id, hs_ident_circuit_type_t(type)), "") << type;
}

}  // namespace

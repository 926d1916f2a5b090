#pragma once
// One directory authority's key certificate: its identity key vouching for a
// medium-term signing key until `expires`.

#include <cstdint>
#include <ctime>

#include "feature/nodelist/signed_descriptor_st.h"

struct crypto_pk_t;

struct authority_cert_t {
  signed_descriptor_t cache_info;
  crypto_pk_t *identity_key;  // owned
  crypto_pk_t *signing_key;   // owned
  char signing_key_digest[DIGEST_LEN];
  time_t expires;
  uint32_t addr;  // IPv4, host order; 0 when the certificate names none
  uint16_t dir_port;
};

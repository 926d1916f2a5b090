#include "feature/nodelist/authcert.h"

#include "feature/nodelist/authority_cert_st.h"
#include "lib/crypt_ops/crypto_rsa.h"

void authority_cert_free_(authority_cert_t *cert)
{
  if (!cert)
    return;
  zub_free(cert->cache_info.signed_descriptor_body);
  crypto_pk_free(cert->identity_key);
  crypto_pk_free(cert->signing_key);
  zub_free(cert);
}

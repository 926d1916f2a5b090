#pragma once
// The generated test authorities as configured v3 directory authorities,
// so documents they sign can be checked and installed.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "feature/nodelist/dirlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"

namespace dirgen {

// Adds authority `i` to the directory-server list, which owns and frees it.
inline dir_server_t *configure_authority(int i)
{
  const Authority &a = authority(i);
  auto *ds = zub_new_zero<dir_server_t>();
  ds->nickname = zub_strdup(a.nickname.c_str());
  ds->address = zub_strdup(a.address.c_str());
  ds->dir_port = a.dir_port;
  ds->is_authority = 1;
  ds->type = V3_DIRINFO;
  memcpy(ds->v3_identity_digest, a.id_digest.data(), DIGEST_LEN);
  dir_server_add(ds);
  return ds;
}

// A generated RSA key as the daemon's own key type; the caller frees it.
inline crypto_pk_t *pk_of(EVP_PKEY *key)
{
  unsigned char *der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  crypto_pk_t *pk = crypto_pk_asn1_decode_private(reinterpret_cast<char *>(der), size_t(len));
  OPENSSL_free(der);
  return pk;
}

}  // namespace dirgen

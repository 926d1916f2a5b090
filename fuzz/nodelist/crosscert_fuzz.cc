// RSA-to-Ed25519 cross-certificates from arbitrary bytes, checked against a
// fixed RSA key and the key the bytes name: never good (nobody holds the
// key's private half), never an internal error.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static crypto_pk_t *key = [] {
    log_global_min_severity_ = LOG_ERR;
    if (crypto_global_init(0, nullptr, nullptr) < 0)
      abort();
    crypto_pk_t *k = crypto_pk_new();
    if (crypto_pk_generate_key_with_bits(k, 1024) < 0)
      abort();
    return k;
  }();
  ed25519_public_key_t ed;
  memset(&ed, 0, sizeof(ed));
  if (size >= 32)
    memcpy(ed.pubkey, data, 32);
  int rv = rsa_ed25519_crosscert_check(data, size, key, &ed, 0);
  if (rv >= 0 || rv < -6 || rv == -1)
    abort();
  return 0;
}

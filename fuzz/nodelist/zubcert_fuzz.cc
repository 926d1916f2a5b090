// Ed25519 certificates from arbitrary bytes. A certificate that parses keeps
// its bytes, checks without crashing under its own key, and its text form is
// well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    log_global_min_severity_ = LOG_ERR;
    return crypto_global_init(0, nullptr, nullptr) == 0;
  }();
  if (!ready)
    abort();
  zub_cert_t *cert = zub_cert_parse(data, size);
  if (!cert)
    return 0;
  if (cert->encoded_len != size || memcmp(cert->encoded, data, size))
    abort();
  zub_cert_t *dup = zub_cert_dup(cert);
  if (!zub_cert_eq(cert, dup))
    abort();
  int rv = zub_cert_checksig(cert, nullptr, 1);
  if (rv == 0 && !cert->sig_ok)
    abort();
  (void)zub_cert_checksig(dup, &cert->signed_key, 0);
  char *text = nullptr;
  if (zub_cert_encode_ed22519(cert, &text) < 0)
    abort();
  if (strncmp(text, "-----BEGIN ED25519 CERT-----\n", 29))
    abort();
  zub_free(text);
  zub_cert_free(dup);
  zub_cert_free(cert);
  return 0;
}

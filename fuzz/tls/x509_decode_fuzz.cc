// X.509 certificates as a link peer sends them in CERTS cells: whatever
// decodes must re-encode to the same bytes and survive the peer checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/tls/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    log_global_min_severity_ = LOG_ERR;
    return true;
  }();
  (void)quiet;
  zub_x509_cert_t *cert = zub_x509_cert_decode(data, size);
  if (!cert)
    return 0;
  const uint8_t *der;
  size_t len;
  zub_x509_cert_get_der(cert, &der, &len);
  if (len != size || memcmp(der, data, size) != 0)
    abort();
  (void)zub_tls_cert_is_valid(LOG_INFO, cert, cert, 1700000000, 0);
  crypto_pk_t *key = zub_tls_cert_get_key(cert);
  crypto_pk_free(key);
  zub_x509_cert_t *dup = zub_x509_cert_dup(cert);
  if (!dup || memcmp(zub_x509_cert_get_cert_digests(dup), zub_x509_cert_get_cert_digests(cert),
                     sizeof(common_digests_t)) != 0)
    abort();
  zub_x509_cert_free(dup);
  zub_x509_cert_free(cert);
  return 0;
}

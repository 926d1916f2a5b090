#pragma once
// X.509 certificates as relays exchange them on links and in CERTS cells:
// the library certificate with its DER bytes and the SHA-1/SHA-256 digests of
// the whole certificate and of its RSA key, so callers compare and send
// certificates without touching the library.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

typedef struct x509_st zub_x509_cert_impl_t;
struct crypto_pk_t;

struct zub_x509_cert_t {
  zub_x509_cert_impl_t *cert;  // owned
  uint8_t *encoded;            // owned DER copy
  size_t encoded_len;
  unsigned pkey_digests_set : 1;  // set once key digests were computed, RSA or not
  common_digests_t cert_digests;  // of `encoded`
  common_digests_t pkey_digests;  // of the RSA public key; zero for other keys
};

// How far outside its validity window a peer's certificate is still taken.
constexpr time_t ZUB_X509_PAST_SLACK = 48 * 60 * 60;
constexpr time_t ZUB_X509_FUTURE_SLACK = 30 * 24 * 60 * 60;

// Wraps `x509` (ownership passes in). Returns the wrapper, or null for a
// null input or after logging a failure (the certificate is then freed).
[[nodiscard]] zub_x509_cert_t *zub_x509_cert_new(zub_x509_cert_impl_t *x509);
// Frees the certificate and the DER copy, then poisons and frees the
// wrapper; accepts null.
void zub_x509_cert_free_(zub_x509_cert_t *cert);
#define zub_x509_cert_free(c) FREE_AND_NULL(zub_x509_cert_free_, (c))
// A new wrapper around a duplicate of the certificate.
[[nodiscard]] zub_x509_cert_t *zub_x509_cert_dup(const zub_x509_cert_t *cert);
// Decodes exactly `encoded_len` DER bytes that re-encode to themselves;
// null (logged at info) otherwise.
[[nodiscard]] zub_x509_cert_t *zub_x509_cert_decode(const uint8_t *encoded, size_t encoded_len);
// The cached DER encoding; owned by the wrapper.
void zub_x509_cert_get_der(const zub_x509_cert_t *cert, const uint8_t **encoded_out,
                           size_t *size_out);
const common_digests_t *zub_x509_cert_get_cert_digests(const zub_x509_cert_t *cert);
// The RSA key's digests once computed, else null.
const common_digests_t *zub_x509_cert_get_id_digests(const zub_x509_cert_t *cert);
// A new handle on the certificate's RSA public key; null when the key is
// missing or not RSA. The caller owns it.
[[nodiscard]] crypto_pk_t *zub_tls_cert_get_key(zub_x509_cert_t *cert);
// 1 when `cert` is signed by `signing_cert`, lies within its validity window
// at `now` (with the slack above) and carries an acceptable key: RSA-1024
// exactly with `check_rsa_1024`, otherwise at least 1024 bits (128 for an
// elliptic-curve key). Else 0, with the reason logged at `severity`.
int zub_tls_cert_is_valid(int severity, const zub_x509_cert_t *cert,
                          const zub_x509_cert_t *signing_cert, time_t now, int check_rsa_1024);

void zub_x509_cert_impl_free_(zub_x509_cert_impl_t *cert);
#define zub_x509_cert_impl_free(c) FREE_AND_NULL(zub_x509_cert_impl_free_, (c))
// A new duplicate; null for null.
[[nodiscard]] zub_x509_cert_impl_t *zub_x509_cert_impl_dup_(zub_x509_cert_impl_t *cert);

/*
 * Wraps OpenSSL certificates together with their DER bytes and digests, and judges whether a
 * peer's certificate is acceptable. Creating, copying and decoding all end in zub_x509_cert_new,
 * which caches the encoding first because the certificate digest is taken from those bytes. The
 * validity check works on the library certificates inside the wrappers: signature first, then time
 * window, then key. A wrapper owns both its certificate and its DER copy, and one free call
 * releases them.
 */
#include "lib/tls/x509.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_ossl.h"
#include "lib/tls/x509_internal.h"
#include "lib/tls/zubtls_err.h"


namespace {

// Smallest keys a peer certificate may carry when no exact size is demanded.
constexpr int MIN_RSA_BITS = 1024;
constexpr int MIN_EC_BITS = 128;

// Logs the window of a certificate that failed the window test.
void log_cert_lifetime(int severity, const X509 *cert, const char *problem, time_t now)
{
  log_fn(severity, LD_GENERAL,
         "Certificate %s. Either their clock is set wrong, or your clock is wrong.", problem);

  // ASN1_TIME_print writes only to a BIO, so one memory BIO serves both dates in turn; its owner
  // releases it on every return.
  ossl_bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    log_warn(LD_GENERAL, "Couldn't allocate BIO!");
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "getting certificate lifetime");
    return;
  }
  char *s1 = nullptr, *s2 = nullptr;
  BUF_MEM *mem = nullptr;
  bool printed = false;
  if (ASN1_TIME_print(bio.get(), X509_get0_notBefore(cert)) == 1) {
    (void)BIO_get_mem_ptr(bio.get(), &mem);
    // The BIO's text is not NUL-terminated and the reset below discards it, so it is copied out by
    // length before the second date is printed.
    s1 = zub_strndup(mem->data, mem->length);
    (void)BIO_reset(bio.get());
    if (ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert)) == 1) {
      (void)BIO_get_mem_ptr(bio.get(), &mem);
      s2 = zub_strndup(mem->data, mem->length);
      printed = true;
    }
  }
  // `printed` is set only when both dates were copied. If just the second one fails, s1 is already
  // allocated and is still freed at the end.
  if (!printed) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "printing certificate lifetime");
  } else {
    char mytime[33];
    struct tm tm;
    if (zub_gmtime_r(&now, &tm) && strftime(mytime, 32, "%b %d %H:%M:%S %Y UTC", &tm) > 0) {
      log_fn(severity, LD_GENERAL,
             "(certificate lifetime runs from %s through %s. Your time is %s.)", s1, s2, mytime);
    } else {
      log_fn(severity, LD_GENERAL,
             "(certificate lifetime runs from %s through %s. Couldn't get your time.)", s1, s2);
    }
  }
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "getting certificate lifetime");
  zub_free(s1);
  zub_free(s2);
}

// The public key of `cert` when it is RSA, else null; the caller owns it.
EVP_PKEY *get_rsa_pkey(const X509 *cert)
{
  // X509_get_pubkey hands back a reference of its own, so the non-RSA exit has to release it, and
  // on success that duty passes to the caller.
  EVP_PKEY *pkey = X509_get_pubkey(const_cast<X509 *>(cert));
  if (!pkey)
    return nullptr;
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

}  // namespace

int zub_x509_cert_set_cached_der_encoding(zub_x509_cert_t *cert)
{
  // A null `buf` makes i2d_X509 allocate the output itself. That memory belongs to OPENSSL_free,
  // so the bytes are copied into memory that the wrapper can later release with zub_free.
  unsigned char *buf = nullptr;
  const int length = i2d_X509(cert->cert, &buf);
  if (length <= 0 || !buf) {
    OPENSSL_free(buf);
    return -1;
  }
  cert->encoded_len = size_t(length);
  cert->encoded = static_cast<uint8_t *>(zub_memdup(buf, size_t(length)));
  OPENSSL_free(buf);
  return 0;
}

zub_x509_cert_t *zub_x509_cert_new(zub_x509_cert_impl_t *x509)
{
  if (!x509)
    return nullptr;
  // The wrapper starts zeroed and takes the certificate at once, so the error path can free it
  // however far the steps below got.
  auto *cert = zub_new_zero<zub_x509_cert_t>();
  cert->cert = x509;

  if (zub_x509_cert_set_cached_der_encoding(cert) < 0)
    goto err;
  if (crypto_common_digests(&cert->cert_digests, reinterpret_cast<const char *>(cert->encoded),
                            cert->encoded_len) < 0)
    goto err;
  {
    // A key that is not RSA gives null here and leaves its digests zero, yet the flag below is
    // still set; zub_x509_cert_get_id_digests then returns zeroed digests, not null.
    crypto_pk_t *pk = zub_tls_cert_get_key(cert);
    if (pk) {
      const int r = crypto_pk_get_common_digests(pk, &cert->pkey_digests);
      crypto_pk_free(pk);
      if (r < 0) {
        log_warn(LD_CRYPTO, "unable to compute digests of certificate key");
        goto err;
      }
    }
  }
  cert->pkey_digests_set = 1;
  return cert;

err:
  log_err(LD_CRYPTO, "Couldn't wrap encoded X509 certificate.");
  zub_x509_cert_free(cert);
  return nullptr;
}

void zub_x509_cert_free_(zub_x509_cert_t *cert)
{
  if (!cert)
    return;
  zub_x509_cert_impl_free_(cert->cert);
  zub_free(cert->encoded);
  // Filling the wrapper with 0x03 makes a stale pointer read obvious rubbish, not a plausible
  // certificate. It must come after the two frees, which need the old pointers.
  memset(cert, 0x03, sizeof(*cert));
  zub_free_(cert);
}

zub_x509_cert_t *zub_x509_cert_dup(const zub_x509_cert_t *cert)
{
  zub_require(cert);
  zub_require(cert->cert);
  return zub_x509_cert_new(zub_x509_cert_impl_dup_(cert->cert));
}

zub_x509_cert_t *zub_x509_cert_decode(const uint8_t *encoded, size_t encoded_len)
{
  zub_require(encoded);
  check_no_tls_errors();
  zub_x509_cert_t *newcert = nullptr;
  // The bound keeps the cast to long below from overflowing on platforms where long has 32 bits.
  if (encoded_len <= INT_MAX) {
    const unsigned char *cp = encoded;
    // d2i_X509 moves `cp` past what it parsed. Given 900 bytes holding an 880-byte certificate,
    // `cp` stops at encoded + 880 and the input is refused.
    X509 *x509 = d2i_X509(nullptr, &cp, long(encoded_len));
    // Trailing bytes, or a certificate that does not re-encode to the same
    // bytes, would let two encodings stand for one certificate.
    if (x509 && cp != encoded + encoded_len) {
      X509_free(x509);
      x509 = nullptr;
    }
    newcert = zub_x509_cert_new(x509);
    if (newcert && (newcert->encoded_len != encoded_len ||
                    memcmp(newcert->encoded, encoded, encoded_len) != 0))
      zub_x509_cert_free(newcert);
  }
  if (!newcert)
    tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "decoding a certificate");
  return newcert;
}

void zub_x509_cert_get_der(const zub_x509_cert_t *cert, const uint8_t **encoded_out,
                           size_t *size_out)
{
  zub_require(cert);
  zub_require(encoded_out);
  zub_require(size_out);
  *encoded_out = cert->encoded;
  *size_out = cert->encoded_len;
}

const common_digests_t *zub_x509_cert_get_cert_digests(const zub_x509_cert_t *cert)
{
  return &cert->cert_digests;
}

const common_digests_t *zub_x509_cert_get_id_digests(const zub_x509_cert_t *cert)
{
  return cert->pkey_digests_set ? &cert->pkey_digests : nullptr;
}

crypto_pk_t *zub_tls_cert_get_key(zub_x509_cert_t *cert)
{
  EVP_PKEY *pkey = get_rsa_pkey(cert->cert);
  if (!pkey)
    return nullptr;
  return crypto_new_pk_from_openssl_evp_pkey_(pkey);
}

int zub_x509_check_cert_lifetime_internal(int severity, const zub_x509_cert_impl_t *cert,
                                          time_t now, time_t past_tolerance,
                                          time_t future_tolerance)
{
  // With `now` at 5,000,000 and a future tolerance of 2,592,000, a notBefore up to 7,592,000
  // passes. X509_cmp_time reports equal times as earlier, so a notBefore exactly on its limit is
  // accepted, while a notAfter exactly on its limit counts as expired.
  time_t t = now + future_tolerance;
  if (X509_cmp_time(X509_get0_notBefore(cert), &t) > 0) {
    log_cert_lifetime(severity, cert, "not yet valid", now);
    return -1;
  }
  t = now - past_tolerance;
  if (X509_cmp_time(X509_get0_notAfter(cert), &t) < 0) {
    log_cert_lifetime(severity, cert, "already expired", now);
    return -1;
  }
  return 0;
}

int zub_tls_cert_is_valid(int severity, const zub_x509_cert_t *cert,
                          const zub_x509_cert_t *signing_cert, time_t now, int check_rsa_1024)
{
  check_no_tls_errors();
  int ok = 0;
  if (cert && signing_cert && cert->cert && signing_cert->cert) {
    ossl_pkey_ptr signing_key(X509_get_pubkey(signing_cert->cert));
    // X509_verify gives 1 for a good signature and 0 or a negative value otherwise, hence the
    // exact comparison. The window is tested, and a failure of it logged, only once the signature
    // holds.
    if (signing_key && X509_verify(cert->cert, signing_key.get()) == 1 &&
        zub_x509_check_cert_lifetime_internal(severity, cert->cert, now, ZUB_X509_PAST_SLACK,
                                              ZUB_X509_FUTURE_SLACK) == 0) {
      ossl_pkey_ptr cert_key(X509_get_pubkey(cert->cert));
      if (cert_key) {
        const int bits = EVP_PKEY_get_bits(cert_key.get());
        const int id = EVP_PKEY_get_base_id(cert_key.get());
        if (check_rsa_1024) {
          // An exact match is wanted here: a 2048-bit RSA key fails this branch but passes the
          // minimum below. A 256-bit curve key passes only through the elliptic-curve branch, as
          // 256 is far under MIN_RSA_BITS.
          if (id == EVP_PKEY_RSA && bits == 1024)
            ok = 1;
          else
            log_fn(severity, LD_CRYPTO, "Invalid certificate: Key is not RSA1024.");
        } else if (id == EVP_PKEY_EC) {
          ok = bits >= MIN_EC_BITS;
        } else {
          ok = bits >= MIN_RSA_BITS;
        }
      }
    }
  }
  tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "checking a certificate");
  return ok;
}

void zub_x509_cert_impl_free_(zub_x509_cert_impl_t *cert)
{
  X509_free(cert);
}

zub_x509_cert_impl_t *zub_x509_cert_impl_dup_(zub_x509_cert_impl_t *cert)
{
  return cert ? X509_dup(cert) : nullptr;
}

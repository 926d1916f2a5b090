/*
 * Builds X.509 certificates from the shared RSA keys, wraps them, and checks the wrapper's bytes,
 * digests, key and validity verdicts against values obtained separately from OpenSSL or the digest
 * functions. The helpers make a wrapped certificate, copy out its DER bytes, and pass those bytes
 * through the command-line tool. Table-driven tests then vary the input bytes, the clock, the
 * signer or the lifetime around a limit. Shared keys stay alive for the whole binary, so tests
 * must not free them, whereas a wrapped certificate is freed by the test that made it.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/x509.h"
#include "lib/tls/x509_internal.h"
#include "lib/tls/zubtls_internal.h"
#include "support/log_capture.h"
#include "tls_test_util.h"

using tls_test::asn1_to_time;
using tls_test::shared_key;

namespace {

constexpr unsigned DAY = 86400;

// A certificate for `key` signed by `signer`, wrapped.
zub_x509_cert_t *make_cert(crypto_pk_t *key, crypto_pk_t *signer, unsigned lifetime = 7 * DAY)
{
  // The new wrapper is handed straight back, so the caller must free it. A failed creation shows
  // up as a null result, since wrapping null gives null; callers assert on that before use.
  return zub_x509_cert_new(
      zub_tls_create_certificate(key, signer, "www.subject.net", "www.issuer.com", lifetime));
}

std::string der_of(const zub_x509_cert_t *cert)
{
  // Points at bytes reached through the certificate, so they are copied out before returning. The
  // explicit length matters because DER may contain zero bytes.
  const uint8_t *der;
  size_t len;
  zub_x509_cert_get_der(cert, &der, &len);
  return std::string(reinterpret_cast<const char *>(der), len);
}

// The text `openssl x509 -text` prints for the certificate.
std::string openssl_text(const zub_x509_cert_t *cert)
{
  // A writable array, because mkstemp replaces the X characters in place and the resulting name
  // goes into the command and the unlink.
  char path[] = "/tmp/zub-x509-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const std::string der = der_of(cert);
  EXPECT_EQ(ssize_t(der.size()), write(fd, der.data(), der.size()));
  close(fd);
  const std::string cmd = std::string("openssl x509 -inform DER -noout -text -in ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  // If popen fails, the loop is skipped and the text stays empty, so the caller's searches fail
  // instead of reading from a null stream.
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  if (p) {
    EXPECT_EQ(0, pclose(p));
  }
  unlink(path);
  return out;
}

}  // namespace

TEST(X509, CertificatesAsTheLibraryPrintsThem)
{
  crypto_pk_t *identity = shared_key(0);
  crypto_pk_t *link = shared_key(1, 2048);
  zub_x509_cert_t *cert = zub_x509_cert_new(
      zub_tls_create_certificate(link, identity, "www.abcdefgh.net", "www.ijklmnopq.com", 7 * DAY));
  ASSERT_TRUE(cert);
  const std::string text = openssl_text(cert);
  // The encoded version field counts from zero, so version 3 is stored as 2.
  EXPECT_NE(std::string::npos, text.find("Version: 3 (0x2)")) << text;
  EXPECT_NE(std::string::npos, text.find("Signature Algorithm: sha256WithRSAEncryption")) << text;
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = www.ijklmnopq.com")) << text;
  EXPECT_NE(std::string::npos, text.find("Subject: CN = www.abcdefgh.net")) << text;
  EXPECT_NE(std::string::npos, text.find("Public-Key: (2048 bit)")) << text;
  EXPECT_NE(std::string::npos, text.find("Serial Number:")) << text;
  // Eight random bytes read as an unsigned number.
  const ASN1_INTEGER *serial = X509_get0_serialNumber(cert->cert);
  // The length can fall below 8 because leading zero bytes are not stored: one such byte leaves 7.
  // The sign is kept in the string's type, not in its bytes, hence the separate check below.
  EXPECT_LE(ASN1_STRING_length(serial), 8);
  EXPECT_GE(ASN1_STRING_length(serial), 1);
  EXPECT_NE(V_ASN1_NEG_INTEGER, ASN1_STRING_type(serial));
  zub_x509_cert_free(cert);
}

TEST(X509, WrapperDigestsAndDecodeRoundTrip)
{
  crypto_pk_t *identity = shared_key(0);
  zub_x509_cert_t *cert = make_cert(identity, identity);
  ASSERT_TRUE(cert);
  const std::string der = der_of(cert);

  common_digests_t expect;
  ASSERT_EQ(0, crypto_common_digests(&expect, der.data(), der.size()));
  // The certificate digests cover the full DER encoding, whereas the id digests checked below
  // cover the RSA key inside it.
  EXPECT_EQ(0, memcmp(&expect, zub_x509_cert_get_cert_digests(cert), sizeof(expect)));
  common_digests_t key_digests;
  ASSERT_EQ(0, crypto_pk_get_common_digests(identity, &key_digests));
  ASSERT_TRUE(zub_x509_cert_get_id_digests(cert));
  EXPECT_EQ(0, memcmp(&key_digests, zub_x509_cert_get_id_digests(cert), sizeof(key_digests)));

  zub_x509_cert_t *decoded =
      zub_x509_cert_decode(reinterpret_cast<const uint8_t *>(der.data()), der.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(der, der_of(decoded));
  zub_x509_cert_t *dup = zub_x509_cert_dup(decoded);
  ASSERT_TRUE(dup);
  EXPECT_EQ(0, memcmp(zub_x509_cert_get_cert_digests(dup), &expect, sizeof(expect)));
  // The returned key belongs to the caller and is freed here separately from the certificate.
  crypto_pk_t *key = zub_tls_cert_get_key(dup);
  EXPECT_TRUE(crypto_pk_eq_keys(key, identity));
  crypto_pk_free(key);

  // Freeing also sets the variable to null, which is what lets the repeated free of cert below be
  // harmless.
  zub_x509_cert_free(dup);
  EXPECT_EQ(nullptr, dup);
  zub_x509_cert_free(decoded);
  zub_x509_cert_free(cert);
  zub_x509_cert_free(cert);  // null does nothing
  EXPECT_EQ(nullptr, zub_x509_cert_new(nullptr));
}

TEST(X509, DecodeRefusesAnythingButOneExactCertificate)
{
  crypto_pk_t *identity = shared_key(0);
  zub_x509_cert_t *cert = make_cert(identity, identity);
  ASSERT_TRUE(cert);
  const std::string der = der_of(cert);
  // DER carries its own length, so a parser can succeed on the first case and stop one byte early.
  // Refusing it requires comparing the bytes consumed with the size given.
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"trailing byte", der + '\0'},
      {"truncated", der.substr(0, der.size() - 1)},
      {"empty", std::string()},
      {"garbage", std::string(64, 'x')},
  };
  LogCapture log;
  for (const auto &c : cases) {
    EXPECT_EQ(nullptr, zub_x509_cert_decode(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                            c.bytes.size()))
        << c.what;
  }
  // A refused decode must leave OpenSSL's error queue empty, or a later unrelated call could
  // appear to have failed.
  EXPECT_EQ(0u, ERR_peek_error());
  zub_x509_cert_free(cert);
}

// Validity windows around a certificate's own notBefore and notAfter.
TEST(X509, ValidityWindowWithSlack)
{
  crypto_pk_t *identity = shared_key(0);
  zub_x509_cert_t *cert = make_cert(identity, identity);
  ASSERT_TRUE(cert);
  const time_t not_before = asn1_to_time(X509_get0_notBefore(cert->cert));
  const time_t not_after = asn1_to_time(X509_get0_notAfter(cert->cert));
  const time_t HOUR = 3600;
  // The pairs straddle the default slack: 47 hours past expiry passes and 49 fails, while 29 days
  // before the start passes and 31 fails.
  const struct {
    time_t now;
    int valid;
    const char *problem;
  } cases[] = {
      {not_after + 47 * HOUR, 1, nullptr},
      {not_after + 49 * HOUR, 0, "already expired"},
      {not_before - 29 * 24 * HOUR, 1, nullptr},
      {not_before - 31 * 24 * HOUR, 0, "not yet valid"},
      {not_before + 1, 1, nullptr},
  };
  for (const auto &c : cases) {
    // A new capture per case keeps one case's message from satisfying the next.
    LogCapture log;
    // The certificate is self-signed and serves as its own signer, so the signature holds and the
    // clock alone decides the result.
    EXPECT_EQ(c.valid, zub_tls_cert_is_valid(LOG_WARN, cert, cert, c.now, 0)) << c.now - not_before;
    if (c.problem) {
      EXPECT_TRUE(log.contains(std::string("Certificate ") + c.problem +
                               ". Either their clock is set wrong, or your clock is wrong."));
      EXPECT_TRUE(log.contains("(certificate lifetime runs from "));
      EXPECT_TRUE(log.contains("Your time is "));
    }
  }
  zub_x509_cert_free(cert);
}

TEST(X509, SignatureAndKeyChecks)
{
  crypto_pk_t *identity = shared_key(0);
  crypto_pk_t *other = shared_key(2);
  crypto_pk_t *big = shared_key(1, 2048);
  zub_x509_cert_t *id_cert = make_cert(identity, identity);
  zub_x509_cert_t *other_cert = make_cert(other, other);
  zub_x509_cert_t *link_1024 = make_cert(other, identity);
  zub_x509_cert_t *link_2048 = make_cert(big, identity);
  ASSERT_TRUE(id_cert && other_cert && link_1024 && link_2048);
  const time_t now = time(nullptr);
  // With rsa_1024 set, the certificate's own key must be 1024 bits, so link_2048 passes without
  // the flag and fails with it. The other_cert row offers the key that link_1024 contains, not the
  // one that signed it. A null on either side is refused rather than dereferenced.
  const struct {
    const zub_x509_cert_t *cert, *signer;
    int rsa_1024;
    int valid;
  } cases[] = {
      {link_1024, id_cert, 0, 1},
      {link_1024, id_cert, 1, 1},
      {link_2048, id_cert, 0, 1},
      {link_2048, id_cert, 1, 0},
      {link_1024, other_cert, 0, 0},  // signed by someone else
      {id_cert, id_cert, 1, 1},
      {nullptr, id_cert, 0, 0},
      {id_cert, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(c.valid, zub_tls_cert_is_valid(LOG_WARN, c.cert, c.signer, now, c.rsa_1024));
    if (c.cert == link_2048 && c.rsa_1024) {
      EXPECT_TRUE(log.contains("Invalid certificate: Key is not RSA1024."));
    }
  }
  EXPECT_EQ(0u, ERR_peek_error());
  zub_x509_cert_free(id_cert);
  zub_x509_cert_free(other_cert);
  zub_x509_cert_free(link_1024);
  zub_x509_cert_free(link_2048);
}

TEST(X509, EllipticCurveCertificateHasNoRsaIdentity)
{
  EVP_PKEY *ec = EVP_EC_gen("P-256");
  ASSERT_TRUE(ec);
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME *name = zub_x509_name_new("www.ec.net");
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  // The setters copied the name, so this one is still ours to free.
  X509_NAME_free(name);
  X509_set_pubkey(x, ec);
  ASSERT_GT(X509_sign(x, ec, EVP_sha256()), 0);
  EVP_PKEY_free(ec);

  // From here x is released through the wrapper, so it is not freed separately.
  zub_x509_cert_t *cert = zub_x509_cert_new(x);
  ASSERT_TRUE(cert);
  const common_digests_t *id = zub_x509_cert_get_id_digests(cert);
  // The digests pointer is non-null even without an RSA key; the contents are all zero instead. A
  // non-null result therefore does not prove that there is an RSA identity.
  ASSERT_TRUE(id);
  const common_digests_t zero = {};
  EXPECT_EQ(0, memcmp(id, &zero, sizeof(zero)));
  EXPECT_EQ(nullptr, zub_tls_cert_get_key(cert));
  // The elliptic curve signature verifies, so the certificate is acceptable until the last
  // argument demands a 1024-bit RSA key.
  EXPECT_EQ(1, zub_tls_cert_is_valid(LOG_WARN, cert, cert, time(nullptr), 0));
  EXPECT_EQ(0, zub_tls_cert_is_valid(LOG_WARN, cert, cert, time(nullptr), 1));
  zub_x509_cert_free(cert);
}

TEST(X509, CertificateLifetimes)
{
  const time_t now = 1700000000 + 12345;  // mid-day
  // 1700006400 is exactly 19676 days of 86400 seconds, so the last two rows sit five seconds
  // either side of a UTC midnight. The 2 * DAY row is the longest lifetime that still takes the
  // short branch below.
  const struct {
    time_t now;
    unsigned lifetime;
  } cases[] = {
      {now, 365 * DAY},
      {now, 3 * DAY},
      {now, 2 * DAY},
      {now, 3600},
      {1700006400 - 5, 3600},  // just before midnight
      {1700006400 + 5, 3600},  // just after
  };
  for (const auto &c : cases) {
    // Repeated so that the bounds are tested against many results for the same input, not a single
    // one.
    for (int i = 0; i < 50; ++i) {
      time_t start, end;
      zub_tls_pick_certificate_lifetime(c.now, c.lifetime, &start, &end);
      EXPECT_EQ(end, start + time_t(c.lifetime));
      EXPECT_LT(start, c.now);
      // Long lifetimes start on a UTC midnight and leave more than a day to run. For 3 days at
      // 1700012345, that allows a start of 1699920000 or 1700006400; one midnight earlier would
      // leave too little time. Short lifetimes are not held to midnight: at 1700006395 the
      // previous one is 86395 seconds back, long past the end of a 3600-second certificate.
      if (c.lifetime > 2 * DAY) {
        EXPECT_EQ(0, start % DAY);
        EXPECT_GE(end, c.now + time_t(DAY) + 1);
        EXPECT_GE(start, c.now - time_t(c.lifetime) + time_t(DAY));
      } else {
        // Never born expired: at least half the lifetime lies ahead.
        EXPECT_GE(end - c.now, time_t(c.lifetime / 2)) << c.now << " " << c.lifetime;
      }
    }
  }
}

TEST(X509, CheckLifetimeInternalWithExplicitTolerances)
{
  crypto_pk_t *identity = shared_key(0);
  zub_x509_cert_t *cert = make_cert(identity, identity);
  ASSERT_TRUE(cert);
  const time_t not_after = asn1_to_time(X509_get0_notAfter(cert->cert));
  LogCapture log;
  // Ten seconds past expiry is accepted with a tolerance of 11 and refused with 9. Success here is
  // 0 and refusal is -1, unlike zub_tls_cert_is_valid, which returns 1 and 0.
  EXPECT_EQ(0, zub_x509_check_cert_lifetime_internal(LOG_INFO, cert->cert, not_after + 10, 11, 0));
  EXPECT_EQ(-1, zub_x509_check_cert_lifetime_internal(LOG_INFO, cert->cert, not_after + 10, 9, 0));
  zub_x509_cert_free(cert);
}

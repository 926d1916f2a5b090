/*
 * Reads certificates and secrets out of a TLS connection's SSL object. The certificate functions
 * wrap the peer's or our own certificate for the caller, compare public keys, or prove an
 * identity: zub_tls_verify gets the leaf and a distinct identity certificate from
 * try_to_extract_certs_from_tls, validates the first against the second and hands back the
 * identity's RSA key. The last two functions derive 32-byte values from the session, so they need
 * a handshake that has already agreed its keys.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_ossl.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"


namespace {

// The size counts the terminating NUL, which is part of the hashed message, so both ends must
// include it to reach the same secret.
constexpr char TLSSECRET_MAGIC[] = "Zub V3 handshake TLS cross-certification";
static_assert(sizeof(TLSSECRET_MAGIC) == 41);
constexpr size_t TLS_RANDOM_LEN = 32;
constexpr size_t EXPORTED_KEY_LEN = 32;

}  // namespace

int zub_tls_peer_has_cert(zub_tls_t *tls)
{
  ossl_x509_ptr cert(SSL_get1_peer_certificate(tls->ssl));
  tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting peer certificate");
  return cert ? 1 : 0;
}

zub_x509_cert_t *zub_tls_get_peer_cert(zub_tls_t *tls)
{
  // The get1 call yields a reference of our own. It passes to the wrapper, so it is not freed
  // here.
  X509 *cert = SSL_get1_peer_certificate(tls->ssl);
  tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting peer certificate");
  return zub_x509_cert_new(cert);
}

zub_x509_cert_t *zub_tls_get_own_cert(zub_tls_t *tls)
{
  // This pointer is borrowed from the SSL object, unlike those of the get1 calls, so a reference
  // must be added before a wrapper takes it over.
  X509 *cert = SSL_get_certificate(tls->ssl);
  tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting own-connection certificate");
  if (!cert)
    return nullptr;
  // A certificate is not changed once made, so another reference serves as
  // a copy; a copy would decode its key again on every CERTS or AUTHENTICATE.
  if (zub_bug_if(X509_up_ref(cert) != 1))
    return nullptr;
  return zub_x509_cert_new(cert);
}

int zub_tls_cert_matches_key(const zub_tls_t *tls, const zub_x509_cert_t *cert)
{
  ossl_x509_ptr peercert(SSL_get1_peer_certificate(tls->ssl));
  tls_log_errors(const_cast<zub_tls_t *>(tls), LOG_WARN, LD_HANDSHAKE,
                 "getting peer certificate");
  if (!peercert || !cert || !cert->cert)
    return 0;
  ossl_pkey_ptr link_key(X509_get_pubkey(peercert.get()));
  ossl_pkey_ptr cert_key(X509_get_pubkey(cert->cert));
  // EVP_PKEY_eq gives 0 for different keys and a negative value for different key types or an
  // unsupported comparison, so only exactly 1 is a match.
  const int result = link_key && cert_key && EVP_PKEY_eq(cert_key.get(), link_key.get()) == 1;
  // Decoding or comparing keys can leave errors queued; they are dropped so that a later check of
  // the queue does not blame another operation.
  ERR_clear_error();
  return result;
}

// *cert_out receives a reference and *id_cert_out a copy, both for the caller to free. The leaf
// can be set while the identity stays null, so callers must handle that mix.
void try_to_extract_certs_from_tls(int severity, zub_tls_t *tls, X509 **cert_out,
                                   X509 **id_cert_out)
{
  *cert_out = *id_cert_out = nullptr;
  X509 *cert = SSL_get1_peer_certificate(tls->ssl);
  if (!cert)
    return;
  *cert_out = cert;
  // The chain belongs to the SSL object and is not freed here, which is why the identity
  // certificate is duplicated.
  STACK_OF(X509) *chain = SSL_get_peer_cert_chain(tls->ssl);
  if (!chain)
    return;
  const int num_in_chain = sk_X509_num(chain);
  // The server's view of the chain leaves the leaf out; the client's keeps it.
  if (num_in_chain < 1) {
    log_fn(severity, LD_PROTOCOL, "Unexpected number of certificates in chain (%d)",
           num_in_chain);
    return;
  }
  for (int i = 0; i < num_in_chain; ++i) {
    X509 *id_cert = sk_X509_value(chain, i);
    // The first certificate that differs from the leaf wins. A chain of leaf, identity skips index
    // 0 and copies index 1; a chain of identity alone copies index 0; a chain of just the leaf
    // finds nothing.
    if (X509_cmp(id_cert, cert) != 0) {
      *id_cert_out = X509_dup(id_cert);
      break;
    }
  }
}

int zub_tls_verify(int severity, zub_tls_t *tls, crypto_pk_t **identity)
{
  zub_require(tls);
  zub_require(identity);
  *identity = nullptr;
  X509 *cert = nullptr, *id_cert = nullptr;
  try_to_extract_certs_from_tls(severity, tls, &cert, &id_cert);
  if (!cert)
    return -1;
  if (!id_cert) {
    log_fn(severity, LD_PROTOCOL, "No distinct identity certificate found");
    // No wrapper holds the leaf yet, so this path must free it directly.
    X509_free(cert);
    return -1;
  }
  // From here the wrappers own both certificates, and only the wrappers are freed.
  zub_x509_cert_t *peer_x509 = zub_x509_cert_new(cert);
  zub_x509_cert_t *id_x509 = zub_x509_cert_new(id_cert);
  int rv = -1;
  if (peer_x509 && id_x509 &&
      zub_tls_cert_is_valid(severity, peer_x509, id_x509, time(nullptr), 0)) {
    // Without an RSA identity key there is nothing the peer proved.
    crypto_pk_t *key = zub_tls_cert_get_key(id_x509);
    if (key) {
      *identity = key;
      rv = 0;
    } else {
      log_fn(severity, LD_PROTOCOL, "Identity certificate does not carry an RSA key");
    }
  }
  zub_x509_cert_free(peer_x509);
  zub_x509_cert_free(id_x509);
  return rv;
}

int zub_tls_get_tlssecrets(zub_tls_t *tls, uint8_t *secrets_out)
{
  zub_require(tls);
  zub_require(tls->ssl);
  SSL_SESSION *session = SSL_get_session(tls->ssl);
  zub_require(session);
  const size_t master_key_len = SSL_SESSION_get_master_key(session, nullptr, 0);
  zub_require(master_key_len > 0);

  // The message is client random, server random, label: 32 + 32 + 41 = 105 bytes, which fits in
  // 128. A longer label must keep the sum within the buffer.
  uint8_t buf[128];
  size_t len = 0;
  zub_require(SSL_get_client_random(tls->ssl, buf + len, TLS_RANDOM_LEN) == TLS_RANDOM_LEN);
  len += TLS_RANDOM_LEN;
  zub_require(SSL_get_server_random(tls->ssl, buf + len, TLS_RANDOM_LEN) == TLS_RANDOM_LEN);
  len += TLS_RANDOM_LEN;
  memcpy(buf + len, TLSSECRET_MAGIC, sizeof(TLSSECRET_MAGIC));
  len += sizeof(TLSSECRET_MAGIC);

  // The earlier call with a null buffer only asked for the key's length; this one must copy
  // exactly that many bytes.
  auto *master_key = static_cast<uint8_t *>(zub_malloc_zero(master_key_len));
  zub_require(SSL_SESSION_get_master_key(session, master_key, master_key_len) ==
              master_key_len);
  crypto_hmac_sha256(reinterpret_cast<char *>(secrets_out),
                     reinterpret_cast<const char *>(master_key), master_key_len,
                     reinterpret_cast<const char *>(buf), len);
  // The master key copy is wiped before it is freed, so that it does not linger in released heap
  // memory.
  memwipe(buf, 0, sizeof(buf));
  memwipe(master_key, 0, master_key_len);
  zub_free(master_key);
  return 0;
}

int zub_tls_export_key_material(zub_tls_t *tls, uint8_t *secrets_out, const uint8_t *context,
                                size_t context_len, const char *label)
{
  zub_require(tls);
  zub_require(tls->ssl);
  // The label goes in without its NUL, unlike the one in zub_tls_get_tlssecrets. The final 1 mixes
  // the context in even when its length is 0, which under TLS 1.2 gives a different result from
  // using no context.
  const int r = SSL_export_keying_material(tls->ssl, secrets_out, EXPORTED_KEY_LEN, label,
                                           strlen(label), context, context_len, 1);
  if (r != 1)
    tls_log_errors(tls, LOG_WARN, LD_NET, "exporting keying material");
  return r == 1 ? 0 : -1;
}

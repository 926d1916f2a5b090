/*
 * Builds the reference-counted TLS contexts that connections start from and keeps the current one
 * for each role in a global slot. zub_tls_context_init drives it: zub_tls_context_init_one has
 * zub_tls_context_new generate keys and certificates for a server and configure an SSL_CTX, then
 * swaps the result into the slot and drops the old one. Each filled slot owns one reference, and a
 * public server puts the same context in both slots. The getters lend out pointers from the slots
 * without adding a reference, so a caller that keeps a context must call zub_tls_context_incref.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstring>

#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_ossl.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"


zub_tls_context_t *server_tls_context = nullptr;
zub_tls_context_t *client_tls_context = nullptr;
// Slot number for attaching our own data to an SSL object; -1 until zub_tls_init allocates it,
// once per process.
int zub_tls_object_ex_data_index = -1;

namespace {

int tls_library_is_initialized = 0;

constexpr time_t ONE_DAY = 24 * 60 * 60;
constexpr time_t TWO_DAYS = 2 * ONE_DAY;
constexpr int LINK_KEY_BITS = 2048;
// zub_tls_context_new installs the link key and certificate in the SSL_CTX but not this key or its
// certificate, which stay on the context for the getters.
constexpr int AUTH_KEY_BITS = 1024;
// Debian's default level refuses the 1024-bit identity keys and DH group
// that peers use.
constexpr int TLS_SECURITY_LEVEL = 1;

}  // namespace

void zub_tls_init(void)
{
  check_no_tls_errors();
  if (tls_library_is_initialized)
    return;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (zub_tls_object_ex_data_index == -1) {
    zub_tls_object_ex_data_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    zub_require(zub_tls_object_ex_data_index != -1);
  }
  // Set last, so the flag is up only after the index has been allocated.
  tls_library_is_initialized = 1;
}

// Returning 1 lets the handshake go on whatever the library thinks of the chain. Identity
// certificates are self-signed, so ordinary chain building would refuse them; zub_tls_verify
// checks the identity as a separate step.
int always_accept_verify_cb(int preverify_ok, X509_STORE_CTX *x509_ctx)
{
  (void)preverify_ok;
  (void)x509_ctx;
  return 1;
}

// Returns 1 when the library can use the group, found out by generating a throwaway key on it.
// Null stands for P256, names match in any case, and other names give 0.
int evaluate_ecgroup_for_tls(const char *ecgroup)
{
  const char *name;
  if (!ecgroup || !strcasecmp(ecgroup, "P256"))
    name = "P-256";
  else if (!strcasecmp(ecgroup, "P224"))
    name = "P-224";
  else
    return 0;
  ossl_pkey_ptr key(EVP_EC_gen(name));
  ERR_clear_error();
  return key ? 1 : 0;
}

zub_x509_name_t *zub_x509_name_new(const char *cname)
{
  ossl_x509_name_ptr name(X509_NAME_new());
  if (!name)
    return nullptr;
  // The first -1 takes the length from the NUL-terminated string, the second appends the entry at
  // the end, and 0 starts a new name component.
  if (!X509_NAME_add_entry_by_txt(name.get(), "commonName", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char *>(cname), -1, -1, 0))
    return nullptr;
  return name.release();
}

// Picks a validity period that has already begun at now. Long lifetimes get a random start that
// leaves over a day to run: with 10 days, the start lies at most 8 days back, rounding takes off
// less than one more, so more than 1 day remains.
void zub_tls_pick_certificate_lifetime(time_t now, unsigned cert_lifetime, time_t *start_out,
                                       time_t *end_out)
{
  const time_t lifetime = time_t(cert_lifetime);
  time_t earliest;
  if (lifetime <= TWO_DAYS)
    earliest = now - 1;
  else
    earliest = now - lifetime + TWO_DAYS;
  const time_t start = crypto_rand_time_range(earliest, now);
  // Whole days since the epoch, so this is midnight UTC.
  time_t rounded = start - start % ONE_DAY;
  // Rounding to midnight hides when the certificate was made, but a short
  // lifetime would leave a certificate that expires at birth: keep at least
  // half of it ahead of now.
  if (lifetime <= TWO_DAYS && rounded + lifetime - now < lifetime / 2)
    rounded = start;
  *start_out = rounded;
  *end_out = rounded + lifetime;
}

// Certifies the public half of rsa under cname, signed by rsa_sign as cname_sign; passing the same
// key and name twice makes a self-signed certificate. The caller owns the result, which is null on
// failure.
zub_x509_cert_impl_t *zub_tls_create_certificate(crypto_pk_t *rsa, crypto_pk_t *rsa_sign,
                                                 const char *cname, const char *cname_sign,
                                                 unsigned cert_lifetime)
{
  zub_tls_init();
  time_t start, end;
  zub_tls_pick_certificate_lifetime(time(nullptr), cert_lifetime, &start, &end);

  zub_require(rsa);
  zub_require(cname);
  zub_require(rsa_sign);
  zub_require(cname_sign);

  // The second argument asks for the private half, which signing needs; the key being certified is
  // fetched with 0 because only its public half goes in.
  ossl_pkey_ptr sign_pkey(crypto_pk_get_openssl_evp_pkey_(rsa_sign, 1));
  ossl_pkey_ptr pkey(sign_pkey ? crypto_pk_get_openssl_evp_pkey_(rsa, 0) : nullptr);
  if (!sign_pkey || !pkey) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "generating certificate");
    return nullptr;
  }

  ossl_x509_ptr x509(X509_new());
  ossl_x509_name_ptr name, name_issuer;
  ossl_asn1_int_ptr serial;
  bool ok = false;
  do {
    // Version numbers are stored from zero, so 2 means X.509 v3.
    if (!x509 || !X509_set_version(x509.get(), 2))
      break;
    // A random 64-bit serial; BN_bin2bn reads the bytes as unsigned, so it cannot come out
    // negative.
    unsigned char serial_tmp[8];
    crypto_rand(reinterpret_cast<char *>(serial_tmp), sizeof(serial_tmp));
    ossl_bn_clear_ptr serial_number(BN_bin2bn(serial_tmp, sizeof(serial_tmp), nullptr));
    if (!serial_number)
      break;
    serial.reset(BN_to_ASN1_INTEGER(serial_number.get(), nullptr));
    if (!serial || !X509_set_serialNumber(x509.get(), serial.get()))
      break;
    name.reset(zub_x509_name_new(cname));
    name_issuer.reset(name ? zub_x509_name_new(cname_sign) : nullptr);
    if (!name_issuer || !X509_set_subject_name(x509.get(), name.get()) ||
        !X509_set_issuer_name(x509.get(), name_issuer.get()))
      break;
    if (!ASN1_TIME_set(X509_getm_notBefore(x509.get()), start) ||
        !ASN1_TIME_set(X509_getm_notAfter(x509.get()), end))
      break;
    if (!X509_set_pubkey(x509.get(), pkey.get()))
      break;
    // Signing must come last, because the signature covers the fields set above.
    if (!X509_sign(x509.get(), sign_pkey.get(), EVP_sha256()))
      break;
    ok = true;
  } while (0);
  if (!ok)
    x509.reset();
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "generating certificate");
  return x509.release();
}

// Fills result with three certificates signed by the identity key: link, identity (self-signed)
// and authentication. On failure result may hold some wrappers but no keys, and the caller
// releases it through zub_tls_context_decref.
int zub_tls_context_init_certificates(zub_tls_context_t *result, crypto_pk_t *identity,
                                      unsigned key_lifetime, unsigned flags)
{
  (void)flags;
  int rv = -1;
  char *nickname = crypto_random_hostname(8, 20, "www.", ".net");
  char *nn2 = crypto_random_hostname(8, 20, "www.", ".com");
  crypto_pk_t *rsa = crypto_pk_new();
  crypto_pk_t *rsa_auth = crypto_pk_new();
  X509 *cert = nullptr, *idcert = nullptr, *authcert = nullptr;

  if (crypto_pk_generate_key_with_bits(rsa, LINK_KEY_BITS) < 0 ||
      crypto_pk_generate_key_with_bits(rsa_auth, AUTH_KEY_BITS) < 0)
    goto done;

  cert = zub_tls_create_certificate(rsa, identity, nickname, nn2, key_lifetime);
  // Subject and issuer are both nn2, the issuer name in the other two certificates, so the library
  // can find this one by name when it builds the link certificate's chain.
  idcert = zub_tls_create_certificate(identity, identity, nn2, nn2, IDENTITY_CERT_LIFETIME);
  authcert = zub_tls_create_certificate(rsa_auth, identity, nickname, nn2, key_lifetime);
  if (!cert || !idcert || !authcert) {
    log_warn(LD_CRYPTO, "Error creating certificate");
    goto done;
  }

  // Each raw pointer is cleared once its wrapper has taken it, so the cleanup at done frees just
  // what was not handed over.
  result->my_link_cert = zub_x509_cert_new(cert);
  cert = nullptr;
  result->my_id_cert = zub_x509_cert_new(idcert);
  idcert = nullptr;
  result->my_auth_cert = zub_x509_cert_new(authcert);
  authcert = nullptr;
  if (!result->my_link_cert || !result->my_id_cert || !result->my_auth_cert)
    goto done;

  // The keys move only after everything else has succeeded; on earlier exits they are still local
  // and freed at done.
  result->link_key = rsa;
  rsa = nullptr;
  result->auth_key = rsa_auth;
  rsa_auth = nullptr;
  rv = 0;

done:
  zub_free(nickname);
  zub_free(nn2);
  X509_free(cert);
  X509_free(idcert);
  X509_free(authcert);
  crypto_pk_free(rsa);
  crypto_pk_free(rsa_auth);
  return rv;
}

// Returns a context with one reference, or null. Client contexts get no keys or certificates and
// ignore identity.
zub_tls_context_t *zub_tls_context_new(crypto_pk_t *identity, unsigned key_lifetime,
                                       unsigned flags, int is_client)
{
  zub_tls_init();
  auto *result = zub_new_zero<zub_tls_context_t>();
  // Set before the first jump to error, where dropping this one reference frees the partly built
  // context.
  result->refcnt = 1;

  if (!is_client &&
      zub_tls_context_init_certificates(result, identity, key_lifetime, flags) < 0)
    goto error;

  result->ctx = SSL_CTX_new(TLS_method());
  if (!result->ctx)
    goto error;
  SSL_CTX_set_security_level(result->ctx, TLS_SECURITY_LEVEL);
  // The handshake generations tell each other apart by cipher lists and
  // renegotiation, which only TLS 1.2 and earlier have.
  if (!SSL_CTX_set_max_proto_version(result->ctx, TLS1_2_VERSION))
    goto error;

  // Renegotiation is allowed only in its secure form: the legacy form lets
  // a man in the middle splice a prefix onto our session.
  SSL_CTX_set_options(result->ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Without tickets, and with the session cache turned off below, a server offers no way to resume
  // a session.
  if (!is_client)
    SSL_CTX_set_options(result->ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_options(result->ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                                       SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                                       SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(result->ctx, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  // The renegotiating handshake generation needs the client to start one.
  SSL_CTX_set_options(result->ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  // Idle connections give back their record buffers, which saves memory when many links are open.
  SSL_CTX_set_mode(result->ctx, SSL_MODE_RELEASE_BUFFERS);

  if (!is_client) {
    if (!SSL_CTX_use_certificate(result->ctx, result->my_link_cert->cert))
      goto error;
    // In the store, not the chain: the library then sends the identity
    // certificate unless a connection turns automatic chaining off.
    X509_STORE *store = SSL_CTX_get_cert_store(result->ctx);
    if (!store || !X509_STORE_add_cert(store, result->my_id_cert->cert))
      goto error;
  }
  SSL_CTX_set_session_cache_mode(result->ctx, SSL_SESS_CACHE_OFF);
  if (!is_client) {
    // The certificate is already installed, so the check below can confirm that this key belongs
    // to it. The context keeps its own reference to the key.
    ossl_pkey_ptr pkey(crypto_pk_get_openssl_evp_pkey_(result->link_key, 1));
    if (!pkey || !SSL_CTX_use_PrivateKey(result->ctx, pkey.get()) ||
        !SSL_CTX_check_private_key(result->ctx))
      goto error;
  }

  {
    // The enclosing braces end the scope of dh before the error label; C++ does not let a goto
    // jump past an initialisation into its scope.
    EVP_PKEY *dh = crypto_dh_new_openssl_tls();
    zub_require(dh);
    // The context takes the key.
    zub_require(SSL_CTX_set0_tmp_dh_pkey(result->ctx, dh) == 1);
  }
  if (!is_client) {
    const char *group = (flags & ZUB_TLS_CTX_ECDHE_P224) ? "P-224" : "P-256";
    // A refused group is not fatal: the library's default groups stay in force and the error is
    // dropped.
    if (!SSL_CTX_set1_groups_list(result->ctx, group))
      ERR_clear_error();
  }
  // On a server this asks for a client certificate but does not insist on one, so a handshake can
  // finish without it.
  SSL_CTX_set_verify(result->ctx, SSL_VERIFY_PEER, always_accept_verify_cb);
  // A write that has to be retried may pass the same bytes from another address; by default
  // OpenSSL rejects such a retry.
  SSL_CTX_set_mode(result->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return result;

error:
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating TLS context");
  zub_tls_context_decref(result);
  return nullptr;
}

// Builds first and swaps afterwards, so a failure leaves the slot as it was. Other holders of the
// old context keep it alive through their own references.
int zub_tls_context_init_one(zub_tls_context_t **ppcontext, crypto_pk_t *identity,
                             unsigned key_lifetime, unsigned flags, int is_client)
{
  zub_tls_context_t *new_ctx = zub_tls_context_new(identity, key_lifetime, flags, is_client);
  if (!new_ctx)
    return -1;
  zub_tls_context_t *old_ctx = *ppcontext;
  *ppcontext = new_ctx;
  if (old_ctx)
    zub_tls_context_decref(old_ctx);
  return 0;
}

int zub_tls_context_init(unsigned flags, crypto_pk_t *client_identity,
                         crypto_pk_t *server_identity, unsigned key_lifetime)
{
  check_no_tls_errors();
  int rv1 = 0, rv2 = 0;
  if (flags & ZUB_TLS_CTX_PUBLIC_SERVER) {
    zub_require(server_identity);
    rv1 = zub_tls_context_init_one(&server_tls_context, server_identity, key_lifetime, flags, 0);
    if (rv1 >= 0) {
      zub_tls_context_t *old_ctx = client_tls_context;
      // Both slots now share one context, so it needs a second reference: the count goes from 1 to
      // 2, and zub_tls_free_all drops one for each slot.
      client_tls_context = server_tls_context;
      zub_tls_context_incref(server_tls_context);
      if (old_ctx)
        zub_tls_context_decref(old_ctx);
    } else {
      tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO, "constructing a TLS context");
    }
    // On failure neither slot has changed, so a previous pair stays in use.
    return rv1;
  }
  if (server_identity) {
    rv1 = zub_tls_context_init_one(&server_tls_context, server_identity, key_lifetime, flags, 0);
    if (rv1 < 0)
      tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO, "constructing a server TLS context");
  } else {
    // Without a server identity the node stops having a server context; rv1 stays 0 because this
    // is not a failure.
    zub_tls_context_t *old_ctx = server_tls_context;
    server_tls_context = nullptr;
    if (old_ctx)
      zub_tls_context_decref(old_ctx);
  }
  // Tried even when the server build failed; the smaller result is returned, so -1 and 0 give -1.
  rv2 = zub_tls_context_init_one(&client_tls_context, client_identity, key_lifetime, flags, 1);
  if (rv2 < 0)
    tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO, "constructing a client TLS context");
  return rv1 < rv2 ? rv1 : rv2;
}

zub_tls_context_t *zub_tls_context_get(int is_server)
{
  return is_server ? server_tls_context : client_tls_context;
}

void zub_tls_context_incref(zub_tls_context_t *ctx)
{
  ++ctx->refcnt;
}

void zub_tls_context_impl_free_(zub_tls_context_impl_t *ctx)
{
  SSL_CTX_free(ctx);
}

void zub_tls_context_decref(zub_tls_context_t *ctx)
{
  zub_require(ctx);
  if (--ctx->refcnt == 0) {
    // Client contexts, and ones whose build failed, reach these frees with null members. SSL
    // objects hold their own reference to the SSL_CTX, so this call does not pull it from under
    // them.
    zub_tls_context_impl_free_(ctx->ctx);
    zub_x509_cert_free(ctx->my_link_cert);
    zub_x509_cert_free(ctx->my_id_cert);
    zub_x509_cert_free(ctx->my_auth_cert);
    crypto_pk_free(ctx->link_key);
    crypto_pk_free(ctx->auth_key);
    zub_free_(ctx);
  }
}

// For a context built for the client role alone this returns 0 with null certificates; the client
// slot has them when it shares the server's context.
int zub_tls_get_my_certs(int server, const zub_x509_cert_t **link_cert_out,
                         const zub_x509_cert_t **id_cert_out)
{
  const zub_tls_context_t *ctx = zub_tls_context_get(server);
  if (!ctx)
    return -1;
  if (link_cert_out)
    *link_cert_out = server ? ctx->my_link_cert : ctx->my_auth_cert;
  if (id_cert_out)
    *id_cert_out = ctx->my_id_cert;
  return 0;
}

// Also null when the client context was built for that role alone, since it has no keys.
crypto_pk_t *zub_tls_get_my_client_auth_key(void)
{
  return client_tls_context ? client_tls_context->auth_key : nullptr;
}

void zub_tls_free_all(void)
{
  check_no_tls_errors();
  if (server_tls_context) {
    zub_tls_context_t *ctx = server_tls_context;
    // The slot is emptied before the reference is dropped, so the global never points at a freed
    // context.
    server_tls_context = nullptr;
    zub_tls_context_decref(ctx);
  }
  if (client_tls_context) {
    zub_tls_context_t *ctx = client_tls_context;
    client_tls_context = nullptr;
    zub_tls_context_decref(ctx);
  }
}

// Whether the certificates of a link handshake prove the peer's identity,
// in the RSA-only form and in the Ed25519 form with its cross-certificate.

#include <limits>
#include <cstring>

#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"

// The zero fill matters: the checks below read a null pointer as a certificate the peer did not
// send, and the cross-certificate length starts at 0.
or_handshake_certs_t *or_handshake_certs_new(void)
{
  return zub_new_zero<or_handshake_certs_t>();
}

void or_handshake_certs_free_(or_handshake_certs_t *certs)
{
  if (!certs)
    return;
  zub_x509_cert_free(certs->auth_cert);
  zub_x509_cert_free(certs->link_cert);
  zub_x509_cert_free(certs->id_cert);
  zub_cert_free(certs->ed_id_sign);
  zub_cert_free(certs->ed_sign_link);
  zub_cert_free(certs->ed_sign_auth);
  zub_free(certs->ed_rsa_crosscert);
  // Overwrites the pointers as well, so a use of the set after its release hits an obviously wrong
  // address rather than a plausible certificate.
  memwipe(certs, 0xBD, sizeof(*certs));
  zub_free_(certs);
}

// Returns 0 from the enclosing function, so a reference taken earlier has to be released before it
// is used, as peer_cert and rsa_id_key are below.
#define ERR(s)                                                             \
  do {                                                                     \
    log_fn(severity, LD_PROTOCOL, "Received a bad CERTS cell: %s", (s));   \
    return 0;                                                              \
  } while (0)

int or_handshake_certs_rsa_ok(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                              time_t now)
{
  if (certs->started_here) {
    if (!(certs->id_cert && certs->link_cert))
      ERR("The certs we wanted (ID, Link) were missing");
    // The TLS handshake shows that the peer holds the key of this connection, so matching
    // link_cert to it ties the chain up to id_cert to this very link.
    if (!zub_tls_cert_matches_key(tls, certs->link_cert))
      ERR("The link certificate didn't match the TLS public key");
    if (!zub_tls_cert_is_valid(severity, certs->link_cert, certs->id_cert, now, 0))
      ERR("The link certificate was not valid");
    // The ID certificate is checked as its own signer. That shows it is intact and in date; which
    // relay it names comes from its digest, taken later in or_handshake_certs_check_both.
    if (!zub_tls_cert_is_valid(severity, certs->id_cert, certs->id_cert, now, 1))
      ERR("The ID certificate was not valid");
  } else {
    // On the responding side tls is not read: a pass says that the ID key vouches for the
    // authentication key, not that the peer holds that key.
    if (!(certs->id_cert && certs->auth_cert))
      ERR("The certs we wanted (ID, Auth) were missing");
    const int warn = get_protocol_warning_severity_level();
    if (!zub_tls_cert_is_valid(warn, certs->auth_cert, certs->id_cert, now, 1))
      ERR("The authentication certificate was not valid");
    if (!zub_tls_cert_is_valid(warn, certs->id_cert, certs->id_cert, now, 1))
      ERR("The ID certificate was not valid");
  }
  return 1;
}

// Follows the chain from identity key to signing key to link or authentication key, then ties the
// identity to the RSA key. Signatures are only collected on the way and verified together at the
// end, so nothing in the set is proven before the final return.
int or_handshake_certs_ed25519_ok(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                                  time_t now)
{
  ed25519_checkable_t check[10];
  unsigned n_checkable = 0;
  // ADDCERT lowers this to the earliest expiry seen: certificates valid until 5000 and 3000 leave
  // 3000, so one comparison with now covers them all.
  time_t expiration = std::numeric_limits<time_t>::max();

#define ADDCERT(cert, pk)                                                            \
  do {                                                                               \
    zub_require(n_checkable < sizeof(check) / sizeof(check[0]));                    \
    if (zub_cert_get_checkable_sig(check + n_checkable++, (cert), (pk), &expiration) < 0) \
      ERR("Could not get checkable cert.");                                          \
  } while (0)

  // The included signing key is the identity the peer claims. The null key passed next makes the
  // certificate be checked under it.
  if (!certs->ed_id_sign || !certs->ed_id_sign->signing_key_included)
    ERR("No Ed25519 signing key");
  ADDCERT(certs->ed_id_sign, nullptr);

  if (certs->started_here) {
    if (!certs->ed_sign_link)
      ERR("No Ed25519 link key");
    {
      // Only the key in the peer's TLS certificate ties this set to the link.
      zub_x509_cert_t *peer_cert = zub_tls_get_peer_cert(tls);
      if (zub_bug_if(!peer_cert))
        ERR("No x509 peer cert");
      const common_digests_t *d = zub_x509_cert_get_cert_digests(peer_cert);
      // In a link certificate signed_key holds a SHA-256 digest and not a key, so it is compared
      // with the digest of the TLS certificate. The result is kept because d is reached through
      // peer_cert, which is released next.
      const int match = memcmp(certs->ed_sign_link->signed_key.pubkey,
                               d->d[DIGEST_SHA256], DIGEST256_LEN) == 0;
      zub_x509_cert_free(peer_cert);
      if (!match)
        ERR("Link certificate does not match TLS certificate");
    }
    ADDCERT(certs->ed_sign_link, &certs->ed_id_sign->signed_key);
  } else {
    if (!certs->ed_sign_auth)
      ERR("No Ed25519 link authentication key");
    ADDCERT(certs->ed_sign_auth, &certs->ed_id_sign->signed_key);
  }
#undef ADDCERT

  if (expiration < now)
    ERR("At least one certificate expired.");

  if (!certs->id_cert)
    ERR("Missing legacy RSA ID certificate");
  if (!zub_tls_cert_is_valid(severity, certs->id_cert, certs->id_cert, now, 1))
    ERR("The legacy RSA ID certificate was not valid");
  if (!certs->ed_rsa_crosscert)
    ERR("Missing RSA->Ed25519 crosscert");
  crypto_pk_t *rsa_id_key = zub_tls_cert_get_key(certs->id_cert);
  if (!rsa_id_key)
    ERR("RSA ID cert had no RSA key");
  // Passing the identity key from ed_id_sign makes a cross-certificate for another Ed25519 key
  // fail. Its expiry is judged in this call, as it has no part in `expiration`.
  const int cc = rsa_ed25519_crosscert_check(certs->ed_rsa_crosscert,
                                             certs->ed_rsa_crosscert_len, rsa_id_key,
                                             &certs->ed_id_sign->signing_key, now);
  crypto_pk_free(rsa_id_key);
  if (cc < 0)
    ERR("Invalid RSA->Ed25519 crosscert");

  int okay[10];
  if (ed25519_checksig_batch(okay, check, int(n_checkable)) < 0)
    ERR("At least one Ed25519 certificate was badly signed");
  return 1;
}
#undef ERR

void or_handshake_certs_check_both(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                                   time_t now, const ed25519_public_key_t **ed_id_out,
                                   const common_digests_t **rsa_id_out)
{
  zub_require(ed_id_out);
  zub_require(rsa_id_out);
  *ed_id_out = nullptr;
  *rsa_id_out = nullptr;
  // A set with ed_id_sign is held to the Ed25519 form: when that fails, the RSA form is not tried
  // as a fallback and both outputs stay null.
  if (certs->ed_id_sign) {
    if (or_handshake_certs_ed25519_ok(severity, certs, tls, now)) {
      *ed_id_out = &certs->ed_id_sign->signing_key;
      *rsa_id_out = zub_x509_cert_get_id_digests(certs->id_cert);
      // The X.509 link and authentication certificates prove nothing more.
      zub_x509_cert_free(certs->link_cert);
      zub_x509_cert_free(certs->auth_cert);
    }
  } else if (or_handshake_certs_rsa_ok(severity, certs, tls, now)) {
    *rsa_id_out = zub_x509_cert_get_id_digests(certs->id_cert);
  }
}

#pragma once
// Short binary certificates binding one Ed25519 key (or a digest) to
// another for a purpose until an hour, and the RSA-signed cross-certificate
// that ties a relay's RSA identity to its Ed25519 identity.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"

struct crypto_pk_t;

#define CERT_TYPE_ID_SIGNING 0x04
#define CERT_TYPE_SIGNING_LINK 0x05
#define CERT_TYPE_SIGNING_AUTH 0x06
#define CERT_TYPE_SIGNING_HS_DESC 0x08
#define CERT_TYPE_AUTH_HS_IP_KEY 0x09
#define CERT_TYPE_ONION_ID 0x0A
#define CERT_TYPE_CROSS_HS_IP_KEYS 0x0B

#define CERTEXT_SIGNED_WITH_KEY 4
#define CERTEXT_FLAG_AFFECTS_VALIDATION 1

// Flag of zub_cert_create: carry the signing key as an extension.
#define CERT_FLAG_INCLUDE_SIGNING_KEY 0x1

struct zub_cert_t {
  ed25519_public_key_t signed_key;   // type 5: SHA-256 of the X.509 certificate
  ed25519_public_key_t signing_key;  // when known
  time_t valid_until;
  uint8_t *encoded;                  // the whole certificate, signature included
  size_t encoded_len;
  uint8_t cert_type;
  unsigned signing_key_included : 1;
  unsigned sig_bad : 1;
  unsigned sig_ok : 1;
  unsigned cert_expired : 1;
  unsigned cert_valid : 1;
};

// A new certificate of `cert_type` for `signed_key`, signed by `signing_key`,
// expiring at the hour after now + lifetime; null on failure.
zub_cert_t *zub_cert_create(const ed25519_keypair_t *signing_key, uint8_t cert_type,
                            const ed25519_public_key_t *signed_key, time_t now, time_t lifetime,
                            uint32_t flags);
// Null unless the bytes are exactly one well-formed certificate.
zub_cert_t *zub_cert_parse(const uint8_t *encoded, size_t len);
// Fills `checkable_out` for a batch check under `pubkey` (or the included
// signing key when null) and lowers *expiration_out to valid_until. 0 or -1.
int zub_cert_get_checkable_sig(ed25519_checkable_t *checkable_out, const zub_cert_t *cert,
                               const ed25519_public_key_t *pubkey, time_t *expiration_out);
// Checks expiry (when now is non-zero) and signature, recording the result
// in the flags. 0 or -1.
int zub_cert_checksig(zub_cert_t *cert, const ed25519_public_key_t *pubkey, time_t now);
// "expired", "mis-signed", "okay" or "unchecked".
const char *zub_cert_describe_signature_status(const zub_cert_t *cert);
zub_cert_t *zub_cert_dup(const zub_cert_t *cert);
// Equal encodings; both non-null.
int zub_cert_eq(const zub_cert_t *cert1, const zub_cert_t *cert2);
// As zub_cert_eq; two nulls are equal, one null is not.
int zub_cert_opt_eq(const zub_cert_t *cert1, const zub_cert_t *cert2);
// Wipes and frees; accepts null.
void zub_cert_free_(zub_cert_t *cert);
#define zub_cert_free(cert) FREE_AND_NULL(zub_cert_free_, (cert))
// The PEM-like text form, a new string in *cert_str_out. 0 or -1.
int zub_cert_encode_ed22519(const zub_cert_t *cert, char **cert_str_out);

// Signs a cross-certificate of `ed_key` expiring at `expires` (absolute
// time) with `rsa_key`; *cert the new bytes. Returns their length or -1.
ssize_t zub_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key, time_t expires,
                                       uint8_t **cert);
// 0 good; -1 internal error; -2 unparseable; -3 another Ed25519 key;
// -4 expired; -5 bad signature; -6 signature of other data.
int rsa_ed25519_crosscert_check(const uint8_t *crosscert, size_t crosscert_len,
                                const crypto_pk_t *rsa_id_key,
                                const ed25519_public_key_t *master_key,
                                time_t reject_if_expired_before);

// Link handshake: the certificates a CERTS cell brought, all owned here.
struct zub_x509_cert_t;
struct zub_tls_t;
struct common_digests_t;

struct or_handshake_certs_t {
  int started_here;  // we opened the link: check the responder's link cert
  zub_x509_cert_t *auth_cert;
  zub_x509_cert_t *link_cert;
  zub_x509_cert_t *id_cert;
  zub_cert_t *ed_id_sign;
  zub_cert_t *ed_sign_link;
  zub_cert_t *ed_sign_auth;
  uint8_t *ed_rsa_crosscert;
  size_t ed_rsa_crosscert_len;
};

or_handshake_certs_t *or_handshake_certs_new(void);
// Frees every member, poisons the set and frees it; accepts null.
void or_handshake_certs_free_(or_handshake_certs_t *certs);
#define or_handshake_certs_free(c) FREE_AND_NULL(or_handshake_certs_free_, (c))
// 1 when the RSA certificates prove the peer's identity, else 0 (logged).
int or_handshake_certs_rsa_ok(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                              time_t now);
// 1 when the Ed25519 certificates and the cross-certificate prove both
// identities, else 0 (logged).
int or_handshake_certs_ed25519_ok(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                                  time_t now);
// Runs the form the set calls for. On success *ed_id_out (Ed25519 form
// only) and *rsa_id_out point into the set; on failure both stay null.
void or_handshake_certs_check_both(int severity, or_handshake_certs_t *certs, zub_tls_t *tls,
                                   time_t now, const ed25519_public_key_t **ed_id_out,
                                   const common_digests_t **rsa_id_out);

// The cells with which this node proves its identity on a link: CERTS,
// AUTH_CHALLENGE, and the AUTHENTICATE cell that binds our keys to this
// very TLS session.

#include "feature/relay/relay_handshake.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/or/cell.h"
#include "core/or/channeltls_auth.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "quendle/link_handshake.h"

namespace {

void add_cert(certs_cell_t *cell, uint8_t cert_type, const uint8_t *body, size_t len)
{
  zub_require(len <= UINT16_MAX);
  certs_cell_cert_t *entry = certs_cell_cert_new();
  certs_cell_cert_set_cert_type(entry, cert_type);
  certs_cell_cert_set_cert_len(entry, uint16_t(len));
  certs_cell_cert_setlen_body(entry, len);
  memcpy(certs_cell_cert_getarray_body(entry), body, len);
  certs_cell_add_certs(cell, entry);
}

void add_x509_cert(certs_cell_t *cell, uint8_t cert_type, const zub_x509_cert_t *cert)
{
  const uint8_t *der = nullptr;
  size_t len = 0;
  zub_x509_cert_get_der(cert, &der, &len);
  add_cert(cell, cert_type, der, len);
}

void add_ed25519_cert(certs_cell_t *cell, uint8_t cert_type, const zub_cert_t *cert)
{
  if (cert)
    add_cert(cell, cert_type, cert->encoded, cert->encoded_len);
}

// The digest of the cells one way so far; the digest keeps running.
void running_digest(crypto_digest_t *&d, uint8_t *out)
{
  if (!d)
    d = crypto_digest256_new(DIGEST_SHA256);
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out), DIGEST256_LEN);
}

const char *authtype_label(int authtype)
{
  switch (authtype) {
    case AUTHTYPE_RSA_SHA256_TLSSECRET:
      return "AUTH0001";
    case AUTHTYPE_RSA_SHA256_RFC5705:
      return "AUTH0002";
    case AUTHTYPE_ED25519_SHA256_RFC5705:
      return "AUTH0003";
    default:
      zub_require_unreached();
  }
}

}  // namespace

int connection_or_send_certs_cell(or_connection_t *conn)
{
  zub_require(conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3);
  or_handshake_state_t *hs = conn->handshake_state;
  if (!hs)
    return -1;
  const int server = !hs->started_here;
  const zub_x509_cert_t *link_or_auth_cert = nullptr;
  const zub_x509_cert_t *id_cert = nullptr;
  if (zub_tls_get_my_certs(server, &link_or_auth_cert, &id_cert) < 0)
    return -1;
  zub_require(id_cert);

  certs_cell_t *cell = certs_cell_new();
  if (server) {
    zub_x509_cert_t *own = zub_tls_get_own_cert(conn->tls);
    if (!zub_bug_if(!own))
      add_x509_cert(cell, OR_CERT_TYPE_TLS_LINK, own);
    zub_x509_cert_free(own);
  } else {
    zub_require(link_or_auth_cert);
    add_x509_cert(cell, OR_CERT_TYPE_AUTH_1024, link_or_auth_cert);
  }
  add_x509_cert(cell, OR_CERT_TYPE_ID_1024, id_cert);
  add_ed25519_cert(cell, CERTTYPE_ED_ID_SIGN, get_master_signing_key_cert());
  if (server) {
    if (!zub_bug_if(!hs->own_link_cert))
      add_ed25519_cert(cell, CERTTYPE_ED_SIGN_LINK, hs->own_link_cert);
  } else {
    add_ed25519_cert(cell, CERTTYPE_ED_SIGN_AUTH, get_current_auth_key_cert());
  }
  const uint8_t *crosscert = nullptr;
  size_t crosscert_len = 0;
  get_master_rsa_crosscert(&crosscert, &crosscert_len);
  if (crosscert)
    add_cert(cell, CERTTYPE_RSA1024_ID_EDID, crosscert, crosscert_len);

  certs_cell_set_n_certs(cell, uint8_t(certs_cell_getlen_certs(cell)));
  const ssize_t alloc_len = certs_cell_encoded_len(cell);
  zub_require(alloc_len >= 0 && alloc_len <= UINT16_MAX);
  var_cell_t *vc = var_cell_new(uint16_t(alloc_len));
  vc->command = CELL_CERTS;
  vc->circ_id = 0;
  const ssize_t n = certs_cell_encode(vc->payload, size_t(alloc_len), cell);
  zub_require(n == alloc_len);
  certs_cell_free(cell);
  connection_or_write_var_cell_to_buf(vc, conn);
  var_cell_free(vc);
  return 0;
}

int connection_or_send_auth_challenge_cell(or_connection_t *conn)
{
  zub_require(conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3);
  if (!conn->handshake_state)
    return -1;
  auth_challenge_cell_t *ac = auth_challenge_cell_new();
  crypto_rand(reinterpret_cast<char *>(auth_challenge_cell_getarray_challenge(ac)), 32);
  auth_challenge_cell_add_methods(ac, AUTHTYPE_RSA_SHA256_TLSSECRET);
  auth_challenge_cell_add_methods(ac, AUTHTYPE_ED25519_SHA256_RFC5705);
  auth_challenge_cell_set_n_methods(ac, uint16_t(auth_challenge_cell_getlen_methods(ac)));

  const ssize_t needed = auth_challenge_cell_encoded_len(ac);
  int r = -1;
  if (needed >= 0 && needed <= UINT16_MAX) {
    var_cell_t *vc = var_cell_new(uint16_t(needed));
    vc->command = CELL_AUTH_CHALLENGE;
    vc->circ_id = 0;
    if (auth_challenge_cell_encode(vc->payload, size_t(needed), ac) != needed) {
      log_warn(LD_BUG, "Encoded auth challenge cell length not as expected");
    } else {
      connection_or_write_var_cell_to_buf(vc, conn);
      r = 0;
    }
    var_cell_free(vc);
  } else {
    log_warn(LD_BUG, "Encoded auth challenge cell length not as expected");
  }
  auth_challenge_cell_free(ac);
  return r;
}

namespace {

using auth1_ptr = std::unique_ptr<auth1_t, decltype([](auth1_t *p) { auth1_free_(p); })>;
using auth_ctx_ptr = std::unique_ptr<auth_ctx_t, decltype([](auth_ctx_t *p) { auth_ctx_free_(p); })>;
using x509_ptr =
    std::unique_ptr<zub_x509_cert_t, decltype([](zub_x509_cert_t *p) { zub_x509_cert_free_(p); })>;
using var_cell_ptr = std::unique_ptr<var_cell_t, decltype([](var_cell_t *p) { var_cell_free_(p); })>;

// Every field up to and including RAND; false after logging a failure.
bool fill_authenticator(or_connection_t *conn, int authtype, int server, auth1_t *auth)
{
  or_handshake_state_t *hs = conn->handshake_state;
  const int is_ed = authtype == AUTHTYPE_ED25519_SHA256_RFC5705;
  const char *label = authtype_label(authtype);

  const zub_x509_cert_t *my_link_cert = nullptr;
  const zub_x509_cert_t *my_id_cert = nullptr;
  if (zub_tls_get_my_certs(server, &my_link_cert, &my_id_cert) < 0)
    return false;
  zub_require(my_id_cert);
  zub_require(hs->certs->id_cert);
  const common_digests_t *my_digests = zub_x509_cert_get_id_digests(my_id_cert);
  const common_digests_t *their_digests = zub_x509_cert_get_id_digests(hs->certs->id_cert);
  zub_require(my_digests);
  zub_require(their_digests);
  const char *my_id = my_digests->d[DIGEST_SHA256];
  const char *their_id = their_digests->d[DIGEST_SHA256];

  memcpy(auth1_getarray_type(auth), label, 8);
  memcpy(auth1_getarray_cid(auth), server ? their_id : my_id, DIGEST256_LEN);
  memcpy(auth1_getarray_sid(auth), server ? my_id : their_id, DIGEST256_LEN);

  if (is_ed) {
    if (!hs->certs->ed_id_sign) {
      log_warn(LD_OR, "Ed authenticate without Ed ID cert from peer.");
      return false;
    }
    const ed25519_public_key_t *mine = get_master_identity_key();
    const ed25519_public_key_t *theirs = &hs->certs->ed_id_sign->signing_key;
    zub_require(mine);
    memcpy(auth1_getarray_u1_cid_ed(auth), (server ? theirs : mine)->pubkey, ED25519_PUBKEY_LEN);
    memcpy(auth1_getarray_u1_sid_ed(auth), (server ? mine : theirs)->pubkey, ED25519_PUBKEY_LEN);
  }

  // SLOG covers what the responder sent, CLOG what the initiator sent.
  running_digest(server ? hs->digest_sent : hs->digest_received, auth1_getarray_slog(auth));
  running_digest(server ? hs->digest_received : hs->digest_sent, auth1_getarray_clog(auth));

  const x509_ptr responder_cert(server ? zub_tls_get_own_cert(conn->tls)
                                       : zub_tls_get_peer_cert(conn->tls));
  if (!responder_cert) {
    log_warn(LD_OR, "Unable to find cert when making %s data.", label);
    return false;
  }
  memcpy(auth1_getarray_scert(auth),
         zub_x509_cert_get_cert_digests(responder_cert.get())->d[DIGEST_SHA256], DIGEST256_LEN);

  if (authtype == AUTHTYPE_RSA_SHA256_TLSSECRET) {
    if (zub_tls_get_tlssecrets(conn->tls, auth1_getarray_tlssecrets(auth)) < 0) {
      log_warn(LD_OR, "Unable to get TLS secrets when making %s data.", label);
      return false;
    }
  } else {
    char exporter_label[64];
    snprintf(exporter_label, sizeof(exporter_label), "EXPORTER FOR ZUB TLS CLIENT BINDING %s",
             label);
    if (zub_tls_export_key_material(conn->tls, auth1_getarray_tlssecrets(auth),
                                    auth1_getconstarray_cid(auth), DIGEST256_LEN,
                                    exporter_label) < 0) {
      log_warn(LD_OR, "Unable to export keying material when making %s data.", label);
      return false;
    }
  }
  crypto_rand(reinterpret_cast<char *>(auth1_getarray_rand(auth)), 24);
  return true;
}

// Puts the signature of the encoded body into SIG; false after logging.
bool sign_authenticator(auth1_t *auth, const uint8_t *body, size_t len, int is_ed,
                        crypto_pk_t *signing_key, const ed25519_keypair_t *ed_signing_key)
{
  if (is_ed && ed_signing_key) {
    ed25519_signature_t sig;
    if (ed25519_sign(&sig, body, len, ed_signing_key) < 0) {
      log_warn(LD_BUG, "Unable to sign ed25519 authentication data");
      return false;
    }
    auth1_setlen_sig(auth, ED25519_SIG_LEN);
    memcpy(auth1_getarray_sig(auth), sig.sig, ED25519_SIG_LEN);
  } else if (!is_ed && signing_key) {
    char d[DIGEST256_LEN];
    int siglen = -1;
    if (crypto_digest256(d, reinterpret_cast<const char *>(body), len, DIGEST_SHA256) == 0) {
      auth1_setlen_sig(auth, crypto_pk_keysize(signing_key));
      siglen = crypto_pk_private_sign(signing_key, reinterpret_cast<char *>(auth1_getarray_sig(auth)),
                                      auth1_getlen_sig(auth), d, sizeof(d));
    }
    if (siglen < 0) {
      log_warn(LD_OR, "Unable to sign AUTH1 data.");
      return false;
    }
    auth1_setlen_sig(auth, size_t(siglen));
  }
  return true;
}

}  // namespace

var_cell_t *connection_or_compute_authenticate_cell_body(or_connection_t *conn, int authtype,
                                                         crypto_pk_t *signing_key,
                                                         const ed25519_keypair_t *ed_signing_key,
                                                         int server)
{
  zub_require(authtype == AUTHTYPE_RSA_SHA256_TLSSECRET ||
              authtype == AUTHTYPE_RSA_SHA256_RFC5705 ||
              authtype == AUTHTYPE_ED25519_SHA256_RFC5705);
  zub_require(conn->handshake_state);
  const int is_ed = authtype == AUTHTYPE_ED25519_SHA256_RFC5705;

  const auth_ctx_ptr ctx(auth_ctx_new());
  auth_ctx_set_is_ed(ctx.get(), uint8_t(is_ed));
  const auth1_ptr auth(auth1_new());
  if (!fill_authenticator(conn, authtype, server, auth.get()))
    return nullptr;

  const ssize_t body_len = auth1_encoded_len(auth.get(), ctx.get());
  zub_require(body_len > 0);
  size_t sig_room = 0;
  if (is_ed && ed_signing_key)
    sig_room = ED25519_SIG_LEN;
  else if (!is_ed && signing_key)
    sig_room = crypto_pk_keysize(signing_key);
  const size_t cell_len = AUTH_CELL_HEADER_LEN + size_t(body_len) + sig_room;
  zub_require(cell_len <= UINT16_MAX);
  var_cell_ptr cell(var_cell_new(uint16_t(cell_len)));
  cell->command = CELL_AUTHENTICATE;
  cell->circ_id = 0;
  cell->payload[0] = uint8_t(authtype >> 8);
  cell->payload[1] = uint8_t(authtype);
  uint8_t *const body = cell->payload + AUTH_CELL_HEADER_LEN;
  const size_t room = cell_len - AUTH_CELL_HEADER_LEN;

  const ssize_t len = auth1_encode(body, room, auth.get(), ctx.get());
  if (len < 0) {
    log_warn(LD_BUG, "Unable to encode signed part of AUTH1 data.");
    return nullptr;
  }

  if (server) {
    auth1_t *reparsed = nullptr;
    const ssize_t len2 = auth1_parse(&reparsed, body, size_t(len), ctx.get());
    if (len2 < 0) {
      log_warn(LD_BUG, "Unable to parse signed part of AUTH1 data that we just encoded");
      return nullptr;
    }
    const size_t signed_len = size_t(auth1_get_end_of_signed(reparsed) - body);
    auth1_free(reparsed);
    if (len2 != len) {
      log_warn(LD_BUG, "Mismatched length when re-parsing AUTH1 data.");
      return nullptr;
    }
    cell->payload_len = uint16_t(AUTH_CELL_HEADER_LEN + signed_len);
    return cell.release();
  }

  if (!sign_authenticator(auth.get(), body, size_t(len), is_ed, signing_key, ed_signing_key))
    return nullptr;
  const ssize_t signed_len = auth1_encode(body, room, auth.get(), ctx.get());
  if (signed_len < 0) {
    log_warn(LD_BUG, "Unable to encode signed AUTH1 data.");
    return nullptr;
  }
  zub_require(size_t(signed_len) + AUTH_CELL_HEADER_LEN <= cell_len);
  cell->payload_len = uint16_t(signed_len + AUTH_CELL_HEADER_LEN);
  cell->payload[2] = uint8_t(signed_len >> 8);
  cell->payload[3] = uint8_t(signed_len);
  return cell.release();
}

int connection_or_send_authenticate_cell(or_connection_t *conn, int authtype)
{
  crypto_pk_t *pk = zub_tls_get_my_client_auth_key();
  if (!pk) {
    log_warn(LD_BUG, "Can't compute authenticate cell: no client auth key");
    return -1;
  }
  if (!authchallenge_type_is_supported(authtype)) {
    log_warn(LD_BUG, "Tried to send authenticate cell with unknown authentication type %d",
             authtype);
    return -1;
  }
  var_cell_t *cell =
      connection_or_compute_authenticate_cell_body(conn, authtype, pk, get_current_auth_keypair(), 0);
  if (!cell) {
    log_warn(LD_BUG, "Unable to compute authenticate cell!");
    return -1;
  }
  connection_or_write_var_cell_to_buf(cell, conn);
  var_cell_free(cell);
  return 0;
}

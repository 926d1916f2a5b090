// Receiving the link-authentication cells: the peer's CERTS, the
// responder's AUTH_CHALLENGE, and the initiator's AUTHENTICATE, which must
// match what we compute for this TLS session and carry a good signature.

#include "core/or/channeltls_auth.h"

#include <cstring>
#include <utility>

#include "app/config/config.h"
#include "app/config/options.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/channeltls_auth_internal.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/tls/x509.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/link_handshake.h"

namespace {

// Logs why the cell was refused and closes the link.
void reject(or_connection_t *conn, const char *cell_name, const char *reason)
{
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "Received a bad %s cell from %s:%d: %s",
         cell_name, safe_str(conn->base_.address), conn->base_.port, reason);
  if (!conn->base_.marked_for_close)
    connection_or_close_for_error(conn, 0);
}

// The handshake state when the link is in the in-protocol handshake;
// a late cell on an open link finds none.
or_handshake_state_t *v3_state(const or_connection_t *conn)
{
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3)
    return nullptr;
  return conn->handshake_state;
}

void send_netinfo_or_close(or_connection_t *conn)
{
  if (connection_or_send_netinfo(conn) < 0) {
    log_warn(LD_OR, "Couldn't send netinfo cell");
    connection_or_close_for_error(conn, 0);
  }
}

// What a CERTS cell carried, held until it moves into the handshake state.
struct ReceivedCerts {
  zub_x509_cert_t *x509[OR_CERT_TYPE_AUTH_1024 + 1] = {};
  zub_cert_t *ed[CERTTYPE_ED_SIGN_AUTH + 1] = {};
  uint8_t *rsa_crosscert = nullptr;
  size_t rsa_crosscert_len = 0;

  ~ReceivedCerts()
  {
    for (zub_x509_cert_t *&c : x509)
      zub_x509_cert_free(c);
    for (zub_cert_t *&c : ed)
      zub_cert_free(c);
    zub_free(rsa_crosscert);
  }
  // The state's set is empty: a second CERTS cell never gets this far.
  void move_into(or_handshake_certs_t *certs)
  {
    certs->link_cert = std::exchange(x509[OR_CERT_TYPE_TLS_LINK], nullptr);
    certs->id_cert = std::exchange(x509[OR_CERT_TYPE_ID_1024], nullptr);
    certs->auth_cert = std::exchange(x509[OR_CERT_TYPE_AUTH_1024], nullptr);
    certs->ed_id_sign = std::exchange(ed[CERTTYPE_ED_ID_SIGN], nullptr);
    certs->ed_sign_link = std::exchange(ed[CERTTYPE_ED_SIGN_LINK], nullptr);
    certs->ed_sign_auth = std::exchange(ed[CERTTYPE_ED_SIGN_AUTH], nullptr);
    certs->ed_rsa_crosscert = std::exchange(rsa_crosscert, nullptr);
    certs->ed_rsa_crosscert_len = rsa_crosscert_len;
  }
};

// Sorts the entries by type; null, or why the cell is bad.
const char *collect_certs(or_connection_t *conn, const certs_cell_t *cc, ReceivedCerts &out)
{
  const int severity = get_protocol_warning_severity_level();
  for (size_t i = 0; i < certs_cell_getlen_certs(cc); ++i) {
    const certs_cell_cert_t *entry = certs_cell_getconst_certs(cc, i);
    const uint8_t type = certs_cell_cert_get_cert_type(entry);
    const uint8_t *body = certs_cell_cert_getconstarray_body(entry);
    const size_t len = certs_cell_cert_get_cert_len(entry);
    switch (type) {
      case OR_CERT_TYPE_TLS_LINK:
      case OR_CERT_TYPE_ID_1024:
      case OR_CERT_TYPE_AUTH_1024: {
        zub_x509_cert_t *x509 = zub_x509_cert_decode(body, len);
        if (!x509) {
          log_fn(severity, LD_PROTOCOL, "Received undecodable certificate in CERTS cell from %s:%d",
                 safe_str(conn->base_.address), conn->base_.port);
          break;
        }
        if (out.x509[type]) {
          zub_x509_cert_free(x509);
          return "Duplicate x509 certificate";
        }
        out.x509[type] = x509;
        break;
      }
      case CERTTYPE_ED_ID_SIGN:
      case CERTTYPE_ED_SIGN_LINK:
      case CERTTYPE_ED_SIGN_AUTH: {
        zub_cert_t *ed = zub_cert_parse(body, len);
        if (!ed) {
          log_fn(severity, LD_PROTOCOL,
                 "Received undecodable Ed certificate in CERTS cell from %s:%d",
                 safe_str(conn->base_.address), conn->base_.port);
          break;
        }
        if (out.ed[type]) {
          zub_cert_free(ed);
          return "Duplicate Ed25519 certificate";
        }
        out.ed[type] = ed;
        break;
      }
      case CERTTYPE_RSA1024_ID_EDID:
        if (out.rsa_crosscert)
          return "Duplicate RSA->Ed25519 crosscert";
        out.rsa_crosscert = static_cast<uint8_t *>(zub_malloc_zero(len ? len : 1));
        if (len)
          memcpy(out.rsa_crosscert, body, len);
        out.rsa_crosscert_len = len;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// Initiator: the responder's certificates prove its identity; null, or
// why the cell is bad.
const char *initiator_learns_identity(channel_tls_t *chan, or_connection_t *conn,
                                      or_handshake_state_t *hs, const common_digests_t *rsa_id,
                                      const ed25519_public_key_t *ed_id)
{
  hs->authenticated = 1;
  hs->authenticated_rsa = 1;
  crypto_pk_t *identity_rcvd = zub_tls_cert_get_key(hs->certs->id_cert);
  if (!identity_rcvd)
    return "Couldn't get RSA key from ID cert.";
  memcpy(hs->authenticated_rsa_peer_id, rsa_id->d[DIGEST_SHA1], DIGEST_LEN);
  channel_set_circid_type(channel_tls_to_base(chan), identity_rcvd, conn->link_proto < 4);
  crypto_pk_free(identity_rcvd);
  if (ed_id) {
    hs->authenticated_ed25519 = 1;
    hs->authenticated_ed25519_peer_id = *ed_id;
  }
  log_debug(LD_HANDSHAKE, "calling client_learned_peer_id from process_certs_cell");
  if (connection_or_client_learned_peer_id(conn, hs->authenticated_rsa_peer_id, ed_id) < 0)
    return "Problem setting or checking peer id";
  log_info(LD_HANDSHAKE, "Got some good certificates from %s:%d: Authenticated it with RSA%s",
           safe_str(conn->base_.address), conn->base_.port, ed_id ? " and Ed25519" : "");
  return nullptr;
}

}  // namespace

void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan)
{
  zub_require(cell);
  zub_require(chan);
  or_connection_t *conn = chan->conn;
  if (!conn)
    return;
  const char *const name = "CERTS";
  or_handshake_state_t *hs = v3_state(conn);
  if (!hs)
    return reject(conn, name, "We're not doing a v3 handshake!");
  if (conn->link_proto < 3)
    return reject(conn, name, "We're not using link protocol >= 3");
  if (hs->received_certs_cell)
    return reject(conn, name, "We already got one");
  if (hs->authenticated)
    return reject(conn, name, "We're already authenticated!");
  if (cell->payload_len < 1)
    return reject(conn, name, "It had no body");
  if (cell->circ_id)
    return reject(conn, name, "It had a nonzero circuit ID");

  certs_cell_t *cc = nullptr;
  if (certs_cell_parse(&cc, cell->payload, cell->payload_len) < 0) {
    certs_cell_free(cc);
    return reject(conn, name, "It couldn't be parsed.");
  }
  ReceivedCerts received;
  const char *bad = collect_certs(conn, cc, received);
  certs_cell_free(cc);
  if (bad)
    return reject(conn, name, bad);

  or_handshake_certs_t *certs = hs->certs;
  received.move_into(certs);

  int severity = get_protocol_warning_severity_level();
  if (hs->started_here &&
      router_digest_is_trusted_dir_type(channel_tls_to_base(chan)->identity_digest, NO_DIRINFO))
    severity = LOG_WARN;
  const ed25519_public_key_t *ed_id = nullptr;
  const common_digests_t *rsa_id = nullptr;
  or_handshake_certs_check_both(severity, certs, conn->tls, approx_time(), &ed_id, &rsa_id);
  if (!rsa_id)
    return reject(conn, name, "Invalid certificate chain!");

  if (hs->started_here) {
    if ((bad = initiator_learns_identity(chan, conn, hs, rsa_id, ed_id)))
      return reject(conn, name, bad);
    hs->received_certs_cell = 1;
    // A client stays anonymous: it answers no AUTH_CHALLENGE.
    if (!public_server_mode(get_options()))
      send_netinfo_or_close(conn);
  } else {
    log_info(LD_OR, "Got some good RSA%s certificates from %s:%d. Waiting for AUTHENTICATE.",
             ed_id ? " and Ed25519" : "", safe_str(conn->base_.address), conn->base_.port);
    hs->received_certs_cell = 1;
  }
}

void channel_tls_process_auth_challenge_cell(var_cell_t *cell, channel_tls_t *chan)
{
  zub_require(cell);
  zub_require(chan);
  or_connection_t *conn = chan->conn;
  if (!conn)
    return;
  const char *const name = "AUTH_CHALLENGE";
  or_handshake_state_t *hs = v3_state(conn);
  if (!hs)
    return reject(conn, name, "We're not currently doing a v3 handshake");
  if (conn->link_proto < 3)
    return reject(conn, name, "We're not using link protocol >= 3");
  if (!hs->started_here)
    return reject(conn, name, "We didn't originate this connection");
  if (hs->received_auth_challenge)
    return reject(conn, name, "We already received one");
  if (!hs->received_certs_cell)
    return reject(conn, name, "We haven't gotten a CERTS cell yet");
  if (cell->circ_id)
    return reject(conn, name, "It had a nonzero circuit ID");

  auth_challenge_cell_t *ac = nullptr;
  if (auth_challenge_cell_parse(&ac, cell->payload, cell->payload_len) < 0) {
    auth_challenge_cell_free(ac);
    return reject(conn, name, "It was not well-formed.");
  }
  int bestauth = -1;
  for (size_t i = 0; i < auth_challenge_cell_getlen_methods(ac); ++i) {
    const int method = auth_challenge_cell_get_methods(ac, i);
    if (authchallenge_type_is_better(method, bestauth))
      bestauth = method;
  }
  auth_challenge_cell_free(ac);
  hs->received_auth_challenge = 1;

  // A client sent its NETINFO on accepting the CERTS cell.
  if (!public_server_mode(get_options()))
    return;
  if (bestauth > 0) {
    log_info(LD_OR, "Got an AUTH_CHALLENGE cell from %s:%d: Sending authentication type %d",
             safe_str(conn->base_.address), conn->base_.port, bestauth);
    if (or_handshake_hooks()->connection_or_send_authenticate_cell(conn, bestauth) < 0) {
      log_warn(LD_OR, "Couldn't send authenticate cell");
      connection_or_close_for_error(conn, 0);
      return;
    }
  } else {
    log_info(LD_OR,
             "Got an AUTH_CHALLENGE cell from %s:%d, but we don't know any of its "
             "authentication types. Not authenticating.",
             safe_str(conn->base_.address), conn->base_.port);
  }
  send_netinfo_or_close(conn);
}

namespace {

// Whether the signature at the end of the authenticator proves the body;
// null, or why not.
const char *check_authenticate_signature(or_handshake_certs_t *certs, int authtype,
                                         const uint8_t *auth, size_t authlen)
{
  if (authtype == AUTHTYPE_ED25519_SHA256_RFC5705) {
    if (!certs->ed_id_sign)
      return "We never got an Ed25519 identity certificate.";
    if (!certs->ed_sign_auth)
      return "We never got an Ed25519 authentication certificate.";
    ed25519_signature_t sig;
    memcpy(sig.sig, auth + authlen - ED25519_SIG_LEN, ED25519_SIG_LEN);
    if (ed25519_checksig(&sig, auth, authlen - ED25519_SIG_LEN,
                         &certs->ed_sign_auth->signed_key) < 0)
      return "Ed25519 signature wasn't valid.";
    return nullptr;
  }

  if (certs->ed_id_sign)
    return "RSA-signed AUTHENTICATE response provided with an ED25519 cert";
  if (!certs->auth_cert)
    return "We never got an RSA authentication certificate";
  crypto_pk_t *pk = zub_tls_cert_get_key(certs->auth_cert);
  if (!pk)
    return "Couldn't get RSA key from AUTH cert.";
  const size_t keysize = crypto_pk_keysize(pk);
  auto *recovered = static_cast<char *>(zub_malloc_zero(keysize));
  const int n = crypto_pk_public_checksig(pk, recovered, keysize,
                                          reinterpret_cast<const char *>(auth) + V3_AUTH_BODY_LEN,
                                          authlen - V3_AUTH_BODY_LEN);
  crypto_pk_free(pk);
  const char *bad = nullptr;
  char d[DIGEST256_LEN];
  if (n < 0) {
    bad = "RSA signature wasn't valid";
  } else if (n < DIGEST256_LEN) {
    bad = "Not enough data was signed";
  } else if (crypto_digest256(d, reinterpret_cast<const char *>(auth), V3_AUTH_BODY_LEN,
                              DIGEST_SHA256) < 0 ||
             // Signers sign exactly the digest: anything after it is a forgery
             // attempt, not padding.
             n != DIGEST256_LEN || !zub_memeq(recovered, d, DIGEST256_LEN)) {
    bad = "Signature did not match data to be signed.";
  }
  zub_free(recovered);
  return bad;
}

// The AUTHENTICATE checks after the header; null, or why the cell is bad.
const char *check_authenticate(or_connection_t *conn, int authtype, const uint8_t *auth,
                               size_t authlen)
{
  var_cell_t *expected = or_handshake_hooks()->connection_or_compute_authenticate_cell_body(
      conn, authtype, nullptr, nullptr, 1);
  if (!expected)
    return "Couldn't compute expected AUTHENTICATE cell body";
  const size_t bodylen =
      authtype == AUTHTYPE_ED25519_SHA256_RFC5705 ? authlen - ED25519_SIG_LEN : V3_AUTH_BODY_LEN;
  const char *bad = nullptr;
  if (expected->payload_len != bodylen + AUTH_CELL_HEADER_LEN)
    bad = "Expected AUTHENTICATE cell body len not as expected.";
  // RAND is ours to differ in; everything before it binds the session.
  else if (!zub_memeq(expected->payload + AUTH_CELL_HEADER_LEN, auth, bodylen - 24))
    bad = "Some field in the AUTHENTICATE cell body was not as expected";
  else
    bad = check_authenticate_signature(conn->handshake_state->certs, authtype, auth, authlen);
  var_cell_free(expected);
  return bad;
}

}  // namespace

void channel_tls_process_authenticate_cell(var_cell_t *cell, channel_tls_t *chan)
{
  zub_require(cell);
  zub_require(chan);
  or_connection_t *conn = chan->conn;
  if (!conn)
    return;
  const char *const name = "AUTHENTICATE";
  or_handshake_state_t *hs = v3_state(conn);
  if (!hs)
    return reject(conn, name, "We're not doing a v3 handshake");
  if (conn->link_proto < 3)
    return reject(conn, name, "We're not using link protocol >= 3");
  if (hs->started_here)
    return reject(conn, name, "We originated this connection");
  if (hs->received_authenticate)
    return reject(conn, name, "We already got one!");
  if (hs->authenticated)
    return reject(conn, name, "The peer is already authenticated");
  if (!hs->received_certs_cell)
    return reject(conn, name, "We never got a certs cell");
  if (!hs->certs->id_cert)
    return reject(conn, name, "We never got an identity certificate");
  if (cell->payload_len < AUTH_CELL_HEADER_LEN)
    return reject(conn, name, "Cell was way too short");

  const uint8_t *p = cell->payload;
  const int authtype = (p[0] << 8) | p[1];
  const size_t authlen = (size_t(p[2]) << 8) | p[3];
  if (authlen + AUTH_CELL_HEADER_LEN > cell->payload_len)
    return reject(conn, name, "Authenticator was truncated");
  if (!authchallenge_type_is_supported(authtype))
    return reject(conn, name, "Authenticator type was not recognized");
  if (authlen <= V3_AUTH_BODY_LEN)
    return reject(conn, name, "Authenticator was too short");
  if (const char *bad = check_authenticate(conn, authtype, p + AUTH_CELL_HEADER_LEN, authlen))
    return reject(conn, name, bad);

  // The peer proved both its identity key and, with method 3, its Ed25519
  // identity.
  crypto_pk_t *identity_rcvd = zub_tls_cert_get_key(hs->certs->id_cert);
  const common_digests_t *id_digests = zub_x509_cert_get_id_digests(hs->certs->id_cert);
  if (zub_bug_if(!identity_rcvd || !id_digests)) {
    crypto_pk_free(identity_rcvd);
    return reject(conn, name, "We never got an identity certificate");
  }
  hs->received_authenticate = 1;
  hs->authenticated = 1;
  hs->authenticated_rsa = 1;
  hs->digest_received_data = 0;
  const ed25519_public_key_t *ed_id = nullptr;
  if (authtype == AUTHTYPE_ED25519_SHA256_RFC5705) {
    hs->authenticated_ed25519 = 1;
    hs->authenticated_ed25519_peer_id = hs->certs->ed_id_sign->signing_key;
    ed_id = &hs->authenticated_ed25519_peer_id;
  }
  channel_set_circid_type(channel_tls_to_base(chan), identity_rcvd, conn->link_proto < 4);
  crypto_pk_free(identity_rcvd);
  memcpy(hs->authenticated_rsa_peer_id, id_digests->d[DIGEST_SHA1], DIGEST_LEN);

  log_debug(LD_HANDSHAKE, "Calling connection_or_init_conn_from_address for %s  from %s, with%s ed25519 id.",
            safe_str(conn->base_.address), __func__, ed_id ? "" : "out");
  connection_or_init_conn_from_address(conn, &conn->base_.addr, conn->base_.port,
                                       reinterpret_cast<const char *>(hs->authenticated_rsa_peer_id),
                                       ed_id, 0);
  log_debug(LD_OR, "Got an AUTHENTICATE cell from %s:%d, type %d: Looks good.",
            safe_str(conn->base_.address), conn->base_.port, authtype);
}

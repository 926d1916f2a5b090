#pragma once
// Progress of the link handshake on one OR connection that is not open yet:
// which cells arrived, what the peer proved, and the running digests of
// the cells each way that an AUTHENTICATE cell binds.

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct crypto_digest_t;
struct or_handshake_certs_t;
struct zub_cert_t;

struct or_handshake_state_t {
  time_t sent_versions_at;  // 0 before our VERSIONS cell went out
  unsigned started_here : 1;
  unsigned received_versions : 1;
  unsigned received_auth_challenge : 1;
  unsigned received_certs_cell : 1;
  unsigned received_authenticate : 1;
  unsigned authenticated : 1;
  unsigned authenticated_rsa : 1;
  unsigned authenticated_ed25519 : 1;
  unsigned sent_netinfo : 1;
  zub_cert_t *own_link_cert;  // responder: our Ed25519 link certificate, owned
  // Whether cells sent / received still go into the digests below.
  unsigned digest_sent_data : 1;
  unsigned digest_received_data : 1;
  uint8_t authenticated_rsa_peer_id[DIGEST_LEN];  // zero until proved
  ed25519_public_key_t authenticated_ed25519_peer_id;  // zero until proved
  // SHA-256 of the cells each way, made on the first cell recorded.
  crypto_digest_t *digest_sent;
  crypto_digest_t *digest_received;
  or_handshake_certs_t *certs;  // what the peer's CERTS cell brought
};

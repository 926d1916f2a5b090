#pragma once
// A TLS link to another relay, or an extended-OR link from a pluggable
// transport.

#include <cstdint>

#include "core/mainloop/connection.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/evloop/token_bucket.h"
#include "lib/net/address.h"

struct zub_tls_t;
struct channel_tls_t;
struct or_handshake_state_t;

#define EXT_OR_CONN_ID_LEN DIGEST_LEN
#define EXT_OR_PORT_AUTH_HASH_LEN 32

struct or_connection_t {
  connection_t base_;
  char identity_digest[DIGEST_LEN];  // the peer's, zero when unknown
  char *ext_or_conn_id;  // EXT_OR_CONN_ID_LEN bytes, in the identifier map
  char *ext_or_auth_correct_client_hash;  // secret; wiped before release
  char *ext_or_transport;
  char *nickname;
  zub_tls_t *tls;
  int tls_error;
  channel_tls_t *chan;  // not owned
  zub_addr_t real_addr;
  unsigned is_canonical : 1;
  unsigned is_outgoing : 1;
  unsigned proxy_type : 2;
  unsigned wide_circ_ids : 1;
  unsigned have_noted_bootstrap_problem : 1;
  unsigned tracked_for_dos_mitigation : 1;
  uint16_t link_proto;
  uint16_t idle_timeout;
  or_handshake_state_t *handshake_state;
  time_t timestamp_lastempty;
  token_bucket_rw_t bucket;
  uint64_t bytes_xmitted;
  uint64_t bytes_xmitted_by_tls;
};

#pragma once
// What a client stream whose destination is known becomes: its address
// rewritten through the address map, answered at once, refused, or put on
// the list of streams waiting for a circuit.

#include <cstdint>

#include "lib/log/hook.h"

struct crypt_path_t;
struct entry_connection_t;
struct origin_circuit_t;

typedef enum hostname_type_t {
  NORMAL_HOSTNAME = 0,
  ONION_V2_HOSTNAME = 1,
  ONION_V3_HOSTNAME = 2,
  EXIT_HOSTNAME = 3,
  BAD_HOSTNAME = 4,
} hostname_type_t;

// Classifies a rewritten address, changing it in place: ".exit" is cut
// off; an onion address keeps only its service label (sub-domains and
// ".onion" dropped).
hostname_type_t parse_extended_hostname(char *address);

// Warns of, or refuses (closing the stream), a port listed in
// WarnPlaintextPorts or RejectPlaintextPorts. 0, or -1 when closed.
int consider_plaintext_ports(entry_connection_t *conn, uint16_t port);

// The whole decision for a stream (attached to `circ` at `cpath` when a
// controller gives one): 0 when it waits, is attached or was answered, -1
// when it was refused (and closed).
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                               crypt_path_t *cpath);

struct ed25519_public_key_t;
struct hs_ident_edge_conn_t;
struct rend_data_t;
// What a stream to an onion address asks of the onion-service clients
// above this module.
struct stream_attach_hooks_t {
  // A new identifier of the stream's service; the stream owns it.
  zub_hook<hs_ident_edge_conn_t *(const ed25519_public_key_t *identity_pk)>
      hs_ident_edge_conn_new;
  // The cached descriptor of the service: -1 none, 0 no usable
  // introduction point, 1 usable.
  zub_hook<int(const ed25519_public_key_t *identity_pk)> hs_client_cached_desc_usable;
  // Fetches the descriptor: a status of hs_client_fetch_status_t
  // (feature/hs/hs_client.h).
  zub_hook<int(const ed25519_public_key_t *identity_pk)> hs_client_refetch_hsdesc;

  // The previous generation's client, for a 16-character address: the
  // configured authorization (1 with its 16-byte cookie and
  // rend_auth_type_t, 0 none), a new query the stream owns (null on
  // failure), the cached descriptor (1 usable, 0 not, -ENOENT none,
  // -EINVAL a bad ID) and the fetch.
  zub_hook<int(const char *onion_address, uint8_t *cookie_out, int *auth_type_out)>
      rend_client_authorization;
  zub_hook<rend_data_t *(const char *onion_address, const char *cookie, int auth_type)>
      rend_data_client_create;
  zub_hook<int(const char *onion_address)> rend_client_cached_desc_usable;
  zub_hook<void(rend_data_t *rend_query)> rend_client_refetch_v2_renddesc;
};
stream_attach_hooks_t *stream_attach_hooks(void);
void stream_attach_hooks_reset(void);

#pragma once
// The client side of onion services: fetching a service's descriptor for
// the streams that wait for it, the client's authorization keys, and the
// introduction and rendezvous that end in a circuit the streams attach to.
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/log/hook.h"

struct ed25519_public_key_t;
struct edge_connection_t;
struct extend_info_t;
struct hs_descriptor_t;
struct hs_ident_dir_conn_t;
struct or_options_t;
struct origin_circuit_t;

// What a descriptor fetch came to.
enum hs_client_fetch_status_t {
  HS_CLIENT_FETCH_ERROR = -1,
  HS_CLIENT_FETCH_LAUNCHED = 0,
  HS_CLIENT_FETCH_HAVE_DESC = 1,
  HS_CLIENT_FETCH_NO_HSDIRS = 2,
  HS_CLIENT_FETCH_NOT_ALLOWED = 3,
  HS_CLIENT_FETCH_MISSING_INFO = 4,
  HS_CLIENT_FETCH_PENDING = 5,
};

// A client's key for a service that authorizes its clients, and the
// service's address.
struct hs_client_service_authorization_t {
  curve25519_secret_key_t enc_seckey;
  char onion_address[HS_SERVICE_ADDR_LEN_BASE32 + 1];
};

// ---- Descriptors and the streams that wait for them ----

// Fetches the descriptor of the service with `identity_pk` from one of its
// directories when that is allowed and needed; when no directory is left
// (or on an internal error) the streams waiting for it are closed. The
// status (hs_client_fetch_status_t).
int hs_client_refetch_hsdesc(const ed25519_public_key_t *identity_pk);
// Decodes a fetched descriptor of the service with `service_identity_pk`
// for the current time period, with our authorization key for it if we
// have one. 0 with the descriptor in *desc (the caller owns it), or -1
// with *desc null.
[[nodiscard]] int hs_client_decode_descriptor(const char *desc_str,
                                              const ed25519_public_key_t *service_identity_pk,
                                              hs_descriptor_t **desc);
// A fetched descriptor of the identifier's service was stored: its waiting
// streams go on to circuits, or are closed when it has no usable point.
void hs_client_desc_has_arrived(const hs_ident_dir_conn_t *ident);
// Directory information changed: the waiting streams' fetches are tried
// again.
void hs_client_dir_info_changed(void);
// A stream was attached to its rendezvous circuit: the service's
// directories may be asked again at once next time.
void hs_client_note_connection_attempt_succeeded(const edge_connection_t *conn);
// New identity: forgets fetches, descriptors, failed points and requests.
void hs_client_purge_state(void);
// The client authorization directory (ClientOnionAuthDir): every
// "*.auth_private" file in it, replacing the keys in force unless
// `validate_only`. 0 or -1 after logging.
int hs_config_client_authorization(const or_options_t *options, int validate_only);
// Frees the client's state; at shutdown.
void hs_client_free_all(void);

// ---- Introduction and rendezvous ----

// 1 when the descriptor of the service has a point we may still try.
int hs_client_any_intro_points_usable(const ed25519_public_key_t *service_pk,
                                      const hs_descriptor_t *desc);
// An introduction point of the stream's service, at random among the
// usable ones; the caller owns it. Null when none can be used.
[[nodiscard]] extend_info_t *hs_client_get_random_intro_from_edge(const edge_connection_t *edge);
// An introduction (6) or rendezvous (9) circuit of the client opened.
void hs_client_circuit_has_opened(origin_circuit_t *circ);
// INTRODUCE1 on the introduction circuit for the ready rendezvous circuit:
// 0 sent, -1 try again later (a descriptor is being fetched), -2 both
// circuits closed.
int hs_client_send_introduce1(origin_circuit_t *intro_circ, origin_circuit_t *rend_circ);
// The answers a client gets: 0 when taken, -1 when refused (the circuit
// closed where it had no business receiving it).
int hs_client_receive_introduce_ack(origin_circuit_t *circ, const uint8_t *payload,
                                    size_t payload_len);
int hs_client_receive_rendezvous_acked(origin_circuit_t *circ, const uint8_t *payload,
                                       size_t payload_len);
int hs_client_receive_rendezvous2(origin_circuit_t *circ, const uint8_t *payload,
                                  size_t payload_len);
// Extends an introduction circuit to another point of its service while
// RELAY_EARLY cells last, else closes it. 0 or -1.
int hs_client_reextend_intro_circuit(origin_circuit_t *circ);
// An introduction circuit closed without an answer from its point: the
// point is noted as failed (INTRO_POINT_FAILURE_*) so that the next choice
// avoids it; once every point has failed, the stream's next circuit
// launch fetches a fresh descriptor.
void hs_client_note_intro_circ_failure(const origin_circuit_t *circ, unsigned int failure);

// Test seams, falling back to the network view's answer and the real
// extension of a circuit.
struct hs_client_hooks_t {
  zub_hook<int()> router_have_minimum_dir_info;
  zub_hook<int(origin_circuit_t *circ, extend_info_t *exit_ei)> circuit_extend_to_new_exit;
};
hs_client_hooks_t *hs_client_hooks(void);
void hs_client_hooks_reset(void);

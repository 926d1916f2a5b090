#pragma once
// The client side of previous-generation onion services: configured client
// authorizations, descriptor fetches from the responsible directories, the
// streams waiting for a descriptor, introduction-point choice and
// failures. Main thread only.

#include "feature/control/control_events.h"
#include "feature/hs/hs_cache.h"
#include "feature/rend/rendcommon.h"

struct extend_info_t;
struct or_options_t;
struct rend_cache_entry_t;
struct smartlist_t;

// One HidServAuth line: the service and the cookie it gave this client.
struct rend_service_authorization_t {
  uint8_t descriptor_cookie[REND_DESC_COOKIE_LEN];
  char onion_address[REND_SERVICE_ADDRESS_LEN + 1];
  rend_auth_type_t auth_type;
};

// The HidServAuth lines: 0, or -1 after logging with the installed table
// unchanged. Unless validating, the lines replace the table.
int rend_parse_service_authorization(const or_options_t *options, int validate_only);
// The authorization configured for the service ID, or null.
rend_service_authorization_t *rend_client_lookup_service_authorization(const char *onion_address);
void rend_service_authorization_free_all(void);

// Fetches the descriptor of `rend_query` unless a usable one is cached.
void rend_client_refetch_v2_renddesc(rend_data_t *rend_query);
// Fetches the descriptor of `query` from a responsible directory not asked
// recently, or from each of `hsdirs` (routerstatus_t) when given: 1 a
// fetch was launched, 0 none could be, -1 on error.
int rend_client_fetch_v2_desc(rend_data_t *query, smartlist_t *hsdirs);
// The streams waiting for the descriptor of `query` go on, or close when
// it has no usable introduction point.
void rend_client_desc_trynow(const char *query);
// A connection attempt for `rend_data` ended: its fetch history and timed
// out points are forgotten.
void rend_client_note_connection_attempt_ended(const rend_data_t *rend_data);
// Closes every pending descriptor fetch.
void rend_client_cancel_descriptor_fetches(void);
// Forgets cached descriptors, failures, fetches and request history.
void rend_client_purge_state(void);

// Whether a point of the entry can be used now.
int rend_client_any_intro_points_usable(const rend_cache_entry_t *entry);
// A copy of a usable point's extend info for the query's service, or null.
[[nodiscard]] extend_info_t *rend_client_get_random_intro(const rend_data_t *rend_query);

// An introduction circuit to `failed_intro` for the service of `rend_data`
// failed in the given way (rend_intro_point_failure_t): the cached
// descriptor's point is flagged or dropped. 1 when points remain, 0 when
// none does (a refetch started) or the service is unknown, -1 on error.
int rend_client_report_intro_point_failure(extend_info_t *failed_intro,
                                           const rend_data_t *rend_data,
                                           unsigned int failure_type);

// Puts the service's streams that wait for a circuit back to waiting for
// its descriptor, once a refetch is under way.
void rend_client_streams_back_to_desc_wait(const char *onion_address);

// ---- Introduction and rendezvous ----

struct origin_circuit_t;
// The rendezvous circuit opened: ESTABLISH_RENDEZVOUS under a fresh cookie.
void rend_client_rendcirc_has_opened(origin_circuit_t *circ);
// The introduction circuit opened: pending streams may attach.
void rend_client_introcirc_has_opened(origin_circuit_t *circ);
// INTRODUCE1 on `introcirc` for the rendezvous of `rendcirc`: 0 sent, -1
// a transient failure, -2 a permanent one (both circuits closed).
int rend_client_send_introduction(origin_circuit_t *introcirc, origin_circuit_t *rendcirc);
// INTRODUCE_ACK (an empty body) or a NACK on an introduction circuit.
int rend_client_introduction_acked(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);
// RENDEZVOUS2: 0 joined, -1 the circuit closed.
int rend_client_receive_rendezvous(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);

// What the introduction steps ask of the onion-service client above the
// circuits, and a test seam.
struct rend_client_intro_hooks_t {
  // Extends the introduction circuit to another point of its service: 0,
  // or -1.
  zub_hook<int(origin_circuit_t *circ)> reextend_intro_circuit;
  // Lets pending streams attach (the stream code's own call while unset).
  zub_hook<void(int retry)> connection_ap_attach_pending;
};
rend_client_intro_hooks_t *rend_client_intro_hooks(void);
void rend_client_intro_hooks_reset(void);

#pragma once
// How circuits react to events of the process as a whole.

#include <cstdint>

struct origin_circuit_t;

// The circuit's last hop completed (or a reused circuit is open already):
// the streams and services waiting for it may use it.
void circuit_has_opened(origin_circuit_t *circ);
// Forgets the circuit-building failures counted so far; `timeout` when an
// expiry period ended rather than a circuit completed.
void circuit_reset_failure_count(int timeout);

// The wall clock jumped by `seconds_elapsed` (negative: backwards);
// `was_idle` when the monotonic clock moved along, i.e. the process slept.
void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle);

// The relay's bandwidth self-test is to be run again.
void reset_bandwidth_test(void);
// The bandwidth self-test has run; cleared by reset_bandwidth_test.
void note_bandwidth_test_performed(void);
int have_performed_bandwidth_test(void);

struct or_options_t;
// Whether TrackHostExits names `address`: an entry starting with "." covers
// that domain and its sub-domains ("." alone covers everything).
int hostname_in_track_host_exits(const or_options_t *options, const char *address);

struct circuit_t;
struct edge_connection_t;
// Takes a stream, client or exit side, off the circuit's stream lists; it
// forgets the circuit and its hop.
void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn);
struct entry_connection_t;
struct smartlist_t;
// 1 when at least `min` building or open circuits could carry the stream
// (or, without a stream, a connection to `port`).
int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port, int min);
// Removes from `needed_ports` (uint16_t, never 0) every port that at
// least two circuits already handle, freeing it.
void circuit_remove_handled_ports(smartlist_t *needed_ports);

// An origin circuit closed before it opened: blame the hop that failed and
// count the failure.
void circuit_build_failed(origin_circuit_t *circ);

struct entry_connection_t;
// Finds or launches a circuit for a stream waiting in
// AP_CONN_STATE_CIRCUIT_WAIT and attaches it when one is ready: 1 attached,
// 0 still waiting, -1 when it cannot be attached (the caller closes it).
int connection_ap_handshake_attach_circuit(entry_connection_t *conn);
struct crypt_path_t;
// Attaches a stream to the circuit a controller chose (at hop `cpath` when
// given): 1 attached, 0 waiting for the circuit, -1 refused.
int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn, origin_circuit_t *circ,
                                                  crypt_path_t *cpath);
// Delivered-byte accounting of an origin circuit (null is ignored): a relay
// body of `relay_body_len` bytes (at most 498) sent or received and used
// adds to the delivered bytes, the rest of the cell to the overhead.
void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);
void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);
// Moves the circuit to `new_purpose`.
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose);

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

// ---- Launching circuits and their outcomes (circuituse_launch.cc)

#include <sys/time.h>

#include <ctime>

#include "core/or/circuit.h"  // the CIRCLAUNCH_* flags
#include "lib/log/hook.h"

struct cpath_build_state_t;
struct extend_info_t;

// A circuit of `purpose` ending at `extend_info` (null: any fit exit), with
// the needs of the CIRCLAUNCH_* `flags`: a clean open circuit taken over
// where the purpose allows (extended to `extend_info` when one is given),
// else a new one being built. Null when nothing could be launched: too
// little directory information (one-hop tunnels need none), too many
// failures in this period and the last, or no path; the caller retries.
origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose, extend_info_t *extend_info,
                                                int flags);
// The same without a fixed last hop.
origin_circuit_t *circuit_launch(uint8_t purpose, int flags);
// An internal circuit kept ready for onion services: of the vanguard
// purpose when vanguards are in use, else general.
origin_circuit_t *circuit_launch_predicted_hs_circ(int flags);
// The per-second circuit work: waiting streams tried again, idle circuits
// expired when due, and the circuits that recent use predicts launched.
void circuit_build_needed_circs(time_t now);
// Lets the waiting streams try the circuit; an open one stamped with an
// isolation no stream used is cleared of it first.
void circuit_try_attaching_streams(origin_circuit_t *circ);
// A failure of a client circuit to build, counted for this period.
void circuit_increment_failure_count(void);
int circuit_get_failure_count(void);
// Whether the last period ended with more than 5 failures: while that and
// the count of this period both say so, no new circuits are built.
int circuit_did_circs_fail_last_period(void);
// 1 when the bandwidth self-test ran, or 4 testing circuits are open for it.
int circuit_enough_testing_circs(void);

// What launching and the outcomes ask of the onion services, the guards
// and the relay's self-tests above. The directory-information answers and
// the stream clean-ups after a failed hop are test seams, falling back to
// the real calls while unset.
struct circuit_launch_hooks_t {
  zub_hook<int()> router_have_minimum_dir_info;
  zub_hook<int()> router_have_consensus_path;  // consensus_path_type_t
  // Both generations together.
  zub_hook<int()> num_onion_services;
  zub_hook<void()> hs_stats_note_service_rendezvous_launch;
  zub_hook<void(origin_circuit_t *circ)> hs_client_circuit_has_opened;
  zub_hook<void(origin_circuit_t *circ)> hs_service_circuit_has_opened;
  zub_hook<void(origin_circuit_t *circ)> hs_circ_retry_service_rendezvous_point;
  zub_hook<void(circuit_guard_state_t **guard_state)> entry_guard_failed;
  // Streams waiting for a one-hop circuit to the relay whose link failed
  // close; streams that asked for an exit that failed look elsewhere.
  zub_hook<void(const char *failed_digest, cpath_build_state_t *build_state)>
      connection_ap_fail_onehop;
  zub_hook<void(extend_info_t *info)> circuit_discard_optional_exit_enclaves;
  zub_hook<int(const or_options_t *options)> check_whether_orport_reachable;
  zub_hook<void(int num_circs, time_t now)> router_perform_bandwidth_test;
  zub_hook<void(int test_or, int test_dir)> router_do_reachability_checks;
};
circuit_launch_hooks_t *circuit_launch_hooks(void);
void circuit_launch_hooks_reset(void);

// ---- Circuit expiry (circuituse_expiry.cc)

// Once per period of NewCircuitPeriod seconds: the failure count starts
// again, stale address mappings go, and client circuits unused for their
// idle timeout or used for longer than MaxCircuitDirtiness close.
void circuit_expire_old_circs_as_needed(time_t now);
// Closes the client circuits idle or used too long now.
void circuit_expire_old_circuits_clientside(void);

// The build deadlines, every second: circuits still building past the
// learned timeout (scaled by their kind) close, or first become
// measurement circuits; while no circuit works at all the timeout is
// relaxed to the close time; onion-service circuits that run late are
// flagged once so a parallel attempt starts.
void circuit_expire_building(void);
// A relay's idle client circuits: no next hop, no streams, and nothing
// sent to the client for 60 seconds.
void circuit_expire_old_circuits_serverside(time_t now);
// Circuits that waited for a better guard and may wait no longer close.
void circuit_expire_waiting_for_better_guard(void);
// The heartbeat's diagnostic of one-hop circuits older than `age` seconds.
void circuit_log_ancient_one_hop_circuits(int age);

// What expiry asks of the address map, path bias, the guards and onion
// services above; the clock is a test seam falling back to the wall clock.
struct circuit_expiry_hooks_t {
  zub_hook<void(time_t now)> addressmap_clean;
  zub_hook<void(origin_circuit_t *circ)> pathbias_count_timeout;
  zub_hook<int(circuit_guard_state_t *guard_state)> entry_guard_state_should_expire;
  zub_hook<void(origin_circuit_t *circ)> hs_circ_retry_service_rendezvous_point;
  zub_hook<void(struct timeval *now)> gettimeofday;
};
circuit_expiry_hooks_t *circuit_expiry_hooks(void);
void circuit_expiry_hooks_reset(void);

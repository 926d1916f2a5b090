#pragma once
// The circuit registry: creating and releasing circuits, their states and
// texts, the consistency checks, and the process-wide map from (channel,
// circuit ID) to circuit through which every received cell finds its
// circuit. The registry owns every circuit; other lists borrow them.

#include <cstddef>
#include <ctime>

#include "core/or/cell.h"
#include "core/or/reasons.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

struct channel_t;
struct circuit_build_times_t;
struct circuit_guard_state_t;
struct connection_t;
struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;
struct extend_info_t;
struct hs_ident_circuit_t;
struct or_circuit_t;
struct or_options_t;
struct origin_circuit_t;
struct rend_data_t;
struct smartlist_t;

// ---- Creating and registering

// The circuit-level window a new circuit starts with: the consensus
// parameter "circwindow" (100 to 1000, default 1000).
int circuit_initial_package_window(void);
// A new circuit built by this process, listed in both registries; the
// registry owns it.
origin_circuit_t *origin_circuit_new(void);
// A new circuit passing through this relay, attached to `p_chan` under
// `p_circ_id` when a channel is given; the registry owns it.
or_circuit_t *or_circuit_new(circid_t p_circ_id, channel_t *p_chan);
// Moves a circuit to a state, keeping the waiting lists in step.
void circuit_set_state(circuit_t *circ, uint8_t state);

// Every circuit, and every origin circuit; each circuit's index field is
// its position.
smartlist_t *circuit_get_global_list(void);
smartlist_t *circuit_get_global_origin_circuit_list(void);

// Whether some usable three-hop origin circuit has opened; the answer is
// cached for circuit_any_opened_circuits_cached.
int circuit_any_opened_circuits(void);
void circuit_cache_opened_circuit_state(int circuits_are_opened);
int circuit_any_opened_circuits_cached(void);

// ---- Texts

// Static texts, or (for unknown values) one static buffer per function that
// the next unknown value overwrites.
const char *circuit_state_to_string(int state);
const char *circuit_purpose_to_string(uint8_t purpose);
const char *circuit_purpose_to_controller_string(uint8_t purpose);
// Null for purposes without onion-service state.
const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose);
int circuit_purpose_is_hidden_service(uint8_t purpose);
// Whether circuits of this purpose take pinned middle hops.
int circuit_should_use_vanguards(uint8_t purpose);

// ---- Releasing

// Releases a circuit and everything it owns; null is ignored. Only the
// close pass and shutdown call it.
void circuit_free_(circuit_t *circ);
#define circuit_free(c) FREE_AND_NULL(circuit_free_, (c))
// Releases every hop of an origin circuit's ring.
void circuit_clear_cpath(origin_circuit_t *circ);
void circuit_clear_testing_cell_stats(circuit_t *circ);

// ---- Closing

// Marks a circuit for close with an end reason, remembering where; the
// close pass after the loop turn tells its peers, streams and controllers
// and releases it. Path bias may keep an origin circuit open instead.
void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file);
#define circuit_mark_for_close(c, reason) \
  circuit_mark_for_close_((c), (reason), __LINE__, ZUB_SRC_FILE_)
// The close pass: releases every circuit marked before it began.
void circuit_close_all_marked(void);
// The channel is closing: every circuit on it loses its pair there (so no
// DESTROY goes out on it) and is marked.
void circuit_unlink_all_from_channel(channel_t *chan, int reason);
// Marks every origin circuit that never carried a stream; makes every one
// that did unusable for new streams.
void circuit_mark_all_unused_circs(void);
void circuit_mark_all_dirty_circs_as_unusable(void);
// No new stream may use the circuit; it expires once its streams are gone.
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ);

// The two sides of a relay-side circuit.
typedef enum circuit_channel_direction_t {
  CIRCUIT_N_CHAN = 0,  // toward the next hop
  CIRCUIT_P_CHAN = 1,  // toward the previous hop
} circuit_channel_direction_t;
// Counts the cells still queued on one side of a relay-side circuit as
// written, with their link overhead; nothing for an origin circuit.
void circuit_synchronize_written_or_bandwidth(const circuit_t *circ,
                                              circuit_channel_direction_t side);
// Queued data took `current_allocation` bytes, over MaxMemInQueues: kills
// the circuits and unlinked directory connections with the oldest data
// until 0.9 of the limit is reached, freeing their queues at once.
void circuits_handle_oom(size_t current_allocation);
// At shutdown: releases every circuit and the registries, telling nobody.
void circuit_free_all(void);

// ---- Lookups

// The origin circuit with that controller number, or null (also when it is
// marked for close).
origin_circuit_t *circuit_get_by_global_id(uint32_t id);
// The circuit a stream is attached to, or null.
circuit_t *circuit_get_by_edge_conn(const edge_connection_t *conn);
// The unmarked client rendezvous circuit waiting, ready, for the service and
// cookie of `rend_data`, or null.
origin_circuit_t *circuit_get_ready_rend_circ_by_rend_data(const rend_data_t *rend_data);
// Walks on after `start` (from the first with null) to the next unmarked
// open service circuit to an introduction point, or to a rendezvous point;
// null at the end.
origin_circuit_t *circuit_get_next_service_intro_circ(origin_circuit_t *start);
origin_circuit_t *circuit_get_next_service_rp_circ(origin_circuit_t *start);
// Walks on after `start` to the next unmarked circuit of `purpose` (an
// origin purpose) for the service key with that 20-byte digest, or of any
// service when `digest` is null.
origin_circuit_t *circuit_get_next_by_pk_and_purpose(origin_circuit_t *start,
                                                     const uint8_t *digest, uint8_t purpose);
// Appends to `out` every circuit waiting for a channel that `chan` serves.
void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan);
int circuit_count_pending_on_channel(channel_t *chan);
// A new list of the circuits waiting on other guards that may now go on, or
// null; the caller frees the list.
smartlist_t *circuit_find_circuits_to_upgrade_from_guard_wait(void);
// Hops in the ring; hops open from the first on; the n-th hop from 1, or
// null.
int circuit_get_cpath_len(origin_circuit_t *circ);
int circuit_get_cpath_opened_len(const origin_circuit_t *circ);
crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum);
// The clean open circuit a new launch of `purpose` to `info` (or anywhere,
// with null) under the launch flags may take over, or null.
origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose, extend_info_t *info, int flags);
// Logs every unmarked circuit that carries `conn` as a stream.
void circuit_dump_by_conn(connection_t *conn, int severity);

// ---- The (channel, circuit ID) map

// Give a circuit its previous-hop or next-hop pair; (0, null) takes it off
// that side. A DESTROY still queued for the old pair keeps its ID reserved.
void circuit_set_p_circid_chan(or_circuit_t *circ, circid_t id, channel_t *chan);
void circuit_set_n_circid_chan(circuit_t *circ, circid_t id, channel_t *chan);
// Reserve a circuit ID on a channel, or lift the reservation; refused with a
// warning while a circuit uses the ID.
void channel_mark_circid_unusable(channel_t *chan, circid_t id);
void channel_mark_circid_usable(channel_t *chan, circid_t id);
// A DESTROY for the ID has been queued on the channel, or has now left.
void channel_note_destroy_pending(channel_t *chan, circid_t id);
void channel_note_destroy_not_pending(channel_t *chan, circid_t id);
// The circuit using the pair, or null (none, a reservation, or marked).
circuit_t *circuit_get_by_circid_channel(circid_t circ_id, channel_t *chan);
// The same, marked circuits included.
circuit_t *circuit_get_by_circid_channel_even_if_marked(circid_t circ_id, channel_t *chan);
// 1 when a circuit uses the pair, 2 when only a reservation holds it, 0
// when the ID is free.
int circuit_id_in_use_on_channel(circid_t circ_id, channel_t *chan);
// When the pair was reserved, or 0 when it is free or a circuit uses it.
time_t circuit_id_when_marked_unusable_on_channel(circid_t circ_id, channel_t *chan);

// ---- Checks (each failure is fatal)

void assert_circuit_ok(const circuit_t *c);
void assert_cpath_layer_ok(const crypt_path_t *cp);

// What closing, releasing and finding circuits ask of the onion-service,
// guard and path-bias layers above.
struct circuitlist_hooks_t {
  // The circuit is closing or going away; safe to repeat.
  zub_hook<void(circuit_t *)> hs_circ_cleanup;
  // Neither credits nor blames the guard; frees the state and clears it.
  zub_hook<void(circuit_guard_state_t **)> entry_guard_cancel;
  zub_hook<void(rend_data_t *)> rend_data_free;
  zub_hook<void(hs_ident_circuit_t *)> hs_ident_circuit_free;
  // 0 lets an origin circuit close; -1 keeps it open for a probe.
  zub_hook<int(origin_circuit_t *, int reason)> pathbias_check_close;
  zub_hook<void(extend_info_t *, const rend_data_t *, unsigned int failure_type)>
      rend_client_report_intro_point_failure;
  // An introduction circuit of the current generation failed
  // (INTRO_POINT_FAILURE_*).
  zub_hook<void(const origin_circuit_t *, unsigned int failure_type)>
      hs_client_note_intro_circ_failure;
  zub_hook<size_t()> rend_cache_get_total_allocation;
  // 0 when the two onion addresses are the same.
  zub_hook<int(const char *, const char *)> rend_cmp_service_ids;
  zub_hook<int(const origin_circuit_t *, const uint8_t *digest)> rend_circuit_pk_digest_eq;
  zub_hook<int(const circuit_guard_state_t *)> entry_guard_could_succeed;
  // With the guard selection in force: moves the waiting circuits of
  // `all_origin_circuits` that may go on to the out list; 1 when any moved.
  zub_hook<int(const smartlist_t *all_origin_circuits, smartlist_t *out)>
      entry_guards_upgrade_waiting_circuits;
  // What creating, closing and releasing circuits tell build-time learning,
  // circuit use and relay statistics.
  zub_hook<int(const or_options_t *options)> circuit_build_times_disabled;
  zub_hook<int(const circuit_build_times_t *cbt)> circuit_build_times_needs_circuits;
  zub_hook<void(circuit_build_times_t *cbt)> circuit_build_times_update_last_circ;
  zub_hook<int(time_t now)> predicted_ports_prediction_time_remaining;
  zub_hook<void(circuit_t *circ, time_t end_of_interval)> rep_hist_buffer_stats_add_circ;
  zub_hook<void(origin_circuit_t *circ)> circuit_build_failed;
  zub_hook<void(uint64_t num_bytes, time_t when)> rep_hist_note_bytes_written;
  // What using, retrying and expiring circuits tell path bias: a stream
  // attached (or an onion-service step taken), a stream detached to be
  // retried elsewhere, a build that timed out.
  zub_hook<void(origin_circuit_t *circ)> pathbias_count_use_attempt;
  zub_hook<void(origin_circuit_t *circ)> pathbias_mark_use_rollback;
  zub_hook<void(origin_circuit_t *circ)> pathbias_count_timeout;
};
circuitlist_hooks_t *circuitlist_hooks(void);
void circuitlist_hooks_reset(void);

#pragma once
// Building circuits: choosing the path (circuitbuild_path.cc), building an
// origin circuit hop by hop (circuitbuild.cc), and the relay side that
// answers CREATE cells and extends circuits on request
// (circuitbuild_relay.cc).

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/cell.h"
#include "lib/log/hook.h"
#include "lib/log/log.h"

struct channel_t;
struct circuit_guard_state_t;
struct circuit_t;
struct cpath_build_state_t;
struct create_cell_t;
struct created_cell_t;
struct crypt_path_t;
struct extend_info_t;
struct node_t;
struct or_circuit_t;
struct or_options_t;
struct origin_circuit_t;
struct routerinfo_t;
struct smartlist_t;

// ---- Path selection (circuitbuild_path.cc)

// A new origin circuit waiting for its channel, of `purpose`, with an
// empty build state whose needs follow the CIRCLAUNCH_* `flags`.
origin_circuit_t *origin_circuit_init(uint8_t purpose, int flags);
circuit_guard_state_t *origin_circuit_get_guard_state(origin_circuit_t *circ);
// Chooses the whole path (exit `exit_ei` when given, else one fit for the
// purpose), tells controllers the circuit launched, and starts building at
// the first hop. The circuit, or null after marking it for close (NOPATH
// when no path could be chosen).
origin_circuit_t *circuit_establish_circuit(uint8_t purpose, extend_info_t *exit_ei, int flags);
// The number of hops of a circuit of `purpose`, with its exit already
// chosen (`exit_ei`) or not (null).
int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei);
// The first hop: a guard when guards are used (the circuit's guard state
// then goes to *guard_state_out), else a guard-flagged relay outside the
// exit's family. Null when none is left.
const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state,
                                       circuit_guard_state_t **guard_state_out);
// Appends a closed hop made from a copy of `choice` to the ring at
// *head_ptr. Returns 0.
int onion_append_hop(crypt_path_t **head_ptr, extend_info_t *choice);
// Appends `new_hop` to the ring; an empty ring becomes a ring of one.
void onion_append_to_cpath(crypt_path_t **head_ptr, crypt_path_t *new_hop);
// Makes `exit_ei` (copied) the circuit's new last hop, one hop longer.
// Returns 0; null arguments or a missing build state are fatal.
int circuit_append_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei);
// The chosen exit's node (looked up by identity), identity digest and
// nickname; null for a null state or one without an exit.
const node_t *build_state_get_exit_node(cpath_build_state_t *state);
const uint8_t *build_state_get_exit_rsa_id(cpath_build_state_t *state);
const char *build_state_get_exit_nickname(cpath_build_state_t *state);
// Warns when the exit a circuit was asked to use is excluded by the
// options that apply to its purpose.
void warn_if_last_router_excluded(origin_circuit_t *circ, const extend_info_t *exit_ei);
// 1 when every predicted port is served by some circuit; the ports left
// say whether a new circuit needs stable relays (*need_uptime set), and
// it always needs fast ones (*need_capacity set).
int circuit_all_predicted_ports_handled(time_t now, int *need_uptime, int *need_capacity);

// ---- Building hop by hop

// Finds or launches the channel to the first hop that is not open and, on
// an open channel, sends the first handshake. 0, or a negated end reason.
int circuit_handle_first_hop(origin_circuit_t *circ);
// Sends the handshake of the next hop, or finishes the build when every
// hop is open. 0, or a negated end reason.
int circuit_send_next_onion_skin(origin_circuit_t *circ);
int circuit_send_first_onion_skin(origin_circuit_t *circ);
int circuit_send_intermediate_onion_skin(origin_circuit_t *circ, crypt_path_t *hop);
// Picks a free circuit ID on circ->n_chan, then formats and queues the
// create cell there; `relayed` for a request passed on for someone else.
// 0, or -1 with n_chan cleared.
int circuit_deliver_create_cell(circuit_t *circ, const create_cell_t *create_cell, int relayed);
// A channel opened (status 1) or failed (0): the circuits waiting for it go
// on or are closed; with `close_origin_circuits` origin circuits close too.
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits);
// Completes the hop that awaits keys with the reply; 0 or -1.
int circuit_finish_handshake(origin_circuit_t *circ, const created_cell_t *reply);
// A hop sent TRUNCATED with `reason`: the whole circuit closes. Returns 0.
int circuit_truncated(origin_circuit_t *circ, int reason);
// Lengthens an open circuit by one hop to `exit_ei` (copied); 0, or -1
// after marking it for close.
int circuit_extend_to_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei);
// Opens the circuits that waited for a better guard and may now be used.
void circuit_upgrade_circuits_from_guard_wait(void);
// Announces the relay's reachability self-test; 1, or 0 without a
// descriptor.
int inform_testing_reachability(void);
// Installs the hop's relay crypto from the negotiated keys; 0 or -1.
int circuit_init_cpath_crypto(crypt_path_t *hop, const char *key_data, size_t key_data_len,
                              int reverse, int is_hs_v3);
// Whether the circuit may use TAP to its first hop, and whether that hop
// has an onion key the circuit may use.
int circuit_can_use_tap(const origin_circuit_t *circ);
int circuit_has_usable_onion_key(const origin_circuit_t *circ);

// ---- Path texts

// The path as "$HEX" elements (verbose: with states and a header; else
// the open hops only, comma-separated). A new string the caller frees.
char *circuit_list_path(origin_circuit_t *circ, int verbose);
// The open hops with verbose names, for controllers; the caller frees it.
char *circuit_list_path_for_controller(origin_circuit_t *circ);
// Logs the verbose path at a severity and domain.
void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ);

// ---- The relay side

// Answers a circuit's creation request: queues the reply toward the
// previous hop, installs the relay crypto from the 72 bytes of keys, keeps
// the 20-byte rendezvous nonce and opens the circuit. 0, or -1.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce);
// An EXTEND or EXTEND2 relay cell reached this relay as the circuit's last
// hop: checks it and sends the request on. 0 (also when the circuit was
// closed here), or -1 when refused and the caller closes the circuit.
int circuit_extend(cell_t *cell, circuit_t *circ);

// What building asks of the guard, path-bias, bridge and relay layers
// above the circuits.
struct circuitbuild_hooks_t {
  // A built circuit's guard answers: 1 usable now, 0 maybe later, -1 never.
  zub_hook<int(circuit_guard_state_t **guard_state)> entry_guard_succeeded;
  // 0, or -1 when the guard's record is disabled.
  zub_hook<int(origin_circuit_t *circ)> pathbias_count_build_attempt;
  zub_hook<void(origin_circuit_t *circ)> pathbias_count_build_success;
  zub_hook<int(const extend_info_t *ei)> extend_info_is_a_configured_bridge;
  zub_hook<const routerinfo_t *()> router_get_my_routerinfo;
  zub_hook<int(const or_options_t *options)> check_whether_orport_reachable;
  zub_hook<void(int test_or, int test_dir)> router_do_reachability_checks;
  zub_hook<void()> router_orport_found_reachable;
};
circuitbuild_hooks_t *circuitbuild_hooks(void);
void circuitbuild_hooks_reset(void);

// What path selection asks of the guards and the port predictions, and
// the first step of building.
struct circuitbuild_path_hooks_t {
  // The guard for a new circuit, with its new guard state; null for none.
  zub_hook<const node_t *(cpath_build_state_t *state, uint8_t purpose,
                          circuit_guard_state_t **guard_state_out)>
      guards_choose_guard;
  zub_hook<int(origin_circuit_t *circ)> circuit_handle_first_hop;
  // A new list of the predicted ports (each a uint16_t the caller frees);
  // forgetting ports no exit can serve.
  zub_hook<smartlist_t *(time_t now)> rep_hist_get_predicted_ports;
  zub_hook<void(const smartlist_t *ports)> rep_hist_remove_predicted_ports;
};
circuitbuild_path_hooks_t *circuitbuild_path_hooks(void);
void circuitbuild_path_hooks_reset(void);

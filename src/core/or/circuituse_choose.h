#pragma once
// Choosing a circuit for a client stream: the best open (or coming)
// circuit, putting a stream on a circuit, and what the choice asks of the
// guard, address-map and onion-service layers above it.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct crypt_path_t;
struct edge_connection_t;
struct entry_connection_t;
struct extend_info_t;
struct hs_ident_circuit_t;
struct hs_ident_edge_conn_t;
struct or_options_t;
struct origin_circuit_t;
struct rend_data_t;

// The preferred acceptable circuit of `purpose` for the stream, open only
// with `must_be_open`, or null.
origin_circuit_t *circuit_get_best(entry_connection_t *conn, int must_be_open, uint8_t purpose,
                                   int need_uptime, int need_internal);
// An open circuit for the stream of `desired_circuit_purpose`, or a launch
// of one: 1 with *circp open and usable, 0 to wait (*circp the circuit on
// its way, or null), -1 when the stream cannot be served.
int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t desired_circuit_purpose,
                                    origin_circuit_t **circp);
// Puts the stream on the circuit, at hop `cpath` (null: the last hop, which
// must be open).
void link_apconn_to_circ(entry_connection_t *apconn, origin_circuit_t *circ, crypt_path_t *cpath);

struct circuit_choose_hooks_t {
  // Remembered exits (TrackHostExits).
  zub_hook<int(const char *address, int update_expiry)> addressmap_have_mapping;
  // Maps `address` to `new_address` (owned from now on) until `expires`,
  // as a remembered exit.
  zub_hook<void(const char *address, char *new_address, time_t expires)>
      addressmap_register_trackexit;
  // Without directory information: the guards, tried again.
  zub_hook<int(const or_options_t *options)> entry_list_is_constrained;
  zub_hook<int(const or_options_t *options)> guards_retry_optimistic;
  // The onion-service client.
  zub_hook<extend_info_t *(const edge_connection_t *edge)> hs_client_get_random_intro_from_edge;
  zub_hook<void(rend_data_t *rend_data)> rend_client_refetch_v2_renddesc;
  zub_hook<int(const hs_ident_edge_conn_t *ident)> hs_client_refetch_hsdesc;
  // 0 sent, -1 transient failure, -2 permanent failure.
  zub_hook<int(origin_circuit_t *intro_circ, origin_circuit_t *rend_circ)>
      hs_client_send_introduce1;
  zub_hook<void(const edge_connection_t *edge)> hs_client_note_connection_attempt_succeeded;
  zub_hook<rend_data_t *(const rend_data_t *rend_data)> rend_data_dup;
  // A new identity of `kind` (HS_IDENT_CIRCUIT_*, feature/hs/hs_ident.h).
  zub_hook<hs_ident_circuit_t *(const hs_ident_edge_conn_t *ident, int kind)>
      hs_ident_circuit_new;
  // Whether the circuit's identity names the stream's service.
  zub_hook<int(const hs_ident_circuit_t *circ_ident, const hs_ident_edge_conn_t *edge_ident)>
      hs_ident_same_service;
  // Test seams, falling back to the directory information's answers and
  // the real launch.
  zub_hook<int()> router_have_minimum_dir_info;
  zub_hook<int()> router_have_consensus_path;  // consensus_path_type_t
  zub_hook<origin_circuit_t *(uint8_t purpose, extend_info_t *extend_info, int flags)>
      circuit_launch_by_extend_info;
};
circuit_choose_hooks_t *circuit_choose_hooks(void);
void circuit_choose_hooks_reset(void);

#pragma once
// Circuits: the common head, the two kinds (built here, or passing through
// this relay), the hop ring of a circuit built here, and the numbers and
// texts of states, purposes and launch flags.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/cell.h"
#include "core/or/relay.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

struct channel_t;
struct chanid_circid_muxinfo_t;
struct circuit_guard_state_t;
struct circuitmux_t;
struct create_cell_t;
struct crypto_dh_t;
struct crypto_pk_t;
struct edge_connection_t;
struct extend_info_t;
struct hs_ident_circuit_t;
struct hs_token_t;
struct onion_queue_t;
struct rend_data_t;
struct smartlist_t;
struct workqueue_entry_s;

#define ORIGIN_CIRCUIT_MAGIC 0x35315243u
#define OR_CIRCUIT_MAGIC 0x98ABC04Fu
#define CRYPT_PATH_MAGIC 0x70127012u
// Left in a circuit freed while a worker still holds its job; the reply
// then frees what remains.
#define DEAD_CIRCUIT_MAGIC 0xDEADC14Cu

// Circuit states.
#define CIRCUIT_STATE_BUILDING 0
#define CIRCUIT_STATE_ONIONSKIN_PENDING 1
#define CIRCUIT_STATE_CHAN_WAIT 2
#define CIRCUIT_STATE_GUARD_WAIT 3
#define CIRCUIT_STATE_OPEN 4

// Purposes 1 to 4 are circuits passing through this relay; the rest were
// built by this process.
#define CIRCUIT_PURPOSE_MIN_ 1
#define CIRCUIT_PURPOSE_OR_MIN_ 1
#define CIRCUIT_PURPOSE_OR 1
#define CIRCUIT_PURPOSE_INTRO_POINT 2
#define CIRCUIT_PURPOSE_REND_POINT_PENDING 3
#define CIRCUIT_PURPOSE_REND_ESTABLISHED 4
#define CIRCUIT_PURPOSE_OR_MAX_ 4
#define CIRCUIT_PURPOSE_C_GENERAL 5
#define CIRCUIT_PURPOSE_C_INTRODUCING 6
#define CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT 7
#define CIRCUIT_PURPOSE_C_INTRODUCE_ACKED 8
#define CIRCUIT_PURPOSE_C_ESTABLISH_REND 9
#define CIRCUIT_PURPOSE_C_REND_READY 10
#define CIRCUIT_PURPOSE_C_REND_READY_ACKED 11
#define CIRCUIT_PURPOSE_C_REND_JOINED 12
#define CIRCUIT_PURPOSE_C_HSDIR_GET 13
#define CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT 14
#define CIRCUIT_PURPOSE_S_ESTABLISH_INTRO 15
#define CIRCUIT_PURPOSE_S_INTRO 16
#define CIRCUIT_PURPOSE_S_CONNECT_REND 17
#define CIRCUIT_PURPOSE_S_REND_JOINED 18
#define CIRCUIT_PURPOSE_S_HSDIR_POST 19
#define CIRCUIT_PURPOSE_TESTING 20
#define CIRCUIT_PURPOSE_CONTROLLER 21
#define CIRCUIT_PURPOSE_PATH_BIAS_TESTING 22
#define CIRCUIT_PURPOSE_HS_VANGUARDS 23
#define CIRCUIT_PURPOSE_MAX_ 23
#define CIRCUIT_PURPOSE_IS_ORIGIN(p) ((p) > CIRCUIT_PURPOSE_OR_MAX_)
#define CIRCUIT_IS_ORIGIN(c) (CIRCUIT_PURPOSE_IS_ORIGIN((c)->purpose))

// Launch flags.
#define CIRCLAUNCH_ONEHOP_TUNNEL (1 << 0)
#define CIRCLAUNCH_NEED_UPTIME (1 << 1)
#define CIRCLAUNCH_NEED_CAPACITY (1 << 2)
#define CIRCLAUNCH_IS_INTERNAL (1 << 3)
#define CIRCLAUNCH_IS_V3_RP (1 << 4)

// Hop states.
#define CPATH_STATE_CLOSED 0
#define CPATH_STATE_AWAITING_KEYS 1
#define CPATH_STATE_OPEN 2

// Path-bias accounting of an origin circuit.
typedef enum path_state_t {
  PATH_STATE_NEW_CIRC = 0,
  PATH_STATE_BUILD_ATTEMPTED = 1,
  PATH_STATE_BUILD_SUCCEEDED = 2,
  PATH_STATE_USE_ATTEMPTED = 3,
  PATH_STATE_USE_SUCCEEDED = 4,
  PATH_STATE_USE_FAILED = 5,
  PATH_STATE_ALREADY_COUNTED = 6,
} path_state_t;

struct circuit_t {
  uint32_t magic;
  channel_t *n_chan;  // toward the exit; null until known
  circid_t n_circ_id;  // on n_chan; 0 = none
  circuitmux_t *n_mux;  // n_chan's multiplexer, while attached
  chanid_circid_muxinfo_t *n_mux_entry;  // n_mux's record of this side, set with it
  cell_queue_t n_chan_cells;
  extend_info_t *n_hop;  // the next hop while waiting for a channel to it
  unsigned streams_blocked_on_n_chan : 1;
  unsigned streams_blocked_on_p_chan : 1;
  unsigned p_delete_pending : 1;  // a DESTROY for the previous-hop ID is queued
  unsigned n_delete_pending : 1;  // likewise for the next-hop ID
  unsigned received_destroy : 1;
  uint8_t state;
  uint8_t purpose;
  int package_window;
  int deliver_window;
  uint32_t age_tmp;  // scratch, under memory pressure only
  create_cell_t *n_chan_create_cell;  // sent once n_chan opens
  struct timeval timestamp_began;
  struct timeval timestamp_created;
  time_t timestamp_dirty;  // when a stream first used it; 0 = clean
  uint16_t marked_for_close;  // source line of the mark, 0 while unmarked
  const char *marked_for_close_file;
  int marked_for_close_reason;  // sent in DESTROY cells
  int marked_for_close_orig_reason;  // as given, for controllers
  uint64_t dirreq_id;
  int global_circuitlist_idx;  // -1 when not listed
  smartlist_t *testing_cell_stats;
  hs_token_t *hs_token;
  HT_ENTRY(circuit_t) hs_circuitmap_node;
};

// One hop of a circuit built here, in a circular doubly linked ring whose
// first element is the circuit's cpath.
struct crypt_path_t {
  uint32_t magic;
  relay_crypto_t crypto;
  onion_handshake_state_t handshake_state;
  crypto_dh_t *rend_dh_handshake_state;
  char rend_circ_nonce[DIGEST_LEN];
  extend_info_t *extend_info;  // owned
  uint8_t state;
  crypt_path_t *next;
  crypt_path_t *prev;
  int package_window;
  int deliver_window;
};

// One pending rendezvous hop shared by a service circuit and its
// relaunches.
struct crypt_path_reference_t {
  unsigned int refcount;
  crypt_path_t *cpath;
};

// The path of an origin circuit under construction.
struct cpath_build_state_t {
  int desired_path_len;
  extend_info_t *chosen_exit;  // owned
  unsigned need_uptime : 1;
  unsigned need_capacity : 1;
  unsigned is_internal : 1;
  unsigned onehop_tunnel : 1;
  crypt_path_t *pending_final_cpath;  // owned
  crypt_path_reference_t *service_pending_final_cpath_ref;  // one reference held
  int failure_count;
  time_t expiry_time;
};

struct origin_circuit_t {
  circuit_t base_;
  edge_connection_t *p_streams;
  smartlist_t *half_streams;  // half_edge_t, or null
  uint32_t n_read_circ_bw;
  uint32_t n_written_circ_bw;
  uint32_t n_delivered_read_circ_bw;
  uint32_t n_delivered_written_circ_bw;
  uint32_t n_overhead_read_circ_bw;
  uint32_t n_overhead_written_circ_bw;
  cpath_build_state_t *build_state;
  crypt_path_t *cpath;  // first hop; null before a path is chosen
  rend_data_t *rend_data;
  hs_ident_circuit_t *hs_ident;
  circuit_guard_state_t *guard_state;
  int global_origin_circuit_list_idx;  // -1 when not listed
  unsigned remaining_relay_early_cells : 4;
  unsigned is_ancient : 1;
  unsigned has_opened : 1;
  unsigned path_state : 3;  // path_state_t
  unsigned unusable_for_new_conns : 1;
  uint8_t pathbias_shouldcount;
  streamid_t pathbias_probe_id;
  uint32_t pathbias_probe_nonce;
  unsigned hs_circ_has_timed_out : 1;
  unsigned relaxed_timeout : 1;
  unsigned hs_service_side_rend_circ_has_been_relaunched : 1;
  uint8_t relay_early_commands[8];
  int relay_early_cells_sent;
  streamid_t next_stream_id;
  crypto_pk_t *intro_key;
  uint32_t global_identifier;  // shown to controllers; never 0
  unsigned isolation_values_set : 1;
  unsigned isolation_any_streams_attached : 1;
  uint8_t isolation_flags_mixed;
  uint8_t client_proto_type;
  uint8_t client_proto_socksver;
  uint16_t dest_port;
  zub_addr_t client_addr;
  char *dest_address;  // owned
  int session_group;
  unsigned nym_epoch;
  size_t socks_username_len;
  uint8_t socks_password_len;
  char *socks_username;  // owned; wiped before release
  char *socks_password;  // owned; wiped before release
  uint64_t associated_isolated_stream_global_id;
  smartlist_t *prepend_policy;  // addr_policy_t, owned
  int circuit_idle_timeout;  // seconds a clean open circuit may stay unused
};

struct or_circuit_t {
  circuit_t base_;
  onion_queue_t *onionqueue_entry;  // while waiting for a worker
  workqueue_entry_s *workqueue_entry;  // while a worker holds its job
  circid_t p_circ_id;
  cell_queue_t p_chan_cells;
  channel_t *p_chan;  // previous hop, null once it is gone
  circuitmux_t *p_mux;
  chanid_circid_muxinfo_t *p_mux_entry;  // p_mux's record of this side, set with it
  edge_connection_t *n_streams;
  edge_connection_t *resolving_streams;
  relay_crypto_t crypto;
  or_circuit_t *rend_splice;
  char rend_circ_nonce[DIGEST_LEN];
  unsigned remaining_relay_early_cells : 4;
  unsigned already_received_introduce1 : 1;
  unsigned circuit_carries_hs_traffic_stats : 1;
  uint32_t processed_cells;
  uint64_t total_cell_waiting_time;  // milliseconds
};

// Checked conversions: a circuit of the other kind is a fatal error. Inline,
// with the records, so the handshake and cell-crypto layer below the
// circuits can use them.
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<or_circuit_t *>(x);
}
inline const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<const or_circuit_t *>(x);
}
inline origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<origin_circuit_t *>(x);
}
inline const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<const origin_circuit_t *>(x);
}

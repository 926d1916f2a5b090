#pragma once
// Channels: the transport-independent link between this process and one
// other node. Circuits, the cell dispatcher and the schedulers talk to
// channels only; a transport (the TLS channel) fills each channel's table
// of operations. The registry owns every registered channel; a channel is
// never freed where it fails, but closed, and freed by the cleanup pass
// after the loop turn.

#include <cstdint>
#include <ctime>

#include "core/or/cell.h"
#include "core/or/channel_listener.h"
#include "feature/stats/geoip_stats.h"
#include "lib/container/handles.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/evloop/timers.h"
#include "lib/log/hook.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"
#include "lib/time/compat_time.h"

struct channel_t;
struct circuit_build_times_t;
struct circuitmux_t;
struct crypto_pk_t;
struct extend_info_t;
struct or_connection_t;
struct or_options_t;

ZUB_HANDLE_TYPES(channel, channel_t)

typedef enum channel_state_t : int {
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPENING,
  CHANNEL_STATE_OPEN,
  CHANNEL_STATE_MAINT,  // the lower connection left its open state for a while
  CHANNEL_STATE_CLOSING,
  CHANNEL_STATE_ERROR,
  CHANNEL_STATE_LAST,
} channel_state_t;

typedef enum channel_close_reason_t {
  CHANNEL_NOT_CLOSING = 0,
  CHANNEL_CLOSE_REQUESTED,   // asked for from above
  CHANNEL_CLOSE_FROM_BELOW,  // the lower layer is going away normally
  CHANNEL_CLOSE_FOR_ERROR,   // the lower layer failed
} channel_close_reason_t;

// How far a channel has been used, for link padding.
typedef enum channel_usage_info_t {
  CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS = 0,
  CHANNEL_USED_FOR_FULL_CIRCS,
  CHANNEL_USED_FOR_USER_TRAFFIC,
} channel_usage_info_t;

// Where the scheduler holds a channel.
typedef enum channel_scheduler_state_t {
  SCHED_CHAN_IDLE = 0,
  SCHED_CHAN_WAITING_FOR_CELLS,
  SCHED_CHAN_WAITING_TO_WRITE,
  SCHED_CHAN_PENDING,
} channel_scheduler_state_t;

// Which half of the circuit-ID space this side allocates from.
typedef enum circ_id_type_t {
  CIRC_ID_TYPE_LOWER = 0,
  CIRC_ID_TYPE_HIGHER = 1,
  CIRC_ID_TYPE_NEITHER = 2,  // neither side may allocate
} circ_id_type_t;

// get_remote_descr flags.
#define REMOTE_DESCR_ACTUAL 1     // the address connected to, not the canonical one
#define REMOTE_DESCR_ADDR_ONLY 2  // no port

// Membership of one identity-map entry's list.
struct channel_list_link_t {
  channel_t *next;
  channel_t **prev;  // the slot that points at this channel
};

struct channel_t {
  uint32_t magic;  // the transport's; the generic layer never reads it
  HT_ENTRY(channel_t) gidmap_node;
  channel_handle_head_t *handle_head;
  channel_state_t state;
  uint64_t global_identifier;  // unique in the process, from 1
  unsigned registered : 1;
  unsigned has_been_open : 1;  // reached OPEN once; never cleared
  unsigned padding_enabled : 1;
  unsigned currently_padding : 1;
  unsigned pending_padding_callback : 1;
  unsigned is_canonical_to_peer : 1;  // the peer regards this link as canonical
  channel_usage_info_t channel_usage;
  monotime_t next_padding_time;  // zeroed by every activity stamp
  zub_timer_t *padding_timer;
  channel_handle_t *timer_handle;  // what the padding timer's callback holds
  uint16_t padding_timeout_low_ms;
  uint16_t padding_timeout_high_ms;
  channel_close_reason_t reason_for_closing;
  channel_scheduler_state_t scheduler_state;
  int sched_heap_idx;  // -1 when not on the scheduler's heap
  time_t timestamp_created;
  time_t timestamp_active;
  monotime_t timestamp_xfer;  // coarse; last activity of any kind

  // The transport's operations. Required ones are fatal to call when
  // missing; every slot but dumpstats and the two handlers is the
  // transport's to fill.
  void (*free_fn)(channel_t *chan);
  void (*close)(channel_t *chan);
  const char *(*describe_transport)(channel_t *chan);
  void (*dumpstats)(channel_t *chan, int severity);
  void (*cell_handler)(channel_t *chan, cell_t *cell);
  void (*var_cell_handler)(channel_t *chan, var_cell_t *cell);
  // Takes RELAY and RELAY_EARLY cells in wire form; without it they reach
  // cell_handler unpacked.
  void (*packed_relay_cell_handler)(channel_t *chan, packed_cell_t *cell);
  double (*get_overhead_estimate)(channel_t *chan);
  int (*get_remote_addr)(const channel_t *chan, zub_addr_t *addr_out);
  int (*get_transport_name)(channel_t *chan, char **transport_out);
  const char *(*get_remote_descr)(channel_t *chan, int flags);
  int (*has_queued_writes)(channel_t *chan);
  int (*is_canonical)(channel_t *chan, int req);
  int (*matches_extend_info)(channel_t *chan, extend_info_t *extend_info);
  int (*matches_target)(channel_t *chan, const zub_addr_t *target);
  size_t (*num_bytes_queued)(channel_t *chan);
  int (*num_cells_writeable)(channel_t *chan);
  int (*write_cell)(channel_t *chan, cell_t *cell);
  // Does not take the cell.
  int (*write_packed_cell)(channel_t *chan, packed_cell_t *cell);
  int (*write_var_cell)(channel_t *chan, var_cell_t *var_cell);

  char identity_digest[DIGEST_LEN];  // the peer's RSA identity; zero while unknown
  ed25519_public_key_t ed25519_identity;  // zero while unknown
  channel_list_link_t next_with_same_id;
  circuitmux_t *cmux;  // owned
  unsigned circ_id_type : 2;  // circ_id_type_t
  unsigned wide_circ_ids : 1;  // 4-byte circuit IDs: 514-byte cells
  uint32_t num_n_circuits;  // circuits with their next hop here
  uint32_t num_p_circuits;  // circuits with their previous hop here
  unsigned is_bad_for_new_circs : 1;  // never cleared
  unsigned is_client : 1;
  unsigned is_incoming : 1;
  unsigned is_local : 1;
  ratelim_t last_warned_circ_ids_exhausted;
  time_t timestamp_client;
  time_t timestamp_recv;
  time_t timestamp_xmit;
  time_t timestamp_last_had_circuits;
  uint64_t dirreq_id;  // a directory request tunnelled over the channel, or 0
  uint64_t n_cells_recved;
  uint64_t n_bytes_recved;
  uint64_t n_cells_xmitted;
  uint64_t n_bytes_xmitted;
};

ZUB_HANDLE_FUNCS(channel, channel_t, handle_head)
#define channel_handle_free(h) FREE_AND_NULL(channel_handle_free_, (h))

#define CHANNEL_IS_CLOSING(chan) ((chan)->state == CHANNEL_STATE_CLOSING)
#define CHANNEL_IS_OPENING(chan) ((chan)->state == CHANNEL_STATE_OPENING)
#define CHANNEL_IS_OPEN(chan) ((chan)->state == CHANNEL_STATE_OPEN)
#define CHANNEL_IS_MAINT(chan) ((chan)->state == CHANNEL_STATE_MAINT)
#define CHANNEL_IS_CLOSED(chan) ((chan)->state == CHANNEL_STATE_CLOSED)
#define CHANNEL_IS_ERROR(chan) ((chan)->state == CHANNEL_STATE_ERROR)
#define CHANNEL_FINISHED(chan) (CHANNEL_IS_CLOSED(chan) || CHANNEL_IS_ERROR(chan))
#define CHANNEL_CONDEMNED(chan) (CHANNEL_IS_CLOSING(chan) || CHANNEL_FINISHED(chan))
#define CHANNEL_CAN_HANDLE_CELLS(chan) \
  (CHANNEL_IS_OPENING(chan) || CHANNEL_IS_OPEN(chan) || CHANNEL_IS_MAINT(chan))

// ---- Lifecycle

// Fills a zeroed channel's generic fields; the transport then sets its
// magic, the state OPENING, its operations and a multiplexer.
void channel_init(channel_t *chan);
// Enters the channel in the registry; nothing for a registered one.
void channel_register(channel_t *chan);
void channel_unregister(channel_t *chan);
// Any allowed transition but the one to OPEN; a forbidden one is fatal.
void channel_change_state(channel_t *chan, channel_state_t to_state);
// Enters OPEN and runs the open actions.
void channel_change_state_open(channel_t *chan);

// The three ways to start closing; each ignores a channel already closing
// or closed, so repeating one is harmless.
void channel_mark_for_close(channel_t *chan);
void channel_close_from_lower_layer(channel_t *chan);
void channel_close_for_error(channel_t *chan);
// The lower layer has finished closing: circuits still on the channel are
// failed and unlinked, and it ends in CLOSED (or ERROR after a failure).
void channel_closed(channel_t *chan);

// Releases a finished, unregistered channel; null is ignored.
void channel_free_(channel_t *chan);
#define channel_free(c) FREE_AND_NULL(channel_free_, (c))
// Frees every registered channel that has finished; run after the loop
// turn, after marked circuits and connections.
void channel_run_cleanup(void);
// At shutdown: frees every channel, closing live ones first.
void channel_free_all(void);

int channel_state_is_valid(channel_state_t state);
int channel_state_can_transition(channel_state_t from, channel_state_t to);
const char *channel_state_to_string(channel_state_t state);

// A new outgoing channel toward the relay, or null when none could be
// started. `ed_id` may be null.
channel_t *channel_connect(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                           const ed25519_public_key_t *ed_id);

// ---- The identity and global-ID maps

// The registered channel with that global identifier, or null.
channel_t *channel_find_by_global_id(uint64_t global_identifier);

// Adds a live channel with a known digest to the identity map; removes a
// channel from it.
void channel_add_to_digest_map(channel_t *chan);
void channel_remove_from_digest_map(channel_t *chan);
// Forgets the peer's RSA identity, leaving the map first when it is in it.
void channel_clear_remote_end(channel_t *chan);
// The same, when the OR connection forgets who its peer is.
void channel_clear_identity_digest(channel_t *chan);
// Records the peer's identities (null: all zero), moving the channel to its
// new place in the identity map.
void channel_set_identity_digest(channel_t *chan, const char *identity_digest,
                                 const ed25519_public_key_t *ed_identity);
// Flags channels unsuitable for new circuits (too old, non-canonical beside
// a canonical one, or with a better alternative); `digest` null for every
// relay.
void channel_update_bad_for_new_circs(const char *digest, int force);

// The newest channel to the RSA digest (required) whose Ed25519 identity
// matches too, when one is given and non-zero.
channel_t *channel_find_by_remote_identity(const char *rsa_id_digest,
                                           const ed25519_public_key_t *ed_id);
channel_t *channel_next_with_rsa_identity(channel_t *chan);
// 1 when every identity given equals the channel's.
int channel_remote_identity_matches(const channel_t *chan, const char *rsa_id_digest,
                                    const ed25519_public_key_t *ed_id);
// 1 when channel a is to be preferred to channel b.
int channel_is_better(channel_t *a, channel_t *b);
// The channel a new hop toward the relay should use, or null; `msg_out` says
// why, and `launch_out` is 1 when a new connection should be opened.
channel_t *channel_get_for_extend(const char *rsa_id_digest, const ed25519_public_key_t *ed_id,
                                  const zub_addr_t *target_addr, const char **msg_out,
                                  int *launch_out);
// The hourly census of connections to other relays.
void channel_check_for_duplicates(void);

// ---- Flags and times (a null channel is fatal)

int channel_is_bad_for_new_circs(channel_t *chan);
void channel_mark_bad_for_new_circs(channel_t *chan);
int channel_is_client(const channel_t *chan);
void channel_mark_client(channel_t *chan);
void channel_clear_client(channel_t *chan);
int channel_is_incoming(channel_t *chan);
void channel_mark_incoming(channel_t *chan);
int channel_is_outgoing(channel_t *chan);
void channel_mark_outgoing(channel_t *chan);
int channel_is_local(channel_t *chan);
void channel_mark_local(channel_t *chan);
void channel_mark_remote(channel_t *chan);
void channel_timestamp_created(channel_t *chan);
void channel_timestamp_active(channel_t *chan);
void channel_timestamp_recv(channel_t *chan);
void channel_timestamp_xmit(channel_t *chan);
void channel_timestamp_client(channel_t *chan);
time_t channel_when_created(channel_t *chan);
time_t channel_when_last_client(channel_t *chan);
time_t channel_when_last_xmit(channel_t *chan);
int channel_num_circuits(const channel_t *chan);

// ---- The transport's answers

const char *channel_describe_transport(channel_t *chan);
void channel_dump_transport_statistics(channel_t *chan, int severity);
// 1 and the peer's actual address, or 0.
int channel_get_addr_if_possible(const channel_t *chan, zub_addr_t *addr_out);
// Descriptions of the peer, in a buffer the next call overwrites.
const char *channel_get_canonical_remote_descr(channel_t *chan);
const char *channel_get_actual_remote_descr(channel_t *chan);
const char *channel_get_actual_remote_address(channel_t *chan);
int channel_has_queued_writes(channel_t *chan);
int channel_is_canonical(channel_t *chan);
int channel_is_canonical_is_reliable(channel_t *chan);
int channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info);
int channel_matches_target_addr_for_extend(channel_t *chan, const zub_addr_t *target);
// 0 unless OPEN; else how many more cells the transport takes now.
int channel_num_cells_writeable(channel_t *chan);

// ---- Cells

typedef void (*channel_cell_handler_fn_ptr)(channel_t *chan, cell_t *cell);
typedef void (*channel_var_cell_handler_fn_ptr)(channel_t *chan, var_cell_t *cell);
// Installs the handlers of received cells; only while the channel can
// handle cells (fatal otherwise).
void channel_set_cell_handlers(channel_t *chan, channel_cell_handler_fn_ptr cell_handler,
                               channel_var_cell_handler_fn_ptr var_cell_handler);
channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan);
// Installs the handler of relay cells in wire form (setting the other
// handlers removes it).
void channel_set_packed_relay_cell_handler(channel_t *chan,
                                           void (*handler)(channel_t *, packed_cell_t *));
channel_var_cell_handler_fn_ptr channel_get_var_cell_handler(channel_t *chan);

// Sends a cell in wire form on an OPEN channel: 0 when written, -1 when
// not. Always consumes the cell.
int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell);
// The same without noting the transmit time, for a flush that notes it
// once (channel_timestamp_xmit) for all the cells it wrote: the coarse
// clock it holds gives them one reading.
int channel_write_packed_cell_unstamped(channel_t *chan, packed_cell_t *cell);
// Hands a received cell to the cell handler; dropped when none is set.
void channel_process_cell(channel_t *chan, cell_t *cell);
// The same for a RELAY or RELAY_EARLY cell in the channel's wire form, which
// it takes.
void channel_process_packed_relay_cell(channel_t *chan, packed_cell_t *cell);
// Queues a DESTROY for the circuit ID, keeping the ID reserved until it
// leaves. Always 0.
int channel_send_destroy(circid_t circ_id, channel_t *chan, int reason);
// 1 and the circuit ID when the wire cell is a DESTROY, else 0.
int packed_cell_is_destroy(channel_t *chan, const packed_cell_t *packed_cell,
                           circid_t *circid_out);

// Moves up to `num_cells` cells (at most 256; negative: 256) from the
// circuits to the transport; the number moved.
int channel_flush_some_cells(channel_t *chan, int num_cells);
// Whether the multiplexer holds cells.
int channel_more_to_flush(channel_t *chan);
// The transport emptied its output buffer.
void channel_notify_flushed(channel_t *chan);

// Chooses the half of the circuit-ID space this side allocates from, by
// direction, or with `consider_identity` by comparing the identity keys.
void channel_set_circid_type(channel_t *chan, crypto_pk_t *identity_rcvd,
                             int consider_identity);
// What happens when a channel opens (outgoing: the network is live; client
// channels: statistics; padding; the circuits waiting for it).
void channel_do_open_actions(channel_t *chan);

// The statistics dump, in the general domain at `severity`.
void channel_dumpstats(int severity);
void channel_dump_statistics(channel_t *chan, int severity);

// What channels ask of the relay and onion-service layers above them.
struct channel_hooks_t {
  // This relay's RSA identity key, and the one it shows as a TLS client.
  zub_hook<crypto_pk_t *()> get_server_identity_key;
  zub_hook<crypto_pk_t *()> get_tlsclient_identity_key;
  // Whether an IPv4 address (host order) is internal or, with
  // EnforceDistinctSubnets, in our own resolved address's /24.
  zub_hook<int(uint32_t addr)> is_local_addr;
  // The layers a channel's changes reach: circuits, build-time learning,
  // the router list, client statistics, the DoS defence, padding and the
  // scheduler.
  zub_hook<void(channel_t *chan, int status, int close_origin_circuits)> circuit_n_chan_done;
  zub_hook<void(channel_t *chan, int reason)> circuit_unlink_all_from_channel;
  zub_hook<void(circuit_build_times_t *cbt)> circuit_build_times_network_is_live;
  zub_hook<void(const char *digest, int up)> router_set_status;
  zub_hook<void(geoip_client_action_t action, const zub_addr_t *addr, const char *transport_name,
                time_t now)>
      geoip_note_client_seen;
  zub_hook<void(or_connection_t *or_conn)> dos_new_client_conn;
  zub_hook<int(channel_t *chan)> channelpadding_disable_padding_on_channel;
  zub_hook<void(channel_t *chan)> channelpadding_reduce_padding_on_channel;
  zub_hook<void(channel_t *chan)> scheduler_release_channel;
  zub_hook<void(channel_t *chan)> scheduler_channel_doesnt_want_writes;
  zub_hook<int(channel_t *chan, int max)> channel_flush_from_first_active_circuit;
  // An OR connection made without knowing its peer learned the peer's
  // identity: the bridges hear of it.
  zub_hook<void(const zub_addr_t *addr, uint16_t port, const char *digest,
                const ed25519_public_key_t *ed_id)>
      learned_router_identity;
};
channel_hooks_t *channel_hooks(void);
void channel_hooks_reset(void);

#pragma once
// Relay cells and the path every circuit cell takes to a channel: the
// relay header, the per-circuit queues of cells in wire form, the
// multiplexer's DESTROY queue, and the flush that moves cells from the
// circuits of a channel to its transport.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/or/cell.h"
#include "lib/log/hook.h"

#define RELAY_HEADER_SIZE 11
// Room for a relay cell's body after its header.
#define RELAY_PAYLOAD_SIZE (CELL_PAYLOAD_SIZE - RELAY_HEADER_SIZE)

// Relay commands.
#define RELAY_COMMAND_BEGIN 1
#define RELAY_COMMAND_DATA 2
#define RELAY_COMMAND_END 3
#define RELAY_COMMAND_CONNECTED 4
#define RELAY_COMMAND_SENDME 5
#define RELAY_COMMAND_EXTEND 6
#define RELAY_COMMAND_EXTENDED 7
#define RELAY_COMMAND_TRUNCATE 8
#define RELAY_COMMAND_TRUNCATED 9
#define RELAY_COMMAND_DROP 10
#define RELAY_COMMAND_RESOLVE 11
#define RELAY_COMMAND_RESOLVED 12
#define RELAY_COMMAND_BEGIN_DIR 13
#define RELAY_COMMAND_EXTEND2 14
#define RELAY_COMMAND_EXTENDED2 15
#define RELAY_COMMAND_ESTABLISH_INTRO 32
#define RELAY_COMMAND_ESTABLISH_RENDEZVOUS 33
#define RELAY_COMMAND_INTRODUCE1 34
#define RELAY_COMMAND_INTRODUCE2 35
#define RELAY_COMMAND_RENDEZVOUS1 36
#define RELAY_COMMAND_RENDEZVOUS2 37
#define RELAY_COMMAND_INTRO_ESTABLISHED 38
#define RELAY_COMMAND_RENDEZVOUS_ESTABLISHED 39
#define RELAY_COMMAND_INTRODUCE_ACK 40

// The command's name for log lines; an unknown one is described in a
// buffer the next unknown command overwrites.
const char *relay_command_to_string(uint8_t command);

// Answer types of a RESOLVED cell.
#define RESOLVED_TYPE_HOSTNAME 0
#define RESOLVED_TYPE_IPV4 4
#define RESOLVED_TYPE_IPV6 6
#define RESOLVED_TYPE_ERROR_TRANSIENT 0xF0
#define RESOLVED_TYPE_ERROR 0xF1

// Host form. `integrity` keeps its four bytes as they stand on the wire.
struct relay_header_t {
  uint8_t command;
  uint16_t recognized;
  uint16_t stream_id;
  uint8_t integrity[4];
  uint16_t length;
};

// Reads the 11 header bytes at the start of a relay payload. Never fails.
// Inline, with the record, for the cell-crypto layer below the circuits.
inline void relay_header_unpack(relay_header_t *dest, const uint8_t *src)
{
  dest->command = src[0];
  dest->recognized = uint16_t((src[1] << 8) | src[2]);
  dest->stream_id = uint16_t((src[3] << 8) | src[4]);
  memcpy(dest->integrity, src + 5, 4);
  dest->length = uint16_t((src[9] << 8) | src[10]);
}
// Writes the 11 header bytes in the same order and byte order. Never fails.
inline void relay_header_pack(uint8_t *dest, const relay_header_t *src)
{
  dest[0] = src->command;
  dest[1] = uint8_t(src->recognized >> 8);
  dest[2] = uint8_t(src->recognized);
  dest[3] = uint8_t(src->stream_id >> 8);
  dest[4] = uint8_t(src->stream_id);
  memcpy(dest + 5, src->integrity, 4);
  dest[9] = uint8_t(src->length >> 8);
  dest[10] = uint8_t(src->length);
}

struct channel_t;
struct circuit_t;
struct networkstatus_t;
struct smartlist_t;
struct zub_addr_t;

// Re-reads the circuit queue limit "circ_max_cell_queue_size" (1000 and
// up, 50000 when absent) from a new consensus.
void relay_consensus_has_changed(const networkstatus_t *ns);

// A first-in first-out queue of cells in wire form; it owns its cells.
struct cell_queue_t {
  packed_cell_t *head;
  packed_cell_t **tail;  // the slot the next cell goes in
  int n;
};

// One DESTROY waiting in a multiplexer; made into a cell when it is sent.
struct destroy_cell_t {
  destroy_cell_t *next;
  circid_t circid;
  uint32_t inserted_timestamp;
  uint8_t reason;
};

struct destroy_cell_queue_t {
  destroy_cell_t *head;
  destroy_cell_t **tail;
  int n;
};

// A circuit's queue that reaches this many cells stops its streams; they
// read again once a flush leaves no more than the low mark.
#define CELL_QUEUE_HIGHWATER_SIZE 256
#define CELL_QUEUE_LOWWATER_SIZE 64

// One cell's passage through a circuit queue, for the controller's
// cell-statistics events.
struct testing_cell_stats_entry_t {
  uint8_t command;
  // In units of 10 ms; a wait too long for the 22 bits reads as the largest.
  unsigned int waiting_time : 22;
  unsigned int removed : 1;  // taken off the queue (else added)
  unsigned int exitward : 1;
};

// A zeroed packed cell, counted among the live ones; the caller owns it.
[[nodiscard]] packed_cell_t *packed_cell_new(void);
// A packed cell whose body the caller fills up to `wire_len` bytes; the
// rest of it is zeroed. Counted like packed_cell_new's.
[[nodiscard]] packed_cell_t *packed_cell_new_unfilled(size_t wire_len);
// Releases a packed cell; null is ignored.
void packed_cell_free_(packed_cell_t *cell);
#define packed_cell_free(c) FREE_AND_NULL(packed_cell_free_, (c))
// Packed cells alive in the process.
uint64_t get_total_cells_allocated(void);
// The memory one queued cell costs (its whole record).
size_t packed_cell_mem_cost(void);
// The memory of every packed cell alive.
size_t cell_queues_get_total_allocation(void);
// The circuit ID at the head of a cell in wire form.
circid_t packed_cell_get_circid(const packed_cell_t *cell, int wide_circ_ids);

// Held over one read of a link's cells. While it lasts, a memory check of
// a queued cell that found the total under the low threshold stands for
// the cells queued after it, as long as their own memory fits the room it
// found: the other layers' memory grows within one read by no more than
// the read's cells bring, so the memory handler runs at most those cells
// late, and the check is not made per cell. A hold inside another joins it.
class cell_queues_check_hold_t {
 public:
  cell_queues_check_hold_t();
  ~cell_queues_check_hold_t();
  cell_queues_check_hold_t(const cell_queues_check_hold_t &) = delete;
  cell_queues_check_hold_t &operator=(const cell_queues_check_hold_t &) = delete;
};

void cell_queue_init(cell_queue_t *queue);
// Frees every cell and leaves the queue empty.
void cell_queue_clear(cell_queue_t *queue);
void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell);
// Appends the wire form of `cell`, stamped with the time it was queued.
// The circuit, direction and statistics flag do not change what is queued.
void cell_queue_append_packed_copy(circuit_t *circ, cell_queue_t *queue, int exitward,
                                   const cell_t *cell, int wide_circ_ids, int use_stats);
// The first cell, taken off the queue (the caller owns it), or null.
packed_cell_t *cell_queue_pop(cell_queue_t *queue);

void destroy_cell_queue_init(destroy_cell_queue_t *queue);
void destroy_cell_queue_clear(destroy_cell_queue_t *queue);
void destroy_cell_queue_append(destroy_cell_queue_t *queue, circid_t circid, uint8_t reason);
// The first entry, taken off the queue (the caller owns it), or null.
destroy_cell_t *destroy_cell_queue_pop(destroy_cell_queue_t *queue);
// The DESTROY cell of an entry, in wire form for the given ID width; frees
// the entry. The caller owns the cell.
[[nodiscard]] packed_cell_t *destroy_cell_to_packed_cell(destroy_cell_t *inp, int wide_circ_ids);

// Queues a cell of the circuit for the channel in `direction`: closes the
// circuit instead when its queue is full, checks the memory of every queue,
// stops the streams feeding a long queue and tells the multiplexer and the
// scheduler. `fromstream` is the stream that sent it, or 0. Nothing for a
// circuit marked for close.
void append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, cell_t *cell,
                                  cell_direction_t direction, streamid_t fromstream);
// The same for a cell already in the channel's wire form, which the queue
// takes as it is (freed instead when the circuit is closed or its queue
// full).
void append_packed_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, packed_cell_t *cell,
                                         cell_direction_t direction);
// Rewrites a wire cell's circuit ID, moving its command and payload when
// the cell goes between links of different ID widths.
void packed_cell_set_circid(packed_cell_t *cell, circid_t circ_id, int from_wide, int to_wide);
// Hands up to `max` cells from the channel's multiplexer to the channel;
// the number handed over.
int channel_flush_from_first_active_circuit(channel_t *chan, int max);
// Tells the multiplexer of the circuit's channel in `direction` how many
// cells the circuit has queued that way.
void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction, const char *file,
                             int lineno);
#define update_circuit_on_cmux(circ, direction) \
  update_circuit_on_cmux_((circ), (direction), __FILE__, __LINE__)
// Drops the circuit's cells queued for `chan` (one of its two channels).
void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan);
// Detaches every circuit from the channel's multiplexer, adding them to
// `circuits_out` when given, and zeroes the channel's circuit counts.
void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out);

// Takes a RELAY or RELAY_EARLY cell that arrived on the circuit travelling
// in `cell_direction`: peels (or, towards the origin at a relay, adds) this
// hop's layer, then handles it here or passes it on (its circuit ID and
// command may be rewritten). 0, or a negated end reason with which the
// caller closes the circuit.
int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, cell_direction_t cell_direction);
// The same for a cell still in the wire form of its link (`wide_circ_ids`),
// which it takes: one passed on is decrypted and queued where it lies.
int circuit_receive_packed_relay_cell(packed_cell_t *cell, int wide_circ_ids, circuit_t *circ,
                                      cell_direction_t cell_direction);

struct crypt_path_t;
struct edge_connection_t;
// Applies a relay cell addressed here (read at hop `layer_hint` of an
// origin circuit; none at a relay) to its stream `conn`, if any, or to the
// circuit. 0, or a negated circuit end reason.
int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ, edge_connection_t *conn,
                                       crypt_path_t *layer_hint);
// The same for a stream that is not open yet: 0, or a negated end reason.
int connection_edge_process_relay_cell_not_open(const relay_header_t *rh, cell_t *cell,
                                                circuit_t *circ, edge_connection_t *conn,
                                                crypt_path_t *layer_hint);

struct crypt_path_t;
struct edge_connection_t;
// Sends a relay cell with `relay_command` and the body on the circuit, for
// stream `stream_id` (0: the circuit itself), to the hop `cpath_layer` of
// an origin circuit (none on a relay-side circuit): encrypted for that hop
// (or with this relay's layer) and queued for the channel it leaves on.
// 0, or -1 when nothing was sent: the circuit is marked for close, or has
// no channel that way (it is then marked). file and line name the caller.
int relay_send_command_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                                  const char *payload, size_t payload_len,
                                  crypt_path_t *cpath_layer, const char *filename, int lineno);
#define relay_send_command_from_edge(stream_id, circ, relay_command, payload, payload_len, \
                                     cpath_layer)                                           \
  relay_send_command_from_edge_((stream_id), (circ), (relay_command), (payload),            \
                                (payload_len), (cpath_layer), __FILE__, __LINE__)
// The same for a cell whose body (payload_len bytes after the header, the
// rest zero) is written in `cell` already; the header, command and circuit
// ID are filled in here and the cell is encrypted in place.
int relay_send_cell_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                               cell_t *cell, size_t payload_len, crypt_path_t *cpath_layer,
                               const char *filename, int lineno);
// The same on the stream's circuit, with its ID and hop; -1 when the
// stream has no circuit (it is then closed) or the circuit is marked.
int connection_edge_send_command(edge_connection_t *fromconn, uint8_t relay_command,
                                 const char *payload, size_t payload_len);
// Turns the stream's waiting input into DATA cells while the windows
// allow: full 498-byte bodies only unless package_partial, at most
// *max_cells cells when max_cells is given (lowered by each cell sent).
// 0, or -1 when the stream has no circuit.
int connection_edge_package_raw_inbuf(edge_connection_t *conn, int package_partial,
                                      int *max_cells);

// The address of a NETINFO-style item: type (4 or 6), length and the
// address bytes. append writes 6 or 18 bytes and returns that count, or -1
// (nothing written) for another family. decode reads from `payload` of
// `payload_len` bytes and returns the position after the item, or null
// when the item does not fit or its length does not fit its type; a type
// it does not know gives an unspecified address.
int append_address_to_payload(uint8_t *payload_out, const zub_addr_t *addr);
const uint8_t *decode_address_from_payload(zub_addr_t *addr_out, const uint8_t *payload,
                                           int payload_len);

// Whether the queue the circuit's streams feed (towards n_chan at an
// origin, p_chan at a relay) has them stopped.
int circuit_queue_streams_are_blocked(const circuit_t *circ);
// Blocks (1) or unblocks (0) the streams feeding the circuit's queue
// towards `chan`, or only stream `stream_id` when it is not 0; the number
// of streams whose state changed.
int set_streams_blocked_on_circ(circuit_t *circ, channel_t *chan, int block,
                                streamid_t stream_id);

// Whether queued memory reached its low threshold within the last 30
// minutes.
int have_been_under_memory_pressure(void);
// Logs, in the memory domain, the cells queued on circuits and how many
// live cells no circuit holds.
void dump_cell_pool_usage(int severity);

// Circuits closed for a full queue; relay cells passed on or sent; DATA
// cells packaged from stream input and their body bytes.
extern uint64_t stats_n_circ_max_cell_reached;
extern uint64_t stats_n_relay_cells_relayed;
extern uint64_t stats_n_data_cells_packaged;
extern uint64_t stats_n_data_bytes_packaged;
// Relay cells addressed here; DATA cells received and their body bytes.
extern uint64_t stats_n_relay_cells_delivered;
extern uint64_t stats_n_data_cells_received;
extern uint64_t stats_n_data_bytes_received;

// What the cell queues and relay cells ask of the layers above the circuits.
struct relay_hooks_t {
  // The onion-service descriptor caches (both generations).
  zub_hook<size_t()> rend_cache_get_total_allocation;
  zub_hook<size_t(time_t now, size_t min_remove_bytes)> hs_cache_handle_oom;
  // The exit resolver's cache.
  zub_hook<size_t()> dns_cache_total_allocation;
  zub_hook<size_t(time_t now, size_t min_remove_bytes)> dns_cache_handle_oom;
  // The onion-service layer's relay commands; unset, they are dropped.
  zub_hook<void(circuit_t *circ, crypt_path_t *layer_hint, uint8_t command, size_t length,
                const uint8_t *payload)>
      rend_process_relay_cell;
  // Path bias: whether a probe circuit's cell answers the probe (-1 when
  // not), and the counting of its valid cells. Unset, probes are not read.
  zub_hook<int(circuit_t *circ, const cell_t *cell)> pathbias_check_probe_response;
  zub_hook<void(circuit_t *circ, const cell_t *cell)> pathbias_count_valid_cells;
  // What the cell queues ask of the streams, the circuit registry, the
  // client statistics and the scheduler.
  zub_hook<size_t()> half_streams_get_total_allocation;
  zub_hook<size_t()> geoip_client_cache_total_allocation;
  zub_hook<size_t(time_t now, size_t min_remove_bytes)> geoip_client_cache_handle_oom;
  zub_hook<void(size_t current_allocation)> circuits_handle_oom;
  zub_hook<int(circuit_t *circ, channel_t *chan, int block, streamid_t stream_id)>
      set_streams_blocked_on_circ;
  zub_hook<void(channel_t *chan)> scheduler_channel_has_waiting_cells;
  // Test seam, wired by nobody: while set, each relay cell handed to the
  // sender goes here instead of onto its circuit (refused on a marked one).
  zub_hook<void(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                const char *payload, size_t payload_len, crypt_path_t *cpath_layer)>
      send_recorder;
};
relay_hooks_t *relay_hooks(void);
void relay_hooks_reset(void);

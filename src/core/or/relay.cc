#include "core/or/relay.h"
#include "core/or/relay_internal.h"

#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_internal.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/sendme.h"
#include "core/or/scheduler.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/err/backtrace.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

uint64_t stats_n_circ_max_cell_reached = 0;
uint64_t stats_n_relay_cells_relayed = 0;
uint64_t stats_n_data_cells_packaged = 0;
uint64_t stats_n_data_bytes_packaged = 0;
time_t last_time_under_memory_pressure = 0;

namespace {

constexpr int32_t RELAY_CIRC_CELL_QUEUE_SIZE_DEFAULT = 50000;
constexpr int32_t RELAY_CIRC_CELL_QUEUE_SIZE_MIN = 1000;
constexpr int32_t RELAY_CIRC_CELL_QUEUE_SIZE_MAX = INT32_MAX;
// How long one queue reaching the low threshold counts as memory pressure.
constexpr time_t MEMORY_PRESSURE_INTERVAL = 30 * 60;
// A cell waits in units of 10 ms in the statistics' 22 bits.
constexpr uint64_t MAX_CELL_STATS_WAITING_TIME = (1u << 22) - 1;

uint64_t total_cells_allocated = 0;
int max_circuit_cell_queue_size = RELAY_CIRC_CELL_QUEUE_SIZE_DEFAULT;

// Released cells are kept for the next ones: every cell of every circuit
// is one allocation and one release. A sanitizer build releases them, so
// that it sees each use after release.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keep_released_cells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool keep_released_cells = false;
#else
constexpr bool keep_released_cells = true;
#endif
#else
constexpr bool keep_released_cells = true;
#endif
constexpr unsigned MAX_KEPT_CELLS = 1024;
// Open memory-check holds, and while any is open, the count of live cells
// below which the last check's room lasts (0: none found yet).
int n_check_holds = 0;
uint64_t check_room_until = 0;
packed_cell_t *kept_cells = nullptr;
unsigned n_kept_cells = 0;

relay_hooks_t hooks;

// A counted cell whose contents the caller writes in full.
packed_cell_t *packed_cell_alloc(void)
{
  ++total_cells_allocated;
  if (packed_cell_t *cell = kept_cells) {
    kept_cells = cell->next;
    --n_kept_cells;
    return cell;
  }
  return static_cast<packed_cell_t *>(zub_malloc(sizeof(packed_cell_t)));
}

// Both kinds of queue are singly linked through `next`, with the slot the
// next entry goes in.
template <class Q>
void queue_init(Q *queue)
{
  queue->head = nullptr;
  queue->tail = &queue->head;
  queue->n = 0;
}

template <class Q, class E>
void queue_append(Q *queue, E *entry)
{
  entry->next = nullptr;
  *queue->tail = entry;
  queue->tail = &entry->next;
  ++queue->n;
}

template <class Q>
auto queue_pop(Q *queue)
{
  auto *entry = queue->head;
  if (!entry)
    return entry;
  queue->head = entry->next;
  if (!queue->head)
    queue->tail = &queue->head;
  entry->next = nullptr;
  --queue->n;
  return entry;
}

// The queue towards `chan`, which must be one of the circuit's channels.
cell_queue_t *queue_towards(circuit_t *circ, channel_t *chan, cell_direction_t *direction_out,
                            int *streams_blocked_out)
{
  if (circ->n_chan == chan) {
    *direction_out = CELL_DIRECTION_OUT;
    *streams_blocked_out = circ->streams_blocked_on_n_chan;
    return &circ->n_chan_cells;
  }
  or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
  zub_require(or_circ->p_chan == chan);
  *direction_out = CELL_DIRECTION_IN;
  *streams_blocked_out = circ->streams_blocked_on_p_chan;
  return &or_circ->p_chan_cells;
}

// Measures every queue of memory against MaxMemInQueues and, past it, has
// the caches and then the circuits give memory back. 1 when circuits were
// asked to: the caller's own circuit may be closed now.
int cell_queues_check_size(void)
{
  if (total_cells_allocated < check_room_until)
    return 0;
  // Room found before does not outlast a measure that finds less.
  check_room_until = 0;
  const size_t hs_cache_total = hooks.rend_cache_get_total_allocation();
  const size_t geoip_client_cache_total = hooks.geoip_client_cache_total_allocation();
  const size_t dns_cache_total = hooks.dns_cache_total_allocation();
  size_t alloc = hooks.half_streams_get_total_allocation() + buf_get_total_allocation() +
                 cell_queues_get_total_allocation() + zub_compress_get_total_allocation() +
                 hs_cache_total + geoip_client_cache_total + dns_cache_total;
  const or_options_t *options = get_options();
  if (__builtin_expect(alloc < options->MaxMemInQueues_low_threshold, 1)) {
    if (n_check_holds)
      check_room_until = total_cells_allocated +
                         (options->MaxMemInQueues_low_threshold - alloc) / packed_cell_mem_cost();
    return 0;
  }
  last_time_under_memory_pressure = approx_time();
  if (alloc < options->MaxMemInQueues)
    return 0;

  // The caches go first, each asked only when it holds more than a fifth
  // of the limit and down to a tenth of it.
  const time_t now = time(nullptr);
  const size_t fifth = options->MaxMemInQueues / 5;
  const size_t tenth = options->MaxMemInQueues / 10;
  auto less = [&alloc](size_t removed) { alloc = removed < alloc ? alloc - removed : 0; };
  if (hs_cache_total > fifth)
    less(hooks.hs_cache_handle_oom(now, hs_cache_total - tenth));
  if (geoip_client_cache_total > fifth)
    less(hooks.geoip_client_cache_handle_oom(now, geoip_client_cache_total - tenth));
  if (dns_cache_total > fifth)
    less(hooks.dns_cache_handle_oom(now, dns_cache_total - tenth));
  hooks.circuits_handle_oom(alloc);
  return 1;
}

}  // namespace

cell_queues_check_hold_t::cell_queues_check_hold_t()
{
  ++n_check_holds;
}

cell_queues_check_hold_t::~cell_queues_check_hold_t()
{
  if (--n_check_holds == 0)
    check_room_until = 0;
}

relay_hooks_t *relay_hooks(void)
{
  return &hooks;
}

void relay_hooks_reset(void)
{
  hooks = relay_hooks_t();
}

const char *relay_command_to_string(uint8_t command)
{
  static char buf[64];
  switch (command) {
    case RELAY_COMMAND_BEGIN: return "BEGIN";
    case RELAY_COMMAND_DATA: return "DATA";
    case RELAY_COMMAND_END: return "END";
    case RELAY_COMMAND_CONNECTED: return "CONNECTED";
    case RELAY_COMMAND_SENDME: return "SENDME";
    case RELAY_COMMAND_EXTEND: return "EXTEND";
    case RELAY_COMMAND_EXTENDED: return "EXTENDED";
    case RELAY_COMMAND_TRUNCATE: return "TRUNCATE";
    case RELAY_COMMAND_TRUNCATED: return "TRUNCATED";
    case RELAY_COMMAND_DROP: return "DROP";
    case RELAY_COMMAND_RESOLVE: return "RESOLVE";
    case RELAY_COMMAND_RESOLVED: return "RESOLVED";
    case RELAY_COMMAND_BEGIN_DIR: return "BEGIN_DIR";
    case RELAY_COMMAND_EXTEND2: return "EXTEND2";
    case RELAY_COMMAND_EXTENDED2: return "EXTENDED2";
    case RELAY_COMMAND_ESTABLISH_INTRO: return "ESTABLISH_INTRO";
    case RELAY_COMMAND_ESTABLISH_RENDEZVOUS: return "ESTABLISH_RENDEZVOUS";
    case RELAY_COMMAND_INTRODUCE1: return "INTRODUCE1";
    case RELAY_COMMAND_INTRODUCE2: return "INTRODUCE2";
    case RELAY_COMMAND_RENDEZVOUS1: return "RENDEZVOUS1";
    case RELAY_COMMAND_RENDEZVOUS2: return "RENDEZVOUS2";
    case RELAY_COMMAND_INTRO_ESTABLISHED: return "INTRO_ESTABLISHED";
    case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED: return "RENDEZVOUS_ESTABLISHED";
    case RELAY_COMMAND_INTRODUCE_ACK: return "INTRODUCE_ACK";
    default:
      zub_snprintf(buf, sizeof(buf), "Unrecognized relay command %u", unsigned(command));
      return buf;
  }
}

void relay_consensus_has_changed(const networkstatus_t *ns)
{
  max_circuit_cell_queue_size =
      networkstatus_get_param(ns, "circ_max_cell_queue_size", RELAY_CIRC_CELL_QUEUE_SIZE_DEFAULT,
                              RELAY_CIRC_CELL_QUEUE_SIZE_MIN, RELAY_CIRC_CELL_QUEUE_SIZE_MAX);
}

int relay_get_max_circuit_cell_queue_size(void)
{
  return max_circuit_cell_queue_size;
}

packed_cell_t *packed_cell_new(void)
{
  packed_cell_t *cell = packed_cell_alloc();
  memset(cell, 0, sizeof(*cell));
  return cell;
}

packed_cell_t *packed_cell_new_unfilled(size_t wire_len)
{
  zub_require(wire_len <= sizeof(packed_cell_t::body));
  packed_cell_t *cell = packed_cell_alloc();
  cell->next = nullptr;
  // A link with wide circuit IDs fills the whole body.
  if (wire_len < sizeof(cell->body))
    memset(cell->body + wire_len, 0, sizeof(cell->body) - wire_len);
  cell->inserted_timestamp = 0;
  return cell;
}

void packed_cell_free_(packed_cell_t *cell)
{
  if (!cell)
    return;
  --total_cells_allocated;
  if (keep_released_cells && n_kept_cells < MAX_KEPT_CELLS) {
    cell->next = kept_cells;
    kept_cells = cell;
    ++n_kept_cells;
    return;
  }
  zub_free_(cell);
}

unsigned packed_cells_kept(void)
{
  return n_kept_cells;
}

unsigned packed_cells_kept_limit(void)
{
  return keep_released_cells ? MAX_KEPT_CELLS : 0;
}

uint64_t get_total_cells_allocated(void)
{
  return total_cells_allocated;
}

size_t packed_cell_mem_cost(void)
{
  return sizeof(packed_cell_t);
}

size_t cell_queues_get_total_allocation(void)
{
  return size_t(total_cells_allocated) * packed_cell_mem_cost();
}

circid_t packed_cell_get_circid(const packed_cell_t *cell, int wide_circ_ids)
{
  return wide_circ_ids ? get_uint32_be(cell->body) : get_uint16_be(cell->body);
}

void cell_queue_init(cell_queue_t *queue) { queue_init(queue); }

void cell_queue_clear(cell_queue_t *queue)
{
  while (packed_cell_t *cell = cell_queue_pop(queue))
    packed_cell_free(cell);
}

void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell) { queue_append(queue, cell); }

void cell_queue_append_packed_copy(circuit_t *, cell_queue_t *queue, int, const cell_t *cell,
                                   int wide_circ_ids, int)
{
  packed_cell_t *copy = packed_cell_alloc();
  cell_pack(copy, cell, wide_circ_ids);
  copy->inserted_timestamp = monotime_coarse_get_stamp();
  queue_append(queue, copy);
}

packed_cell_t *cell_queue_pop(cell_queue_t *queue) { return queue_pop(queue); }

void destroy_cell_queue_init(destroy_cell_queue_t *queue) { queue_init(queue); }

void destroy_cell_queue_clear(destroy_cell_queue_t *queue)
{
  while (destroy_cell_t *cell = destroy_cell_queue_pop(queue))
    zub_free(cell);
}

void destroy_cell_queue_append(destroy_cell_queue_t *queue, circid_t circid, uint8_t reason)
{
  auto *cell = static_cast<destroy_cell_t *>(zub_malloc_zero(sizeof(destroy_cell_t)));
  cell->circid = circid;
  cell->reason = reason;
  cell->inserted_timestamp = monotime_coarse_get_stamp();
  queue_append(queue, cell);
}

destroy_cell_t *destroy_cell_queue_pop(destroy_cell_queue_t *queue) { return queue_pop(queue); }

packed_cell_t *destroy_cell_to_packed_cell(destroy_cell_t *inp, int wide_circ_ids)
{
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.circ_id = inp->circid;
  cell.command = CELL_DESTROY;
  cell.payload[0] = inp->reason;
  packed_cell_t *packed = packed_cell_new();
  cell_pack(packed, &cell, wide_circ_ids);
  zub_free(inp);
  return packed;
}

namespace {

// The multiplexer's record of the circuit's side towards `direction`, for
// a prefetch only: the record is read once the cell is queued and the
// memory checked, by when the load has had time to land.
void prefetch_mux_entry(const circuit_t *circ, cell_direction_t direction)
{
  __builtin_prefetch(direction == CELL_DIRECTION_OUT ? circ->n_mux_entry
                                                     : CONST_TO_OR_CIRCUIT(circ)->p_mux_entry,
                     1);
}

// Tells the multiplexer of the side's channel how many cells the side has
// queued; the cell path's queueing inlines it.
inline void update_side_on_cmux(circuit_t *circ, cell_direction_t direction, const char *file,
                                int lineno)
{
  zub_require(circ);
  channel_t *chan;
  cell_queue_t *queue;
  if (direction == CELL_DIRECTION_OUT) {
    chan = circ->n_chan;
    queue = &circ->n_chan_cells;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    chan = or_circ->p_chan;
    queue = &or_circ->p_chan_cells;
  }
  zub_require(chan);
  zub_require(chan->cmux);
  if (circuitmux_update_attached_circuit(chan->cmux, circ, direction, unsigned(queue->n)) < 0)
    log_warn(LD_BUG, "called on non-attached circuit from %s:%d", file, lineno);
}

// The circuit's queue towards `direction`, or null when it is full, in
// which case the circuit is closed.
cell_queue_t *circuit_queue_with_room(circuit_t *circ, cell_direction_t direction)
{
  cell_queue_t *queue;
  if (direction == CELL_DIRECTION_OUT)
    queue = &circ->n_chan_cells;
  else
    queue = &TO_OR_CIRCUIT(circ)->p_chan_cells;

  if (__builtin_expect(queue->n >= max_circuit_cell_queue_size, 0)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "%s circuit has %d cells in its queue, maximum allowed is %d. Closing circuit for "
           "safety reasons.",
           direction == CELL_DIRECTION_OUT ? "Outbound" : "Inbound", queue->n,
           max_circuit_cell_queue_size);
    circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
    ++stats_n_circ_max_cell_reached;
    return nullptr;
  }
  return queue;
}

// What follows a cell's queueing: the memory check, the streams' blocking,
// the multiplexer and the scheduler.
void note_cell_queued(circuit_t *circ, channel_t *chan, cell_queue_t *queue,
                      cell_direction_t direction, streamid_t fromstream)
{
  if (__builtin_expect(cell_queues_check_size(), 0)) {
    // The memory-pressure handler may have closed this very circuit.
    if (circ->marked_for_close)
      return;
  }

  const int streams_blocked = direction == CELL_DIRECTION_OUT ? circ->streams_blocked_on_n_chan
                                                              : circ->streams_blocked_on_p_chan;
  if (streams_blocked && fromstream)
    hooks.set_streams_blocked_on_circ(circ, chan, 1, fromstream);
  else if (!streams_blocked && queue->n >= CELL_QUEUE_HIGHWATER_SIZE)
    hooks.set_streams_blocked_on_circ(circ, chan, 1, 0);

  update_side_on_cmux(circ, direction, __FILE__, __LINE__);
  if (queue->n == 1)
    log_debug(LD_GENERAL, "Made a circuit active.");
  hooks.scheduler_channel_has_waiting_cells(chan);
}

}  // namespace

void append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, cell_t *cell,
                                  cell_direction_t direction, streamid_t fromstream)
{
  if (circ->marked_for_close)
    return;
  cell_queue_t *queue = circuit_queue_with_room(circ, direction);
  if (!queue)
    return;
  prefetch_mux_entry(circ, direction);
  cell_queue_append_packed_copy(circ, queue, direction == CELL_DIRECTION_OUT, cell,
                                chan->wide_circ_ids, 1);
  note_cell_queued(circ, chan, queue, direction, fromstream);
}

void append_packed_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, packed_cell_t *cell,
                                         cell_direction_t direction)
{
  cell_queue_t *queue = circ->marked_for_close ? nullptr : circuit_queue_with_room(circ, direction);
  if (!queue) {
    packed_cell_free(cell);
    return;
  }
  prefetch_mux_entry(circ, direction);
  cell->inserted_timestamp = monotime_coarse_get_stamp();
  queue_append(queue, cell);
  note_cell_queued(circ, chan, queue, direction, 0);
}

void packed_cell_set_circid(packed_cell_t *cell, circid_t circ_id, int from_wide, int to_wide)
{
  // The command and payload follow the ID; a narrow cell ends in two zeros.
  constexpr size_t kRest = 1 + CELL_PAYLOAD_SIZE;
  if (from_wide && !to_wide) {
    memmove(cell->body + 2, cell->body + 4, kRest);
    memset(cell->body + 2 + kRest, 0, 2);
  } else if (!from_wide && to_wide) {
    memmove(cell->body + 4, cell->body + 2, kRest);
  }
  if (to_wide)
    set_uint32_be(cell->body, circ_id);
  else
    set_uint16_be(cell->body, uint16_t(circ_id));
}

void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction, const char *file,
                             int lineno)
{
  update_side_on_cmux(circ, direction, file, lineno);
}

namespace {

// The statistics of one cell leaving its queue after waiting.
void note_cell_left_queue(const or_options_t *options, circuit_t *circ, channel_t *chan,
                          const packed_cell_t *cell)
{
  const uint32_t waited = monotime_coarse_get_stamp() - cell->inserted_timestamp;
  const uint64_t msec_waiting = monotime_coarse_stamp_units_to_approx_msec(waited);
  if (options->CellStatistics && !CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    ++or_circ->processed_cells;
    or_circ->total_cell_waiting_time += msec_waiting;
  }
  if (options->TestingEnableCellStatsEvent) {
    auto *ent = static_cast<testing_cell_stats_entry_t *>(
        zub_malloc_zero(sizeof(testing_cell_stats_entry_t)));
    ent->command = cell->body[chan->wide_circ_ids ? 4 : 2];
    const uint64_t units = msec_waiting / 10;
    ent->waiting_time = unsigned(units < MAX_CELL_STATS_WAITING_TIME ? units
                                                                     : MAX_CELL_STATS_WAITING_TIME);
    ent->removed = 1;
    ent->exitward = circ->n_chan == chan;
    if (!circ->testing_cell_stats)
      circ->testing_cell_stats = smartlist_new();
    smartlist_add(circ->testing_cell_stats, ent);
  }
}

}  // namespace

int channel_flush_from_first_active_circuit(channel_t *chan, int max)
{
  zub_require(chan);
  zub_require(chan->cmux);
  circuitmux_t *cmux = chan->cmux;
  const or_options_t *options = get_options();
  // A flush moves a few hundred cells at most (the channel's clamp), far
  // within the coarse clock's resolution: their multiplexer ticks and the
  // channel's stamps share one reading.
  monotime_coarse_hold_t hold;
  int n_flushed = 0, n_written = 0;
  while (n_flushed < max) {
    destroy_cell_queue_t *destroy_queue = nullptr;
    circuit_t *circ = circuitmux_get_first_active_circuit(cmux, &destroy_queue);
    if (destroy_queue) {
      destroy_cell_t *dcell = destroy_cell_queue_pop(destroy_queue);
      zub_require(dcell);
      packed_cell_t *cell = destroy_cell_to_packed_cell(dcell, chan->wide_circ_ids);
      if (channel_write_packed_cell_unstamped(chan, cell) < 0) {
        channel_mark_for_close(chan);
        continue;
      }
      ++n_written;
      circuitmux_notify_xmit_destroy(cmux);
      ++n_flushed;
      continue;
    }
    if (!circ)
      break;

    cell_direction_t direction;
    int streams_blocked;
    cell_queue_t *queue = queue_towards(circ, chan, &direction, &streams_blocked);
    if (queue->n == 0) {
      log_warn(LD_BUG, "Found a supposedly active circuit with no cells to send. Trying to recover.");
      circuitmux_set_num_cells(cmux, circ, 0);
      if (!circ->marked_for_close)
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
      continue;
    }
    prefetch_mux_entry(circ, direction);
    packed_cell_t *cell = cell_queue_pop(queue);
    if (options->CellStatistics || options->TestingEnableCellStatsEvent)
      note_cell_left_queue(options, circ, chan, cell);
    if (queue->n == 0 && chan->dirreq_id)
      geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED, DIRREQ_CIRC_QUEUE_FLUSHED);

    if (channel_write_packed_cell_unstamped(chan, cell) < 0) {
      // The cell is gone all the same: the count follows the queue, so the
      // queue's end is not taken for a lost cell.
      circuitmux_set_num_cells(cmux, circ, unsigned(queue->n));
      channel_mark_for_close(chan);
      continue;
    }
    ++n_written;
    circuitmux_note_cell_sent(cmux, circ, unsigned(queue->n));
    ++n_flushed;
    if (queue->n == 0)
      log_debug(LD_GENERAL, "Made a circuit inactive.");
    if (streams_blocked && queue->n <= CELL_QUEUE_LOWWATER_SIZE)
      hooks.set_streams_blocked_on_circ(circ, chan, 0, 0);
  }
  if (n_written)
    channel_timestamp_xmit(chan);
  return n_flushed;
}

void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan)
{
  zub_require(circ);
  zub_require(chan);
  cell_direction_t direction;
  int streams_blocked;
  cell_queue_clear(queue_towards(circ, chan, &direction, &streams_blocked));
  if (chan->cmux && circuitmux_is_circuit_attached(chan->cmux, circ))
    update_circuit_on_cmux(circ, direction);
}

void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out)
{
  zub_require(chan);
  zub_require(chan->cmux);
  circuitmux_detach_all_circuits(chan->cmux, circuits_out);
  chan->num_n_circuits = 0;
  chan->num_p_circuits = 0;
}

// ---- Sending relay cells

namespace {

constexpr bool is_extend(uint8_t relay_command)
{
  return relay_command == RELAY_COMMAND_EXTEND || relay_command == RELAY_COMMAND_EXTEND2;
}

// The names of the commands an origin circuit sent as RELAY_EARLY, joined
// by commas; the caller frees the text.
char *relay_early_commands_text(const origin_circuit_t *origin)
{
  smartlist_t *names = smartlist_new();
  const int n = origin->relay_early_cells_sent < int(sizeof(origin->relay_early_commands))
                    ? origin->relay_early_cells_sent
                    : int(sizeof(origin->relay_early_commands));
  for (int i = 0; i < n; ++i)
    smartlist_add(names, const_cast<char *>(relay_command_to_string(origin->relay_early_commands[i])));
  char *text = smartlist_join_strings(names, ",", 0, nullptr);
  smartlist_free(names);
  return text;
}

// An origin's cell goes out as RELAY_EARLY while the budget lasts, when it
// extends the circuit or is meant for a hop past the first: relays refuse
// an EXTEND that is not early, and count how many early cells pass them.
void spend_relay_early_budget(origin_circuit_t *origin, cell_t *cell, uint8_t relay_command,
                              const crypt_path_t *cpath_layer)
{
  if (origin->remaining_relay_early_cells > 0 &&
      (is_extend(relay_command) || cpath_layer != origin->cpath)) {
    cell->command = CELL_RELAY_EARLY;
    origin->remaining_relay_early_cells = origin->remaining_relay_early_cells - 1;
    log_debug(LD_OR, "Sending a RELAY_EARLY cell; %d remaining.",
              int(origin->remaining_relay_early_cells));
    if (origin->relay_early_cells_sent < int(sizeof(origin->relay_early_commands)))
      origin->relay_early_commands[origin->relay_early_cells_sent] = relay_command;
    ++origin->relay_early_cells_sent;
  } else if (is_extend(relay_command)) {
    char *commands = relay_early_commands_text(origin);
    log_warn(LD_BUG, "Uh-oh.  We're sending a RELAY_COMMAND_EXTEND cell, but we have run out of "
             "RELAY_EARLY cells on that circuit. Commands sent before: %s", commands);
    zub_free(commands);
  }
}

// Encrypts a built cell for its hop (origin) or with this hop's layer
// (relay side) and queues it for the channel it leaves on. 0, or -1 when
// nothing was queued: the circuit is closing, or has no channel that way
// (it is then closed).
int circuit_package_relay_cell(cell_t *cell, circuit_t *circ, cell_direction_t direction,
                               crypt_path_t *layer_hint, streamid_t stream_id,
                               const char *filename, int lineno)
{
  if (circ->marked_for_close)
    return -1;
  channel_t *chan;
  if (direction == CELL_DIRECTION_OUT) {
    chan = circ->n_chan;
    if (!chan) {
      log_warn(LD_BUG, "outgoing relay cell sent from %s:%d has n_chan==NULL. Dropping. "
               "Circuit is in state %s (%d), and is %smarked for close. (%s:%d, %d)",
               filename, lineno, circuit_state_to_string(circ->state), circ->state, "not ", "",
               int(circ->marked_for_close), circ->marked_for_close_reason);
      origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
      if (origin->cpath)
        circuit_log_path(LOG_WARN, LD_BUG, origin);
      log_backtrace_impl(LOG_WARN, LD_BUG, "Dropped relay cell", zub_log);
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
      return -1;
    }
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    relay_encrypt_cell_outbound(cell, origin, layer_hint);
    origin->n_written_circ_bw = origin->n_written_circ_bw > UINT32_MAX - CELL_PAYLOAD_SIZE
                                    ? UINT32_MAX
                                    : origin->n_written_circ_bw + CELL_PAYLOAD_SIZE;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    chan = or_circ->p_chan;
    if (!chan) {
      // The previous hop is gone; the circuit only waits to be closed.
      log_warn(LD_BUG, "incoming relay cell sent from %s:%d has p_chan==NULL. Dropping.",
               filename, lineno);
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
      return -1;
    }
    relay_encrypt_cell_inbound(cell, or_circ);
  }
  ++stats_n_relay_cells_relayed;
  append_cell_to_circuit_queue(circ, chan, cell, direction, stream_id);
  return 0;
}

}  // namespace

int relay_send_cell_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                               cell_t *cell, size_t payload_len, crypt_path_t *cpath_layer,
                               const char *filename, int lineno)
{
  zub_require(circ);
  zub_require(payload_len <= RELAY_PAYLOAD_SIZE);
  const bool origin = CIRCUIT_IS_ORIGIN(circ);
  if (origin)
    zub_require(cpath_layer);
  else
    zub_require(!cpath_layer);
  if (hooks.send_recorder) {
    if (circ->marked_for_close)
      return -1;
    hooks.send_recorder(stream_id, circ, relay_command,
                  reinterpret_cast<const char *>(cell->payload + RELAY_HEADER_SIZE), payload_len,
                  cpath_layer);
    return 0;
  }

  const cell_direction_t direction = origin ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
  cell->circ_id = origin ? circ->n_circ_id : TO_OR_CIRCUIT(circ)->p_circ_id;
  cell->command = CELL_RELAY;
  relay_header_t rh = {};
  rh.command = relay_command;
  rh.stream_id = stream_id;
  rh.length = uint16_t(payload_len);
  relay_header_pack(cell->payload, &rh);
  log_debug(LD_OR, "delivering %d cell %s.", relay_command, origin ? "forward" : "backward");

  if (relay_command == RELAY_COMMAND_DROP)
    rep_hist_padding_count_write(PADDING_TYPE_DROP);
  if (relay_command == RELAY_COMMAND_END && circ->dirreq_id)
    geoip_change_dirreq_state(circ->dirreq_id, DIRREQ_TUNNELED, DIRREQ_END_CELL_SENT);

  if (origin) {
    if (circ->n_chan)
      channel_timestamp_client(circ->n_chan);
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    spend_relay_early_budget(ocirc, cell, relay_command, cpath_layer);
    circuit_sent_valid_data(ocirc, uint16_t(payload_len));
  }
  return circuit_package_relay_cell(cell, circ, direction, cpath_layer, stream_id, filename,
                                    lineno);
}

int relay_send_command_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                                  const char *payload, size_t payload_len,
                                  crypt_path_t *cpath_layer, const char *filename, int lineno)
{
  zub_require(payload_len <= RELAY_PAYLOAD_SIZE);
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  if (payload_len)
    memcpy(cell.payload + RELAY_HEADER_SIZE, payload, payload_len);
  return relay_send_cell_from_edge_(stream_id, circ, relay_command, &cell, payload_len,
                                    cpath_layer, filename, lineno);
}

namespace {

// The circuit a stream sends on, or null after closing a stream that has
// none. 0 in *result when the stream was already marked (nothing to do).
circuit_t *sending_circuit(edge_connection_t *fromconn, int *result)
{
  connection_t *base = &fromconn->base_;
  *result = -1;
  if (base->marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
             base->marked_for_close_file, int(base->marked_for_close));
    *result = 0;
    return nullptr;
  }
  circuit_t *circ = circuit_get_by_edge_conn(fromconn);
  if (!circ) {
    if (base->type == CONN_TYPE_AP) {
      log_info(LD_APP, "no circ. Closing conn.");
      connection_mark_unattached_ap(EDGE_TO_ENTRY_CONN(fromconn), END_STREAM_REASON_INTERNAL);
    } else {
      log_info(LD_EDGE, "no circ. Closing conn.");
      fromconn->edge_has_sent_end = 1;
      fromconn->end_reason = END_STREAM_REASON_INTERNAL;
      connection_mark_for_close(base);
    }
    return nullptr;
  }
  if (circ->marked_for_close)
    return nullptr;
  return circ;
}

// connection_edge_send_command for a cell whose body is in place already.
int connection_edge_send_cell(edge_connection_t *fromconn, uint8_t relay_command, cell_t *cell,
                              size_t payload_len)
{
  int result;
  circuit_t *circ = sending_circuit(fromconn, &result);
  if (!circ)
    return result;
  return relay_send_cell_from_edge_(fromconn->stream_id, circ, relay_command, cell, payload_len,
                                    fromconn->cpath_layer, __FILE__, __LINE__);
}

}  // namespace

int connection_edge_send_command(edge_connection_t *fromconn, uint8_t relay_command,
                                 const char *payload, size_t payload_len)
{
  int result;
  circuit_t *circ = sending_circuit(fromconn, &result);
  if (!circ)
    return result;
  return relay_send_command_from_edge_(fromconn->stream_id, circ, relay_command, payload,
                                       payload_len, fromconn->cpath_layer, __FILE__, __LINE__);
}

int connection_edge_package_raw_inbuf(edge_connection_t *conn, int package_partial,
                                      int *max_cells)
{
  connection_t *base = &conn->base_;
  const log_domain_mask_t domain = base->type == CONN_TYPE_AP ? LD_APP : LD_EDGE;
  if (base->marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
             base->marked_for_close_file, int(base->marked_for_close));
    return 0;
  }
  if (max_cells && *max_cells <= 0)
    return 0;
  // A client stream not open yet sends optimistically: what it sends is
  // kept, to be sent again should the stream move to another circuit.
  entry_connection_t *entry = base->type == CONN_TYPE_AP ? EDGE_TO_ENTRY_CONN(conn) : nullptr;
  const bool optimistic = entry && base->state != AP_CONN_STATE_OPEN;

  for (;;) {
    circuit_t *circ = circuit_get_by_edge_conn(conn);
    if (!circ) {
      log_info(domain, "conn has no circuit! Closing.");
      conn->end_reason = END_STREAM_REASON_CANT_ATTACH;
      return -1;
    }
    if (circuit_consider_stop_edge_reading(circ, conn->cpath_layer))
      return 0;
    if (conn->package_window <= 0) {
      log_info(domain, "called with package_window %d. Skipping.", conn->package_window);
      connection_stop_reading(base);
      return 0;
    }

    buf_t *source = base->inbuf;
    bool from_optimistic = false;
    if (entry && entry->sending_optimistic_data) {
      if (buf_datalen(entry->sending_optimistic_data)) {
        source = entry->sending_optimistic_data;
        from_optimistic = true;
      } else {
        log_warn(LD_BUG, "sending_optimistic_data was non-NULL but empty");
      }
    }
    const size_t available = source ? buf_datalen(source) : 0;
    if (available == 0)
      return 0;
    if (available < RELAY_PAYLOAD_SIZE && !package_partial)
      return 0;  // wait for a full cell

    // The body goes from the buffer straight into the cell; only what it
    // leaves over is zeroed.
    const size_t length = available < RELAY_PAYLOAD_SIZE ? available : RELAY_PAYLOAD_SIZE;
    cell_t cell;
    cell.circ_id = 0;
    cell.command = 0;
    memset(cell.payload, 0, RELAY_HEADER_SIZE);
    uint8_t *body = cell.payload + RELAY_HEADER_SIZE;
    buf_get_bytes(source, body, length);
    memset(body + length, 0, RELAY_PAYLOAD_SIZE - length);
    stats_n_data_bytes_packaged += length;
    ++stats_n_data_cells_packaged;
    if (from_optimistic && !buf_datalen(entry->sending_optimistic_data))
      buf_free(entry->sending_optimistic_data);
    log_debug(domain, "%d: Packaging %d bytes (%d waiting).", base->s, int(length),
              int(connection_get_inbuf_len(base)));
    if (optimistic && !from_optimistic) {
      if (!entry->pending_optimistic_data)
        entry->pending_optimistic_data = buf_new();
      buf_add(entry->pending_optimistic_data, body, length);
    }

    if (connection_edge_send_cell(conn, RELAY_COMMAND_DATA, &cell, length) < 0)
      return 0;  // the circuit is gone

    if (conn->cpath_layer) {
      zub_require(conn->cpath_layer->package_window > 0);
      --conn->cpath_layer->package_window;
    } else {
      zub_require(circ->package_window > 0);
      --circ->package_window;
    }
    if (--conn->package_window <= 0) {
      connection_stop_reading(base);
      log_debug(domain, "conn->package_window reached 0.");
      circuit_consider_stop_edge_reading(circ, conn->cpath_layer);
      return 0;
    }
    log_debug(domain, "conn->package_window is now %d", conn->package_window);
    if (max_cells && --*max_cells <= 0)
      return 0;
  }
}

namespace {

// Whether the stream's own window and that of its circuit (its hop's, at
// an origin) both allow another cell: a stream that may not package would
// only read what it cannot send, so it waits for its SENDME instead.
bool edge_windows_open(const circuit_t *circ, const edge_connection_t *edge)
{
  const int circ_window =
      edge->cpath_layer ? edge->cpath_layer->package_window : circ->package_window;
  return edge->package_window > 0 && circ_window > 0;
}

}  // namespace

int set_streams_blocked_on_circ(circuit_t *circ, channel_t *chan, int block,
                                streamid_t stream_id)
{
  zub_require(circ);
  edge_connection_t *streams;
  if (circ->n_chan == chan) {
    circ->streams_blocked_on_n_chan = block;
    streams = CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->p_streams : nullptr;
  } else {
    zub_require(!CIRCUIT_IS_ORIGIN(circ));
    circ->streams_blocked_on_p_chan = block;
    streams = TO_OR_CIRCUIT(circ)->n_streams;
  }
  int n = 0;
  for (edge_connection_t *edge = streams; edge; edge = edge->next_stream) {
    if (stream_id && edge->stream_id != stream_id)
      continue;
    if (edge->edge_blocked_on_circ == unsigned(block))
      continue;
    edge->edge_blocked_on_circ = block;
    ++n;
    connection_t *conn = &edge->base_;
    // Placeholders (a pending resolve) have no socket to stop.
    if (!conn->read_event)
      continue;
    if (block && connection_is_reading(conn))
      connection_stop_reading(conn);
    else if (!block && !connection_is_reading(conn) && edge_windows_open(circ, edge))
      connection_start_reading(conn);
  }
  return n;
}

int circuit_queue_streams_are_blocked(const circuit_t *circ)
{
  return CIRCUIT_IS_ORIGIN(circ) ? circ->streams_blocked_on_n_chan
                                 : circ->streams_blocked_on_p_chan;
}

int append_address_to_payload(uint8_t *payload_out, const zub_addr_t *addr)
{
  switch (zub_addr_family(addr)) {
    case AF_INET: {
      payload_out[0] = RESOLVED_TYPE_IPV4;
      payload_out[1] = 4;
      const uint32_t n = zub_addr_to_ipv4n(addr);
      memcpy(payload_out + 2, &n, 4);
      return 6;
    }
    case AF_INET6:
      payload_out[0] = RESOLVED_TYPE_IPV6;
      payload_out[1] = 16;
      memcpy(payload_out + 2, zub_addr_to_in6_addr8(addr), 16);
      return 18;
    default: return -1;
  }
}

const uint8_t *decode_address_from_payload(zub_addr_t *addr_out, const uint8_t *payload,
                                           int payload_len)
{
  if (payload_len < 2)
    return nullptr;
  const int len = payload[1];
  if (payload_len < 2 + len)
    return nullptr;
  switch (payload[0]) {
    case RESOLVED_TYPE_IPV4: {
      if (len != 4)
        return nullptr;
      uint32_t n;
      memcpy(&n, payload + 2, 4);
      zub_addr_from_ipv4n(addr_out, n);
      break;
    }
    case RESOLVED_TYPE_IPV6:
      if (len != 16)
        return nullptr;
      zub_addr_from_ipv6_bytes(addr_out, payload + 2);
      break;
    default: zub_addr_make_unspec(addr_out); break;
  }
  return payload + 2 + len;
}

int have_been_under_memory_pressure(void)
{
  return last_time_under_memory_pressure &&
         last_time_under_memory_pressure + MEMORY_PRESSURE_INTERVAL >= approx_time();
}

void dump_cell_pool_usage(int severity)
{
  int n_circs = 0;
  int n_cells = 0;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, c) {
    n_cells += c->n_chan_cells.n;
    if (!CIRCUIT_IS_ORIGIN(c))
      n_cells += TO_OR_CIRCUIT(c)->p_chan_cells.n;
    ++n_circs;
  } SMARTLIST_FOREACH_END(c);
  log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.", n_cells, n_circs,
         int(total_cells_allocated) - n_cells);
}

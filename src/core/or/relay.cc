#include "core/or/relay.h"

#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/connection_edge.h"
#include "core/or/relay_internal.h"
#include "lib/arch/bytes.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

uint64_t total_cells_allocated = 0;

} // namespace

// Cell queues have no limit to re-read until they are built.
void relay_consensus_has_changed(const networkstatus_t *) {}

packed_cell_t *packed_cell_new(void)
{
  ++total_cells_allocated;
  return static_cast<packed_cell_t *>(zub_malloc_zero(sizeof(packed_cell_t)));
}

void packed_cell_free_(packed_cell_t *cell)
{
  if (!cell)
    return;
  --total_cells_allocated;
  zub_free_(cell);
}

uint64_t get_total_cells_allocated(void)
{
  return total_cells_allocated;
}

namespace {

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

}  // namespace

void cell_queue_init(cell_queue_t *queue) { queue_init(queue); }

void cell_queue_clear(cell_queue_t *queue)
{
  while (packed_cell_t *cell = cell_queue_pop(queue))
    packed_cell_free(cell);
}

void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell) { queue_append(queue, cell); }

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

// Until circuits queue their own cells here, only the multiplexer's DESTROY
// cells leave; a circuit it names has nothing to send yet.
int channel_flush_from_first_active_circuit(channel_t *chan, int max)
{
  zub_require(chan);
  zub_require(chan->cmux);
  int n_flushed = 0;
  while (n_flushed < max) {
    destroy_cell_queue_t *queue = nullptr;
    (void)circuitmux_get_first_active_circuit(chan->cmux, &queue);
    if (!queue)
      break;
    destroy_cell_t *dcell = destroy_cell_queue_pop(queue);
    zub_require(dcell);
    packed_cell_t *cell = destroy_cell_to_packed_cell(dcell, chan->wide_circ_ids);
    if (channel_write_packed_cell(chan, cell) < 0) {
      channel_mark_for_close(chan);
      continue;
    }
    circuitmux_notify_xmit_destroy(chan->cmux);
    ++n_flushed;
  }
  return n_flushed;
}

void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction, const char *file,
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
  circuitmux_t *cmux = chan->cmux;
  if (!circuitmux_is_circuit_attached(cmux, circ)) {
    log_warn(LD_BUG, "called on non-attached circuit from %s:%d", file, lineno);
    return;
  }
  zub_require(circuitmux_attached_circuit_direction(cmux, circ) == direction);
  circuitmux_set_num_cells(cmux, circ, unsigned(queue->n));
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

relay_send_recorder_t send_recorder = nullptr;

}  // namespace

void relay_set_send_recorder_for_testing(relay_send_recorder_t recorder)
{
  send_recorder = recorder;
}

// Until cells are encrypted for their hop and queued on their circuit, a
// cell offered here is dropped, as one that cannot be sent is; its sender
// sees success.
int relay_send_command_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                                  const char *payload, size_t payload_len,
                                  crypt_path_t *cpath_layer, const char *filename, int lineno)
{
  zub_require(circ);
  zub_require(payload_len <= RELAY_PAYLOAD_SIZE);
  const bool outward = CIRCUIT_IS_ORIGIN(circ);
  if (outward)
    zub_require(cpath_layer);
  else
    zub_require(!cpath_layer);
  log_debug(LD_OR, "delivering %d cell %s.", relay_command, outward ? "forward" : "backward");
  if (circ->marked_for_close)
    return 0;
  if (send_recorder)
    send_recorder(stream_id, circ, relay_command, payload, payload_len, cpath_layer);
  log_info(LD_OR, "Relay cell %d from %s:%d dropped: cells are not sent on circuits yet.",
           relay_command, filename, lineno);
  return 0;
}

int connection_edge_send_command(edge_connection_t *fromconn, uint8_t relay_command,
                                 const char *payload, size_t payload_len)
{
  connection_t *base = &fromconn->base_;
  if (base->marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
             base->marked_for_close_file, int(base->marked_for_close));
    return 0;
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
    return -1;
  }
  if (circ->marked_for_close)
    return -1;
  return relay_send_command_from_edge_(fromconn->stream_id, circ, relay_command, payload,
                                       payload_len, fromconn->cpath_layer, __FILE__, __LINE__);
}

void connection_edge_consider_sending_sendme(edge_connection_t *conn)
{
  // An application that does not read gets no more than it has.
  if (connection_outbuf_too_full(&conn->base_))
    return;
  if (!circuit_get_by_edge_conn(conn)) {
    log_info(LD_APP, "No circuit associated with conn. Skipping.");
    return;
  }
  while (conn->deliver_window <= STREAMWINDOW_START - STREAMWINDOW_INCREMENT) {
    log_debug(LD_APP, "Outbuf %d, Queuing stream sendme.",
              int(connection_get_outbuf_len(&conn->base_)));
    conn->deliver_window += STREAMWINDOW_INCREMENT;
    if (connection_edge_send_command(conn, RELAY_COMMAND_SENDME, nullptr, 0) < 0) {
      log_warn(LD_APP, "connection_edge_send_command failed. Skipping.");
      return;
    }
  }
}

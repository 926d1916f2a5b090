// Relay cells coming in: one layer peeled (or added, towards the origin),
// then either handled here by relay command or passed on to the next hop.
#include "core/or/relay.h"

#include <cstring>

#include "core/crypto/onion.h"
#include "core/crypto/relay_crypto.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/sendme.h"
#include "core/or/socks_request.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/rephist.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

// Counts recognized cells handed to the edge handler. Answers to path-bias probes return before
// the increment and are left out.
uint64_t stats_n_relay_cells_delivered = 0;
// Rises for every DATA cell that reaches the handler, including ones then dropped for a zero or
// unknown stream ID.
uint64_t stats_n_data_cells_received = 0;
// Rises only by the body bytes written to a stream's buffer, so dropped DATA cells add nothing
// here.
uint64_t stats_n_data_bytes_received = 0;

namespace {

uint64_t n_relay_cells_processed = 0;
uint64_t n_extend_cells_seen = 0;
// Numerator of the percentage in the EXTEND warning. It counts only cells refused for not being
// RELAY_EARLY, not those refused for carrying a stream ID.
uint64_t n_extend_cells_not_early = 0;
// Last ID given to a BEGIN_DIR request. It is raised before use, so the first request gets 1.
uint64_t last_dirreq_id = 0;

// Asks for the severity on each call instead of caching it, so a change in the level applies from
// the next message on.
int pw(void)
{
  return get_protocol_warning_severity_level();
}

// Stream lines go to the client domain when a hop of ours read the cell.
log_domain_mask_t stream_domain(const crypt_path_t *layer_hint)
{
  return layer_hint ? LD_APP : LD_EDGE;
}

// Does nothing on a circuit that did not start here, which lets handlers shared by both ends call
// it without checking.
void count_delivered(circuit_t *circ, size_t len)
{
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), uint16_t(len));
}

// Whether a stream closed here on an origin circuit may still receive this
// cell; it is then counted as delivered.
bool half_closed_takes(circuit_t *circ, int (*valid)(smartlist_t *, streamid_t),
                       const relay_header_t *rh, const crypt_path_t *layer_hint, const char *what)
{
  // Only origin circuits carry a half_streams list, so at a relay a cell for a closed stream is
  // simply unknown.
  if (!CIRCUIT_IS_ORIGIN(circ))
    return false;
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  if (!valid(ocirc->half_streams, rh->stream_id))
    return false;
  circuit_read_valid_data(ocirc, rh->length);
  log_info(stream_domain(layer_hint), "%s cell on circ %u valid on half-closed stream id %d", what,
           unsigned(ocirc->global_identifier), rh->stream_id);
  return true;
}

// Which channels carry real circuits and user traffic, for link padding.
void circuit_update_channel_usage(circuit_t *circ, uint8_t command)
{
  // An origin circuit only moves its channel from full-circuit use to user traffic, and only on a
  // plain RELAY cell. A channel in any other state is left alone, and RELAY_EARLY changes nothing.
  if (CIRCUIT_IS_ORIGIN(circ)) {
    if (zub_bug_if(!circ->n_chan))
      return;
    if (circ->n_chan->channel_usage == CHANNEL_USED_FOR_FULL_CIRCS && command == CELL_RELAY)
      circ->n_chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
    return;
  }
  channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan;
  if (zub_bug_if(!p_chan))
    return;
  // What the cell would make of the channel's use; a busy channel is at
  // it already, and is spared the client check.
  channel_usage_info_t usage = p_chan->channel_usage;
  // RELAY_EARLY can only raise the use: a channel below full-circuit use becomes that, while one
  // already carrying user traffic keeps its value. A plain RELAY cell selects user traffic
  // whatever the use was.
  if (command == CELL_RELAY_EARLY && usage < CHANNEL_USED_FOR_FULL_CIRCS)
    usage = CHANNEL_USED_FOR_FULL_CIRCS;
  else if (command == CELL_RELAY)
    usage = CHANNEL_USED_FOR_USER_TRAFFIC;
  if (usage == p_chan->channel_usage)
    return;
  // A client's one-hop tunnel (a directory fetch) is not a full circuit.
  if (channel_is_client(p_chan) && !circ->n_chan)
    return;
  p_chan->channel_usage = usage;
}

// Finds the live stream a recognized cell belongs to. Null is a normal result, for instance for a
// BEGIN that is about to create its stream, or for a stream that has already closed, so each
// command handler decides what null means.
edge_connection_t *relay_lookup_conn(circuit_t *circ, const relay_header_t *rh,
                                     cell_direction_t direction, crypt_path_t *layer_hint)
{
  // Stream ID 0 means the cell concerns the circuit as a whole, so no stream may match it.
  if (!rh->stream_id)
    return nullptr;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    for (edge_connection_t *c = TO_ORIGIN_CIRCUIT(circ)->p_streams; c; c = c->next_stream) {
      // The hop must match as well as the ID: a stream belongs to one layer of the path, and a
      // cell read at another layer with the same number is not for it. Streams marked for close
      // are passed over, which leaves their late cells to the half-closed checks.
      if (c->stream_id == rh->stream_id && !c->base_.marked_for_close &&
          c->cpath_layer == layer_hint) {
        log_debug(LD_APP, "found conn for stream %d.", rh->stream_id);
        return c;
      }
    }
    return nullptr;
  }
  or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
  // For inbound cells, only rendezvous streams in this list can match; outbound cells can match
  // any live stream in it.
  for (edge_connection_t *c = or_circ->n_streams; c; c = c->next_stream) {
    if (c->stream_id == rh->stream_id && !c->base_.marked_for_close &&
        (direction == CELL_DIRECTION_OUT || connection_edge_is_rendezvous_stream(c))) {
      log_debug(LD_EDGE, "found conn for stream %d.", rh->stream_id);
      return c;
    }
  }
  // Streams still resolving are kept in a list of their own, so without this second pass a cell
  // such as an END for one of them would look like it had no stream.
  for (edge_connection_t *c = or_circ->resolving_streams; c; c = c->next_stream) {
    if (c->stream_id == rh->stream_id && !c->base_.marked_for_close) {
      log_debug(LD_EDGE, "found conn for stream %d.", rh->stream_id);
      return c;
    }
  }
  return nullptr;
}

// The DATA handler; `optimistic` for data an exit stream takes before it
// has connected.
int handle_relay_data(const cell_t *cell, const relay_header_t *rh, circuit_t *circ,
                      edge_connection_t *conn, crypt_path_t *layer_hint, bool optimistic)
{
  ++stats_n_data_cells_received;
  // At an origin each hop has its own circuit-level window, held in its layer; at a relay the
  // circuit holds a single one. The debit comes before the stream checks, so that DATA for a zero
  // or unknown stream ID is charged to the circuit too.
  int *deliver = layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
  --*deliver;
  log_debug(LD_EDGE, "circ deliver_window now %d.", *deliver);
  circuit_consider_sending_sendme(circ, layer_hint);

  if (!rh->stream_id) {
    log_fn(pw(), LD_PROTOCOL, "Relay data cell with zero stream_id. Dropping.");
    return 0;
  }
  if (!conn) {
    // The result is not needed, because the cell is dropped either way. The call is made for its
    // side effect of counting the bytes as valid when a half-closed stream could still expect
    // them.
    half_closed_takes(circ, connection_half_edge_is_valid_data, rh, layer_hint, "data");
    log_info(stream_domain(layer_hint), "data cell dropped, unknown stream (streamid %d).",
             rh->stream_id);
    return 0;
  }
  // The window is the number of DATA cells the stream may still receive. At 1, the next cell
  // brings it to 0 and is accepted; one more brings it to -1 and ends the whole circuit, not just
  // the stream.
  if (--conn->deliver_window < 0) {
    log_fn(pw(), LD_PROTOCOL, "(relay data) conn deliver_window below 0. Killing.");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  if (CIRCUIT_IS_ORIGIN(circ) && rh->length > 0)
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), rh->length);
  stats_n_data_bytes_received += rh->length;
  connection_buf_add(reinterpret_cast<const char *>(cell->payload + RELAY_HEADER_SIZE),
                     rh->length, &conn->base_);
  // A stream that has not connected yet gets no stream-level SENDME, since that could reach the
  // client ahead of the CONNECTED it is waiting for.
  if (!optimistic)
    connection_edge_consider_sending_sendme(conn);
  return 0;
}

int handle_relay_end(const cell_t *cell, const relay_header_t *rh, circuit_t *circ,
                     edge_connection_t *conn, crypt_path_t *layer_hint)
{
  // The first body byte is the reason. An END with an empty body is legal and is read as MISC, so
  // the byte after the header is not touched in that case.
  const int reason = rh->length > 0 ? cell->payload[RELAY_HEADER_SIZE] : END_STREAM_REASON_MISC;
  if (!conn) {
    if (CIRCUIT_IS_ORIGIN(circ)) {
      origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
      if (connection_half_edge_is_valid_end(ocirc->half_streams, rh->stream_id)) {
        circuit_read_valid_data(ocirc, rh->length);
        log_info(stream_domain(layer_hint), "end cell (%s) on circ %u valid on half-closed "
                 "stream id %d", stream_end_reason_to_string(reason),
                 unsigned(ocirc->global_identifier), rh->stream_id);
        return 0;
      }
    }
    log_info(stream_domain(layer_hint), "end cell (%s) dropped, unknown stream.",
             stream_end_reason_to_string(reason));
    return 0;
  }
  log_info(stream_domain(layer_hint), "%d: end cell (%s) for stream %d. Removing stream.",
           conn->base_.s, stream_end_reason_to_string(reason), conn->stream_id);
  // Exit streams come through here too, so the type is checked before the cast to an entry
  // connection.
  if (conn->base_.type == CONN_TYPE_AP) {
    entry_connection_t *entry = EDGE_TO_ENTRY_CONN(conn);
    if (entry->socks_request && !entry->socks_request->has_finished)
      log_warn(LD_BUG, "open stream hasn't sent socks answer yet? Closing.");
  }
  // The other end closed it: nothing is sent back.
  conn->edge_has_sent_end = 1;
  // A reason already recorded is kept. Otherwise the remote flag is added to the byte, so that
  // later readers can tell a reason sent by the other end from one set locally.
  if (!conn->end_reason)
    conn->end_reason = uint16_t(reason | END_STREAM_REASON_FLAG_REMOTE);
  if (!conn->base_.marked_for_close) {
    // Marks and flushes instead of closing at once, so data already queued for the application or
    // the destination can still go out.
    connection_mark_and_flush(&conn->base_);
    count_delivered(circ, rh->length);
  }
  return 0;
}

int handle_relay_extend(cell_t *cell, const relay_header_t *rh, circuit_t *circ,
                        crypt_path_t *layer_hint)
{
  // Counted before any check, so the cell being handled is always in the total and the percentage
  // below never divides by zero.
  ++n_extend_cells_seen;
  if (rh->stream_id) {
    log_fn(pw(), stream_domain(layer_hint), "'extend' cell received for non-zero stream. Dropping.");
    return 0;
  }
  // The cell's own command decides, not the relay command inside it. A plain RELAY cell gets
  // through only when the network parameter allows it.
  if (cell->command == CELL_RELAY_EARLY ||
      networkstatus_get_param(nullptr, "AllowNonearlyExtend", 0, 0, 1))
    return circuit_extend(cell, circ);
  ++n_extend_cells_not_early;
  static ratelim_t early_warning_limit = RATELIM_INIT(3600);
  // A non-null result means a message may be logged now, at most one per 3600 seconds. It is a
  // string to append to the message and is freed here. With 12 EXTEND cells seen and 3 refused,
  // the line reports 25.00%.
  if (char *m = rate_limit_log(&early_warning_limit, approx_time())) {
    log_fn(pw(), stream_domain(layer_hint),
           "EXTEND cell received, but not via RELAY_EARLY. Dropping.%s"
           "  (We have dropped %.02f%% of all EXTEND cells for this reason)",
           m, 100.0 * double(n_extend_cells_not_early) / double(n_extend_cells_seen));
    zub_free(m);
  }
  return 0;
}

int handle_relay_extended(const cell_t *cell, const relay_header_t *rh, circuit_t *circ,
                          crypt_path_t *layer_hint)
{
  // A null layer means that this end did not build the circuit, so there is no handshake of ours
  // for the reply to finish.
  if (!layer_hint) {
    log_fn(pw(), LD_PROTOCOL, "'extended' unsupported at non-origin. Dropping.");
    return 0;
  }
  log_debug(LD_CIRC, "Got an extended cell! Yay.");
  extended_cell_t extended;
  if (extended_cell_parse(&extended, rh->command, cell->payload + RELAY_HEADER_SIZE,
                          rh->length) < 0) {
    log_warn(LD_PROTOCOL, "Can't parse EXTENDED cell; killing circuit.");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  const int r = circuit_finish_handshake(ocirc, &extended.created_cell);
  // The circuit is marked here, so 0 is returned and the callers see no error. The parse failure
  // above and the onion-skin failure below mark nothing and hand a negative reason up instead.
  if (r < 0) {
    circuit_mark_for_close(circ, -r);
    return 0;
  }
  const int next = circuit_send_next_onion_skin(ocirc);
  if (next < 0) {
    log_info(LD_CIRC, "circuit_send_next_onion_skin() failed.");
    return next;
  }
  // Reached only once the handshake has finished and the next step has been started, so a reply
  // that fails either is not counted as valid data.
  circuit_read_valid_data(ocirc, rh->length);
  return 0;
}

int handle_relay_truncate(const cell_t *cell, const relay_header_t *rh, circuit_t *circ,
                          crypt_path_t *layer_hint)
{
  if (layer_hint) {
    log_fn(pw(), LD_APP, "'truncate' unsupported at origin. Dropping.");
    return 0;
  }
  // An extend was still waiting for its channel. Dropping the target and the stored CREATE cell
  // cancels it, and going back to the open state makes this relay the circuit's last hop again.
  if (circ->n_hop) {
    if (circ->n_chan)
      log_warn(LD_BUG, "n_chan and n_hop set on the same circuit!");
    extend_info_free(circ->n_hop);
    zub_free(circ->n_chan_create_cell);
    circ->n_chan_create_cell = nullptr;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
  }
  if (circ->n_chan) {
    // The reason in the request is passed on to the next hop in the DESTROY, or 0 if the body is
    // empty.
    const uint8_t reason = rh->length > 0 ? cell->payload[RELAY_HEADER_SIZE] : 0;
    circuit_synchronize_written_or_bandwidth(circ, CIRCUIT_N_CHAN);
    // Cells still queued for the next hop are thrown away before the DESTROY is sent. The ID and
    // channel are cleared last, because the steps before still use them.
    circuit_clear_cell_queue(circ, circ->n_chan);
    channel_send_destroy(circ->n_circ_id, circ->n_chan, reason);
    circuit_set_n_circid_chan(circ, 0, nullptr);
  }
  log_debug(LD_EDGE, "Processed 'truncate', replying.");
  // The answer goes out even when there was no next hop to cut. The circuit itself stays up
  // towards the origin.
  const char payload = char(END_CIRC_REASON_REQUESTED);
  relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATED, &payload, 1, nullptr);
  return 0;
}

int handle_relay_sendme(const relay_header_t *rh, circuit_t *circ, edge_connection_t *conn,
                        crypt_path_t *layer_hint)
{
  // With stream ID 0 the SENDME refills the circuit-level window, otherwise that of a single
  // stream. At circuit level the bytes count as delivered only after the cell has been accepted.
  if (!rh->stream_id) {
    const int r = sendme_process_circuit_level(layer_hint, circ);
    if (r == 0)
      count_delivered(circ, rh->length);
    return r;
  }
  if (!conn) {
    half_closed_takes(circ, connection_half_edge_is_valid_sendme, rh, layer_hint, "sendme");
    log_info(stream_domain(layer_hint), "sendme cell dropped, unknown stream (streamid %d).",
             rh->stream_id);
    return 0;
  }
  // A SENDME is plausible only if at least one increment's worth of cells has been sent since the
  // window was full. Were the start 500 and the increment 50, a window of 450 would count and 451
  // would not. The test must come before the processing below, which raises the window.
  if (conn->package_window <= STREAMWINDOW_START - STREAMWINDOW_INCREMENT)
    count_delivered(circ, rh->length);
  return sendme_process_stream_level(conn, circ);
}

}  // namespace

// Dispatches a cell meant for this hop. The length is checked first, then commands that need a
// stream ID, then streams that are not open, and last the command itself. `layer_hint` is the hop
// that sent the cell at an origin and null at a relay. Returns 0 when the cell was handled or
// dropped, or a negative END_CIRC_REASON when the circuit should be closed.
int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ, edge_connection_t *conn,
                                       crypt_path_t *layer_hint)
{
  zub_require(cell);
  zub_require(circ);
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  ++n_relay_cells_processed;
  log_debug(stream_domain(layer_hint), "Now seen %d relay cells here (command %d, stream %d).",
            int(n_relay_cells_processed), rh.command, rh.stream_id);

  // The handlers read up to rh.length bytes after the relay header without checking again, so this
  // bound is what keeps them inside the cell.
  if (rh.length > RELAY_PAYLOAD_SIZE) {
    log_fn(pw(), LD_PROTOCOL, "Relay cell length field too long. Closing circuit.");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  // DATA and SENDME are left out on purpose: SENDME uses stream ID 0 for the circuit level, and a
  // DATA cell without a stream must still reach its handler to be charged to the circuit window.
  if (rh.stream_id == 0) {
    switch (rh.command) {
      case RELAY_COMMAND_BEGIN:
      case RELAY_COMMAND_END:
      case RELAY_COMMAND_CONNECTED:
      case RELAY_COMMAND_RESOLVE:
      case RELAY_COMMAND_RESOLVED:
      case RELAY_COMMAND_BEGIN_DIR:
        log_fn(pw(), LD_PROTOCOL, "Relay command %d with zero stream_id. Dropping.", rh.command);
        return 0;
      default: break;
    }
  }
  // From here on a non-null `conn` is an open stream. The one exception let through early is DATA
  // for an exit stream that is still resolving or connecting, which is buffered until the
  // connection is up.
  if (conn && !connection_state_is_open(&conn->base_)) {
    if (rh.command == RELAY_COMMAND_DATA && conn->base_.type == CONN_TYPE_EXIT &&
        (conn->base_.state == EXIT_CONN_STATE_RESOLVING ||
         conn->base_.state == EXIT_CONN_STATE_CONNECTING))
      return handle_relay_data(cell, &rh, circ, conn, layer_hint, true);
    return connection_edge_process_relay_cell_not_open(&rh, cell, circ, conn, layer_hint);
  }

  switch (rh.command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_BEGIN_DIR:
      if (layer_hint) {
        // An origin accepts BEGIN only as an onion service on a joined rendezvous circuit.
        if (circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
          log_fn(pw(), LD_APP, "Relay begin request unsupported at AP. Dropping.");
          return 0;
        }
        // The path is a circular list, so the entry before its head is the last hop. On a joined
        // circuit that is the client, and the relays in between may not open streams.
        if (layer_hint != TO_ORIGIN_CIRCUIT(circ)->cpath->prev) {
          log_fn(pw(), LD_APP, "Relay begin request to Hidden Service from intermediary node. "
                 "Dropping.");
          return 0;
        }
      }
      if (conn) {
        log_fn(pw(), stream_domain(layer_hint), "Begin cell for known stream. Dropping.");
        return 0;
      }
      if (rh.command == RELAY_COMMAND_BEGIN_DIR && circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED &&
          !CIRCUIT_IS_ORIGIN(circ)) {
        // Lets the directory statistics follow the request down the link.
        circ->dirreq_id = ++last_dirreq_id;
        // The previous channel may be gone already, in which case only the circuit carries the ID.
        if (channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan)
          p_chan->dirreq_id = circ->dirreq_id;
      }
      return connection_exit_begin_conn(cell, circ);
    case RELAY_COMMAND_DATA:
      return handle_relay_data(cell, &rh, circ, conn, layer_hint, false);
    case RELAY_COMMAND_END:
      return handle_relay_end(cell, &rh, circ, conn, layer_hint);
    case RELAY_COMMAND_CONNECTED:
      // Unopened streams were sent elsewhere above, so this one has already connected and a second
      // CONNECTED breaks the protocol. One for a stream that has since closed is harmless and only
      // ignored.
      if (conn) {
        log_fn(pw(), LD_PROTOCOL, "'connected' unsupported while open. Closing circ.");
        return -END_CIRC_REASON_ZUBPROTOCOL;
      }
      if (half_closed_takes(circ, connection_half_edge_is_valid_connected, &rh, layer_hint,
                            "connected"))
        return 0;
      log_info(stream_domain(layer_hint), "'connected' received on circid %u for streamid %d, no "
               "conn attached anymore. Ignoring.", unsigned(circ->n_circ_id), rh.stream_id);
      return 0;
    case RELAY_COMMAND_SENDME:
      return handle_relay_sendme(&rh, circ, conn, layer_hint);
    case RELAY_COMMAND_EXTEND:
    case RELAY_COMMAND_EXTEND2:
      return handle_relay_extend(cell, &rh, circ, layer_hint);
    case RELAY_COMMAND_EXTENDED:
    case RELAY_COMMAND_EXTENDED2:
      return handle_relay_extended(cell, &rh, circ, layer_hint);
    case RELAY_COMMAND_TRUNCATE:
      return handle_relay_truncate(cell, &rh, circ, layer_hint);
    case RELAY_COMMAND_TRUNCATED:
      if (!layer_hint) {
        log_fn(pw(), LD_EDGE, "'truncated' unsupported at non-origin. Dropping.");
        return 0;
      }
      circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), rh.length);
      circuit_truncated(TO_ORIGIN_CIRCUIT(circ), rh.length > 0 ? cell->payload[RELAY_HEADER_SIZE] : 0);
      return 0;
    // Padding has no effect beyond being counted.
    case RELAY_COMMAND_DROP:
      rep_hist_padding_count_read(PADDING_TYPE_DROP);
      return 0;
    // Resolving starts only at a relay, for a new stream ID, on an ordinary relay circuit.
    // Refusals and the outcome of the resolve both return 0, so the circuit is never closed from
    // here.
    case RELAY_COMMAND_RESOLVE:
      if (layer_hint) {
        log_fn(pw(), LD_APP, "resolve request unsupported at AP; dropping.");
      } else if (conn) {
        log_fn(pw(), stream_domain(layer_hint), "resolve request for known stream; dropping.");
      } else if (circ->purpose != CIRCUIT_PURPOSE_OR) {
        log_fn(pw(), LD_EDGE, "resolve request on circ with purpose %d; dropping", circ->purpose);
      } else {
        connection_exit_begin_resolve(cell, TO_OR_CIRCUIT(circ));
      }
      return 0;
    case RELAY_COMMAND_RESOLVED:
      if (conn) {
        log_fn(pw(), stream_domain(layer_hint), "'resolved' unsupported while open. Closing circ.");
        return -END_CIRC_REASON_ZUBPROTOCOL;
      }
      if (half_closed_takes(circ, connection_half_edge_is_valid_resolved, &rh, layer_hint,
                            "resolved"))
        return 0;
      log_info(stream_domain(layer_hint), "'resolved' received, no conn attached anymore. Ignoring.");
      return 0;
    // These commands go to the onion-service code through a hook that may be unset, in which case
    // the cell is logged and dropped. Any result of the hook is ignored.
    case RELAY_COMMAND_ESTABLISH_INTRO:
    case RELAY_COMMAND_ESTABLISH_RENDEZVOUS:
    case RELAY_COMMAND_INTRODUCE1:
    case RELAY_COMMAND_INTRODUCE2:
    case RELAY_COMMAND_RENDEZVOUS1:
    case RELAY_COMMAND_RENDEZVOUS2:
    case RELAY_COMMAND_INTRO_ESTABLISHED:
    case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED:
    case RELAY_COMMAND_INTRODUCE_ACK:
      if (relay_hooks()->rend_process_relay_cell)
        relay_hooks()->rend_process_relay_cell(circ, layer_hint, rh.command, rh.length,
                                               cell->payload + RELAY_HEADER_SIZE);
      else
        log_info(LD_REND, "Onion-service cell %s dropped: no onion-service support.",
                 relay_command_to_string(rh.command));
      return 0;
    // An unknown command does not close the circuit, so a peer may send newer commands without
    // losing it.
    default:
      log_fn(pw(), LD_PROTOCOL, "Received unknown relay command %d. Perhaps the other side is "
             "using a newer version of Zub? Dropping.", rh.command);
      return 0;
  }
}

namespace {

// Where a cell not meant for this hop goes on: the channel, and the
// circuit's ID there; null when this hop is the circuit's end that way.
channel_t *next_hop_of(circuit_t *circ, cell_direction_t cell_direction, circid_t *circ_id_out)
{
  // The ID is written even when there is no next channel, and left untouched for an inbound cell
  // at the origin. Callers must go by the returned channel and not by the ID.
  if (cell_direction == CELL_DIRECTION_OUT) {
    *circ_id_out = circ->n_circ_id;
    return circ->n_chan;
  }
  if (CIRCUIT_IS_ORIGIN(circ))
    return nullptr;
  *circ_id_out = TO_OR_CIRCUIT(circ)->p_circ_id;
  return TO_OR_CIRCUIT(circ)->p_chan;
}

// The rest of a received relay cell's handling once this hop's layer is
// off (or on).
int relay_cell_after_crypt(cell_t *cell, circuit_t *circ, cell_direction_t cell_direction,
                           crypt_path_t *layer_hint, char recognized)
{
  if (recognized) {
    // On a probe circuit the cell is checked as a probe answer and never reaches the stream
    // handlers. When the check returns -1, the cell is passed on to be counted as an ordinary one.
    if (circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING) {
      // A probe's answer goes nowhere else.
      relay_hooks_t *h = relay_hooks();
      if (h->pathbias_check_probe_response && h->pathbias_check_probe_response(circ, cell) == -1 &&
          h->pathbias_count_valid_cells)
        h->pathbias_count_valid_cells(circ, cell);
      return 0;
    }
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    edge_connection_t *conn = relay_lookup_conn(circ, &rh, cell_direction, layer_hint);
    ++stats_n_relay_cells_delivered;
    if (cell_direction == CELL_DIRECTION_OUT) {
      log_debug(LD_OR, "Sending away from origin.");
      // The null layer tells the handlers that they run at a relay and not at the circuit's
      // origin.
      const int r = connection_edge_process_relay_cell(cell, circ, conn, nullptr);
      if (r < 0)
        log_fn(pw(), LD_PROTOCOL, "connection_edge_process_relay_cell (away from origin) failed.");
      return r < 0 ? r : 0;
    }
    log_debug(LD_OR, "Sending to origin.");
    const int r = connection_edge_process_relay_cell(cell, circ, conn, layer_hint);
    // A peer's protocol violation is kept out of this warning, which is for the other failures.
    if (r < 0 && r != -END_CIRC_REASON_ZUBPROTOCOL)
      log_warn(LD_OR, "connection_edge_process_relay_cell (at origin) failed.");
    return r < 0 ? r : 0;
  }

  circid_t next_id = 0;
  if (channel_t *chan = next_hop_of(circ, cell_direction, &next_id)) {
    log_debug(LD_OR, "Passing on unrecognized cell.");
    ++stats_n_relay_cells_relayed;
    // Circuit IDs are local to one link, so the cell must take the next link's ID before it is
    // queued.
    cell->circ_id = next_id;
    if (!circ->marked_for_close)
      append_cell_to_circuit_queue(circ, chan, cell, cell_direction, 0);
    return 0;
  }
  // No layer of the path recognized the cell, and an origin has nowhere to pass it. An ordinary
  // circuit survives this, but a probe circuit is marked as failed in use and closed.
  if (cell_direction == CELL_DIRECTION_IN && CIRCUIT_IS_ORIGIN(circ)) {
    log_fn(pw(), LD_OR, "Dropping unrecognized inbound cell on origin circuit.");
    if (circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING) {
      TO_ORIGIN_CIRCUIT(circ)->path_state = PATH_STATE_USE_FAILED;
      return -END_CIRC_REASON_ZUBPROTOCOL;
    }
    return 0;
  }
  or_circuit_t *or_circ = CIRCUIT_IS_ORIGIN(circ) ? nullptr : TO_OR_CIRCUIT(circ);
  // The circuit ends here and the cell was not for this hop. That is an error unless the circuit
  // is joined to another and the cell is moving away from its origin.
  if (!or_circ || !or_circ->rend_splice || cell_direction != CELL_DIRECTION_OUT) {
    log_fn(pw(), LD_PROTOCOL, "Didn't recognize cell, but circ stops here! Closing circ.");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  // A rendezvous point joins two circuits: what one's origin sends goes
  // towards the other's.
  or_circuit_t *splice = or_circ->rend_splice;
  zub_require(circ->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
  zub_require(splice->base_.purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
  // Take circuits A and B joined here. A cell from A's origin has had A's layer removed above; it
  // now enters B as an inbound cell, gains B's layer and leaves on B's previous channel. As the
  // branch needs an outward cell, the second pass cannot splice again, so the recursion is one
  // level deep.
  cell->circ_id = splice->p_circ_id;
  // The cell may have come in as RELAY_EARLY, which is meant only for cells moving away from an
  // origin. On B it travels towards one, so it must become a plain RELAY cell.
  cell->command = CELL_RELAY;
  const int r = circuit_receive_relay_cell(cell, &splice->base_, CELL_DIRECTION_IN);
  if (r < 0) {
    log_warn(LD_REND, "Error relaying cell across rendezvous; closing circuits");
    // Marks the circuit the cell came from. The reasons are negative as return values and positive
    // when a circuit is marked, hence the sign change.
    circuit_mark_for_close(circ, -r);
    return r;
  }
  return 0;
}

}  // namespace

// Entry point for a cell in host form. The cell stays the caller's, but it is changed in place:
// its payload is decrypted or encrypted, and its circuit ID and command may be rewritten on the
// way.
int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, cell_direction_t cell_direction)
{
  zub_require(cell);
  zub_require(circ);
  zub_require(cell_direction == CELL_DIRECTION_OUT || cell_direction == CELL_DIRECTION_IN);
  // A circuit about to close takes no more cells; this is not reported as an error.
  if (circ->marked_for_close)
    return 0;

  crypt_path_t *layer_hint = nullptr;
  char recognized = 0;
  if (relay_decrypt_cell(circ, cell, cell_direction, &layer_hint, &recognized) < 0) {
    log_fn(pw(), LD_PROTOCOL, "relay crypt failed. Dropping connection.");
    return -END_CIRC_REASON_INTERNAL;
  }
  circuit_update_channel_usage(circ, cell->command);
  return relay_cell_after_crypt(cell, circ, cell_direction, layer_hint, recognized);
}

// Does the same for a cell still in wire form, which spares a cell that is only passing through
// from being unpacked and packed again. It takes over the packed cell: every path either frees it
// or hands it to a queue, so the caller must not use it afterwards.
int circuit_receive_packed_relay_cell(packed_cell_t *cell, int wide_circ_ids, circuit_t *circ,
                                      cell_direction_t cell_direction)
{
  zub_require(cell);
  zub_require(circ);
  zub_require(cell_direction == CELL_DIRECTION_OUT || cell_direction == CELL_DIRECTION_IN);
  if (circ->marked_for_close) {
    packed_cell_free(cell);
    return 0;
  }

  // The header is a circuit ID of 4 or 2 bytes and one command byte, so the payload starts at
  // offset 5 or 3 and the command sits just before it, at offset 4 or 2.
  const size_t header_len = wide_circ_ids ? 5 : 3;
  crypt_path_t *layer_hint = nullptr;
  char recognized = 0;
  if (relay_decrypt_payload(circ, cell->body + header_len, cell_direction, &layer_hint,
                            &recognized) < 0) {
    packed_cell_free(cell);
    log_fn(pw(), LD_PROTOCOL, "relay crypt failed. Dropping connection.");
    return -END_CIRC_REASON_INTERNAL;
  }
  circuit_update_channel_usage(circ, cell->body[header_len - 1]);

  circid_t next_id = 0;
  // A recognized cell is for this hop, so the next hop is not even looked up and the null channel
  // leads to the host-form path below.
  channel_t *chan = recognized ? nullptr : next_hop_of(circ, cell_direction, &next_id);
  if (chan) {
    log_debug(LD_OR, "Passing on unrecognized cell.");
    ++stats_n_relay_cells_relayed;
    // The two links may use different ID widths, so both are passed along with the new ID.
    packed_cell_set_circid(cell, next_id, wide_circ_ids, chan->wide_circ_ids);
    // The cell now belongs to the queue and must not be freed here.
    append_packed_cell_to_circuit_queue(circ, chan, cell, cell_direction);
    return 0;
  }
  // Read here, or at the circuit's end: handled in host form.
  cell_t host;
  // The unpacked copy lives on the stack, so the packed cell can be freed before the handling
  // starts.
  cell_unpack(&host, cell->body, wide_circ_ids);
  packed_cell_free(cell);
  // The layer has been dealt with and the channel use updated, so this joins the shared path after
  // both steps; going through circuit_receive_relay_cell would apply the crypto twice. For an
  // unrecognized cell the next hop is looked up again, is null again, and the end-of-circuit cases
  // follow.
  return relay_cell_after_crypt(&host, circ, cell_direction, layer_hint, recognized);
}

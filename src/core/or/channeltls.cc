// The TLS channel: creation in both directions, the one listener that
// queues incoming channels, the operation table over an OR connection, and
// the front doors through which the connection's cells reach the channel.

#include "core/or/channeltls.h"

#include <cstring>
#include <string>

#include <bsd/string.h>

#include "core/mainloop/connection.h"
#include "core/or/channeltls_auth_internal.h"
#include "core/or/channelpadding.h"
#include "core/or/channeltls_internal.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/connection_or.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// The single listener, or null when there is none. channel_tls_start_listener sets it and the
// listener's close method clears it. The registry holds the same listener, so getting rid of it
// takes more than resetting this pointer.
channel_listener_t *channel_tls_listener = nullptr;

uint64_t stats_n_padding_cells_processed_ = 0;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}
void *ptr(const void *p)
{
  return const_cast<void *>(p);
}

channel_tls_t *tls_chan(channel_t *chan)
{
  zub_require(chan);
  return channel_tls_from_base(chan);
}
const channel_tls_t *tls_chan(const channel_t *chan)
{
  return tls_chan(const_cast<channel_t *>(chan));
}

bool is_local(const zub_addr_t *addr)
{
  // Only an IPv4 address can count as local here. One of another family is reported as not local
  // before the conversion to IPv4 is tried.
  return zub_addr_family(addr) == AF_INET && channel_hooks()->is_local_addr(zub_addr_to_ipv4h(addr));
}

// The channel's connection, or null after an info line naming the
// operation that found none.
or_connection_t *conn_or_note(channel_t *chan, const char *op)
{
  channel_tls_t *tlschan = tls_chan(chan);
  if (!tlschan->conn)
    log_info(LD_CHANNEL, "something called %s on a tlschan (%p with ID %lu but no conn", op,
             ptr(tlschan), gid(chan));
  return tlschan->conn;
}

// ---- Operation methods

void channel_tls_free_method(channel_t *chan)
{
  channel_tls_t *tlschan = tls_chan(chan);
  // Cuts the link in both directions, so that neither object is left with a pointer to the other.
  // The connection itself is not closed or freed here.
  if (tlschan->conn) {
    tlschan->conn->chan = nullptr;
    tlschan->conn = nullptr;
  }
}

void channel_tls_close_method(channel_t *chan)
{
  channel_tls_t *tlschan = tls_chan(chan);
  // With a connection, the close is handed to it and the channel's state is not changed here.
  // Without one, no lower layer is left to finish the close, so the channel goes to the error
  // state at once.
  if (tlschan->conn) {
    connection_or_close_normally(tlschan->conn, 1);
    return;
  }
  log_info(LD_CHANNEL, "Tried to close channel_tls_t %p with NULL conn", ptr(tlschan));
  channel_change_state(chan, CHANNEL_STATE_ERROR);
}

const char *channel_tls_describe_transport_method(channel_t *chan)
{
  static std::string buf;
  channel_tls_t *tlschan = tls_chan(chan);
  if (tlschan->conn)
    buf = "TLS channel (connection " + std::to_string(tlschan->conn->base_.global_identifier) +
          ")";
  else
    buf = "TLS channel (no connection)";
  return buf.c_str();
}

double channel_tls_get_overhead_estimate_method(channel_t *chan)
{
  channel_tls_t *tlschan = tls_chan(chan);
  zub_require(tlschan->conn);
  const uint64_t b = tlschan->conn->bytes_xmitted, t = tlschan->conn->bytes_xmitted_by_tls;
  double overhead = 1.0;
  // The ratio of bytes_xmitted_by_tls to bytes_xmitted, kept between 1.0 and 2.0: 1030 over 1000
  // gives 1.03, and 5000 over 1000 is cut to 2.0. When nothing was sent yet, or the TLS count is
  // the smaller one, 1.0 stands, which also avoids a division by zero.
  if (b != 0 && t >= b) {
    overhead = double(t) / double(b);
    if (overhead > 2.0)
      overhead = 2.0;
  }
  log_debug(LD_CHANNEL, "Estimated overhead ratio for TLS chan %lu is %f", gid(chan), overhead);
  return overhead;
}

int channel_tls_get_remote_addr_method(const channel_t *chan, zub_addr_t *addr_out)
{
  zub_require(addr_out);
  const channel_tls_t *tlschan = tls_chan(chan);
  if (!tlschan->conn) {
    zub_addr_make_unspec(addr_out);
    return 0;
  }
  zub_addr_copy(addr_out, &tlschan->conn->real_addr);
  return 1;
}

int channel_tls_get_transport_name_method(channel_t *chan, char **transport_out)
{
  zub_require(transport_out);
  channel_tls_t *tlschan = tls_chan(chan);
  zub_require(tlschan->conn);
  // With no transport name the result is -1 and the output is left untouched. On success the
  // caller owns the copy and has to free it.
  if (!tlschan->conn->ext_or_transport)
    return -1;
  *transport_out = zub_strdup(tlschan->conn->ext_or_transport);
  return 0;
}

const char *channel_tls_get_remote_descr_method(channel_t *chan, int flags)
{
  constexpr size_t MAX_DESCR_LEN = 32;
  // Shared by all channels and overwritten by later calls, so a caller that needs two descriptions
  // must copy the first. Text beyond 32 characters is cut.
  static char buf[MAX_DESCR_LEN + 1];
  channel_tls_t *tlschan = tls_chan(chan);
  or_connection_t *conn = tlschan->conn;
  if (!conn) {
    strlcpy(buf, "(No connection)", sizeof(buf));
    return buf;
  }
  const connection_t *base = &conn->base_;
  const char *address = base->address ? base->address : "";
  char real[ZUB_ADDR_BUF_LEN];
  // The flags choose between the recorded address string and the real address, and whether the
  // port is added. The port comes from the connection's base in both cases. For port 9001, flags
  // of 0 give the recorded address followed by ":9001", and the address-only flag leaves that off.
  switch (flags) {
    case 0: zub_snprintf(buf, sizeof(buf), "%s:%u", address, unsigned(base->port)); break;
    case REMOTE_DESCR_ACTUAL:
      zub_addr_to_str(real, &conn->real_addr, sizeof(real), 0);
      zub_snprintf(buf, sizeof(buf), "%s:%u", real, unsigned(base->port));
      break;
    case REMOTE_DESCR_ADDR_ONLY: strlcpy(buf, address, sizeof(buf)); break;
    case REMOTE_DESCR_ACTUAL | REMOTE_DESCR_ADDR_ONLY:
      zub_addr_to_str(real, &conn->real_addr, sizeof(real), 0);
      strlcpy(buf, real, sizeof(buf));
      break;
    default: zub_unreachable_once(); return nullptr;
  }
  return buf;
}

int channel_tls_has_queued_writes_method(channel_t *chan)
{
  or_connection_t *conn = conn_or_note(chan, "has_queued_writes");
  if (!conn)
    return 0;
  // Looks at bytes in the connection's output buffer. Cells still waiting in the multiplexer are
  // not seen, so the padding code asks about both.
  return connection_get_outbuf_len(&conn->base_) > 0;
}

int channel_tls_is_canonical_method(channel_t *chan, int req)
{
  channel_tls_t *tlschan = tls_chan(chan);
  if (!tlschan->conn)
    return 0;
  switch (req) {
    case 0: return tlschan->conn->is_canonical;
    // Reliable once a link protocol that proves addresses was agreed.
    case 1: return tlschan->conn->link_proto > 1;
    default: zub_unreachable_once(); return 0;
  }
}

int channel_tls_matches_extend_info_method(channel_t *chan, extend_info_t *extend_info)
{
  zub_require(extend_info);
  or_connection_t *conn = conn_or_note(chan, "matches_extend_info");
  if (!conn)
    return 0;
  const connection_t *base = &conn->base_;
  // Address and port of the connection's base must both match. channel_tls_matches_target_method
  // compares real_addr and ignores the port, so the two can disagree about the same peer.
  return zub_addr_compare(&base->addr, &extend_info->addr, CMP_EXACT) == 0 &&
         base->port == extend_info->port;
}

int channel_tls_matches_target_method(channel_t *chan, const zub_addr_t *target)
{
  zub_require(target);
  or_connection_t *conn = conn_or_note(chan, "matches_target");
  if (!conn)
    return 0;
  return zub_addr_compare(&conn->real_addr, target, CMP_EXACT) == 0;
}

size_t channel_tls_num_bytes_queued_method(channel_t *chan)
{
  channel_tls_t *tlschan = tls_chan(chan);
  zub_require(tlschan->conn);
  return connection_get_outbuf_len(&tlschan->conn->base_);
}

int channel_tls_num_cells_writeable_method(channel_t *chan)
{
  channel_tls_t *tlschan = tls_chan(chan);
  zub_require(tlschan->conn);
  return connection_or_num_cells_writeable(tlschan->conn);
}

int channel_tls_write_cell_method(channel_t *chan, cell_t *cell)
{
  zub_require(cell);
  or_connection_t *conn = conn_or_note(chan, "write_cell");
  if (!conn)
    return 0;
  // The result 1 means the cell was handed to the connection's output, not that it reached the
  // peer. The padding code tests for exactly 1.
  connection_or_write_cell_to_buf(cell, conn);
  return 1;
}

// Reports 0 for success and -1 for failure, while the other two write methods use 1 and 0. Callers
// cannot treat the three alike.
int channel_tls_write_packed_cell_method(channel_t *chan, packed_cell_t *packed_cell)
{
  zub_require(packed_cell);
  or_connection_t *conn = conn_or_note(chan, "write_packed_cell");
  if (!conn)
    return -1;
  connection_or_write_packed_cell_to_buf(packed_cell, get_cell_network_size(chan->wide_circ_ids),
                                         conn);
  return 0;
}

int channel_tls_write_var_cell_method(channel_t *chan, var_cell_t *var_cell)
{
  zub_require(var_cell);
  or_connection_t *conn = conn_or_note(chan, "write_var_cell");
  if (!conn)
    return 0;
  connection_or_write_var_cell_to_buf(var_cell, conn);
  return 1;
}

// ---- Creation

void channel_tls_common_init(channel_tls_t *tlschan)
{
  // Shared by both directions of creation and run before a connection is attached. channel_init
  // comes first, and the TLS state and operations are laid over it.
  channel_t *chan = &tlschan->base_;
  channel_init(chan);
  chan->magic = TLS_CHAN_MAGIC;
  chan->state = CHANNEL_STATE_OPENING;
  // Callers must know which of these operations need a connection: the overhead estimate,
  // transport name, queued bytes and writeable cells require one, while the others have an answer
  // without it.
  chan->close = channel_tls_close_method;
  chan->describe_transport = channel_tls_describe_transport_method;
  chan->free_fn = channel_tls_free_method;
  chan->get_overhead_estimate = channel_tls_get_overhead_estimate_method;
  chan->get_remote_addr = channel_tls_get_remote_addr_method;
  chan->get_remote_descr = channel_tls_get_remote_descr_method;
  chan->get_transport_name = channel_tls_get_transport_name_method;
  chan->has_queued_writes = channel_tls_has_queued_writes_method;
  chan->is_canonical = channel_tls_is_canonical_method;
  chan->matches_extend_info = channel_tls_matches_extend_info_method;
  chan->matches_target = channel_tls_matches_target_method;
  chan->num_bytes_queued = channel_tls_num_bytes_queued_method;
  chan->num_cells_writeable = channel_tls_num_cells_writeable_method;
  chan->write_cell = channel_tls_write_cell_method;
  chan->write_packed_cell = channel_tls_write_packed_cell_method;
  chan->write_var_cell = channel_tls_write_var_cell_method;
  // Belongs to the channel from here on; the failure path of channel_tls_connect has to free it by
  // hand.
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
}

// ---- The listener

void channel_tls_listener_close_method(channel_listener_t *listener)
{
  zub_require(listener);
  // Cleared first, so that channel_tls_get_listener no longer gives out a closing listener and a
  // later start creates a new one. channel_tls_free_all checks for this as well.
  if (listener == channel_tls_listener)
    channel_tls_listener = nullptr;
  // A listening listener goes through closing to closed; one in another state skips this first
  // step.
  if (listener->state == CHANNEL_LISTENER_STATE_LISTENING)
    channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSING);
  if (listener->incoming_list) {
    // Channels still in the queue have not reached a callback, so nobody else will close them when
    // the list goes.
    for (channel_t *ichan : smartlist_range<channel_t>(listener->incoming_list))
      channel_mark_for_close(ichan);
    smartlist_free(listener->incoming_list);
  }
  if (listener->state != CHANNEL_LISTENER_STATE_CLOSED &&
      listener->state != CHANNEL_LISTENER_STATE_ERROR)
    channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSED);
}

const char *channel_tls_listener_describe_transport_method(channel_listener_t *)
{
  return "TLS channel (listening)";
}

}  // namespace

uint64_t stats_n_padding_cells_processed(void)
{
  return stats_n_padding_cells_processed_;
}

channel_t *channel_tls_connect(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                               const ed25519_public_key_t *ed_id)
{
  auto *tlschan = zub_new_zero<channel_tls_t>();
  channel_t *chan = &tlschan->base_;
  channel_tls_common_init(tlschan);
  log_debug(LD_CHANNEL, "In channel_tls_connect() for channel %p (global id %lu)", ptr(tlschan),
            gid(chan));
  if (is_local(addr)) {
    log_debug(LD_CHANNEL, "Marking new outgoing channel %lu at %p as local", gid(chan),
              ptr(chan));
    channel_mark_local(chan);
  } else {
    log_debug(LD_CHANNEL, "Marking new outgoing channel %lu at %p as remote", gid(chan),
              ptr(chan));
    channel_mark_remote(chan);
  }
  channel_mark_outgoing(chan);
  // The channel is built and marked first, because the connection is given the channel it will
  // serve and may act on it during this call.
  tlschan->conn = connection_or_connect(addr, port, id_digest, ed_id, tlschan);
  if (!tlschan->conn) {
    // Never registered: nobody else knows of it.
    chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    chan->state = CHANNEL_STATE_ERROR;
    circuitmux_free(chan->cmux);
    zub_free(tlschan);
    return nullptr;
  }
  log_debug(LD_CHANNEL, "Got orconn %p for channel with global id %lu", ptr(tlschan->conn),
            gid(chan));
  // Registered once a connection exists, so a failed attempt does not show up in the registry.
  channel_register(chan);
  return chan;
}

channel_t *channel_tls_handle_incoming(or_connection_t *orconn)
{
  zub_require(orconn);
  // A connection serves one channel. A second one would leave the first with a connection that no
  // longer points back to it.
  zub_require(!orconn->chan);
  auto *tlschan = zub_new_zero<channel_tls_t>();
  channel_t *chan = &tlschan->base_;
  channel_tls_common_init(tlschan);
  tlschan->conn = orconn;
  orconn->chan = tlschan;
  if (is_local(&orconn->base_.addr)) {
    log_debug(LD_CHANNEL, "Marking new incoming channel %lu at %p as local", gid(chan),
              ptr(chan));
    channel_mark_local(chan);
  } else {
    log_debug(LD_CHANNEL, "Marking new incoming channel %lu at %p as remote", gid(chan),
              ptr(chan));
    channel_mark_remote(chan);
  }
  channel_mark_incoming(chan);
  channel_register(chan);
  // The new channel is registered but not queued: handing it to the listener is left to the
  // caller.
  return chan;
}

channel_listener_t *channel_tls_get_listener(void)
{
  return channel_tls_listener;
}

channel_listener_t *channel_tls_start_listener(void)
{
  if (channel_tls_listener)
    return channel_tls_listener;
  auto *listener = zub_new_zero<channel_listener_t>();
  channel_init_listener(listener);
  // Set directly, since the listener is new and not yet registered. No callback is installed here,
  // so incoming channels wait in the queue until one is set.
  listener->state = CHANNEL_LISTENER_STATE_LISTENING;
  listener->close = channel_tls_listener_close_method;
  listener->describe_transport = channel_tls_listener_describe_transport_method;
  channel_tls_listener = listener;
  log_debug(LD_CHANNEL, "Starting TLS channel listener %p with global id %lu", ptr(listener),
            static_cast<unsigned long>(listener->global_identifier));
  channel_listener_register(listener);
  return listener;
}

void channel_tls_free_all(void)
{
  log_debug(LD_CHANNEL, "Shutting down TLS channels...");
  if (channel_tls_listener) {
    // Kept in a local, because closing clears the global before the listener is freed.
    channel_listener_t *old = channel_tls_listener;
    log_debug(LD_CHANNEL, "Closing channel_tls_listener with ID %lu at %p.",
              static_cast<unsigned long>(old->global_identifier), ptr(old));
    // The order matters: a listener must be out of the registry and finished before it may be
    // released. Marking it for close leads to the close method, which brings it to closed and
    // clears the global; the check below confirms the latter.
    channel_listener_unregister(old);
    channel_listener_mark_for_close(old);
    zub_require(!channel_tls_listener);
    channel_listener_free(old);
  }
  log_debug(LD_CHANNEL, "Done shutting down TLS channels");
}

void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan, or_connection_t *conn,
                                               uint8_t, uint8_t state)
{
  zub_require(chan);
  zub_require(conn);
  zub_require(conn->chan == chan);
  zub_require(chan->conn == conn);
  channel_t *base = &chan->base_;
  zub_require(CHANNEL_IS_OPENING(base) || CHANNEL_IS_OPEN(base) || CHANNEL_IS_MAINT(base) ||
              CHANNEL_IS_CLOSING(base));
  if (state == OR_CONN_STATE_OPEN) {
    channel_change_state_open(base);
    if (connection_or_num_cells_writeable(conn) > 0)
      scheduler_channel_wants_writes(base);
  } else if (CHANNEL_IS_OPEN(base)) {
    // A link that leaves the open state puts an open channel into maintenance. Channels still
    // opening or already closing keep their state.
    channel_change_state(base, CHANNEL_STATE_MAINT);
  }
}

void channel_tls_update_marks(or_connection_t *conn)
{
  zub_require(conn);
  zub_require(conn->chan);
  channel_t *chan = &conn->chan->base_;
  const bool local = is_local(&conn->base_.addr);
  if (local && !channel_is_local(chan)) {
    log_debug(LD_CHANNEL, "Marking channel %lu at %p as local", gid(chan), ptr(chan));
    channel_mark_local(chan);
  } else if (!local && channel_is_local(chan)) {
    log_debug(LD_CHANNEL, "Marking channel %lu at %p as remote", gid(chan), ptr(chan));
    channel_mark_remote(chan);
  }
}

// ---- The front doors

namespace {

// What every fixed-size cell read on an open link counts; the connectivity
// note only once while `*connectivity_noted` stays set, when one is given.
void note_cell_read(channel_t *base, bool *connectivity_noted = nullptr)
{
  // Without a flag the note is made for each cell. With one, the first cell makes it and sets the
  // flag, so ten cells sharing a flag run the hook once.
  if (!connectivity_noted || !*connectivity_noted) {
    connection_or_hooks()->note_internet_connectivity();
    if (connectivity_noted)
      *connectivity_noted = true;
  }
  rep_hist_padding_count_read(PADDING_TYPE_TOTAL);
  if (base->currently_padding)
    rep_hist_padding_count_read(PADDING_TYPE_ENABLED_TOTAL);
}

}  // namespace

void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn)
{
  zub_require(cell);
  zub_require(conn);
  channel_tls_t *chan = conn->chan;
  if (!chan) {
    log_warn(LD_CHANNEL, "Got a cell_t on an OR connection with no channel");
    return;
  }
  if (conn->base_.marked_for_close)
    return;
  channel_t *base = &chan->base_;
  // Before the link is open, fixed-size cells other than VERSIONS and NETINFO are a protocol
  // breach and end the connection. An unknown command on an open link is merely dropped.
  if (conn->base_.state != OR_CONN_STATE_OPEN && cell->command != CELL_VERSIONS &&
      cell->command != CELL_NETINFO) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received unexpected cell command %d in chan state %s / conn state %s; closing the "
           "connection.",
           int(cell->command), channel_state_to_string(base->state),
           conn_state_to_string(CONN_TYPE_OR, conn->base_.state));
    connection_or_close_for_error(conn, 0);
    return;
  }
  // Recorded before the cell is handled, so the handshake record already contains it when a
  // handler runs.
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3)
    or_handshake_state_record_cell(conn, conn->handshake_state, cell, 1);
  note_cell_read(base);

  switch (cell->command) {
    case CELL_PADDING:
      rep_hist_padding_count_read(PADDING_TYPE_CELL);
      if (base->currently_padding)
        rep_hist_padding_count_read(PADDING_TYPE_ENABLED_CELL);
      ++stats_n_padding_cells_processed_;
      break;
    case CELL_VERSIONS:
      // Only a link-protocol-1 peer can send it in this form: its mistake,
      // not ours.
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "Received a fixed-length VERSIONS cell on a connection with link protocol %d; "
             "dropping.",
             int(conn->link_proto));
      break;
    case CELL_NETINFO: channel_tls_process_netinfo_cell(cell, chan); break;
    case CELL_PADDING_NEGOTIATE: channel_tls_process_padding_negotiate_cell(cell, chan); break;
    // Circuit cells mean nothing to the link itself, so they go on to the transport-independent
    // channel code. The link-control cells above are dealt with in the TLS layer.
    case CELL_CREATE:
    case CELL_CREATE_FAST:
    case CELL_CREATED:
    case CELL_CREATED_FAST:
    case CELL_RELAY:
    case CELL_RELAY_EARLY:
    case CELL_DESTROY:
    case CELL_CREATE2:
    case CELL_CREATED2: channel_process_cell(base, cell); break;
    default:
      log_fn(LOG_INFO, LD_PROTOCOL,
             "Cell of unknown type (%d) received in channeltls.c.  Dropping.",
             int(cell->command));
      break;
  }
}

void channel_tls_handle_packed_relay_cell(packed_cell_t *cell, or_connection_t *conn,
                                          bool &connectivity_noted)
{
  zub_require(cell);
  zub_require(conn);
  channel_tls_t *chan = conn->chan;
  // The short path needs a channel on an open, unmarked connection. Anything else takes the
  // ordinary route, which keeps the refusals and their log lines in one place.
  if (!chan || conn->base_.marked_for_close || conn->base_.state != OR_CONN_STATE_OPEN) {
    // Refused or recorded as any cell would be.
    if (chan)
      channel_timestamp_active(&chan->base_);
    // Unpacked into a local cell, so the packed one can be freed before the handler runs. The
    // caller must not use the packed cell after this call.
    cell_t host;
    cell_unpack(&host, cell->body, conn->wide_circ_ids);
    packed_cell_free(cell);
    channel_tls_handle_cell(&host, conn);
    return;
  }
  // The channel stamps the cell's receipt.
  note_cell_read(&chan->base_, &connectivity_noted);
  channel_process_packed_relay_cell(&chan->base_, cell);
}

void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn)
{
  zub_require(var_cell);
  zub_require(conn);
  channel_tls_t *chan = conn->chan;
  if (!chan) {
    log_warn(LD_CHANNEL, "Got a var_cell_t on an OR connection with no channel");
    return;
  }
  if (conn->base_.marked_for_close)
    return;
  channel_t *base = &chan->base_;
  // Handling has two steps: this state decides whether the cell is admitted, then the command
  // picks the handler. The state is read once, so the log lines name the one the cell arrived in.
  const int state = conn->base_.state;
  // Closing the connection does not leave the function, so each use has to return after it.
  const auto close_unexpected = [&] {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received a cell with command %d in unexpected orconn state \"%s\" [%d], channel "
           "state \"%s\" [%d]; closing the connection.",
           int(var_cell->command), conn_state_to_string(CONN_TYPE_OR, uint8_t(state)), state,
           channel_state_to_string(base->state), int(base->state));
    connection_or_close_for_error(conn, 0);
  };
  switch (state) {
    case OR_CONN_STATE_TLS_HANDSHAKING:
      // Cells are not read before the TLS handshake is done.
      zub_unreachable_once();
      [[fallthrough]];
    case OR_CONN_STATE_TLS_SERVER_RENEGOTIATING:
      if (var_cell->command != CELL_VERSIONS && var_cell->command != CELL_VPADDING &&
          var_cell->command != CELL_AUTHORIZE) {
        close_unexpected();
        return;
      }
      // Moves the connection into the V3 handshake, after which the cell is handled below like the
      // rest. A negative result ends the handling here.
      if (enter_v3_handshake_with_cell(var_cell, chan) < 0)
        return;
      break;
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
      if (var_cell->command != CELL_VERSIONS) {
        close_unexpected();
        return;
      }
      break;
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
      // AUTHENTICATE carries a proof over the handshake that came before it, so it cannot be part
      // of the record it is checked against. Other cells are recorded before they are handled.
      if (var_cell->command != CELL_AUTHENTICATE)
        or_handshake_state_record_var_cell(conn, conn->handshake_state, var_cell, 1);
      break;
    case OR_CONN_STATE_OPEN:
      // On an open link, variable-length cells need link protocol 3 or later. A breach is ignored
      // here, while an unexpected command in the earlier handshake states closes the connection.
      if (conn->link_proto < 3) {
        log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
               "Received a variable-length cell with command %d in orconn state %s [%d], "
               "channel state %s [%d] with link protocol %d; ignoring it.",
               int(var_cell->command), conn_state_to_string(CONN_TYPE_OR, uint8_t(state)), state,
               channel_state_to_string(base->state), int(base->state), int(conn->link_proto));
        return;
      }
      break;
    default:
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "Received var-length cell with command %d in unexpected orconn state \"%s\" [%d], "
             "channel state \"%s\" [%d]; ignoring it.",
             int(var_cell->command), conn_state_to_string(CONN_TYPE_OR, uint8_t(state)), state,
             channel_state_to_string(base->state), int(base->state));
      return;
  }

  // Reached by admitted cells only, so a refused one is not taken as a sign of connectivity.
  connection_or_hooks()->note_internet_connectivity();

  switch (var_cell->command) {
    case CELL_VERSIONS: channel_tls_process_versions_cell(var_cell, chan); break;
    case CELL_VPADDING:
    case CELL_AUTHORIZE: break;
    case CELL_CERTS: channel_tls_process_certs_cell(var_cell, chan); break;
    case CELL_AUTH_CHALLENGE: channel_tls_process_auth_challenge_cell(var_cell, chan); break;
    case CELL_AUTHENTICATE: channel_tls_process_authenticate_cell(var_cell, chan); break;
    default:
      log_fn(LOG_INFO, LD_PROTOCOL, "Variable-length cell of unknown type (%d) received.",
             int(var_cell->command));
      break;
  }
}

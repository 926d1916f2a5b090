#include "core/mainloop/mainloop.h"

#include <event2/event.h>

#include <cerrno>
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/mainloop_internal.h"
#include "core/or/channel.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "feature/client/dnsserv.h"
#include "feature/control/control_events.h"
#include "feature/relay/dns.h"
#include "lib/buf/buffers.h"
#include "lib/err/backtrace.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/net/buffers_net.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/wallclock/wallclock.h"

namespace {

smartlist_t *connection_array = nullptr;
smartlist_t *closeable_connection_lst = nullptr;
smartlist_t *active_linked_connection_lst = nullptr;

uint64_t stats_n_bytes_read = 0;
uint64_t stats_n_bytes_written = 0;

mainloop_event_t *schedule_active_linked_connections_event = nullptr;
mainloop_event_t *postloop_cleanup_ev = nullptr;

// Streams whose output waits for the write pass, in the order they got it,
// and the list the pass swaps in for it.
smartlist_t *held_writes = nullptr;
smartlist_t *held_writes_spare = nullptr;
mainloop_event_t *held_writes_ev = nullptr;
// Set by a link's receive that filled its buffer, cleared by each pass.
bool link_input_waiting = false;
// A stream holds its output only while it is less than this (32 cell
// payloads), for at most this many passes, and at most this long when no
// pass comes.
constexpr size_t HELD_WRITE_HIGH_WATER = 32 * 498;
constexpr uint8_t HELD_WRITE_MAX_PASSES = 16;
constexpr struct timeval HELD_WRITE_MAX_WAIT = {0, 10 * 1000};

// Links whose last partial record waits for the cells queued behind it
// (link_tail_held; a link may be listed after its tail went), and the event
// that sends the tails no cells joined before the pass ends.
smartlist_t *held_tails = nullptr;
mainloop_event_t *held_tails_ev = nullptr;

smartlist_t *closeable_list()
{
  if (!closeable_connection_lst)
    closeable_connection_lst = smartlist_new();
  return closeable_connection_lst;
}

smartlist_t *active_linked_list()
{
  if (!active_linked_connection_lst)
    active_linked_connection_lst = smartlist_new();
  return active_linked_connection_lst;
}

bool is_dns_request(const connection_t *conn)
{
  return conn->type == CONN_TYPE_AP && CONST_TO_EDGE_CONN(conn)->is_dns_request;
}

bool is_edge(const connection_t *conn)
{
  return conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
}

// Internal DNS requests have no events; every other connection has both.
// -1 after a warning when that does not hold.
int connection_check_event(connection_t *conn, struct event *ev)
{
  const bool bad = is_dns_request(conn) ? ev != nullptr : ev == nullptr;
  if (!bad)
    return 0;
  log_warn(LD_BUG,
           "Event missing on connection %p [%s;%s]. socket=%d. linked=%d. is_dns_request=%d. "
           "Marked_for_close=%s:%d",
           static_cast<void *>(conn), conn_type_to_string(conn->type),
           conn_state_to_string(conn->type, conn->state), conn->s, int(conn->linked),
           int(is_dns_request(conn)),
           conn->marked_for_close_file ? conn->marked_for_close_file : "-",
           int(conn->marked_for_close));
  log_backtrace_impl(LOG_WARN, LD_BUG, "Backtrace attached.", zub_log);
  return -1;
}

bool connection_should_read_from_linked_conn(const connection_t *conn)
{
  if (!conn->linked || !conn->reading_from_linked_conn)
    return false;
  const connection_t *partner = conn->linked_conn;
  return !partner || (partner->writing_to_linked_conn && buf_datalen(partner->outbuf));
}

void conn_read_callback(evutil_socket_t, short, void *arg)
{
  auto *conn = static_cast<connection_t *>(arg);
  log_debug(LD_NET, "socket %d wants to read.", conn->s);
  const auto handle_read = connection_hooks()->handle_read.get_or(connection_handle_read);
  if (handle_read(conn) < 0 && !conn->marked_for_close) {
    log_warn(LD_BUG, "Unhandled error on read for %s connection (fd %d); removing",
             conn_type_to_string(conn->type), conn->s);
    zub_unreachable_once();
    if (is_edge(conn))
      connection_hooks()->connection_edge_end_errno(TO_EDGE_CONN(conn));
    connection_mark_for_close(conn);
  }
  assert_connection_ok(conn, time(nullptr));
  if (smartlist_len(closeable_list()))
    close_closeable_connections();
}

// Whether a link's write callback should run again in this pass: its
// flush was cut short by its allowance alone, with output left to flush.
bool write_again_now(const connection_t *conn)
{
  return conn->type == CONN_TYPE_OR && !conn->marked_for_close && SOCKET_OK(conn->s) &&
         conn->write_event && !conn->write_blocked_on_bw && conn->outbuf_flushlen > 0 &&
         !conn->link_tail_held &&
         (conn->write_cut_short || zub_tls_holds_kept_output(CONST_TO_OR_CONN(conn)->tls));
}

void conn_write_callback(evutil_socket_t, short, void *arg)
{
  auto *conn = static_cast<connection_t *>(arg);
  if (conn->write_idle && (!conn->writing_soon || conn->write_held)) {
    // Nothing asked to write since the flush that stopped writing (held
    // output goes in the streams' write pass).
    conn->write_idle = 0;
    if (event_del(conn->write_event))
      log_warn(LD_NET, "Error from libevent setting write event state for %d to unwatched: %s",
               conn->s, strerror(errno));
    return;
  }
  const bool control = conn->type == CONN_TYPE_CONTROL;
  if (control)
    disable_control_logging();
  log_debug(LD_NET, "socket %d wants to write.", conn->s);
  if (control)
    enable_control_logging();
  const auto handle_write = connection_hooks()->handle_write.get_or(connection_handle_write);
  if (handle_write(conn, 0) < 0 && !conn->marked_for_close) {
    log_warn(LD_BUG, "unhandled error on write for %s connection (fd %d); removing",
             conn_type_to_string(conn->type), conn->s);
    zub_unreachable_once();
    if (is_edge(conn)) {
      edge_connection_t *edge = TO_EDGE_CONN(conn);
      if (!edge->end_reason)
        edge->end_reason = END_STREAM_REASON_INTERNAL;
      edge->edge_has_sent_end = 1;
    }
    connection_close_immediate(conn);
    connection_mark_for_close(conn);
  }
  if (write_again_now(conn)) {
    // The flush stopped at its allowance, the socket taking its records or
    // they kept for the next one: that runs in this pass rather than once
    // the socket reports.
    event_active(conn->write_event, EV_WRITE, 1);
  } else if (conn->link_tail_held) {
    // Its tail goes with the cells behind it, or alone before the pass ends.
  } else if (conn->writing_soon) {
    // A write run by hand: what the socket did not take waits for it.
    conn->writing_soon = 0;
    if (conn->write_event && SOCKET_OK(conn->s))
      connection_start_writing(conn);
  }
  assert_connection_ok(conn, time(nullptr));
  if (smartlist_len(closeable_list()))
    close_closeable_connections();
}

// Whether output added now may be written in this pass: an established
// socket whose buckets have not paused it. Connects in progress and TLS
// handshakes learn their progress from the write event itself.
bool may_write_at_once(const connection_t *conn)
{
  if (conn->linked || !SOCKET_OK(conn->s) || !conn->write_event || conn->marked_for_close ||
      conn->write_blocked_on_bw || connection_state_is_connecting(conn))
    return false;
  return conn->type != CONN_TYPE_OR || conn->state >= OR_CONN_STATE_OR_HANDSHAKING_V2;
}

// Whether the write event is watched for a connection that writes.
bool write_watched(const connection_t *conn)
{
  return conn->write_event && !conn->write_idle &&
         event_pending(conn->write_event, EV_WRITE, nullptr);
}

// A connection is on held_writes exactly while write_held is set.
void release_held_write(connection_t *conn)
{
  conn->write_held = 0;
  smartlist_remove_keeporder(held_writes, conn);
  event_active(conn->write_event, EV_WRITE, 1);
}

// The streams' write pass. While a link's socket holds more input than one
// receive took, more cells for the same streams are on their way: a stream
// with little output waits for the next pass (run after the next link read,
// or after HELD_WRITE_MAX_WAIT at the latest), and goes once the input
// waiting on the links ends.
void held_writes_cb(mainloop_event_t *, void *)
{
  const bool more_coming = link_input_waiting;
  link_input_waiting = false;
  smartlist_t *waiting = held_writes;
  held_writes = held_writes_spare ? held_writes_spare : smartlist_new();
  held_writes_spare = nullptr;
  for (connection_t *conn : smartlist_range<connection_t>(waiting)) {
    if (!conn->writing_soon || !conn->write_event) {
      // Writing was started or stopped since: it no longer waits here.
      conn->write_held = 0;
    } else if (more_coming && conn->outbuf_flushlen < HELD_WRITE_HIGH_WATER &&
               ++conn->write_held_passes < HELD_WRITE_MAX_PASSES) {
      smartlist_add(held_writes, conn);
    } else {
      conn->write_held = 0;
      event_active(conn->write_event, EV_WRITE, 1);
    }
  }
  smartlist_clear(waiting);
  held_writes_spare = waiting;
  if (smartlist_len(held_writes))
    mainloop_event_schedule(held_writes_ev, &HELD_WRITE_MAX_WAIT);
}

void hold_write(connection_t *conn)
{
  if (!held_writes)
    held_writes = smartlist_new();
  // Still listed when writing was started or stopped and begun again.
  if (!conn->write_held)
    smartlist_add(held_writes, conn);
  conn->write_held = 1;
  conn->write_held_passes = 0;
  mainloop_event_activate(held_writes_ev);
}

// The scheduler's run that moves a channel's queued cells is activated by
// the flush that held the tail, maybe after this event: a tail whose
// channel still has cells waits one more turn, behind that run, and goes
// then as it is.
void held_tails_cb(mainloop_event_t *, void *)
{
  bool again = false;
  SMARTLIST_FOREACH_BEGIN (held_tails, connection_t *, conn) {
    if (!conn->link_tail_held) {
      SMARTLIST_DEL_CURRENT(held_tails, conn);
    } else if (!conn->link_tail_waited &&
               connection_hooks()->connection_or_has_cells_queued(TO_OR_CONN(conn))) {
      conn->link_tail_waited = 1;
      again = true;
    } else {
      conn->link_tail_held = 0;
      conn->link_tail_due = 1;
      SMARTLIST_DEL_CURRENT(held_tails, conn);
      event_active(conn->write_event, EV_WRITE, 1);
    }
  } SMARTLIST_FOREACH_END(conn);
  if (again)
    mainloop_event_activate(held_tails_ev);
}

// Gives every connection with input waiting on its link a read callback
// in the next pass.
void schedule_active_linked_connections_cb(mainloop_event_t *, void *)
{
  for (connection_t *conn : smartlist_range<connection_t>(active_linked_list())) {
    if (conn->read_event)
      event_active(conn->read_event, EV_READ, 1);
  }
}

void postloop_cleanup_cb(mainloop_event_t *, void *)
{
  connection_hooks()->circuit_close_all_marked();
  close_closeable_connections();
  connection_hooks()->channel_run_cleanup();
  connection_hooks()->channel_listener_run_cleanup();
}

// The close step. Returns 1 when the connection was unlinked and freed, 0
// when it stays on the closeable list.
int conn_close_if_marked(connection_t *conn)
{
  if (!conn->marked_for_close)
    return 0;
  const time_t now = approx_time();
  assert_connection_ok(conn, now);
  log_debug(LD_NET, "Cleaning up connection (fd %d).", conn->s);
  if (conn->proxy_state == PROXY_INFANT)
    log_failed_proxy_connection(conn);

  if ((SOCKET_OK(conn->s) || conn->linked_conn) && connection_wants_to_flush(conn)) {
    const int64_t limit = connection_bucket_write_limit(conn, now);
    const size_t sz = limit > 0 ? size_t(limit) : 0;
    if (!conn->hold_open_until_flushed)
      log_info(LD_NET,
               "Conn (addr %s, fd %d, type %s, state %d) marked, but wants to flush %d bytes. "
               "(Marked at %s:%d)",
               escaped(conn->address), conn->s, conn_type_to_string(conn->type), conn->state,
               int(conn->outbuf_flushlen), conn->marked_for_close_file,
               int(conn->marked_for_close));
    int retval;
    if (conn->linked_conn) {
      retval = buf_move_to_buf(conn->linked_conn->inbuf, conn->outbuf, &conn->outbuf_flushlen);
      if (retval >= 0)
        connection_start_reading_from_linked_conn(conn->linked_conn);
      log_debug(LD_GENERAL,
                "Flushed last %d bytes from a linked conn; %d left; flushlen %d; "
                "wants-to-flush==%d",
                retval, int(buf_datalen(conn->outbuf)), int(conn->outbuf_flushlen),
                connection_wants_to_flush(conn));
    } else if (conn->type == CONN_TYPE_OR) {
      // A link that never opened has nothing worth sending.
      if (conn->state == OR_CONN_STATE_OPEN && TO_OR_CONN(conn)->tls)
        retval = buf_flush_to_tls(conn->outbuf, TO_OR_CONN(conn)->tls, sz, &conn->outbuf_flushlen);
      else
        retval = -1;
    } else {
      retval = buf_flush_to_socket(conn->outbuf, conn->s, sz, &conn->outbuf_flushlen);
    }
    if (retval >= 0 && conn->hold_open_until_flushed && connection_wants_to_flush(conn)) {
      if (retval > 0) {
        const bool control = conn->type == CONN_TYPE_CONTROL;
        if (control)
          disable_control_logging();
        log_info(LD_NET, "Holding conn (fd %d) open for more flushing.", conn->s);
        if (control)
          enable_control_logging();
        conn->timestamp_last_write_allowed = now;
      } else if (sz == 0) {
        // Empty buckets: stop until they refill, so that the loop does not
        // spin on a connection that may not write.
        connection_consider_empty_read_buckets(conn);
        connection_consider_empty_write_buckets(conn);
        if (zub_bug_if_once(connection_is_writing(conn)))
          connection_write_bw_exhausted(conn, true);
        if (zub_bug_if_once(connection_is_reading(conn)))
          connection_read_bw_exhausted(conn, true);
      }
      return 0;
    }
    if (connection_wants_to_flush(conn))
      log_info(LD_NET,
               "We stalled too much while trying to write %d bytes to address %s.  If this "
               "happens a lot, either something is wrong with your network connection, or "
               "something is wrong with theirs. (fd %d, type %s, state %d, marked at %s:%d).",
               int(buf_datalen(conn->outbuf)), escaped(conn->address), conn->s,
               conn_type_to_string(conn->type), conn->state, conn->marked_for_close_file,
               int(conn->marked_for_close));
  }
  connection_unlink(conn);
  return 1;
}

}  // namespace

// ---- Registry -----------------------------------------------------------

smartlist_t *get_connection_array(void)
{
  if (!connection_array)
    connection_array = smartlist_new();
  return connection_array;
}

int connection_add_impl(connection_t *conn)
{
  zub_require(conn);
  zub_require(SOCKET_OK(conn->s) || conn->linked || is_dns_request(conn));
  zub_require(conn->conn_array_index == -1);
  smartlist_t *array = get_connection_array();
  conn->conn_array_index = smartlist_len(array);
  smartlist_add(array, conn);
  if (SOCKET_OK(conn->s) || conn->linked) {
    struct event_base *base = zub_libevent_get_base();
    conn->read_event = event_new(base, conn->s, EV_READ | EV_PERSIST, conn_read_callback, conn);
    conn->write_event = event_new(base, conn->s, EV_WRITE | EV_PERSIST, conn_write_callback, conn);
    zub_require(conn->read_event && conn->write_event);
  }
  log_debug(LD_NET, "new conn type %s, socket %d, address %s, n_conns %d.",
            conn_type_to_string(conn->type), conn->s, conn->address ? conn->address : "",
            smartlist_len(array));
  return 0;
}

int connection_remove(connection_t *conn)
{
  zub_require(conn);
  smartlist_t *array = get_connection_array();
  log_debug(LD_NET, "removing socket %d (type %s), n_conns now %d", conn->s,
            conn_type_to_string(conn->type), smartlist_len(array));
  if (conn->type == CONN_TYPE_AP && conn->socket_family == AF_UNIX)
    log_info(LD_NET, "Closing SOCKS Unix socket connection");
  control_event_conn_bandwidth(conn);
  zub_require(connection_in_array(conn));
  const int idx = conn->conn_array_index;
  connection_unregister_events(conn);
  smartlist_del(array, idx);
  if (idx < smartlist_len(array))
    static_cast<connection_t *>(smartlist_get(array, idx))->conn_array_index = idx;
  return 0;
}

void connection_unregister_events(connection_t *conn)
{
  if (conn->read_event) {
    if (event_del(conn->read_event))
      log_warn(LD_BUG, "Error removing read event for %d", conn->s);
    zub_event_free(conn->read_event);
  }
  conn->writing_soon = 0;
  conn->write_idle = 0;
  connection_drop_held_write(conn);
  conn->link_tail_held = 0;
  if (held_tails)
    smartlist_remove(held_tails, conn);
  if (conn->write_event) {
    if (event_del(conn->write_event))
      log_warn(LD_BUG, "Error removing write event for %d", conn->s);
    zub_event_free(conn->write_event);
  }
  if (conn->type == CONN_TYPE_AP_DNS_LISTENER)
    connection_hooks()->dnsserv_close_listener(conn);
}

int connection_in_array(const connection_t *conn)
{
  const smartlist_t *array = connection_array;
  const int idx = conn->conn_array_index;
  return array && idx >= 0 && idx < smartlist_len(array) && smartlist_get(array, idx) == conn;
}

int connection_is_on_closeable_list(const connection_t *conn)
{
  return closeable_connection_lst && smartlist_contains(closeable_connection_lst, conn);
}

int connection_is_on_active_linked_list(const connection_t *conn)
{
  return active_linked_connection_lst && smartlist_contains(active_linked_connection_lst, conn);
}

int connection_count_moribund(void)
{
  int moribund = 0;
  for (connection_t *conn : smartlist_range<connection_t>(closeable_connection_lst)) {
    if (connection_in_array(conn) && connection_is_moribund(conn))
      ++moribund;
  }
  return moribund;
}

uint64_t get_bytes_read(void)
{
  return stats_n_bytes_read;
}

uint64_t get_bytes_written(void)
{
  return stats_n_bytes_written;
}

void stats_increment_bytes_read_and_written(uint64_t r, uint64_t w)
{
  stats_n_bytes_read += r;
  stats_n_bytes_written += w;
}

// ---- Watching -----------------------------------------------------------

void connection_watch_events(connection_t *conn, watchable_events_t events)
{
  if (events & READ_EVENT)
    connection_start_reading(conn);
  else
    connection_stop_reading(conn);
  if (events & WRITE_EVENT)
    connection_start_writing(conn);
  else
    connection_stop_writing(conn);
}

int connection_is_reading(const connection_t *conn)
{
  zub_require(conn);
  return conn->reading_from_linked_conn ||
         (conn->read_event && event_pending(conn->read_event, EV_READ, nullptr));
}

int connection_is_writing(const connection_t *conn)
{
  zub_require(conn);
  return conn->writing_to_linked_conn || conn->writing_soon || write_watched(conn);
}

void connection_start_reading(connection_t *conn)
{
  zub_require(conn);
  if (connection_check_event(conn, conn->read_event) < 0 || !conn->read_event)
    return;
  if (conn->linked) {
    conn->reading_from_linked_conn = 1;
    if (connection_should_read_from_linked_conn(conn))
      connection_start_reading_from_linked_conn(conn);
  } else if (event_add(conn->read_event, nullptr)) {
    log_warn(LD_NET, "Error from libevent setting read event state for %d to watched: %s",
             conn->s, strerror(errno));
  } else if (conn->type == CONN_TYPE_OR && zub_tls_holds_unread_input(TO_OR_CONN(conn)->tls)) {
    // Records that arrived before reading paused are no longer on the
    // socket: the event would wait for bytes that came already.
    event_active(conn->read_event, EV_READ, 1);
  }
}

void connection_read_again_soon(connection_t *conn)
{
  zub_require(conn);
  if (!conn->linked && conn->read_event && event_pending(conn->read_event, EV_READ, nullptr))
    event_active(conn->read_event, EV_READ, 1);
}

void connection_stop_reading(connection_t *conn)
{
  zub_require(conn);
  if (connection_check_event(conn, conn->read_event) < 0 || !conn->read_event)
    return;
  if (conn->linked) {
    conn->reading_from_linked_conn = 0;
    connection_stop_reading_from_linked_conn(conn);
  } else if (event_del(conn->read_event)) {
    log_warn(LD_NET, "Error from libevent setting read event state for %d to unwatched: %s",
             conn->s, strerror(errno));
  }
}

void connection_start_writing(connection_t *conn)
{
  zub_require(conn);
  if (connection_check_event(conn, conn->write_event) < 0 || !conn->write_event)
    return;
  if (conn->linked) {
    conn->writing_to_linked_conn = 1;
    if (conn->linked_conn && connection_should_read_from_linked_conn(conn->linked_conn))
      connection_start_reading_from_linked_conn(conn->linked_conn);
  } else {
    conn->writing_soon = 0;
    conn->write_idle = 0;
    if (event_add(conn->write_event, nullptr))
      log_warn(LD_NET, "Error from libevent setting write event state for %d to watched: %s",
               conn->s, strerror(errno));
  }
}

bool connection_may_hold_link_tail(const connection_t *conn)
{
  const auto queued = connection_hooks()->connection_or_has_cells_queued;
  return held_tails_ev && conn->type == CONN_TYPE_OR && !conn->link_tail_due &&
         !conn->marked_for_close && conn->write_event && queued &&
         queued(TO_OR_CONN(const_cast<connection_t *>(conn)));
}

void connection_hold_link_tail(connection_t *conn)
{
  // The socket took all the rest: nothing to watch it for.
  connection_stop_writing(conn);
  conn->writing_soon = 1;
  conn->link_tail_held = 1;
  conn->link_tail_waited = 0;
  if (!held_tails)
    held_tails = smartlist_new();
  if (!smartlist_contains(held_tails, conn))
    smartlist_add(held_tails, conn);
  mainloop_event_activate(held_tails_ev);
}

void connection_start_writing_soon(connection_t *conn)
{
  zub_require(conn);
  if (conn->writing_soon) {
    if (conn->link_tail_held) {
      // Cells joined the held tail: they leave together, in this pass.
      conn->link_tail_held = 0;
      event_active(conn->write_event, EV_WRITE, 1);
    } else if (conn->write_held && conn->outbuf_flushlen >= HELD_WRITE_HIGH_WATER) {
      release_held_write(conn);
    }
    return;
  }
  if (!may_write_at_once(conn) || write_watched(conn)) {
    connection_start_writing(conn);
    return;
  }
  conn->writing_soon = 1;
  if (link_input_waiting && is_edge(conn) && held_writes_ev &&
      conn->outbuf_flushlen < HELD_WRITE_HIGH_WATER)
    hold_write(conn);
  else
    event_active(conn->write_event, EV_WRITE, 1);
}

void connection_drop_held_write(connection_t *conn)
{
  if (conn->write_held) {
    conn->write_held = 0;
    smartlist_remove_keeporder(held_writes, conn);
  }
}

void connection_note_link_read(bool more_waiting)
{
  if (more_waiting)
    link_input_waiting = true;
  // Streams that wait get their next pass after this read.
  if (held_writes && smartlist_len(held_writes))
    mainloop_event_activate(held_writes_ev);
}

void connection_stop_writing(connection_t *conn)
{
  zub_require(conn);
  if (connection_check_event(conn, conn->write_event) < 0 || !conn->write_event)
    return;
  if (conn->linked) {
    conn->writing_to_linked_conn = 0;
    if (conn->linked_conn)
      connection_stop_reading_from_linked_conn(conn->linked_conn);
  } else {
    conn->writing_soon = 0;
    conn->link_tail_held = 0;
    // A busy connection often starts writing again in the same pass: the
    // event stays watched until it next reports.
    if (!conn->write_idle && event_pending(conn->write_event, EV_WRITE, nullptr))
      conn->write_idle = 1;
  }
}

void connection_start_reading_from_linked_conn(connection_t *conn)
{
  zub_require(conn);
  zub_require(conn->linked);
  if (!conn->active_on_link) {
    conn->active_on_link = 1;
    smartlist_add(active_linked_list(), conn);
    if (schedule_active_linked_connections_event)
      mainloop_event_activate(schedule_active_linked_connections_event);
  } else {
    zub_require(smartlist_contains(active_linked_list(), conn));
  }
}

void connection_stop_reading_from_linked_conn(connection_t *conn)
{
  zub_require(conn);
  zub_require(conn->linked);
  if (conn->active_on_link) {
    conn->active_on_link = 0;
    smartlist_remove(active_linked_list(), conn);
  } else {
    zub_require(!smartlist_contains(active_linked_list(), conn));
  }
}

// ---- Closing ------------------------------------------------------------

void add_connection_to_closeable_list(connection_t *conn)
{
  zub_require(!smartlist_contains(closeable_list(), conn));
  zub_require(conn->marked_for_close);
  assert_connection_ok(conn, time(nullptr));
  smartlist_add(closeable_list(), conn);
  mainloop_schedule_postloop_cleanup();
}

void close_closeable_connections(void)
{
  smartlist_t *list = closeable_list();
  for (int i = 0; i < smartlist_len(list);) {
    auto *conn = static_cast<connection_t *>(smartlist_get(list, i));
    if (!connection_in_array(conn))
      connection_unlink(conn);
    else if (!conn_close_if_marked(conn))
      ++i;
  }
}

void connection_unlink(connection_t *conn)
{
  connection_about_to_close_connection(conn);
  if (connection_in_array(conn))
    connection_remove(conn);
  if (conn->linked_conn) {
    connection_t *partner = conn->linked_conn;
    partner->linked_conn = nullptr;
    if (!partner->marked_for_close && partner->reading_from_linked_conn)
      connection_start_reading(partner);
    conn->linked_conn = nullptr;
  }
  smartlist_remove(closeable_list(), conn);
  smartlist_remove(active_linked_list(), conn);
  conn->active_on_link = 0;
  if (conn->type == CONN_TYPE_EXIT)
    connection_hooks()->assert_connection_edge_not_dns_pending(TO_EDGE_CONN(conn));
  if (conn->type == CONN_TYPE_OR && !zub_digest_is_zero(TO_OR_CONN(conn)->identity_digest))
    connection_hooks()->connection_or_clear_identity(TO_OR_CONN(conn));
  connection_free(conn);
}

void initialize_mainloop_events(void)
{
  if (!schedule_active_linked_connections_event)
    schedule_active_linked_connections_event =
        mainloop_event_postloop_new(schedule_active_linked_connections_cb, nullptr);
  if (!postloop_cleanup_ev)
    postloop_cleanup_ev = mainloop_event_postloop_new(postloop_cleanup_cb, nullptr);
  if (!held_writes_ev)
    held_writes_ev = mainloop_event_new(held_writes_cb, nullptr);
  if (!held_tails_ev)
    held_tails_ev = mainloop_event_new(held_tails_cb, nullptr);
}

void mainloop_schedule_postloop_cleanup(void)
{
  if (postloop_cleanup_ev)
    mainloop_event_activate(postloop_cleanup_ev);
}

void zub_mainloop_free_all(void)
{
  smartlist_free(connection_array);
  smartlist_free(closeable_connection_lst);
  smartlist_free(active_linked_connection_lst);
  mainloop_event_free(schedule_active_linked_connections_event);
  mainloop_event_free(postloop_cleanup_ev);
  // The connections are gone (or no longer registered) by now.
  smartlist_free(held_writes);
  smartlist_free(held_writes_spare);
  mainloop_event_free(held_writes_ev);
  smartlist_free(held_tails);
  mainloop_event_free(held_tails_ev);
  link_input_waiting = false;
  stats_n_bytes_read = stats_n_bytes_written = 0;
}


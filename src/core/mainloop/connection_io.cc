// Reading and writing: bytes move between a connection's socket or linked
// partner and its two buffers within the buckets' allowance, and every event
// goes to the handler of the connection's type.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_io_internal.h"
#include "core/mainloop/main.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_edge.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "core/or/reasons.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_http.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/routermode.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/buffers_net.h"
#include "lib/net/if_address.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Ten cell payloads of pending output.
constexpr size_t OUTBUF_TOO_FULL = 10 * 509;

// Local addresses already seen on outgoing connections, and the interface
// addresses they were seen with.
smartlist_t *outgoing_addrs = nullptr;  // of zub_addr_t
zub_addr_t *last_interface_ipv4 = nullptr;
zub_addr_t *last_interface_ipv6 = nullptr;

bool or_conn_uses_tls(const connection_t *conn)
{
  return conn->type == CONN_TYPE_OR && conn->state > OR_CONN_STATE_PROXY_HANDSHAKING;
}

bool or_conn_tls_handshaking(const connection_t *conn)
{
  return conn->state == OR_CONN_STATE_TLS_HANDSHAKING ||
         conn->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING;
}

// A link that failed at the TLS level, or in a handler: the channel hears
// why, the socket closes now and the connection is marked.
int or_conn_failed(connection_t *conn, int reason, const char *msg)
{
  connection_hooks()->connection_or_notify_error(TO_OR_CONN(conn), reason, msg);
  connection_close_immediate(conn);
  if (!conn->marked_for_close)
    connection_mark_for_close_internal(conn);
  return -1;
}

bool outgoing_addrs_contains(const zub_addr_t *addr)
{
  if (!outgoing_addrs)
    return false;
  for (const zub_addr_t *seen : smartlist_range<zub_addr_t>(outgoing_addrs))
    if (zub_addr_compare(seen, addr, CMP_EXACT) == 0)
      return true;
  return false;
}

void outgoing_addrs_add(const zub_addr_t *addr)
{
  if (!outgoing_addrs)
    outgoing_addrs = smartlist_new();
  zub_addr_t *copy = zub_new_zero<zub_addr_t>();
  zub_addr_copy(copy, addr);
  smartlist_add(outgoing_addrs, copy);
}

void outgoing_addrs_clear(void)
{
  if (!outgoing_addrs)
    return;
  for (zub_addr_t *addr : smartlist_range<zub_addr_t>(outgoing_addrs))
    zub_free(addr);
  smartlist_clear(outgoing_addrs);
}

// A client learns that its address moved from the local end of a new
// outgoing connection: a local address not seen before, on an interface
// whose address changed, means new keys and a new view of our address.
void client_check_address_changed(int sock)
{
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
    log_warn(LD_NET, "getsockname() to check for address change failed: %s", strerror(errno));
    return;
  }
  zub_addr_t out_addr;
  uint16_t out_port = 0;
  if (zub_addr_from_sockaddr(&out_addr, reinterpret_cast<struct sockaddr *>(&ss), &out_port) < 0)
    return;
  const sa_family_t family = zub_addr_family(&out_addr);
  zub_addr_t **last_iface;
  if (family == AF_INET)
    last_iface = &last_interface_ipv4;
  else if (family == AF_INET6)
    last_iface = &last_interface_ipv6;
  else
    return;

  if (!*last_iface) {
    zub_addr_t found;
    if (connection_hooks()->get_interface_address6(LOG_INFO, family, &found) == 0) {
      *last_iface = zub_new_zero<zub_addr_t>();
      zub_addr_copy(*last_iface, &found);
    }
  }
  if (outgoing_addrs_contains(&out_addr))
    return;

  zub_addr_t iface_addr;
  if (connection_hooks()->get_interface_address6(LOG_INFO, family, &iface_addr) < 0)
    return;
  if (!*last_iface || zub_addr_compare(*last_iface, &iface_addr, CMP_EXACT) != 0) {
    log_notice(LD_NET, "Our IP address has changed.  Rotating keys...");
    if (!*last_iface)
      *last_iface = zub_new_zero<zub_addr_t>();
    zub_addr_copy(*last_iface, &iface_addr);
    outgoing_addrs_clear();
    outgoing_addrs_add(&out_addr);
    connection_hooks()->reset_last_resolved_addr();
    connection_hooks()->ip_address_changed(1);
  } else {
    outgoing_addrs_add(&out_addr);
  }
}

bool conn_is_edge(const connection_t *conn)
{
  return conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
}

uint32_t saturating_add(uint32_t a, size_t b)
{
  return b >= UINT32_MAX - a ? UINT32_MAX : uint32_t(a + b);
}

void note_conn_bw(connection_t *conn, size_t n, bool read)
{
  if (!get_options()->TestingEnableConnBwEvent)
    return;
  if (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_EXIT && conn->type != CONN_TYPE_DIR)
    return;
  uint32_t &counter = read ? conn->n_read_conn_bw : conn->n_written_conn_bw;
  counter = saturating_add(counter, n);
}

#define UNEXPECTED_CONN_TYPE(conn)                                   \
  do {                                                               \
    log_err(LD_BUG, "got unexpected conn type %d.", (conn)->type);   \
    zub_unreachable_once();                                          \
    return -1;                                                       \
  } while (0)

int connection_reached_eof(connection_t *conn)
{
  connection_hooks_t *h = connection_hooks();
  switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR: return h->connection_or_reached_eof(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP: return h->connection_edge_reached_eof(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR: return h->connection_dir_reached_eof(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL: return h->connection_control_reached_eof(TO_CONTROL_CONN(conn));
    default: UNEXPECTED_CONN_TYPE(conn);
  }
}

int connection_finished_connecting(connection_t *conn)
{
  connection_hooks_t *h = connection_hooks();
  switch (conn->type) {
    case CONN_TYPE_OR: return h->connection_or_finished_connecting(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT: return h->connection_edge_finished_connecting(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR: return h->connection_dir_finished_connecting(TO_DIR_CONN(conn));
    default: UNEXPECTED_CONN_TYPE(conn);
  }
}

// A failed read or write: the handler hears why, the socket closes now and
// the connection is marked.
int connection_io_failed(connection_t *conn, int socket_error)
{
  connection_hooks_t *h = connection_hooks();
  if (conn->type == CONN_TYPE_OR) {
    if (socket_error)
      h->connection_or_notify_error(TO_OR_CONN(conn), h->errno_to_orconn_end_reason(socket_error),
                                    strerror(socket_error));
    else
      h->connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_CONNRESET,
                                    "(unknown, errno was 0)");
  } else if (conn_is_edge(conn)) {
    errno = socket_error;
    h->connection_edge_end_errno(TO_EDGE_CONN(conn));
    if (conn->type == CONN_TYPE_AP && TO_ENTRY_CONN(conn)->socks_request)
      TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
  }
  connection_close_immediate(conn);
  if (!conn->marked_for_close)
    connection_mark_for_close_internal(conn);
  return -1;
}

namespace {

// What one read callback may take. A connection that no bucket limits (not
// rate limited, and not an open link with a bucket of its own) takes up to
// a whole capped chunk, so that a burst from its socket lands in one chunk,
// in one system call, and leaves again in one write.
int64_t callback_read_allowance(connection_t *conn)
{
  const int64_t limit = connection_bucket_read_limit(conn, approx_time());
  const bool own_bucket = conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
  if (own_bucket || connection_is_rate_limited(conn))
    return limit;
  return std::max(limit, int64_t(MAX_CHUNK_ALLOC));
}

} // namespace

// One read within *max_to_read (-1: not computed yet), lowered by what it got.
int connection_read_to_buf(connection_t *conn, int64_t *max_to_read, int *socket_error)
{
  if (*max_to_read == -1)
    *max_to_read = callback_read_allowance(conn);
  const int64_t requested = *max_to_read;
  int64_t at_most = requested;
  size_t total = 0;
  bool wrote_raw = false;
  bool tls_filled = false;
  for (;;) {
    // Fill the tail chunk's free room first; the rest goes in a second read.
    const size_t slack = buf_slack(conn->inbuf);
    int64_t more_to_read = 0;
    if (slack >= 1024 && int64_t(slack) < at_most) {
      more_to_read = at_most - int64_t(slack);
      at_most = int64_t(slack);
    }
    size_t n_read = 0;
    size_t raw_written = 0;
    if (or_conn_uses_tls(conn)) {
      or_connection_t *or_conn = TO_OR_CONN(conn);
      // The handshake goes on whatever the buckets say, and costs nothing.
      if (or_conn_tls_handshaking(conn))
        return connection_hooks()->connection_tls_continue_handshake(or_conn) < 0 ? -1 : 0;
      log_debug(LD_NET, "%d: starting, inbuf_datalen %ld (%d pending in tls object). at_most %ld.",
                int(conn->s), long(buf_datalen(conn->inbuf)),
                zub_tls_get_pending_bytes(or_conn->tls), long(at_most));
      const size_t before = buf_datalen(conn->inbuf);
      const int r = buf_read_from_tls(conn->inbuf, or_conn->tls, size_t(at_most));
      tls_filled = at_most > 0 && r == at_most;
      if (r > 0)
        connection_note_link_read(zub_tls_socket_may_hold_more(or_conn->tls));
      or_conn->tls_error = (r < 0 && r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE) ? r : 0;
      const char *nickname = or_conn->nickname ? or_conn->nickname : "not set";
      if (r == ZUB_TLS_CLOSED || r == ZUB_TLS_ERR_UNEXPECTED_CLOSE) {
        log_debug(LD_NET, "TLS connection closed %son read. Closing. (Nickname %s, address %s)",
                  r == ZUB_TLS_CLOSED ? "cleanly " : "", nickname, conn->address);
        return -1;
      }
      if (r == ZUB_TLS_WANT_WRITE) {
        // TLS must send before it can give us more.
        connection_start_writing(conn);
        return 0;
      }
      if (r == ZUB_TLS_WANT_READ) {
        // A renegotiation that began while writing now waits for input.
        if (conn->in_connection_handle_write) {
          connection_stop_writing(conn);
          if (!connection_is_reading(conn))
            connection_start_reading(conn);
        }
      } else if (r < 0) {
        log_debug(LD_NET, "tls error [%s]. breaking (nickname %s, address %s).",
                  zub_tls_err_to_string(r), nickname, conn->address);
        return -1;
      }
      const int pending = zub_tls_get_pending_bytes(or_conn->tls);
      if (pending > 0) {
        const int r2 = buf_read_from_tls(conn->inbuf, or_conn->tls, size_t(pending));
        if (zub_bug_if(r2<0)) {
          log_warn(LD_BUG, "apparently, reading pending bytes can fail.");
          return -1;
        }
      }
      n_read = buf_datalen(conn->inbuf) - before;
      size_t raw_read = 0;
      zub_tls_get_n_raw_bytes(or_conn->tls, &raw_read, &raw_written);
      log_debug(LD_GENERAL, "After TLS read of %d: %ld read, %ld written", int(n_read),
                long(raw_read), long(raw_written));
    } else if (conn->linked) {
      connection_t *partner = conn->linked_conn;
      if (partner && partner->outbuf_flushlen) {
        const int r = buf_move_to_buf(conn->inbuf, partner->outbuf, &partner->outbuf_flushlen);
        if (r < 0)
          return -1;
        n_read = size_t(r);
      }
      if (!partner || partner->linked_conn_is_closed ||
          (partner->marked_for_close && !buf_datalen(partner->outbuf)))
        conn->inbuf_reached_eof = 1;
    } else {
      int reached_eof = 0;
      if (conn->type == CONN_TYPE_CONTROL)
        disable_control_logging();
      const int r = buf_read_from_socket(conn->inbuf, conn->s, size_t(at_most), &reached_eof,
                                         socket_error);
      if (conn->type == CONN_TYPE_CONTROL)
        enable_control_logging();
      if (reached_eof)
        conn->inbuf_reached_eof = 1;
      if (r < 0)
        return -1;
      n_read = size_t(r);
    }
    total += n_read;
    if (n_read > 0) {
      if (conn->type == CONN_TYPE_AP)
        TO_EDGE_CONN(conn)->n_read = saturating_add(TO_EDGE_CONN(conn)->n_read, n_read);
      note_conn_bw(conn, n_read, true);
    }
    connection_buckets_decrement(conn, approx_time(), n_read, raw_written);
    wrote_raw = wrote_raw || raw_written > 0;
    if (more_to_read > 0 && int64_t(n_read) == at_most && !conn->linked) {
      at_most = more_to_read;
      continue;
    }
    break;
  }
  if (total > 0)
    *max_to_read = requested - int64_t(total);
  // The allowance ran out with records already taken off the socket: they
  // are read in the next pass (or when reading resumes), as the socket will
  // not report them.
  if (tls_filled && zub_tls_holds_unread_input(TO_OR_CONN(conn)->tls))
    connection_read_again_soon(conn);
  connection_consider_empty_read_buckets(conn);
  if (wrote_raw && connection_is_writing(conn))
    connection_consider_empty_write_buckets(conn);
  return 0;
}

int connection_handle_write_impl(connection_t *conn, int force)
{
  zub_require(!connection_is_listener(conn));
  conn->write_cut_short = 0;
  if (conn->marked_for_close || !SOCKET_OK(conn->s))
    return 0;
  if (conn->in_flushed_some) {
    log_warn(LD_BUG, "called recursively from inside conn->in_flushed_some");
    return 0;
  }
  const time_t now = approx_time();
  conn->timestamp_last_write_allowed = now;
  connection_bucket_refill_single(conn, monotime_coarse_get_stamp());

  if (connection_state_is_connecting(conn)) {
    int e = 0;
    socklen_t len = sizeof(e);
    if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) {
      log_warn(LD_BUG, "getsockopt() syscall failed");
      if (conn->type == CONN_TYPE_OR) {
        connection_hooks()->connection_or_close_for_error(TO_OR_CONN(conn), 0);
      } else {
        if (conn_is_edge(conn))
          connection_hooks()->connection_edge_end_errno(TO_EDGE_CONN(conn));
        connection_mark_for_close(conn);
      }
      return -1;
    }
    if (e) {
      if (e == EINPROGRESS)
        return 0;
      log_info(LD_NET, "in-progress connect failed. Removing. (%s)", strerror(e));
      return connection_io_failed(conn, e);
    }
    if (!server_mode(get_options()))
      client_check_address_changed(conn->s);
    if (connection_finished_connecting(conn) < 0)
      return -1;
  }

  const int64_t max_to_write =
      force ? int64_t(conn->outbuf_flushlen) : connection_bucket_write_limit(conn, now);
  const size_t before = buf_datalen(conn->outbuf);
  size_t raw_read = 0;
  bool tls_wants_write = false;
  if (or_conn_uses_tls(conn)) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (or_conn_tls_handshaking(conn)) {
      connection_stop_writing(conn);
      if (connection_hooks()->connection_tls_continue_handshake(or_conn) < 0)
        return or_conn_failed(conn, END_OR_CONN_REASON_MISC,
                              "TLS error in connection_tls_continue_handshake()");
      return 0;
    }
    // A server waiting for its peer's first cells only reads.
    if (conn->state == OR_CONN_STATE_TLS_SERVER_RENEGOTIATING)
      return connection_handle_read(conn);
    // What the allowance leaves goes in the next write callback, which
    // takes this one's records along. While the channel has cells queued
    // behind this output, its last partial record waits for them.
    const bool tail_may_wait = !force && connection_may_hold_link_tail(conn);
    const bool cut_short = !force && size_t(max_to_write) < conn->outbuf_flushlen;
    conn->link_tail_due = 0;
    size_t tail_held = 0;
    const int result = buf_flush_to_tls_with_more(conn->outbuf, or_conn->tls,
                                                  size_t(max_to_write), &conn->outbuf_flushlen,
                                                  tail_may_wait ? &tail_held : nullptr);
    if (tail_held && result >= 0)
      connection_hold_link_tail(conn);
    // A flush its allowance alone cut short, all of it taken by the socket,
    // is followed by another in this pass, as one whose records wait.
    conn->write_cut_short = cut_short && result > 0 && !tail_held &&
                            conn->outbuf_flushlen > 0 && !zub_tls_holds_unsent_output(or_conn->tls);
    if (!buf_datalen(conn->outbuf) && or_conn->chan)
      connection_hooks()->channel_notify_flushed(channel_tls_to_base(or_conn->chan));
    if (result == ZUB_TLS_CLOSED) {
      log_info(LD_NET, "TLS connection closed on flush");
      return or_conn_failed(conn, END_OR_CONN_REASON_MISC, "TLS closed during flush");
    }
    if (result == ZUB_TLS_WANT_READ) {
      log_debug(LD_NET, "wanted read.");
      // Reading is paused for bandwidth: so is writing, until the refill.
      if (!connection_is_reading(conn))
        connection_write_bw_exhausted(conn, true);
      return 0;
    }
    if (result == ZUB_TLS_WANT_WRITE) {
      log_debug(LD_NET, "wanted write.");
      tls_wants_write = true;
    } else if (result < 0) {
      log_info(LD_NET, "tls error. breaking.");
      return or_conn_failed(conn, END_OR_CONN_REASON_MISC, "TLS error in during flush");
    }
    size_t raw_written = 0;
    zub_tls_get_n_raw_bytes(or_conn->tls, &raw_read, &raw_written);
    log_debug(LD_GENERAL, "After TLS write of %d: %ld read, %ld written", result,
              long(raw_read), long(raw_written));
    // Bytes the library received for a write (or for a read that had to
    // wait for one) may include records for the reader.
    if (raw_read > 0 && zub_tls_holds_unread_input(or_conn->tls))
      connection_read_again_soon(conn);
    // A flush that ends wanting to write reports the code, not the bytes it
    // moved first: the shrinkage of the buffer is what was sent.
    or_conn->bytes_xmitted += before - buf_datalen(conn->outbuf);
    or_conn->bytes_xmitted_by_tls += raw_written;
  } else {
    if (conn->type == CONN_TYPE_CONTROL)
      disable_control_logging();
    const int result = buf_flush_to_socket(conn->outbuf, conn->s, size_t(max_to_write),
                                           &conn->outbuf_flushlen);
    const int flush_errno = errno;
    if (conn->type == CONN_TYPE_CONTROL)
      enable_control_logging();
    if (result < 0 && flush_errno != EAGAIN && flush_errno != EWOULDBLOCK && flush_errno != EINTR)
      return connection_io_failed(conn, flush_errno);
  }
  const size_t n_written = before - buf_datalen(conn->outbuf);
  if (n_written > 0) {
    if (conn->type == CONN_TYPE_AP)
      TO_EDGE_CONN(conn)->n_written = saturating_add(TO_EDGE_CONN(conn)->n_written, n_written);
    note_conn_bw(conn, n_written, false);
  }
  connection_buckets_decrement(conn, now, raw_read, n_written);
  if (n_written > 0 && connection_hooks()->flushed_some.get_or(connection_flushed_some)(conn) < 0) {
    // The handler failed: nothing else runs for this connection.
    if (conn->type == CONN_TYPE_OR)
      connection_hooks()->connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_MISC,
                                 "Got error back from connection_flushed_some()");
    if (!conn->marked_for_close)
      connection_mark_for_close_internal(conn);
    return -1;
  }
  if (!tls_wants_write && !connection_wants_to_flush(conn))
    return connection_finished_flushing(conn) < 0 ? -1 : 0;
  connection_consider_empty_write_buckets(conn);
  if (raw_read > 0 && connection_is_reading(conn))
    connection_consider_empty_read_buckets(conn);
  return 0;
}

} // namespace

int connection_process_inbuf(connection_t *conn, int package_partial)
{
  connection_hooks_t *h = connection_hooks();
  switch (conn->type) {
    case CONN_TYPE_OR: return h->connection_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR: return h->connection_ext_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP: return h->connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
    case CONN_TYPE_DIR: return h->connection_dir_process_inbuf(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL: return h->connection_control_process_inbuf(TO_CONTROL_CONN(conn));
    default: UNEXPECTED_CONN_TYPE(conn);
  }
}

int connection_flushed_some(connection_t *conn)
{
  connection_hooks_t *h = connection_hooks();
  zub_require(!conn->in_flushed_some);
  conn->in_flushed_some = 1;
  int r = 0;
  if (conn->type == CONN_TYPE_OR)
    r = h->connection_or_flushed_some(TO_OR_CONN(conn));
  else if (conn_is_edge(conn))
    r = h->connection_edge_flushed_some(TO_EDGE_CONN(conn));
  else if (conn->type == CONN_TYPE_DIR && conn->state == DIR_CONN_STATE_SERVER_WRITING)
    r = h->connection_dirserv_flushed_some(TO_DIR_CONN(conn));
  conn->in_flushed_some = 0;
  return r;
}

int connection_finished_flushing(connection_t *conn)
{
  if (!conn->linked && !SOCKET_OK(conn->s))
    return 0;
  if (conn->linked && conn->linked_conn_is_closed)
    return 0;
  connection_stop_writing(conn);
  connection_hooks_t *h = connection_hooks();
  switch (conn->type) {
    case CONN_TYPE_OR: return h->connection_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR: return h->connection_ext_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP: return h->connection_edge_finished_flushing(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR: return h->connection_dir_finished_flushing(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL: return h->connection_control_finished_flushing(TO_CONTROL_CONN(conn));
    default: UNEXPECTED_CONN_TYPE(conn);
  }
}


int connection_handle_read(connection_t *conn)
{
  if (conn->marked_for_close)
    return 0;
  conn->timestamp_last_read_allowed = approx_time();
  connection_bucket_refill_single(conn, monotime_coarse_get_stamp());
  if (conn->type == CONN_TYPE_AP_DNS_LISTENER) {
    zub_unreachable_once();
    return 0;
  }
  if (connection_is_listener(conn))
    return connection_handle_listener_read(conn, listener_accepted_type(conn->type));

  int64_t max_to_read = -1;
  size_t n_read = 0;
  for (;;) {
    const size_t before = buf_datalen(conn->inbuf);
    const int64_t allowance_before = max_to_read;
    int socket_error = 0;
    if (connection_read_to_buf(conn, &max_to_read, &socket_error) < 0)
      return connection_io_failed(conn, socket_error);
    n_read += buf_datalen(conn->inbuf) - before;
    // Streams package what arrived before reading more.
    if (conn_is_edge(conn) && max_to_read != allowance_before) {
      if (connection_process_inbuf(conn, 0) < 0)
        return -1;
      if (!conn->marked_for_close && connection_is_reading(conn) && !conn->inbuf_reached_eof &&
          max_to_read > 0)
        continue;
    }
    break;
  }

  if (!conn->marked_for_close && connection_process_inbuf(conn, 1) < 0)
    return -1;

  if (connection_t *linked = conn->linked_conn) {
    if (n_read) {
      connection_buckets_decrement(linked, approx_time(), 0, n_read);
      if (connection_flushed_some(linked) < 0)
        connection_mark_for_close(linked);
      if (!connection_wants_to_flush(linked))
        connection_finished_flushing(linked);
    }
    if (!buf_datalen(linked->outbuf) && conn->active_on_link)
      connection_stop_reading_from_linked_conn(conn);
  }

  if (!conn->marked_for_close && conn->inbuf_reached_eof) {
    // End of input is reported once.
    if (conn->linked || SOCKET_OK(conn->s))
      connection_stop_reading(conn);
    if (connection_reached_eof(conn) < 0)
      return -1;
  }
  return 0;
}

int connection_handle_write(connection_t *conn, int force)
{
  conn->in_connection_handle_write = 1;
  const int r = connection_handle_write_impl(conn, force);
  conn->in_connection_handle_write = 0;
  return r;
}

int connection_flush(connection_t *conn)
{
  return connection_handle_write(conn, 1);
}

void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn, int zlib)
{
  if (!len && zlib >= 0)
    return;
  if (conn->marked_for_close && !conn->hold_open_until_flushed)
    return;
  // Plain bytes go in as they are: a link's every cell passes here.
  const size_t old_datalen = zlib ? buf_datalen(conn->outbuf) : 0;
  int r;
  if (conn->type == CONN_TYPE_CONTROL)
    disable_control_logging();
  if (zlib)
    r = buf_add_compress(conn->outbuf, TO_DIR_CONN(conn)->compress_state, string, len, zlib < 0);
  else
    r = buf_add(conn->outbuf, string, len);
  if (conn->type == CONN_TYPE_CONTROL)
    enable_control_logging();
  if (r < 0) {
    if (conn_is_edge(conn)) {
      // Circuits close themselves once they exist; until then the stream goes.
      log_warn(LD_NET, "write_to_buf failed. Closing circuit (fd %d).", conn->s);
      connection_mark_for_close(conn);
    } else if (conn->type == CONN_TYPE_OR) {
      log_warn(LD_NET, "write_to_buf failed on an orconn; notifying of error (fd %d)", conn->s);
      connection_hooks()->connection_or_close_for_error(TO_OR_CONN(conn), 0);
    } else {
      log_warn(LD_NET, "write_to_buf failed. Closing connection (fd %d).", conn->s);
      connection_mark_for_close(conn);
    }
    return;
  }
  conn->outbuf_flushlen += zlib ? buf_datalen(conn->outbuf) - old_datalen : len;
  if (conn->linked || SOCKET_OK(conn->s))
    connection_start_writing_soon(conn);
}

void connection_buf_add_compress(const char *string, size_t len, dir_connection_t *conn, int done)
{
  connection_write_to_buf_impl_(string, len, &conn->base_, done ? -1 : 1);
}

void connection_buf_add_buf(connection_t *conn, buf_t *buf)
{
  zub_require(conn);
  zub_require(buf);
  const size_t len = buf_datalen(buf);
  if (len == 0)
    return;
  if (conn->marked_for_close && !conn->hold_open_until_flushed)
    return;
  buf_move_all(conn->outbuf, buf);
  conn->outbuf_flushlen += len;
  if (conn->linked || SOCKET_OK(conn->s))
    connection_start_writing_soon(conn);
}

size_t connection_get_inbuf_len(const connection_t *conn)
{
  return conn->inbuf ? buf_datalen(conn->inbuf) : 0;
}

size_t connection_get_outbuf_len(const connection_t *conn)
{
  return conn->outbuf ? buf_datalen(conn->outbuf) : 0;
}

int connection_buf_get_bytes(char *string, size_t len, connection_t *conn)
{
  return buf_get_bytes(conn->inbuf, string, len);
}

int connection_buf_get_line(connection_t *conn, char *data, size_t *data_len)
{
  return buf_get_line(conn->inbuf, data, data_len);
}

int connection_fetch_from_buf_http(connection_t *conn, char **headers_out, size_t max_headerlen,
                                   char **body_out, size_t *body_used, size_t max_bodylen,
                                   int force_complete)
{
  return fetch_from_buf_http(conn->inbuf, headers_out, max_headerlen, body_out, body_used,
                             max_bodylen, force_complete);
}

int connection_wants_to_flush(const connection_t *conn)
{
  if (conn->outbuf_flushlen > 0)
    return 1;
  // Records an earlier flush made that the socket has not taken yet.
  return conn->type == CONN_TYPE_OR && zub_tls_holds_unsent_output(CONST_TO_OR_CONN(conn)->tls);
}

int connection_outbuf_too_full(const connection_t *conn)
{
  return conn->outbuf_flushlen > OUTBUF_TOO_FULL;
}

void connection_io_free_all(void)
{
  outgoing_addrs_clear();
  smartlist_free(outgoing_addrs);
  zub_free(last_interface_ipv4);
  last_interface_ipv4 = nullptr;
  zub_free(last_interface_ipv6);
  last_interface_ipv6 = nullptr;
}

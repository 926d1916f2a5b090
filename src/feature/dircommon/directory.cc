#include "feature/dircommon/directory.h"

#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/connection.h"
#include "core/or/relay.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/dircommon/http_response.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_stats.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

void spooled_resource_free_(spooled_resource_t *spooled)
{
  zub_free(spooled);
}

namespace {

// An accepted request that nothing reads yet.
bool awaits_dir_server(const connection_t *conn)
{
  return conn->purpose == DIR_PURPOSE_SERVER && conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT;
}

// Most a client keeps before the server's end of file: 10 MB, and 50 MB
// for votes.
constexpr size_t MAX_DIRECTORY_OBJECT_SIZE = 10 * (1 << 20);
constexpr size_t MAX_VOTE_DL_SIZE = 50 * (1 << 20);

// Whether a peer address is one of ours or nearby: such a peer learns
// nothing from being told its address.
bool addr_is_local(const zub_addr_t *addr)
{
  if (zub_addr_is_v4(addr))
    return is_local_addr(zub_addr_to_ipv4h(addr));
  return zub_addr_is_internal(addr, 0);
}

}  // namespace

// Until the directory server exists nothing reads a request: input waits,
// bounded by the largest request it takes (headers below 50000 bytes, a
// body below 16777215), and the connection closes when its client does.
int connection_dir_process_inbuf(dir_connection_t *conn)
{
  constexpr size_t LARGEST_DIR_REQUEST = (50000 - 1) + (0xFFFFFF - 1);
  connection_t *base = &conn->base_;
  if (base->purpose == DIR_PURPOSE_SERVER)
    return awaits_dir_server(base) ? connection_close_if_input_exceeds(base, LARGEST_DIR_REQUEST)
                                   : 0;
  // A client reads until the server closes.
  const size_t max_size =
      base->purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ? MAX_VOTE_DL_SIZE : MAX_DIRECTORY_OBJECT_SIZE;
  if (connection_get_inbuf_len(base) > max_size) {
    log_warn(LD_HTTP,
             "Too much data received from directory connection (%s): denial of service "
             "attempt, or you need to upgrade?",
             base->address);
    connection_mark_for_close(base);
    return -1;
  }
  if (!base->inbuf_reached_eof)
    log_debug(LD_HTTP, "Got data, not eof. Leaving on inbuf.");
  return 0;
}

int connection_dir_finished_flushing(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  if (base->marked_for_close)
    return 0;
  // For a direct connection the response is out; for a tunnelled one only
  // the first leg of it.
  if (conn->dirreq_id)
    geoip_change_dirreq_state(conn->dirreq_id, DIRREQ_TUNNELED, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  else
    geoip_change_dirreq_state(base->global_identifier, DIRREQ_DIRECT,
                              DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  switch (base->state) {
    case DIR_CONN_STATE_CONNECTING:
    case DIR_CONN_STATE_CLIENT_SENDING:
      log_debug(LD_DIR, "client finished sending command.");
      base->state = DIR_CONN_STATE_CLIENT_READING;
      return 0;
    case DIR_CONN_STATE_SERVER_WRITING:
      if (conn->spool)
        log_warn(LD_BUG, "Emptied a dirserv buffer, but it's still spooling!");
      else
        log_debug(LD_DIRSERV, "Finished writing server response. Closing.");
      connection_mark_for_close(base);
      return 0;
    default:
      log_warn(LD_BUG, "called in unexpected state %d.", base->state);
      zub_unreachable_once();
      return -1;
  }
}

int connection_dir_reached_eof(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  if (awaits_dir_server(base))
    return connection_close_at_eof(base);
  if (base->state != DIR_CONN_STATE_CLIENT_READING) {
    log_info(LD_HTTP, "conn reached eof, not reading. [state=%d] Closing.", base->state);
    // Nothing more is worth flushing to a peer that has gone.
    connection_close_immediate(base);
    connection_mark_for_close(base);
    return -1;
  }
  const int retval = connection_dir_client_reached_eof(conn);
  if (retval == 0)
    base->state = DIR_CONN_STATE_CLIENT_FINISHED;
  connection_mark_for_close(base);
  return retval;
}

int connection_dir_finished_connecting(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  zub_require(base->state == DIR_CONN_STATE_CONNECTING);
  log_debug(LD_HTTP, "Dir connection to router %s:%u established.", base->address,
            unsigned(base->port));
  base->state = DIR_CONN_STATE_CLIENT_SENDING;
  return 0;
}

int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }

// ---- Response heads of the server ----

void write_http_response_header_impl(dir_connection_t *conn, long length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime)
{
  const time_t now = approx_time();
  char date[RFC1123_TIME_LEN + 1];
  format_rfc1123_time(date, now);
  std::string head = std::string("HTTP/1.0 200 OK\r\nDate: ") + date + "\r\n";
  if (type)
    head += std::string("Content-Type: ") + type + "\r\n";
  // A client on our own network would learn a private address.
  if (!addr_is_local(&conn->base_.addr))
    head += std::string("X-Your-Address-Is: ") + conn->base_.address + "\r\n";
  if (encoding)
    head += std::string("Content-Encoding: ") + encoding + "\r\n";
  if (length >= 0)
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (cache_lifetime > 0) {
    char expires[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(expires, now + cache_lifetime);
    head += std::string("Expires: ") + expires + "\r\n";
  } else if (cache_lifetime == 0) {
    head += "Pragma: no-cache\r\n";
  }
  if (extra_headers)
    head += extra_headers;
  head += "\r\n";
  connection_buf_add(head.data(), head.size(), &conn->base_);
}

void write_http_response_headers(dir_connection_t *conn, long length, compress_method_t method,
                                 const char *extra_headers, long cache_lifetime)
{
  write_http_response_header_impl(conn, length,
                                  method == NO_METHOD ? "text/plain" : "application/octet-stream",
                                  compression_method_get_name(method), extra_headers,
                                  cache_lifetime);
}

void write_short_http_response(dir_connection_t *conn, int status, const char *reason_phrase)
{
  if (!reason_phrase) {
    zub_unreachable_once();
    reason_phrase = "unspecified";
  }
  std::string date_line;
  if (server_mode(get_options())) {
    char date[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(date, approx_time());
    date_line = std::string("Date: ") + date + "\r\n";
  }
  const std::string head =
      "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase + "\r\n" + date_line + "\r\n";
  log_debug(LD_DIRSERV, "Wrote status 'HTTP/1.0 %d %s'", status, reason_phrase);
  connection_buf_add(head.data(), head.size(), &conn->base_);
}

compression_level_t choose_compression_level(ssize_t n_bytes)
{
  // Short of memory lately: spend time, not buffers.
  if (have_been_under_memory_pressure())
    return HIGH_COMPRESSION;
  if (n_bytes < 0)
    return HIGH_COMPRESSION;
  if (n_bytes < 1024)
    return LOW_COMPRESSION;
  if (n_bytes < 2048)
    return MEDIUM_COMPRESSION;
  return HIGH_COMPRESSION;
}

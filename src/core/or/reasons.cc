#include "core/or/reasons.h"

#include <cerrno>
#include <cstring>

#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/tls/zubtls_err.h"

namespace {

// The generic failures that stand in for a code without an answer of its
// own.
constexpr int SOCKS5_GENERAL_ERROR = 1;
constexpr const char *HTTP_WEIRD_REASON_LINE =
    "HTTP/1.0 500 Internal Server Error (weird end reason)\r\n\r\n";

// One stream reason and what it stands for in each place it is shown. A
// null text or line, or a negative SOCKS reply, means "none of its own".
struct stream_reason_row_t {
  int code;
  const char *control;
  const char *text;
  int socks5;
  const char *http;
};

constexpr stream_reason_row_t stream_reasons[] = {
    {0, nullptr, nullptr, 0, "HTTP/1.0 200 OK\r\n\r\n"},
    {END_STREAM_REASON_MISC, "MISC", "misc error", 1,
     "HTTP/1.0 500 Internal Server Error\r\n\r\n"},
    {END_STREAM_REASON_RESOLVEFAILED, "RESOLVEFAILED", "resolve failed", 4,
     "HTTP/1.0 404 Not Found (resolve failed)\r\n\r\n"},
    {END_STREAM_REASON_CONNECTREFUSED, "CONNECTREFUSED", "connection refused", 5,
     "HTTP/1.0 403 Forbidden (connection refused)\r\n\r\n"},
    {END_STREAM_REASON_EXITPOLICY, "EXITPOLICY", "exit policy failed", 2,
     "HTTP/1.0 403 Forbidden (exit policy)\r\n\r\n"},
    {END_STREAM_REASON_DESTROY, "DESTROY", "destroyed", 1,
     "HTTP/1.0 502 Bad Gateway (destroy cell received)\r\n\r\n"},
    {END_STREAM_REASON_DONE, "DONE", "closed normally", 5,
     "HTTP/1.0 502 Bad Gateway (unexpected close)\r\n\r\n"},
    {END_STREAM_REASON_TIMEOUT, "TIMEOUT", "gave up (timeout)", 6,
     "HTTP/1.0 504 Gateway Timeout\r\n\r\n"},
    {END_STREAM_REASON_NOROUTE, "NOROUTE", "no route to host", 4,
     "HTTP/1.0 404 Not Found (no route)\r\n\r\n"},
    {END_STREAM_REASON_HIBERNATING, "HIBERNATING", "server is hibernating", 1,
     "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n\r\n"},
    {END_STREAM_REASON_INTERNAL, "INTERNAL", "internal error at server", 1,
     "HTTP/1.0 502 Bad Gateway (internal error)\r\n\r\n"},
    {END_STREAM_REASON_RESOURCELIMIT, "RESOURCELIMIT", "server out of resources", 1,
     "HTTP/1.0 502 Bad Gateway (resource limit)\r\n\r\n"},
    {END_STREAM_REASON_CONNRESET, "CONNRESET", "connection reset", 5,
     "HTTP/1.0 403 Forbidden (connection reset)\r\n\r\n"},
    {END_STREAM_REASON_ZUBPROTOCOL, "ZUBPROTOCOL", "Zub protocol error", 1,
     "HTTP/1.0 502 Bad Gateway (zub protocol violation)\r\n\r\n"},
    {END_STREAM_REASON_NOTDIRECTORY, "NOTDIRECTORY", "not a directory", -1, nullptr},
    {END_STREAM_REASON_ENTRYPOLICY, nullptr, nullptr, 2,
     "HTTP/1.0 403 Forbidden (entry policy violation)\r\n\r\n"},
    {END_STREAM_REASON_CANT_ATTACH, "CANT_ATTACH", nullptr, 1, nullptr},
    {END_STREAM_REASON_NET_UNREACHABLE, "NET_UNREACHABLE", nullptr, 3, nullptr},
    {END_STREAM_REASON_SOCKS_PROTOCOL, "SOCKS_PROTOCOL", nullptr, 1, nullptr},
    {END_STREAM_REASON_CANT_FETCH_ORIG_DEST, nullptr, nullptr, -1, nullptr},
    {END_STREAM_REASON_INVALID_NATD_DEST, nullptr, nullptr, -1, nullptr},
    {END_STREAM_REASON_PRIVATE_ADDR, "PRIVATE_ADDR", nullptr, 1, nullptr},
    {END_STREAM_REASON_HTTP_PROTOCOL, "HTTP_PROTOCOL", nullptr, 1, nullptr},
};

const stream_reason_row_t *find_stream_reason(int code)
{
  for (const stream_reason_row_t &row : stream_reasons) {
    if (row.code == code)
      return &row;
  }
  return nullptr;
}

// The highest code a one-byte END-cell reason can hold; a stream reason up
// to here may have come from a peer.
constexpr int MAX_END_CELL_REASON = 255;

}  // namespace

const char *stream_end_reason_to_control_string(int reason)
{
  const stream_reason_row_t *row = find_stream_reason(reason & END_STREAM_REASON_MASK);
  return row ? row->control : nullptr;
}

const char *stream_end_reason_to_string(int reason)
{
  if (reason == -1) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "End cell arrived with length 0. Should be at least 1.");
    return "MALFORMED";
  }
  const stream_reason_row_t *row = find_stream_reason(reason);
  if (row && row->text)
    return row->text;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Reason for ending (%d) not recognized.", reason);
  return "unknown";
}

int stream_end_reason_to_socks5_response(int reason)
{
  const int code = reason & END_STREAM_REASON_MASK;
  if (code == END_STREAM_REASON_HTTP_PROTOCOL) {
    // No SOCKS client ever sees an HTTP front end's protocol failure.
    zub_unreachable();
    return SOCKS5_GENERAL_ERROR;
  }
  const stream_reason_row_t *row = find_stream_reason(code);
  if (row && row->socks5 >= 0)
    return row->socks5;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Reason for ending (%d) not recognized; sending generic socks error.", reason);
  return SOCKS5_GENERAL_ERROR;
}

const char *end_reason_to_http_connect_response_line(int reason)
{
  const int code = reason & END_STREAM_REASON_MASK;
  const stream_reason_row_t *row = find_stream_reason(code);
  if (row && row->http)
    return row->http;
  // An END cell's reason is the peer's choice, so one without a line is the
  // peer's doing. The client's own refusals before any exit was asked (no
  // exit allows the destination, a private address, the network down) reach
  // a tunnel client in normal use; any other local code without a line is
  // ours.
  if (code <= MAX_END_CELL_REASON)
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Reason for ending (%d) not recognized; sending generic HTTP error.", reason);
  else if (code != END_STREAM_REASON_CANT_ATTACH && code != END_STREAM_REASON_PRIVATE_ADDR &&
           code != END_STREAM_REASON_NET_UNREACHABLE)
    zub_unreachable();
  return HTTP_WEIRD_REASON_LINE;
}

int errno_to_stream_end_reason(int e)
{
  switch (e) {
    case EPIPE: return END_STREAM_REASON_DONE;
    case EPERM:
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH: return END_STREAM_REASON_NOROUTE;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
    case EISCONN:
    case ENOTCONN: return END_STREAM_REASON_INTERNAL;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENOBUFS: return END_STREAM_REASON_RESOURCELIMIT;
    case ECONNRESET: return END_STREAM_REASON_CONNRESET;
    case ETIMEDOUT: return END_STREAM_REASON_TIMEOUT;
    case ECONNREFUSED: return END_STREAM_REASON_CONNECTREFUSED;
    default:
      log_info(LD_EDGE,
               "Didn't recognize errno %d (%s); telling the client that we are ending a "
               "stream for 'misc' reason.",
               e, strerror(e));
      return END_STREAM_REASON_MISC;
  }
}

const char *circuit_end_reason_to_control_string(int reason)
{
  int is_remote = 0;
  if (reason >= 0 && (reason & END_CIRC_REASON_FLAG_REMOTE)) {
    reason &= ~END_CIRC_REASON_FLAG_REMOTE;
    is_remote = 1;
  }
  switch (reason) {
    case END_CIRC_AT_ORIGIN: return "ORIGIN";
    case END_CIRC_REASON_NONE: return "NONE";
    case END_CIRC_REASON_ZUBPROTOCOL: return "ZUBPROTOCOL";
    case END_CIRC_REASON_INTERNAL: return "INTERNAL";
    case END_CIRC_REASON_REQUESTED: return "REQUESTED";
    case END_CIRC_REASON_HIBERNATING: return "HIBERNATING";
    case END_CIRC_REASON_RESOURCELIMIT: return "RESOURCELIMIT";
    case END_CIRC_REASON_CONNECTFAILED: return "CONNECTFAILED";
    case END_CIRC_REASON_OR_IDENTITY: return "OR_IDENTITY";
    case END_CIRC_REASON_CHANNEL_CLOSED: return "CHANNEL_CLOSED";
    case END_CIRC_REASON_FINISHED: return "FINISHED";
    case END_CIRC_REASON_TIMEOUT: return "TIMEOUT";
    case END_CIRC_REASON_DESTROYED: return "DESTROYED";
    case END_CIRC_REASON_NOPATH: return "NOPATH";
    case END_CIRC_REASON_NOSUCHSERVICE: return "NOSUCHSERVICE";
    case END_CIRC_REASON_MEASUREMENT_EXPIRED: return "MEASUREMENT_EXPIRED";
    case END_CIRC_REASON_IP_NOW_REDUNDANT: return "IP_NOW_REDUNDANT";
    default:
      if (is_remote)
        log_warn(LD_PROTOCOL, "Remote server sent bogus reason code %d", reason);
      else
        log_warn(LD_BUG, "Unrecognized reason code %d", reason);
      return nullptr;
  }
}

int errno_to_orconn_end_reason(int e)
{
  switch (e) {
    case EPIPE: return END_OR_CONN_REASON_DONE;
    case ENOTCONN:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH: return END_OR_CONN_REASON_NO_ROUTE;
    case ECONNRESET: return END_OR_CONN_REASON_CONNRESET;
    case ETIMEDOUT: return END_OR_CONN_REASON_TIMEOUT;
    case ECONNREFUSED: return END_OR_CONN_REASON_REFUSED;
    case EBADF:
    case ENOMEM:
    case EACCES:
    case EFAULT:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case ENOBUFS: return END_OR_CONN_REASON_RESOURCE_LIMIT;
    default:
      log_info(LD_OR, "Didn't recognize errno %d (%s).", e, strerror(e));
      return END_OR_CONN_REASON_MISC;
  }
}

int tls_error_to_orconn_end_reason(int err)
{
  switch (err) {
    case ZUB_TLS_ERR_UNEXPECTED_CLOSE: return END_OR_CONN_REASON_IO_ERROR;
    case ZUB_TLS_ERR_CONN_REFUSED: return END_OR_CONN_REASON_REFUSED;
    case ZUB_TLS_ERR_CONN_RESET: return END_OR_CONN_REASON_CONNRESET;
    case ZUB_TLS_ERR_HOST_UNREACHABLE: return END_OR_CONN_REASON_NO_ROUTE;
    case ZUB_TLS_ERR_TIMED_OUT: return END_OR_CONN_REASON_TIMEOUT;
    case ZUB_TLS_WANT_READ:
    case ZUB_TLS_WANT_WRITE:
    case ZUB_TLS_CLOSED:
    case ZUB_TLS_DONE: return END_OR_CONN_REASON_DONE;
    default: return END_OR_CONN_REASON_MISC;
  }
}

const char *orconn_end_reason_to_control_string(int r)
{
  switch (r) {
    case 0: return "";
    case END_OR_CONN_REASON_DONE: return "DONE";
    case END_OR_CONN_REASON_REFUSED: return "CONNECTREFUSED";
    case END_OR_CONN_REASON_OR_IDENTITY: return "IDENTITY";
    case END_OR_CONN_REASON_CONNRESET: return "CONNECTRESET";
    case END_OR_CONN_REASON_TIMEOUT: return "TIMEOUT";
    case END_OR_CONN_REASON_NO_ROUTE: return "NOROUTE";
    case END_OR_CONN_REASON_IO_ERROR: return "IOERROR";
    case END_OR_CONN_REASON_RESOURCE_LIMIT: return "RESOURCELIMIT";
    case END_OR_CONN_REASON_PT_MISSING: return "PT_MISSING";
    case END_OR_CONN_REASON_MISC: return "MISC";
    default:
      log_warn(LD_BUG, "Unrecognized or_conn reason code %d", r);
      return "UNKNOWN";
  }
}

const char *socks4_response_code_to_string(int code)
{
  switch (code & 0xff) {
    case 90: return "connection accepted";
    case 91: return "server rejected connection";
    case 92: return "server cannot connect to identd on this client";
    case 93: return "user id does not match identd";
    default: return "invalid SOCKS 4 response code";
  }
}

const char *socks5_response_code_to_string(int code)
{
  switch (code & 0xff) {
    case 0: return "connection accepted";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "unknown reason";
  }
}

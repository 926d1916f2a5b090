#include "core/or/reasons.h"

#include <cerrno>
#include <cstring>

#include "lib/log/log.h"
#include "lib/tls/zubtls_err.h"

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

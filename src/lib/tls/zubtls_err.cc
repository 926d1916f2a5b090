#include "lib/tls/zubtls_err.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log/log.h"
#include "lib/tls/zubtls_st.h"

namespace {

const char *or_null(const char *s)
{
  return (s && *s) ? s : "(null)";
}

// Reasons a peer that speaks another protocol provokes: not worth a warning.
bool is_wrong_protocol_reason(unsigned long err)
{
  if (ERR_GET_LIB(err) != ERR_LIB_SSL)
    return false;
  switch (ERR_GET_REASON(err)) {
#ifdef SSL_R_HTTPS_PROXY_REQUEST
    case SSL_R_HTTPS_PROXY_REQUEST:
#endif
#ifdef SSL_R_HTTP_REQUEST
    case SSL_R_HTTP_REQUEST:
#endif
#ifdef SSL_R_RECORD_LENGTH_MISMATCH
    case SSL_R_RECORD_LENGTH_MISMATCH:
#endif
#ifdef SSL_R_RECORD_TOO_LARGE
    case SSL_R_RECORD_TOO_LARGE:
#endif
#ifdef SSL_R_UNKNOWN_PROTOCOL
    case SSL_R_UNKNOWN_PROTOCOL:
#endif
#ifdef SSL_R_UNSUPPORTED_PROTOCOL
    case SSL_R_UNSUPPORTED_PROTOCOL:
#endif
      return true;
    default:
      return false;
  }
}

const char *ssl_state_text(const zub_tls_t *tls)
{
  return (tls && tls->ssl) ? SSL_state_string_long(tls->ssl) : "---";
}

void log_one_error(zub_tls_t *tls, unsigned long err, const char *func, int severity,
                   log_domain_mask_t domain, const char *doing)
{
  const char *state = ssl_state_text(tls);
  const char *addr = tls ? tls->address : nullptr;
  if (is_wrong_protocol_reason(err))
    severity = LOG_INFO;
  const char *reason = or_null(ERR_reason_error_string(err));
  const char *lib = or_null(ERR_lib_error_string(err));
  func = or_null(func);
  if (doing) {
    log_fn(severity, domain, "TLS error while %s%s%s: %s (in %s:%s:%s)", doing,
           addr ? " with " : "", addr ? addr : "", reason, lib, func, state);
  } else {
    log_fn(severity, domain, "TLS error%s%s: %s (in %s:%s:%s)", addr ? " with " : "",
           addr ? addr : "", reason, lib, func, state);
  }
}

}  // namespace

const char *zub_tls_err_to_string(int err)
{
  if (err >= 0)
    return "[Not an error.]";
  switch (err) {
    case ZUB_TLS_ERR_MISC: return "misc error";
    case ZUB_TLS_ERR_UNEXPECTED_CLOSE: return "unexpected close";
    case ZUB_TLS_ERR_CONN_REFUSED: return "connection refused";
    case ZUB_TLS_ERR_CONN_RESET: return "connection reset";
    case ZUB_TLS_ERR_HOST_UNREACHABLE: return "host unreachable";
    case ZUB_TLS_ERR_TIMED_OUT: return "connection timed out";
    case ZUB_TLS_CLOSED: return "closed";
    case ZUB_TLS_WANT_READ: return "want to read";
    case ZUB_TLS_WANT_WRITE: return "want to write";
    default: return "(unknown error code)";
  }
}

int zub_errno_to_tls_error(int e)
{
  switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ZUB_TLS_ERR_HOST_UNREACHABLE;
    case ECONNRESET:
      return ZUB_TLS_ERR_CONN_RESET;
    case ETIMEDOUT:
      return ZUB_TLS_ERR_TIMED_OUT;
    case ECONNREFUSED:
      return ZUB_TLS_ERR_CONN_REFUSED;
    default:
      return ZUB_TLS_ERR_MISC;
  }
}

void zub_tls_log_one_error(zub_tls_t *tls, unsigned long err, int severity,
                           log_domain_mask_t domain, const char *doing)
{
  // The library no longer names the function of a bare error code.
  log_one_error(tls, err, nullptr, severity, domain, doing);
}

void tls_log_errors(zub_tls_t *tls, int severity, log_domain_mask_t domain, const char *doing)
{
  const char *func = nullptr;
  unsigned long err;
  while ((err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0)
    log_one_error(tls, err, func, severity, domain, doing);
}

void check_no_tls_errors_(const char *fname, int line)
{
  if (ERR_peek_error() == 0)
    return;
  log_warn(LD_CRYPTO, "Unhandled OpenSSL errors found at %s:%d: ", fname, line);
  tls_log_errors(nullptr, LOG_WARN, LD_NET, nullptr);
}

int zub_tls_get_error(zub_tls_t *tls, int r, int extra, const char *doing, int severity,
                      log_domain_mask_t domain)
{
  const int err = SSL_get_error(tls->ssl, r);
  const int saved_errno = errno;
  int tls_err;
  switch (err) {
    case SSL_ERROR_NONE:
      return ZUB_TLS_DONE;
    case SSL_ERROR_WANT_READ:
      return ZUB_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
      return ZUB_TLS_WANT_WRITE;
    case SSL_ERROR_SYSCALL:
      if (extra & ZUB_TLS_CATCH_SYSCALL)
        return ZUB_TLS_CAUGHT_SYSCALL;
      if (r == 0) {
        log_fn(severity, LD_NET, "TLS error: unexpected close while %s (%s)", doing,
               SSL_state_string_long(tls->ssl));
        tls_err = ZUB_TLS_ERR_UNEXPECTED_CLOSE;
      } else {
        log_fn(severity, LD_NET, "TLS error: <syscall error while %s> (errno=%d: %s; state=%s)",
               doing, saved_errno, strerror(saved_errno), SSL_state_string_long(tls->ssl));
        tls_err = zub_errno_to_tls_error(saved_errno);
      }
      break;
    case SSL_ERROR_ZERO_RETURN:
      if (extra & ZUB_TLS_CATCH_ZERO_RETURN)
        return ZUB_TLS_CAUGHT_ZERO_RETURN;
      log_fn(severity, LD_NET, "TLS connection closed while %s in state %s", doing,
             SSL_state_string_long(tls->ssl));
      tls_err = ZUB_TLS_CLOSED;
      break;
    default: {
      // A socket closed without close_notify now arrives as a protocol error
      // of its own; it is the same event as an end of file on the socket.
      const unsigned long first = ERR_peek_error();
      if (err == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
          ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        (void)ERR_get_error();
        if (extra & ZUB_TLS_CATCH_SYSCALL) {
          ERR_clear_error();
          return ZUB_TLS_CAUGHT_SYSCALL;
        }
        log_fn(severity, LD_NET, "TLS error: unexpected close while %s (%s)", doing,
               SSL_state_string_long(tls->ssl));
        tls_err = ZUB_TLS_ERR_UNEXPECTED_CLOSE;
      } else {
        tls_err = ZUB_TLS_ERR_MISC;
      }
      break;
    }
  }
  tls_log_errors(tls, severity, domain, doing);
  return tls_err;
}

void zub_tls_get_state_description(zub_tls_t *tls, char *buf, size_t sz)
{
  if (!buf || sz == 0)
    return;
  if (!tls || !tls->ssl) {
    snprintf(buf, sz, "%s", "(No SSL object)");
    return;
  }
  const char *suffix;
  switch (tls->state) {
    case ZUB_TLS_ST_HANDSHAKE: suffix = " in HANDSHAKE"; break;
    case ZUB_TLS_ST_OPEN: suffix = " in OPEN"; break;
    case ZUB_TLS_ST_GOTCLOSE: suffix = " in GOTCLOSE"; break;
    case ZUB_TLS_ST_SENTCLOSE: suffix = " in SENTCLOSE"; break;
    case ZUB_TLS_ST_CLOSED: suffix = " in CLOSED"; break;
    case ZUB_TLS_ST_RENEGOTIATE: suffix = " in RENEGOTIATE"; break;
    case ZUB_TLS_ST_BUFFEREVENT: suffix = ""; break;
    default: suffix = " in unknown TLS state"; break;
  }
  snprintf(buf, sz, "%s%s", SSL_state_string_long(tls->ssl), suffix);
}

#pragma once
// Result codes of the TLS operations, the mapping of the library's error
// kinds and of socket errors onto them, and the logging of the library's
// error queue (its severity lowered for peers that speak the wrong protocol).

#include <cstddef>

#include "lib/log/log.h"

struct zub_tls_t;

#define ZUB_TLS_DONE 0
#define ZUB_TLS_WANT_WRITE (-1)
#define ZUB_TLS_WANT_READ (-2)
#define ZUB_TLS_CLOSED (-3)
#define ZUB_TLS_ERR_TIMED_OUT (-4)
#define ZUB_TLS_ERR_HOST_UNREACHABLE (-5)
#define ZUB_TLS_ERR_CONN_RESET (-6)
#define ZUB_TLS_ERR_CONN_REFUSED (-7)
#define ZUB_TLS_ERR_UNEXPECTED_CLOSE (-8)
#define ZUB_TLS_ERR_MISC (-9)
// Returned only to a caller that asked for them with a catch flag.
#define ZUB_TLS_CAUGHT_ZERO_RETURN (-10)
#define ZUB_TLS_CAUGHT_SYSCALL (-11)

// Catch flags of zub_tls_get_error.
#define ZUB_TLS_CATCH_SYSCALL 1
#define ZUB_TLS_CATCH_ZERO_RETURN 2

// "[Not an error.]" for any value >= 0, the code's text, or
// "(unknown error code)".
const char *zub_tls_err_to_string(int err);
// The code of a socket error number; ZUB_TLS_ERR_MISC for most.
int zub_errno_to_tls_error(int e);
// The code for `r`, the result of a library read, write, accept, connect or
// handshake call on tls; failures are logged naming `doing`, and the error
// queue is left empty.
int zub_tls_get_error(zub_tls_t *tls, int r, int extra, const char *doing, int severity,
                      log_domain_mask_t domain);
// Logs every entry of the library's error queue, one line each, and leaves it
// empty. tls and doing may be null.
void tls_log_errors(zub_tls_t *tls, int severity, log_domain_mask_t domain, const char *doing);
void zub_tls_log_one_error(zub_tls_t *tls, unsigned long err, int severity,
                           log_domain_mask_t domain, const char *doing);
// Logs errors some earlier call left queued, as unhandled, naming the caller.
void check_no_tls_errors_(const char *fname, int line);
#define check_no_tls_errors() check_no_tls_errors_(__FILE__, __LINE__)
// The library's long state text and our state, or "(No SSL object)";
// truncated to sz bytes with its NUL.
void zub_tls_get_state_description(zub_tls_t *tls, char *buf, size_t sz);

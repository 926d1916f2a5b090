#pragma once
// Logging by severity and domain. A message is formatted once into a
// time-stamped line and handed to every sink whose severity list takes it.

#include <cstdarg>
#include <cstdint>

#include "lib/log/escape.h"
#include "lib/log/ratelim.h"

// Severities: the system log's priorities; lower is more severe.
#define LOG_ERR 3
#define LOG_WARN 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7

extern const int LOG_WARN_;
extern const int LOG_NOTICE_;

typedef uint32_t log_domain_mask_t;

#define LD_GENERAL (1u << 0)
#define LD_CRYPTO (1u << 1)
#define LD_NET (1u << 2)
#define LD_CONFIG (1u << 3)
#define LD_FS (1u << 4)
#define LD_PROTOCOL (1u << 5)
#define LD_MM (1u << 6)
#define LD_HTTP (1u << 7)
#define LD_APP (1u << 8)
#define LD_CONTROL (1u << 9)
#define LD_CIRC (1u << 10)
#define LD_REND (1u << 11)
#define LD_BUG (1u << 12)
#define LD_DIR (1u << 13)
#define LD_DIRSERV (1u << 14)
#define LD_OR (1u << 15)
#define LD_EDGE (1u << 16)
#define LD_EXIT LD_EDGE
#define LD_ACCT (1u << 17)
#define LD_HIST (1u << 18)
#define LD_HANDSHAKE (1u << 19)
#define LD_HEARTBEAT (1u << 20)
#define LD_CHANNEL (1u << 21)
#define LD_SCHED (1u << 22)
#define LD_GUARD (1u << 23)
#define LD_CONSDIFF (1u << 24)
#define LD_DOS (1u << 25)
#define N_LOGGING_DOMAINS 26
#define LD_ALL_DOMAINS ((1u << N_LOGGING_DOMAINS) - 1)
// Flags, not domains.
#define LD_NOFUNCNAME (1u << 30)
#define LOG_NO_FUNCNAME LD_NOFUNCNAME
#define LD_NOCB (1u << 31)
#define LOG_NO_CALLBACK LD_NOCB

// The most verbose severity any sink accepts; read without the lock.
extern int log_global_min_severity_;

inline bool log_message_is_interesting(int severity)
{
  return severity <= log_global_min_severity_;
}

void zub_log(int severity, log_domain_mask_t domain, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_fn_(int severity, log_domain_mask_t domain, const char *fn, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void zub_log_string(int severity, log_domain_mask_t domain, const char *fn, const char *text);
// The common core: formats and delivers. `funcname` and `suffix` may be null.
void logv(int severity, log_domain_mask_t domain, const char *funcname, const char *suffix,
          const char *format, va_list ap) __attribute__((format(printf, 5, 0)));

// Call-site forms: the function name is the caller's.
#define log_fn(severity, domain, ...)                                  \
  do {                                                                 \
    if (__builtin_expect(log_message_is_interesting(severity), 0))     \
      log_fn_((severity), (domain), __func__, __VA_ARGS__);            \
  } while (0)
#define log_err(domain, ...) log_fn(LOG_ERR, (domain), __VA_ARGS__)
#define log_warn(domain, ...) log_fn(LOG_WARN, (domain), __VA_ARGS__)
#define log_notice(domain, ...) log_fn(LOG_NOTICE, (domain), __VA_ARGS__)
#define log_info(domain, ...) log_fn(LOG_INFO, (domain), __VA_ARGS__)
#define log_debug(domain, ...) log_fn(LOG_DEBUG, (domain), __VA_ARGS__)

// Sets up the log lock; with `disable_startup_queue` messages are not held
// for replay into the configured sinks.
void init_logging(int disable_startup_queue);
// Removes and frees every sink and queue.
void logs_free_all(void);

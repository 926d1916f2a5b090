#pragma once
// Logging by severity and domain. A message is formatted once into a
// time-stamped line and handed to every sink whose severity list takes it.

#include <atomic>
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

// The most verbose severity any sink accepts. Written under the log lock,
// read without it: a stale value at worst formats a message nobody wants or
// drops one at the moment of a change.
extern std::atomic<int> log_global_min_severity_;

inline bool log_message_is_interesting(int severity)
{
  return severity <= log_global_min_severity_.load(std::memory_order_relaxed);
}

// Which domains a sink takes at each severity, error first, debug last. A
// sink takes a message when the mask of its severity shares a bit with the
// message's domain mask.
struct log_severity_list_t {
  log_domain_mask_t masks[LOG_DEBUG - LOG_ERR + 1];
};
#define SEVERITY_MASK_IDX(sev) ((sev) - LOG_ERR)

// Delivery to an in-process sink: the text after the line's time, severity
// and domain prefix, with its newline.
typedef void (*log_callback)(int severity, log_domain_mask_t domain, const char *msg);
// Run when the deferred-callback queue stops being empty.
typedef void (*pending_callback_callback)(void);

void zub_log(int severity, log_domain_mask_t domain, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_fn_(int severity, log_domain_mask_t domain, const char *fn, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// As log_fn_, unless `ratelim` holds the message back; the limiter's notice
// of suppressed messages is appended.
void log_fn_ratelim_(ratelim_t *ratelim, int severity, log_domain_mask_t domain, const char *fn,
                     const char *format, ...) __attribute__((format(printf, 5, 6)));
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
#define log_fn_ratelim(ratelim, severity, domain, ...)                       \
  do {                                                                       \
    if (__builtin_expect(log_message_is_interesting(severity), 0))           \
      log_fn_ratelim_((ratelim), (severity), (domain), __func__, __VA_ARGS__); \
  } while (0)
#define log_err(domain, ...) log_fn(LOG_ERR, (domain), __VA_ARGS__)
#define log_warn(domain, ...) log_fn(LOG_WARN, (domain), __VA_ARGS__)
#define log_notice(domain, ...) log_fn(LOG_NOTICE, (domain), __VA_ARGS__)
#define log_info(domain, ...) log_fn(LOG_INFO, (domain), __VA_ARGS__)
#define log_debug(domain, ...) log_fn(LOG_DEBUG, (domain), __VA_ARGS__)

// Sets up the log lock; with `disable_startup_queue` messages are not held
// for replay into the configured sinks.
void init_logging(int disable_startup_queue);

// Adding sinks. Each new sink goes first in the list and keeps its own copy
// of the severity list.
// A temporary sink on standard output from `min_severity` to error, all domains.
void add_temp_log(int min_severity);
// A sink on an open descriptor that stays the caller's.
void add_stream_log(const log_severity_list_t *severity, const char *name, int fd);
// A file sink that owns `fd` and writes the opening line. 0, or -1 when the
// descriptor is bad or cannot be written (it is closed then).
[[nodiscard]] int add_file_log(const log_severity_list_t *severity, const char *filename, int fd);
// A system-log sink; the first opens the system log as "Zub" or "Zub-TAG". 0.
int add_syslog_log(const log_severity_list_t *severity, const char *syslog_identity_tag);
// A sink that calls `cb` under the log lock. 0.
int add_callback_log(const log_severity_list_t *severity, log_callback cb);
// Gives every sink calling `cb` the range loglevelMin..loglevelMax, all domains.
void change_callback_log_severity(int loglevelMin, int loglevelMax, log_callback cb);
void logs_set_pending_callback_callback(pending_callback_callback cb);
// Hands the deferred messages to the callback sinks.
void flush_pending_log_callbacks(void);
// Stops queueing and replays the start-up queue into every sink that is not
// on standard output or standard error.
void flush_log_messages_from_startup(void);
void logs_set_domain_logging(int enabled);
void set_log_time_granularity(int granularity_msec);
// Replaces the name in the opening line of log files; null for the default.
void log_set_application_name(const char *name);

// Reconfiguration: mark the current sinks temporary, add the new ones, then
// either close_temp_logs (keep the new) or rollback_log_changes (keep the old).
void mark_logs_temp(void);
void close_temp_logs(void);
void rollback_log_changes(void);
// Every sink takes every severity and domain.
void switch_logs_debug(void);
// 1 while some sink still runs with the severities switch_logs_debug gave
// it instead of its configured ones; sinks built afterwards start clear.
int logs_switched_to_debug(void);
// Empties the file behind every sink with a descriptor.
void truncate_logs(void);
struct smartlist_t;
// Appends a copy of the name of every sink that is a file or stream and not
// temporary.
void zub_log_get_logfile_names(smartlist_t *out);
// Points the raw error output at the sinks that take error-severity bugs.
void zub_log_update_sigsafe_err_fds(void);
// The most verbose severity any sink takes, or LOG_ERR without sinks.
int get_min_log_level(void);
// Removes and frees every sink and queue.
void logs_free_all(void);

// Severity configuration text.
// Parses "[DOMAINS]LOW-HIGH ..." up to a destination word ("file", "stderr",
// "stdout", "syslog", "android"), moving *cfg_ptr to it. 0 or -1.
[[nodiscard]] int parse_log_severity_config(const char **cfg_ptr, log_severity_list_t *severity_out);
// 3..7 for "err".."debug" in any letter case, else -1.
int parse_log_level(const char *level);
// The name of a severity in 3..7.
const char *log_level_to_string(int level);
// All domains for every severity from loglevelMax (most severe) to loglevelMin.
void set_log_severity_config(int loglevelMin, int loglevelMax, log_severity_list_t *severity_out);

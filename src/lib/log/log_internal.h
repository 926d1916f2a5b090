#pragma once
// Logging internals shared by the module's files and its tests.

#include "lib/log/log.h"

// Names of the domains in bit order, then null.
extern const char *const domain_list[];

// The domain names of `domain` (flags ignored) from the highest bit down,
// separated by ",", into buf; returns the end of what was written.
char *domain_to_string(log_domain_mask_t domain, char *buf, size_t buflen);

// Formats one line into buf (at least 2 bytes more than its content may
// use), ending in a newline and a NUL. Returns its length; *end_of_prefix
// points past the time, severity and domains.
size_t format_msg(char *buf, size_t buf_len, log_domain_mask_t domain, int severity,
                  const char *funcname, const char *suffix, const char *format, va_list ap,
                  char **end_of_prefix) __attribute__((format(printf, 7, 0)));

// The text appended to every BUG-domain line.
extern const char zub_bug_suffix[];

// What a system-log sink calls; tests replace it.
struct log_syslog_ops_t {
  void (*open)(const char *ident, int option, int facility);
  void (*write)(int priority, const char *msg);
  void (*close)(void);
};
// Installs `ops` (null: the system's) and returns the previous ones.
const log_syslog_ops_t *log_set_syslog_ops(const log_syslog_ops_t *ops);

// Turns the start-up queue back on, so tests can see queueing and replay.
void log_enable_startup_queue_for_testing(void);
// The number of messages on the start-up and deferred-callback queues.
int log_startup_queue_len_for_testing(void);
int log_pending_cb_len_for_testing(void);

#pragma once
// Stack traces for bug reports and the fatal-signal handler.

// The logging function a logged trace is written through (zub_log's shape).
typedef void (*zub_log_fn)(int severity, unsigned domain, const char *fmt, ...);

// Logs "MSG. Stack trace:" and one line per frame through `logger`.
void log_backtrace_impl(int severity, unsigned domain, const char *msg, zub_log_fn logger);
// Writes one symbolised line per frame to every error descriptor; signal-safe.
void dump_stack_symbols_to_error_fds(void);
// Sets the crash label and installs the fatal-signal handler. 0, or -errno.
int configure_backtrace_handler(const char *zub_version);
// The handler stays installed until exit.
void clean_up_backtrace_handler(void);

#include "lib/err/backtrace.h"

#include <execinfo.h>

#include <cstdlib>

#include "lib/err/sigsafe_log.h"

namespace {
constexpr int MAX_DEPTH = 256;
void *cb_buf[MAX_DEPTH];
}  // namespace

void log_backtrace_impl(int severity, unsigned domain, const char *msg, zub_log_fn logger)
{
  // Full handling (lock, frame names) lives with the crash handler.
  const int depth = backtrace(cb_buf, MAX_DEPTH);
  char **symbols = backtrace_symbols(cb_buf, depth);
  logger(severity, domain, "%s. Stack trace:", msg);
  if (!symbols) {
    logger(severity, domain, "    Unable to generate backtrace.");
    return;
  }
  for (int i = 0; i < depth; ++i)
    logger(severity, domain, "    %s", symbols[i]);
  free(symbols);
}

void dump_stack_symbols_to_error_fds(void)
{
  const int depth = backtrace(cb_buf, MAX_DEPTH);
  const int *fds;
  const int n = zub_log_get_sigsafe_err_fds(&fds);
  for (int i = 0; i < n; ++i)
    backtrace_symbols_fd(cb_buf, depth, fds[i]);
}

int configure_backtrace_handler(const char *)
{
  return 0;
}

void clean_up_backtrace_handler(void) {}

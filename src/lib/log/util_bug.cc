/*
 * Reports failed invariant checks for the macros in the header: a report writes one log line, then
 * a backtrace headed by a similar message. Neither reporting function ends the process; the fatal
 * macros call abort() themselves once zub_assertion_failed_ returns. The once macros compare their
 * own flags with the generation counter kept here.
 */
#include "lib/log/util_bug.h"

#include "lib/err/backtrace.h"
#include "lib/log/log.h"
#include "lib/string/printf.h"

// Starts at 1: a flag that never reported holds 0.
std::atomic<unsigned> zub_once_generation_{1};

void zub_bug_reset_once_reports_for_test(void)
{
  // Flags set before this hold an older number, so their sites count as not yet reported.
  zub_once_generation_.fetch_add(1, std::memory_order_relaxed);
}

void zub_assertion_failed_(const char *file, unsigned line, const char *func, const char *expr)
{
  log_fn_(LOG_ERR, LD_BUG, "zub_assertion_failed_", "%s:%u: %s: Assertion %s failed; aborting.",
          file, line, func, expr);
  char buf[256];
  zub_snprintf(buf, sizeof(buf), "Assertion %s failed in %s at %s:%u", expr, func, file, line);
  log_backtrace_impl(LOG_ERR, LD_BUG, buf, zub_log);
}

void zub_bug_occurred_(const char *file, unsigned line, const char *func, const char *expr,
                       int once)
{
  const char *once_str =
      once ? " (Future instances of this warning will be silenced.)" : "";
  char buf[256];
  // The zub_unreachable macros pass a null expr, having no condition to print.
  if (expr) {
    log_fn_(LOG_WARN, LD_BUG, "zub_bug_occurred_", "%s:%u: %s: Non-fatal assertion %s failed.%s",
            file, line, func, expr, once_str);
    zub_snprintf(buf, sizeof(buf), "Non-fatal assertion %s failed in %s at %s:%u", expr, func, file,
             line);
  } else {
    log_fn_(LOG_WARN, LD_BUG, "zub_bug_occurred_",
            "%s:%u: %s: This line should not have been reached.%s", file, line, func, once_str);
    zub_snprintf(buf, sizeof(buf), "Line unexpectedly reached at %s at %s:%u", func, file, line);
  }
  log_backtrace_impl(LOG_WARN, LD_BUG, buf, zub_log);
}

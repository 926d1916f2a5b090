// Minimal delivery to standard error until the configured sinks exist.
#include "lib/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/err/raw_assert.h"

const int LOG_WARN_ = LOG_WARN;
const int LOG_NOTICE_ = LOG_NOTICE;
int log_global_min_severity_ = LOG_NOTICE;

namespace {
const char *const severity_names[] = {"err", "warn", "notice", "info", "debug"};
}

void logv(int severity, log_domain_mask_t domain, const char *funcname, const char *suffix,
          const char *format, va_list ap)
{
  zub_raw_require(format);
  zub_raw_require(severity >= LOG_ERR && severity <= LOG_DEBUG);
  char buf[10240];
  int n = snprintf(buf, sizeof(buf), "[%s] ", severity_names[severity - LOG_ERR]);
  if (funcname && (severity >= LOG_INFO || (domain & LD_BUG)))
    n += snprintf(buf + n, sizeof(buf) - size_t(n), "%s(): ", funcname);
  if (domain == LD_BUG)
    n += snprintf(buf + n, sizeof(buf) - size_t(n), "Bug: ");
  if (size_t(n) < sizeof(buf))
    n += vsnprintf(buf + n, sizeof(buf) - size_t(n), format, ap);
  if (suffix && size_t(n) < sizeof(buf))
    n += snprintf(buf + n, sizeof(buf) - size_t(n), "%s", suffix);
  if (size_t(n) > sizeof(buf) - 2)
    n = int(sizeof(buf) - 2);
  buf[n++] = '\n';
  ssize_t r = write(STDERR_FILENO, buf, size_t(n));
  (void)r;
}

void zub_log(int severity, log_domain_mask_t domain, const char *format, ...)
{
  if (severity > log_global_min_severity_)
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, nullptr, nullptr, format, ap);
  va_end(ap);
}

void log_fn_(int severity, log_domain_mask_t domain, const char *fn, const char *format, ...)
{
  if (severity > log_global_min_severity_)
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, fn, nullptr, format, ap);
  va_end(ap);
}

void zub_log_string(int severity, log_domain_mask_t domain, const char *fn, const char *text)
{
  log_fn_(severity, domain, fn, "%s", text);
}

void init_logging(int) {}
void logs_free_all(void) {}

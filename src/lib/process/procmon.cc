#include "lib/process/procmon.h"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

#include "lib/evloop/compat_libevent.h"
#include "lib/log/util_bug.h"
#include "lib/process/procmon_internal.h"
#include "lib/string/parse_int.h"

namespace {

int parse_process_specifier(const char *process_id, pid_t *pid_out, const char **msg)
{
  int ok = 0;
  const char *next = nullptr;
  const long pid = zub_parse_long(process_id, 10, 1, LONG_MAX, &ok, &next);
  if (!ok || pid > INT_MAX || (*next != '\0' && *next != ' ' && *next != ':')) {
    *msg = "invalid PID";
    return -1;
  }
  *pid_out = static_cast<pid_t>(pid);
  return 0;
}

void procmon_timer_cb(periodic_timer_t *, void *procmon)
{
  zub_process_monitor_poll(static_cast<zub_process_monitor_t *>(procmon));
}

}  // namespace

int zub_validate_process_specifier(const char *process_id, const char **msg)
{
  zub_require(msg != nullptr);
  pid_t pid;
  return parse_process_specifier(process_id, &pid, msg);
}

zub_process_monitor_t *zub_process_monitor_new(struct event_base *base, const char *process_id,
                                               log_domain_mask_t log_domain,
                                               zub_procmon_callback_t cb, void *cb_arg,
                                               const char **msg)
{
  zub_require(msg != nullptr);
  *msg = nullptr;
  pid_t pid;
  if (parse_process_specifier(process_id, &pid, msg) < 0)
    return nullptr;
  auto *procmon = zub_new_zero<zub_process_monitor_t>();
  procmon->log_domain = log_domain;
  procmon->pid = pid;
  procmon->cb = cb;
  procmon->cb_arg = cb_arg;
  struct timeval interval;
  interval.tv_sec = PROCMON_POLL_INTERVAL;
  interval.tv_usec = 0;
  procmon->e = periodic_timer_new(base, &interval, procmon_timer_cb, procmon);
  if (!procmon->e) {
    // The event library refused the timer: nothing could ever watch.
    *msg = "unable to start the process monitor";
    zub_free(procmon);
    return nullptr;
  }
  return procmon;
}

void zub_process_monitor_free_(zub_process_monitor_t *procmon)
{
  if (!procmon)
    return;
  periodic_timer_free(procmon->e);
  zub_free(procmon);
}

void zub_process_monitor_poll(zub_process_monitor_t *procmon)
{
  const bool dead = kill(procmon->pid, 0) < 0 && errno == ESRCH;
  if (dead) {
    log_notice(procmon->log_domain, "Monitored process %d is %s.", static_cast<int>(procmon->pid),
               "dead");
    procmon->cb(procmon->cb_arg);
  } else {
    log_info(procmon->log_domain, "Monitored process %d is %s.", static_cast<int>(procmon->pid),
             "still alive");
  }
}

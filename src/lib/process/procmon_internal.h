#pragma once
// The monitor record and its poll, for tests.

#include <sys/types.h>

#include "lib/process/procmon.h"

struct periodic_timer_t;

// Seconds between two polls.
#define PROCMON_POLL_INTERVAL 15

struct zub_process_monitor_t {
  log_domain_mask_t log_domain;
  pid_t pid;
  periodic_timer_t *e;
  zub_procmon_callback_t cb;
  void *cb_arg;
};

// One poll: is the process still there?
void zub_process_monitor_poll(zub_process_monitor_t *procmon);

#pragma once
// Watching the process that owns this one (a controlling application): a
// poll every 15 seconds, and a callback once it is gone.

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

struct event_base;
struct zub_process_monitor_t;

typedef void (*zub_procmon_callback_t)(void *cb_arg);

// A specifier is a decimal process id that fits an int, ended by the end of
// the text, a space or a ':' (the rest is ignored). 0, or -1 with *msg set to
// "invalid PID".
int zub_validate_process_specifier(const char *process_id, const char **msg);

// Starts polling the process named by `process_id` on `base`; `cb` runs at
// each poll that finds it gone. Null with *msg = "invalid PID" for a bad
// specifier; *msg is null otherwise. The caller owns the monitor.
[[nodiscard]] zub_process_monitor_t *zub_process_monitor_new(struct event_base *base,
                                                             const char *process_id,
                                                             log_domain_mask_t log_domain,
                                                             zub_procmon_callback_t cb,
                                                             void *cb_arg, const char **msg);
void zub_process_monitor_free_(zub_process_monitor_t *procmon);
#define zub_process_monitor_free(p) FREE_AND_NULL(zub_process_monitor_free_, (p))

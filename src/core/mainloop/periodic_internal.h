#pragma once
// Seams of the periodic-event mechanism for tests.
#include "core/mainloop/periodic.h"
#include "lib/log/hook.h"

struct periodic_hooks_t {
  // How the dispatcher schedules a row's next run (given the delay in
  // seconds); unset, on the main loop.
  zub_hook<void(periodic_event_item_t *event, int seconds)> schedule;
};
periodic_hooks_t *periodic_hooks(void);
void periodic_hooks_reset(void);
// Runs the dispatcher as the row's event firing would.
void periodic_event_dispatch_for_test(periodic_event_item_t *event);

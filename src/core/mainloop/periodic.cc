#include "core/mainloop/periodic.h"

#include <sys/time.h>

#include "app/config/config.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/mainloop/periodic_internal.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

void schedule_on_loop(periodic_event_item_t *event, int seconds)
{
  const struct timeval tv = {seconds, 0};
  mainloop_event_schedule(event->ev, &tv);
}

periodic_hooks_t hooks;

void periodic_event_dispatch(mainloop_event_t *ev, void *data)
{
  (void)ev;
  auto *event = static_cast<periodic_event_item_t *>(data);
  if (zub_bug_if(!event->enabled))
    return;

  const time_t now = time(nullptr);
  update_current_time(now);
  const int r = event->fn(now, get_options());

  // A callback that switched its own row off asks for no next run.
  if (!event->enabled)
    return;
  if (r == 0) {
    log_err(LD_BUG, "Invalid return value for periodic event from %s.", event->name);
    zub_require(r != 0);
  }
  int next_interval;
  if (r > 0) {
    event->last_action_time = now;
    zub_require(r <= PERIODIC_EVENT_MAX_INTERVAL);
    next_interval = r;
  } else {
    // The callback's precondition did not hold; try again soon.
    next_interval = 1;
  }
  hooks.schedule.get_or(schedule_on_loop)(event, next_interval);
}

}  // namespace

periodic_hooks_t *periodic_hooks(void)
{
  return &hooks;
}

void periodic_hooks_reset(void)
{
  hooks = periodic_hooks_t{};
}

void periodic_event_dispatch_for_test(periodic_event_item_t *event)
{
  periodic_event_dispatch(event->ev, event);
}

void periodic_event_setup(periodic_event_item_t *event)
{
  if (event->ev) {
    log_err(LD_BUG, "Initial dispatch should only be done once.");
    zub_require(event->ev == nullptr);
  }
  event->ev = mainloop_event_new(periodic_event_dispatch, event);
  zub_require(event->ev);
}

void periodic_event_enable(periodic_event_item_t *event)
{
  zub_require(event->ev);
  if (event->enabled)
    return;
  event->enabled = 1;
  mainloop_event_activate(event->ev);
}

void periodic_event_disable(periodic_event_item_t *event)
{
  if (!event->enabled)
    return;
  mainloop_event_cancel(event->ev);
  event->enabled = 0;
}

void periodic_event_reschedule(periodic_event_item_t *event)
{
  if (!event->enabled)
    return;
  hooks.schedule.get_or(schedule_on_loop)(event, 1);
}

void periodic_event_launch(periodic_event_item_t *event)
{
  if (!event->ev) {
    log_err(LD_BUG, "periodic_event_launch without periodic_event_setup");
    zub_require_unreached();
  }
  if (event->enabled) {
    log_err(LD_BUG, "periodic_event_launch on an already enabled event");
    zub_require_unreached();
  }
  event->enabled = 1;
  periodic_event_dispatch(event->ev, event);
}

void periodic_event_destroy(periodic_event_item_t *event)
{
  if (!event)
    return;
  mainloop_event_free(event->ev);
  event->last_action_time = 0;
  event->enabled = 0;
}

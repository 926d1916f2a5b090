#include "core/mainloop/mainloop_timer.h"

#include <sys/time.h>

#include <cstdlib>

#include "app/config/config.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop_timer_internal.h"
#include "core/or/circuituse.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

periodic_timer_t *second_timer = nullptr;
time_t current_second = 0;
monotime_t current_second_last_changed;
clock_jump_fn_t clock_jump_fn = circuit_note_clock_jumped;

// Steps below this many seconds backwards are ordinary clock adjustments.
constexpr int64_t NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE = 100;
// Forward steps this large are reported whatever the monotonic clock says.
constexpr int64_t NUM_IDLE_SECONDS_BEFORE_ABSENT = 3600;

void second_elapsed_callback(periodic_timer_t *timer, void *arg)
{
  (void)timer;
  (void)arg;
  const time_t now = time(nullptr);
  update_current_time(now);
  // Controllers' per-second events, hibernation, guard-waiting circuits,
  // bridge descriptor fetches, accounting, circuit and stream expiry and
  // circuit building, and the walk over every connection, belong to their
  // subsystems and join here as they do.
}

}  // namespace

void set_clock_jump_fn_for_test(clock_jump_fn_t fn)
{
  clock_jump_fn = fn ? fn : circuit_note_clock_jumped;
}

void second_elapsed_callback_for_test(void)
{
  second_elapsed_callback(second_timer, nullptr);
}

time_t get_current_second_for_test(void)
{
  return current_second;
}

void update_current_time(time_t now)
{
  if (now == current_second)
    return;
  const monotime_t last_changed = current_second_last_changed;
  monotime_coarse_get(&current_second_last_changed);

  if (current_second != 0) {
    const int64_t step = (int64_t)now - (int64_t)current_second;
    if (step < -NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE) {
      clock_jump_fn(step, false);
    } else if (step >= NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE) {
      const int64_t mono_secs =
          monotime_diff_msec(&last_changed, &current_second_last_changed) / 1000;
      const int64_t discrepancy = llabs(mono_secs - step);
      if (step >= NUM_IDLE_SECONDS_BEFORE_ABSENT || discrepancy > 2)
        clock_jump_fn(step, discrepancy < 3);
    } else if (step > 0) {
      note_uptime_seconds((long)step);
    }
  }
  update_approx_time(now);
  current_second = now;
}

void reschedule_per_second_timer(void)
{
  if (!second_timer) {
    const struct timeval one_second = {1, 0};
    second_timer = periodic_timer_new(zub_libevent_get_base(), &one_second,
                                      second_elapsed_callback, nullptr);
    zub_require(second_timer);
  }
  const or_options_t *options = get_options();
  // No controller asks for per-second events yet; dormant hibernation joins
  // the network check when it exists.
  if (options->DisableNetwork) {
    periodic_timer_disable(second_timer);
  } else {
    const struct timeval one_second = {1, 0};
    periodic_timer_launch(second_timer, &one_second);
  }
}

void mainloop_timer_free_all(void)
{
  periodic_timer_free(second_timer);
  current_second = 0;
  monotime_zero(&current_second_last_changed);
}

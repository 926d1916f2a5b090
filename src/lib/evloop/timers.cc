/*
 * Runs many one-shot timers from one timing wheel and a single main-loop event. The wheel counts
 * ticks since start_of_time, and the clock is read and the wheel advanced before it is asked for
 * expired timers or the next wait. When the event fires, libevent_timer_callback runs the expired
 * timers and schedules the event for the next expiry. timer_schedule moves the event only when the
 * new timer is due sooner. timers_initialize must run before any timer is scheduled.
 */
#include "lib/evloop/timers.h"

#include <cstring>

#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timers_internal.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

constexpr int USEC_PER_TICK = 100;
constexpr timeout_t MAX_WAIT_TICKS = 36000000;  // one hour

struct timeouts *global_timeouts = nullptr;
mainloop_event_t *global_timer_event = nullptr;
monotime_t start_of_time;
struct timeval last_wait;

void timer_advance_to_cur_time(const monotime_t *now)
{
  const int64_t usec = monotime_diff_usec(&start_of_time, now);
  // Rounds up: 100 microseconds is tick 1 and 101 is tick 2. A time before the start counts as 0,
  // because the unsigned tick type would turn it into a huge value.
  const timeout_t tick = usec <= 0 ? 0 : timeout_t((usec + USEC_PER_TICK - 1) / USEC_PER_TICK);
  timeouts_update(global_timeouts, tick);
}

// Reads the clock afresh, so time spent in callbacks counts. If a timer expired meanwhile, the
// wait is 0 and the event comes straight back.
void libevent_timer_reschedule(void)
{
  monotime_t now;
  monotime_get(&now);
  timer_advance_to_cur_time(&now);
  timeout_t ticks = timeouts_timeout(global_timeouts);
  // An empty wheel reports an enormous wait, which this turns into an hourly wake-up.
  if (ticks > MAX_WAIT_TICKS)
    ticks = MAX_WAIT_TICKS;
  const uint64_t usec = ticks * USEC_PER_TICK;
  struct timeval d;
  d.tv_sec = time_t(usec / 1000000);
  d.tv_usec = suseconds_t(usec % 1000000);
  last_wait = d;
  mainloop_event_schedule(global_timer_event, &d);
}

void libevent_timer_callback(mainloop_event_t *, void *)
{
  monotime_t now;
  monotime_get(&now);
  timer_advance_to_cur_time(&now);
  // timeouts_get takes the timer off the wheel before its callback runs, and t is not used
  // afterwards, so the callback may free or reschedule it.
  while (zub_timer_t *t = timeouts_get(global_timeouts)) {
    auto cb = reinterpret_cast<timer_cb_fn_t>(t->callback.fn);
    cb(t, t->callback.arg, &now);
  }
  // The event is one-shot, so without this the remaining timers would have nothing to wake them.
  libevent_timer_reschedule();
}

}  // namespace

void timers_initialize(void)
{
  if (zub_bug_if(global_timeouts))
    return;
  int err = 0;
  global_timeouts = timeouts_open(&err);
  if (!global_timeouts) {
    log_err(LD_BUG, "Unable to open timer backend: %s", strerror(err));
    zub_require_unreached();
  }
  monotime_init();
  // Sets tick 0, so it must precede the first reschedule.
  monotime_get(&start_of_time);
  mainloop_event_t *timer_event = mainloop_event_new(libevent_timer_callback, nullptr);
  zub_require(timer_event);
  global_timer_event = timer_event;
  libevent_timer_reschedule();
}

void timers_shutdown(void)
{
  // The event goes first because its callback uses the wheel.
  mainloop_event_free(global_timer_event);
  if (global_timeouts) {
    timeouts_close(global_timeouts);
    global_timeouts = nullptr;
  }
}

zub_timer_t *timer_new(timer_cb_fn_t cb, void *arg)
{
  auto *t = static_cast<zub_timer_t *>(zub_malloc_(sizeof(zub_timer_t)));
  timeout_init(t, 0);
  timer_set_cb(t, cb, arg);
  return t;
}

void timer_free_(zub_timer_t *t)
{
  if (!t)
    return;
  // A timer may outlive the wheel; after timers_shutdown only its memory is left to release.
  if (global_timeouts)
    timeouts_del(global_timeouts, t);
  zub_free_(t);
}

void timer_set_cb(zub_timer_t *t, timer_cb_fn_t cb, void *arg)
{
  t->callback.fn = reinterpret_cast<void (*)(void)>(cb);
  t->callback.arg = arg;
}

void timer_get_cb(const zub_timer_t *t, timer_cb_fn_t *cb_out, void **arg_out)
{
  if (cb_out)
    *cb_out = reinterpret_cast<timer_cb_fn_t>(t->callback.fn);
  if (arg_out)
    *arg_out = t->callback.arg;
}

void timer_schedule(zub_timer_t *t, const struct timeval *tv)
{
  // Drops a partial tick: 250 microseconds become 2 ticks. The delay must not be negative, as the
  // unsigned casts would make it huge.
  const timeout_t delay = timeout_t((uint64_t(tv->tv_sec) * 1000000 + uint64_t(tv->tv_usec)) /
                                    USEC_PER_TICK);
  monotime_t now;
  monotime_get(&now);
  timer_advance_to_cur_time(&now);
  // Must be read before t is added, or the result would include t and never exceed delay.
  const timeout_t next = timeouts_timeout(global_timeouts);
  timeouts_sched(global_timeouts, t, timeouts_current(global_timeouts) + delay);
  // Only an earlier expiry than the wheel's next one needs the event moved.
  if (next > delay)
    libevent_timer_reschedule();
}

void timer_disable(zub_timer_t *t)
{
  // The event stays as it was; if it wakes with nothing expired, it just reschedules itself.
  timeouts_del(global_timeouts, t);
}

void timers_fire_for_test(void)
{
  libevent_timer_callback(global_timer_event, nullptr);
}

struct timeval timers_last_wait_for_test(void)
{
  return last_wait;
}

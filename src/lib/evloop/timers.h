#pragma once
// Fine-grained timers: many one-shot timers on one timing wheel, driven by a
// single main-loop event. Ticks are 100 microseconds. Main thread only.

#include <sys/time.h>

#include "ext/timeouts/timeout.h"
#include "lib/time/compat_time.h"

typedef struct timeout zub_timer_t;
// Called with the monotonic time read when the batch began to fire.
typedef void (*timer_cb_fn_t)(zub_timer_t *timer, void *arg, const monotime_t *now);

void timers_initialize(void);
void timers_shutdown(void);

// An unscheduled one-shot timer; never null. The caller owns it.
[[nodiscard]] zub_timer_t *timer_new(timer_cb_fn_t cb, void *arg);
void timer_free_(zub_timer_t *t);
#define timer_free(t) FREE_AND_NULL(timer_free_, (t))
void timer_set_cb(zub_timer_t *t, timer_cb_fn_t cb, void *arg);
void timer_get_cb(const zub_timer_t *t, timer_cb_fn_t *cb_out, void **arg_out);
// (Re)schedules the timer to fire once after `delay`.
void timer_schedule(zub_timer_t *t, const struct timeval *delay);
void timer_disable(zub_timer_t *t);

#include "lib/malloc/malloc.h"

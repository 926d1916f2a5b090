#pragma once
// The process's one event base and the small event kinds every subsystem
// builds its timing on. Main thread only.

#include <sys/time.h>

struct event;
struct event_base;

struct zub_libevent_cfg {
  int num_cpus;       // hint for libevent; used only when > 0
  int msec_per_tick;  // token-bucket refill interval, carried for callers
};

// Creates the event base; a second call is a fatal assertion. Exits the
// process (status 1) when libevent cannot make the base.
void zub_libevent_initialize(const zub_libevent_cfg *cfg);
struct event_base *zub_libevent_get_base(void);
const char *zub_libevent_get_method(void);
const char *zub_libevent_get_version_str(void);
// The libevent version we were compiled against.
const char *zub_libevent_get_header_version_str(void);
// libevent's result: 0 normal exit, 1 nothing to wait for, -1 error.
int zub_libevent_run_event_loop(struct event_base *base, int once);
void zub_libevent_exit_loop_after_delay(struct event_base *base, const struct timeval *delay);
void zub_libevent_exit_loop_after_callback(struct event_base *base);
void zub_libevent_free_all(void);
// Seeds libevent's own generator; -1 when it reported a failure.
int zub_init_libevent_rng(void);
void configure_libevent_logging(void);
// Messages that contain `msg` are dropped until it is cleared with null.
void suppress_libevent_log_msg(const char *msg);
void zub_event_free_(struct event *ev);
#define zub_event_free(ev) FREE_AND_NULL(zub_event_free_, (ev))

// A deferred callback that runs on a later pass of the loop, optionally after
// a delay. Each activation or schedule gives at most one run.
struct mainloop_event_t;
typedef void (*mainloop_event_cb_t)(mainloop_event_t *event, void *userdata);

[[nodiscard]] mainloop_event_t *mainloop_event_new(mainloop_event_cb_t cb, void *userdata);
// As mainloop_event_new, but running it also ends the current loop call.
[[nodiscard]] mainloop_event_t *mainloop_event_postloop_new(mainloop_event_cb_t cb,
                                                            void *userdata);
void mainloop_event_activate(mainloop_event_t *event);
// Runs the event once `delay` has passed, replacing an earlier schedule.
int mainloop_event_schedule(mainloop_event_t *event, const struct timeval *delay);
void mainloop_event_cancel(mainloop_event_t *event);
void mainloop_event_free_(mainloop_event_t *event);
#define mainloop_event_free(ev) FREE_AND_NULL(mainloop_event_free_, (ev))

// A repeating timer.
struct periodic_timer_t;
typedef void (*periodic_timer_cb_t)(periodic_timer_t *timer, void *data);

// Null when libevent refuses the event.
[[nodiscard]] periodic_timer_t *periodic_timer_new(struct event_base *base,
                                                   const struct timeval *interval,
                                                   periodic_timer_cb_t cb, void *data);
// Does nothing when the timer is already running.
void periodic_timer_launch(periodic_timer_t *timer, const struct timeval *interval);
void periodic_timer_disable(periodic_timer_t *timer);
void periodic_timer_free_(periodic_timer_t *timer);
#define periodic_timer_free(t) FREE_AND_NULL(periodic_timer_free_, (t))

#include "lib/malloc/malloc.h"

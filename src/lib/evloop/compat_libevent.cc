/*
 * Owns the process's single libevent base and wraps libevent events as deferred callbacks and
 * repeating timers. zub_libevent_initialize must come before any mainloop event is made, because
 * those attach to the shared base; periodic timers take their base from the caller. Both wrappers
 * register a static function with the wrapper as its argument, and that function calls the user's
 * callback. A postloop event also activates one shared rescan event, whose callback breaks the
 * loop. Libevent's own messages are passed on to the program's log.
 */
#include "lib/evloop/compat_libevent.h"

#include <event2/event.h>
#include <event2/util.h>

#include <cstdlib>
#include <cstring>

#include "lib/evloop/compat_libevent_internal.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include <bsd/string.h>

namespace {

struct event_base *the_event_base = nullptr;
// Has no descriptor and no timeout, so it runs only when mainloop_event_postloop_cb activates it.
struct event *rescan_mainloop_ev = nullptr;
// Holds the caller's pointer rather than a copy, so the string must live until the suppression is
// cleared.
const char *suppress_msg = nullptr;

void rescan_mainloop_cb(evutil_socket_t, short, void *arg)
{
  event_base_loopbreak(static_cast<struct event_base *>(arg));
}

}  // namespace

void libevent_logging_callback(int severity, const char *msg)
{
  if (suppress_msg && strstr(msg, suppress_msg))
    return;
  char buf[1024];
  const size_t n = strlcpy(buf, msg, sizeof(buf));
  // strlcpy returns the length of the source, so n below sizeof(buf) means nothing was cut and
  // buf[n - 1] is the last character. For a longer message n would index past buf, and for an
  // empty one n - 1 would wrap.
  if (n && n < sizeof(buf) && buf[n - 1] == '\n')
    buf[n - 1] = '\0';
  switch (severity) {
    case EVENT_LOG_DEBUG:
      log_debug(LD_NET | LOG_NO_CALLBACK, "Message from libevent: %s", buf);
      break;
    case EVENT_LOG_MSG:
      log_info(LD_NET | LOG_NO_CALLBACK, "Message from libevent: %s", buf);
      break;
    case EVENT_LOG_WARN:
      log_warn(LD_GENERAL | LOG_NO_CALLBACK, "Warning from libevent: %s", buf);
      break;
    case EVENT_LOG_ERR:
      log_err(LD_GENERAL | LOG_NO_CALLBACK, "Error from libevent: %s", buf);
      break;
    default:
      log_warn(LD_GENERAL | LOG_NO_CALLBACK, "Message [%d] from libevent: %s", severity, buf);
      break;
  }
}

void configure_libevent_logging(void)
{
  event_set_log_callback(libevent_logging_callback);
}

void suppress_libevent_log_msg(const char *msg)
{
  suppress_msg = msg;
}

void zub_libevent_initialize(const zub_libevent_cfg *zub_cfg)
{
  // Holds again after zub_libevent_free_all, which clears the pointer.
  zub_require(the_event_base == NULL);
  struct event_config *cfg = event_config_new();
  zub_require(cfg);
  // The base is touched only by the main thread.
  event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
  if (zub_cfg && zub_cfg->num_cpus > 0)
    event_config_set_num_cpus_hint(cfg, zub_cfg->num_cpus);
  // Lets the epoll backend batch its adds and deletes. This relies on no registered descriptor
  // being a dup of another one.
  event_config_set_flag(cfg, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
  the_event_base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  if (!the_event_base) {
    log_err(LD_GENERAL, "Unable to initialize Libevent: cannot continue.");
    exit(1);
  }
  rescan_mainloop_ev = event_new(the_event_base, -1, 0, rescan_mainloop_cb, the_event_base);
  if (!rescan_mainloop_ev) {
    log_err(LD_GENERAL, "Unable to create rescan event: cannot continue.");
    exit(1);
  }
  log_info(LD_GENERAL, "Initialized libevent version %s using method %s. Good.",
           event_get_version(), zub_libevent_get_method());
}

struct event_base *zub_libevent_get_base(void)
{
  zub_require(the_event_base != NULL);
  return the_event_base;
}

const char *zub_libevent_get_method(void)
{
  // Reads the base directly, so zub_libevent_initialize has to come first.
  return event_base_get_method(the_event_base);
}

const char *zub_libevent_get_version_str(void)
{
  return event_get_version();
}

const char *zub_libevent_get_header_version_str(void)
{
  return LIBEVENT_VERSION;
}

int zub_libevent_run_event_loop(struct event_base *base, int once)
{
  // EVLOOP_ONCE waits for events to become active, runs them and returns; with 0 the loop goes on
  // until it is told to stop or has no events left.
  return event_base_loop(base, once ? EVLOOP_ONCE : 0);
}

void zub_libevent_exit_loop_after_delay(struct event_base *base, const struct timeval *delay)
{
  // Once the delay is over, the callbacks already active still finish. The loopbreak in
  // zub_libevent_exit_loop_after_callback stops right after the running callback instead.
  event_base_loopexit(base, delay);
}

void zub_libevent_exit_loop_after_callback(struct event_base *base)
{
  event_base_loopbreak(base);
}

void zub_libevent_free_all(void)
{
  // The event goes before the base, because event_free still works on the base it belongs to.
  // Clearing both pointers makes a second call harmless.
  if (rescan_mainloop_ev) {
    event_free(rescan_mainloop_ev);
    rescan_mainloop_ev = nullptr;
  }
  if (the_event_base) {
    event_base_free(the_event_base);
    the_event_base = nullptr;
  }
}

int zub_init_libevent_rng(void)
{
  int rv = 0;
  // The draw below happens even after a failure, which the caller learns of only from the -1.
  if (evutil_secure_rng_init() < 0)
    rv = -1;
  // Draw once so the generator's first output is never what a caller sees.
  char buf[256];
  evutil_secure_rng_get_bytes(buf, sizeof(buf));
  return rv;
}

void zub_event_free_(struct event *ev)
{
  if (ev)
    event_free(ev);
}

// Serves both as libevent's callback argument and as the handle the user holds, so it must stay at
// one address until mainloop_event_free_.
struct mainloop_event_t {
  struct event *ev;
  mainloop_event_cb_t cb;
  void *userdata;
};

namespace {

void mainloop_event_cb(evutil_socket_t, short, void *arg)
{
  auto *mev = static_cast<mainloop_event_t *>(arg);
  // mev is not used after this call, so the callback may free its own event.
  mev->cb(mev, mev->userdata);
}

// The rescan event is queued before the callback runs, so an event the callback activates lands
// behind it and waits for the next loop call. Several postloop events in one pass still cause a
// single break, since activating an event that is already active does not queue it again.
void mainloop_event_postloop_cb(evutil_socket_t, short, void *arg)
{
  auto *mev = static_cast<mainloop_event_t *>(arg);
  // Ends the current loop call once this pass is done.
  event_active(rescan_mainloop_ev, EV_READ, 1);
  mev->cb(mev, mev->userdata);
}

mainloop_event_t *mainloop_event_new_impl(bool postloop, mainloop_event_cb_t cb, void *userdata)
{
  zub_require(cb);
  struct event_base *base = zub_libevent_get_base();
  auto *mev = zub_new_zero<mainloop_event_t>();
  // With descriptor -1 and no EV_PERSIST, the event runs only through event_active or a timeout,
  // and has to be armed again after it has run.
  mev->ev = event_new(base, -1, 0, postloop ? mainloop_event_postloop_cb : mainloop_event_cb, mev);
  zub_require(mev->ev);
  mev->cb = cb;
  mev->userdata = userdata;
  return mev;
}

}  // namespace

mainloop_event_t *mainloop_event_new(mainloop_event_cb_t cb, void *userdata)
{
  return mainloop_event_new_impl(false, cb, userdata);
}

mainloop_event_t *mainloop_event_postloop_new(mainloop_event_cb_t cb, void *userdata)
{
  return mainloop_event_new_impl(true, cb, userdata);
}

void mainloop_event_activate(mainloop_event_t *event)
{
  zub_require(event);
  // Only queues the event; the callback runs later from the loop, never inside this call. Two
  // calls before the loop reaches it give one run.
  event_active(event->ev, EV_READ, 1);
}

int mainloop_event_schedule(mainloop_event_t *event, const struct timeval *tv)
{
  zub_require(event);
  // A missing delay is reported and then treated as no delay, so the work still gets done.
  if (zub_bug_if(tv == NULL)) {
    mainloop_event_activate(event);
    return 0;
  }
  return event_add(event->ev, tv);
}

// Withdraws a waiting schedule as well as an activation that has not run yet.
void mainloop_event_cancel(mainloop_event_t *event)
{
  if (!event)
    return;
  (void)event_del(event->ev);
}

void mainloop_event_free_(mainloop_event_t *event)
{
  if (!event)
    return;
  zub_event_free(event->ev);
  // Makes use through a stale pointer show up instead of finding plausible old values. It has to
  // follow the release of ev, which it overwrites.
  memset(event, 0xb8, sizeof(*event));
  zub_free_(event);
}

struct periodic_timer_t {
  struct event *ev;
  periodic_timer_cb_t cb;
  void *data;
};

namespace {
void periodic_timer_cb(evutil_socket_t, short, void *arg)
{
  auto *timer = static_cast<periodic_timer_t *>(arg);
  timer->cb(timer, timer->data);
}
}  // namespace

periodic_timer_t *periodic_timer_new(struct event_base *base, const struct timeval *tv,
                                     periodic_timer_cb_t cb, void *data)
{
  zub_require(base);
  zub_require(tv);
  zub_require(cb);
  auto *timer = zub_new_zero<periodic_timer_t>();
  // EV_PERSIST makes libevent arm the event again with the same interval, so periodic_timer_cb
  // need not add it.
  timer->ev = event_new(base, -1, EV_PERSIST, periodic_timer_cb, timer);
  if (!timer->ev) {
    zub_free_(timer);
    return nullptr;
  }
  timer->cb = cb;
  timer->data = data;
  // Arms the timer last, when its callback and data are in place.
  periodic_timer_launch(timer, tv);
  return timer;
}

void periodic_timer_launch(periodic_timer_t *timer, const struct timeval *tv)
{
  zub_require(timer);
  // A running timer keeps its old interval. To change it, call periodic_timer_disable first and
  // then launch it again.
  if (event_pending(timer->ev, EV_TIMEOUT, nullptr))
    return;
  event_add(timer->ev, tv);
}

void periodic_timer_disable(periodic_timer_t *timer)
{
  zub_require(timer);
  (void)event_del(timer->ev);
}

void periodic_timer_free_(periodic_timer_t *timer)
{
  if (!timer)
    return;
  // event_free also takes a pending event off its base, so a running timer needs no disable first.
  zub_event_free(timer->ev);
  zub_free_(timer);
}

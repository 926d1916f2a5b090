#pragma once
// The event base and the scheduler for a test, created and released with
// the object.

#include <event2/event.h>

#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/or/scheduler.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"

// The event base and the scheduler, Vanilla or what `types` lists, while it
// lives.
class SchedulerEnv {
 public:
  explicit SchedulerEnv(std::vector<int> types = {SCHEDULER_VANILLA})
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    set_types(types);
    scheduler_init();
  }
  ~SchedulerEnv()
  {
    scheduler_free_all();
    set_types({});
    mainloop_free_all();
    zub_libevent_free_all();
  }
  SchedulerEnv(const SchedulerEnv &) = delete;
  SchedulerEnv &operator=(const SchedulerEnv &) = delete;

  // The options' parsed Schedulers list; empty leaves none.
  static void set_types(const std::vector<int> &types)
  {
    or_options_t *o = get_options_mutable();
    if (o->SchedulerTypes_) {
      SMARTLIST_FOREACH(o->SchedulerTypes_, int *, p, zub_free(p));
      smartlist_free(o->SchedulerTypes_);
    }
    if (types.empty())
      return;
    o->SchedulerTypes_ = smartlist_new();
    for (int t : types) {
      int *p = zub_new_zero<int>();
      *p = t;
      smartlist_add(o->SchedulerTypes_, p);
    }
  }
  // Runs what the loop has ready, without waiting.
  static void run_ready() { event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK); }
};


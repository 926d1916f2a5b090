#pragma once
// Named periodic events: each row of a table runs its callback from the
// main loop at the pace the callback itself returns, while the row is
// enabled. Main thread only.

#include <cstdint>
#include <ctime>

struct mainloop_event_t;
struct or_options_t;

// Given the current time and options; the seconds until the next run, or a
// negative value to be retried after one second. Zero is never valid.
typedef int (*periodic_event_helper_t)(time_t now, const or_options_t *options);

#define PERIODIC_EVENT_ROLE_CLIENT (1u << 0)
#define PERIODIC_EVENT_ROLE_RELAY (1u << 1)
#define PERIODIC_EVENT_ROLE_BRIDGE (1u << 2)
#define PERIODIC_EVENT_ROLE_DIRAUTH (1u << 3)
#define PERIODIC_EVENT_ROLE_BRIDGEAUTH (1u << 4)
#define PERIODIC_EVENT_ROLE_HS_SERVICE (1u << 5)
#define PERIODIC_EVENT_ROLE_DIRSERVER (1u << 6)
// Every role but directory server.
#define PERIODIC_EVENT_ROLE_ALL                                                  \
  (PERIODIC_EVENT_ROLE_CLIENT | PERIODIC_EVENT_ROLE_RELAY | PERIODIC_EVENT_ROLE_BRIDGE | \
   PERIODIC_EVENT_ROLE_DIRAUTH | PERIODIC_EVENT_ROLE_BRIDGEAUTH | PERIODIC_EVENT_ROLE_HS_SERVICE)

#define PERIODIC_EVENT_FLAG_NEED_NET (1u << 0)

// The largest interval a callback may return: just under ten years.
#define PERIODIC_EVENT_MAX_INTERVAL 315359999

struct periodic_event_item_t {
  periodic_event_helper_t fn;
  time_t last_action_time;
  mainloop_event_t *ev;
  const char *name;
  uint32_t roles;
  uint32_t flags;
  unsigned int enabled : 1;
};

#define PERIODIC_EVENT(fn, r, f) {fn##_callback, 0, nullptr, #fn, (r), (f), 0}
#define END_OF_PERIODIC_EVENTS {nullptr, 0, nullptr, nullptr, 0, 0, 0}

void periodic_event_setup(periodic_event_item_t *event);
void periodic_event_enable(periodic_event_item_t *event);
void periodic_event_disable(periodic_event_item_t *event);
void periodic_event_reschedule(periodic_event_item_t *event);
void periodic_event_launch(periodic_event_item_t *event);
void periodic_event_destroy(periodic_event_item_t *event);

inline bool periodic_event_is_enabled(const periodic_event_item_t *event)
{
  return event->enabled;
}

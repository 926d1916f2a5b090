#pragma once
// The periodic-event rows the network view owns; start-up registers them in
// the daemon's table (periodic_events_register).

#include <ctime>

#include "core/mainloop/periodic.h"
#include "lib/log/hook.h"

// What the cache-cleaning row asks of the onion-service caches, above the
// network view.
struct nodelist_periodic_hooks_t {
  zub_hook<void(time_t now)> hs_cache_clean_as_client;
  zub_hook<void(time_t now)> hs_cache_clean_as_dir;
};
nodelist_periodic_hooks_t *nodelist_periodic_hooks(void);
void nodelist_periodic_hooks_reset(void);

extern const periodic_event_item_t check_expired_networkstatus_periodic_event;
extern const periodic_event_item_t clean_caches_periodic_event;
extern const periodic_event_item_t fetch_networkstatus_periodic_event;
extern const periodic_event_item_t launch_descriptor_fetches_periodic_event;
extern const periodic_event_item_t write_bridge_ns_periodic_event;

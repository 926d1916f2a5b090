#pragma once
// The periodic-event rows the network view owns; start-up registers them in
// the daemon's table (periodic_events_register).

#include "core/mainloop/periodic.h"

extern const periodic_event_item_t check_expired_networkstatus_periodic_event;
extern const periodic_event_item_t clean_caches_periodic_event;
extern const periodic_event_item_t fetch_networkstatus_periodic_event;
extern const periodic_event_item_t launch_descriptor_fetches_periodic_event;
extern const periodic_event_item_t write_bridge_ns_periodic_event;

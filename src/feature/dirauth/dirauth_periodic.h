#pragma once
// The periodic-event rows of the directory authority; start-up registers
// them in the daemon's table (periodic_events_register).

#include "core/mainloop/periodic.h"

extern const periodic_event_item_t launch_reachability_tests_periodic_event;
extern const periodic_event_item_t dirvote_periodic_event;

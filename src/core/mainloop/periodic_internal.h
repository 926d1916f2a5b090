#pragma once
// Seams of the periodic-event mechanism for tests.
#include "core/mainloop/periodic.h"

// Replaces how the dispatcher schedules a row's next run (given the delay in
// seconds); null restores the main-loop schedule.
typedef void (*periodic_event_schedule_fn_t)(periodic_event_item_t *event, int seconds);
void periodic_event_set_schedule_fn_for_test(periodic_event_schedule_fn_t fn);
// Runs the dispatcher as the row's event firing would.
void periodic_event_dispatch_for_test(periodic_event_item_t *event);

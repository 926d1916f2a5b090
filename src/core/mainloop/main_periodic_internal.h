#pragma once
// The periodic-event table, for tests.
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/periodic.h"

// The table, ended by a row with a null name.
periodic_event_item_t *get_periodic_events_for_test(void);
periodic_event_item_t *find_periodic_event_for_test(const char *name);
// Runs the one-second start timer's callback.
void initial_periodic_events_callback_for_test(void);

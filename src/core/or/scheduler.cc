#include "core/or/scheduler.h"

// The scheduler reads no consensus parameters until it is built.
void scheduler_notify_networkstatus_changed(void) {}

#pragma once
// Hooks for tests of the timer wheel's driving event.
#include <sys/time.h>

#include "lib/evloop/compat_libevent.h"

// Runs the driving event's callback now, as the loop would.
void timers_fire_for_test(void);
// The delay the driving event was last scheduled with.
struct timeval timers_last_wait_for_test(void);

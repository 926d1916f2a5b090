#pragma once
// The once-per-second timer: the process clock with its jump watch and the
// uptime count, and the per-connection housekeeping. Main thread only.

#include <ctime>

// Creates the timer on first use, then pauses it while all network activity
// is off and no controller wants per-second events, and runs it otherwise.
void reschedule_per_second_timer(void);

// Advances the process clock to wall-clock second `now`: counts uptime for
// normal steps and reports clock jumps.
void update_current_time(time_t now);

// The once-per-second look at the connection at `i` of the registry:
// wedged directory transfers, idle, stuck or too old OR links, keepalives.
void run_connection_housekeeping(int i, time_t now);

// Frees the timer and zeroes the clock state.
void mainloop_timer_free_all(void);

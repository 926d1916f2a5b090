#pragma once
// The heartbeat: a short status report in the log.

#include <ctime>

// Writes the heartbeat for `now`. 0 when written, -1 when a public relay
// has no descriptor of its own yet.
int log_heartbeat(time_t now);

#pragma once
// Launching and expiring circuits: the process-wide state tests reach.

#include <ctime>

#include "lib/log/ratelim.h"

// The periodic pass (failure count restarted, idle circuits closed) runs
// once the clock passes this.
extern time_t time_to_expire_and_reset;
// Limits the notice for circuits that died on a path shorter than asked.
extern ratelim_t circuit_path_failure_limit;

#pragma once
// The wall clock: exact to the microsecond, or approximate (seconds cached
// once per main-loop pass).

#include <sys/time.h>
#include <time.h>

#include <limits>

// The latest time: "never" for a deadline.
constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();

// The cached seconds; 0 until the main loop first sets them.
time_t approx_time(void);
// Called with the current time before every run of the event loop.
void update_approx_time(time_t now);

// The wall clock to the microsecond; a failing clock ends the process.
void zub_gettimeofday(struct timeval *timeval);

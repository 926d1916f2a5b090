#pragma once
// Differences of wall-clock values, guarded against bad fields and overflow:
// a bad or too distant pair yields the largest long, which callers treat as
// a very large interval.

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// Microseconds from start to end.
long tv_udiff(const struct timeval *start, const struct timeval *end);
// Milliseconds from start to end, rounded to nearest (halves up).
long tv_mdiff(const struct timeval *start, const struct timeval *end);
int64_t tv_to_msec(const struct timeval *tv);
// t2 - t1, or the largest time_t when t2 is earlier (or the difference
// does not fit).
time_t time_diff(time_t t1, time_t t2);

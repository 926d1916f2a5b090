#include "lib/wallclock/wallclock.h"

#include <atomic>

#include "lib/err/raw_assert.h"

namespace {
// Written by the main loop, read by any thread.
std::atomic<time_t> cached_approx_time{0};
}  // namespace

time_t approx_time(void)
{
  return cached_approx_time.load(std::memory_order_relaxed);
}

void update_approx_time(time_t now)
{
  cached_approx_time.store(now, std::memory_order_relaxed);
}

void zub_gettimeofday(struct timeval *timeval)
{
  // The raw path: the logger reads the time through here.
  if (gettimeofday(timeval, nullptr) < 0)
    zub_raw_require_unreached_msg("gettimeofday failed");
}

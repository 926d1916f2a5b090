#include <algorithm>

#include "feature/stats/rephist.h"

namespace {
uint64_t max_pending_timers = 0;
}  // namespace

void rep_hist_padding_count_timers(uint64_t num_timers)
{
  max_pending_timers = std::max(max_pending_timers, num_timers);
}

uint64_t rep_hist_get_max_padding_timers(void)
{
  return max_pending_timers;
}

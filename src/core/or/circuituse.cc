#include "core/or/circuituse.h"

#include <cinttypes>

#include "lib/log/log.h"

void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle)
{
  log_notice(LD_GENERAL, "Your system clock just jumped %" PRId64 " seconds %s; "
             "assuming established circuits no longer work.",
             seconds_elapsed >= 0 ? seconds_elapsed : -seconds_elapsed,
             seconds_elapsed >= 0 ? "forward" : "backward");
  (void)was_idle;
}

namespace {
int performed_bandwidth_test = 0;
}

void reset_bandwidth_test(void)
{
  performed_bandwidth_test = 0;
}

void note_bandwidth_test_performed(void)
{
  performed_bandwidth_test = 1;
}

int have_performed_bandwidth_test(void)
{
  return performed_bandwidth_test;
}

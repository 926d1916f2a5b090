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

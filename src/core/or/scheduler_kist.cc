// The KIST scheduler, as the framework chooses it. Until it is built it is
// never usable: a Schedulers list goes on to its next entry.
#include "core/or/scheduler.h"

scheduler_t *get_kist_scheduler(void)
{
  return nullptr;
}

int scheduler_can_use_kist(void)
{
  return 0;
}

void scheduler_kist_set_full_mode(void) {}

void scheduler_kist_set_lite_mode(void) {}

#include "feature/dirauth/shared_random.h"

// Nothing to keep until the shared-random protocol is built.
int sr_init(int save_to_disk)
{
  (void)save_to_disk;
  return 0;
}

void sr_save_and_cleanup(void) {}

void sr_act_post_consensus(const networkstatus_t *) {}

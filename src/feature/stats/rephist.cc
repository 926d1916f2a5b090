#include "feature/stats/rephist.h"

void rep_hist_update_state(or_state_t *)
{
  // No history is kept yet: its lines stay in the state as loaded.
}

int rep_hist_load_state(or_state_t *, char **)
{
  return 0;
}

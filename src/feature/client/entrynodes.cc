#include "feature/client/entrynodes.h"

void circuit_guard_state_free_(circuit_guard_state_t *state)
{
  zub_free(state);
}

void entry_guard_cancel(circuit_guard_state_t **guard_state_p)
{
  if (guard_state_p)
    circuit_guard_state_free(*guard_state_p);
}

#include "feature/client/circpathbias.h"

// Until guards count their circuits there is nothing to count and nothing
// to probe, so every close goes on.
int pathbias_check_close(origin_circuit_t *, int)
{
  return 0;
}

int pathbias_count_build_attempt(origin_circuit_t *)
{
  return 0;
}

void pathbias_count_build_success(origin_circuit_t *) {}

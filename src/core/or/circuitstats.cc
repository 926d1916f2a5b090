#include "core/or/circuitstats.h"

namespace {
circuit_build_times_t circ_times;
}

const circuit_build_times_t *get_circuit_build_times(void)
{
  return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void)
{
  return &circ_times;
}

void circuit_build_times_update_state(const circuit_build_times_t *, or_state_t *)
{
  // Nothing is measured yet: the histogram lines stay as loaded.
}

int circuit_build_times_parse_state(circuit_build_times_t *, or_state_t *)
{
  return 0;
}

// Nothing is learned yet, so no parameter shapes the estimator.
void circuit_build_times_new_consensus_params(circuit_build_times_t *, const networkstatus_t *) {}

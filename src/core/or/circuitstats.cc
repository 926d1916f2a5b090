#include "core/or/circuitstats.h"

#include "app/config/options.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/networkstatus.h"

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

int circuit_build_times_disabled(const or_options_t *options)
{
  const int consensus_disabled = networkstatus_get_param(nullptr, "cbtdisabled", 0, 0, 1);
  return consensus_disabled || !options->LearnCircuitBuildTimeout || authdir_mode(options) ||
         options->HiddenServiceNonAnonymousMode;
}

// No build time is recorded yet, so the learner always wants more.
int circuit_build_times_needs_circuits(const circuit_build_times_t *)
{
  return 1;
}

// Launch times and network liveness count once times are learned.
void circuit_build_times_update_last_circ(circuit_build_times_t *) {}
void circuit_build_times_network_is_live(circuit_build_times_t *) {}

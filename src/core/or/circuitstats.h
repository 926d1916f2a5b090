#pragma once
// The circuit-build-time estimator, as the state file sees it.

struct or_state_t;

struct circuit_build_times_t {
  int have_histogram;
};

const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);
// Writes the histogram and counts into the state and marks it dirty.
void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state);
// Loads them from the state. 0 or -1.
int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state);

struct networkstatus_t;
// Re-reads the build-time parameters of a new consensus, resizing the
// recent-circuit history when its size parameter changes.
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns);

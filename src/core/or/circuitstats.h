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
struct or_options_t;

// Whether build-time learning is off (by consensus, option, or role).
int circuit_build_times_disabled(const or_options_t *options);
// Whether the learner still needs more build times.
int circuit_build_times_needs_circuits(const circuit_build_times_t *cbt);
// A circuit was launched now.
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt);
// Cells or a handshake arrived: the network is live.
void circuit_build_times_network_is_live(circuit_build_times_t *cbt);

// Re-reads the build-time parameters of a new consensus, resizing the
// recent-circuit history when its size parameter changes.
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns);

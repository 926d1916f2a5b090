#pragma once
// Circuit build-time learning: the build times of recent three-hop circuits,
// a Pareto fit to them, and the two limits derived from it (the build
// timeout, after which a building circuit is no longer used, and the close
// time, after which it is closed). Also whether the network is live at all,
// so an outage teaches no absurd timeouts, and the state-file section that
// keeps the history across restarts. One estimator per process, main thread
// only.

#include <cstdint>
#include <ctime>

#include "feature/control/control_events.h"  // circuit_status_event_t
#include "lib/log/hook.h"

struct circuit_t;
struct networkstatus_t;
struct or_options_t;
struct or_state_t;
struct origin_circuit_t;

// A build time in milliseconds.
typedef uint32_t build_time_t;

// Ring size: the build times the fit uses.
#define CBT_NCIRCUITS_TO_OBSERVE 1000
// Histogram bin width in milliseconds.
#define CBT_BIN_WIDTH 50
// A circuit closed before it was built: a right-censored sample.
#define CBT_BUILD_ABANDONED ((build_time_t)(INT32_MAX - 1))
#define CBT_BUILD_TIME_MAX ((build_time_t)(INT32_MAX))
// Doubling stops once a limit is above this.
#define CBT_LIMIT_DOUBLING_MAX (INT32_MAX / 2)

struct network_liveness_t {
  time_t network_last_live;  // last activity seen on any link
  // Closes of circuits launched since the last activity; above 0: not live.
  int nonlive_timeouts;
  // One flag per recent circuit: 1 when it timed out after its first hop,
  // 0 when it succeeded. Null while learning is off.
  int8_t *timeouts_after_firsthop;
  int num_recent_circs;
  int after_firsthop_idx;  // next flag to write
};

struct circuit_build_times_t {
  build_time_t circuit_build_times[CBT_NCIRCUITS_TO_OBSERVE];  // 0: empty slot
  int build_times_idx;  // next slot to write
  int total_build_times;  // filled slots
  network_liveness_t liveness;
  time_t last_circ_at;  // last launch, to pace test circuits
  build_time_t Xm;  // Pareto scale
  double alpha;  // Pareto shape
  int have_computed_timeout;
  double timeout_ms;
  double close_ms;
  uint32_t num_circ_succeeded;
  uint32_t num_circ_timeouts;
  uint32_t num_circ_closed;
};

const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);
// The current limits, in milliseconds.
double get_circuit_build_timeout_ms(void);
double get_circuit_build_close_time_ms(void);

// Learning is off when the consensus says so (unless `ignore_consensus`),
// LearnCircuitBuildTimeout is off, this is an authority, the last state
// write failed, or single-hop onion services are configured.
int circuit_build_times_disabled_(const or_options_t *options, int ignore_consensus);
int circuit_build_times_disabled(const or_options_t *options);

// Empties the estimator and starts it at the initial timeout.
void circuit_build_times_init(circuit_build_times_t *cbt);
// Frees the recent-circuit flags.
void circuit_build_times_free_timeouts(circuit_build_times_t *cbt);
// Re-reads the recent-circuit count of a new consensus, resizing the flags.
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns);

// Records one build time (1 to CBT_BUILD_TIME_MAX, or CBT_BUILD_ABANDONED).
// 0, or -1 for a value out of range.
int circuit_build_times_add_time(circuit_build_times_t *cbt, build_time_t btime);
// After every completed hop of an origin circuit.
void circuit_build_times_handle_completed_hop(origin_circuit_t *circ);
// A building circuit ran past the timeout; `did_onehop` when its first hop
// had opened. Resets the history when too many recent circuits did so.
void circuit_build_times_count_timeout(circuit_build_times_t *cbt, int did_onehop);
// A building circuit ran past the close time. 1 when an abandoned sample
// was recorded (the caller then recomputes the timeout), else 0.
int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop,
                                    time_t start_time);
// A late circuit keeps building for measurement only and serves no stream.
void circuit_build_times_mark_circ_as_measurement_only(origin_circuit_t *circ);

// Cells or a handshake arrived.
void circuit_build_times_network_is_live(circuit_build_times_t *cbt);
// A circuit finished building in time.
void circuit_build_times_network_circ_success(circuit_build_times_t *cbt);
// 1 unless closes since the last activity say the network is down.
int circuit_build_times_network_check_live(const circuit_build_times_t *cbt);

// Refits the distribution and sets both limits from it, once enough times
// are known.
void circuit_build_times_set_timeout(circuit_build_times_t *cbt);
int circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt);
// Fewer times than needed to compute.
int circuit_build_times_needs_circuits(const circuit_build_times_t *cbt);
// Likewise, and the last launch was longer ago than the test interval.
int circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt);
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt);

// Share of recorded times at or above the timeout (abandoned ones
// included), and share of abandoned ones; 0 with no times.
double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt);
double circuit_build_times_close_rate(const circuit_build_times_t *cbt);

// Writes the histogram and counts into the state.
void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state);
// Starts the estimator afresh and loads the state's histogram into it.
// 0, or -1 when the section is damaged.
int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state);

// Whether a circuit's build counts for learning: not opened yet, at least
// three hops wanted and at most three open.
int circuit_timeout_want_to_count_circ(const origin_circuit_t *circ);

// What build-time learning asks of the state file above it: whether it is
// loaded, the state itself, marking it for a save, and whether the last
// save failed (learning stops then, since nothing it learns would keep).
struct circuitstats_hooks_t {
  zub_hook<int()> or_state_loaded;
  zub_hook<or_state_t *()> get_or_state;
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
  zub_hook<int()> did_last_state_file_write_fail;
  // What the estimator tells the circuit layer, the controller and the
  // relay: a circuit moves to another purpose, its circuit event, whether
  // any circuit has opened, and that the descriptor wants a check.
  zub_hook<void(circuit_t *circ, uint8_t new_purpose)> circuit_change_purpose;
  zub_hook<int(origin_circuit_t *circ, circuit_status_event_t status, int reason)>
      control_event_circuit_status;
  zub_hook<int()> circuit_any_opened_circuits_cached;
  zub_hook<void()> reschedule_descriptor_update_check;
};
circuitstats_hooks_t *circuitstats_hooks(void);
void circuitstats_hooks_reset(void);

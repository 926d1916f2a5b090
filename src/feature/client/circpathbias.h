#pragma once
// Path bias: what each guard's circuits did, counted so that a guard that
// fails or tampers with too many of them can be noticed and dropped.

struct cell_t;
struct circuit_t;
struct entry_guard_t;
struct or_options_t;
struct origin_circuit_t;

// Whether a circuit takes part in the counts (`pathbias_shouldcount`).
enum : unsigned char {
  PB_COUNT_UNDECIDED = 0,
  PB_COUNT_IGNORED = 1,
  PB_COUNT_COUNTED = 2,
};

// Whether the circuit takes part in the counts; updates its count flag.
int pathbias_should_count(origin_circuit_t *circ);

// The circuit is being closed with `reason`: counts how it ended. 0 lets
// the close go on; -1 means a probe was sent instead and the circuit must
// stay open until the probe's answer closes it.
int pathbias_check_close(origin_circuit_t *ocirc, int reason);
// A hop's handshake completed: 0, or -1 when the guard's record is
// disabled and the circuit must close.
int pathbias_count_build_attempt(origin_circuit_t *circ);
// The circuit was built through all its hops.
void pathbias_count_build_success(origin_circuit_t *circ);
// A stream was attached to the circuit, or it was used for an onion
// service step.
void pathbias_count_use_attempt(origin_circuit_t *circ);
// A stream on the circuit succeeded (the guard's count follows at close).
void pathbias_mark_use_success(origin_circuit_t *circ);
// A stream was detached from the circuit to be retried elsewhere.
void pathbias_mark_use_rollback(origin_circuit_t *circ);
// The circuit timed out while building.
void pathbias_count_timeout(origin_circuit_t *circ);

// A recognised relay cell on a probing circuit: 0 when it was the probe's
// good answer (the circuit is then closing), else -1.
int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell);
// A cell on a probing circuit that was no probe answer: counts what is
// still valid data on it.
void pathbias_count_valid_cells(circuit_t *circ, const cell_t *cell);

// Counts that include the guard's circuits still open.
double pathbias_get_close_success_count(const entry_guard_t *guard);
double pathbias_get_use_success_count(const entry_guard_t *guard);

// The parameters: the option when in range, else the consensus.
int pathbias_get_min_circs(const or_options_t *options);
double pathbias_get_notice_rate(const or_options_t *options);
double pathbias_get_warn_rate(const or_options_t *options);
double pathbias_get_extreme_rate(const or_options_t *options);
int pathbias_get_dropguards(const or_options_t *options);
int pathbias_get_scale_threshold(const or_options_t *options);
int pathbias_get_min_use(const or_options_t *options);
double pathbias_get_notice_use_rate(const or_options_t *options);
double pathbias_get_extreme_use_rate(const or_options_t *options);
int pathbias_get_scale_use_threshold(const or_options_t *options);
double pathbias_get_scale_ratio(const or_options_t *options);

// "new", "build attempted", ... or "unknown".
const char *pathbias_state_to_string(int state);

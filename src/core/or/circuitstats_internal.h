#pragma once
// The steps of the build-time fit and the parameter readers, as tests
// reach them.

#include <cstdint>
#include <vector>

#include "core/or/circuitstats.h"

// One non-empty histogram bin: its index (bin i covers [50i, 50i+50)) and
// how many recorded times fall in it.
struct cbt_bin_t {
  uint32_t bin;
  uint32_t count;
};
// The non-empty bins of the ring's valid times, in increasing order. Only
// the bins that hold a time are kept: one time near 2^31 ms would otherwise
// need tens of millions of empty ones.
std::vector<cbt_bin_t> circuit_build_times_create_histogram(const circuit_build_times_t *cbt);
// The Pareto scale from the histogram's modes; 0 when no valid time is
// known.
build_time_t circuit_build_times_get_xm(const circuit_build_times_t *cbt);
// Sets `alpha` from the ring and `Xm`. 0 when no time at or above Xm is
// known, so nothing can be fitted; 1 otherwise.
int circuit_build_times_update_alpha(circuit_build_times_t *cbt);
// The time below which a share `quantile` (0 <= q < 1) of the fitted
// distribution lies, capped at CBT_BUILD_TIME_MAX.
double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt, double quantile);
// The largest valid time in the ring.
build_time_t circuit_build_times_max(const circuit_build_times_t *cbt);
// The timeout used before anything is learned.
double circuit_build_times_get_initial_timeout(void);
// Forgets every time and counter, keeping the recent-circuit flags' size.
void circuit_build_times_reset(circuit_build_times_t *cbt);

// The consensus parameters, each with its default and range.
int32_t circuit_build_times_max_timeouts(void);
int32_t circuit_build_times_default_num_xm_modes(void);
int32_t circuit_build_times_min_circs_to_observe(void);
double circuit_build_times_quantile_cutoff(void);
double circuit_build_times_close_quantile(void);
int32_t circuit_build_times_test_frequency(void);
int32_t circuit_build_times_min_timeout(void);
int32_t circuit_build_times_initial_timeout(void);
int32_t circuit_build_times_recent_circuit_count(const networkstatus_t *ns);

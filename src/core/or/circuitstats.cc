#include "core/or/circuitstats.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"  // or_state_t
#include "core/mainloop/main_periodic.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitstats_internal.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/math/fp.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuit_build_times_t circ_times;
circuitstats_hooks_t hooks;

// Defaults and ranges of the consensus parameters.
constexpr int32_t CBT_DEFAULT_MAX_RECENT_TIMEOUT_COUNT = 18;
constexpr int32_t CBT_DEFAULT_NUM_XM_MODES = 3;
constexpr int32_t CBT_DEFAULT_MIN_CIRCUITS_TO_OBSERVE = 100;
constexpr int32_t CBT_DEFAULT_QUANTILE_CUTOFF = 80;
constexpr int32_t CBT_DEFAULT_CLOSE_QUANTILE = 95;
constexpr int32_t CBT_DEFAULT_TEST_FREQUENCY = 10;
constexpr int32_t CBT_DEFAULT_TIMEOUT_MIN_VALUE = 1500;
constexpr int32_t CBT_DEFAULT_TIMEOUT_INITIAL_VALUE = 60000;
constexpr int32_t CBT_DEFAULT_RECENT_CIRCUITS = 20;
// Down for longer than this, a relay rechecks its descriptor once back.
constexpr time_t CBT_NETWORK_NONLIVE_DESCRIPTOR_RECHECK = 180;

// A parameter of the current consensus; with learning switched off by
// option, every reading leaves a debug line naming its reader.
int32_t cbt_param(const networkstatus_t *ns, const char *reader, const char *name,
                  int32_t default_val, int32_t min_val, int32_t max_val)
{
  const int32_t v = networkstatus_get_param(ns, name, default_val, min_val, max_val);
  if (!get_options()->LearnCircuitBuildTimeout)
    log_debug(LD_BUG, "%s() called, %s is %d", reader, name, v);
  return v;
}

// Adds one to a counter; all three halve first when it would pass
// INT32_MAX - 1, so the rates keep their meaning.
void count_one(circuit_build_times_t *cbt, uint32_t *counter)
{
  if (*counter + 1 > static_cast<uint32_t>(INT32_MAX - 1)) {
    cbt->num_circ_succeeded /= 2;
    cbt->num_circ_timeouts /= 2;
    cbt->num_circ_closed /= 2;
  }
  ++*counter;
}

void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t type)
{
  const double qnt =
      type == BUILDTIMEOUT_SET_EVENT_RESET ? 1.0 : circuit_build_times_quantile_cutoff();
  double timeout_rate = 0.0, close_rate = 0.0;
  const double total = static_cast<double>(cbt->num_circ_timeouts) + cbt->num_circ_succeeded;
  if (total >= 1) {
    timeout_rate = cbt->num_circ_timeouts / total;
    close_rate = cbt->num_circ_closed / total;
  }
  char body[512];
  snprintf(body, sizeof(body),
           "TOTAL_TIMES=%lu TIMEOUT_MS=%lu XM=%lu ALPHA=%f CUTOFF_QUANTILE=%f "
           "TIMEOUT_RATE=%f CLOSE_MS=%lu CLOSE_RATE=%f",
           static_cast<unsigned long>(cbt->total_build_times),
           static_cast<unsigned long>(cbt->timeout_ms), static_cast<unsigned long>(cbt->Xm),
           cbt->alpha, qnt, timeout_rate, static_cast<unsigned long>(cbt->close_ms),
           close_rate);
  control_event_buildtimeout_set(type, body);
}

int sum_recent_timeouts(const network_liveness_t *l)
{
  int sum = 0;
  for (int i = 0; i < l->num_recent_circs; ++i)
    sum += l->timeouts_after_firsthop[i];
  return sum;
}

// Number of open hops of a circuit's ring.
int cpath_opened_len(const origin_circuit_t *circ)
{
  int n = 0;
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return 0;
  do {
    if (hop->state == CPATH_STATE_OPEN)
      ++n;
    hop = hop->next;
  } while (hop && hop != circ->cpath);
  return n;
}

int64_t msec_since(const struct timeval *start)
{
  struct timeval now;
  zub_gettimeofday(&now);
  return (static_cast<int64_t>(now.tv_sec) - start->tv_sec) * 1000 +
         (static_cast<int64_t>(now.tv_usec) - start->tv_usec) / 1000;
}

void mark_state_dirty(void)
{
  if (!get_options()->AvoidDiskWrites && hooks.or_state_loaded())
    hooks.or_state_mark_dirty(hooks.get_or_state(), 0);
}

// Fits the distribution and sets both limits. false when not enough is
// known to fit anything; the limits are then left as they were.
bool set_timeout_worker(circuit_build_times_t *cbt)
{
  if (!circuit_build_times_enough_to_compute(cbt))
    return false;
  cbt->Xm = circuit_build_times_get_xm(cbt);
  if (cbt->Xm == 0)
    return false;
  if (!circuit_build_times_update_alpha(cbt))
    return false;

  cbt->timeout_ms = circuit_build_times_calculate_timeout(cbt, circuit_build_times_quantile_cutoff());
  cbt->close_ms = circuit_build_times_calculate_timeout(cbt, circuit_build_times_close_quantile());

  const build_time_t max_time = circuit_build_times_max(cbt);
  if (cbt->timeout_ms > max_time) {
    log_info(LD_CIRC,
             "Circuit build timeout of %dms is beyond the maximum build time we have ever "
             "observed. Capping it to %dms.",
             static_cast<int>(cbt->timeout_ms), static_cast<int>(max_time));
    cbt->timeout_ms = max_time;
  }
  if (max_time < CBT_LIMIT_DOUBLING_MAX && cbt->close_ms > 2.0 * max_time) {
    log_info(LD_CIRC,
             "Circuit build measurement period of %dms is more than twice the maximum build "
             "time we have ever observed. Capping it to %dms.",
             static_cast<int>(cbt->close_ms), 2 * static_cast<int>(max_time));
    cbt->close_ms = 2.0 * max_time;
  }
  cbt->close_ms = std::max(cbt->close_ms, static_cast<double>(circuit_build_times_initial_timeout()));
  cbt->have_computed_timeout = 1;
  return true;
}

}  // namespace

const circuit_build_times_t *get_circuit_build_times(void)
{
  return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void)
{
  return &circ_times;
}

double get_circuit_build_timeout_ms(void)
{
  return circ_times.timeout_ms;
}

double get_circuit_build_close_time_ms(void)
{
  return circ_times.close_ms;
}

// ---- Parameters

int32_t circuit_build_times_max_timeouts(void)
{
  return cbt_param(nullptr, __func__, "cbtmaxtimeouts", CBT_DEFAULT_MAX_RECENT_TIMEOUT_COUNT, 3,
                   10000);
}

int32_t circuit_build_times_default_num_xm_modes(void)
{
  return cbt_param(nullptr, __func__, "cbtnummodes", CBT_DEFAULT_NUM_XM_MODES, 1, 20);
}

int32_t circuit_build_times_min_circs_to_observe(void)
{
  return cbt_param(nullptr, __func__, "cbtmincircs", CBT_DEFAULT_MIN_CIRCUITS_TO_OBSERVE, 1,
                   10000);
}

double circuit_build_times_quantile_cutoff(void)
{
  return cbt_param(nullptr, __func__, "cbtquantile", CBT_DEFAULT_QUANTILE_CUTOFF, 10, 99) /
         100.0;
}

double circuit_build_times_close_quantile(void)
{
  int32_t param =
      cbt_param(nullptr, __func__, "cbtclosequantile", CBT_DEFAULT_CLOSE_QUANTILE, 10, 99);
  const int32_t min = static_cast<int32_t>(zub_lround(100 * circuit_build_times_quantile_cutoff()));
  if (param < min) {
    log_warn(LD_DIR, "Consensus parameter cbtclosequantile is too small, raising to %d", min);
    param = min;
  }
  return param / 100.0;
}

int32_t circuit_build_times_test_frequency(void)
{
  return cbt_param(nullptr, __func__, "cbttestfreq", CBT_DEFAULT_TEST_FREQUENCY, 1, INT32_MAX);
}

int32_t circuit_build_times_min_timeout(void)
{
  return cbt_param(nullptr, __func__, "cbtmintimeout", CBT_DEFAULT_TIMEOUT_MIN_VALUE, 500,
                   INT32_MAX);
}

int32_t circuit_build_times_initial_timeout(void)
{
  int32_t param = cbt_param(nullptr, __func__, "cbtinitialtimeout",
                            CBT_DEFAULT_TIMEOUT_INITIAL_VALUE, 500, INT32_MAX);
  const int32_t min = circuit_build_times_min_timeout();
  if (param < min) {
    log_warn(LD_DIR, "Consensus parameter cbtinitialtimeout is too small, raising to %d", min);
    param = min;
  }
  return param;
}

int32_t circuit_build_times_recent_circuit_count(const networkstatus_t *ns)
{
  return cbt_param(ns, __func__, "cbtrecentcount", CBT_DEFAULT_RECENT_CIRCUITS, 3, 1000);
}

double circuit_build_times_get_initial_timeout(void)
{
  const or_options_t *options = get_options();
  if (options->CircuitBuildTimeout) {
    double timeout = options->CircuitBuildTimeout * 1000.0;
    if (!circuit_build_times_disabled(options) &&
        timeout < circuit_build_times_min_timeout()) {
      const int min_s = circuit_build_times_min_timeout() / 1000;
      log_warn(LD_CIRC, "Config CircuitBuildTimeout too low. Setting to %ds", min_s);
      timeout = circuit_build_times_min_timeout();
    }
    return timeout;
  }
  return circuit_build_times_initial_timeout();
}

// ---- Switching learning on and off

int circuit_build_times_disabled_(const or_options_t *options, int ignore_consensus)
{
  const int consensus_disabled =
      !ignore_consensus && networkstatus_get_param(nullptr, "cbtdisabled", 0, 0, 1);
  return consensus_disabled || !options->LearnCircuitBuildTimeout || authdir_mode(options) ||
         hooks.did_last_state_file_write_fail() || options->HiddenServiceNonAnonymousMode;
}

int circuit_build_times_disabled(const or_options_t *options)
{
  return circuit_build_times_disabled_(options, 0);
}

void circuit_build_times_free_timeouts(circuit_build_times_t *cbt)
{
  if (!cbt)
    return;
  zub_free(cbt->liveness.timeouts_after_firsthop);
  cbt->liveness.timeouts_after_firsthop = nullptr;
  cbt->liveness.num_recent_circs = 0;
  cbt->liveness.after_firsthop_idx = 0;
}

void circuit_build_times_init(circuit_build_times_t *cbt)
{
  circuit_build_times_free_timeouts(cbt);
  memset(cbt, 0, sizeof(*cbt));
  if (!circuit_build_times_disabled(get_options())) {
    const int n = circuit_build_times_recent_circuit_count(nullptr);
    cbt->liveness.num_recent_circs = n;
    cbt->liveness.timeouts_after_firsthop = static_cast<int8_t *>(zub_calloc(n, sizeof(int8_t)));
  }
  cbt->timeout_ms = cbt->close_ms = circuit_build_times_get_initial_timeout();
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
}

void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns)
{
  if (circuit_build_times_disabled(get_options())) {
    circuit_build_times_free_timeouts(cbt);
    return;
  }
  const int num = circuit_build_times_recent_circuit_count(ns);
  network_liveness_t *l = &cbt->liveness;
  if (num <= 0) {
    log_warn(LD_CIRC,
             "The cbtrecentcircs consensus parameter came back zero!  This disables adaptive "
             "timeouts since we can't keep track of any recent circuits.");
    circuit_build_times_free_timeouts(cbt);
    return;
  }
  if (num == l->num_recent_circs && l->timeouts_after_firsthop)
    return;
  if (l->timeouts_after_firsthop && l->num_recent_circs > 0)
    log_notice(LD_CIRC,
               "The Zub Directory Consensus has changed how many circuits we must track to "
               "detect network failures from %d to %d.",
               l->num_recent_circs, num);
  else
    log_notice(LD_CIRC,
               "Upon receiving a consensus directory, re-enabling circuit-based network failure "
               "detection.");
  int8_t *recent = static_cast<int8_t *>(zub_calloc(num, sizeof(int8_t)));
  if (l->timeouts_after_firsthop) {
    memcpy(recent, l->timeouts_after_firsthop,
           sizeof(int8_t) * std::min(num, l->num_recent_circs));
  }
  if (num < l->num_recent_circs)
    l->after_firsthop_idx = std::min(num - 1, l->after_firsthop_idx);
  zub_free(l->timeouts_after_firsthop);
  l->timeouts_after_firsthop = recent;
  l->num_recent_circs = num;
}

// ---- Recording

int circuit_build_times_add_time(circuit_build_times_t *cbt, build_time_t btime)
{
  if (btime <= 0 || btime > CBT_BUILD_TIME_MAX) {
    log_warn(LD_BUG, "Circuit build time is too large (%u).This is probably a bug.", btime);
    zub_unreachable_once();
    return -1;
  }
  log_debug(LD_CIRC, "Adding circuit build time %u", btime);
  cbt->circuit_build_times[cbt->build_times_idx] = btime;
  cbt->build_times_idx = (cbt->build_times_idx + 1) % CBT_NCIRCUITS_TO_OBSERVE;
  if (cbt->total_build_times < CBT_NCIRCUITS_TO_OBSERVE)
    cbt->total_build_times++;
  if (cbt->total_build_times % 10 == 0)
    mark_state_dirty();
  return 0;
}

build_time_t circuit_build_times_max(const circuit_build_times_t *cbt)
{
  build_time_t max = 0;
  for (build_time_t t : cbt->circuit_build_times)
    if (t > max && t != CBT_BUILD_ABANDONED)
      max = t;
  return max;
}

std::vector<cbt_bin_t> circuit_build_times_create_histogram(const circuit_build_times_t *cbt)
{
  uint32_t bins[CBT_NCIRCUITS_TO_OBSERVE];
  int n = 0;
  for (build_time_t t : cbt->circuit_build_times)
    if (t != 0 && t != CBT_BUILD_ABANDONED)
      bins[n++] = t / CBT_BIN_WIDTH;
  std::sort(bins, bins + n);
  std::vector<cbt_bin_t> histogram;
  for (int i = 0; i < n; ++i) {
    if (histogram.empty() || histogram.back().bin != bins[i])
      histogram.push_back({bins[i], 0});
    histogram.back().count++;
  }
  return histogram;
}

build_time_t circuit_build_times_get_xm(const circuit_build_times_t *cbt)
{
  // Fewer times than the ring holds leave too few per bin for several
  // modes to mean anything.
  int num_modes = circuit_build_times_default_num_xm_modes();
  if (cbt->total_build_times < CBT_NCIRCUITS_TO_OBSERVE)
    num_modes = 1;
  const std::vector<cbt_bin_t> histogram = circuit_build_times_create_histogram(cbt);

  // Every mode starts at bin 0. A bin left out of the histogram holds
  // nothing, and an empty bin only ever takes the place of a mode that
  // holds nothing, which weighs nothing in the mean: skipping them leaves
  // the result as it is.
  const uint32_t bin0_count = !histogram.empty() && histogram[0].bin == 0 ? histogram[0].count : 0;
  std::vector<cbt_bin_t> modes(num_modes, cbt_bin_t{0, bin0_count});
  for (const cbt_bin_t &b : histogram) {
    if (b.count >= modes[0].count)
      modes[0] = b;
    for (int m = 1; m < num_modes; ++m) {
      if (b.count >= modes[m].count && (!modes[m - 1].count || b.count < modes[m - 1].count))
        modes[m] = b;
    }
  }

  uint64_t weighted = 0, total = 0;
  for (int m = 0; m < num_modes; ++m) {
    const uint64_t midpoint = uint64_t(modes[m].bin) * CBT_BIN_WIDTH + CBT_BIN_WIDTH / 2;
    log_info(LD_CIRC, "Xm mode #%d: %u %u", m, static_cast<unsigned>(midpoint), modes[m].count);
    weighted += midpoint * modes[m].count;
    total += modes[m].count;
  }
  if (total == 0) {
    log_warn(LD_CIRC,
             "No valid circuit build time data out of %d times, %u modes, have_timeout=%d, "
             "%lfms",
             cbt->total_build_times, static_cast<unsigned>(num_modes),
             cbt->have_computed_timeout, cbt->timeout_ms);
    return 0;
  }
  return static_cast<build_time_t>(weighted / total);
}

int circuit_build_times_update_alpha(circuit_build_times_t *cbt)
{
  const double ln_xm = std::log(static_cast<double>(cbt->Xm));
  double sum = 0;
  build_time_t max_time = 0;
  int n = 0, abandoned = 0;
  for (build_time_t t : cbt->circuit_build_times) {
    if (t == 0)
      continue;
    ++n;
    if (t < cbt->Xm) {
      sum += ln_xm;
    } else if (t == CBT_BUILD_ABANDONED) {
      ++abandoned;
    } else {
      sum += std::log(static_cast<double>(t));
      max_time = std::max(max_time, t);
    }
  }
  if (n != cbt->total_build_times) {
    log_err(LD_CIRC, "Discrepancy in build times count: %d vs %d", n, cbt->total_build_times);
    zub_require_unreached();
  }
  // Times all below Xm (fast loopback links, say) are ordinary data that
  // just cannot be fitted yet; the current limits stay.
  if (max_time == 0) {
    log_info(LD_CIRC,
             "Could not determine largest build time (%d). Xm is %dms and we've abandoned %d "
             "out of %d circuits.",
             static_cast<int>(max_time), static_cast<int>(cbt->Xm), abandoned, n);
    return 0;
  }
  // The maximum-likelihood shape of a Pareto sample whose abandoned
  // entries are right-censored at the largest time seen.
  sum += abandoned * std::log(static_cast<double>(max_time));
  sum -= n * ln_xm;
  cbt->alpha = (n - abandoned) / sum;
  return 1;
}

double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt, double quantile)
{
  zub_require(quantile >= 0 && quantile < 1);
  zub_require(cbt->Xm > 0);
  if (!(cbt->alpha > 0))
    return CBT_BUILD_TIME_MAX;
  const double p = std::pow(1.0 - quantile, 1.0 / cbt->alpha);
  if (!(p > 0))
    return CBT_BUILD_TIME_MAX;
  const double ret = cbt->Xm / p;
  return ret > CBT_BUILD_TIME_MAX ? CBT_BUILD_TIME_MAX : ret;
}

void circuit_build_times_set_timeout(circuit_build_times_t *cbt)
{
  if (circuit_build_times_disabled(get_options()))
    return;
  const long prev_timeout_s = zub_lround(cbt->timeout_ms / 1000);
  if (!set_timeout_worker(cbt))
    return;

  const int32_t min_timeout = circuit_build_times_min_timeout();
  if (cbt->timeout_ms < min_timeout) {
    log_info(LD_CIRC, "Set buildtimeout to low value %fms. Setting to %dms", cbt->timeout_ms,
             min_timeout);
    cbt->timeout_ms = min_timeout;
    if (cbt->close_ms < cbt->timeout_ms)
      cbt->close_ms = circuit_build_times_get_initial_timeout();
  }

  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_COMPUTED);
  const long timeout_s = zub_lround(cbt->timeout_ms / 1000);
  const double rate = circuit_build_times_timeout_rate(cbt);
  if (timeout_s != prev_timeout_s) {
    if (timeout_s < prev_timeout_s)
      log_info(LD_CIRC,
               "Based on %d circuit times, it looks like we don't need to wait so long for "
               "circuits to finish. We will now assume a circuit is too slow to use after "
               "waiting %ld seconds.",
               cbt->total_build_times, timeout_s);
    else
      log_info(LD_CIRC,
               "Based on %d circuit times, it looks like we need to wait longer for circuits "
               "to finish. We will now assume a circuit is too slow to use after waiting %ld "
               "seconds.",
               cbt->total_build_times, timeout_s);
    log_info(LD_CIRC, "Circuit timeout data: %fms, %fms, Xm: %d, a: %f, r: %f",
             cbt->timeout_ms, cbt->close_ms, static_cast<int>(cbt->Xm), cbt->alpha, rate);
  } else {
    log_info(LD_CIRC,
             "Set circuit build timeout to %lds (%fms, %fms, Xm: %d, a: %f, r: %f) based on %d "
             "circuit times",
             timeout_s, cbt->timeout_ms, cbt->close_ms, static_cast<int>(cbt->Xm), cbt->alpha,
             rate, cbt->total_build_times);
  }
}

int circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt)
{
  return cbt->total_build_times >= circuit_build_times_min_circs_to_observe();
}

int circuit_build_times_needs_circuits(const circuit_build_times_t *cbt)
{
  return !circuit_build_times_enough_to_compute(cbt);
}

int circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt)
{
  return circuit_build_times_needs_circuits(cbt) &&
         approx_time() - cbt->last_circ_at > circuit_build_times_test_frequency();
}

void circuit_build_times_update_last_circ(circuit_build_times_t *cbt)
{
  cbt->last_circ_at = approx_time();
}

double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt)
{
  if (cbt->total_build_times == 0)
    return 0;
  int timeouts = 0;
  for (build_time_t t : cbt->circuit_build_times)
    if (t && t >= cbt->timeout_ms)
      ++timeouts;
  return static_cast<double>(timeouts) / cbt->total_build_times;
}

double circuit_build_times_close_rate(const circuit_build_times_t *cbt)
{
  if (cbt->total_build_times == 0)
    return 0;
  int closed = 0;
  for (build_time_t t : cbt->circuit_build_times)
    if (t == CBT_BUILD_ABANDONED)
      ++closed;
  return static_cast<double>(closed) / cbt->total_build_times;
}

// ---- Circuits

int circuit_timeout_want_to_count_circ(const origin_circuit_t *circ)
{
  return !circ->has_opened && circ->build_state && circ->build_state->desired_path_len >= 3 &&
         cpath_opened_len(circ) <= 3;
}

void circuit_build_times_mark_circ_as_measurement_only(origin_circuit_t *circ)
{
  hooks.control_event_circuit_status(circ, CIRC_EVENT_FAILED, END_CIRC_REASON_TIMEOUT);
  hooks.circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  // A relaxed circuit was already counted when its timeout was relaxed.
  if (!circ->relaxed_timeout) {
    const int first_hop_succeeded = circ->cpath && circ->cpath->state == CPATH_STATE_OPEN;
    circuit_build_times_count_timeout(get_circuit_build_times_mutable(), first_hop_succeeded);
  }
}

void circuit_build_times_handle_completed_hop(origin_circuit_t *circ)
{
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  if (circuit_build_times_disabled(get_options()) || !circuit_timeout_want_to_count_circ(circ))
    return;

  const int64_t elapsed = msec_since(&circ->base_.timestamp_began);
  if (elapsed > cbt->timeout_ms && hooks.circuit_any_opened_circuits_cached() &&
      circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    log_info(LD_CIRC, "Deciding to timeout circuit %u\n", circ->global_identifier);
    circuit_build_times_mark_circ_as_measurement_only(circ);
  }

  if (cpath_opened_len(circ) != 3)
    return;
  // Both bounds are checked in 64 bits, before the time is narrowed.
  if (elapsed < 0 || static_cast<double>(elapsed) > 2 * cbt->close_ms + 1000) {
    log_notice(LD_CIRC,
               "Strange value for circuit build time: %ldmsec. Assuming clock jump. Purpose %d "
               "(%s)",
               static_cast<long>(elapsed), circ->base_.purpose,
               circuit_purpose_to_string(circ->base_.purpose));
    return;
  }
  if (circuit_build_times_network_check_live(cbt) && elapsed <= CBT_BUILD_TIME_MAX) {
    // A build under a millisecond (loopback) is a real time, not the empty
    // slot that 0 stands for.
    circuit_build_times_add_time(cbt, static_cast<build_time_t>(std::max<int64_t>(elapsed, 1)));
    circuit_build_times_set_timeout(cbt);
  }
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
    circuit_build_times_network_circ_success(cbt);
}

// ---- Liveness, timeouts and closes

void circuit_build_times_network_is_live(circuit_build_times_t *cbt)
{
  const time_t now = approx_time();
  network_liveness_t *l = &cbt->liveness;
  if (l->nonlive_timeouts > 0) {
    const time_t down = now - l->network_last_live;
    log_notice(LD_CIRC,
               "Zub now sees network activity. Restoring circuit build timeout recording. "
               "Network was down for %d seconds during %d circuit attempts.",
               static_cast<int>(down), l->nonlive_timeouts);
    if (down > CBT_NETWORK_NONLIVE_DESCRIPTOR_RECHECK)
      hooks.reschedule_descriptor_update_check();
  }
  l->network_last_live = now;
  l->nonlive_timeouts = 0;
  control_event_network_liveness_update(1);
}

void circuit_build_times_network_circ_success(circuit_build_times_t *cbt)
{
  count_one(cbt, &cbt->num_circ_succeeded);
  network_liveness_t *l = &cbt->liveness;
  if (l->timeouts_after_firsthop && l->num_recent_circs > 0) {
    l->timeouts_after_firsthop[l->after_firsthop_idx] = 0;
    l->after_firsthop_idx = (l->after_firsthop_idx + 1) % l->num_recent_circs;
  }
}

int circuit_build_times_network_check_live(const circuit_build_times_t *cbt)
{
  return cbt->liveness.nonlive_timeouts <= 0;
}

void circuit_build_times_reset(circuit_build_times_t *cbt)
{
  memset(cbt->circuit_build_times, 0, sizeof(cbt->circuit_build_times));
  cbt->build_times_idx = 0;
  cbt->total_build_times = 0;
  cbt->have_computed_timeout = 0;
  cbt->num_circ_succeeded = cbt->num_circ_timeouts = cbt->num_circ_closed = 0;
  network_liveness_t *l = &cbt->liveness;
  if (l->timeouts_after_firsthop)
    memset(l->timeouts_after_firsthop, 0, sizeof(int8_t) * l->num_recent_circs);
  l->after_firsthop_idx = 0;
}

void circuit_build_times_count_timeout(circuit_build_times_t *cbt, int did_onehop)
{
  if (circuit_build_times_disabled(get_options())) {
    cbt->timeout_ms = cbt->close_ms = circuit_build_times_get_initial_timeout();
    return;
  }
  count_one(cbt, &cbt->num_circ_timeouts);
  network_liveness_t *l = &cbt->liveness;
  if (!l->timeouts_after_firsthop || l->num_recent_circs <= 0)
    return;
  if (did_onehop) {
    l->timeouts_after_firsthop[l->after_firsthop_idx] = 1;
    l->after_firsthop_idx = (l->after_firsthop_idx + 1) % l->num_recent_circs;
  }
  const int timeouts = sum_recent_timeouts(l);
  if (timeouts < circuit_build_times_max_timeouts())
    return;

  // So many recent circuits got past their first hop and still timed out
  // that the network has changed: what was learned no longer holds.
  const int previous_times = cbt->total_build_times;
  circuit_build_times_reset(cbt);
  if (cbt->timeout_ms >= circuit_build_times_get_initial_timeout()) {
    if (cbt->timeout_ms > CBT_LIMIT_DOUBLING_MAX || cbt->close_ms > CBT_LIMIT_DOUBLING_MAX) {
      log_warn(LD_CIRC,
               "Insanely large circuit build timeout value. (timeout = %fmsec, close = %fmsec)",
               cbt->timeout_ms, cbt->close_ms);
    } else {
      cbt->timeout_ms *= 2;
      cbt->close_ms *= 2;
    }
  } else {
    cbt->timeout_ms = cbt->close_ms = circuit_build_times_get_initial_timeout();
  }
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
  log_notice(LD_CIRC,
             "Your network connection speed appears to have changed. Resetting timeout to %lds "
             "after %d timeouts and %d buildtimes.",
             zub_lround(cbt->timeout_ms / 1000), timeouts, previous_times);
}

int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop, time_t start_time)
{
  if (circuit_build_times_disabled(get_options())) {
    cbt->timeout_ms = cbt->close_ms = circuit_build_times_get_initial_timeout();
    return 0;
  }
  count_one(cbt, &cbt->num_circ_closed);
  network_liveness_t *l = &cbt->liveness;
  const time_t now = approx_time();
  if (l->network_last_live < start_time) {
    if (did_onehop) {
      char last_live[ISO_TIME_LEN + 1], launched[ISO_TIME_LEN + 1], now_buf[ISO_TIME_LEN + 1];
      format_local_iso_time(last_live, l->network_last_live);
      format_local_iso_time(launched, start_time);
      format_local_iso_time(now_buf, now);
      log_notice(LD_CIRC,
                 "A circuit somehow completed a hop while the network was not live. The network "
                 "was last live at %s, but the circuit launched at %s. It's now %s. This could "
                 "mean your clock changed.",
                 last_live, launched, now_buf);
    }
    l->nonlive_timeouts++;
    if (l->nonlive_timeouts == 1) {
      log_notice(LD_CIRC,
                 "Zub has not observed any network activity for the past %d seconds. Disabling "
                 "circuit build timeout recording.",
                 static_cast<int>(now - l->network_last_live));
      control_event_network_liveness_update(0);
    } else {
      log_info(LD_CIRC, "Got non-live timeout. Current count is: %d", l->nonlive_timeouts);
    }
  }
  if (!circuit_build_times_network_check_live(cbt))
    return 0;
  circuit_build_times_add_time(cbt, CBT_BUILD_ABANDONED);
  return 1;
}

// ---- The state-file section

void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state)
{
  config_free_lines(state->BuildtimeHistogram);
  state->BuildtimeHistogram = nullptr;
  state->TotalBuildTimes = cbt->total_build_times;
  int abandoned = 0;
  for (build_time_t t : cbt->circuit_build_times)
    abandoned += t == CBT_BUILD_ABANDONED;
  state->CircuitBuildAbandonedCount = abandoned;

  config_line_t **next = &state->BuildtimeHistogram;
  for (const cbt_bin_t &b : circuit_build_times_create_histogram(cbt)) {
    char value[32];
    snprintf(value, sizeof(value), "%u %u", b.bin * CBT_BIN_WIDTH + CBT_BIN_WIDTH / 2, b.count);
    config_line_append(next, "CircuitBuildTimeBin", value);
    next = &(*next)->next;
  }
  if (!get_options()->AvoidDiskWrites)
    hooks.or_state_mark_dirty(state, 0);
}

namespace {

// One value and how many of it are still to be drawn.
struct stored_bin_t {
  build_time_t value;
  uint64_t count;
};

// Draws min(total, ring size) of the stored values without replacement, in
// random order, holding no more than the bins themselves.
std::vector<build_time_t> draw_stored_times(std::vector<stored_bin_t> &bins, uint64_t total)
{
  std::vector<build_time_t> out;
  const uint64_t want = std::min<uint64_t>(total, CBT_NCIRCUITS_TO_OBSERVE);
  out.reserve(want);
  uint64_t remaining = total;
  while (out.size() < want) {
    uint64_t r = crypto_rand_uint64(remaining);
    for (stored_bin_t &b : bins) {
      if (r < b.count) {
        out.push_back(b.value);
        b.count--;
        break;
      }
      r -= b.count;
    }
    remaining--;
  }
  return out;
}

}  // namespace

int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state)
{
  circuit_build_times_init(cbt);
  if (circuit_build_times_disabled(get_options()))
    return 0;

  const uint64_t state_total = state->TotalBuildTimes > 0 ? state->TotalBuildTimes : 0;
  const uint64_t abandoned = state->CircuitBuildAbandonedCount > 0
                                 ? static_cast<uint64_t>(state->CircuitBuildAbandonedCount)
                                 : 0;
  std::vector<stored_bin_t> bins;
  uint64_t loaded = 0;
  int lines = 0;
  int err = 0;
  for (const config_line_t *line = state->BuildtimeHistogram; line; line = line->next) {
    smartlist_t *words = smartlist_new();
    smartlist_split_string(words, line->value, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    ++lines;
    bool stop = false;
    if (smartlist_len(words) < 2) {
      log_warn(LD_GENERAL,
               "Unable to parse circuit build times: Too few arguments to CircuitBuildTime");
      err = 1;
      stop = true;
    } else {
      int ok = 0;
      // The writer never writes 0 (bins are 50i+25); the recorder refuses
      // it as a bug, so it is a damaged line here.
      const unsigned long ms = zub_parse_ulong(static_cast<const char *>(smartlist_get(words, 0)),
                                               10, 1, CBT_BUILD_TIME_MAX, &ok, nullptr);
      if (!ok) {
        log_warn(LD_GENERAL, "Unable to parse circuit build times: Unparsable bin number");
        err = 1;
        stop = true;
      } else {
        const uint64_t count = zub_parse_uint64(static_cast<const char *>(smartlist_get(words, 1)),
                                                10, 0, UINT32_MAX, &ok, nullptr);
        if (!ok) {
          log_warn(LD_GENERAL, "Unable to parse circuit build times: Unparsable bin count");
          err = 1;
          stop = true;
        } else if (loaded + count + abandoned > state_total) {
          log_warn(LD_GENERAL, "Too many build times in state file. Stopping short before %d",
                   static_cast<int>(loaded + count));
          stop = true;
        } else if (count) {
          bins.push_back({static_cast<build_time_t>(ms), count});
          loaded += count;
        }
      }
    }
    SMARTLIST_FOREACH(words, char *, w, zub_free(w));
    smartlist_free(words);
    if (stop)
      break;
  }

  log_info(LD_GENERAL, "Adding %d timeouts.", static_cast<int>(abandoned));
  const uint64_t abandoned_kept = std::min(abandoned, state_total - loaded);
  if (abandoned_kept)
    bins.push_back({CBT_BUILD_ABANDONED, abandoned_kept});
  loaded += abandoned_kept;

  if (loaded != state_total) {
    log_warn(LD_GENERAL,
             "Corrupt state file? Build times count mismatch. Read %d times, but file says %d",
             static_cast<int>(loaded), state->TotalBuildTimes);
    circuit_build_times_reset(cbt);
    return -1;
  }
  if (loaded > CBT_NCIRCUITS_TO_OBSERVE)
    log_notice(LD_GENERAL,
               "The number of circuit times that this Zub version uses to calculate build times "
               "is less than the number stored in your state file. Decreasing the circuit time "
               "history from %lu to %d.",
               static_cast<unsigned long>(loaded), CBT_NCIRCUITS_TO_OBSERVE);
  for (build_time_t t : draw_stored_times(bins, loaded))
    circuit_build_times_add_time(cbt, t);

  int filled = 0;
  while (filled < CBT_NCIRCUITS_TO_OBSERVE && cbt->circuit_build_times[filled])
    ++filled;
  log_info(LD_GENERAL, "Loaded %d/%d values from %d lines in circuit time histogram", filled,
           cbt->total_build_times, lines);
  if (filled != cbt->total_build_times) {
    log_warn(LD_GENERAL,
             "Corrupt state file? Shuffled build times mismatch. Read %d times, but file says %d",
             filled, state->TotalBuildTimes);
    circuit_build_times_reset(cbt);
    return -1;
  }

  circuit_build_times_set_timeout(cbt);
  if (!state->CircuitBuildAbandonedCount && cbt->total_build_times) {
    // Written before abandoned circuits were kept: what lies beyond the
    // close time was a circuit given up on.
    const build_time_t close = static_cast<build_time_t>(cbt->close_ms);
    int filtered = 0;
    for (build_time_t &t : cbt->circuit_build_times) {
      if (t > close) {
        log_debug(LD_GENERAL, "Replaced timeout %d with %d", static_cast<int>(t),
                  static_cast<int>(CBT_BUILD_ABANDONED));
        t = CBT_BUILD_ABANDONED;
        ++filtered;
      }
    }
    log_info(LD_GENERAL,
             "We had %d timeouts out of %d build times, and filtered %d above the max of %u",
             static_cast<int>(cbt->total_build_times * circuit_build_times_timeout_rate(cbt)),
             cbt->total_build_times, filtered, close);
  }
  return err ? -1 : 0;
}

circuitstats_hooks_t *circuitstats_hooks(void)
{
  return &hooks;
}

void circuitstats_hooks_reset(void)
{
  hooks = circuitstats_hooks_t{};
}

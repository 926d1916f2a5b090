// Launching origin circuits (reusing a clean open one where the purpose
// allows), building ahead of demand, and what a circuit's completion or
// failure sets off: attaching streams, onion-service reactions, the relay's
// bandwidth self-test, failure counting and blame for the first hop.
#include "core/or/circuituse.h"
#include "core/or/circuituse_internal.h"

#include <bsd/string.h>
#include <sys/time.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitstats.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/stream_isolation.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuit_launch_hooks_t hooks;

// More failures than this in a period, with the last period also over it,
// stop new circuits from being built.
constexpr int kMaxCircuitFailures = 5;
// Open testing circuits the bandwidth self-test runs over.
constexpr int kNumParallelTestingCircs = 4;
// Predictive building stops at this many clean circuits.
constexpr int kMaxUnusedOpenCircuits = 14;
// What onion services and their clients keep in reserve.
constexpr int kServiceUptimeInternalCircs = 3;
constexpr int kClientUptimeInternalCircs = 2;
constexpr int kClientInternalCircs = 3;

int n_circuit_failures = 0;
int did_circs_fail_last_period = 0;
int performed_bandwidth_test = 0;

int have_min_dir_info(void)
{
  return hooks.router_have_minimum_dir_info.get_or(router_have_minimum_dir_info)();
}

int consensus_path(void)
{
  return hooks.router_have_consensus_path.get_or(
      [] { return static_cast<int>(router_have_consensus_path()); })();
}

// Whether a launch of `purpose` may take over a clean open circuit.
bool launch_may_reuse(uint8_t purpose, const extend_info_t *extend_info)
{
  // A general circuit without a fixed exit is as good new, and a fresh one
  // keeps the pool of clean circuits; testing circuits must be built.
  if (purpose == CIRCUIT_PURPOSE_C_GENERAL && !extend_info)
    return false;
  if (purpose == CIRCUIT_PURPOSE_TESTING || purpose == CIRCUIT_PURPOSE_HS_VANGUARDS)
    return false;
  if (purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO && circuit_should_use_vanguards(purpose))
    return false;
  return true;
}

// How a reused circuit becomes one of `purpose`: extended to the new last
// hop, or used as it stands.
enum class reuse_kind_t { EXTEND, AS_IS, NONE };

reuse_kind_t reuse_kind(uint8_t purpose)
{
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
      return reuse_kind_t::EXTEND;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      return reuse_kind_t::AS_IS;
    default:
      return reuse_kind_t::NONE;
  }
}

origin_circuit_t *cannibalize(origin_circuit_t *circ, uint8_t purpose, extend_info_t *extend_info)
{
  log_info(LD_CIRC, "Cannibalizing circ %u (id: %u) for purpose %d (%s)",
           unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier), int(purpose),
           circuit_purpose_to_string(purpose));
  const reuse_kind_t kind = reuse_kind(purpose);
  // Checked before the circuit is touched, so that a purpose no reuse
  // serves leaves the candidate clean for another launch.
  if (kind == reuse_kind_t::NONE) {
    log_warn(LD_BUG, "unexpected purpose %d when cannibalizing a circ.", int(purpose));
    zub_unreachable_once();
    return nullptr;
  }
  if ((purpose == CIRCUIT_PURPOSE_S_CONNECT_REND || purpose == CIRCUIT_PURPOSE_C_INTRODUCING) &&
      circ->path_state == PATH_STATE_BUILD_SUCCEEDED) {
    // Path bias counts the circuit now as built and closed: as a circuit of
    // the new purpose it is never counted again.
    circuitlist_hooks()->pathbias_check_close(circ, END_CIRC_REASON_FINISHED);
  }
  const uint8_t old_purpose = circ->base_.purpose;
  const struct timeval old_began = circ->base_.timestamp_began;
  circuit_change_purpose(&circ->base_, purpose);
  zub_gettimeofday(&circ->base_.timestamp_began);
  control_event_circuit_cannibalized(circ, old_purpose, &old_began);
  if (kind == reuse_kind_t::AS_IS)
    return circ;
  zub_require(extend_info);
  if (circuit_extend_to_new_exit(circ, extend_info) < 0)
    return nullptr;
  return circ;
}

// The number of clean general circuits a launch of new ones counts as
// available, with the internal ones and the internal ones that need uptime.
struct available_circs_t {
  int clean = 0;
  int internal = 0;
  int uptime_internal = 0;
};

available_circs_t count_available_circs(void)
{
  available_circs_t n;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, circ) {
    const circuit_t *base = &circ->base_;
    if (base->marked_for_close || base->timestamp_dirty)
      continue;
    if (base->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
        base->purpose != CIRCUIT_PURPOSE_HS_VANGUARDS)
      continue;
    if (circ->unusable_for_new_conns)
      continue;
    const cpath_build_state_t *build_state = circ->build_state;
    if (build_state && build_state->onehop_tunnel)
      continue;
    ++n.clean;
    if (build_state && build_state->is_internal) {
      ++n.internal;
      if (build_state->need_uptime)
        ++n.uptime_internal;
    }
  } SMARTLIST_FOREACH_END(circ);
  return n;
}

int launch_flags(int need_uptime, int need_capacity)
{
  return (need_uptime ? CIRCLAUNCH_NEED_UPTIME : 0) |
         (need_capacity ? CIRCLAUNCH_NEED_CAPACITY : 0);
}

// Builds the one circuit that recent use, onion services or build-time
// learning most want, if any.
void circuit_predict_and_launch_new(void)
{
  const time_t now = time(nullptr);
  const available_circs_t n = count_available_circs();
  const int path = consensus_path();
  if (n.clean >= kMaxUnusedOpenCircuits)
    return;

  int need_uptime = 0, need_capacity = 1;
  if (!circuit_all_predicted_ports_handled(now, &need_uptime, &need_capacity) &&
      path == CONSENSUS_PATH_EXIT) {
    log_info(LD_CIRC, "Have %d clean circs (%d internal), need another exit circ.", n.clean,
             n.internal);
    circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, launch_flags(need_uptime, need_capacity));
    return;
  }

  if (hooks.num_onion_services() > 0 && n.uptime_internal < kServiceUptimeInternalCircs &&
      path != CONSENSUS_PATH_UNKNOWN) {
    rep_hist_note_used_internal(now, 1, 1);
    log_info(LD_CIRC,
             "Have %d clean circs (%d internal), need another internal circ for my hidden "
             "service.",
             n.clean, n.internal);
    circuit_launch_predicted_hs_circ(CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_NEED_UPTIME |
                                     CIRCLAUNCH_IS_INTERNAL);
    return;
  }

  need_uptime = 0;
  need_capacity = 1;
  if (rep_hist_get_predicted_internal(now, &need_uptime, &need_capacity) &&
      (n.uptime_internal < kClientUptimeInternalCircs || n.internal < kClientInternalCircs) &&
      path != CONSENSUS_PATH_UNKNOWN) {
    log_info(LD_CIRC,
             "Have %d clean circs (%d uptime-internal, %d internal), need another hidden "
             "service circ.",
             n.clean, n.uptime_internal, n.internal);
    circuit_launch_predicted_hs_circ(launch_flags(need_uptime, need_capacity) |
                                     CIRCLAUNCH_IS_INTERNAL);
    return;
  }

  const int max_open_for_learning = networkstatus_get_param(nullptr, "cbtmaxopencircs", 10, 0,
                                                            kMaxUnusedOpenCircuits);
  if (path != CONSENSUS_PATH_UNKNOWN && n.clean < max_open_for_learning &&
      !circuit_build_times_disabled(get_options()) &&
      circuit_build_times_needs_circuits_now(get_circuit_build_times())) {
    log_info(LD_CIRC, "Have %d clean circs need another buildtime test circ.", n.clean);
    circuit_launch(CIRCUIT_PURPOSE_C_GENERAL,
                   CIRCLAUNCH_NEED_CAPACITY |
                       (path == CONSENSUS_PATH_INTERNAL ? CIRCLAUNCH_IS_INTERNAL : 0));
  }
}

// The relay's reachability test circuit opened: run the bandwidth test once
// enough of them are open, or ask for more.
void testing_circuit_has_opened(origin_circuit_t *circ)
{
  const or_options_t *options = get_options();
  if (performed_bandwidth_test || !hooks.check_whether_orport_reachable(options)) {
    // Only the bandwidth test needs the circuit; the reachability answer came
    // with its opening.
    circuit_mark_for_close(&circ->base_, END_CIRC_AT_ORIGIN);
    return;
  }
  if (circuit_enough_testing_circs()) {
    hooks.router_perform_bandwidth_test(kNumParallelTestingCircs, time(nullptr));
    performed_bandwidth_test = 1;
  } else {
    hooks.router_do_reachability_checks(1, 0);
  }
}

void circuit_testing_failed(void)
{
  const or_options_t *options = get_options();
  // A relay already known reachable has nothing to try again.
  if (server_mode(options) && hooks.check_whether_orport_reachable(options))
    return;
  log_info(LD_GENERAL,
           "Our testing circuit (to see if your ORPort is reachable) has failed. I'll try again "
           "later.");
}

}  // namespace

ratelim_t circuit_path_failure_limit = RATELIM_INIT(3600);

circuit_launch_hooks_t *circuit_launch_hooks(void)
{
  return &hooks;
}

void circuit_launch_hooks_reset(void)
{
  hooks = circuit_launch_hooks_t{};
}

origin_circuit_t *circuit_launch(uint8_t purpose, int flags)
{
  return circuit_launch_by_extend_info(purpose, nullptr, flags);
}

origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose, extend_info_t *extend_info,
                                                int flags)
{
  const int path = consensus_path();
  const bool have_path = (flags & CIRCLAUNCH_IS_INTERNAL) ? path != CONSENSUS_PATH_UNKNOWN
                                                          : path == CONSENSUS_PATH_EXIT;
  if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND)
    hooks.hs_stats_note_service_rendezvous_launch();

  // A one-hop tunnel is how directory information is fetched at all.
  if (!(flags & CIRCLAUNCH_ONEHOP_TUNNEL)) {
    const int have_dir = have_min_dir_info();
    if (!have_dir || !have_path) {
      log_debug(LD_CIRC, "Haven't %s yet; canceling circuit launch.",
                !have_dir ? "fetched enough directory info" : "received a consensus with exits");
      return nullptr;
    }
    if (launch_may_reuse(purpose, extend_info)) {
      if (origin_circuit_t *circ = circuit_find_to_cannibalize(purpose, extend_info, flags))
        return cannibalize(circ, purpose, extend_info);
    }
  }

  if (did_circs_fail_last_period && n_circuit_failures > kMaxCircuitFailures)
    return nullptr;
  return circuit_establish_circuit(purpose, extend_info, flags);
}

origin_circuit_t *circuit_launch_predicted_hs_circ(int flags)
{
  const uint8_t purpose = circuit_should_use_vanguards(CIRCUIT_PURPOSE_HS_VANGUARDS)
                              ? CIRCUIT_PURPOSE_HS_VANGUARDS
                              : CIRCUIT_PURPOSE_C_GENERAL;
  return circuit_launch(purpose, flags);
}

void circuit_build_needed_circs(time_t now)
{
  if (consensus_path() != CONSENSUS_PATH_UNKNOWN)
    connection_ap_rescan_and_attach_pending();
  circuit_expire_old_circs_as_needed(now);
  if (!get_options()->DisablePredictedCircuits)
    circuit_predict_and_launch_new();
}

// ---- Failure counting

void circuit_increment_failure_count(void)
{
  ++n_circuit_failures;
  log_debug(LD_CIRC, "n_circuit_failures now %d.", n_circuit_failures);
}

void circuit_reset_failure_count(int timeout)
{
  did_circs_fail_last_period = timeout && n_circuit_failures > kMaxCircuitFailures;
  n_circuit_failures = 0;
}

int circuit_get_failure_count(void)
{
  return n_circuit_failures;
}

int circuit_did_circs_fail_last_period(void)
{
  return did_circs_fail_last_period;
}

// ---- The relay's bandwidth self-test

int circuit_enough_testing_circs(void)
{
  if (performed_bandwidth_test)
    return 1;
  int num = 0;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, circ) {
    if (!circ->base_.marked_for_close && circ->base_.purpose == CIRCUIT_PURPOSE_TESTING &&
        circ->base_.state == CIRCUIT_STATE_OPEN)
      ++num;
  } SMARTLIST_FOREACH_END(circ);
  return num >= kNumParallelTestingCircs;
}

void reset_bandwidth_test(void)
{
  performed_bandwidth_test = 0;
}

void note_bandwidth_test_performed(void)
{
  performed_bandwidth_test = 1;
}

int have_performed_bandwidth_test(void)
{
  return performed_bandwidth_test;
}

// ---- Outcomes

void circuit_try_attaching_streams(origin_circuit_t *circ)
{
  connection_ap_attach_pending(1);
  // Stamped with the isolation of a stream that went elsewhere, the circuit
  // would wait for a stream like it; unused, it may serve any.
  if (circ->base_.state == CIRCUIT_STATE_OPEN && circ->isolation_values_set &&
      !circ->isolation_any_streams_attached) {
    circuit_clear_isolation(circ);
    connection_ap_attach_pending(1);
  }
}

void circuit_has_opened(origin_circuit_t *circ)
{
  zub_require(circ);
  control_event_circuit_status(circ, CIRC_EVENT_BUILT, 0);
  circ->has_opened = 1;
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
      circuit_try_attaching_streams(circ);
      break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      hooks.hs_client_circuit_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      hooks.hs_client_circuit_has_opened(circ);
      connection_ap_attach_pending(1);
      break;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      hooks.hs_service_circuit_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_TESTING:
      testing_circuit_has_opened(circ);
      break;
    default:
      break;
  }
}

void circuit_build_failed(origin_circuit_t *circ)
{
  zub_require(circ);
  cpath_build_state_t *build_state = circ->build_state;
  // A ring shorter than asked for (or none at all) means no full path was
  // ever chosen: nothing to blame on a relay.
  if (!circ->cpath ||
      (build_state && circuit_get_cpath_len(circ) < build_state->desired_path_len)) {
    log_fn_ratelim(&circuit_path_failure_limit, LOG_NOTICE, LD_CIRC,
                   "Our circuit %u (id: %u) died due to an invalid selected path, purpose %s. "
                   "This may be a zubrc configuration issue, or a bug.",
                   unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier),
                   circuit_purpose_to_string(circ->base_.purpose));
    if (circ->base_.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND)
      hooks.hs_circ_retry_service_rendezvous_point(circ);
    return;
  }

  crypt_path_t *last = circ->cpath->prev;
  const bool failed_at_last_hop =
      last != circ->cpath && last->state != CPATH_STATE_OPEN && last->prev->state == CPATH_STATE_OPEN;

  if (circ->cpath->state != CPATH_STATE_OPEN && !circ->base_.received_destroy) {
    zub_require(circ->cpath->extend_info);
    const char *n_chan_ident =
        reinterpret_cast<const char *>(circ->cpath->extend_info->identity_digest);
    channel_t *n_chan = circ->base_.n_chan;
    bool already_bad = false;
    if (n_chan) {
      log_info(LD_OR,
               "Our circuit %u (id: %u) failed to get a response from the first hop (%s). I'm "
               "going to try to rotate to a better connection.",
               unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier),
               channel_get_canonical_remote_descr(n_chan));
      // A channel already given up on was blamed when it was marked.
      already_bad = n_chan->is_bad_for_new_circs;
      channel_mark_bad_for_new_circs(n_chan);
    } else {
      log_info(LD_OR, "Our circuit %u (id: %u) died before the first hop with no connection",
               unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier));
    }
    if (!already_bad) {
      if (circ->guard_state)
        hooks.entry_guard_failed(&circ->guard_state);
      hooks.connection_ap_fail_onehop.get_or(connection_ap_fail_onehop)(n_chan_ident,
                                                                          circ->build_state);
    }
  }

  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
      circuit_increment_failure_count();
      // Streams that asked for this exit had better look elsewhere.
      if (failed_at_last_hop)
        hooks.circuit_discard_optional_exit_enclaves.get_or(
            circuit_discard_optional_exit_enclaves)(last->extend_info);
      break;
    case CIRCUIT_PURPOSE_TESTING:
      circuit_testing_failed();
      break;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      if (circ->base_.state != CIRCUIT_STATE_OPEN)
        circuit_increment_failure_count();
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      circuit_increment_failure_count();
      break;
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      log_info(LD_REND, "Couldn't connect to the client's chosen rend point %s (%s hop failed).",
               escaped(build_state_get_exit_nickname(circ->build_state)),
               failed_at_last_hop ? "last" : "non-last");
      hooks.hs_circ_retry_service_rendezvous_point(circ);
      break;
    default:
      break;
  }
}

void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose)
{
  zub_require(!!CIRCUIT_IS_ORIGIN(circ) == !!CIRCUIT_PURPOSE_IS_ORIGIN(new_purpose));
  if (circ->purpose == new_purpose)
    return;
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    circ->purpose = new_purpose;
    return;
  }
  const uint8_t old_purpose = circ->purpose;
  char old_purpose_desc[80];
  strlcpy(old_purpose_desc, circuit_purpose_to_string(old_purpose), sizeof(old_purpose_desc));
  log_debug(LD_CIRC, "changing purpose of origin circ %d from \"%s\" (%d) to \"%s\" (%d)",
            int(TO_ORIGIN_CIRCUIT(circ)->global_identifier), old_purpose_desc, int(old_purpose),
            circuit_purpose_to_string(new_purpose), int(new_purpose));
  circ->purpose = new_purpose;
  control_event_circuit_purpose_changed(TO_ORIGIN_CIRCUIT(circ), old_purpose);
}

// Path bias: per guard, how many circuits through it got past their second
// hop, finished building, closed cleanly, collapsed, timed out or failed
// every stream, and how many used circuits carried a stream. Low success
// rates are warned about and, when so configured, the guard is dropped.
// A circuit whose streams all failed is probed before it is blamed: a BEGIN
// to a random address must come back refused with that address.

#include "feature/client/circpathbias.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/config/or_options_st.h"
#include "app/config/options.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitstats.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/client/entrynodes.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/arch/bytes.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/math/fp.h"
#include "lib/wallclock/wallclock.h"

// ---- Parameters ----

int pathbias_get_min_circs(const or_options_t *options)
{
  if (options->PathBiasCircThreshold >= 5)
    return options->PathBiasCircThreshold;
  return networkstatus_get_param(nullptr, "pb_mincircs", 150, 5, INT32_MAX);
}

double pathbias_get_notice_rate(const or_options_t *options)
{
  if (options->PathBiasNoticeRate >= 0.0)
    return options->PathBiasNoticeRate;
  return networkstatus_get_param(nullptr, "pb_noticepct", 70, 0, 100) / 100.0;
}

double pathbias_get_warn_rate(const or_options_t *options)
{
  if (options->PathBiasWarnRate >= 0.0)
    return options->PathBiasWarnRate;
  return networkstatus_get_param(nullptr, "pb_warnpct", 50, 0, 100) / 100.0;
}

double pathbias_get_extreme_rate(const or_options_t *options)
{
  if (options->PathBiasExtremeRate >= 0.0)
    return options->PathBiasExtremeRate;
  return networkstatus_get_param(nullptr, "pb_extremepct", 30, 0, 100) / 100.0;
}

int pathbias_get_dropguards(const or_options_t *options)
{
  if (options->PathBiasDropGuards >= 0)
    return options->PathBiasDropGuards;
  return networkstatus_get_param(nullptr, "pb_dropguards", 0, 0, 1);
}

int pathbias_get_scale_threshold(const or_options_t *options)
{
  if (options->PathBiasScaleThreshold >= 10)
    return options->PathBiasScaleThreshold;
  return networkstatus_get_param(nullptr, "pb_scalecircs", 300, 10, INT32_MAX);
}

int pathbias_get_min_use(const or_options_t *options)
{
  if (options->PathBiasUseThreshold >= 3)
    return options->PathBiasUseThreshold;
  return networkstatus_get_param(nullptr, "pb_minuse", 20, 3, INT32_MAX);
}

double pathbias_get_notice_use_rate(const or_options_t *options)
{
  if (options->PathBiasNoticeUseRate >= 0.0)
    return options->PathBiasNoticeUseRate;
  return networkstatus_get_param(nullptr, "pb_noticeusepct", 80, 0, 100) / 100.0;
}

double pathbias_get_extreme_use_rate(const or_options_t *options)
{
  if (options->PathBiasExtremeUseRate >= 0.0)
    return options->PathBiasExtremeUseRate;
  return networkstatus_get_param(nullptr, "pb_extremeusepct", 60, 0, 100) / 100.0;
}

int pathbias_get_scale_use_threshold(const or_options_t *options)
{
  if (options->PathBiasScaleUseThreshold >= 10)
    return options->PathBiasScaleUseThreshold;
  return networkstatus_get_param(nullptr, "pb_scaleuse", 100, 10, INT32_MAX);
}

double pathbias_get_scale_ratio(const or_options_t *)
{
  // In floating point: an integer division would make the default ½ a 0.
  const double denom = networkstatus_get_param(nullptr, "pb_scalefactor", 2, 2, INT32_MAX);
  const double num =
      networkstatus_get_param(nullptr, "pb_multfactor", 1, 1, static_cast<int32_t>(denom));
  return num / denom;
}

const char *pathbias_state_to_string(int state)
{
  switch (state) {
    case PATH_STATE_NEW_CIRC: return "new";
    case PATH_STATE_BUILD_ATTEMPTED: return "build attempted";
    case PATH_STATE_BUILD_SUCCEEDED: return "build succeeded";
    case PATH_STATE_USE_ATTEMPTED: return "use attempted";
    case PATH_STATE_USE_SUCCEEDED: return "use succeeded";
    case PATH_STATE_USE_FAILED: return "use failed";
    case PATH_STATE_ALREADY_COUNTED: return "already counted";
    default: return "unknown";
  }
}

namespace {

// One limiter each for the repeated complaints of deciding whether a
// circuit counts, of build attempts and of build successes.
ratelim_t should_count_limit = RATELIM_INIT(600);
ratelim_t build_attempt_limit = RATELIM_INIT(600);
ratelim_t build_success_limit = RATELIM_INIT(600);

// Logs a message whose last "%s" takes the limiter's note about messages
// held back, while the limiter lets it through.
#define PB_LOG_RATELIM(lim, severity, domain, fmt, ...)                        \
  do {                                                                       \
    char *held_back_ = rate_limit_log((lim), approx_time());                 \
    if (held_back_) {                                                        \
      log_fn((severity), (domain), fmt, __VA_ARGS__, held_back_);            \
      zub_free(held_back_);                                                  \
    }                                                                        \
  } while (0)

int circ_id_of(const origin_circuit_t *circ)
{
  return static_cast<int>(circ->global_identifier);
}
const char *purpose_text(const origin_circuit_t *circ)
{
  return circuit_purpose_to_string(circ->base_.purpose);
}
const char *state_text(const origin_circuit_t *circ)
{
  return circuit_state_to_string(circ->base_.state);
}
const char *path_text(const origin_circuit_t *circ)
{
  return pathbias_state_to_string(circ->path_state);
}
int desired_len(const origin_circuit_t *circ)
{
  return circ->build_state ? circ->build_state->desired_path_len : 0;
}

// The sampled guard of the context in force that is the circuit's first hop.
entry_guard_t *guard_of_first_hop(const origin_circuit_t *circ)
{
  if (!circ->cpath || !circ->cpath->extend_info)
    return nullptr;
  return entry_guard_get_by_id_digest(circ->cpath->extend_info->identity_digest);
}

// Open origin circuits through `guard` that count, with a path state in
// [from, to].
int count_circs_in_states(const entry_guard_t *guard, path_state_t from, path_state_t to)
{
  int open_circuits = 0;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close)
      continue;
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    if (!ocirc->cpath || !ocirc->cpath->extend_info)
      continue;
    if (memcmp(guard->identity, ocirc->cpath->extend_info->identity_digest, DIGEST_LEN))
      continue;
    if (ocirc->path_state >= from && ocirc->path_state <= to && pathbias_should_count(ocirc)) {
      log_debug(LD_CIRC, "Found opened circuit %d in path_state %s", circ_id_of(ocirc),
                path_text(ocirc));
      ++open_circuits;
    }
  } SMARTLIST_FOREACH_END(circ);
  return open_circuits;
}

long close_time_seconds(void)
{
  return zub_lround(get_circuit_build_close_time_ms() / 1000.0);
}

// Judges the share of the guard's circuits that closed well.
void pathbias_measure_close_rate(entry_guard_t *guard)
{
  const or_options_t *options = get_options();
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (pb->circ_attempts <= pathbias_get_min_circs(options))
    return;
  const double close_successes = pathbias_get_close_success_count(guard);
  const double use_successes = pathbias_get_use_success_count(guard);
  const double rate = close_successes / pb->circ_attempts;
#define PB_CLOSE_COUNTS                                                                  \
  entry_guard_describe(guard), zub_lround(close_successes), zub_lround(pb->circ_attempts), \
      zub_lround(use_successes), zub_lround(pb->use_attempts),                            \
      zub_lround(pb->circ_successes), zub_lround(pb->unusable_circuits),                  \
      zub_lround(pb->collapsed_circuits), zub_lround(pb->timeouts), close_time_seconds()
  if (rate < pathbias_get_extreme_rate(options)) {
    if (pathbias_get_dropguards(options)) {
      if (!pb->path_bias_disabled) {
        log_warn(LD_CIRC,
                 "Your Guard %s is failing an extremely large amount of circuits. To avoid "
                 "potential route manipulation attacks, Zub has disabled use of this guard. "
                 "Success counts are %ld/%ld. Use counts are %ld/%ld. %ld circuits completed, "
                 "%ld were unusable, %ld collapsed, and %ld timed out. For reference, your "
                 "timeout cutoff is %ld seconds.",
                 PB_CLOSE_COUNTS);
        pb->path_bias_disabled = 1;
      }
    } else if (!pb->path_bias_extreme) {
      pb->path_bias_extreme = 1;
      log_warn(LD_CIRC,
               "Your Guard %s is failing an extremely large amount of circuits. This could "
               "indicate a route manipulation attack, extreme network overload, or a bug. "
               "Success counts are %ld/%ld. Use counts are %ld/%ld. %ld circuits completed, "
               "%ld were unusable, %ld collapsed, and %ld timed out. For reference, your "
               "timeout cutoff is %ld seconds.",
               PB_CLOSE_COUNTS);
    }
  } else if (rate < pathbias_get_warn_rate(options)) {
    if (!pb->path_bias_warned) {
      pb->path_bias_warned = 1;
      log_warn(LD_CIRC,
               "Your Guard %s is failing a very large amount of circuits. Most likely this "
               "means the Zub network is overloaded, but it could also mean an attack against "
               "you or potentially the guard itself. Success counts are %ld/%ld. Use counts "
               "are %ld/%ld. %ld circuits completed, %ld were unusable, %ld collapsed, and %ld "
               "timed out. For reference, your timeout cutoff is %ld seconds.",
               PB_CLOSE_COUNTS);
    }
  } else if (rate < pathbias_get_notice_rate(options)) {
    if (!pb->path_bias_noticed) {
      pb->path_bias_noticed = 1;
      log_notice(LD_CIRC,
                 "Your Guard %s is failing more circuits than usual. Most likely this means "
                 "the Zub network is overloaded. Success counts are %ld/%ld. Use counts are "
                 "%ld/%ld. %ld circuits completed, %ld were unusable, %ld collapsed, and %ld "
                 "timed out. For reference, your timeout cutoff is %ld seconds.",
                 PB_CLOSE_COUNTS);
    }
  }
#undef PB_CLOSE_COUNTS
}

// Judges the share of the guard's used circuits that carried a stream.
void pathbias_measure_use_rate(entry_guard_t *guard)
{
  const or_options_t *options = get_options();
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (pb->use_attempts <= pathbias_get_min_use(options))
    return;
  const double use_successes = pathbias_get_use_success_count(guard);
  const double close_successes = pathbias_get_close_success_count(guard);
  const double rate = use_successes / pb->use_attempts;
#define PB_USE_COUNTS                                                                    \
  entry_guard_describe(guard), zub_lround(use_successes), zub_lround(pb->use_attempts),   \
      zub_lround(close_successes), zub_lround(pb->circ_attempts),                        \
      zub_lround(pb->circ_successes), zub_lround(pb->unusable_circuits),                  \
      zub_lround(pb->collapsed_circuits), zub_lround(pb->timeouts), close_time_seconds()
  if (rate < pathbias_get_extreme_use_rate(options)) {
    if (pathbias_get_dropguards(options)) {
      if (!pb->path_bias_disabled) {
        log_warn(LD_CIRC,
                 "Your Guard %s is failing to carry an extremely large amount of stream on "
                 "its circuits. To avoid potential route manipulation attacks, Zub has "
                 "disabled use of this guard. Use counts are %ld/%ld. Success counts are "
                 "%ld/%ld. %ld circuits completed, %ld were unusable, %ld collapsed, and %ld "
                 "timed out. For reference, your timeout cutoff is %ld seconds.",
                 PB_USE_COUNTS);
        pb->path_bias_disabled = 1;
      }
    } else if (!pb->path_bias_use_extreme) {
      pb->path_bias_use_extreme = 1;
      log_warn(LD_CIRC,
               "Your Guard %s is failing to carry an extremely large amount of streams on its "
               "circuits. This could indicate a route manipulation attack, network overload, "
               "bad local network connectivity, or a bug. Use counts are %ld/%ld. Success "
               "counts are %ld/%ld. %ld circuits completed, %ld were unusable, %ld collapsed, "
               "and %ld timed out. For reference, your timeout cutoff is %ld seconds.",
               PB_USE_COUNTS);
    }
  } else if (rate < pathbias_get_notice_use_rate(options)) {
    if (!pb->path_bias_use_noticed) {
      pb->path_bias_use_noticed = 1;
      log_notice(LD_CIRC,
                 "Your Guard %s is failing to carry more streams on its circuits than usual. "
                 "Most likely this means the Zub network is overloaded or your network "
                 "connection is poor. Use counts are %ld/%ld. Success counts are %ld/%ld. %ld "
                 "circuits completed, %ld were unusable, %ld collapsed, and %ld timed out. "
                 "For reference, your timeout cutoff is %ld seconds.",
                 PB_USE_COUNTS);
    }
  }
#undef PB_USE_COUNTS
}

// Old history weighs less: the circuit counters are scaled down, leaving
// out the circuits still open, whose outcome is not known yet.
void pathbias_scale_close_rates(entry_guard_t *guard)
{
  const or_options_t *options = get_options();
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (pb->circ_attempts <= pathbias_get_scale_threshold(options))
    return;
  const double scale_ratio = pathbias_get_scale_ratio(options);
  const int opened_attempts =
      count_circs_in_states(guard, PATH_STATE_BUILD_ATTEMPTED, PATH_STATE_BUILD_ATTEMPTED);
  const int opened_built =
      count_circs_in_states(guard, PATH_STATE_BUILD_SUCCEEDED, PATH_STATE_USE_FAILED);
  const bool counts_are_sane = pb->circ_attempts >= pb->circ_successes;

  pb->circ_attempts = (pb->circ_attempts - opened_attempts - opened_built) * scale_ratio +
                      opened_attempts + opened_built;
  pb->circ_successes = (pb->circ_successes - opened_built) * scale_ratio + opened_built;
  pb->timeouts *= scale_ratio;
  pb->successful_circuits_closed *= scale_ratio;
  pb->collapsed_circuits *= scale_ratio;
  pb->unusable_circuits *= scale_ratio;
  entry_guards_changed();
  log_info(LD_CIRC, "Scaled pathbias counts to (%f,%f)/%f (%d/%d open) for guard %s",
           pb->circ_successes, pb->successful_circuits_closed, pb->circ_attempts, opened_built,
           opened_attempts, entry_guard_describe(guard));
  if (counts_are_sane && pb->circ_attempts < pb->circ_successes)
    log_notice(LD_BUG, "Scaling has mangled pathbias counts to %f/%f (%d/%d open) for guard %s",
               pb->circ_successes, pb->circ_attempts, opened_built, opened_attempts,
               entry_guard_describe(guard));
}

void pathbias_scale_use_rates(entry_guard_t *guard)
{
  const or_options_t *options = get_options();
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (pb->use_attempts <= pathbias_get_scale_use_threshold(options))
    return;
  const double scale_ratio = pathbias_get_scale_ratio(options);
  const int opened =
      count_circs_in_states(guard, PATH_STATE_USE_ATTEMPTED, PATH_STATE_USE_SUCCEEDED);
  const bool counts_are_sane = pb->use_attempts >= pb->use_successes;

  pb->use_attempts = (pb->use_attempts - opened) * scale_ratio + opened;
  pb->use_successes *= scale_ratio;
  log_info(LD_CIRC, "Scaled pathbias use counts to %f/%f (%d open) for guard %s",
           pb->use_successes, pb->use_attempts, opened, entry_guard_describe(guard));
  if (counts_are_sane && pb->use_attempts < pb->use_successes)
    log_notice(LD_BUG, "Scaling has mangled pathbias usage counts to %f/%f (%d open) for guard %s",
               pb->use_successes, pb->use_attempts, opened, entry_guard_describe(guard));
  entry_guards_changed();
}

// The three outcomes of a counted circuit's close, each credited to (or
// blamed on) its first hop's guard.
enum close_outcome_t { OUTCOME_COLLAPSED, OUTCOME_CLOSED_WELL, OUTCOME_USE_FAILED };

void count_close_outcome(origin_circuit_t *circ, close_outcome_t outcome)
{
  static constexpr struct {
    double guard_pathbias_t::*counter;
    const char *no_guard_text;
  } outcomes[] = {
      {&guard_pathbias_t::collapsed_circuits, "Destroyed"},
      {&guard_pathbias_t::successful_circuits_closed, "Successfully closed"},
      {&guard_pathbias_t::unusable_circuits, "Stream-failing"},
  };
  if (!pathbias_should_count(circ))
    return;
  entry_guard_t *guard = guard_of_first_hop(circ);
  if (guard) {
    entry_guard_get_pathbias_state(guard)->*outcomes[outcome].counter += 1;
    entry_guards_changed();
  } else if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    log_info(LD_CIRC, "%s circuit has no known guard. Circuit is a %s currently %s",
             outcomes[outcome].no_guard_text, purpose_text(circ), state_text(circ));
  }
}

void count_use_success(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return;
  if (circ->path_state != PATH_STATE_USE_SUCCEEDED) {
    log_notice(LD_BUG,
               "Successfully used circuit %d is in strange path state %s. Circuit is a %s "
               "currently %s.",
               circ_id_of(circ), path_text(circ), purpose_text(circ), state_text(circ));
    return;
  }
  entry_guard_t *guard = guard_of_first_hop(circ);
  if (!guard)
    return;
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  pb->use_successes += 1;
  entry_guards_changed();
  if (pb->use_attempts < pb->use_successes)
    log_notice(LD_BUG, "Unexpectedly high use successes counts (%f/%f) for guard %s",
               pb->use_successes, pb->use_attempts, entry_guard_describe(guard));
  log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used successfully for guard %s",
            circ_id_of(circ), pb->use_successes, pb->use_attempts, entry_guard_describe(guard));
}

// Sends a BEGIN to a random address on a circuit about to close unused:
// 0 when sent (the circuit then stays open for the answer), else -1.
int pathbias_send_usable_probe(origin_circuit_t *ocirc)
{
  circuit_t *circ = &ocirc->base_;
  crypt_path_t *last_hop = ocirc->cpath ? ocirc->cpath->prev : nullptr;
  if (!last_hop || last_hop->state != CPATH_STATE_OPEN) {
    // Cannibalized circuits can be here.
    log_info(LD_CIRC, "Got pathbias probe request for unopened circuit %d. Opened %d, len %d",
             circ_id_of(ocirc), int(ocirc->has_opened), desired_len(ocirc));
    return -1;
  }
  if (circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING && ocirc->pathbias_probe_id) {
    log_info(LD_CIRC, "Got pathbias probe request for circuit %d with outstanding probe",
             circ_id_of(ocirc));
    return -1;
  }
  if (!circ->n_chan ||
      (circ->n_chan->state != CHANNEL_STATE_OPEN && circ->n_chan->state != CHANNEL_STATE_MAINT)) {
    log_info(LD_CIRC, "Skipping pathbias probe for circuit %d: Channel is not open.",
             circ_id_of(ocirc));
    return -1;
  }

  circuit_change_purpose(circ, CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
  // Expiry of building circuits times the probe from now.
  zub_gettimeofday(&circ->timestamp_began);

  uint32_t nonce = 0;
  crypto_rand(reinterpret_cast<char *>(&nonce), sizeof(nonce));
  nonce &= 0x00ffffff;
  ocirc->pathbias_probe_nonce = nonce;
  char address[16];
  snprintf(address, sizeof(address), "%u.%u.%u.%u", unsigned(nonce >> 24),
           unsigned((nonce >> 16) & 0xff), unsigned((nonce >> 8) & 0xff), unsigned(nonce & 0xff));
  char payload[32];
  const int payload_len = snprintf(payload, sizeof(payload), "%s:25", address) + 1;

  ocirc->pathbias_probe_id = get_unique_stream_id_by_circ(ocirc);
  if (ocirc->pathbias_probe_id == 0) {
    log_warn(LD_CIRC, "Ran out of stream IDs on circuit %u during pathbias probe attempt.",
             unsigned(ocirc->global_identifier));
    return -1;
  }
  log_info(LD_CIRC, "Sending pathbias testing cell to %s:25 on stream %d for circ %d.", address,
           int(ocirc->pathbias_probe_id), circ_id_of(ocirc));
  if (relay_send_command_from_edge(ocirc->pathbias_probe_id, circ, RELAY_COMMAND_BEGIN, payload,
                                   static_cast<size_t>(payload_len), last_hop) < 0) {
    log_notice(LD_CIRC, "Failed to send pathbias probe cell on circuit %d.", circ_id_of(ocirc));
    return -1;
  }
  // A dirty circuit is not expired as unused while the answer is awaited.
  circ->timestamp_dirty = approx_time();
  return 0;
}

// The body length a relay header claims, when it fits in a cell.
uint16_t relay_body_length(const relay_header_t &rh)
{
  return rh.length <= RELAY_PAYLOAD_SIZE ? rh.length : 0;
}

}  // namespace

// ---- Counted circuits ----

int pathbias_should_count(origin_circuit_t *circ)
{
  const uint8_t purpose = circ->base_.purpose;
  if (!get_options()->UseEntryGuards || purpose == CIRCUIT_PURPOSE_C_INTRODUCING ||
      purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
      purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACKED || purpose == CIRCUIT_PURPOSE_S_CONNECT_REND ||
      purpose == CIRCUIT_PURPOSE_S_REND_JOINED || purpose == CIRCUIT_PURPOSE_TESTING ||
      purpose == CIRCUIT_PURPOSE_CONTROLLER) {
    // Testing circuits may change purpose once built, and so leave the counts.
    if (circ->pathbias_shouldcount == PB_COUNT_COUNTED &&
        circ->path_state != PATH_STATE_ALREADY_COUNTED)
      log_info(LD_BUG | LD_CIRC,
               "Circuit %d is now being ignored despite being counted in the past. Purpose is "
               "%s, path state is %s",
               circ_id_of(circ), purpose_text(circ), path_text(circ));
    circ->pathbias_shouldcount = PB_COUNT_IGNORED;
    return 0;
  }

  const bool onehop_tunnel = circ->build_state && circ->build_state->onehop_tunnel;
  const bool one_hop_long = circ->build_state && circ->build_state->desired_path_len == 1;
  if (onehop_tunnel || one_hop_long) {
    if (onehop_tunnel != one_hop_long) {
      PB_LOG_RATELIM(&should_count_limit, LOG_NOTICE, LD_BUG,
                     "One-hop circuit has length %d. Path state is %s. Circuit is a %s "
                     "currently %s.%s",
                     desired_len(circ), path_text(circ), purpose_text(circ), state_text(circ));
      zub_unreachable_once();
    }
    if (circ->pathbias_shouldcount == PB_COUNT_COUNTED)
      log_info(LD_BUG | LD_CIRC,
               "One-hop circuit %d is now being ignored despite being counted in the past. "
               "Purpose is %s, path state is %s",
               circ_id_of(circ), purpose_text(circ), path_text(circ));
    circ->pathbias_shouldcount = PB_COUNT_IGNORED;
    return 0;
  }

  if (circ->pathbias_shouldcount == PB_COUNT_IGNORED)
    log_info(LD_CIRC,
             "Circuit %d is now being counted despite being ignored in the past. Purpose is %s, "
             "path state is %s",
             circ_id_of(circ), purpose_text(circ), path_text(circ));
  circ->pathbias_shouldcount = PB_COUNT_COUNTED;
  return 1;
}

int pathbias_count_build_attempt(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return 0;
  // Only the answer for the second hop counts: the first hop could be
  // refused by anyone on the way to the guard.
  if (!circ->cpath || circ->cpath->next == circ->cpath ||
      circ->cpath->next->state != CPATH_STATE_AWAITING_KEYS)
    return 0;
  if (circ->has_opened && circ->path_state != PATH_STATE_BUILD_ATTEMPTED)
    PB_LOG_RATELIM(&build_attempt_limit, LOG_INFO, LD_BUG,
                   "Opened circuit is in strange path state %s. Circuit is a %s currently %s.%s",
                   path_text(circ), purpose_text(circ), state_text(circ));
  // A cannibalized circuit was counted when it was first built.
  if (circ->has_opened)
    return 0;

  entry_guard_t *guard = guard_of_first_hop(circ);
  if (!circ->cpath->extend_info && circ->base_.n_chan)
    guard = entry_guard_get_by_id_digest(
        reinterpret_cast<const uint8_t *>(circ->base_.n_chan->identity_digest));
  if (!guard) {
    PB_LOG_RATELIM(&build_attempt_limit, LOG_INFO, LD_CIRC,
                   "Unopened circuit has no known guard. Circuit is a %s currently %s.%s",
                   purpose_text(circ), state_text(circ));
    return 0;
  }
  if (circ->path_state != PATH_STATE_NEW_CIRC) {
    PB_LOG_RATELIM(&build_attempt_limit, LOG_INFO, LD_BUG,
                   "Unopened circuit has strange path state %s. Circuit is a %s currently %s.%s",
                   path_text(circ), purpose_text(circ), state_text(circ));
    return 0;
  }

  circ->path_state = PATH_STATE_BUILD_ATTEMPTED;
  entry_guards_changed();
  pathbias_measure_close_rate(guard);
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (pb->path_bias_disabled)
    return -END_CIRC_REASON_ZUBPROTOCOL;
  pathbias_scale_close_rates(guard);
  pb->circ_attempts += 1;
  log_info(LD_CIRC, "Got success count %f/%f for guard %s", pb->circ_successes,
           pb->circ_attempts, entry_guard_describe(guard));
  return 0;
}

void pathbias_count_build_success(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return;
  // A cannibalized circuit was counted when it was first built.
  if (circ->has_opened) {
    if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED)
      PB_LOG_RATELIM(&build_success_limit, LOG_INFO, LD_BUG,
                     "Opened circuit is in strange path state %s. Circuit is a %s currently "
                     "%s.%s",
                     path_text(circ), purpose_text(circ), state_text(circ));
    return;
  }
  entry_guard_t *guard = guard_of_first_hop(circ);
  if (!guard) {
    if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
      PB_LOG_RATELIM(&build_success_limit, LOG_INFO, LD_CIRC,
                     "Completed circuit has no known guard. Circuit is a %s currently %s.%s",
                     purpose_text(circ), state_text(circ));
    return;
  }
  guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
  if (circ->path_state == PATH_STATE_BUILD_ATTEMPTED) {
    circ->path_state = PATH_STATE_BUILD_SUCCEEDED;
    pb->circ_successes += 1;
    entry_guards_changed();
    log_info(LD_CIRC, "Got success count %f/%f for guard %s", pb->circ_successes,
             pb->circ_attempts, entry_guard_describe(guard));
  } else {
    PB_LOG_RATELIM(&build_success_limit, LOG_INFO, LD_BUG,
                   "Succeeded circuit is in strange path state %s. Circuit is a %s currently "
                   "%s.%s",
                   path_text(circ), purpose_text(circ), state_text(circ));
  }
  if (pb->circ_attempts < pb->circ_successes)
    log_notice(LD_BUG, "Unexpectedly high successes counts (%f/%f) for guard %s",
               pb->circ_successes, pb->circ_attempts, entry_guard_describe(guard));
}

void pathbias_count_use_attempt(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return;
  if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED) {
    log_notice(LD_BUG,
               "Used circuit is in strange path state %s. Circuit is a %s currently %s.",
               path_text(circ), purpose_text(circ), state_text(circ));
    return;
  }
  if (circ->path_state > PATH_STATE_BUILD_SUCCEEDED) {
    log_info(LD_CIRC, "Used circuit %d is already in path state %s. Circuit is a %s currently %s.",
             circ_id_of(circ), path_text(circ), purpose_text(circ), state_text(circ));
    return;
  }
  if (entry_guard_t *guard = guard_of_first_hop(circ)) {
    pathbias_measure_use_rate(guard);
    pathbias_scale_use_rates(guard);
    guard_pathbias_t *pb = entry_guard_get_pathbias_state(guard);
    pb->use_attempts += 1;
    entry_guards_changed();
    log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used for guard %s.", circ_id_of(circ),
              pb->use_successes, pb->use_attempts, entry_guard_describe(guard));
  }
  circ->path_state = PATH_STATE_USE_ATTEMPTED;
}

void pathbias_mark_use_success(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return;
  if (circ->path_state < PATH_STATE_USE_ATTEMPTED) {
    log_notice(LD_BUG,
               "Used circuit %d is in strange path state %s. Circuit is a %s currently %s.",
               circ_id_of(circ), path_text(circ), purpose_text(circ), state_text(circ));
    pathbias_count_use_attempt(circ);
  }
  // The guard's count waits for the close: the circuit may yet roll back.
  circ->path_state = PATH_STATE_USE_SUCCEEDED;
}

void pathbias_mark_use_rollback(origin_circuit_t *circ)
{
  if (circ->path_state == PATH_STATE_USE_SUCCEEDED) {
    log_info(LD_CIRC, "Rolling back pathbias use state to 'attempted' for detached circuit %d",
             circ_id_of(circ));
    circ->path_state = PATH_STATE_USE_ATTEMPTED;
  }
}

void pathbias_count_timeout(origin_circuit_t *circ)
{
  if (!pathbias_should_count(circ))
    return;
  // A circuit that carried a stream is not blamed for its lateness.
  if (circ->path_state == PATH_STATE_USE_SUCCEEDED)
    return;
  if (entry_guard_t *guard = guard_of_first_hop(circ)) {
    entry_guard_get_pathbias_state(guard)->timeouts += 1;
    entry_guards_changed();
  }
}

int pathbias_check_close(origin_circuit_t *ocirc, int reason)
{
  circuit_t *circ = &ocirc->base_;
  if (!pathbias_should_count(ocirc))
    return 0;
  switch (ocirc->path_state) {
    case PATH_STATE_BUILD_SUCCEEDED:
      if (reason & END_CIRC_REASON_FLAG_REMOTE) {
        // The far end destroyed a circuit it had just built for us.
        log_info(LD_CIRC,
                 "Circuit %d remote-closed without successful use for reason %d. Circuit "
                 "purpose %d currently %d,%s. Len %d.",
                 circ_id_of(ocirc), reason, int(circ->purpose), int(ocirc->has_opened),
                 state_text(ocirc), desired_len(ocirc));
        count_close_outcome(ocirc, OUTCOME_COLLAPSED);
      } else if ((reason & ~END_CIRC_REASON_FLAG_REMOTE) == END_CIRC_REASON_CHANNEL_CLOSED &&
                 circ->n_chan && circ->n_chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED) {
        log_info(LD_CIRC,
                 "Circuit %d's channel closed without successful use for reason %d, channel "
                 "reason %d. Circuit purpose %d currently %d,%s. Len %d.",
                 circ_id_of(ocirc), reason, int(circ->n_chan->reason_for_closing),
                 int(circ->purpose), int(ocirc->has_opened), state_text(ocirc),
                 desired_len(ocirc));
        count_close_outcome(ocirc, OUTCOME_COLLAPSED);
      } else {
        count_close_outcome(ocirc, OUTCOME_CLOSED_WELL);
      }
      break;
    case PATH_STATE_USE_ATTEMPTED:
      if (pathbias_send_usable_probe(ocirc) == 0)
        return -1;
      // A failed send may have closed the circuit already, counting it on
      // the way; the close under way must then neither count nor mark it
      // again.
      if (circ->marked_for_close)
        return -1;
      count_close_outcome(ocirc, OUTCOME_USE_FAILED);
      log_info(LD_CIRC,
               "Circuit %d closed without successful use for reason %d. Circuit purpose %d "
               "currently %d,%s. Len %d.",
               circ_id_of(ocirc), reason, int(circ->purpose), int(ocirc->has_opened),
               state_text(ocirc), desired_len(ocirc));
      break;
    case PATH_STATE_USE_SUCCEEDED:
      count_close_outcome(ocirc, OUTCOME_CLOSED_WELL);
      count_use_success(ocirc);
      break;
    case PATH_STATE_USE_FAILED:
      count_close_outcome(ocirc, OUTCOME_USE_FAILED);
      break;
    default:
      break;
  }
  ocirc->path_state = PATH_STATE_ALREADY_COUNTED;
  return 0;
}

// ---- The probe's answer ----

int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell)
{
  zub_require(circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  const uint8_t *body = cell->payload + RELAY_HEADER_SIZE;
  const int reason = rh.length > 0 ? body[0] : END_STREAM_REASON_MISC;

  if (rh.command == RELAY_COMMAND_END && reason == END_STREAM_REASON_EXITPOLICY &&
      ocirc->pathbias_probe_id != 0 && ocirc->pathbias_probe_id == rh.stream_id) {
    // Reason, IPv4 address and TTL.
    if (rh.length < 9) {
      log_notice(LD_PROTOCOL, "Short path bias probe response length field (%d).",
                 int(rh.length));
      return -1;
    }
    const uint32_t ipv4_host = get_uint32_be(body + 1);
    if (ipv4_host == ocirc->pathbias_probe_nonce) {
      pathbias_mark_use_success(ocirc);
      circuit_read_valid_data(ocirc, relay_body_length(rh));
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
      log_info(LD_CIRC, "Got valid path bias probe back for circ %d, stream %d.",
               circ_id_of(ocirc), int(ocirc->pathbias_probe_id));
      return 0;
    }
    log_notice(LD_CIRC, "Got strange probe value 0x%x vs 0x%x back for circ %d, stream %d.",
               unsigned(ipv4_host), unsigned(ocirc->pathbias_probe_nonce), circ_id_of(ocirc),
               int(ocirc->pathbias_probe_id));
    return -1;
  }
  log_info(LD_CIRC,
           "Got another cell back back on pathbias probe circuit %d: Command: %d, Reason: %d, "
           "Stream-id: %d",
           circ_id_of(ocirc), int(rh.command), reason, int(rh.stream_id));
  return -1;
}

void pathbias_count_valid_cells(circuit_t *circ, const cell_t *cell)
{
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  const uint16_t body_len = relay_body_length(rh);
  int valid = 0;
  switch (rh.command) {
    case RELAY_COMMAND_TRUNCATED:
      circuit_read_valid_data(ocirc, body_len);
      circuit_truncated(ocirc, cell->payload[RELAY_HEADER_SIZE]);
      return;
    case RELAY_COMMAND_DATA:
      valid = connection_half_edge_is_valid_data(ocirc->half_streams, rh.stream_id);
      break;
    case RELAY_COMMAND_END:
      valid = connection_half_edge_is_valid_end(ocirc->half_streams, rh.stream_id);
      break;
    case RELAY_COMMAND_CONNECTED:
      valid = connection_half_edge_is_valid_connected(ocirc->half_streams, rh.stream_id);
      break;
    case RELAY_COMMAND_SENDME:
      valid = connection_half_edge_is_valid_sendme(ocirc->half_streams, rh.stream_id);
      break;
    case RELAY_COMMAND_RESOLVED:
      valid = connection_half_edge_is_valid_resolved(ocirc->half_streams, rh.stream_id);
      break;
    default:
      break;
  }
  if (valid)
    circuit_read_valid_data(ocirc, body_len);
}

// ---- Counts with the open circuits ----

double pathbias_get_close_success_count(const entry_guard_t *guard)
{
  return guard->pb.successful_circuits_closed +
         count_circs_in_states(guard, PATH_STATE_BUILD_SUCCEEDED, PATH_STATE_USE_SUCCEEDED);
}

double pathbias_get_use_success_count(const entry_guard_t *guard)
{
  return guard->pb.use_successes +
         count_circs_in_states(guard, PATH_STATE_USE_ATTEMPTED, PATH_STATE_USE_SUCCEEDED);
}

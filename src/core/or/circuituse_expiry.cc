// Closing circuits that took too long to build, stayed unused too long or
// were used too long.
#include "core/or/circuituse.h"
#include "core/or/circuituse_internal.h"

#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/channel.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitstats.h"
#include "core/or/edge_connection_st.h"
#include "core/mainloop/connection.h"
#include "feature/hs_common/hs_common.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/time/tvdiff.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuit_expiry_hooks_t hooks;

// When the idle pass last ran, for the heartbeat's diagnostic.
time_t last_expired_clientside_circuits = 0;

void now_tv(struct timeval *now)
{
  hooks.gettimeofday.get_or(zub_gettimeofday)(now);
}

// Purposes whose clean circuits close once unused for their idle timeout.
bool closes_when_idle(uint8_t purpose)
{
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY:
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
    case CIRCUIT_PURPOSE_TESTING:
    case CIRCUIT_PURPOSE_HS_VANGUARDS:
      return true;
    default:
      return false;
  }
}

// A relay-side circuit of a client with nothing on it and nothing sent
// for this long is retired.
constexpr time_t kIdleClientCircuitSeconds = 60;
// The diagnostic names at most this many circuits, and this many streams
// of each.
constexpr int kMaxAncientOneHopLogged = 10;
constexpr int kMaxAncientStreamsLogged = 4;

int64_t tv_to_usec(const struct timeval &tv)
{
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// `now` less a duration given in milliseconds (rounded to whole ones), to
// the microsecond; 64-bit all the way, as doubled close times pass 2^32.
struct timeval cutoff_before(const struct timeval &now, double duration_ms)
{
  const int64_t usec = tv_to_usec(now) - int64_t(std::llround(duration_ms)) * 1000;
  struct timeval tv;
  tv.tv_sec = time_t(usec >= 0 ? usec / 1000000 : -((-usec + 999999) / 1000000));
  tv.tv_usec = suseconds_t(usec - int64_t(tv.tv_sec) * 1000000);
  return tv;
}

bool began_after(const circuit_t *circ, const struct timeval &cutoff)
{
  return timercmp(&circ->timestamp_began, &cutoff, >);
}

// The cutoffs of the build deadlines at `now`.
struct build_cutoffs_t {
  struct timeval general, onehop, fourhop, stream, reused, c_intro, s_intro, close,
      extremely_old, hs_extremely_old;
};

build_cutoffs_t build_cutoffs(const struct timeval &now)
{
  const double T = get_circuit_build_timeout_ms();
  const double L = get_circuit_build_close_time_ms();
  const or_options_t *options = get_options();
  const double stream_timeout_ms = double(options->CircuitStreamTimeout) * 1000;
  build_cutoffs_t c;
  c.general = cutoff_before(now, T);
  c.onehop = cutoff_before(now, T);
  c.fourhop = cutoff_before(now, T * 10 / 6 + 1000);
  c.stream = cutoff_before(now, double(std::max(options->CircuitStreamTimeout, 15)) * 1000 + 1000);
  c.reused = cutoff_before(now, std::max(L * 4 / 6, stream_timeout_ms) + 1000);
  c.c_intro = cutoff_before(now, T * 14 / 6 + 1000);
  c.s_intro = cutoff_before(now, T * 9 / 6 + 1000);
  c.close = cutoff_before(now, L);
  c.extremely_old = cutoff_before(now, L * 2 + 1000);
  c.hs_extremely_old =
      cutoff_before(now, std::max(L * 2 + 1000, double(options->SocksTimeout) * 1000));
  return c;
}

const struct timeval &cutoff_for(const origin_circuit_t *ocirc, const build_cutoffs_t &c)
{
  if (ocirc->hs_circ_has_timed_out)
    return c.hs_extremely_old;
  const circuit_t *circ = &ocirc->base_;
  const cpath_build_state_t *bs = ocirc->build_state;
  if (bs && bs->onehop_tunnel)
    return c.onehop;
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
      return c.c_intro;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      return c.stream;
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
      return c.close;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      return c.s_intro;
    default:
      break;
  }
  if (ocirc->has_opened && circ->state != CIRCUIT_STATE_OPEN)
    return c.reused;
  if (bs && bs->desired_path_len > 3)
    return c.fourhop;
  return c.general;
}

const char *n_chan_state_text(const circuit_t *circ)
{
  return circ->n_chan ? channel_state_to_string(circ->n_chan->state) : "none";
}

int desired_len_or_minus_one(const origin_circuit_t *ocirc)
{
  return ocirc->build_state ? ocirc->build_state->desired_path_len : -1;
}

// Whether an open circuit past its cutoff goes on to be closed.
bool open_circuit_expires(origin_circuit_t *ocirc, const struct timeval &cutoff)
{
  circuit_t *circ = &ocirc->base_;
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      return true;
    case CIRCUIT_PURPOSE_C_REND_READY:
      // Waiting for the service to answer: its own timers decide.
      if (ocirc->rend_data || ocirc->hs_ident)
        return false;
      [[fallthrough]];
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
      return circ->timestamp_dirty <= cutoff.tv_sec;
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
      // The probe never came back.
      ocirc->path_state = PATH_STATE_USE_FAILED;
      return true;
    default:
      return false;
  }
}

}  // namespace

time_t time_to_expire_and_reset = 0;

circuit_expiry_hooks_t *circuit_expiry_hooks(void)
{
  return &hooks;
}

void circuit_expiry_hooks_reset(void)
{
  hooks = circuit_expiry_hooks_t{};
}

void circuit_expire_old_circs_as_needed(time_t now)
{
  if (time_to_expire_and_reset >= now)
    return;
  circuit_reset_failure_count(1);
  const or_options_t *options = get_options();
  time_to_expire_and_reset = now + options->NewCircuitPeriod;
  if (proxy_mode(options))
    hooks.addressmap_clean(now);
  circuit_expire_old_circuits_clientside();
}

void circuit_expire_old_circuits_clientside(void)
{
  struct timeval now;
  now_tv(&now);
  last_expired_clientside_circuits = now.tv_sec;
  const or_options_t *options = get_options();
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, ocirc) {
    circuit_t *circ = &ocirc->base_;
    if (circ->marked_for_close)
      continue;
    struct timeval cutoff = now;
    cutoff.tv_sec -= ocirc->circuit_idle_timeout;
    if (circ->timestamp_dirty &&
        circ->timestamp_dirty + options->MaxCircuitDirtiness < now.tv_sec && !ocirc->p_streams) {
      log_debug(LD_CIRC, "Closing n_circ_id %u (dirty %ld sec ago, purpose %d)",
                unsigned(circ->n_circ_id), long(now.tv_sec - circ->timestamp_dirty),
                int(circ->purpose));
      // Path bias closes its probe circuits itself, once the probe answers.
      if (circ->purpose != CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    } else if (!circ->timestamp_dirty && circ->state == CIRCUIT_STATE_OPEN &&
               timercmp(&circ->timestamp_began, &cutoff, <)) {
      if (closes_when_idle(circ->purpose)) {
        log_info(LD_CIRC, "Closing circuit %u that has been unused for %ld msec.",
                 unsigned(ocirc->global_identifier), tv_mdiff(&circ->timestamp_began, &now));
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
      } else if (circ->purpose != CIRCUIT_PURPOSE_S_INTRO &&
                 circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED && !ocirc->is_ancient) {
        // A service's introduction and joined circuits live as long as the
        // service wants them; anything else this old is worth a word.
        log_notice(LD_CIRC,
                   "Ancient non-dirty circuit %d is still around after %ld milliseconds. "
                   "Purpose: %d (%s)",
                   int(ocirc->global_identifier), tv_mdiff(&circ->timestamp_began, &now),
                   int(circ->purpose), circuit_purpose_to_string(circ->purpose));
        ocirc->is_ancient = 1;
      }
    }
  } SMARTLIST_FOREACH_END(ocirc);
}

void circuit_expire_building(void)
{
  struct timeval now;
  now_tv(&now);
  const build_cutoffs_t cutoffs = build_cutoffs(now);
  const double close_ms = get_circuit_build_close_time_ms();
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  const int any_opened = circuit_any_opened_circuits();

  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close)
      continue;
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    // A circuit whose first hop never started has nothing to time.
    if (!ocirc->cpath || ocirc->cpath->state == CPATH_STATE_CLOSED)
      continue;
    const struct timeval &cutoff = cutoff_for(ocirc, cutoffs);
    if (began_after(circ, cutoff))
      continue;
    const bool open = circ->state == CIRCUIT_STATE_OPEN;

    if (!any_opened && !open) {
      // Nothing works: the network, not this circuit, may be slow.
      if (began_after(circ, cutoffs.close)) {
        if (!ocirc->relaxed_timeout) {
          log_info(LD_CIRC,
                   "No circuits are opened. Relaxing timeout for circuit %d (a %s %d-hop "
                   "circuit in state %s with channel state %s).",
                   int(ocirc->global_identifier), circuit_purpose_to_string(circ->purpose),
                   desired_len_or_minus_one(ocirc), circuit_state_to_string(circ->state),
                   n_chan_state_text(circ));
          circuit_build_times_count_timeout(cbt, ocirc->cpath->state == CPATH_STATE_OPEN);
          ocirc->relaxed_timeout = 1;
        }
        continue;
      }
      static ratelim_t relax_limit = RATELIM_INIT(3600);
      log_fn_ratelim(&relax_limit, LOG_NOTICE, LD_CIRC,
                     "No circuits are opened. Relaxed timeout for circuit %d (a %s %d-hop "
                     "circuit in state %s with channel state %s) to %ldms. However, it appears "
                     "the circuit has timed out anyway.",
                     int(ocirc->global_identifier), circuit_purpose_to_string(circ->purpose),
                     desired_len_or_minus_one(ocirc), circuit_state_to_string(circ->state),
                     n_chan_state_text(circ), long(close_ms));
    }

    if (open) {
      if (!open_circuit_expires(ocirc, cutoff))
        continue;
    } else {
      const int first_hop_succeeded = ocirc->cpath->state == CPATH_STATE_OPEN;
      if (ocirc->p_streams) {
        log_warn(LD_BUG, "Circuit %d (purpose %d, %s) has timed out, yet has attached streams!",
                 int(ocirc->global_identifier), int(circ->purpose),
                 circuit_purpose_to_string(circ->purpose));
        zub_unreachable_once();
        continue;
      }
      if (circuit_timeout_want_to_count_circ(ocirc) && circuit_build_times_enough_to_compute(cbt)) {
        log_info(LD_CIRC, "Deciding to count the timeout for circuit %u\n",
                 unsigned(ocirc->global_identifier));
        if (circ->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
          // It lives on until the close time, so that its build time can
          // still be learned.
          circuit_build_times_mark_circ_as_measurement_only(ocirc);
          continue;
        }
        if (!began_after(circ, cutoffs.extremely_old)) {
          log_notice(LD_CIRC,
                     "Extremely large value for circuit build timeout: %lds. Assuming clock "
                     "jump. Purpose %d (%s)",
                     long(now.tv_sec - circ->timestamp_began.tv_sec), int(circ->purpose),
                     circuit_purpose_to_string(circ->purpose));
        } else if (circuit_build_times_count_close(cbt, first_hop_succeeded,
                                                   circ->timestamp_created.tv_sec)) {
          circuit_build_times_set_timeout(cbt);
        }
      }
    }

    if (!ocirc->hs_circ_has_timed_out) {
      bool spare = false;
      switch (circ->purpose) {
        case CIRCUIT_PURPOSE_C_REND_READY:
          // Without a final hop waiting, no rendezvous will come.
          spare = !(ocirc->build_state && !ocirc->build_state->pending_final_cpath);
          break;
        case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
        case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
          spare = true;
          break;
        default:
          break;
      }
      if (spare) {
        log_info(LD_CIRC, "Marking circ %u (state %d:%s, purpose %d) as timed-out HS circ",
                 unsigned(circ->n_circ_id), int(circ->state), circuit_state_to_string(circ->state),
                 int(circ->purpose));
        ocirc->hs_circ_has_timed_out = 1;
        continue;
      }
      if (circ->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND) {
        log_info(LD_CIRC,
                 "Marking circ %u (state %d:%s, purpose %d) as timed-out HS circ; relaunching "
                 "rendezvous attempt.",
                 unsigned(circ->n_circ_id), int(circ->state), circuit_state_to_string(circ->state),
                 int(circ->purpose));
        ocirc->hs_circ_has_timed_out = 1;
        hooks.hs_circ_retry_service_rendezvous_point(ocirc);
        continue;
      }
    }

    if (circ->n_chan) {
      log_info(LD_CIRC, "Abandoning circ %u %s:%u (state %d,%d:%s, purpose %d, len %d)",
               unsigned(ocirc->global_identifier), channel_get_canonical_remote_descr(circ->n_chan),
               unsigned(circ->n_circ_id), int(ocirc->has_opened), int(circ->state),
               circuit_state_to_string(circ->state), int(circ->purpose),
               desired_len_or_minus_one(ocirc));
    } else {
      log_info(LD_CIRC, "Abandoning circ %u %u (state %d,%d:%s, purpose %d, len %d)",
               unsigned(ocirc->global_identifier), unsigned(circ->n_circ_id),
               int(ocirc->has_opened), int(circ->state), circuit_state_to_string(circ->state),
               int(circ->purpose), desired_len_or_minus_one(ocirc));
    }
    circuit_log_path(LOG_INFO, LD_CIRC, ocirc);
    circuit_mark_for_close(circ, circ->purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT
                                     ? END_CIRC_REASON_MEASUREMENT_EXPIRED
                                     : END_CIRC_REASON_TIMEOUT);
    hooks.pathbias_count_timeout(ocirc);
  } SMARTLIST_FOREACH_END(circ);
}

void circuit_expire_old_circuits_serverside(time_t now)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close || CIRCUIT_IS_ORIGIN(circ))
      continue;
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (!or_circ->p_chan || !channel_is_client(or_circ->p_chan) || circ->n_chan ||
        or_circ->n_streams || or_circ->resolving_streams)
      continue;
    // A channel that has sent nothing yet (its first answer may still wait
    // in a queue) has been idle since it was made, not since 1970.
    time_t last_xmit = channel_when_last_xmit(or_circ->p_chan);
    if (last_xmit == 0)
      last_xmit = channel_when_created(or_circ->p_chan);
    if (now - last_xmit < kIdleClientCircuitSeconds)
      continue;
    log_info(LD_CIRC, "Closing circ_id %u (empty %d secs ago)", unsigned(or_circ->p_circ_id),
             int(now - last_xmit));
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  } SMARTLIST_FOREACH_END(circ);
}

void circuit_expire_waiting_for_better_guard(void)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, ocirc) {
    if (ocirc->base_.marked_for_close || !ocirc->guard_state)
      continue;
    if (hooks.entry_guard_state_should_expire(ocirc->guard_state))
      circuit_mark_for_close(&ocirc->base_, END_CIRC_REASON_NONE);
  } SMARTLIST_FOREACH_END(ocirc);
}

namespace {

void log_ancient_stream(int num, const edge_connection_t *edge)
{
  const connection_t *conn = &edge->base_;
  char created[ISO_TIME_LEN + 1];
  format_local_iso_time(created, conn->timestamp_created);
  log_notice(LD_HEARTBEAT,
             "     Stream#%d created at %s. %s conn in state %s. It is %slinked and %sreading "
             "from a linked connection %p. Package window %d. %s for close (%s:%d). Hold-open "
             "is %sset. Has %ssent RELAY_END. %s on circuit.",
             num, created, conn_type_to_string(conn->type),
             conn_state_to_string(conn->type, conn->state), conn->linked ? "" : "not ",
             conn->reading_from_linked_conn ? "" : "not ",
             static_cast<const void *>(conn->linked_conn), edge->package_window,
             conn->marked_for_close ? "Marked" : "Not marked",
             conn->marked_for_close_file ? conn->marked_for_close_file : "--",
             int(conn->marked_for_close), conn->hold_open_until_flushed ? "" : "not ",
             edge->edge_has_sent_end ? "" : "not ",
             edge->edge_blocked_on_circ ? "Blocked" : "Not blocked");
  if (const connection_t *linked = conn->linked_conn) {
    log_notice(LD_HEARTBEAT,
               "        Linked to %s connection in state %s (Purpose %d). %s for close (%s:%d). "
               "Hold-open is %sset. ",
               conn_type_to_string(linked->type),
               conn_state_to_string(linked->type, linked->state), int(linked->purpose),
               linked->marked_for_close ? "Marked" : "Not marked",
               linked->marked_for_close_file ? linked->marked_for_close_file : "--",
               int(linked->marked_for_close), linked->hold_open_until_flushed ? "" : "not ");
  }
}

}  // namespace

void circuit_log_ancient_one_hop_circuits(int age)
{
  const time_t now = time(nullptr);
  const time_t cutoff = now - age;
  const or_options_t *options = get_options();
  const bool single_hop_services = rend_allow_non_anonymous_connection(options);
  int n_found = 0;
  smartlist_t *log_these = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, ocirc) {
    const circuit_t *circ = &ocirc->base_;
    if (circ->timestamp_created.tv_sec >= cutoff)
      continue;
    if (!ocirc->build_state || !ocirc->build_state->onehop_tunnel)
      continue;
    // A single-onion service keeps its established one-hop circuits.
    if (single_hop_services && (circ->purpose == CIRCUIT_PURPOSE_S_INTRO ||
                                circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED))
      continue;
    ++n_found;
    if (smartlist_len(log_these) < kMaxAncientOneHopLogged)
      smartlist_add(log_these, ocirc);
  } SMARTLIST_FOREACH_END(ocirc);

  if (n_found) {
    log_notice(LD_HEARTBEAT,
               "Diagnostic for issue 8387: Found %d one-hop circuits more than %d seconds old! "
               "Logging %d...",
               n_found, age, smartlist_len(log_these));
    const int max_dirtiness = options->MaxCircuitDirtiness;
    for (int i = 0; i < smartlist_len(log_these); ++i) {
      auto *ocirc = static_cast<origin_circuit_t *>(smartlist_get(log_these, i));
      const circuit_t *circ = &ocirc->base_;
      char created[ISO_TIME_LEN + 1];
      format_local_iso_time(created, circ->timestamp_created.tv_sec);
      char dirty[128];
      if (circ->timestamp_dirty) {
        char dirty_since[ISO_TIME_LEN + 1];
        format_local_iso_time(dirty_since, circ->timestamp_dirty);
        snprintf(dirty, sizeof(dirty), "Dirty since %s (%ld seconds vs %ld-second cutoff)",
                 dirty_since, long(now - circ->timestamp_dirty), long(max_dirtiness));
      } else {
        snprintf(dirty, sizeof(dirty), "Not marked dirty");
      }
      log_notice(LD_HEARTBEAT,
                 "  #%d created at %s. %s, %s. %s for close. Package window: %d. %s for new "
                 "conns. %s.",
                 i, created, circuit_state_to_string(circ->state),
                 circuit_purpose_to_string(circ->purpose),
                 circ->marked_for_close ? "Marked" : "Not marked", circ->package_window,
                 ocirc->unusable_for_new_conns ? "Not usable" : "usable", dirty);
      int n_streams = 0;
      for (const edge_connection_t *conn = ocirc->p_streams;
           conn && n_streams < kMaxAncientStreamsLogged; conn = conn->next_stream)
        log_ancient_stream(++n_streams, conn);
    }
    log_notice(LD_HEARTBEAT,
               "It has been %ld seconds since I last called "
               "circuit_expire_old_circuits_clientside().",
               long(now - last_expired_clientside_circuits));
  }
  smartlist_free(log_these);
}

// Closing circuits that took too long to build, stayed unused too long or
// were used too long.
#include "core/or/circuituse.h"

#include <sys/time.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/time/tvdiff.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuit_expiry_hooks_t hooks;

// When the idle pass last ran, for the heartbeat's diagnostic.
time_t last_expired_clientside_circuits = 0;
// The idle pass runs once the clock passes this.
time_t time_to_expire_and_reset = 0;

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

}  // namespace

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

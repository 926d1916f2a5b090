/*
 * Reads shared random values out of a consensus, converts them to and from base64 text, and works
 * out when the protocol run began. The timing functions without _internal in their name work from
 * the live consensus, while the _internal ones take it as an argument and fall back on the
 * configured options when it is null. Run starts and durations are all derived from the voting
 * interval.
 */
#include "feature/hs_common/shared_random_client.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/shared_random_client_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/wallclock.h"

namespace {

const networkstatus_t *live_consensus(void)
{
  return hs_common_hooks()->networkstatus_get_live_consensus(approx_time());
}

const networkstatus_t *consensus_or_live(const networkstatus_t *ns)
{
  return ns ? ns : live_consensus();
}

// Allocates in both cases, so the caller can free the result without asking whether a value
// existed.
char *control_string_of(const sr_srv_t *srv)
{
  return srv ? srv_to_control_string(srv) : zub_strdup("");
}

}  // namespace

sr_srv_t *sr_parse_srv(const smartlist_t *args)
{
  if (smartlist_len(args) < 2)
    return nullptr;
  const char *count = static_cast<const char *>(smartlist_get(args, 0));
  const char *value = static_cast<const char *>(smartlist_get(args, 1));
  int ok = 0;
  uint64_t num_reveals = zub_parse_uint64(count, 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok)
    return nullptr;
  // Checked before decoding, because base64_decode is told to read a fixed 43 characters, which a
  // shorter string would not have.
  if (strlen(value) != SR_SRV_VALUE_BASE64_LEN)
    return nullptr;
  auto *srv = zub_new_zero<sr_srv_t>();
  srv->num_reveals = num_reveals;
  // The trailing "=" is left out, so exactly 32 bytes must come out.
  if (base64_decode(reinterpret_cast<char *>(srv->value), sizeof(srv->value), value,
                    SR_SRV_VALUE_BASE64_LEN - 1) != SR_SRV_VALUE_LEN) {
    zub_free(srv);
    return nullptr;
  }
  return srv;
}

const sr_srv_t *sr_get_current(const networkstatus_t *ns)
{
  const networkstatus_t *c = consensus_or_live(ns);
  if (zub_bug_if(!c))
    return nullptr;
  return c->sr_info.current_srv;
}

const sr_srv_t *sr_get_previous(const networkstatus_t *ns)
{
  const networkstatus_t *c = consensus_or_live(ns);
  if (zub_bug_if(!c))
    return nullptr;
  return c->sr_info.previous_srv;
}

void sr_srv_encode(char *dst, size_t dst_len, const sr_srv_t *srv)
{
  zub_require(dst);
  zub_require(srv);
  zub_require(dst_len >= SR_SRV_VALUE_BASE64_LEN + 1);
  // 32 bytes fill eleven groups of four characters, the last one padded, which makes 44.
  const int n = base64_encode(dst, dst_len, srv->value, sizeof(srv->value), 0);
  zub_require(n == SR_SRV_VALUE_BASE64_LEN);
}

char *srv_to_control_string(const sr_srv_t *srv)
{
  auto *out = static_cast<char *>(zub_malloc(SR_SRV_VALUE_BASE64_LEN + 1));
  sr_srv_encode(out, SR_SRV_VALUE_BASE64_LEN + 1, srv);
  return out;
}

char *sr_get_current_for_control(void)
{
  const networkstatus_t *c = hs_common_hooks()->networkstatus_get_latest_consensus();
  return control_string_of(c ? c->sr_info.current_srv : nullptr);
}

char *sr_get_previous_for_control(void)
{
  const networkstatus_t *c = hs_common_hooks()->networkstatus_get_latest_consensus();
  return control_string_of(c ? c->sr_info.previous_srv : nullptr);
}

int get_voting_interval_internal(const networkstatus_t *live)
{
  const int interval =
      live ? int(live->fresh_until - live->valid_after) : get_options()->V3AuthVotingInterval;
  // The run arithmetic divides by the interval, so zero must not get past this point.
  zub_require(interval > 0);
  return interval;
}

int get_voting_interval(void)
{
  return get_voting_interval_internal(live_consensus());
}

time_t get_start_time_of_current_round_internal(const networkstatus_t *live)
{
  const int interval = get_voting_interval_internal(live);
  // Goes back one interval from the next start, and one second more, so that the next boundary
  // after that moment is the current round's start. With a next start of 7200, an interval of 3600
  // and no offset, the search begins at 3599 and finds 3600.
  const time_t next_start = voting_schedule_get_next_valid_after_time();
  return voting_schedule_get_start_of_next_interval(next_start - interval - 1, interval,
                                                    get_options()->TestingV3AuthVotingStartOffset);
}

time_t get_start_time_of_current_round(void)
{
  return get_start_time_of_current_round_internal(live_consensus());
}

time_t sr_state_get_start_time_of_current_protocol_run_internal(const networkstatus_t *live)
{
  const int interval = get_voting_interval_internal(live);
  const time_t round_start =
      live ? live->valid_after : get_start_time_of_current_round_internal(live);
  // Rounds are counted from the epoch, modulo 24. With an interval of 3600 and a round start of
  // 360000, the count is 100 and the round is 100 % 24 = 4; 4 × 3600 = 14400 seconds have elapsed,
  // so the run began at 345600.
  const unsigned round = unsigned((round_start / interval) % SR_PROTOCOL_RUN_ROUNDS);
  const time_t elapsed = time_t(round) * interval;
  log_debug(LD_GENERAL, "Current SRV proto run: Start of current round: %u. Time elapsed: %u (%d)",
            unsigned(round_start), unsigned(elapsed), interval);
  return round_start - elapsed;
}

time_t sr_state_get_start_time_of_current_protocol_run(void)
{
  return sr_state_get_start_time_of_current_protocol_run_internal(live_consensus());
}

time_t sr_state_get_start_time_of_previous_protocol_run(void)
{
  // Takes the previous run to have been as long as the current one, so the present interval is
  // applied to the past as well.
  return sr_state_get_start_time_of_current_protocol_run() -
         time_t(sr_state_get_protocol_run_duration());
}

unsigned int sr_state_get_phase_duration_internal(const networkstatus_t *live)
{
  return SR_PHASE_ROUNDS * unsigned(get_voting_interval_internal(live));
}

unsigned int sr_state_get_protocol_run_duration_internal(const networkstatus_t *live)
{
  // An interval of 3600 gives 24 × 3600 = 86400 seconds, one day.
  return SR_PROTOCOL_RUN_ROUNDS * unsigned(get_voting_interval_internal(live));
}

unsigned int sr_state_get_phase_duration(void)
{
  return sr_state_get_phase_duration_internal(live_consensus());
}

unsigned int sr_state_get_protocol_run_duration(void)
{
  return sr_state_get_protocol_run_duration_internal(live_consensus());
}

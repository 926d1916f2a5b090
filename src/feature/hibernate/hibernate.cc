/*
 * Counts the bytes used in each accounting period and moves the process between awake, soft limit,
 * dormant and exiting accordingly. configure_accounting finds the current period, restores or
 * resets the counters and picks a wake-up time; accounting_add_bytes feeds the counters.
 * consider_hibernation, which must be called regularly, compares them with the limits and does the
 * transitions through hibernate_begin, hibernate_go_dormant and hibernate_end. All of this works
 * on the one static `st`, which has no locking. The start options must be parsed before the period
 * is configured, since every period edge is computed from them.
 */
#include "feature/hibernate/hibernate.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/mainloop/connection.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/arch/bytes.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

hibernate_hooks_t hooks;

// The values are positional, so a change to the order of fields in accounting_state_t must be
// repeated here.
constexpr accounting_state_t INITIAL_STATE = {
    UNIT_MONTH, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, HIBERNATE_STATE_INITIAL, 0, 0,
};
accounting_state_t st = INITIAL_STATE;
// Created on the first dormancy and reused after that.
mainloop_event_t *wakeup_event = nullptr;

// What the last record to the state held, for deciding when the next is due.
time_t last_time_noted = 0;
uint64_t last_read_bytes_noted = 0;
uint64_t last_written_bytes_noted = 0;

// The soft limit keeps the least of these in reserve.
constexpr uint64_t SOFT_LIM_PCT = 95;
constexpr uint64_t SOFT_LIM_BYTES = 500ull * 1024 * 1024;
// Three hours in minutes, because expected_bandwidth_usage is a number of bytes per minute.
constexpr uint64_t SOFT_LIM_MINUTES = 3 * 60;
// An estimate needs at least this much measurement.
constexpr uint32_t MIN_SECONDS_FOR_ESTIMATE = 1800;
constexpr time_t NOTE_INTERVAL = 600;
constexpr uint64_t NOTE_BYTES = 20ull * 1024 * 1024;

// Saturating arithmetic: counters and estimates come from the state file,
// where any value may stand.
uint64_t sat_add(uint64_t a, uint64_t b)
{
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b)
{
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t round_up_to_1024(uint64_t v)
{
  // Gives the next multiple of 1024: 1 becomes 1024, and 1024 stays. Within 1023 of the maximum
  // the addition would wrap to a tiny number, so the largest multiple that fits is returned
  // instead.
  return v > UINT64_MAX - 1023 ? UINT64_MAX & ~uint64_t(1023) : (v + 1023) & ~uint64_t(1023);
}

time_t start_of_accounting_period_containing(time_t now)
{
  return edge_of_accounting_period_containing(now, 0);
}

time_t start_of_accounting_period_after(time_t now)
{
  return edge_of_accounting_period_containing(now, 1);
}

std::string local_time(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_local_iso_time(buf, t);
  return buf;
}

std::string utc_time(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

or_state_t *state_or_null(void)
{
  return hooks.or_state_loaded() ? hooks.get_or_state() : nullptr;
}

// Writes the counters out and asks for a save at once (or within ten
// minutes when disk writes are to be avoided).
void record_and_save_soon(time_t now)
{
  or_state_t *state = state_or_null();
  if (!state)
    return;
  // Recording already asks for a save in 60 or 7200 seconds. The request after it names an earlier
  // time, because a state change should not be lost in a crash.
  accounting_record_bandwidth_usage(now, state);
  hooks.or_state_mark_dirty(state, get_options()->AvoidDiskWrites ? now + 600 : 0);
}

void read_bandwidth_usage(void)
{
  // The file the state replaced goes when first seen.
  char *fname = get_datadir_fname("bw_accounting");
  // ENOENT is the normal case once the file has gone, so it is not worth a warning.
  if (unlink(fname) != 0 && errno != ENOENT)
    log_warn(LD_FS, "Failed to unlink %s: %s", fname, strerror(errno));
  zub_free(fname);

  const or_state_t *state = state_or_null();
  if (!state)
    return;
  log_info(LD_ACCT, "Reading bandwidth accounting data from state file");
  st.n_bytes_read_in_interval = state->AccountingBytesReadInInterval;
  st.n_bytes_written_in_interval = state->AccountingBytesWrittenInInterval;
  // A negative number in the state file is read as 0; cast directly, -1 would turn into more than
  // four billion seconds of activity.
  st.n_seconds_active_in_interval =
      state->AccountingSecondsActive > 0 ? uint32_t(state->AccountingSecondsActive) : 0;
  st.interval_start_time = state->AccountingIntervalStart;
  st.expected_bandwidth_usage = state->AccountingExpectedUsage;
  // The three soft-limit values belong together and count only when the limit was hit inside the
  // stored interval. A hit from before its start is dropped whole, or it would distort the next
  // estimate.
  if (state->AccountingSoftLimitHitAt > st.interval_start_time) {
    st.soft_limit_hit_at = state->AccountingSoftLimitHitAt;
    st.n_bytes_at_soft_limit = state->AccountingBytesAtSoftLimit;
    st.n_seconds_to_hit_soft_limit = state->AccountingSecondsToReachSoftLimit > 0
                                         ? uint32_t(state->AccountingSecondsToReachSoftLimit)
                                         : 0;
  } else {
    st.soft_limit_hit_at = 0;
    st.n_bytes_at_soft_limit = 0;
    st.n_seconds_to_hit_soft_limit = 0;
  }
  log_info(LD_ACCT,
           "Successfully read bandwidth accounting info from state written at %s for interval "
           "starting at %s.  We have been active for %lu seconds in this interval.  At the start "
           "of the interval, we expected to use about %lu KB per second. (%" PRIu64
           " bytes read so far, %" PRIu64 " bytes written so far)",
           utc_time(state->LastWritten).c_str(), utc_time(state->AccountingIntervalStart).c_str(),
           (unsigned long)st.n_seconds_active_in_interval,
           (unsigned long)(st.expected_bandwidth_usage / 60 / 1024), st.n_bytes_read_in_interval,
           st.n_bytes_written_in_interval);
}

// The rate the new period is expected to use, from how the old one went.
void update_expected_bandwidth(void)
{
  const or_options_t *options = get_options();
  // The configured rate is per second and the estimate per minute, hence the 60. Under ACCT_SUM
  // both directions count against the quota, so the ceiling doubles.
  uint64_t max_configured =
      sat_mul(options->RelayBandwidthRate ? options->RelayBandwidthRate : options->BandwidthRate,
              60);
  if (options->AccountingRule == ACCT_SUM)
    max_configured = sat_mul(max_configured, 2);
  uint64_t expected = 0;
  // The time threshold also protects the division: above 1800 seconds the divisor is at least 30.
  // Reaching 1200000000 bytes in 7200 seconds gives 1200000000 / 120, or 10000000 bytes a minute.
  if (st.soft_limit_hit_at > st.interval_start_time && st.n_bytes_at_soft_limit &&
      st.n_seconds_to_hit_soft_limit > MIN_SECONDS_FOR_ESTIMATE) {
    // Until the soft limit we ran at full speed: that rate is the measure.
    expected = st.n_bytes_at_soft_limit / (st.n_seconds_to_hit_soft_limit / 60);
  } else if (st.n_seconds_active_in_interval >= MIN_SECONDS_FOR_ESTIMATE) {
    expected = get_accounting_bytes() / (st.n_seconds_active_in_interval / 60);
  }
  // With too little measurement `expected` is still 0, and 0 is stored as "no estimate".
  // accounting_set_wakeup_time and hibernate_soft_limit both test for it.
  st.expected_bandwidth_usage = expected < max_configured ? expected : max_configured;
}

void reset_accounting(time_t now)
{
  log_info(LD_ACCT, "Starting new accounting interval.");
  // Has to run before the counters are cleared, since the estimate for the new period is made from
  // the old period's numbers.
  update_expected_bandwidth();
  st.interval_start_time = start_of_accounting_period_containing(now);
  st.interval_end_time = start_of_accounting_period_after(st.interval_start_time);
  st.n_bytes_read_in_interval = 0;
  st.n_bytes_written_in_interval = 0;
  st.n_seconds_active_in_interval = 0;
  st.soft_limit_hit_at = 0;
  st.n_bytes_at_soft_limit = 0;
  st.n_seconds_to_hit_soft_limit = 0;
}

// Relays with the same period wake at different moments of it, each at its
// own: drawn from the period start and the identity.
void accounting_set_wakeup_time(time_t now)
{
  // Keys may still be unset when accounting is first configured. If initialising them succeeds but
  // leaves no identity key, the seed below is random.
  if (!hooks.server_identity_key_is_set() && hooks.init_keys() < 0) {
    log_err(LD_BUG, "Error initializing keys");
    zub_require_unreached();
  }
  char seed[DIGEST_LEN];
  if (hooks.server_identity_key_is_set()) {
    char input[ISO_TIME_LEN + DIGEST_LEN];
    format_iso_time(input, st.interval_start_time);
    // format_iso_time ends its text with a zero byte at index ISO_TIME_LEN; the digest is copied
    // over it, so the hashed input is exactly the time text and the identity. The same period and
    // identity give the same seed, which keeps the wake-up draw stable across a restart.
    memcpy(input + ISO_TIME_LEN, hooks.router_get_my_id_digest(), DIGEST_LEN);
    if (crypto_digest(seed, input, sizeof(input)) < 0)
      crypto_rand(seed, sizeof(seed));
  } else {
    crypto_rand(seed, sizeof(seed));
  }

  const std::string start = local_time(st.interval_start_time);
  const std::string end = local_time(st.interval_end_time);
  // Without an estimate the time needed to use up the quota is unknown, and the division below
  // would be by zero.
  if (!st.expected_bandwidth_usage) {
    log_notice(LD_ACCT,
               "Configured hibernation. This interval begins at %s and ends at %s. We have no "
               "prior estimate for bandwidth, so we will start out awake and hibernate when we "
               "exhaust our quota.",
               start.c_str(), end.c_str());
    st.interval_wakeup_time = st.interval_start_time;
    return;
  }

  const int64_t time_in_interval = int64_t(st.interval_end_time - st.interval_start_time);
  // Whole minutes needed to use the quota, turned into seconds. A quota of 60000000000 bytes at
  // 10000000 a minute takes 6000 minutes, or 360000 seconds.
  uint64_t to_exhaust = sat_mul(get_options()->AccountingMax / st.expected_bandwidth_usage, 60);
  bool capped = false;
  if (to_exhaust >= uint64_t(1) << 31) {
    to_exhaust = INT_MAX;
    capped = true;
  }
  // The wake-up may fall anywhere that still leaves time to use the quota. In a 30-day period of
  // 2592000 seconds, with 360000 needed, that is the first 2232000 seconds. When nothing is left
  // over, or the need was capped, we wake at the start of the period.
  const int64_t time_to_consider = capped ? 0 : time_in_interval - int64_t(to_exhaust);
  if (time_to_consider <= 0) {
    st.interval_wakeup_time = st.interval_start_time;
  } else {
    // The remainder lies between 0 and time_to_consider - 1, so the wake-up plus the time needed
    // ends before the period does.
    st.interval_wakeup_time =
        st.interval_start_time + time_t(load_le32(seed) % uint64_t(time_to_consider));
  }
  // Used for the log message alone; the real moment of going dormant depends on the bytes counted.
  time_t down_time = st.interval_wakeup_time + time_t(to_exhaust);
  if (down_time < st.interval_wakeup_time || down_time > st.interval_end_time)
    down_time = st.interval_end_time;
  log_notice(LD_ACCT,
             "Configured hibernation.  This interval began at %s; the scheduled wake-up time %s "
             "%s; we expect%s to exhaust our quota for this interval around %s; the next "
             "interval begins at %s (all times local)",
             start.c_str(), now < st.interval_wakeup_time ? "is" : "was",
             local_time(st.interval_wakeup_time).c_str(), now < down_time ? "" : "ed",
             local_time(down_time).c_str(), end.c_str());
}

int hibernate_soft_limit_reached(void)
{
  // A limit of 0 means it never triggers. That is the case with AccountingMax at 0, where
  // accounting is off.
  const uint64_t soft_limit = hibernate_soft_limit();
  return soft_limit && get_accounting_bytes() >= soft_limit;
}

// A state change reaches controllers, the periodic events and the
// per-second timer.
void on_hibernate_state_change(hibernate_state_t prev)
{
  // `prev` is the state at the start of consider_hibernation, so several transitions in one pass
  // are reported as one change. INITIAL and LIVE are different states here, although both are
  // reported as AWAKE.
  if (prev == st.hibernate_state)
    return;
  control_event_server_status(LOG_NOTICE, "HIBERNATION_STATUS STATUS=%s",
                              hibernate_state_to_string(st.hibernate_state));
  if (prev != HIBERNATE_STATE_INITIAL)
    hooks.rescan_periodic_events(get_options());
  hooks.reschedule_per_second_timer();
}

void hibernate_begin(hibernate_state_t new_state, time_t now)
{
  const or_options_t *options = get_options();
  // The grace period is granted only from LIVE. In every other state, a repeated request included,
  // the event loop is told to stop at once and no state is changed.
  if (new_state == HIBERNATE_STATE_EXITING && st.hibernate_state != HIBERNATE_STATE_LIVE) {
    log_notice(LD_GENERAL, "SIGINT received %s; exiting now.",
               st.hibernate_state == HIBERNATE_STATE_EXITING ? "a second time"
                                                             : "while hibernating");
    hooks.shutdown_event_loop_and_exit(0);
    return;
  }
  // These numbers describe a run from full activity to the limit, so they are taken when leaving
  // LIVE. Coming from INITIAL, as after a restart above the limit, the values read from the state
  // file stay in place.
  if (new_state == HIBERNATE_STATE_LOWBANDWIDTH && st.hibernate_state == HIBERNATE_STATE_LIVE) {
    st.soft_limit_hit_at = now;
    st.n_seconds_to_hit_soft_limit = st.n_seconds_active_in_interval;
    st.n_bytes_at_soft_limit = get_accounting_bytes();
  }
  hooks.close_listeners();
  if (new_state == HIBERNATE_STATE_EXITING) {
    log_notice(LD_GENERAL,
               "Interrupt: we have stopped accepting new connections, and will shut down in %d "
               "seconds. Interrupt again to exit now.",
               options->ShutdownWaitLength);
    st.shutdown_time = now + options->ShutdownWaitLength;
  } else {
    // A first guess; hibernate_go_dormant replaces it when the wake-up time of this period still
    // lies ahead.
    st.hibernate_end_time = st.interval_end_time;
  }
  st.hibernate_state = new_state;
  record_and_save_soon(now);
}

void hibernate_end(hibernate_state_t new_state)
{
  // LIVE has nothing to end, and a shutdown under way must not be turned back into normal service.
  zub_require(st.hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH ||
              st.hibernate_state == HIBERNATE_STATE_DORMANT ||
              st.hibernate_state == HIBERNATE_STATE_INITIAL);
  // The listeners come back with the main loop's next retry.
  if (st.hibernate_state != HIBERNATE_STATE_INITIAL)
    log_notice(LD_ACCT, "Hibernation period ended. Resuming normal activity.");
  st.hibernate_state = new_state;
  st.hibernate_end_time = 0;
  hooks.reset_uptime();
}

// Declared early because scheduling and callback refer to each other: the callback sets the next
// timer.
void wakeup_event_callback(mainloop_event_t *, void *);

void hibernate_schedule_wakeup_event(time_t now, time_t end_time)
{
  // An end time that has already passed gives a delay of one second, never a negative one. With
  // now at 1000 and an end at 1600 the delay is 600.
  struct timeval delay = {end_time > now ? end_time - now : 1, 0};
  if (!wakeup_event)
    wakeup_event = mainloop_event_postloop_new(wakeup_event_callback, nullptr);
  mainloop_event_schedule(wakeup_event, &delay);
}

void set_dormant_end_time(time_t now)
{
  // There are two reasons to be dormant. Before the wake-up time we wait for that moment; after it
  // the quota is used up, and we wait for the period to end.
  st.hibernate_end_time =
      now < st.interval_wakeup_time ? st.interval_wakeup_time : st.interval_end_time;
}

void close_connections_for_dormancy(void)
{
  connection_t *conn;
  // The lookup is repeated after every close instead of walking a list, as closing one connection
  // can change which others exist. It ends when no connection of the three types is returned.
  while ((conn = hooks.connection_get_by_type(CONN_TYPE_OR)) ||
         (conn = hooks.connection_get_by_type(CONN_TYPE_AP)) ||
         (conn = hooks.connection_get_by_type(CONN_TYPE_EXIT))) {
    // The far end is told why its stream ends while the connection can still carry the message;
    // the actual close follows.
    if (conn->type == CONN_TYPE_AP || conn->type == CONN_TYPE_EXIT)
      hooks.connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
    log_info(LD_NET, "Closing conn type %d", conn->type);
    // Each kind has its own way out: client streams go through the unattached path, OR connections
    // with a channel are closed through it, and exit streams and OR connections without a channel
    // are simply marked.
    if (conn->type == CONN_TYPE_AP)
      hooks.mark_unattached_ap(TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING);
    else if (conn->type == CONN_TYPE_OR && TO_OR_CONN(conn)->chan)
      hooks.connection_or_close_normally(TO_OR_CONN(conn), 0);
    else
      hooks.mark_for_close(conn);
    // Each close must mark the connection, or this would never end.
    if (zub_bug_if(!conn->marked_for_close))
      break;
  }
}

void hibernate_go_dormant(time_t now)
{
  if (st.hibernate_state == HIBERNATE_STATE_DORMANT)
    return;
  // From the soft limit the listeners are already closed, so changing the state is enough. From
  // any other state hibernate_begin has to do that work first.
  if (st.hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH)
    st.hibernate_state = HIBERNATE_STATE_DORMANT;
  else
    hibernate_begin(HIBERNATE_STATE_DORMANT, now);
  log_notice(LD_ACCT, "Going dormant. Blowing away remaining connections.");
  // Directory and controller connections stay.
  close_connections_for_dormancy();
  // Must follow hibernate_begin, which sets the end of the period as the end time, and must
  // precede the timer, which is set from the corrected value.
  set_dormant_end_time(now);
  record_and_save_soon(now);
  hibernate_schedule_wakeup_event(now, st.hibernate_end_time);
}

void hibernate_end_time_elapsed(time_t now)
{
  const bool accounting = accounting_is_enabled(get_options());
  // Housekeeping comes first: when the period is over it computes the new period's wake-up time,
  // and the test below has to see that one and not the old one.
  if (accounting)
    accounting_run_housekeeping(now);
  // With accounting switched off no wake-up time holds us any more.
  if (!accounting || st.interval_wakeup_time <= now) {
    hibernate_end(HIBERNATE_STATE_LIVE);
    return;
  }
  // The new period has begun but its wake-up time is still ahead. A dormant process just waits
  // longer; one at the soft limit goes fully dormant for the wait.
  st.hibernate_end_time = st.interval_wakeup_time;
  const std::string until = utc_time(st.interval_wakeup_time);
  if (st.hibernate_state == HIBERNATE_STATE_DORMANT) {
    log_notice(LD_ACCT, "Accounting period ended. This period, we will hibernate until %s UTC",
               until.c_str());
  } else {
    log_notice(LD_ACCT, "Accounting period ended. Commencing hibernation until %s UTC",
               until.c_str());
    hibernate_go_dormant(now);
  }
}

void wakeup_event_callback(mainloop_event_t *, void *)
{
  const time_t now = time(nullptr);
  // Rolls the period over before the decision, so that consider_hibernation works with fresh
  // counters and a fresh wake-up time.
  if (accounting_is_enabled(get_options()))
    accounting_run_housekeeping(now);
  consider_hibernation(now);
  if (st.hibernate_state != HIBERNATE_STATE_DORMANT)
    return;
  // Still dormant, so the timer that has just fired is set again for the new end time. Without
  // this no further wake-up would come from the event.
  set_dormant_end_time(now);
  hibernate_schedule_wakeup_event(now, st.hibernate_end_time);
}

bool time_to_record_bandwidth_usage(time_t now)
{
  // Due after 600 seconds, after 20 MiB more in either direction, or when the period has ended. A
  // true result also moves the marks, so asking twice in a row gives false the second time unless
  // the period end has passed. The end is tested for 0 because it has no value before the first
  // configuration.
  if (last_time_noted + NOTE_INTERVAL <= now ||
      sat_add(last_read_bytes_noted, NOTE_BYTES) <= st.n_bytes_read_in_interval ||
      sat_add(last_written_bytes_noted, NOTE_BYTES) <= st.n_bytes_written_in_interval ||
      (st.interval_end_time && st.interval_end_time <= now)) {
    last_time_noted = now;
    last_read_bytes_noted = st.n_bytes_read_in_interval;
    last_written_bytes_noted = st.n_bytes_written_in_interval;
    return true;
  }
  return false;
}

}  // namespace

hibernate_hooks_t *hibernate_hooks(void)
{
  return &hooks;
}

void hibernate_hooks_reset(void)
{
  hooks = hibernate_hooks_t{};
}

accounting_state_t *accounting_get_state(void)
{
  return &st;
}

void accounting_reset_for_test(void)
{
  mainloop_event_free(wakeup_event);
  st = INITIAL_STATE;
  last_time_noted = 0;
  last_read_bytes_noted = last_written_bytes_noted = 0;
}

void hibernate_set_state_for_test(hibernate_state_t state)
{
  st.hibernate_state = state;
}

int accounting_parse_options(const or_options_t *options, int validate_only)
{
  const char *v = options->AccountingStart;
  if (!v) {
    // Without the option the period is a month starting on day 1 at 00:00. These values are
    // written out so that removing the option on a reload undoes an earlier setting.
    if (!validate_only) {
      st.cfg_unit = UNIT_MONTH;
      st.cfg_start_day = 1;
      st.cfg_start_hour = 0;
      st.cfg_start_min = 0;
    }
    return 0;
  }
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, v, nullptr, SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  int r = -1;
  // Everything with an initialiser is declared above the first goto, because C++ does not allow a
  // jump past one into its scope.
  int ok = 0, idx = 0;
  long d = 0, h = 0, m = 0;
  const char *s, *cp = nullptr;
  time_unit_t unit;
  // Every form has at least a unit and a time; the check also makes reading item 1 below valid.
  if (smartlist_len(items) < 2) {
    log_warn(LD_CONFIG, "Too few arguments to AccountingStart");
    goto done;
  }
  s = static_cast<const char *>(smartlist_get(items, 0));
  if (!zub_strcasecmp(s, "month")) {
    unit = UNIT_MONTH;
    // The limit of 28 makes the day exist in every month, February included.
    d = zub_parse_long(static_cast<const char *>(smartlist_get(items, 1)), 10, 1, 28, &ok,
                       nullptr);
    if (!ok) {
      log_warn(LD_CONFIG, "Monthly accounting must begin on a day between 1 and 28");
      goto done;
    }
    idx = 2;
  } else if (!zub_strcasecmp(s, "week")) {
    unit = UNIT_WEEK;
    d = zub_parse_long(static_cast<const char *>(smartlist_get(items, 1)), 10, 1, 7, &ok,
                       nullptr);
    if (!ok) {
      log_warn(LD_CONFIG,
               "Weekly accounting must begin on a day between 1 (Monday) and 7 (Sunday)");
      goto done;
    }
    idx = 2;
  } else if (!zub_strcasecmp(s, "day")) {
    unit = UNIT_DAY;
    idx = 1;
  } else {
    log_warn(LD_CONFIG,
             "Unrecognized accounting unit '%s': only 'month', 'week', and 'day' are supported.",
             s);
    goto done;
  }
  // `idx` is the position of the time and must be the last item: 2 in "month 5 03:30" and 1 in
  // "day 03:30". Extra words are refused here, as is a missing time.
  if (smartlist_len(items) != idx + 1) {
    log_warn(LD_CONFIG, "Accounting unit '%s' requires %d argument%s.", s, idx,
             idx > 1 ? "s" : "");
    goto done;
  }
  s = static_cast<const char *>(smartlist_get(items, idx));
  h = zub_parse_long(s, 10, 0, 23, &ok, &cp);
  if (!ok) {
    log_warn(LD_CONFIG, "Accounting start time not parseable: bad hour.");
    goto done;
  }
  // `cp` stands on the first character after the hour, and the minutes are read from behind the
  // colon. After the minutes it must stand on the end of the text, so "03:30x" is refused.
  if (!cp || *cp != ':') {
    log_warn(LD_CONFIG, "Accounting start time not parseable: not in HH:MM format");
    goto done;
  }
  m = zub_parse_long(cp + 1, 10, 0, 59, &ok, &cp);
  if (!ok) {
    log_warn(LD_CONFIG, "Accounting start time not parseable: bad minute");
    goto done;
  }
  if (!cp || *cp != '\0') {
    log_warn(LD_CONFIG, "Accounting start time not parseable: not in HH:MM format");
    goto done;
  }
  // Stored only when everything has parsed, so a bad option leaves the earlier settings complete.
  if (!validate_only) {
    st.cfg_unit = unit;
    st.cfg_start_day = int(d);
    st.cfg_start_hour = int(h);
    st.cfg_start_min = int(m);
  }
  r = 0;
done:
  SMARTLIST_FOREACH(items, char *, item, zub_free(item));
  smartlist_free(items);
  return r;
}

int accounting_is_enabled(const or_options_t *options)
{
  return options->AccountingMax != 0;
}

time_t edge_of_accounting_period_containing(time_t t, int get_end)
{
  struct tm tm;
  zub_localtime_r(&t, &tm);
  // Whether the local time of day is still ahead of the configured start. On the starting day
  // itself this means the previous period is still running.
  const bool before = tm.tm_hour < st.cfg_start_hour ||
                      (tm.tm_hour == st.cfg_start_hour && tm.tm_min < st.cfg_start_min);
  switch (st.cfg_unit) {
    case UNIT_MONTH:
      // With a start on day 5 at 03:00, 5 March 02:00 belongs to the period that began on 5
      // February and ends on 5 March. In January the month drops to -1, which mktime turns into
      // December of the year before.
      if (tm.tm_mday < st.cfg_start_day || (tm.tm_mday == st.cfg_start_day && before))
        --tm.tm_mon;
      tm.tm_mday = st.cfg_start_day;
      if (get_end)
        ++tm.tm_mon;
      break;
    case UNIT_WEEK: {
      // Sunday is 7 in the option and 0 in struct tm.
      const int wday = st.cfg_start_day % 7;
      // Days since the last starting weekday; the added 7 keeps the remainder from going negative.
      // With a Friday start (5), Tuesday (2) gives (7 + 2 - 5) % 7 = 4, and four days back is
      // Friday.
      int delta = (7 + tm.tm_wday - wday) % 7;
      // On the starting weekday but before the hour, the current period began a full week ago.
      if (delta == 0 && before)
        delta = 7;
      tm.tm_mday -= delta;
      if (get_end)
        tm.tm_mday += 7;
      break;
    }
    case UNIT_DAY:
      if (before)
        --tm.tm_mday;
      if (get_end)
        ++tm.tm_mday;
      break;
  }
  tm.tm_hour = st.cfg_start_hour;
  tm.tm_min = st.cfg_start_min;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the period edge keeps its wall-clock time across a change
  // mktime brings fields that ran out of range back into it, so day 0 or -3 becomes a day of the
  // month before. The arithmetic above depends on that.
  return mktime(&tm);
}

void configure_accounting(time_t now)
{
  // An interval start of 0 means nothing has been loaded yet. Later calls keep the counters in
  // memory, which are newer than those in the state file.
  if (!st.interval_start_time)
    read_bandwidth_usage();
  const time_t s_now = start_of_accounting_period_containing(now);
  if (!st.interval_start_time) {
    reset_accounting(now);
  } else if (s_now == st.interval_start_time) {
    log_info(LD_ACCT, "Continuing accounting interval.");
    st.interval_end_time = start_of_accounting_period_after(st.interval_start_time);
  } else {
    // The stored start no longer matches, either because time moved on or because AccountingStart
    // was changed. The shift is measured against the length from the stored start to the next edge
    // under the present settings.
    const time_t known_end = start_of_accounting_period_after(st.interval_start_time);
    const long duration = long(known_end - st.interval_start_time);
    const double delta =
        double(s_now - st.interval_start_time) / double(duration > 0 ? duration : 1);
    // A small shift keeps the counters and the old start, and only the end moves. If a period
    // began on 4 March and the start day becomes 1, then on 10 March the shift is -3 days of 28,
    // about -0.11. One full period gives about 1, which is the ordinary rollover; anything between
    // or further back starts afresh with a warning.
    if (-0.50 <= delta && delta <= 0.50) {
      log_info(LD_ACCT, "Accounting interval moved by %.02f%%; that's fine.", delta * 100);
      st.interval_end_time = start_of_accounting_period_after(now);
    } else if (delta >= 0.99) {
      log_info(LD_ACCT, "Accounting interval elapsed; starting a new one");
      reset_accounting(now);
    } else {
      log_warn(LD_ACCT, "Mismatched accounting interval: moved by %.02f%%. Starting a fresh one.",
               delta * 100);
      reset_accounting(now);
    }
  }
  // Comes last since it needs both ends of the period and the estimate that the branches above
  // have settled.
  accounting_set_wakeup_time(now);
}

void accounting_add_bytes(uint64_t n_read, uint64_t n_written, int seconds)
{
  // Saturates instead of wrapping: a wrapped counter would look like an almost unused quota.
  st.n_bytes_read_in_interval = sat_add(st.n_bytes_read_in_interval, n_read);
  st.n_bytes_written_in_interval = sat_add(st.n_bytes_written_in_interval, n_written);
  // A longer gap was time asleep, not time moving bytes.
  if (seconds > 0 && seconds < 10)
    st.n_seconds_active_in_interval += uint32_t(seconds);
}

uint64_t get_accounting_bytes(void)
{
  switch (get_options()->AccountingRule) {
    case ACCT_SUM:
      return sat_add(st.n_bytes_read_in_interval, st.n_bytes_written_in_interval);
    case ACCT_IN:
      return st.n_bytes_read_in_interval;
    case ACCT_OUT:
      return st.n_bytes_written_in_interval;
    // Any other rule counts the busier direction, so neither one can pass the quota alone.
    default:
      return st.n_bytes_read_in_interval > st.n_bytes_written_in_interval
                 ? st.n_bytes_read_in_interval
                 : st.n_bytes_written_in_interval;
  }
}

int accounting_get_interval_length(void)
{
  return int(st.interval_end_time - st.interval_start_time);
}

time_t accounting_get_end_time(void)
{
  return st.interval_end_time;
}

int accounting_record_bandwidth_usage(time_t now, or_state_t *state)
{
  state->AccountingBytesReadInInterval = round_up_to_1024(st.n_bytes_read_in_interval);
  state->AccountingBytesWrittenInInterval = round_up_to_1024(st.n_bytes_written_in_interval);
  // The state holds a plain int. Without the clamp a larger count could turn negative and be read
  // back as 0.
  state->AccountingSecondsActive =
      st.n_seconds_active_in_interval > INT_MAX ? INT_MAX : int(st.n_seconds_active_in_interval);
  state->AccountingExpectedUsage = st.expected_bandwidth_usage;
  state->AccountingIntervalStart = st.interval_start_time;
  state->AccountingSoftLimitHitAt = st.soft_limit_hit_at;
  state->AccountingBytesAtSoftLimit = st.n_bytes_at_soft_limit;
  state->AccountingSecondsToReachSoftLimit =
      st.n_seconds_to_hit_soft_limit > INT_MAX ? INT_MAX : int(st.n_seconds_to_hit_soft_limit);
  hooks.or_state_mark_dirty(state, now + (get_options()->AvoidDiskWrites ? 7200 : 60));
  return 0;
}

void accounting_run_housekeeping(time_t now)
{
  // The end is 0 at first, so the first call configures accounting. The rollover comes before the
  // recording, so the numbers saved are those of the period now running.
  if (now >= st.interval_end_time)
    configure_accounting(now);
  if (time_to_record_bandwidth_usage(now)) {
    if (or_state_t *state = state_or_null())
      accounting_record_bandwidth_usage(now, state);
  }
}

uint64_t hibernate_soft_limit(void)
{
  const uint64_t acct_max = get_options()->AccountingMax;
  // The product is formed in 128 bits because 95 times a quota above roughly 1.9e17 does not fit
  // in 64.
  uint64_t soft_limit = uint64_t((unsigned __int128)acct_max * SOFT_LIM_PCT / 100);
  // Each candidate replaces the limit only when higher, and the first comparison keeps the
  // subtraction from wrapping. For 100 GiB the reserves are 5 GiB, 500 MiB and, at 1 MiB a minute,
  // 180 MiB; the smallest wins, so the limit is 180 MiB below the quota.
  if (acct_max > SOFT_LIM_BYTES && acct_max - SOFT_LIM_BYTES > soft_limit)
    soft_limit = acct_max - SOFT_LIM_BYTES;
  if (st.expected_bandwidth_usage) {
    const uint64_t expected_usage = sat_mul(st.expected_bandwidth_usage, SOFT_LIM_MINUTES);
    if (acct_max > expected_usage && acct_max - expected_usage > soft_limit)
      soft_limit = acct_max - expected_usage;
  }
  return soft_limit;
}

void consider_hibernation(time_t now)
{
  const bool accounting = accounting_is_enabled(get_options());
  const hibernate_state_t prev = st.hibernate_state;

  // A shutdown leaves the accounting rules aside: the state stays EXITING until its time has come.
  if (st.hibernate_state == HIBERNATE_STATE_EXITING) {
    zub_expect(st.shutdown_time);
    if (st.shutdown_time <= now) {
      log_notice(LD_GENERAL, "Clean shutdown finished. Exiting.");
      hooks.shutdown_event_loop_and_exit(0);
    }
    return;
  }
  // The blocks below are separate tests rather than alternatives. A process that wakes here is
  // LIVE and is checked against the soft limit in the same pass.
  if (st.hibernate_state == HIBERNATE_STATE_DORMANT) {
    if (st.hibernate_end_time <= now || !accounting)
      hibernate_end_time_elapsed(now);
  }
  if (st.hibernate_state == HIBERNATE_STATE_LIVE ||
      st.hibernate_state == HIBERNATE_STATE_INITIAL) {
    // Tested before the wake-up time, so a used-up quota leads to the soft limit even when the
    // wake-up is still ahead.
    if (hibernate_soft_limit_reached()) {
      log_notice(LD_ACCT, "Bandwidth soft limit reached; commencing hibernation. No new "
                          "connections will be accepted");
      hibernate_begin(HIBERNATE_STATE_LOWBANDWIDTH, now);
    } else if (accounting && now < st.interval_wakeup_time) {
      log_notice(LD_ACCT, "Commencing hibernation. We will wake up at %s local time.",
                 local_time(st.interval_wakeup_time).c_str());
      hibernate_go_dormant(now);
    } else if (st.hibernate_state == HIBERNATE_STATE_INITIAL) {
      hibernate_end(HIBERNATE_STATE_LIVE);
    }
  }
  // Also reached right after the soft limit was set above, so a process already past the full
  // quota goes dormant without waiting for the next call. Below the quota it stays here, with open
  // connections continuing, until the period ends.
  if (st.hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH) {
    if (!accounting)
      hibernate_end_time_elapsed(now);
    else if (get_accounting_bytes() >= get_options()->AccountingMax)
      hibernate_go_dormant(now);
    else if (st.hibernate_end_time <= now)
      hibernate_end_time_elapsed(now);
  }
  on_hibernate_state_change(prev);
}

void hibernate_begin_shutdown(void)
{
  hibernate_begin(HIBERNATE_STATE_EXITING, time(nullptr));
}

int we_are_hibernating(void)
{
  // INITIAL counts as hibernating too, so this is true until consider_hibernation has first
  // decided to go live.
  return st.hibernate_state != HIBERNATE_STATE_LIVE;
}

int we_are_fully_hibernating(void)
{
  return st.hibernate_state == HIBERNATE_STATE_DORMANT;
}

const char *hibernate_state_to_string(hibernate_state_t state)
{
  // Filled only for a value outside the enumeration. The next such call overwrites it, so the
  // result must not be kept or freed.
  static char buf[64];
  switch (state) {
    case HIBERNATE_STATE_EXITING: return "EXITING";
    case HIBERNATE_STATE_LOWBANDWIDTH: return "SOFT";
    case HIBERNATE_STATE_DORMANT: return "HARD";
    case HIBERNATE_STATE_INITIAL:
    case HIBERNATE_STATE_LIVE: return "AWAKE";
  }
  log_warn(LD_BUG, "unknown hibernate state %d", int(state));
  zub_snprintf(buf, sizeof(buf), "unknown [%d]", int(state));
  return buf;
}

int getinfo_helper_accounting(control_connection_t *, const char *question, char **answer,
                              const char **)
{
  const or_options_t *options = get_options();
  const uint64_t limit = options->AccountingMax;
  const uint64_t read = st.n_bytes_read_in_interval, written = st.n_bytes_written_in_interval;
  // Stops at 0, since usage can run past the quota before dormancy takes effect and the plain
  // difference would wrap.
  auto left = [&](uint64_t used) { return used < limit ? limit - used : 0; };
  *answer = nullptr;
  if (!strcmp(question, "accounting/enabled")) {
    *answer = zub_strdup(accounting_is_enabled(options) ? "1" : "0");
  } else if (!strcmp(question, "accounting/hibernating")) {
    *answer = zub_strdup(hibernate_state_to_string(st.hibernate_state));
    zub_strlower(*answer);
  } else if (!strcmp(question, "accounting/bytes")) {
    zub_asprintf(answer, "%" PRIu64 " %" PRIu64, read, written);
  } else if (!strcmp(question, "accounting/bytes-left")) {
    uint64_t read_left = left(read), write_left = left(written);
    // A direction that is not counted shows the full quota. With a quota of 100, 30 read and 50
    // written: ACCT_SUM gives 20 and 20, ACCT_IN 70 and 100, ACCT_OUT 100 and 50, and the default
    // rule 70 and 50.
    switch (options->AccountingRule) {
      case ACCT_SUM:
        read_left = write_left = left(sat_add(read, written));
        break;
      case ACCT_IN:
        write_left = limit;
        break;
      case ACCT_OUT:
        read_left = limit;
        break;
      default:
        break;
    }
    zub_asprintf(answer, "%" PRIu64 " %" PRIu64, read_left, write_left);
  } else if (!strcmp(question, "accounting/interval-start")) {
    *answer = zub_strdup(utc_time(st.interval_start_time).c_str());
  } else if (!strcmp(question, "accounting/interval-wake")) {
    *answer = zub_strdup(utc_time(st.interval_wakeup_time).c_str());
  } else if (!strcmp(question, "accounting/interval-end")) {
    *answer = zub_strdup(utc_time(st.interval_end_time).c_str());
  }
  // An unknown question also returns 0, with *answer left null; that null is how the caller can
  // tell.
  return 0;
}

void accounting_free_all(void)
{
  mainloop_event_free(wakeup_event);
  // Only the hibernation fields are reset. The counters and the period stay, so a later
  // configure_accounting continues from memory and does not read the state file again.
  st.hibernate_state = HIBERNATE_STATE_INITIAL;
  st.hibernate_end_time = 0;
  st.shutdown_time = 0;
}

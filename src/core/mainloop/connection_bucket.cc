/*
 * Meters connection traffic with token buckets and pauses a connection when a bucket that governs
 * it is empty. A transfer starts with connection_bucket_refill_single(), takes its size from the
 * read or write limit, and is charged by connection_buckets_decrement(). The
 * connection_consider_empty functions then stop a direction and arm one shared timer event, whose
 * callback restarts the blocked connections. The global buckets, their refill stamp, the
 * last-empty time and the scheduled flag are plain globals used without locks.
 * connection_bucket_init() comes first, since it fills the buckets and sets the timer delay.
 */
#include "core/mainloop/connection_bucket.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "feature/dircommon/directory.h"
#include "feature/hibernate/hibernate.h"
#include "feature/stats/rephist.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

token_bucket_rw_t global_bucket;
token_bucket_rw_t global_relayed_bucket;
uint32_t last_refilled_global_buckets_ts = 0;
// Starts far enough in the past that global_write_bucket_low() does not see a recent drain before
// one has happened, even with a clock reading 0.
time_t write_buckets_last_empty_at = -100;
// Zero means nothing has been recorded yet, so the first accounting call reports 0 seconds.
time_t last_recorded_accounting_at = 0;
// Nonzero from scheduling until the callback ends, so many connections pausing together share one
// timer.
int reenable_blocked_connections_is_scheduled = 0;

namespace {

// One relay-cell payload: the share unit of everything but links.
constexpr int64_t RELAY_PAYLOAD_SIZE = 498;
// What an unlimited read takes at once.
constexpr int64_t UNLIMITED_READ = 16384;
// A link counts as relayed traffic once no client has used it for this long.
constexpr time_t CLIENT_IDLE_TIME_FOR_PRIORITY = 30;

mainloop_event_t *reenable_blocked_connections_ev = nullptr;
struct timeval reenable_blocked_connections_delay;

// Guards each use of a link's own bucket here: a link still in its handshake is governed by the
// global buckets only.
bool is_open_or_conn(const connection_t *conn)
{
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
}

// One cell on the wire for links, one relay payload for the rest.
int64_t share_base(const connection_t *conn)
{
  if (conn->type == CONN_TYPE_OR)
    return CONST_TO_OR_CONN(conn)->wide_circ_ids ? 514 : 512;
  return RELAY_PAYLOAD_SIZE;
}

// A bucket can be overdrawn and hold a negative count; for the limits that means the same as
// empty.
int64_t nonneg(int32_t v) { return v < 0 ? 0 : v; }

void reenable_blocked_connection_init(const or_options_t *options)
{
  // A repeated init keeps the existing event and only resets the flag and the delay.
  if (!reenable_blocked_connections_ev)
    reenable_blocked_connections_ev = mainloop_event_new(reenable_blocked_connections_cb, nullptr);
  reenable_blocked_connections_is_scheduled = 0;
  const int msec = options->TokenBucketRefillInterval;
  // Splits milliseconds into a timeval: 1500 becomes 1 s and 500000 us, keeping tv_usec below one
  // million.
  reenable_blocked_connections_delay.tv_sec = msec / 1000;
  reenable_blocked_connections_delay.tv_usec = (msec % 1000) * 1000;
}

void reenable_blocked_connection_schedule(void)
{
  if (reenable_blocked_connections_is_scheduled)
    return;
  // Falls back to creating the event when init has not run, so that a paused connection still gets
  // woken.
  if (zub_bug_if(reenable_blocked_connections_ev == nullptr))
    reenable_blocked_connection_init(get_options());
  mainloop_event_schedule(reenable_blocked_connections_ev, &reenable_blocked_connections_delay);
  reenable_blocked_connections_is_scheduled = 1;
}

void set_bucket_rates(const or_options_t *options, bool init, uint32_t now_ts)
{
  const auto rate = uint32_t(options->BandwidthRate), burst = uint32_t(options->BandwidthBurst);
  // With no relayed rate configured, the relayed bucket copies both the general rate and burst,
  // and RelayBandwidthBurst is ignored.
  const bool own_relayed = options->RelayBandwidthRate != 0;
  const auto relayed_rate = own_relayed ? uint32_t(options->RelayBandwidthRate) : rate;
  const auto relayed_burst = own_relayed ? uint32_t(options->RelayBandwidthBurst) : burst;
  if (init) {
    token_bucket_rw_init(&global_bucket, rate, burst, now_ts);
    token_bucket_rw_init(&global_relayed_bucket, relayed_rate, relayed_burst, now_ts);
  } else {
    // Adjusting takes no stamp, which is why connection_bucket_adjust() can pass 0 for it.
    token_bucket_rw_adjust(&global_bucket, rate, burst);
    token_bucket_rw_adjust(&global_relayed_bucket, relayed_rate, relayed_burst);
  }
}

} // namespace

void connection_bucket_init(void)
{
  const or_options_t *options = get_options();
  const uint32_t now_ts = monotime_coarse_get_stamp();
  set_bucket_rates(options, true, now_ts);
  // Records the stamp used to fill the buckets, so a refill call within the same stamp leaves the
  // global pairs alone.
  last_refilled_global_buckets_ts = now_ts;
  reenable_blocked_connection_init(options);
}

void connection_bucket_adjust(const or_options_t *options)
{
  set_bucket_rates(options, false, 0);
}

void connection_bucket_refill_single(connection_t *conn, uint32_t now_ts)
{
  // Many connections may call with the same stamp, and only the first refills the shared pairs.
  // Testing for inequality rather than for a later stamp keeps this working when the 32-bit stamp
  // wraps.
  if (last_refilled_global_buckets_ts != now_ts) {
    token_bucket_rw_refill(&global_bucket, now_ts);
    token_bucket_rw_refill(&global_relayed_bucket, now_ts);
    last_refilled_global_buckets_ts = now_ts;
  }
  if (is_open_or_conn(conn))
    token_bucket_rw_refill(&TO_OR_CONN(conn)->bucket, now_ts);
}

int connection_is_rate_limited(const connection_t *conn)
{
  // Linked connections are exempt even when CountPrivateBandwidth is set, because this test comes
  // first.
  if (conn->linked)
    return 0;
  if (get_options()->CountPrivateBandwidth)
    return 1;
  // Peers without an IPv4 or IPv6 address, such as those on Unix sockets, are not limited unless
  // CountPrivateBandwidth is set.
  const sa_family_t family = zub_addr_family(&conn->addr);
  if (family != AF_INET && family != AF_INET6)
    return 0;
  return !zub_addr_is_internal(&conn->addr, 0);
}

int connection_counts_as_relayed_traffic(const connection_t *conn, time_t now)
{
  // The comparison is strict: a link last used by a client at 1000 is still client traffic at 1030
  // and becomes relayed at 1031.
  if (conn->type == CONN_TYPE_OR &&
      connection_hooks()->connection_or_client_used(CONST_TO_OR_CONN(conn)) +
              CLIENT_IDLE_TIME_FOR_PRIORITY <
          now)
    return 1;
  return conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER;
}

int64_t connection_bucket_get_share(int64_t base, int priority, int64_t global_bucket_val,
                                    int64_t conn_bucket)
{
  const int64_t num_bytes_high = (priority ? 32 : 16) * base;
  const int64_t num_bytes_low = (priority ? 4 : 2) * base;
  // With base 498 and no priority the range is 996 to 7968. A global value of 40000 gives 5000,
  // rounded down to 4980; 100000 gives 12450, capped at 7968.
  int64_t at_most = global_bucket_val / 8;
  at_most -= at_most % base;
  if (at_most > num_bytes_high)
    at_most = num_bytes_high;
  else if (at_most < num_bytes_low)
    at_most = num_bytes_low;
  // The lower bound may have raised the share above what is left: a global value of 600 rounds to
  // 0, is raised to 996 and ends here at 600.
  at_most = std::min(at_most, global_bucket_val);
  if (conn_bucket >= 0 && conn_bucket < at_most)
    return conn_bucket;
  return at_most;
}

int64_t connection_bucket_read_limit(connection_t *conn, time_t now)
{
  // -1 stands for "no bucket of its own" and must stay distinct from 0, an empty one. nonneg()
  // keeps an overdrawn bucket from being mistaken for it.
  int64_t conn_bucket = -1;
  if (is_open_or_conn(conn))
    conn_bucket = nonneg(token_bucket_rw_get_read(&TO_OR_CONN(conn)->bucket));
  // An open link that escapes the global limits still obeys its own bucket.
  if (!connection_is_rate_limited(conn))
    return conn_bucket != -1 ? conn_bucket : UNLIMITED_READ;
  int64_t global = nonneg(token_bucket_rw_get_read(&global_bucket));
  // Relayed traffic is bound by whichever of the two global buckets holds less.
  if (connection_counts_as_relayed_traffic(conn, now))
    global = std::min(global, nonneg(token_bucket_rw_get_read(&global_relayed_bucket)));
  return connection_bucket_get_share(share_base(conn), conn->type != CONN_TYPE_DIR, global,
                                     conn_bucket);
}

int64_t connection_bucket_write_limit(connection_t *conn, time_t now)
{
  if (!connection_is_rate_limited(conn))
    return int64_t(conn->outbuf_flushlen);
  // Starting from the bytes waiting to be flushed means the share cannot exceed them: with 300
  // pending and full buckets the limit is 300.
  int64_t conn_bucket = int64_t(conn->outbuf_flushlen);
  if (is_open_or_conn(conn))
    conn_bucket = std::min(conn_bucket, nonneg(token_bucket_rw_get_write(&TO_OR_CONN(conn)->bucket)));
  int64_t global = nonneg(token_bucket_rw_get_write(&global_bucket));
  if (connection_counts_as_relayed_traffic(conn, now))
    global = std::min(global, nonneg(token_bucket_rw_get_write(&global_relayed_bucket)));
  return connection_bucket_get_share(share_base(conn), conn->type != CONN_TYPE_DIR, global,
                                     conn_bucket);
}

void connection_buckets_decrement(connection_t *conn, time_t now, size_t num_read,
                                  size_t num_written)
{
  // An implausible count is reported and replaced by 1, each direction separately, so it cannot
  // distort the statistics or drain the buckets.
  if (num_written >= INT_MAX || num_read >= INT_MAX) {
    log_err(LD_BUG,
            "Value out of range. num_read=%lu, num_written=%lu, connection type=%s, state=%s",
            (unsigned long)num_read, (unsigned long)num_written, conn_type_to_string(conn->type),
            conn_state_to_string(conn->type, conn->state));
    zub_unreachable();
    if (num_written >= INT_MAX)
      num_written = 1;
    if (num_read >= INT_MAX)
      num_read = 1;
  }

  // Served directory bytes are noted before the rate-limit test, so they count for exempt
  // connections too.
  if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER) {
    if (num_read > 0)
      rep_hist_note_dir_bytes_read(num_read, now);
    if (num_written > 0)
      rep_hist_note_dir_bytes_written(num_written, now);
  }

  if (!connection_is_rate_limited(conn))
    return;

  if (conn->type == CONN_TYPE_OR)
    rep_hist_note_or_conn_bytes(conn->global_identifier, num_read, num_written, now);
  if (num_read > 0)
    rep_hist_note_bytes_read(num_read, now);
  if (num_written > 0)
    rep_hist_note_bytes_written(num_written, now);
  if (conn->type == CONN_TYPE_EXIT)
    rep_hist_note_exit_bytes(conn->port, num_written, num_read);
  stats_increment_bytes_read_and_written(num_read, num_written);
  if (accounting_is_enabled(get_options())) {
    int seconds = 0;
    // Elapsed time stays 0 on the first call and when the clock stands still or steps back. With
    // the last record at 100 and now at 107 it is 7.
    if (last_recorded_accounting_at && now > last_recorded_accounting_at)
      seconds = int(now - last_recorded_accounting_at);
    accounting_add_bytes(num_read, num_written, seconds);
    last_recorded_accounting_at = now;
  }

  // Relayed bytes are charged to both global buckets, and the result flags of the two are merged.
  int flags = 0;
  if (connection_counts_as_relayed_traffic(conn, now))
    flags |= token_bucket_rw_dec(&global_relayed_bucket, ssize_t(num_read), ssize_t(num_written));
  flags |= token_bucket_rw_dec(&global_bucket, ssize_t(num_read), ssize_t(num_written));
  // global_write_bucket_low() reads this time to hold back answers just after a drain. A link's
  // own bucket is charged afterwards and does not affect it.
  if (flags & 2)
    write_buckets_last_empty_at = now;
  if (is_open_or_conn(conn))
    token_bucket_rw_dec(&TO_OR_CONN(conn)->bucket, ssize_t(num_read), ssize_t(num_written));
}

void connection_read_bw_exhausted(connection_t *conn, bool)
{
  // The callback restarts only directions carrying this flag, so without it the connection would
  // stay stopped. Writing goes on unaffected.
  conn->read_blocked_on_bw = 1;
  connection_stop_reading(conn);
  reenable_blocked_connection_schedule();
}

void connection_write_bw_exhausted(connection_t *conn, bool)
{
  conn->write_blocked_on_bw = 1;
  connection_stop_writing(conn);
  reenable_blocked_connection_schedule();
}

void connection_consider_empty_read_buckets(connection_t *conn)
{
  if (!connection_is_rate_limited(conn))
    return;
  const char *reason;
  bool is_global = true;
  // The shared buckets are tested before the link's own, so the logged reason names the widest
  // limit that applies. Zero and overdrawn both count as empty.
  if (token_bucket_rw_get_read(&global_bucket) <= 0) {
    reason = "global read bucket exhausted. Pausing.";
  } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
             token_bucket_rw_get_read(&global_relayed_bucket) <= 0) {
    reason = "global relayed read bucket exhausted. Pausing.";
  } else if (is_open_or_conn(conn) && token_bucket_rw_get_read(&TO_OR_CONN(conn)->bucket) <= 0) {
    reason = "connection read bucket exhausted. Pausing.";
    is_global = false;
  } else {
    return;
  }
  log_debug(LD_NET, "%s", reason);
  connection_read_bw_exhausted(conn, is_global);
}

void connection_consider_empty_write_buckets(connection_t *conn)
{
  if (!connection_is_rate_limited(conn))
    return;
  const char *reason;
  bool is_global = true;
  // Same order as for reading, but on the write side, so a connection can be paused for writing
  // while it still reads.
  if (token_bucket_rw_get_write(&global_bucket) <= 0) {
    reason = "global write bucket exhausted. Pausing.";
  } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
             token_bucket_rw_get_write(&global_relayed_bucket) <= 0) {
    reason = "global relayed write bucket exhausted. Pausing.";
  } else if (is_open_or_conn(conn) && token_bucket_rw_get_write(&TO_OR_CONN(conn)->bucket) <= 0) {
    reason = "connection write bucket exhausted. Pausing.";
    is_global = false;
  } else {
    return;
  }
  log_debug(LD_NET, "%s", reason);
  connection_write_bw_exhausted(conn, is_global);
}

// Restarts blocked connections without looking at the buckets; one whose bucket is still empty
// gets paused again by the next consider-empty call.
void reenable_blocked_connections_cb(mainloop_event_t *, void *)
{
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->read_blocked_on_bw) {
      connection_start_reading(conn);
      conn->read_blocked_on_bw = 0;
    }
    if (conn->write_blocked_on_bw) {
      connection_start_writing(conn);
      conn->write_blocked_on_bw = 0;
    }
  } SMARTLIST_FOREACH_END(conn);
  // Cleared last, so the next exhaustion can schedule a new event.
  reenable_blocked_connections_is_scheduled = 0;
}

int global_write_bucket_low(connection_t *conn, size_t attempt, int priority)
{
  const or_options_t *options = get_options();
  if (options->AuthoritativeDir && priority > 1)
    return 0;
  if (!connection_is_rate_limited(conn))
    return 0;
  // Takes the smaller of both global buckets, whether or not this connection counts as relayed.
  const int64_t smaller_bucket = std::min(nonneg(token_bucket_rw_get_write(&global_bucket)),
                                          nonneg(token_bucket_rw_get_write(&global_relayed_bucket)));
  // The clamp keeps 2 * want below from overflowing for a huge attempt.
  const auto want = int64_t(std::min<size_t>(attempt, INT64_MAX / 4));
  if (want > smaller_bucket)
    return 1;
  // A drain at 500 makes answers wait at 500 and 501; at 502 this test lets them pass.
  if (approx_time() - write_buckets_last_empty_at <= 1)
    return 1;
  if (priority == 1) {
    const int64_t rate = int64_t(options->RelayBandwidthRate ? options->RelayBandwidthRate
                                                             : options->BandwidthRate);
    // Old-style requests need more headroom. With 1000 in the bucket and a rate of 400, 1800 is
    // compared with twice the size: 900 bytes may go, 950 must wait.
    if (smaller_bucket + 2 * rate < 2 * want)
      return 1;
  }
  return 0;
}

void connection_bucket_free_all(void)
{
  // The buckets and their refill stamp are left as they are; connection_bucket_init() sets them
  // anew.
  mainloop_event_free(reenable_blocked_connections_ev);
  reenable_blocked_connections_is_scheduled = 0;
  reenable_blocked_connections_delay = {};
  last_recorded_accounting_at = 0;
}

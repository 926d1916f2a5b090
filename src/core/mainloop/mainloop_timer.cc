#include "core/mainloop/mainloop_timer.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop_timer_internal.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/channelpadding.h"
#include "core/or/circuituse.h"
#include "core/or/connection_or.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/directory.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/routermode.h"
#include "lib/buf/buffers.h"
#include "lib/log/protocol_warning.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

periodic_timer_t *second_timer = nullptr;
time_t current_second = 0;
monotime_t current_second_last_changed;
mainloop_timer_hooks_t hooks;

// Steps below this many seconds backwards are ordinary clock adjustments.
constexpr int64_t NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE = 100;
// Forward steps this large are reported whatever the monotonic clock says.
constexpr int64_t NUM_IDLE_SECONDS_BEFORE_ABSENT = 3600;

// More than this many received bytes of a wedged descriptor fetch are worth
// parsing.
constexpr size_t WEDGED_DESC_MIN_BYTES = 1023;


void second_elapsed_callback(periodic_timer_t *timer, void *arg)
{
  (void)timer;
  (void)arg;
  const time_t now = time(nullptr);
  update_current_time(now);
  const or_options_t *options = get_options();
  hooks.control_per_second_events();
  consider_hibernation(now);
  hooks.circuit_upgrade_circuits_from_guard_wait();
  if (options->UseBridges && !net_is_disabled())
    hooks.fetch_bridge_descriptors(options, now);
  if (accounting_is_enabled(options))
    accounting_run_housekeeping(now);
  hooks.circuit_expire_building();
  hooks.circuit_expire_waiting_for_better_guard();
  hooks.connection_ap_expire_beginning();
  connection_expire_held_open();
  if (!hooks.router_have_minimum_dir_info() || net_is_disabled())
    hooks.circuit_expire_old_circs_as_needed(now);
  else
    hooks.circuit_build_needed_circs(now);
  hooks.channel_update_bad_for_new_circs(nullptr, 0);
  // Housekeeping may close connections: the length is read at every step.
  smartlist_t *conns = get_connection_array();
  for (int i = 0; i < smartlist_len(conns); ++i)
    run_connection_housekeeping(i, now);
}

// A directory transfer that has not moved for the stall limit.
void housekeep_dir_conn(connection_t *conn, time_t now)
{
  const time_t limit = get_options()->TestingDirConnectionMaxStall;
  const time_t last = conn->purpose == DIR_PURPOSE_SERVER ? conn->timestamp_last_write_allowed
                                                          : conn->timestamp_last_read_allowed;
  if (last + limit >= now)
    return;
  log_info(LD_DIR, "Expiring wedged directory conn (fd %d, purpose %d)", conn->s,
           conn->purpose);
  if (conn->purpose == DIR_PURPOSE_FETCH_SERVERDESC &&
      connection_get_inbuf_len(conn) > WEDGED_DESC_MIN_BYTES) {
    log_info(LD_DIR, "Trying to extract information from wedged server desc download.");
    hooks.dir_reached_eof(TO_DIR_CONN(conn));
  } else {
    connection_mark_for_close(conn);
  }
}

void housekeep_or_conn(connection_t *conn, time_t now)
{
  const or_options_t *options = get_options();
  or_connection_t *or_conn = TO_OR_CONN(conn);
  zub_require(conn->outbuf);
  if (!or_conn->chan) {
    // Until the link protocol gives accepted links their channels, such a
    // link never opens: it goes like any link that failed to.
    if (now >= conn->timestamp_last_write_allowed + options->KeepalivePeriod) {
      log_info(LD_OR, "Expiring non-open OR connection to fd %d (%s:%d).", conn->s,
               conn->address, conn->port);
      hooks.close_or_normally(or_conn, 0);
    }
    return;
  }
  channel_t *chan = channel_tls_to_base(or_conn->chan);
  const bool have_circuits = hooks.channel_num_circuits(chan) > 0;
  if (have_circuits)
    chan->timestamp_last_had_circuits = now;

  if (!have_circuits && hooks.channel_is_bad_for_new_circs(chan)) {
    log_info(LD_OR, "Expiring non-used OR connection to fd %d (%s:%d) [Too old].", conn->s,
             conn->address, conn->port);
    if (conn->state == OR_CONN_STATE_CONNECTING)
      hooks.or_connect_failed(or_conn, END_OR_CONN_REASON_TIMEOUT,
                                   "Zub gave up on the connection");
    hooks.close_or_normally(or_conn, 1);
    return;
  }
  const time_t keepalive_at = conn->timestamp_last_write_allowed + options->KeepalivePeriod;
  if (conn->state != OR_CONN_STATE_OPEN) {
    if (now >= keepalive_at) {
      log_info(LD_OR, "Expiring non-open OR connection to fd %d (%s:%d).", conn->s,
               conn->address, conn->port);
      hooks.close_or_normally(or_conn, 0);
    }
    return;
  }
  if (hooks.we_are_hibernating() && !have_circuits && !connection_get_outbuf_len(conn)) {
    log_info(LD_OR,
             "Expiring non-used OR connection to fd %d (%s:%d) [Hibernating or exiting].",
             conn->s, conn->address, conn->port);
    hooks.close_or_normally(or_conn, 1);
    return;
  }
  if (!have_circuits && now - or_conn->idle_timeout >= chan->timestamp_last_had_circuits) {
    log_info(LD_OR,
             "Expiring non-used OR connection %lu to fd %d (%s:%d) [no circuits for %d; "
             "timeout %d; %scanonical].",
             (unsigned long)chan->global_identifier, conn->s, conn->address, conn->port,
             int(now - chan->timestamp_last_had_circuits), int(or_conn->idle_timeout),
             or_conn->is_canonical ? "" : "non");
    hooks.close_or_normally(or_conn, 0);
    return;
  }
  const time_t stuck_before = now - time_t(options->KeepalivePeriod) * 10;
  if (or_conn->timestamp_lastempty <= stuck_before &&
      conn->timestamp_last_write_allowed <= stuck_before) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Expiring stuck OR connection to fd %d (%s:%d). (%d bytes to flush; %d seconds "
           "since last write)",
           conn->s, conn->address, conn->port, int(connection_get_outbuf_len(conn)),
           int(now - conn->timestamp_last_write_allowed));
    hooks.close_or_normally(or_conn, 0);
    return;
  }
  if (now >= keepalive_at && !connection_get_outbuf_len(conn)) {
    log_debug(LD_OR, "Sending keepalive to (%s:%d)", conn->address, conn->port);
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    hooks.write_cell(&cell, or_conn);
    return;
  }
  hooks.decide_to_pad_channel(chan);
}

}  // namespace

mainloop_timer_hooks_t *mainloop_timer_hooks(void)
{
  return &hooks;
}

void mainloop_timer_hooks_reset(void)
{
  hooks = mainloop_timer_hooks_t{};
}

void run_connection_housekeeping(int i, time_t now)
{
  connection_t *conn = static_cast<connection_t *>(smartlist_get(get_connection_array(), i));
  if (conn->type == CONN_TYPE_OR && conn->outbuf && !connection_get_outbuf_len(conn))
    TO_OR_CONN(conn)->timestamp_lastempty = now;
  if (conn->marked_for_close)
    return;
  if (conn->type == CONN_TYPE_DIR)
    housekeep_dir_conn(conn, now);
  else if (conn->type == CONN_TYPE_OR)
    housekeep_or_conn(conn, now);
}

void second_elapsed_callback_for_test(void)
{
  second_elapsed_callback(second_timer, nullptr);
}

time_t get_current_second_for_test(void)
{
  return current_second;
}

void update_current_time(time_t now)
{
  if (now == current_second)
    return;
  const monotime_t last_changed = current_second_last_changed;
  monotime_coarse_get(&current_second_last_changed);

  if (current_second != 0) {
    const int64_t step = (int64_t)now - (int64_t)current_second;
    if (step < -NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE) {
      hooks.circuit_note_clock_jumped(step, false);
    } else if (step >= NUM_JUMPED_SECONDS_BEFORE_NETSTATUS_UPDATE) {
      const int64_t mono_secs =
          monotime_diff_msec(&last_changed, &current_second_last_changed) / 1000;
      const int64_t discrepancy = llabs(mono_secs - step);
      if (step >= NUM_IDLE_SECONDS_BEFORE_ABSENT || discrepancy > 2)
        hooks.circuit_note_clock_jumped(step, discrepancy < 3);
    } else if (step > 0) {
      note_uptime_seconds((long)step);
    }
  }
  update_approx_time(now);
  current_second = now;
}

void reschedule_per_second_timer(void)
{
  if (!second_timer) {
    const struct timeval one_second = {1, 0};
    second_timer = periodic_timer_new(zub_libevent_get_base(), &one_second,
                                      second_elapsed_callback, nullptr);
    zub_require(second_timer);
  }
  // While dormant the wake-up event of hibernation stands in for the timer.
  if (net_is_completely_disabled() && !control_any_per_second_event_enabled()) {
    periodic_timer_disable(second_timer);
  } else {
    const struct timeval one_second = {1, 0};
    periodic_timer_launch(second_timer, &one_second);
  }
}

void mainloop_timer_free_all(void)
{
  periodic_timer_free(second_timer);
  current_second = 0;
  monotime_zero(&current_second_last_changed);
}

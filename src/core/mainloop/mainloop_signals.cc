#include "core/mainloop/mainloop_signals.h"
#include "core/mainloop/mainloop_signals_internal.h"

#include <event2/event.h>

#include <csignal>
#include <ctime>

#include "app/config/config.h"
#include "core/or/port_cfg_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_timer.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/routermode.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/process/waitpid.h"
#include "feature/stats/rephist.h"

namespace {

mainloop_signals_hooks_t hooks;
unsigned newnym_epoch = 0;
time_t time_of_last_signewnym = 0;
int signewnym_is_pending = 0;
struct event *deferred_newnym_event = nullptr;

time_t real_now(void) { return time(nullptr); }

int real_have_client_port(void)
{
  smartlist_t *ports = hooks.get_configured_ports();
  SMARTLIST_FOREACH_BEGIN (ports, const port_cfg_t *, p) {
    switch (p->type) {
      case CONN_TYPE_AP_LISTENER:
      case CONN_TYPE_AP_TRANS_LISTENER:
      case CONN_TYPE_AP_NATD_LISTENER:
      case CONN_TYPE_AP_DNS_LISTENER:
      case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
        return 1;
      default:
        break;
    }
  } SMARTLIST_FOREACH_END(p);
  return 0;
}

void deferred_newnym_cb(evutil_socket_t, short, void *) { signewnym_deferred_run(); }

void real_schedule_deferred(int delay)
{
  if (!deferred_newnym_event)
    deferred_newnym_event = evtimer_new(zub_libevent_get_base(), deferred_newnym_cb, nullptr);
  const struct timeval tv = {delay, 0};
  event_add(deferred_newnym_event, &tv);
}

// Re-reads the configuration (or re-applies the current one when a
// controller said not to). 0, or -1 when the process cannot go on.
int do_hup(void)
{
  log_notice(LD_GENERAL, "Received reload signal (hup). Reloading config and resetting internal state.");
  if (accounting_is_enabled(get_options()) && hooks.or_state_loaded())
    accounting_record_bandwidth_usage(time(nullptr), hooks.get_or_state());
  if (get_options()->ReloadZubrcOnSIGHUP) {
    const int r = hooks.options_init_from_zubrc(0, nullptr);
    if (r < 0) {
      log_err(LD_CONFIG, "Reading config failed--see warnings above. For usage, try -h.");
      return -1;
    }
    if (r > 0) {
      log_warn(LD_BUG, "Reloading the configuration handled an informational switch.");
      return -1;
    }
    if (get_options()->TruncateLogFile)
      truncate_logs();
  } else {
    log_notice(LD_GENERAL, "Not reloading config file: the controller told us not to.");
    char *msg = nullptr;
    if (hooks.set_options(get_options_mutable(), &msg) < 0) {
      log_warn(LD_GENERAL, "Unable to re-set previous options: %s", msg ? msg : "Unknown error");
      zub_free(msg);
    }
  }
  const or_options_t *options = get_options();
  if (authdir_mode(options) && hooks.dirserv_load_fingerprint_file() < 0)
    log_info(LD_GENERAL, "Error reloading fingerprints. Continuing with old list.");
  if (server_mode(options)) {
    // A key file changed by hand is taken up now; the keys in use stay when
    // the new ones cannot be loaded.
    const time_t now = time(nullptr);
    const int new_signing_key = hooks.load_ed_keys(options, now);
    if (new_signing_key < 0 || hooks.generate_ed_link_cert(options, now, new_signing_key > 0) < 0)
      log_warn(LD_OR, "Problem reloading Ed25519 keys; still using old keys.");
    hooks.cpuworkers_rotate_keyinfo();
  }
  return 0;
}

// The connection and bandwidth part of the statistics dump, as verbose as
// the logs take but never at debug.
void dumpstats(int severity)
{
  const time_t now = time(nullptr);
  log_fn(severity, LD_GENERAL, "Dumping stats:");
  int i = 0;
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    log_fn(severity, LD_GENERAL,
           "Conn %d (socket %d) type %d (%s), state %d (%s), created %d secs ago", i,
           conn->s, conn->type, conn_type_to_string(conn->type), conn->state,
           conn_state_to_string(conn->type, conn->state), (int)(now - conn->timestamp_created));
    if (!connection_is_listener(conn)) {
      log_fn(severity, LD_GENERAL, "Conn %d is to %s:%d.", i,
             safe_str_client(conn->address ? conn->address : ""), conn->port);
      log_fn(severity, LD_GENERAL,
             "Conn %d: %d bytes waiting on inbuf (len %d, last read %d secs ago)", i,
             (int)connection_get_inbuf_len(conn), (int)(conn->inbuf ? buf_allocation(conn->inbuf) : 0),
             (int)(now - conn->timestamp_last_read_allowed));
      log_fn(severity, LD_GENERAL,
             "Conn %d: %d bytes waiting on outbuf (len %d, last written %d secs ago)", i,
             (int)connection_get_outbuf_len(conn), (int)(conn->outbuf ? buf_allocation(conn->outbuf) : 0),
             (int)(now - conn->timestamp_last_write_allowed));
    }
    hooks.circuit_dump_by_conn(conn, severity);
    ++i;
  } SMARTLIST_FOREACH_END(conn);
  const long elapsed = get_uptime();
  if (elapsed > 0) {
    const uint64_t r = get_bytes_read(), w = get_bytes_written();
    log_fn(severity, LD_NET, "Average bandwidth: %lu/%d = %d bytes/sec reading", (unsigned long)r,
           (int)elapsed, (int)(r / (uint64_t)elapsed));
    log_fn(severity, LD_NET, "Average bandwidth: %lu/%d = %d bytes/sec writing", (unsigned long)w,
           (int)elapsed, (int)(w / (uint64_t)elapsed));
  }
  hooks.channel_dumpstats(severity);
  log_fn(severity, LD_GENERAL, "--------------- Dumping memory information:");
  log_fn(severity, LD_GENERAL, "In rephist: %lu used by %d Zubs.",
         (unsigned long)rephist_total_alloc, (int)rephist_total_num);
  hooks.dump_cell_pool_usage(severity);
  rep_hist_dump_stats(now, severity);
  hooks.rend_service_dump_stats(severity);
}

}  // namespace

namespace {

struct signal_row_t {
  int signal_value;
  int try_to_register;
  struct event *signal_event;
};

signal_row_t signal_handlers[] = {
    {SIGINT, 1, nullptr},
    {SIGTERM, 1, nullptr},
    {SIGPIPE, 1, nullptr},
    {SIGUSR1, 1, nullptr},
    {SIGUSR2, 1, nullptr},
    {SIGHUP, 1, nullptr},
    {SIGXFSZ, 1, nullptr},
    {SIGCHLD, 1, nullptr},
    {SIGNEWNYM, 0, nullptr},
    {SIGCLEARDNSCACHE, 0, nullptr},
    {SIGHEARTBEAT, 0, nullptr},
    {-1, -1, nullptr},
};

void process_signal(int sig)
{
  switch (sig) {
    case SIGTERM:
      log_notice(LD_GENERAL, "Catching signal TERM, exiting cleanly.");
      zub_shutdown_event_loop_and_exit(0);
      break;
    case SIGINT:
      // A relay lets its circuits drain first.
      if (server_mode(get_options())) {
        hibernate_begin_shutdown();
      } else {
        log_notice(LD_GENERAL, "Interrupt: exiting cleanly.");
        zub_shutdown_event_loop_and_exit(0);
      }
      break;
    case SIGPIPE:
      log_debug(LD_GENERAL, "Caught SIGPIPE. Ignoring.");
      break;
    case SIGUSR1: {
      int severity = get_min_log_level();
      if (severity > LOG_INFO)
        severity = LOG_INFO;
      dumpstats(severity);
      control_event_signal(sig);
      break;
    }
    case SIGUSR2:
      switch_logs_debug();
      log_debug(LD_GENERAL, "Caught USR2, going to loglevel debug. Send HUP to change back.");
      control_event_signal(sig);
      break;
    case SIGHUP:
      if (do_hup() < 0) {
        log_warn(LD_CONFIG, "Restart failed (config error?). Exiting.");
        zub_shutdown_event_loop_and_exit(1);
      } else {
        control_event_signal(sig);
      }
      break;
    case SIGCHLD:
      notify_pending_waitpid_callbacks();
      break;
    case SIGNEWNYM:
      signewnym_request(newnym_now());
      break;
    case SIGCLEARDNSCACHE:
      hooks.addressmap_clear_transient();
      control_event_signal(sig);
      break;
    case SIGHEARTBEAT:
      hooks.log_heartbeat(time(nullptr));
      control_event_signal(sig);
      break;
    default:
      // The other rows act once their subsystems exist.
      break;
  }
}

void signal_callback(evutil_socket_t fd, short events, void *arg)
{
  (void)fd;
  (void)events;
  const auto *row = static_cast<const signal_row_t *>(arg);
  update_current_time(time(nullptr));
  process_signal(row->signal_value);
}

}  // namespace

mainloop_signals_hooks_t *mainloop_signals_hooks(void)
{
  return &hooks;
}

void mainloop_signals_hooks_reset(void)
{
  hooks = mainloop_signals_hooks_t{};
}

time_t (*newnym_now)(void) = real_now;
int (*newnym_have_client_port)(void) = real_have_client_port;
void (*newnym_schedule_deferred)(int delay) = real_schedule_deferred;

void signewnym_impl(time_t now)
{
  if (!newnym_have_client_port()) {
    log_info(LD_CONTROL, "Ignoring SIGNAL NEWNYM because client functionality is disabled.");
    // A deferred request must not stay pending, or every later one would
    // only be announced and never performed.
    signewnym_is_pending = 0;
    return;
  }
  // The epoch keeps the streams of the identities apart.
  hooks.circuit_mark_all_dirty_circs_as_unusable();
  hooks.hs_client_purge_state();
  ++newnym_epoch;
  time_of_last_signewnym = now;
  signewnym_is_pending = 0;
  control_event_signal(SIGNEWNYM);
}

unsigned get_signewnym_epoch(void) { return newnym_epoch; }

void signewnym_request(time_t now)
{
  if (time_of_last_signewnym + 9 < now) {
    signewnym_impl(now);
    return;
  }
  int delay = (int)(time_of_last_signewnym + 10 - now);
  // A clock set back must not stretch the wait past the ten seconds.
  if (delay > 10)
    delay = 10;
  if (!signewnym_is_pending) {
    signewnym_is_pending = 1;
    newnym_schedule_deferred(delay);
  }
  log_notice(LD_CONTROL, "Rate limiting NEWNYM request: delaying by %d second(s)", delay);
}

void signewnym_deferred_run(void)
{
  log_info(LD_CONTROL, "Honoring delayed NEWNYM request");
  signewnym_impl(newnym_now());
}

int signewnym_pending(void) { return signewnym_is_pending; }

void signewnym_free_all(void)
{
  newnym_epoch = 0;
  time_of_last_signewnym = 0;
  signewnym_is_pending = 0;
  zub_event_free(deferred_newnym_event);
}

void handle_signals(void)
{
  struct event_base *base = zub_libevent_get_base();
  const int disable = get_options()->DisableSignalHandlers;
  for (signal_row_t *row = signal_handlers; row->signal_value >= 0; ++row) {
    if (row->signal_event)
      continue;
    if (disable || !row->try_to_register) {
      // Never added: only activate_signal can fire it.
      row->signal_event = event_new(base, -1, EV_SIGNAL, signal_callback, row);
    } else {
      row->signal_event =
          event_new(base, row->signal_value, EV_SIGNAL | EV_PERSIST, signal_callback, row);
      if (event_add(row->signal_event, nullptr))
        log_warn(LD_BUG, "Error from libevent when adding event for signal %d",
                 row->signal_value);
    }
  }
}

void activate_signal(int signal_num)
{
  for (signal_row_t *row = signal_handlers; row->signal_value >= 0; ++row) {
    if (row->signal_value == signal_num) {
      if (row->signal_event)
        event_active(row->signal_event, EV_SIGNAL, 1);
      return;
    }
  }
}

void signals_free_all(void)
{
  for (signal_row_t *row = signal_handlers; row->signal_value >= 0; ++row)
    zub_event_free(row->signal_event);
  signewnym_free_all();
}

/*
 * Takes a configured process through its last start-up steps, runs the event loop, and hands back
 * an exit code. do_main_loop clears the exit flags, sets up the events, then brings up DNS, keys
 * and cached directory data through the hook table before it enters libevent. An exit request only
 * records its code and a flag in file-level state and arms an abort timer; the loop reads that
 * flag after each return from libevent. Reports about directories, addresses and circuits update
 * plain globals in the same way, without locking, and later decisions are based on them.
 */
#include "core/mainloop/main.h"

#include <event2/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/main_internal.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "core/mainloop/mainloop.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timers.h"
#include "lib/fs/lockfile.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Uptime, in seconds, after which a changed address warrants a new bandwidth
// self-test.
constexpr long UPTIME_CUTOFF_FOR_NEW_BANDWIDTH_TEST = 21600;

int main_loop_should_exit = 0;
int main_loop_exit_value = 0;
int main_loop_started = 0;
// Created by the first exit request that finds an event base, and freed in mainloop_free_all().
struct event *shutdown_did_not_work_event = nullptr;
int shutdown_safety_delay = 10;
// Non-null exactly while this process holds the lock, so the pointer doubles as the "held" flag.
zub_lockfile_t *lockfile = nullptr;

// A current belief, not a history: it drops back to 0 when circuits may have stopped completing.
int can_complete_circuits = 0;
// Starts again from 0 when a relay's address changes or every directory is unreachable, so it can
// be much less than the age of the process.
long stats_n_seconds_working = 0;
int called_loop_once = 0;
uint64_t stats_n_main_loop_successes = 0;
uint64_t stats_n_main_loop_errors = 0;
uint64_t stats_n_main_loop_idle = 0;
// Guards initialize_periodic_events(), which refuses a second call until
// periodic_events_free_all() has run.
int periodic_events_set_up = 0;
mainloop_event_t *directory_all_unreachable_ev = nullptr;

main_hooks_t hooks;

// Streams waiting for a circuit will not get one while every directory is
// out of reach; streams in other states carry on.
void directory_all_unreachable_cb(mainloop_event_t *event, void *arg)
{
  (void)event;
  (void)arg;
  // Each pass looks up a waiting stream afresh instead of walking a list that marking may change.
  // The loop ends only because a marked stream no longer matches this lookup; a replacement for
  // the marking hook has to keep that true.
  while (connection_t *conn = connection_get_by_type_state(CONN_TYPE_AP,
                                                           AP_CONN_STATE_CIRCUIT_WAIT)) {
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    log_notice(LD_NET, "Is your network connection down? Failing connection to '%s:%d'.",
               safe_str_client(entry_conn->socks_request->address),
               entry_conn->socks_request->port);
    connection_hooks()->connection_mark_unattached_ap_(
        entry_conn, END_STREAM_REASON_NET_UNREACHABLE, __LINE__, __FILE__);
  }
  control_event_general_error("DIR_ALL_UNREACHABLE");
}

void lock_retry_sleep(int seconds)
{
  sleep(unsigned(seconds));
}

// Still here ten seconds after an exit was asked for: something wedged the
// shutdown, so stop hard rather than hang.
void shutdown_did_not_work_callback(evutil_socket_t fd, short event, void *arg)
{
  (void)fd;
  (void)event;
  (void)arg;
  zub_require_unreached();
}

// The event loop proper; returns when an exit is requested or it failed.
int run_main_loop_until_done(void)
{
  int loop_result = 1;
  do {
    // Cleared so that a value found after a failed call comes from that call and not from earlier
    // work.
    errno = 0;
    const or_options_t *options = get_options();
    // With statistics on, libevent is asked for a single turn at a time, so that the counters
    // below count turns. With them off, one call may cover many turns. The options are read again
    // on each pass, so a change takes effect at the next one.
    called_loop_once = options->MainloopStats ? 1 : 0;
    update_approx_time(time(nullptr));
    loop_result = zub_libevent_run_event_loop(zub_libevent_get_base(), called_loop_once);
    if (get_options()->MainloopStats) {
      if (loop_result == 0)
        ++stats_n_main_loop_successes;
      else if (loop_result == -1)
        ++stats_n_main_loop_errors;
      else if (loop_result == 1)
        ++stats_n_main_loop_idle;
    }
    if (loop_result < 0) {
      // Copied at once, because logging may overwrite errno before it is reported.
      const int e = errno;
      if (e != EINTR && e != EINPROGRESS) {
        log_err(LD_NET, "libevent call with %s failed: %s [%d]", zub_libevent_get_method(),
                strerror(e), e);
        // An exit already asked for keeps its own code even when libevent fails on the way out;
        // without a request the failure is reported as -1.
        if (main_loop_should_exit)
          return main_loop_exit_value;
        return -1;
      }
      if (e == EINPROGRESS)
        zub_unreachable_once();
      log_debug(LD_NET, "libevent call interrupted.");
    }
    // The normal way out. An interrupted call falls through to here too, so a signal that
    // requested an exit is noticed before the loop is entered again.
    if (main_loop_should_exit)
      return main_loop_exit_value;
  } while (loop_result == 0 || loop_result == 1 || loop_result < 0);
  return main_loop_exit_value;
}

}  // namespace

// Takes effect only for a request made afterwards, since the delay is read when the timer is
// armed.
void set_shutdown_safety_delay_for_test(int seconds)
{
  shutdown_safety_delay = seconds;
}

int get_main_loop_exit_value_for_test(void)
{
  return main_loop_exit_value;
}

// Does not stop anything itself: it records the request, and run_main_loop_until_done() acts on it
// once libevent returns. Code after the call therefore still runs, and callers must return
// normally.
void zub_shutdown_event_loop_and_exit(int exitcode)
{
  // A second request changes neither the code nor the timer. After requests with 1 and then 0, the
  // process still exits with 1.
  if (main_loop_should_exit)
    return;
  main_loop_exit_value = exitcode;
  main_loop_should_exit = 1;

  // Without an event base there is no loop to stop and no timer to arm, so only the flag and the
  // code are kept.
  struct event_base *base = zub_libevent_get_base();
  if (base) {
    if (!shutdown_did_not_work_event)
      shutdown_did_not_work_event =
          event_new(base, -1, 0, shutdown_did_not_work_callback, nullptr);
    const struct timeval delay = {shutdown_safety_delay, 0};
    event_add(shutdown_did_not_work_event, &delay);
    zub_libevent_exit_loop_after_callback(base);
  }
}

int zub_event_loop_shutdown_is_pending(void)
{
  return main_loop_should_exit;
}

int main_loop_has_started(void)
{
  return main_loop_started;
}

// Calling it again while the lock is held changes nothing and returns 0. Otherwise it returns -1
// on failure, and lockfile stays null so that a later call can try again.
int try_locking(const or_options_t *options, int err_if_locked)
{
  if (lockfile)
    return 0;
  char *fname = options_get_datadir_fname(options, "lock");
  int already_locked = 0;
  zub_lockfile_t *lf = zub_lockfile_lock(fname, 0, &already_locked);
  // Waiting helps only when another process holds the lock. A failure for another reason, or a
  // caller that passed err_if_locked as 0, goes straight to the -1 below.
  if (!lf && err_if_locked && already_locked) {
    log_warn(LD_GENERAL, "It looks like another Zub process is running "
                         "with the same data directory.  Waiting 5 seconds to see "
                         "if it goes away.");
    hooks.lock_retry_sleep.get_or(lock_retry_sleep)(5);
    already_locked = 0;
    lf = zub_lockfile_lock(fname, 0, &already_locked);
    if (!lf)
      log_err(LD_GENERAL, "No, it's still there.  Exiting.");
  }
  // Freed only here because the second attempt needs the same path.
  zub_free(fname);
  if (!lf)
    return -1;
  lockfile = lf;
  return 0;
}

int have_lockfile(void)
{
  return lockfile ? 1 : 0;
}

void release_lockfile(void)
{
  if (lockfile) {
    zub_lockfile_unlock(lockfile);
    lockfile = nullptr;
  }
}

int have_completed_a_circuit(void)
{
  return can_complete_circuits;
}

void note_that_we_completed_a_circuit(void)
{
  can_complete_circuits = 1;
}

void note_that_we_maybe_cant_complete_circuits(void)
{
  can_complete_circuits = 0;
}

long get_uptime(void)
{
  return stats_n_seconds_working;
}

void reset_uptime(void)
{
  stats_n_seconds_working = 0;
}

void note_uptime_seconds(long seconds)
{
  stats_n_seconds_working += seconds;
}

void reset_main_loop_counters(void)
{
  stats_n_main_loop_successes = 0;
  stats_n_main_loop_errors = 0;
  stats_n_main_loop_idle = 0;
}

uint64_t get_main_loop_success_count(void)
{
  return stats_n_main_loop_successes;
}

uint64_t get_main_loop_error_count(void)
{
  return stats_n_main_loop_errors;
}

uint64_t get_main_loop_idle_count(void)
{
  return stats_n_main_loop_idle;
}

main_hooks_t *main_hooks(void)
{
  return &hooks;
}

void main_hooks_reset(void)
{
  hooks = main_hooks_t{};
}

// Guards are updated first, so circuits they rule out are marked before anything else is decided.
// Too little information ends the call after asking for more descriptors; the extra-info downloads
// and reachability checks come only once there is enough to build circuits.
void directory_info_has_arrived(time_t now, int from_cache, int suppress_logs)
{
  const or_options_t *options = get_options();
  if (hooks.guards_update())
    hooks.mark_circuits_unusable();

  if (!hooks.have_minimum_dir_info()) {
    // The shortage is expected for cached data or an idle client, so it goes out at info level;
    // otherwise the operator sees a notice.
    const int quiet =
        suppress_logs || from_cache || hooks.too_idle_to_fetch(options, now);
    log_fn(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR,
           "I learned some more directory information, but not enough to build a "
           "circuit: %s",
           hooks.dir_info_status());
    hooks.update_descriptor_downloads(now);
    return;
  }
  // With enough information in hand, only a process that fetches from the authorities keeps asking
  // for descriptors here.
  if (hooks.fetches_from_authorities(options))
    hooks.update_descriptor_downloads(now);
  if (options->DownloadExtraInfo)
    hooks.update_extrainfo_downloads(now);

  // Cached information says nothing about whether we are reachable now.
  if (server_mode(options) && !from_cache && !options->DisableNetwork &&
      (have_completed_a_circuit() || !hooks.any_predicted_circuits(now)))
    hooks.reachability_checks(1, 1);
}

void directory_all_unreachable(time_t now)
{
  (void)now;
  // Time without any reachable directory does not count as uptime, so a relay must build it up
  // again before an address change triggers a bandwidth test.
  reset_uptime();
  // The event is made once and reused. Streams are failed from the event's own callback and not
  // here, so the caller does not see them change under it.
  if (!directory_all_unreachable_ev)
    directory_all_unreachable_ev = mainloop_event_new(directory_all_unreachable_cb, nullptr);
  mainloop_event_activate(directory_all_unreachable_ev);
}

// on_client_conn tells that the change was noticed on a client connection; a relay then leaves its
// uptime and reachability alone and at most marks its descriptor dirty. The DNS checks are
// relaunched in both cases, and that call tests for relay mode itself.
void ip_address_changed(int on_client_conn)
{
  const or_options_t *options = get_options();
  if (server_mode(options) && !on_client_conn) {
    // A long-running relay whose outside address moved tests its bandwidth
    // again; a young one has only just tested it.
    if (get_uptime() > UPTIME_CUTOFF_FOR_NEW_BANDWIDTH_TEST)
      hooks.reset_bandwidth_test();
    // Must follow the cutoff test above, which reads the old uptime: 21601 seconds resets the
    // bandwidth test, 21600 does not.
    reset_uptime();
    hooks.router_reset_reachability();
    hooks.mark_my_descriptor_dirty("IP address changed");
  } else if (server_mode(options) && options->ExitPolicyRejectLocalInterfaces &&
             hooks.router_my_exit_policy_is_reject_star() == 0) {
    // An exit that refuses its own interfaces lists them in its policy.
    hooks.mark_my_descriptor_dirty("IP address changed");
  }
  dns_servers_relaunch_checks();
}

void dns_servers_relaunch_checks(void)
{
  if (server_mode(get_options())) {
    hooks.dns_reset_correctness_checks();
    reschedule_dns_honesty_check();
  }
}

// The order matters: the events exist before subsystems start, and cached directory data is loaded
// before it is announced. A -1 on the way leaves the finished steps in place for
// mainloop_free_all() to undo.
int do_main_loop(void)
{
  // Wipes a request made before this call. One made from here on survives until the check just
  // before the loop.
  main_loop_should_exit = 0;
  main_loop_exit_value = 0;
  main_loop_started = 1;
  if (!periodic_events_set_up) {
    initialize_periodic_events();
    periodic_events_set_up = 1;
  }

  initialize_mainloop_events();

  const or_options_t *options = get_options();
  // A relay may start before its network is up, so a broken resolver is fatal only without
  // ServerDNSAllowBrokenConfig; retry_dns_callback() tries again later.
  if (hooks.dns_init() < 0) {
    if (options->ServerDNSAllowBrokenConfig) {
      log_warn(LD_GENERAL, "Couldn't set up any working nameservers. "
                           "Network not up yet?  Will try again soon.");
    } else {
      log_err(LD_GENERAL, "Error initializing dns subsystem; exiting.  To "
                          "retry instead, set the ServerDNSAllowBrokenConfig option.");
      return -1;
    }
  }

  handle_signals();
  monotime_init();
  timers_initialize();

  // Keys that are already set are kept; init_keys runs only when there is no client identity key
  // yet.
  if (!hooks.client_identity_key_is_set() && hooks.init_keys() < 0) {
    log_err(LD_OR, "Error initializing keys; exiting");
    return -1;
  }
  // A relay answers CREATE cells on the worker pool from its first one on.
  if (server_mode(options) || dir_server_mode(options)) {
    hooks.cpu_init();
    // The diff cache compresses consensuses on the pool from now on.
    hooks.consdiffmgr_enable_background_compression();
  }
  connection_bucket_init();
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);

  if (authdir_mode_v3(options)) {
    char *fname = options_get_datadir_fname(options, "key-pinning-journal");
    // Both steps run even if the first fails, so that one start reports both problems before
    // giving up.
    int r = 0;
    if (hooks.keypin_load_journal(fname) < 0) {
      log_err(LD_DIR, "Error loading key-pinning journal: %s", strerror(errno));
      r = -1;
    }
    if (hooks.keypin_open_journal(fname) < 0) {
      log_err(LD_DIR, "Error opening key-pinning journal: %s", strerror(errno));
      r = -1;
    }
    zub_free(fname);
    if (r < 0)
      return -1;
  }
  {
    // The result of unlink() is ignored, since the file usually need not exist.
    char *fname = options_get_datadir_fname(options, "key-pinning-entries");
    unlink(fname);
    zub_free(fname);
  }

  // Missing certificates are tolerated, unlike the consensus and router list below, whose failure
  // ends start-up.
  if (hooks.trusted_dirs_reload_certs() < 0)
    log_warn(LD_DIR, "Couldn't load all cached v3 certificates. Starting anyway.");
  if (hooks.router_reload_consensus_networkstatus() < 0 || hooks.router_reload_router_list() < 0)
    return -1;

  // Passing from_cache as 1 keeps a shortage at info level and holds back the reachability checks,
  // as old files prove nothing about the network.
  directory_info_has_arrived(time(nullptr), 1, 0);

  if (authdir_mode_v3(options) && hooks.sr_init(1) < 0)
    return -1;

  reschedule_per_second_timer();

  // An exit asked for during start-up (a consensus this build cannot use,
  // say) would be lost with the flag: honour it without entering the loop.
  if (main_loop_should_exit)
    return main_loop_exit_value;
  return run_main_loop_until_done();
}

// Leaves the data-directory lock and the hook table alone; release_lockfile() and
// main_hooks_reset() deal with those.
void mainloop_free_all(void)
{
  zub_mainloop_free_all();
  mainloop_timer_free_all();
  periodic_events_free_all();
  // Cleared together with the flag inside periodic_events_free_all(). If only one were reset, the
  // next do_main_loop() would either skip the set-up or fail its assertion.
  periodic_events_set_up = 0;
  zub_event_free(shutdown_did_not_work_event);
  mainloop_event_free(directory_all_unreachable_ev);
  signals_free_all();
  can_complete_circuits = 0;
  stats_n_seconds_working = 0;
  called_loop_once = 0;
  main_loop_should_exit = 0;
  main_loop_exit_value = 0;
  main_loop_started = 0;
  reset_main_loop_counters();
}

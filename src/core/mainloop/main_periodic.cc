/*
 * Holds the table of recurring jobs and decides which of them run in this process. Rows are copied
 * in by periodic_events_register() before initialize_periodic_events() sets them up and schedules
 * a first scan one second later. That scan, repeated when options change, compares each row's
 * roles with those the options give and enables or disables it. Callbacks return the seconds until
 * their next run, or -1 when a precondition did not hold, and the reschedule functions bring
 * chosen rows forward.
 */
#include "core/mainloop/main_periodic.h"

#include <sys/time.h>

#include <limits>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/statefile.h"  // or_state_t
#include "core/mainloop/listener.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic_internal.h"
#include "core/mainloop/periodic.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

// Rows whose actions belong to subsystems not built yet keep their pacing
// and preconditions here; the actions join as those subsystems do.

namespace {

main_periodic_hooks_t hooks;

// Largest delay a callback computes from an absolute time: 30 days.
constexpr int MAX_SSL_KEY_LIFETIME_INTERNAL = 2592000;

// These three flags make the first run of a callback differ from later ones;
// periodic_events_free_all() sets them back to 1.
int heartbeat_first_run = 1;
int dns_honesty_first_time = 1;
int record_bridge_stats_should_init = 1;

int add_entropy_callback(time_t now, const or_options_t *options)
{
  (void)now;
  (void)options;
  // The generator was seeded at start-up, so a failure costs only freshness, and the hourly pace
  // stays the same.
  if (crypto_seed_rng() < 0)
    log_warn(LD_GENERAL, "Tried to re-seed RNG, but failed. We already "
                         "seeded once, though, so we won't exit here.");
  return 3600;
}

// A period of 0 turns the heartbeat off. Otherwise the first run logs nothing and only waits: with
// a period of 21600, the first message comes 21600 seconds after that run.
int heartbeat_callback(time_t now, const or_options_t *options)
{
  if (options->HeartbeatPeriod == 0)
    return -1;
  if (heartbeat_first_run) {
    heartbeat_first_run = 0;
    return options->HeartbeatPeriod;
  }
  // A relay still without its descriptor tries again in half an hour.
  if (hooks.log_heartbeat(now) < 0)
    return 1800;
  return options->HeartbeatPeriod;
}

int reset_padding_counts_callback(time_t now, const or_options_t *options)
{
  // The counts have to be prepared for publication before the reset below clears them. The reset
  // happens even with the statistics off, so that old counts do not pile up.
  if (options->PaddingStatistics)
    rep_hist_prep_published_padding_counts(now);
  rep_hist_reset_padding_counts();
  return 86400;
}

int save_state_callback(time_t now, const or_options_t *options)
{
  (void)options;
  // Nothing is written before the state has been loaded, so an empty state cannot replace the one
  // on disk.
  if (!hooks.or_state_loaded())
    return 86400;
  hooks.or_state_save(now);
  // Read after the save, so that the next run follows the write time as it stands now.
  or_state_t *state = hooks.get_or_state();
  if (!state)
    return 86400;
  const time_t next_write = state->next_write;
  // TIME_MAX means that no write is planned. The row then looks again in a day, where
  // safe_timer_diff() would have returned its 30-day cap; reschedule_or_state_save() can bring it
  // forward.
  if (next_write == TIME_MAX)
    return 86400;
  return safe_timer_diff(now, next_write);
}

// Each enabled statistic writes its file if due and reports when it wants to write next; the
// earliest answer sets the delay. With now at 1000 and answers of 0, 2800 and 5000, the limit
// starts at 4600, 0 is ignored, 2800 is taken and 5000 is too late, so the result is 1800.
int write_stats_file_callback(time_t now, const or_options_t *options)
{
  // The earliest write due, at most an hour on; one already past, at once.
  time_t next_time_to_write_stats_files = now + 3600;
  // Zero means that the writer has nothing planned; without the test it would count as a time long
  // past and make the row run every second.
  const auto consider = [&](time_t next_write) {
    if (next_write && next_write < next_time_to_write_stats_files)
      next_time_to_write_stats_files = next_write;
  };
  if (options->CellStatistics)
    consider(rep_hist_buffer_stats_write(now));
  if (options->DirReqStatistics)
    consider(geoip_dirreq_stats_write(now));
  if (options->EntryStatistics)
    consider(geoip_entry_stats_write(now));
  if (options->HiddenServiceStatistics)
    consider(rep_hist_hs_stats_write(now));
  if (options->ExitPortStatistics)
    consider(rep_hist_exit_stats_write(now));
  if (options->ConnDirectionStatistics)
    consider(rep_hist_conn_stats_write(now));
  if (options->BridgeAuthoritativeDir)
    consider(rep_hist_desc_stats_write(now));
  if (next_time_to_write_stats_files <= now)
    return 1;
  return safe_timer_diff(now, next_time_to_write_stats_files);
}

int expire_old_ciruits_serverside_callback(time_t now, const or_options_t *options)
{
  (void)options;
  hooks.circuit_expire_old_circuits_serverside(now);
  // Every 11 seconds, so seldom in the same second as other periodic work.
  return 11;
}

int retry_dns_callback(time_t now, const or_options_t *options)
{
  (void)now;
  if (server_mode(options) && hooks.has_dns_init_failed())
    hooks.dns_init();
  return 600;
}

int downrate_stability_callback(time_t now, const or_options_t *options)
{
  (void)options;
  // The history code returns an absolute time, which is turned into a delay here.
  return safe_timer_diff(now, rep_hist_downrate_old_runs(now));
}

int save_stability_callback(time_t now, const or_options_t *options)
{
  // The role test comes first, so an authority that does not test reachability writes nothing. A
  // failed write is only logged and is tried again in half an hour.
  if (authdir_mode_tests_reachability(options) && rep_hist_record_mtbf_data(now, 1) < 0)
    log_warn(LD_GENERAL, "Couldn't store mtbf data.");
  return 1800;
}

int check_canonical_channels_callback(time_t now, const or_options_t *options)
{
  (void)now;
  if (public_server_mode(options))
    hooks.channel_check_for_duplicates();
  return 3600;
}

int check_dns_honesty_callback(time_t now, const or_options_t *options)
{
  (void)now;
  // A relay that is no exit (or has no descriptor yet) has no use for it.
  if (net_is_disabled() || !public_server_mode(options) ||
      hooks.router_my_exit_policy_is_reject_star())
    return -1;
  // The first eligible run only picks a random wait of one to three minutes, which gives a fresh
  // relay time to settle and spreads relays out. The flag stays cleared afterwards, so even a run
  // that follows a -1 launches the checks directly.
  if (dns_honesty_first_time) {
    dns_honesty_first_time = 0;
    return crypto_rand_int_range(60, 180);
  }
  hooks.dns_launch_correctness_checks();
  // Between 12 and 24 hours, drawn anew each time so that the checks keep no fixed hour.
  return 43200 + crypto_rand_int(43200);
}

int hs_service_callback(time_t now, const or_options_t *options)
{
  (void)options;
  // Services need circuits, the network and a consensus to place them.
  if (have_completed_a_circuit() && !net_is_disabled() && hooks.have_live_consensus(now))
    hooks.hs_service_run_scheduled_events(now);
  // Returned whether or not the services ran, so they start within about a second of the last
  // condition becoming true.
  return 1;
}

int record_bridge_stats_callback(time_t now, const or_options_t *options)
{
  // Setting the flag again means that recording switched off and on later starts a new period
  // instead of continuing the old one.
  if (!should_record_bridge_info(options)) {
    record_bridge_stats_should_init = 1;
    return -1;
  }
  // The first run only opens the period, as there is a day of data to gather before anything can
  // be written. Later runs write and follow the time the writer returns.
  if (record_bridge_stats_should_init) {
    record_bridge_stats_should_init = 0;
    geoip_bridge_stats_init(now);
    return 86400;
  }
  return safe_timer_diff(now, geoip_bridge_stats_write(now));
}

int rend_cache_failure_clean_callback(time_t now, const or_options_t *options)
{
  (void)options;
  hooks.hs_cache_client_intro_state_clean(now);
  hooks.rend_cache_failure_clean(now);
  return 30;
}

int clean_consdiffmgr_callback(time_t now, const or_options_t *options)
{
  (void)now;
  if (dir_server_mode(options))
    hooks.consdiffmgr_cleanup();
  return 600;
}

constexpr uint32_t R_ALL = PERIODIC_EVENT_ROLE_ALL;
// A row runs when it shares at least one role with the process, so combining two bits here means
// "either of these".
constexpr uint32_t R_ROUTER = PERIODIC_EVENT_ROLE_RELAY | PERIODIC_EVENT_ROLE_BRIDGE;
constexpr uint32_t R_AUTHS = PERIODIC_EVENT_ROLE_DIRAUTH | PERIODIC_EVENT_ROLE_BRIDGEAUTH;
// Rows with this flag are left untouched by rescan_periodic_events() while the network is
// disabled.
constexpr uint32_t NET = PERIODIC_EVENT_FLAG_NEED_NET;

// The daemon's table: the rows in the order start-up registered them, ended
// by a row with a null name.
constexpr int MAX_PERIODIC_EVENTS = 64;
// The extra element stays zeroed, so its null name ends every walk even when all 64 rows are in
// use.
periodic_event_item_t main_periodic_events[MAX_PERIODIC_EVENTS + 1];
// Not reset by periodic_events_free_all(): the rows stay registered and can be set up again.
int n_periodic_events = 0;

int periodic_events_initialized_ = 0;
mainloop_event_t *initialize_periodic_events_event = nullptr;

// Pointers into the table, looked up once in initialize_periodic_events(). They are null before
// that, after the teardown, and when no row of that name was registered.
periodic_event_item_t *check_descriptor_event = nullptr;
periodic_event_item_t *dirvote_event = nullptr;
periodic_event_item_t *fetch_networkstatus_event = nullptr;
periodic_event_item_t *launch_descriptor_fetches_event = nullptr;
periodic_event_item_t *check_dns_honesty_event = nullptr;
periodic_event_item_t *save_state_event = nullptr;

periodic_event_item_t *find_periodic_event(const char *name)
{
  for (periodic_event_item_t *item = main_periodic_events; item->name; ++item)
    if (!strcmp(item->name, name))
      return item;
  return nullptr;
}

void initial_periodic_events_cb(mainloop_event_t *ev, void *data)
{
  (void)ev;
  (void)data;
  // A one-shot event: it is finished once it has fired. From here on, scans come from option
  // changes.
  mainloop_event_free(initialize_periodic_events_event);
  rescan_periodic_events(get_options());
}

}  // namespace

// These constants are patterns. Registration copies them into the table, and it is the copy that
// gets set up, enabled and rescheduled.
const periodic_event_item_t add_entropy_periodic_event = PERIODIC_EVENT(add_entropy, R_ALL, 0);
const periodic_event_item_t heartbeat_periodic_event = PERIODIC_EVENT(heartbeat, R_ALL, 0);
const periodic_event_item_t reset_padding_counts_periodic_event =
    PERIODIC_EVENT(reset_padding_counts, R_ALL, 0);
// Its callback is declared in listener.h, unlike those of the neighbouring rows, which are defined
// above.
const periodic_event_item_t retry_listeners_periodic_event =
    PERIODIC_EVENT(retry_listeners, R_ALL, NET);
const periodic_event_item_t save_state_periodic_event = PERIODIC_EVENT(save_state, R_ALL, 0);
const periodic_event_item_t write_stats_file_periodic_event =
    PERIODIC_EVENT(write_stats_file, R_ALL, 0);
const periodic_event_item_t expire_old_ciruits_serverside_periodic_event =
    PERIODIC_EVENT(expire_old_ciruits_serverside, R_ROUTER, NET);
const periodic_event_item_t retry_dns_periodic_event = PERIODIC_EVENT(retry_dns, R_ROUTER, 0);
const periodic_event_item_t downrate_stability_periodic_event =
    PERIODIC_EVENT(downrate_stability, R_AUTHS, 0);
const periodic_event_item_t save_stability_periodic_event =
    PERIODIC_EVENT(save_stability, R_AUTHS, 0);
const periodic_event_item_t check_canonical_channels_periodic_event =
    PERIODIC_EVENT(check_canonical_channels, PERIODIC_EVENT_ROLE_RELAY, NET);
const periodic_event_item_t check_dns_honesty_periodic_event =
    PERIODIC_EVENT(check_dns_honesty, PERIODIC_EVENT_ROLE_RELAY, NET);
const periodic_event_item_t hs_service_periodic_event =
    PERIODIC_EVENT(hs_service, PERIODIC_EVENT_ROLE_HS_SERVICE, NET);
const periodic_event_item_t record_bridge_stats_periodic_event =
    PERIODIC_EVENT(record_bridge_stats, PERIODIC_EVENT_ROLE_BRIDGE, 0);
const periodic_event_item_t rend_cache_failure_clean_periodic_event =
    PERIODIC_EVENT(rend_cache_failure_clean, PERIODIC_EVENT_ROLE_CLIENT, 0);
const periodic_event_item_t clean_consdiffmgr_periodic_event =
    PERIODIC_EVENT(clean_consdiffmgr, PERIODIC_EVENT_ROLE_DIRSERVER, 0);

main_periodic_hooks_t *main_periodic_hooks(void)
{
  return &hooks;
}

void main_periodic_hooks_reset(void)
{
  hooks = main_periodic_hooks_t{};
}

// A name that is already present is accepted silently, even after initialization, because that
// test comes before the assertions. A new name must arrive before initialize_periodic_events(),
// which is the only place that sets rows up.
void periodic_events_register(const periodic_event_item_t *row)
{
  zub_require(row && row->name);
  if (find_periodic_event(row->name))
    return;
  zub_require(!periodic_events_initialized_);
  zub_require(n_periodic_events < MAX_PERIODIC_EVENTS);
  main_periodic_events[n_periodic_events++] = *row;
}

// Turns an absolute time into a delay from 1 to 2592000 seconds. With now at 1000, a next of 900
// or 1000 gives 1 and a next of 1060 gives 60. Times already past are handled before the
// subtraction, and the cap comes before the cast, so the value fits an int.
int safe_timer_diff(time_t now, time_t next)
{
  if (next <= now)
    return 1;
  const time_t diff = next - now;
  return diff > MAX_SSL_KEY_LIFETIME_INTERNAL ? MAX_SSL_KEY_LIFETIME_INTERNAL : int(diff);
}

// The tests are independent and their bits add up, so one process can hold several roles. The
// result is computed afresh on each call and reflects the options and onion services of that
// moment.
uint32_t get_my_roles(const or_options_t *options)
{
  uint32_t roles = 0;
  // Client transports' managed proxies are driven by the periodic work
  // too: without it they are started and never heard.
  if (options_any_client_port_set(options) || options->ClientTransportPlugin)
    roles |= PERIODIC_EVENT_ROLE_CLIENT;
  if (server_mode(options))
    roles |= PERIODIC_EVENT_ROLE_RELAY;
  if (options->BridgeRelay)
    roles |= PERIODIC_EVENT_ROLE_BRIDGE;
  if (authdir_mode_v3(options))
    roles |= PERIODIC_EVENT_ROLE_DIRAUTH;
  if (authdir_mode_bridge(options))
    roles |= PERIODIC_EVENT_ROLE_BRIDGEAUTH;
  // Ephemeral services count too: the role follows the live services.
  if (hooks.num_onion_services.get_or([] { return 0; })() > 0)
    roles |= PERIODIC_EVENT_ROLE_HS_SERVICE;
  if (dir_server_mode(options))
    roles |= PERIODIC_EVENT_ROLE_DIRSERVER;
  return roles;
}

void initialize_periodic_events(void)
{
  // A second call is an error until periodic_events_free_all() has cleared the flag.
  zub_require(!periodic_events_initialized_);
  periodic_events_initialized_ = 1;
  for (periodic_event_item_t *item = main_periodic_events; item->name; ++item)
    periodic_event_setup(item);
  check_descriptor_event = find_periodic_event("check_descriptor");
  dirvote_event = find_periodic_event("dirvote");
  fetch_networkstatus_event = find_periodic_event("fetch_networkstatus");
  launch_descriptor_fetches_event = find_periodic_event("launch_descriptor_fetches");
  check_dns_honesty_event = find_periodic_event("check_dns_honesty");
  save_state_event = find_periodic_event("save_state");

  // Nothing runs until the loop has been going for a second.
  initialize_periodic_events_event = mainloop_event_new(initial_periodic_events_cb, nullptr);
  const struct timeval one_second = {1, 0};
  mainloop_event_schedule(initialize_periodic_events_event, &one_second);
}

int periodic_events_initialized(void)
{
  return periodic_events_initialized_;
}

// Can be repeated at will: it brings each row in line with the current roles. Network rows are
// passed over while the network is disabled, so a role change made in that time reaches them only
// at the first scan after it returns.
void rescan_periodic_events(const or_options_t *options)
{
  zub_require(options);
  const uint32_t roles = get_my_roles(options);
  for (periodic_event_item_t *item = main_periodic_events; item->name; ++item) {
    // Running network rows check the network themselves; stopped ones wait
    // for it to come back.
    if (net_is_disabled() && (item->flags & PERIODIC_EVENT_FLAG_NEED_NET))
      continue;
    if (item->roles & roles) {
      log_debug(LD_GENERAL, "Launching periodic event %s", item->name);
      periodic_event_enable(item);
    } else {
      log_debug(LD_GENERAL, "Disabling periodic event %s", item->name);
      periodic_event_disable(item);
    }
  }
}

// Before initialization there is nothing to do, because the first scan reads the options current
// at that time.
void periodic_events_on_new_options(const or_options_t *options)
{
  if (periodic_events_initialized_)
    rescan_periodic_events(options);
}

void reset_all_main_loop_timers(void)
{
  for (periodic_event_item_t *item = main_periodic_events; item->name; ++item)
    periodic_event_reschedule(item);
}

// Does nothing before initialization or when the row was not registered, so callers need not
// check.
void reschedule_descriptor_update_check(void)
{
  if (check_descriptor_event)
    periodic_event_reschedule(check_descriptor_event);
}

void reschedule_or_state_save(void)
{
  if (save_state_event)
    periodic_event_reschedule(save_state_event);
}

// Stricter than its neighbours: both rows must be registered and initialization done, or the
// assertions fail.
void reschedule_directory_downloads(void)
{
  zub_require(fetch_networkstatus_event);
  zub_require(launch_descriptor_fetches_event);
  periodic_event_reschedule(fetch_networkstatus_event);
  periodic_event_reschedule(launch_descriptor_fetches_event);
}

void reschedule_dirvote(const or_options_t *options)
{
  if (periodic_events_initialized_ && authdir_mode_v3(options))
    periodic_event_reschedule(dirvote_event);
}

// May be called from dns_servers_relaunch_checks() at a time when the table is not set up; the
// request is then dropped.
void reschedule_dns_honesty_check(void)
{
  if (periodic_events_initialized_ && check_dns_honesty_event)
    periodic_event_reschedule(check_dns_honesty_event);
}

// Undoes initialize_periodic_events() but keeps the registered rows, so initialization can follow
// again without registering anew.
void periodic_events_free_all(void)
{
  for (periodic_event_item_t *item = main_periodic_events; item->name; ++item)
    periodic_event_destroy(item);
  mainloop_event_free(initialize_periodic_events_event);
  periodic_events_initialized_ = 0;
  // Cleared so that the reschedule functions that test these pointers do nothing after the
  // teardown.
  check_descriptor_event = dirvote_event = fetch_networkstatus_event = nullptr;
  launch_descriptor_fetches_event = check_dns_honesty_event = save_state_event = nullptr;
  heartbeat_first_run = 1;
  dns_honesty_first_time = 1;
  record_bridge_stats_should_init = 1;
}

periodic_event_item_t *get_periodic_events_for_test(void)
{
  return main_periodic_events;
}

periodic_event_item_t *find_periodic_event_for_test(const char *name)
{
  return find_periodic_event(name);
}

// Runs the first scan at once instead of after a second. It frees the pending event, so
// initialize_periodic_events() has to come first.
void initial_periodic_events_callback_for_test(void)
{
  initial_periodic_events_cb(initialize_periodic_events_event, nullptr);
}

// Making a validated option record the running configuration: the swap, the
// step that can be undone, the step every other subsystem hears of the
// change in, and the report to controllers.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_apply_internal.h"
#include "app/config/config_services.h"
#include "app/config/config_transition.h"
#include "app/config/dirserv_config.h"
#include "app/config/option_lines.h"
#include "app/config/ports.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "app/config/transport_config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_oos.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "core/or/policies.h"
#include "core/or/scheduler.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/relay/ext_orport.h"
#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_stats.h"
#include "lib/geoip/geoip.h"
#include "feature/control/control.h"
#include "feature/control/control_auth.h"
#include "feature/control/control_events.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/client/transports.h"
#include "app/config/transport_config.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/process/daemon.h"
#include "lib/process/pidfile.h"
#include "lib/process/process.h"
#include "lib/process/restrict.h"
#include "lib/process/setuid.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/printf.h"
#include "feature/stats/rephist.h"

extern config_format_t options_format;

namespace {

int libevent_initialized = 0;

options_apply_hooks_t hooks;

void set_msg(char **msg, const char *text)
{
  *msg = zub_strdup(text);
}

int check_and_create_data_directory(int create, const char *directory, int group_readable,
                                    const char *owner, char **msg)
{
  if (!directory)
    return 0;
  // Without `create` a missing directory is fine: it is made when the
  // daemon runs.
  cpd_check_t cpd = create ? CPD_MAKE_IF_MISSING : CPD_ALLOW_MISSING;
  if (group_readable)
    cpd |= CPD_GROUP_READABLE;
  if (check_private_dir(directory, cpd, owner) < 0) {
    zub_asprintf(msg, "Couldn't %s private data directory \"%s\"", create ? "create" : "access",
                 directory);
    return -1;
  }
  if (group_readable && file_status(directory) == FN_DIR && chmod(directory, 0750) < 0)
    log_warn(LD_FS, "Unable to make %s group-readable: %s", directory, strerror(errno));
  return 0;
}

namespace {

bool log_settings_changed(const or_options_t *old_options, const or_options_t *options)
{
  // After a switch to debug logging the sinks must be built again to get
  // their configured severities back.
  if (!old_options || logs_switched_to_debug())
    return true;
  auto differ = [](const char *a, const char *b) {
    return (a == nullptr) != (b == nullptr) || (a && strcmp(a, b));
  };
  return !config_lines_eq(old_options->Logs, options->Logs) ||
         old_options->LogTimeGranularity != options->LogTimeGranularity ||
         old_options->TruncateLogFile != options->TruncateLogFile ||
         old_options->LogMessageDomains != options->LogMessageDomains ||
         old_options->RunAsDaemon != options->RunAsDaemon ||
         differ(old_options->SyslogIdentityTag, options->SyslogIdentityTag);
}

}  // namespace

int options_act_reversible(const or_options_t *old_options, char **msg)
{
  or_options_t *options = get_options_mutable();
  const int running = options->command == CMD_RUN_ZUB;
  const int old_min_log_level = get_min_log_level();
  int set_conn_limit = 0;
  int logs_marked = 0;
  int parsed_ports = 0;
  int init_scheduler = 0;
  smartlist_t *new_listeners = smartlist_new();
  int r = -1;

  if (running && options->RunAsDaemon) {
    // Before anything else is opened, so that it belongs to the daemon.
    start_daemon();
  }

  if (options->ControlSocketsGroupWritable && !options->ControlSocket) {
    set_msg(msg,
            "Setting ControlSocketGroupWritable without settinga ControlSocket makes no sense.");
    goto rollback;
  }

  if (running) {
    if (sandbox_is_active()) {
      options->ConnLimit_ = old_options ? old_options->ConnLimit_ : options->ConnLimit_;
    } else {
      if (hooks.set_max_file_descriptors(options->ConnLimit, &options->ConnLimit_) < 0) {
        set_msg(msg, "Problem with ConnLimit value. See logs for details.");
        goto rollback;
      }
      set_conn_limit = 1;
    }

    if (!libevent_initialized) {
      zub_libevent_cfg cfg = {};
      cfg.num_cpus = get_num_cpus(options);
      cfg.msec_per_tick = options->TokenBucketRefillInterval;
      zub_libevent_initialize(&cfg);
      libevent_initialized = 1;
      init_scheduler = 1;
    }
    control_initialize_event_queue();

    int n_ports = 0;
    if (parse_ports(options, 0, msg, &n_ports, nullptr) < 0) {
      if (!*msg)
        set_msg(msg, "Unexpected problem parsing port config");
      goto rollback;
    }
    parsed_ports = 1;

    consider_hibernation(time(nullptr));
    if (!we_are_hibernating() &&
        hooks.retry_all_listeners(new_listeners, options->DisableNetwork) < 0) {
      set_msg(msg, "Failed to bind one of the listener ports.");
      goto rollback;
    }
    if (options->DisableNetwork) {
      log_notice(LD_NET,
                 "DisableNetwork is set. Zub will not make or accept non-control network "
                 "connections. Shutting down all existing connections.");
      hooks.mark_all_noncontrol_connections();
    }
  }

  // The failures from here on cannot undo what they did, but what the
  // first half opened is closed again.
  if (options->DisableAllSwap && zub_mlockall() == -1) {
    set_msg(msg, "DisableAllSwap failure. Do you have proper permissions?");
    goto rollback;
  }

  if (options->User) {
    unsigned flags = 0;
    if (options->KeepBindCapabilities == 1)
      flags |= SWITCH_ID_KEEP_BINDLOW | SWITCH_ID_WARN_IF_NO_CAPS;
    else if (options->KeepBindCapabilities == -1 && ports_have_low_ports() > 0)
      flags |= SWITCH_ID_KEEP_BINDLOW;
    if (switch_id(options->User, flags) < 0) {
      set_msg(msg, "Problem with User value. See logs for details.");
      goto rollback;
    }
  }

  {
    // By default the cache directory is the data directory itself: checked
    // again as private it would lose the group read just granted.
    const int cache_group_readable =
        options->CacheDirectoryGroupReadable ||
        (options->DataDirectoryGroupReadable && options->CacheDirectory &&
         options->DataDirectory && !strcmp(options->CacheDirectory, options->DataDirectory));
    if (check_and_create_data_directory(running, options->DataDirectory,
                                        options->DataDirectoryGroupReadable, options->User,
                                        msg) < 0 ||
        check_and_create_data_directory(running, options->KeyDirectory,
                                        options->KeyDirectoryGroupReadable, options->User,
                                        msg) < 0 ||
        check_and_create_data_directory(running, options->CacheDirectory, cache_group_readable,
                                        options->User, msg) < 0)
      goto rollback;
  }

  // Only a running daemon opens its logs; other commands keep the start-up
  // sink. Unchanged log settings keep the sinks in force (and any callback
  // sinks added beside them).
  if (running && log_settings_changed(old_options, options)) {
    mark_logs_temp();
    logs_marked = 1;
    if (options_init_logs(old_options, options, 0) < 0) {
      set_msg(msg, "Failed to init Log options. See logs for details.");
      goto rollback;
    }
    close_temp_logs();
    logs_marked = 0;
    // The controllers' sink takes nothing until they subscribe.
    log_severity_list_t none = {};
    add_callback_log(&none, control_event_logmsg);
    logs_set_pending_callback_callback(control_event_logmsg_pending);
    control_adjust_event_log_severity();
  }

  if (const char *why = options_privacy_warning_reason(old_options, options, old_min_log_level,
                                                       get_min_log_level()))
    log_warn(LD_GENERAL,
             "Your log may contain sensitive information - %s. Don't log unless it serves an "
             "important reason. Overwrite the log afterwards.",
             why);

  // Once the configured logs are open, so that they tell which scheduler
  // was chosen (or why none could be).
  if (init_scheduler)
    scheduler_init();

  if (set_conn_limit) {
    options_compute_oos_thresholds(options);
    log_info(LD_GENERAL,
             "Recomputed OOS thresholds: ConnLimit %d, ConnLimit_ %d, ConnLimit_high_thresh %d, "
             "ConnLimit_low_thresh %d",
             options->ConnLimit, options->ConnLimit_, options->ConnLimit_high_thresh,
             options->ConnLimit_low_thresh);
    hooks.connection_check_oos(get_n_open_sockets(), 0);
  }
  r = 0;
  goto done;

rollback:
  if (logs_marked) {
    rollback_log_changes();
    control_adjust_event_log_severity();
  }
  if (set_conn_limit && old_options) {
    int ignored = 0;
    (void)hooks.set_max_file_descriptors(old_options->ConnLimit, &ignored);
  }
  // The configured ports go back to those of the options back in force, so
  // a refused change leaves nothing queued for a later reopen.
  if (parsed_ports && old_options) {
    char *ignored = nullptr;
    int n = 0;
    (void)parse_ports(const_cast<or_options_t *>(old_options), 0, &ignored, &n, nullptr);
    zub_free(ignored);
  }
  SMARTLIST_FOREACH_BEGIN (new_listeners, connection_t *, conn) {
    log_notice(LD_NET, "Closing partially-constructed %s on %s:%d", conn_type_to_string(conn->type),
               conn->address ? conn->address : "", conn->port);
    connection_close_immediate(conn);
    connection_mark_for_close(conn);
  }
  SMARTLIST_FOREACH_END(conn);

done:
  smartlist_free(new_listeners);
  return r;
}

// A table is read again when its file is named anew or it is not loaded;
// its absence is a warning only where the options need it.
void config_maybe_load_geoip_files(const or_options_t *options, const or_options_t *old_options)
{
  const char *reason = nullptr;
  const int severity = options_need_geoip_info(options, &reason) ? LOG_WARN : LOG_INFO;
  const struct {
    sa_family_t family;
    const char *file, *old_file;
  } tables[] = {
      {AF_INET, options->GeoIPFile, old_options ? old_options->GeoIPFile : nullptr},
      {AF_INET6, options->GeoIPv6File, old_options ? old_options->GeoIPv6File : nullptr},
  };
  for (const auto &t : tables)
    if (t.file && (!old_options || strcmp_opt(t.file, t.old_file) || !geoip_is_loaded(t.family)))
      (void)geoip_load_file(t.family, t.file, severity, reason);
}

// Statistics need a public relay, and the directory-request and entry kinds
// a GeoIP table. Each kind starts when turned on and stops when turned off.
void act_on_statistics_flags(or_options_t *options, const or_options_t *old_options)
{
  const int server = server_mode(options);
  options->DirReqStatistics = options->DirReqStatistics_option && server;
  options->HiddenServiceStatistics = options->HiddenServiceStatistics_option && server;
  const auto was = [&](int or_options_t::*flag) { return old_options && old_options->*flag; };
  if (options->CellStatistics || options->DirReqStatistics || options->EntryStatistics ||
      options->ExitPortStatistics || options->ConnDirectionStatistics ||
      options->HiddenServiceStatistics || options->BridgeAuthoritativeDir) {
    const time_t now = time(nullptr);
    if (!public_server_mode(options)) {
      options->CellStatistics = 0;
      options->EntryStatistics = 0;
      options->ConnDirectionStatistics = 0;
      options->ExitPortStatistics = 0;
    }
    bool any_started = false;
    if (options->CellStatistics && !was(&or_options_t::CellStatistics)) {
      rep_hist_buffer_stats_init(now);
      any_started = true;
    }
    if (options->DirReqStatistics && !was(&or_options_t::DirReqStatistics)) {
      if (geoip_is_loaded(AF_INET)) {
        geoip_dirreq_stats_init(now);
        any_started = true;
      } else {
        options->DirReqStatistics = 0;
        if (options->ORPort_set)
          log_notice(LD_CONFIG,
                     "Configured to measure directory request statistics, but no GeoIP database "
                     "found. Please specify a GeoIP database using the GeoIPFile option.");
      }
    }
    if (options->EntryStatistics && !was(&or_options_t::EntryStatistics)) {
      if (!should_record_bridge_info(options) &&
          (geoip_is_loaded(AF_INET) || geoip_is_loaded(AF_INET6))) {
        geoip_entry_stats_init(now);
        any_started = true;
      } else {
        options->EntryStatistics = 0;
        log_notice(LD_CONFIG,
                   "Configured to measure entry node statistics, but no GeoIP database found. "
                   "Please specify a GeoIP database using the GeoIPFile option.");
      }
    }
    if (options->ExitPortStatistics && !was(&or_options_t::ExitPortStatistics)) {
      rep_hist_exit_stats_init(now);
      any_started = true;
    }
    if (options->ConnDirectionStatistics && !was(&or_options_t::ConnDirectionStatistics))
      rep_hist_conn_stats_init(now);
    if (options->HiddenServiceStatistics && !was(&or_options_t::HiddenServiceStatistics)) {
      log_info(LD_CONFIG, "Configured to measure hidden service statistics.");
      rep_hist_hs_stats_init(now);
    }
    if (options->BridgeAuthoritativeDir && !was(&or_options_t::BridgeAuthoritativeDir)) {
      rep_hist_desc_stats_init(now);
      any_started = true;
    }
    if (any_started)
      log_notice(LD_CONFIG,
                 "Configured to measure statistics. Look for the *-stats files that will first "
                 "be written to the data directory in 24 hours from now.");
  }
  if (!old_options)
    return;
  if (was(&or_options_t::CellStatistics) && !options->CellStatistics)
    rep_hist_buffer_stats_term();
  if (was(&or_options_t::DirReqStatistics) && !options->DirReqStatistics)
    geoip_dirreq_stats_term();
  if (was(&or_options_t::EntryStatistics) && !options->EntryStatistics)
    geoip_entry_stats_term();
  if (was(&or_options_t::HiddenServiceStatistics) && !options->HiddenServiceStatistics)
    rep_hist_hs_stats_term();
  if (was(&or_options_t::ExitPortStatistics) && !options->ExitPortStatistics)
    rep_hist_exit_stats_term();
  if (was(&or_options_t::ConnDirectionStatistics) && !options->ConnDirectionStatistics)
    rep_hist_conn_stats_term();
  if (was(&or_options_t::BridgeAuthoritativeDir) && !options->BridgeAuthoritativeDir)
    rep_hist_desc_stats_term();
}

// Remembered exits that the new exit choices exclude, and automatic
// mappings that no longer qualify, leave the address map.
void prune_address_map(const or_options_t *old_options, const or_options_t *options)
{
  if (!smartlist_strings_eq(old_options->TrackHostExits, options->TrackHostExits) ||
      !routerset_equal(old_options->ExitNodes, options->ExitNodes) ||
      !routerset_equal(old_options->ExcludeExitNodes, options->ExcludeExitNodes) ||
      !routerset_equal(old_options->ExcludeNodes, options->ExcludeNodes) ||
      old_options->StrictNodes != options->StrictNodes)
    addressmap_clear_excluded_trackexithosts(options);
  if ((old_options->AutomapHostsOnResolve && !options->AutomapHostsOnResolve) ||
      !smartlist_strings_eq(old_options->AutomapHostsSuffixes, options->AutomapHostsSuffixes) ||
      strcmp_opt(old_options->VirtualAddrNetworkIPv4, options->VirtualAddrNetworkIPv4) ||
      strcmp_opt(old_options->VirtualAddrNetworkIPv6, options->VirtualAddrNetworkIPv6))
    addressmap_clear_invalid_automaps(options);
}

// The bridge list from the Bridge lines; options without any leave it as
// it was.
int register_bridges(const or_options_t *options)
{
  if (!options->Bridges)
    return 0;
  mark_bridge_list();
  for (const config_line_t *l = options->Bridges; l; l = l->next) {
    bridge_line_t *line = parse_bridge_line(l->value);
    if (!line) {
      log_warn(LD_BUG, "Previously validated Bridge line could not be added!");
      return -1;
    }
    bridge_add_from_config(line);
  }
  sweep_bridge_list();
  return 0;
}

// The transport-plugin lines, external and managed; a reload keeps the
// proxies whose lines did not change. Bridges come first: a client proxy
// is started only for transports a bridge needs.
void act_on_transport_lines(const or_options_t *options)
{
  mark_transport_list();
  pt_prepare_proxy_list_for_config_read();
  if (!options->DisableNetwork) {
    for (const config_line_t *l = options->ClientTransportPlugin; l; l = l->next)
      if (parse_transport_line(options, l->value, 0, 0) < 0)
        log_warn(LD_BUG, "Previously validated ClientTransportPlugin line could not be added!");
    if (server_mode(options))
      for (const config_line_t *l = options->ServerTransportPlugin; l; l = l->next)
        if (parse_transport_line(options, l->value, 0, 1) < 0)
          log_warn(LD_BUG, "Previously validated ServerTransportPlugin line could not be added!");
  }
  sweep_transport_list();
  sweep_proxy_list();
  if (pt_proxies_configuration_pending() && !net_is_disabled())
    pt_configure_remaining_proxies();
}

int options_act(const or_options_t *old_options)
{
  const or_options_t *options = get_options();
  const int running = options->command == CMD_RUN_ZUB;
  const int transition_affects_workers =
      old_options && options_transition_affects_workers(old_options, options);

  if (options->NoExec || options->Sandbox)
    zub_disable_spawning_background_processes();

  if (running && !hooks.have_lockfile() && hooks.try_locking(options, 1) < 0)
    return -1;

  set_protocol_warning_severity_level(options->ProtocolWarnings ? LOG_WARN : LOG_INFO);

  if (consider_adding_dir_servers(options, old_options) < 0)
    return -1;

  if (register_bridges(options) < 0)
    return -1;

  {
    char *outbound_msg = nullptr;
    if (parse_outbound_addresses(get_options_mutable(), 0, &outbound_msg) < 0) {
      log_warn(LD_BUG, "Failed parsing previously validated outbound bind addresses: %s",
               outbound_msg ? outbound_msg : "");
      zub_free(outbound_msg);
      return -1;
    }
  }

  config_register_addressmaps(options);
  // Both networks passed validation already.
  parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 0, nullptr);
  parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 0, nullptr);

  if (policies_parse_from_options(options) < 0) {
    log_warn(LD_BUG, "Error parsing already-validated policy options.");
    return -1;
  }

  if (options->HiddenServiceNonAnonymousMode)
    log_warn(LD_GENERAL,
             "This copy of Zub was compiled or configured to run in a non-anonymous mode. It "
             "will provide NO ANONYMITY.");

  if (running) {
    if (hooks.hs_config_service_all(options, 0) < 0) {
      log_warn(LD_BUG, "Previously validated hidden services line could not be added!");
      return -1;
    }
    if (hooks.hs_config_client_auth_all(options, 0) < 0) {
      log_warn(LD_BUG, "Previously validated client authorization for hidden services could "
               "not be added!");
      return -1;
    }
  }

  if (running && !or_state_loaded()) {
    if (hooks.or_state_load() < 0)
      return -1;
    rep_hist_load_mtbf_data(time(nullptr));
  }

  if (!running)
    return 0;
  if (init_ext_or_cookie_authentication(options->ExtORPort_lines != nullptr) < 0) {
    log_warn(LD_CONFIG, "Error creating Extended ORPort cookie file.");
    return -1;
  }

  // Only a running daemon has listeners to list: another command must not
  // empty the file of the daemon that does.
  control_ports_write_to_file();
  if (!old_options && options->OwningControllerFD != UINT64_MAX) {
    const uint64_t fd = options->OwningControllerFD;
    if (fd > uint64_t(INT_MAX) ||
        control_connection_add_local_fd(int(fd), CC_LOCAL_FD_IS_OWNER |
                                                     CC_LOCAL_FD_IS_AUTHENTICATED) < 0) {
      log_warn(LD_CONFIG, "Could not add local controller connection with given FD.");
      return -1;
    }
  }

  if (options->RunAsDaemon)
    finish_daemon(options->DataDirectory);

  hooks.reschedule_per_second_timer();
  act_on_transport_lines(options);

  if (transition_affects_workers ||
      (options->V3AuthoritativeDir && (!old_options || !old_options->V3AuthoritativeDir))) {
    if (hooks.init_keys() < 0) {
      log_warn(LD_BUG, "Error initializing keys; exiting");
      return -1;
    }
  }

  if (options->PidFile && !sandbox_is_active()) {
    if (hooks.write_pidfile(options->PidFile) < 0) {
      log_err(LD_CONFIG, "Unable to write PIDFile %s", escaped(options->PidFile));
      return -1;
    }
  }

  config_maybe_load_geoip_files(options, old_options);

  if (old_options) {
    prune_address_map(old_options, options);
    if (!old_options->BridgeRelay != !options->BridgeRelay) {
      if (options->BridgeRelay) {
        // A relay turning bridge has clients it saw as a relay in its table.
        const bool was_relay = config_lines_eq(old_options->ORPort_lines, options->ORPort_lines);
        log_info(LD_CONFIG, "We are acting as a bridge now.  Starting new GeoIP stats interval%s.",
                 was_relay ? " in 6 hours from now" : "");
        geoip_bridge_stats_init(time(nullptr) + (was_relay ? 21600 : 0));
      } else {
        log_info(LD_GENERAL, "We are no longer acting as a bridge.  Forgetting GeoIP stats.");
        geoip_bridge_stats_term();
      }
    }
    if (transition_affects_workers) {
      log_info(LD_GENERAL, "Worker-related options changed. Rotating workers.");
      // A process that becomes a relay by reload answers CREATE cells on
      // the worker pool from its first one on, as one started as a relay.
      if ((server_mode(options) && !server_mode(old_options)) ||
          (dir_server_mode(options) && !dir_server_mode(old_options)))
        cpu_init();
      cpuworkers_rotate_keyinfo();
    }
    hooks.dns_reset();
    if (old_options->PerConnBWRate != options->PerConnBWRate ||
        old_options->PerConnBWBurst != options->PerConnBWBurst)
      connection_or_update_token_buckets(get_connection_array(), options);
    if (old_options->BandwidthRate != options->BandwidthRate ||
        old_options->BandwidthBurst != options->BandwidthBurst ||
        old_options->RelayBandwidthRate != options->RelayBandwidthRate ||
        old_options->RelayBandwidthBurst != options->RelayBandwidthBurst)
      connection_bucket_adjust(options);
    if (old_options->MainloopStats != options->MainloopStats)
      reset_main_loop_counters();
    // New entry or exclusion rules may call for another guard context; the
    // circuits built through the old one must not take new streams.
    if (guards_update_all()) {
      circuit_mark_all_unused_circs();
      circuit_mark_all_dirty_circs_as_unusable();
    }
  }

  // A relay keeps the consensuses and diffs it serves from its first
  // server-mode configuration on; what was stored before is checked once.
  if (server_mode(options)) {
    static int cdm_initialized = 0;
    if (!cdm_initialized) {
      cdm_initialized = 1;
      consdiffmgr_configure(nullptr);
      (void)consdiffmgr_validate();
    }
  }

  // The denial-of-service defences guard a public relay only.
  if (public_server_mode(options))
    dos_init();
  else if (old_options && public_server_mode(old_options))
    dos_free_all();

  if (hooks.hs_service_load_all_keys() < 0) {
    log_warn(LD_GENERAL, "Error loading rendezvous service keys");
    return -1;
  }

  scheduler_conf_changed();
  if (accounting_parse_options(options, 0) < 0) {
    log_warn(LD_BUG, "Error in previously validated accounting options");
    return -1;
  }
  if (accounting_is_enabled(options))
    configure_accounting(time(nullptr));
  cmux_ewma_set_options(options, networkstatus_get_latest_consensus());

  act_on_statistics_flags(get_options_mutable(), old_options);

  if (!old_options || options_transition_affects_descriptor(old_options, options))
    hooks.mark_my_descriptor_dirty("config change");

  if (old_options && options_transition_affects_dirauth_timing(old_options, options)) {
    hooks.voting_schedule_recalculate_timing(options, time(nullptr));
    hooks.reschedule_dirvote(options);
  }
  if (init_control_cookie_authentication(options->CookieAuthentication) < 0) {
    log_warn(LD_CONFIG, "Error creating control cookie authentication file.");
    return -1;
  }
  monitor_owning_controller_process(options->OwningControllerProcess);

  char *page = nullptr;
  if (options->DirPortFrontPage) {
    page = read_file_to_str(options->DirPortFrontPage, 0, nullptr);
    if (!page)
      log_warn(LD_CONFIG, "DirPortFrontPage file '%s' not found. Continuing anyway.",
               options->DirPortFrontPage);
  }
  config_set_dirportfrontpage(page);
  return 0;
}

}  // namespace

options_apply_hooks_t *options_apply_hooks(void)
{
  return &hooks;
}

void options_apply_hooks_reset(void)
{
  hooks = options_apply_hooks_t{};
}

smartlist_t *options_get_changed_list(const or_options_t *old_options,
                                      const or_options_t *new_options)
{
  smartlist_t *elements = smartlist_new();
  for (const config_var_t *var = options_format.vars; var->name; ++var) {
    if (var->type == CONFIG_TYPE_OBSOLETE || var->type == CONFIG_TYPE_LINELIST_S)
      continue;
    if (config_is_same(&options_format, new_options, old_options, var->name))
      continue;
    config_line_t *line = config_get_assigned_option(&options_format, new_options, var->name, 1);
    if (line) {
      for (config_line_t *l = line; l; l = l->next) {
        smartlist_add(elements, zub_strdup(l->key));
        smartlist_add(elements, zub_strdup(l->value));
      }
    } else {
      smartlist_add(elements, zub_strdup(var->name));
      smartlist_add(elements, nullptr);
    }
    config_free_lines(line);
  }
  return elements;
}

void options_compute_oos_thresholds(or_options_t *options)
{
  int reserve = options->ConnLimit_ / 20;
  if (reserve > 64)
    reserve = 64;
  options->ConnLimit_high_thresh = options->ConnLimit_ - reserve;
  options->ConnLimit_low_thresh = (options->ConnLimit_ / 4) * 3;
}

const char *options_privacy_warning_reason(const or_options_t *old_options,
                                           const or_options_t *new_options,
                                           int old_min_severity, int new_min_severity)
{
  const bool scrub_off = new_options->SafeLogging_ != SAFELOG_SCRUB_ALL;
  const bool verbose = new_min_severity >= LOG_INFO;
  const bool scrub_changed =
      scrub_off && (!old_options || old_options->SafeLogging_ != new_options->SafeLogging_);
  const bool verbose_changed = verbose && new_min_severity != old_min_severity;
  if (!scrub_changed && !verbose_changed)
    return nullptr;
  if (scrub_off && verbose)
    return "you disabled SafeLogging, and you're logging more than \"notice\"";
  if (scrub_off)
    return "you disabled SafeLogging";
  return "you're logging more than \"notice\"";
}

void config_apply_free_all(void)
{
  libevent_initialized = 0;
}

int set_options(or_options_t *new_val, char **msg)
{
  zub_require(msg);
  *msg = nullptr;
  or_options_t *old_options = config_get_global_options_or_null();
  // Re-applying the record in force (a reload without re-reading): nothing
  // to report, free or re-evaluate.
  const bool same = old_options == new_val;

  config_set_global_options_raw(new_val);
  if (options_act_reversible(old_options, msg) < 0) {
    if (!*msg)
      *msg = zub_strdup("Unknown error applying options.");
    config_set_global_options_raw(old_options);
    return -1;
  }
  if (options_act(old_options) < 0) {
    if (!hooks.event_loop_shutdown_is_pending()) {
      log_err(LD_BUG, "Acting on config options left us in a broken state. Dying.");
      hooks.shutdown_event_loop_and_exit(1);
    }
    config_set_global_options_raw(old_options);
    return -1;
  }
  if (same)
    return 0;
  if (old_options) {
    smartlist_t *changes = options_get_changed_list(old_options, new_val);
    control_event_conf_changed(changes);
    SMARTLIST_FOREACH(changes, char *, cp, zub_free(cp));
    smartlist_free(changes);
    or_options_free(old_options);
  }
  hooks.periodic_events_on_new_options(new_val);
  return 0;
}

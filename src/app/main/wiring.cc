/*
 * Connects modules that must not depend on each other directly, by storing function pointers in
 * the hook tables the lower modules expose. Each wire function fetches one or more tables through
 * an accessor and assigns fields; apart from the accessors and periodic_events_register, the named
 * functions are stored here and not called. Several tables, such as those for status, channels,
 * the per-second timer and relay cells, are filled in parts by different wire functions, so a
 * table must be filled field by field and never replaced whole. wire_hooks runs all the parts and
 * has to finish before code that calls through a hook runs. Where a signature differs from what
 * the table expects, a captureless lambda adapts it, and its body runs at call time, not at wiring
 * time.
 */
#include "app/main/wiring.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_load.h"
#include "app/config/config_services.h"
#include "app/config/options.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr.h"
#include "app/config/statefile.h"
#include "app/config/transport_config.h"
#include "app/main/run_main.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_oos.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/or/channel.h"
#include "core/or/channelpadding.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/circuitstats.h"
#include "core/or/circuituse.h"
#include "core/or/circuituse_choose.h"
#include "core/or/connection_ap_request.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_exit.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "feature/stats/geoip_stats.h"
#include "feature/client/stream_attach.h"
#include "core/or/policies.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "core/or/socks_request.h"
#include "core/or/status.h"
#include "core/proto/proto_socks.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/dnsserv.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/transports.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/control/control_getinfo.h"
#include "core/or/channeltls.h"
#include "core/or/command.h"
#include "feature/nodelist/describe.h"
#include "feature/dirauth/dirauth_periodic.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/reachability.h"
#include "feature/dirauth/recommend_pkg.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/voteflags.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/dircommon/http_response.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_dispatch.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_periodic.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_health.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendmid_legacy.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_intro.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/predict_ports.h"
#include "feature/stats/rephist.h"
#include "lib/net/if_address.h"
#include "lib/process/pidfile.h"
#include "lib/process/restrict.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The option record: its built-in defaults come from the configuration
// engine.
void wire_options(void)
{
  // The function's address is stored without a call, so no defaults are built at this point. The
  // options module gets them when it calls through the hook.
  options_hooks()->builtin_defaults = config_builtin_default_options;
}

// The role predicates ask what the option record does not hold: the ports
// in force, hibernation and the consensus.
void wire_role_predicates(void)
{
  // The accessor must hand back the same table on each call, because what is written through this
  // pointer has to be seen later by the module that owns the table. The compiler checks that each
  // assigned function has the field's exact signature, but it does not notice a field that was
  // left out, so a new field needs its own line here.
  routermode_hooks_t *r = routermode_hooks();
  r->client_proxy_port_configured = ports_client_proxy_configured;
  r->we_are_hibernating = we_are_hibernating;
  r->we_are_fully_hibernating = we_are_fully_hibernating;
  // The hook has no parameter for a consensus, so the lambda supplies a null one and passes the
  // name, default and bounds on unchanged. It captures nothing, which is what allows it to convert
  // to a plain function pointer; a lambda with captures would not compile here. wire_diff_cache
  // installs the same adapter, so a change to one usually belongs in the other.
  r->consensus_param = [](const char *name, int32_t default_val, int32_t min_val,
                          int32_t max_val) {
    return networkstatus_get_param(nullptr, name, default_val, min_val, max_val);
  };
}

// The directory predicates read the relay's own address, exit policy and
// descriptor, and whether circuit building has gone dormant.
void wire_directory_predicates(void)
{
  dirclient_modes_hooks_t *d = dirclient_modes_hooks();
  // The last argument is fixed at 1, so callers of this hook cannot choose it. The transports
  // table has a hook with the same name but another signature, and that one goes through
  // resolve_my_address instead; the two are not interchangeable.
  d->router_pick_published_address = [](const or_options_t *options, uint32_t *addr_out) {
    return router_pick_published_address(options, addr_out, 1);
  };
  d->router_my_exit_policy_is_reject_star = router_my_exit_policy_is_reject_star;
  // The answer has three states: -1 when we have no descriptor of our own, otherwise the
  // descriptor's flag as an int. A caller has to compare with -1 before it treats the result as a
  // yes or no, because -1 also counts as true in a plain test.
  d->router_my_descriptor_supports_tunnelled_dir_requests = [] {
    const routerinfo_t *me = router_get_my_routerinfo();
    return me ? int(me->supports_tunnelled_dir_requests) : -1;
  };
  d->rep_hist_circbuilding_dormant = rep_hist_circbuilding_dormant;
}

// Download schedules take their initial delays from the consensus state
// and the bridges.
void wire_download_schedules(void)
{
  // This fills only the questions that a download schedule asks. The same table also has a fetch
  // field, which wire_directory_client sets, so both functions must have run before downloads can
  // be scheduled and launched.
  dlstatus_hooks_t *d = dlstatus_hooks();
  d->consensus_can_use_multiple_directories = networkstatus_consensus_can_use_multiple_directories;
  d->consensus_is_bootstrapping = networkstatus_consensus_is_bootstrapping;
  d->consensus_can_use_extra_fallbacks = networkstatus_consensus_can_use_extra_fallbacks;
  d->num_bridges_usable = num_bridges_usable;
}

// Hibernation records accounting in the state file, seeds its wake-up
// time with our identity, closes listeners and connections and stops or
// re-plans the main loop; the heartbeat reports the accounting counters.
void wire_hibernation(void)
{
  hibernate_hooks_t *h = hibernate_hooks();
  // These three belong together: one tells whether the state is loaded, one gives access to it,
  // and one asks for a later save after a change. The same trio goes to the circuit build-time,
  // guard and relay key tables, so those modules work on one shared state. Code that changes the
  // state without the third call leaves the change unannounced.
  h->or_state_loaded = or_state_loaded;
  h->get_or_state = get_or_state;
  h->or_state_mark_dirty = or_state_mark_dirty;
  h->server_identity_key_is_set = server_identity_key_is_set;
  h->init_keys = init_keys;
  h->router_get_my_id_digest = router_get_my_id_digest;
  // The short hook name hides a restriction: it is bound to the variant for listeners other than
  // control listeners. Binding it to something broader would change what hibernation shuts down.
  h->close_listeners = connection_mark_all_noncontrol_listeners;
  h->connection_get_by_type = connection_get_by_type;
  h->connection_edge_end = connection_edge_end;
  // This adapter exposes the form that takes just a connection and a reason. The connection table
  // filled in wire_connections takes connection_mark_unattached_ap_, with the trailing underscore,
  // directly, so the two hooks have different signatures although they serve the same end.
  h->mark_unattached_ap = [](entry_connection_t *conn, int reason) {
    connection_mark_unattached_ap(conn, reason);
  };
  h->connection_or_close_normally = connection_or_close_normally;
  h->mark_for_close = [](connection_t *conn) { connection_mark_for_close(conn); };
  // The same shutdown function is given to the options code in wire_configuration, so hibernation
  // and a change of options end the event loop by one path.
  h->shutdown_event_loop_and_exit = zub_shutdown_event_loop_and_exit;
  h->rescan_periodic_events = rescan_periodic_events;
  h->reschedule_per_second_timer = reschedule_per_second_timer;
  h->reset_uptime = reset_uptime;

  // The heartbeat's table is filled in three places. The accounting counters are set here because
  // hibernation owns them, the bulk comes from wire_circuits, and the line on old one-hop circuits
  // comes from wire_circuit_use.
  status_hooks_t *s = status_hooks();
  s->accounting_bytes = get_accounting_bytes;
  s->accounting_interval_end = accounting_get_end_time;
  // The signal handlers read the state but get no way to mark it dirty, unlike the hibernation
  // table above. Their remaining hooks are set in wire_main_loop and wire_relay_keys.
  mainloop_signals_hooks()->or_state_loaded = or_state_loaded;
  mainloop_signals_hooks()->get_or_state = get_or_state;
}

// The bandwidth history asks the state file for a save, and the stability
// history the consensus, the node list and the links; build-time learning
// reads the state file too, and whether its last save failed.
void wire_history(void)
{
  rephist_hooks_t *r = rephist_hooks();
  r->or_state_mark_dirty = or_state_mark_dirty;
  r->check_or_create_data_subdir = check_or_create_data_subdir;
  r->write_to_data_subdir = write_to_data_subdir;
  // The history module knows nothing of the global circuit list, so the walk over it lives here.
  // Each open circuit is reported with the same end_of_interval, which puts them all in one
  // interval, and an empty list reports nothing. The walk goes by index over the live list, so the
  // function it calls must not add or remove circuits.
  r->buffer_stats_add_open_circuits = [](time_t end_of_interval) {
    smartlist_t *circs = circuit_get_global_list();
    for (int i = 0; i < smartlist_len(circs); ++i)
      rep_hist_buffer_stats_add_circ(static_cast<circuit_t *>(smartlist_get(circs, i)),
                                     end_of_interval);
  };
  // The result tells whether the three times were written. Without a consensus it is false and the
  // outputs keep their old contents, so a caller must not read them unless it got true. On success
  // all three are written through the pointers without a test, so none of them may be null.
  r->latest_consensus_times = [](time_t *valid_after, time_t *fresh_until, time_t *valid_until) {
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    if (!ns)
      return false;
    *valid_after = ns->valid_after;
    *fresh_until = ns->fresh_until;
    *valid_until = ns->valid_until;
    return true;
  };
  // An unknown identity gives a null pointer, which callers have to expect. For a known node the
  // string is passed on exactly as node_get_nickname returns it; no copy is made here, so the
  // hook's caller gets nothing that it should free on this lambda's account.
  r->node_nickname_by_id = [](const char *id) -> const char * {
    const node_t *node = node_get_by_id(id);
    return node ? node_get_nickname(node) : nullptr;
  };
  r->connection_or_digest_is_known_relay = connection_or_digest_is_known_relay;

  // The client table keeps connects for the denial-of-service defences,
  // which let go of an entry before it is freed.
  geoip_stats_hooks_t *g = geoip_stats_hooks();
  // The two directions meet in this table: the client statistics ask whether the defences are on,
  // and announce an entry before releasing it so that the defences can drop what they hold on it.
  // wire_control adds one more field to the same table, for the event about clients seen.
  g->dos_enabled = dos_enabled;
  g->dos_geoip_entry_about_to_free = dos_geoip_entry_about_to_free;
  g->refresh_all_country_info = refresh_all_country_info;

  circuitstats_hooks_t *c = circuitstats_hooks();
  c->or_state_loaded = or_state_loaded;
  c->get_or_state = get_or_state;
  c->or_state_mark_dirty = or_state_mark_dirty;
  // Besides the usual access to the state, build-time learning can ask whether the last write of
  // the state file failed. That is a separate question from whether the state is loaded, since a
  // loaded state can still fail to reach the disk.
  c->did_last_state_file_write_fail = did_last_state_file_write_fail;
  c->circuit_change_purpose = circuit_change_purpose;
  c->control_event_circuit_status = control_event_circuit_status;
  c->circuit_any_opened_circuits_cached = circuit_any_opened_circuits_cached;
  c->reschedule_descriptor_update_check = reschedule_descriptor_update_check;

  // Guards ask for a save when they change.
  entrynodes_hooks_t *e = entrynodes_hooks();
  e->or_state_loaded = or_state_loaded;
  e->get_or_state = get_or_state;
  e->or_state_mark_dirty = or_state_mark_dirty;
}

// The circuit handshakes take the relay's keys.
void wire_handshakes(void)
{
  onion_crypto_hooks_t *h = onion_crypto_hooks();
  // The handshake code sits below the relay's key store, so it gets its keys only through these
  // fields. The map that construct_ntor_key_map builds has its matching release function in the
  // same table, which keeps creation and release with one module.
  h->router_get_my_id_digest = router_get_my_id_digest;
  h->dup_onion_keys = dup_onion_keys;
  h->construct_ntor_key_map = construct_ntor_key_map;
  h->ntor_key_map_free_ = ntor_key_map_free_;
  // The extension cells read the consensus.
  onion_hooks()->networkstatus_get_param = networkstatus_get_param;
}

// The main loop: the handlers of each kind of connection and what the
// connection layer asks of the modules above it.
void wire_connections(void)
{
  // Nearly all of these hooks carry the name of the function they are bound to, so a search for
  // the name finds the table field, this line and the implementation together. A rename should
  // keep that correspondence. The fields are grouped by the kind of connection they serve: OR,
  // extended OR, edge, directory and control.
  connection_hooks_t *c = connection_hooks();
  c->connection_or_set_canonical = connection_or_set_canonical;
  c->connection_or_set_ext_or_identifier = connection_or_set_ext_or_identifier;
  c->connection_or_about_to_close = connection_or_about_to_close;
  c->connection_or_clear_identity = connection_or_clear_identity;
  c->connection_or_close_for_error = connection_or_close_for_error;
  c->connection_or_close_normally = connection_or_close_normally;
  c->connection_or_remove_from_ext_or_id_map = connection_or_remove_from_ext_or_id_map;
  // The connection layer holds records whose layout belongs to modules above it, so it releases
  // them through hooks such as this one and the other fields ending in free_ below. A new kind of
  // record attached to a connection needs the same treatment.
  c->or_handshake_state_free_ = or_handshake_state_free_;
  c->connection_or_client_used = connection_or_client_used;
  c->connection_or_finished_connecting = connection_or_finished_connecting;
  c->connection_or_finished_flushing = connection_or_finished_flushing;
  c->connection_or_flushed_some = connection_or_flushed_some;
  c->connection_or_has_cells_queued = connection_or_has_cells_queued;
  c->connection_or_notify_error = connection_or_notify_error;
  c->connection_or_process_inbuf = connection_or_process_inbuf;
  c->connection_or_reached_eof = connection_or_reached_eof;
  c->connection_or_get_num_circuits = connection_or_get_num_circuits;
  c->connection_tls_start_handshake = connection_tls_start_handshake;
  c->connection_tls_continue_handshake = connection_tls_continue_handshake;
  c->errno_to_orconn_end_reason = errno_to_orconn_end_reason;
  c->clear_broken_connection_map = clear_broken_connection_map;
  c->connection_or_clear_connect_failure_map = connection_or_clear_connect_failure_map;
  c->connection_or_clear_ext_or_id_map = connection_or_clear_ext_or_id_map;
  c->connection_or_clear_identity_map = connection_or_clear_identity_map;
  c->channel_notify_flushed = channel_notify_flushed;
  c->channel_close_for_error = channel_close_for_error;
  c->dos_close_client_conn = dos_close_client_conn;
  // A function pointer does not convert to one with a different return type, so the defence type
  // cannot be bound directly. The lambda calls the function and turns its result into the plain
  // int that the connection layer's table declares.
  c->dos_conn_addr_get_defense_type = [](const zub_addr_t *addr) {
    return int(dos_conn_addr_get_defense_type(addr));
  };
  c->connection_ext_or_start_auth = connection_ext_or_start_auth;
  c->connection_ext_or_process_inbuf = connection_ext_or_process_inbuf;
  c->connection_ext_or_finished_flushing = connection_ext_or_finished_flushing;
  c->socks_request_new = socks_request_new;
  c->socks_request_free_ = socks_request_free_;
  c->connection_exit_about_to_close = connection_exit_about_to_close;
  c->connection_ap_about_to_close = connection_ap_about_to_close;
  c->connection_ap_warn_and_unmark_if_pending_circ = connection_ap_warn_and_unmark_if_pending_circ;
  c->connection_mark_unattached_ap_ = connection_mark_unattached_ap_;
  c->connection_ap_process_transparent = connection_ap_process_transparent;
  c->connection_edge_end_errno = connection_edge_end_errno;
  c->connection_edge_finished_connecting = connection_edge_finished_connecting;
  c->connection_edge_finished_flushing = connection_edge_finished_flushing;
  c->connection_edge_flushed_some = connection_edge_flushed_some;
  c->connection_edge_process_inbuf = connection_edge_process_inbuf;
  c->connection_edge_reached_eof = connection_edge_reached_eof;
  c->assert_cpath_layer_ok = assert_cpath_layer_ok;
  c->socks_policy_permits_address = socks_policy_permits_address;
  c->connection_dir_about_to_close = connection_dir_about_to_close;
  c->connection_dir_finished_connecting = connection_dir_finished_connecting;
  c->connection_dir_finished_flushing = connection_dir_finished_flushing;
  c->connection_dir_process_inbuf = connection_dir_process_inbuf;
  c->connection_dir_reached_eof = connection_dir_reached_eof;
  c->connection_dirserv_flushed_some = connection_dirserv_flushed_some;
  c->spooled_resource_free_ = spooled_resource_free_;
  // Releasing a guard state and cancelling it are separate hooks. The circuit registry is given
  // the same cancel function in wire_circuits, so a directory connection and a circuit give up a
  // guard attempt in the same way.
  c->circuit_guard_state_free_ = circuit_guard_state_free_;
  c->entry_guard_cancel = entry_guard_cancel;
  c->dir_policy_permits_address = dir_policy_permits_address;
  c->connection_control_closed = connection_control_closed;
  c->connection_control_finished_flushing = connection_control_finished_flushing;
  c->connection_control_process_inbuf = connection_control_process_inbuf;
  c->connection_control_reached_eof = connection_control_reached_eof;
  c->control_update_global_event_mask = control_update_global_event_mask;
  c->hs_ident_dir_conn_free_ = hs_ident_dir_conn_free_;
  c->hs_ident_edge_conn_free_ = hs_ident_edge_conn_free_;
  c->rend_data_free_ = rend_data_free_;
  c->rend_cmp_service_ids = rend_cmp_service_ids;
  c->rend_data_get_address = rend_data_get_address;
  c->get_socks_args_by_bridge_addrport = get_socks_args_by_bridge_addrport;
  c->get_transport_by_bridge_addrport = get_transport_by_bridge_addrport;
  c->pt_get_socks_args_for_proxy_addrport = pt_get_socks_args_for_proxy_addrport;
  c->parse_http_response = parse_http_response;
  // The list of configured ports has one source. This function is also given to the signal
  // handlers, the relay's router code and the exit policies, so the four of them see the same
  // ports.
  c->get_configured_ports = get_configured_ports;
  c->dnsserv_configure_listener = dnsserv_configure_listener;
  c->reset_last_resolved_addr = reset_last_resolved_addr;
  c->get_interface_address6 = get_interface_address6;
  c->ip_address_changed = ip_address_changed;
  c->dnsserv_close_listener = dnsserv_close_listener;
  c->circuit_close_all_marked = circuit_close_all_marked;
  c->channel_run_cleanup = channel_run_cleanup;
  c->channel_listener_run_cleanup = channel_listener_run_cleanup;
  c->assert_connection_edge_not_dns_pending = assert_connection_edge_not_dns_pending;
}

// The main loop's start-up, the arrival of directory information, an
// address change, the signals and the per-second work.
void wire_main_loop(void)
{
  // This table serves the main loop's start-up and its reactions to directory information and
  // address changes. The signal and per-second tables below are separate, even where they take the
  // same function, as with router_have_minimum_dir_info, which is bound here and again for the
  // timer.
  main_hooks_t *m = main_hooks();
  m->guards_update = guards_update_all;
  // One hook covers both groups: first the circuits not yet used, then the dirty ones. Both calls
  // are needed to stop old circuits of either group from being picked up again. The signal
  // handlers' table below gets only the second call, under its own name.
  m->mark_circuits_unusable = [] {
    circuit_mark_all_unused_circs();
    circuit_mark_all_dirty_circs_as_unusable();
  };
  m->have_minimum_dir_info = router_have_minimum_dir_info;
  m->dir_info_status = get_dir_info_status_string;
  m->too_idle_to_fetch = directory_too_idle_to_fetch_descriptors;
  m->update_descriptor_downloads = update_all_descriptor_downloads;
  m->fetches_from_authorities = directory_fetches_from_authorities;
  m->update_extrainfo_downloads = update_extrainfo_downloads;
  m->any_predicted_circuits = any_predicted_circuits;
  m->reachability_checks = router_do_reachability_checks;
  m->reset_bandwidth_test = reset_bandwidth_test;
  m->router_reset_reachability = router_reset_reachability;
  m->mark_my_descriptor_dirty = mark_my_descriptor_dirty;
  m->router_my_exit_policy_is_reject_star = router_my_exit_policy_is_reject_star;
  m->dns_reset_correctness_checks = dns_reset_correctness_checks;
  m->dns_init = dns_init;
  m->client_identity_key_is_set = client_identity_key_is_set;
  // The same key initialisation is offered to hibernation, to start-up and to the applying of
  // options, so it can be reached from several paths. Changes to init_keys have to allow for each
  // of them.
  m->init_keys = init_keys;
  m->cpu_init = cpu_init;
  m->consdiffmgr_enable_background_compression = consdiffmgr_enable_background_compression;
  // Loading the journal and opening it are two hooks, and the order of their assignment here means
  // nothing at run time. The start-up code that calls them decides which goes first.
  m->keypin_load_journal = keypin_load_journal;
  m->keypin_open_journal = keypin_open_journal;
  m->sr_init = sr_init;
  m->trusted_dirs_reload_certs = trusted_dirs_reload_certs;
  m->router_reload_consensus_networkstatus = router_reload_consensus_networkstatus;
  m->router_reload_router_list = router_reload_router_list;

  mainloop_signals_hooks_t *s = mainloop_signals_hooks();
  s->rend_service_dump_stats = rend_service_dump_stats;
  // The handler asks for one dump, and the lambda produces two: channels first, then channel
  // listeners, both at the severity it was given. The next hook joins cell pool and DNS memory
  // usage in the same manner.
  s->channel_dumpstats = [](int severity) {
    channel_dumpstats(severity);
    channel_listener_dumpstats(severity);
  };
  s->dump_cell_pool_usage = [](int severity) {
    dump_cell_pool_usage(severity);
    dump_dns_mem_usage(severity);
  };
  s->circuit_dump_by_conn = circuit_dump_by_conn;
  s->circuit_mark_all_dirty_circs_as_unusable = circuit_mark_all_dirty_circs_as_unusable;
  // A configuration reload needs both this function and set_options. The first reads the file
  // through the configuration engine and the second installs an options record, so the signal code
  // can drive a reload without depending on the engine itself.
  s->options_init_from_zubrc = options_init_from_zubrc;
  s->set_options = set_options;
  s->get_configured_ports = get_configured_ports;
  s->addressmap_clear_transient = addressmap_clear_transient;
  s->hs_client_purge_state = hs_client_purge_state;
  s->log_heartbeat = log_heartbeat;

  // The per-second table is completed elsewhere: wire_client_requests adds the expiry of waiting
  // client streams and wire_control adds the control port's per-second events. Both run after this
  // function, so the table is not complete when it returns.
  mainloop_timer_hooks_t *t = mainloop_timer_hooks();
  t->we_are_hibernating = we_are_hibernating;
  t->circuit_upgrade_circuits_from_guard_wait = circuit_upgrade_circuits_from_guard_wait;
  t->router_have_minimum_dir_info = router_have_minimum_dir_info;
  t->circuit_build_needed_circs = circuit_build_needed_circs;
  t->circuit_expire_old_circs_as_needed = circuit_expire_old_circs_as_needed;
  t->circuit_expire_building = circuit_expire_building;
  t->circuit_expire_waiting_for_better_guard = circuit_expire_waiting_for_better_guard;
  // Here the hook names are shorter than the functions behind them, so searching for the function
  // name finds this line but not the place where the timer calls it. Search for close_or_normally,
  // or_connect_failed and write_cell as well.
  t->close_or_normally = connection_or_close_normally;
  t->or_connect_failed = connection_or_connect_failed;
  t->write_cell = connection_or_write_cell_to_buf;
  t->dir_reached_eof = connection_dir_reached_eof;
  // The lambda has no return statement, so its type is void and whatever decision the padding code
  // returns is dropped. The timer only triggers the decision and does not act on it.
  t->decide_to_pad_channel = [](channel_t *chan) { channelpadding_decide_to_pad_channel(chan); };
  t->channel_update_bad_for_new_circs = channel_update_bad_for_new_circs;
  t->channel_num_circuits = channel_num_circuits;
  t->channel_is_bad_for_new_circs = channel_is_bad_for_new_circs;
  t->circuit_note_clock_jumped = circuit_note_clock_jumped;
  t->fetch_bridge_descriptors = fetch_bridge_descriptors;
}

// The periodic events: each row comes from the module that owns it, in the
// order the table lists and runs them. The main loop's own rows save the
// state file and write the heartbeat through its hooks.
void wire_periodic_events(void)
{
  main_periodic_hooks_t *p = main_periodic_hooks();
  p->log_heartbeat = log_heartbeat;
  p->circuit_expire_old_circuits_serverside = circuit_expire_old_circuits_serverside;
  p->channel_check_for_duplicates = channel_check_for_duplicates;
  p->or_state_loaded = or_state_loaded;
  // Onion services come in two generations with separate registries, so the total is the sum of
  // both: 2 services in the older one and 3 in the newer give 5. The same sum is installed for the
  // heartbeat and for circuit launching; a change in how services are counted must be made in all
  // three lambdas.
  p->num_onion_services = [] { return rend_num_services() + hs_service_get_num_services(); };
  p->or_state_save = or_state_save;
  p->get_or_state = get_or_state;
  p->has_dns_init_failed = has_dns_init_failed;
  p->dns_init = dns_init;
  p->dns_launch_correctness_checks = dns_launch_correctness_checks;
  p->router_my_exit_policy_is_reject_star = router_my_exit_policy_is_reject_star;
  p->consdiffmgr_cleanup = consdiffmgr_cleanup;
  p->hs_cache_client_intro_state_clean = hs_cache_client_intro_state_clean;
  p->hs_service_run_scheduled_events = hs_service_run_scheduled_events;
  // The caller needs only a yes or no, so the pointer is compared with null and the consensus
  // itself never leaves this lambda. The time is the caller's, which lets the answer be given for
  // the same moment as the rest of its work.
  p->have_live_consensus = [](time_t now) {
    return networkstatus_get_live_consensus(now) != nullptr;
  };
  p->rend_cache_failure_clean = rend_cache_failure_clean;
  // Cache cleaning reaches the onion-service caches, which clean the
  // previous generation's beside their own.
  nodelist_periodic_hooks_t *np = nodelist_periodic_hooks();
  np->hs_cache_clean_as_client = hs_cache_clean_as_client;
  np->hs_cache_clean_as_dir = hs_cache_clean_as_dir;
  // The cleaning is chained: the node list's cache event calls the two hs_cache functions set
  // above, and the onion-service cache calls these two for the older generation's descriptors. If
  // this table were left unfilled, the first link would work but the older caches would be out of
  // its reach.
  hs_cache_hooks_t *hc = hs_cache_hooks();
  hc->rend_cache_clean_v2_descs_as_dir = rend_cache_clean_v2_descs_as_dir;
  hc->rend_cache_clean = rend_cache_clean;

  // A new periodic event needs a line in this list, and its place counts, because the table keeps
  // the order of registration. The rows are passed by address, so they are the owning modules' own
  // objects. The event loop must not run them until wire_hooks has returned, since tables filled
  // after this function, such as those for circuits and the control port, are still incomplete
  // here.
  periodic_events_register(&add_entropy_periodic_event);
  periodic_events_register(&check_expired_networkstatus_periodic_event);
  periodic_events_register(&clean_caches_periodic_event);
  periodic_events_register(&fetch_networkstatus_periodic_event);
  periodic_events_register(&heartbeat_periodic_event);
  periodic_events_register(&launch_descriptor_fetches_periodic_event);
  periodic_events_register(&reset_padding_counts_periodic_event);
  periodic_events_register(&retry_listeners_periodic_event);
  periodic_events_register(&save_state_periodic_event);
  periodic_events_register(&rotate_x509_certificate_periodic_event);
  periodic_events_register(&write_stats_file_periodic_event);
  periodic_events_register(&check_descriptor_periodic_event);
  periodic_events_register(&check_ed_keys_periodic_event);
  periodic_events_register(&check_for_reachability_bw_periodic_event);
  periodic_events_register(&check_onion_keys_expiry_time_periodic_event);
  periodic_events_register(&expire_old_ciruits_serverside_periodic_event);
  periodic_events_register(&reachability_warnings_periodic_event);
  periodic_events_register(&retry_dns_periodic_event);
  periodic_events_register(&rotate_onion_key_periodic_event);
  periodic_events_register(&downrate_stability_periodic_event);
  periodic_events_register(&launch_reachability_tests_periodic_event);
  periodic_events_register(&save_stability_periodic_event);
  periodic_events_register(&check_authority_cert_periodic_event);
  periodic_events_register(&dirvote_periodic_event);
  periodic_events_register(&check_canonical_channels_periodic_event);
  periodic_events_register(&check_dns_honesty_periodic_event);
  periodic_events_register(&hs_service_periodic_event);
  periodic_events_register(&record_bridge_stats_periodic_event);
  periodic_events_register(&rend_cache_failure_clean_periodic_event);
  periodic_events_register(&write_bridge_ns_periodic_event);
  // This is the last row registered here, but not the last of all: wire_transports runs at the end
  // of wire_hooks and adds the check of the transport proxies after it.
  periodic_events_register(&clean_consdiffmgr_periodic_event);
}

// The layers below launch their directory requests through the directory
// client, which sits above them all.
void wire_directory_client(void)
{
  dirrequest_hooks_t *r = dirrequest_hooks();
  // The three request hooks point at the directory client's own functions. The authority's voting
  // code is wired differently: in wire_directory_authority it gets the directory_ functions for
  // posting and fetching, not these dirclient_ ones.
  r->initiate = dirclient_initiate_request;
  r->post_to_dirservers = dirclient_post_to_dirservers;
  r->get_from_all_authorities = dirclient_get_from_all_authorities;
  // This completes the table that wire_download_schedules began. The accessor is called again
  // instead of keeping a pointer, which works because it refers to the same table both times.
  dlstatus_hooks()->fetch = dirclient_get_from_dirserver;
  dir_resource_hooks()->request_to_routerstatus = dirclient_request_to_routerstatus;
}

// The directory documents ask the certificate store and the current
// consensus (node list), the guards and the authority.
void wire_directory_documents(void)
{
  routerparse_hooks_t *p = routerparse_hooks();
  // The parsers need answers from modules that themselves use the parsers, such as the certificate
  // store and the consensus. Taking them through hooks breaks that circle, so no direct call to
  // those modules should be added in the parsing code.
  p->authority_cert_get_by_digests = authority_cert_get_by_digests;
  p->authority_cert_is_blacklisted = authority_cert_is_blacklisted;
  p->get_weight_scale_param = networkstatus_get_weight_scale_param;
  p->get_bw_weight = networkstatus_get_bw_weight;
  p->should_apply_guardfraction = should_apply_guardfraction;
  // Shared-random commits found while parsing are handed to the voting code here, and
  // clear_sr_commits in the next table lets the consensus code drop them. Both ends have to refer
  // to the same store, so these two bindings should be changed together.
  p->parse_sr_commits = dirvote_parse_sr_commits;

  // A consensus install announces itself, in this order.
  networkstatus_hooks_t *n = networkstatus_hooks();
  // The assignments only store pointers, so moving a line here does not change the order in which
  // a new consensus is announced. That order is set where the hooks are called, and this list
  // should be kept in step with it for readers.
  n->clear_sr_commits = dirvote_clear_commits;
  n->control_event_newconsensus = control_event_newconsensus;
  n->control_event_is_interesting = control_event_is_interesting;
  n->control_event_networkstatus_changed = control_event_networkstatus_changed;
  n->dos_consensus_has_changed = dos_consensus_has_changed;
  n->relay_consensus_has_changed = relay_consensus_has_changed;
  n->scheduler_notify_networkstatus_changed = scheduler_notify_networkstatus_changed;
  n->voting_schedule_recalculate_timing = voting_schedule_recalculate_timing;
  n->reschedule_dirvote = reschedule_dirvote;
  // The list of consensus hooks is interrupted here to fill two other tables, and it resumes with
  // nodelist_set_consensus. Look at the pointer in front of each field before adding a line in
  // this stretch.
  voting_schedule_hooks()->networkstatus_get_live_consensus = networkstatus_get_live_consensus;
  hs_common_hooks_t *h = hs_common_hooks();
  h->networkstatus_get_live_consensus = networkstatus_get_live_consensus;
  h->networkstatus_get_latest_consensus = networkstatus_get_latest_consensus;
  // This table takes the function as it is, including the parameter that selects a consensus. The
  // consensus_param hooks of the role predicates and the diff cache hide that parameter and always
  // pass null for it.
  h->networkstatus_get_param = networkstatus_get_param;
  n->nodelist_set_consensus = nodelist_set_consensus;
  n->update_consensus_networkstatus_fetch_time = update_consensus_networkstatus_fetch_time;
  n->cmux_ewma_set_options = cmux_ewma_set_options;
  n->connection_or_update_token_buckets = connection_or_update_token_buckets;
  n->circuit_build_times_new_consensus_params = circuit_build_times_new_consensus_params;
  n->get_circuit_build_times_mutable = get_circuit_build_times_mutable;
  n->channelpadding_new_consensus_params = channelpadding_new_consensus_params;
  n->dirserv_set_cached_consensus_networkstatus = dirserv_set_cached_consensus_networkstatus;
  // The result is discarded on purpose, as the cast to void shows, because the hook returns
  // nothing. The code that installs a consensus is therefore not told whether the diff cache
  // accepted it, and an installation cannot depend on that.
  n->consdiffmgr_add_consensus = [](const char *consensus, const networkstatus_t *ns) {
    (void)consdiffmgr_add_consensus(consensus, ns);
  };
  n->microdesc_reset_outdated_dirservers_list = microdesc_reset_outdated_dirservers_list;
  n->router_dir_info_changed = router_dir_info_changed;
}

// The network view asks the relay who we are, the client about bridges,
// transports and guards, the configuration for our address, and the
// authority for its judgement of relays.
void wire_network_view(void)
{
  nodelist_hooks_t *n = nodelist_hooks();
  // These questions about ourselves are answered by the relay code, which in turn uses the node
  // list. The hooks let the node list recognise our own entry without calling upwards. The OR
  // connection table takes some of the same functions for its own checks.
  n->router_digest_is_me = router_digest_is_me;
  n->router_is_me = router_is_me;
  n->router_get_my_routerinfo = router_get_my_routerinfo;
  n->num_bridges_usable = num_bridges_usable;
  n->node_is_a_configured_bridge = node_is_a_configured_bridge;
  n->routerinfo_is_a_configured_bridge = routerinfo_is_a_configured_bridge;
  n->learned_bridge_descriptor = learned_bridge_descriptor;

  n->pt_proxies_configuration_pending = pt_proxies_configuration_pending;
  n->guard_get_guardfraction_bandwidth = guard_get_guardfraction_bandwidth;
  // Here resolve_my_address is bound directly, so the node list passes all its arguments itself.
  // The transport proxies get it behind a lambda that fills in most of them.
  n->resolve_my_address = resolve_my_address;
  // From here on the hooks belong to the authority's code. The node list calls them by pointer, so
  // it needs no knowledge of how an authority judges a relay, and these bindings are made whether
  // or not this process is an authority.
  n->dirserv_router_get_status = dirserv_router_get_status;
  n->authdir_wants_to_reject_router = authdir_wants_to_reject_router;
  n->dirserv_would_reject_router = dirserv_would_reject_router;
  n->dirserv_single_reachability_test = dirserv_single_reachability_test;
  n->dirserv_set_node_flags_from_authoritative_status =
      dirserv_set_node_flags_from_authoritative_status;
  n->dirserv_should_launch_reachability_test = dirserv_should_launch_reachability_test;
  n->dirserv_set_router_is_running = dirserv_set_router_is_running;
  n->set_routerstatus_from_routerinfo = set_routerstatus_from_routerinfo;
  n->dirserv_compute_bridge_flag_thresholds = dirserv_compute_bridge_flag_thresholds;
  n->dirserv_get_flag_thresholds_line = dirserv_get_flag_thresholds_line;

  dirinfo_status_hooks_t *d = dirinfo_status_hooks();
  d->have_microdesc = cached_microdesc;
  d->have_serverdesc = node_has_serverdesc;
  d->guard_dir_info_missing = entry_guards_get_err_str_if_dir_info_missing;
  // One notice about changed directory information fans out to three modules, in this order: the
  // older generation's directory list, then the newer generation's services, then its clients. A
  // further module that depends on this information should be added here, since the sender knows
  // only the single hook.
  d->hs_dir_info_changed = [] {
    rend_hsdir_routers_changed();
    hs_service_dir_info_changed();
    hs_client_dir_info_changed();
  };
}

// The diff cache reads the live consensus and queues its jobs on the
// worker pool.
void wire_diff_cache(void)
{
  consdiffmgr_hooks_t *d = consdiffmgr_hooks();
  // This is the same adapter as in wire_role_predicates: the hook leaves out the consensus, and a
  // null one is supplied. The default and the two bounds come from the diff cache.
  d->consensus_param = [](const char *name, int32_t default_val, int32_t min_val,
                          int32_t max_val) {
    return networkstatus_get_param(nullptr, name, default_val, min_val, max_val);
  };
  d->cpuworker_queue_work = cpuworker_queue_work;
}

// The handshake queue and workers finish and close circuits.
void wire_cpuworkers(void)
{
  cpuworker_hooks_t *c = cpuworker_hooks();
  // The workers sit below the circuit code but have to deliver a finished handshake or close the
  // circuit when it fails. Both outcomes leave through this table, so the worker code needs no
  // direct call to circuit building.
  c->onionskin_answer = onionskin_answer;
  c->circuit_mark_for_close_ = circuit_mark_for_close_;
  c->channel_is_client = channel_is_client;
}

// The relay's keys ask the configuration for the key directory, the state
// file and the advertised ports, and the authority for its approved
// routers; a reload takes them up again.
void wire_relay_keys(void)
{
  router_hooks_t *r = router_hooks();
  r->init_cookie_authentication = init_cookie_authentication;
  r->create_keys_directory = create_keys_directory;
  // The relay's key code gets the full trio for the state: loaded, access and mark dirty. It can
  // therefore record a change in the state, but the writing itself is left to whoever saves the
  // file.
  r->or_state_loaded = or_state_loaded;
  r->get_or_state = get_or_state;
  r->or_state_mark_dirty = or_state_mark_dirty;
  r->get_first_advertised_port_by_type_af = get_first_advertised_port_by_type_af;
  r->get_last_resolved_addr = get_last_resolved_addr;
  r->resolve_my_address = resolve_my_address;
  r->get_configured_ports = get_configured_ports;
  r->using_default_dir_authorities = using_default_dir_authorities;
  r->dns_seems_to_be_broken = dns_seems_to_be_broken;
  r->has_dns_init_failed = has_dns_init_failed;
  r->port_exists_by_type_addr32h_port = port_exists_by_type_addr32h_port;
  r->get_first_advertised_addr_by_type_af = get_first_advertised_addr_by_type_af;
  r->get_effective_bwrate = get_effective_bwrate;
  r->get_effective_bwburst = get_effective_bwburst;
  r->dirserv_load_fingerprint_file = dirserv_load_fingerprint_file;
  r->dirserv_add_own_fingerprint = dirserv_add_own_fingerprint;
  // The lambda only converts the result to int, since a function with another return type cannot
  // be stored in this field. The descriptor, the message output and the source string are passed
  // on as they came, so the rules of dirserv_add_descriptor on who owns the descriptor afterwards
  // apply to callers of the hook.
  r->dirserv_add_descriptor = [](routerinfo_t *ri, const char **msg, const char *source) {
    return int(dirserv_add_descriptor(ri, msg, source));
  };

  // These four serve a reload by signal, next to the hooks set earlier in wire_main_loop. The
  // fingerprint file loader is the same function the router table received above, so start-up and
  // reload read the file in one way.
  mainloop_signals_hooks_t *m = mainloop_signals_hooks();
  m->load_ed_keys = load_ed_keys;
  m->generate_ed_link_cert = generate_ed_link_cert;
  m->cpuworkers_rotate_keyinfo = cpuworkers_rotate_keyinfo;
  m->dirserv_load_fingerprint_file = dirserv_load_fingerprint_file;
}

// The link handshake proves our identity with the relay's keys.
void wire_link_authentication(void)
{
  or_handshake_hooks_t *h = or_handshake_hooks();
  h->get_current_link_cert_cert = get_current_link_cert_cert;
  // Sending the cells goes through hooks as well as looking up the certificate, so the handshake
  // module decides when a step is due and these functions carry it out. The three senders and the
  // function that computes the authenticate body belong to one exchange and must agree on its
  // format.
  h->connection_or_send_certs_cell = connection_or_send_certs_cell;
  h->connection_or_send_auth_challenge_cell = connection_or_send_auth_challenge_cell;
  h->connection_or_send_authenticate_cell = connection_or_send_authenticate_cell;
  h->connection_or_compute_authenticate_cell_body = connection_or_compute_authenticate_cell_body;
}

// OR connections refuse to connect to ourselves and put our own addresses
// in NETINFO; the guards hear of cells arriving (the network works) and of
// links that failed. No authority records what it reached yet.
void wire_or_connections(void)
{
  connection_or_hooks_t *o = connection_or_hooks();
  o->router_digest_is_me = router_digest_is_me;
  o->router_ed25519_id_is_me = router_ed25519_id_is_me;
  o->router_get_my_routerinfo = router_get_my_routerinfo;
  // The current guard selection is looked up when a cell arrives, not when the hook is set. A
  // pointer taken during wiring would keep referring to the selection of that moment, while this
  // form follows a later change of selection.
  o->note_internet_connectivity = [] {
    entry_guards_note_internet_connectivity(get_guard_selection_info());
  };
  o->entry_guard_chan_failed = entry_guard_chan_failed;
  o->entry_list_is_constrained = entry_list_is_constrained;
  o->dirserv_orconn_tls_done = dirserv_orconn_tls_done;
}

// The heartbeat reads the state file and our own descriptor.
void wire_circuits(void)
{
  status_hooks_t *s = status_hooks();
  // The heartbeat gets read access only: the state and our descriptor, with no hook to mark the
  // state dirty. Its accounting fields were already set in wire_hibernation and are left untouched
  // here.
  s->get_or_state = get_or_state;
  s->router_get_my_routerinfo = router_get_my_routerinfo;
  s->log_dos_summary = dos_log_heartbeat;
  s->log_circuit_handshake_stats = rep_hist_log_circuit_handshake_stats;
  s->log_link_protocol_counts = rep_hist_log_link_protocol_counts;
  s->bridge_client_stats_line = format_client_stats_heartbeat;
  // The heartbeat counts both generations of services, with the same sum as the periodic events.
  // The introduction counters that follow are kept apart by version instead, so they are not to be
  // added up here.
  s->n_onion_services = [] { return rend_num_services() + hs_service_get_num_services(); };
  s->n_introduce2_v2 = hs_stats_get_n_introduce2_v2_cells;
  s->n_introduce2_v3 = hs_stats_get_n_introduce2_v3_cells;
  s->n_rendezvous_launched = [] { return int(hs_stats_get_n_rendezvous_launches()); };

  // Single-onion services decide about a new channel's padding; the
  // relay's keys choose a link's half of the circuit-ID space; whether a
  // peer's address is local is the configuration's question.
  channel_hooks_t *ch = channel_hooks();
  ch->get_server_identity_key = get_server_identity_key;
  // The server key and the client key for TLS are separate hooks, because the identity to use
  // depends on the role we have on a link. wire_channels fills the rest of this table.
  ch->get_tlsclient_identity_key = get_tlsclient_identity_key;
  ch->is_local_addr = is_local_addr;

  // Closing and releasing a circuit tell onion services, the guards and
  // path bias, and free their records; lookups ask them too.
  circuitlist_hooks_t *c = circuitlist_hooks();
  // The registry of circuits only knows that these records exist. Telling the owner, cancelling
  // the guard attempt and releasing the data are separate hooks, and the registry has to notify
  // before it frees, because the notified modules may still read the records.
  c->hs_circ_cleanup = hs_circ_cleanup;
  c->entry_guard_cancel = entry_guard_cancel;
  c->rend_data_free = rend_data_free_;
  c->hs_ident_circuit_free = hs_ident_circuit_free_;
  c->pathbias_check_close = pathbias_check_close;
  // The function behind this hook may return a value, but the lambda passes none on, since the
  // registry's hook is void. The registry reports the failed introduction point with its type and
  // does not act on the outcome.
  c->rend_client_report_intro_point_failure = [](extend_info_t *failed, const rend_data_t *rd,
                                                  unsigned int type) {
    rend_client_report_intro_point_failure(failed, rd, type);
  };
  c->hs_client_note_intro_circ_failure = hs_client_note_intro_circ_failure;
  c->rend_cache_get_total_allocation = rend_cache_get_total_allocation;
  c->rend_cmp_service_ids = rend_cmp_service_ids;
  c->rend_circuit_pk_digest_eq = rend_circuit_pk_digest_eq;
  c->entry_guard_could_succeed = entry_guard_could_succeed;
  // The registry holds the circuits and the guards hold the selection, so the lambda joins them:
  // it looks up the current selection at each call and puts it in front of the two lists. The
  // first list is const and serves as input, the second receives the results, and the answer is
  // returned to the registry unchanged.
  c->entry_guards_upgrade_waiting_circuits = [](const smartlist_t *all, smartlist_t *out) {
    return entry_guards_upgrade_waiting_circuits(get_guard_selection_info(), all, out);
  };
  // Creating, closing and releasing circuits tell build-time learning,
  // circuit use and relay statistics.
  c->circuit_build_times_disabled = circuit_build_times_disabled;
  // A circuit's life is reported to build-time learning through these hooks, while the learning
  // code has its own table, filled in wire_history, to reach circuits in return. The two depend on
  // each other only through these tables.
  c->circuit_build_times_needs_circuits = circuit_build_times_needs_circuits;
  c->circuit_build_times_update_last_circ = circuit_build_times_update_last_circ;
  c->predicted_ports_prediction_time_remaining = predicted_ports_prediction_time_remaining;
  c->rep_hist_buffer_stats_add_circ = rep_hist_buffer_stats_add_circ;
  c->circuit_build_failed = circuit_build_failed;
  c->rep_hist_note_bytes_written = rep_hist_note_bytes_written;
  c->pathbias_count_use_attempt = pathbias_count_use_attempt;
  c->pathbias_mark_use_rollback = pathbias_mark_use_rollback;
  c->pathbias_count_timeout = pathbias_count_timeout;

  // Path selection takes its entry from the guards and its exits' ports
  // from the predictions, then starts building.
  circuitbuild_path_hooks_t *p = circuitbuild_path_hooks();
  // The three stages of a path meet here: the guards supply the entry, the predictions say which
  // ports the exit should serve, and circuit_handle_first_hop starts the connection. The removal
  // hook lets a port be taken off the predicted list again.
  p->guards_choose_guard = guards_choose_guard;
  p->circuit_handle_first_hop = circuit_handle_first_hop;
  p->rep_hist_get_predicted_ports = rep_hist_get_predicted_ports;
  p->rep_hist_remove_predicted_ports = rep_hist_remove_predicted_ports;

  // The cell queues' memory check reaches the descriptor and DNS caches.
  relay_hooks_t *r = relay_hooks();
  r->rend_cache_get_total_allocation = rend_cache_get_total_allocation;
  // For the descriptor caches the measuring hook above comes from the older cache's module, while
  // this hook that frees memory comes from the newer one. For the DNS cache below, both hooks come
  // from the same module. Keep the difference in mind when accounting for what a cleanup released.
  r->hs_cache_handle_oom = hs_cache_handle_oom;
  r->dns_cache_total_allocation = dns_cache_total_allocation;
  r->dns_cache_handle_oom = dns_cache_handle_oom;
  // They reach the streams, the circuit registry, the client statistics
  // and the scheduler too.
  r->half_streams_get_total_allocation = half_streams_get_total_allocation;
  // The client statistics can be both measured and reduced, like the DNS cache. The half-closed
  // streams on the line above only contribute a measured amount, and circuits_handle_oom below
  // only frees, so the measuring and freeing hooks do not form complete pairs.
  r->geoip_client_cache_total_allocation = geoip_client_cache_total_allocation;
  r->geoip_client_cache_handle_oom = geoip_client_cache_handle_oom;
  r->circuits_handle_oom = circuits_handle_oom;
  r->set_streams_blocked_on_circ = set_streams_blocked_on_circ;
  r->scheduler_channel_has_waiting_cells = scheduler_channel_has_waiting_cells;
  // Cells on a probing circuit go to path bias.
  r->pathbias_check_probe_response = pathbias_check_probe_response;
  r->pathbias_count_valid_cells = pathbias_count_valid_cells;
}

// Building circuits reports to path bias, asks the bridges about a first
// hop, and on a relay starts and hears of the reachability self-tests.
// The guards answer for a built circuit once they hand out guard states.
void wire_circuit_building(void)
{
  circuitbuild_hooks_t *b = circuitbuild_hooks();
  // The guard state is passed as a pointer to a pointer, so the guards can replace or clear the
  // caller's own handle; a caller should read it again after the call. The cast turns the guards'
  // result into the plain int that the table declares.
  b->entry_guard_succeeded = [](circuit_guard_state_t **guard_state) {
    return static_cast<int>(entry_guard_succeeded(guard_state));
  };
  b->pathbias_count_build_attempt = pathbias_count_build_attempt;
  b->pathbias_count_build_success = pathbias_count_build_success;
  b->extend_info_is_a_configured_bridge = extend_info_is_a_configured_bridge;
  b->router_get_my_routerinfo = router_get_my_routerinfo;
  // Circuit building, circuit launching and port prediction all receive this same check, so they
  // share one view of whether our OR port was found reachable. router_orport_found_reachable below
  // is the other direction, by which building a circuit reports a success.
  b->check_whether_orport_reachable = check_whether_orport_reachable;
  b->router_do_reachability_checks = router_do_reachability_checks;
  b->router_orport_found_reachable = router_orport_found_reachable;
}

// Launching circuits and their outcomes reach the onion services, the
// guards, the client streams and the relay's self-tests; idle expiry
// cleans the address map.
void wire_circuit_use(void)
{
  circuit_launch_hooks_t *l = circuit_launch_hooks();
  // Both generations are counted, as for the heartbeat and the periodic events, so a process that
  // runs services of just one generation still gets a total above zero.
  l->num_onion_services = [] { return rend_num_services() + hs_service_get_num_services(); };
  l->hs_stats_note_service_rendezvous_launch = hs_stats_note_service_rendezvous_launch;
  l->hs_client_circuit_has_opened = hs_client_circuit_has_opened;
  l->hs_service_circuit_has_opened = hs_service_circuit_has_opened;
  // The expiry table below holds this same function. A rendezvous circuit can therefore be retried
  // both when its launch goes wrong and when it times out, and a change to the function affects
  // both paths.
  l->hs_circ_retry_service_rendezvous_point = hs_circ_retry_service_rendezvous_point;
  l->entry_guard_failed = entry_guard_failed;
  l->check_whether_orport_reachable = check_whether_orport_reachable;
  l->router_perform_bandwidth_test = router_perform_bandwidth_test;
  l->router_do_reachability_checks = router_do_reachability_checks;
  circuit_expiry_hooks_t *x = circuit_expiry_hooks();
  x->addressmap_clean = addressmap_clean;
  // Path bias hears of timeouts through two tables, this one and the circuit registry's. They
  // share one function, so the counts end up in one place.
  x->pathbias_count_timeout = pathbias_count_timeout;
  x->entry_guard_state_should_expire = entry_guard_state_should_expire;
  x->hs_circ_retry_service_rendezvous_point = hs_circ_retry_service_rendezvous_point;
  // This is the third and last addition to the heartbeat's table. It is made here because circuit
  // use owns the search for old one-hop circuits.
  status_hooks()->log_ancient_one_hop_circuits = circuit_log_ancient_one_hop_circuits;
  // Predicted circuits are kept as long as the link padding keeps idle
  // client links.
  predict_ports_hooks_t *pp = predict_ports_hooks();
  pp->circuits_available_timeout = channelpadding_get_circuits_available_timeout;
  pp->check_whether_orport_reachable = check_whether_orport_reachable;
  pp->check_whether_dirport_reachable = check_whether_dirport_reachable;
  pp->circuit_enough_testing_circs = circuit_enough_testing_circs;
}

// A channel's changes reach circuits, build-time learning, the router list,
// client statistics, the DoS defence, padding and the scheduler.
void wire_channels(void)
{
  channel_hooks_t *ch = channel_hooks();
  // The channel layer knows nothing about the circuits that wait on it, so it reports the result
  // of a connection attempt here and asks for all circuits to be detached through the next hook.
  // Without the second one, circuits could keep referring to a channel that is going away.
  ch->circuit_n_chan_done = circuit_n_chan_done;
  ch->circuit_unlink_all_from_channel = circuit_unlink_all_from_channel;
  ch->circuit_build_times_network_is_live = circuit_build_times_network_is_live;
  ch->router_set_status = router_set_status;
  ch->learned_router_identity = learned_router_identity;
  ch->geoip_note_client_seen = geoip_note_client_seen;
  ch->dos_new_client_conn = dos_new_client_conn;
  ch->channelpadding_disable_padding_on_channel = channelpadding_disable_padding_on_channel;
  ch->channelpadding_reduce_padding_on_channel = channelpadding_reduce_padding_on_channel;
  // Releasing a channel and no longer wanting writes are different notices to the scheduler: the
  // first ends its interest in the channel, the second only changes its state. The flush hook
  // after them is the way back, by which a channel pulls cells from its circuits.
  ch->scheduler_release_channel = scheduler_release_channel;
  ch->scheduler_channel_doesnt_want_writes = scheduler_channel_doesnt_want_writes;
  ch->channel_flush_from_first_active_circuit = channel_flush_from_first_active_circuit;
}

// The SOCKS parser asks the address map whether a bare address was mapped;
// client streams keep the answers of their lookups there and answer the
// DNS port's requests; a complete request is rewritten and attached by the
// client code.
void wire_streams(void)
{
  proto_socks_hooks()->addressmap_have_mapping = addressmap_have_mapping;
  // The edge code hands out results in two directions: address answers go into the address map,
  // and requests from the DNS port go back to the DNS server. dnsserv_reject_request is the
  // counterpart of dnsserv_resolved for a request that gets no answer.
  connection_edge_hooks_t *e = connection_edge_hooks();
  e->client_dns_set_addressmap = client_dns_set_addressmap;
  e->client_dns_set_reverse_addressmap = client_dns_set_reverse_addressmap;
  e->dnsserv_reject_request = dnsserv_reject_request;
  e->dnsserv_resolved = dnsserv_resolved;
  e->connection_ap_handshake_rewrite_and_attach = connection_ap_handshake_rewrite_and_attach;
  e->connection_dns_remove = connection_dns_remove;
  e->pathbias_mark_use_success = pathbias_mark_use_success;
  // This notice goes to the older generation's client directly. The newer onion-service code
  // receives the same function in wire_onion_services, so there are two ways to reach it.
  e->rend_client_note_connection_attempt_ended = rend_client_note_connection_attempt_ended;

  // Exit streams are resolved and checked against our own exit policy;
  // the resolver connects those whose lookup completes.
  connection_exit_hooks_t *x = connection_exit_hooks();
  x->dns_resolve = dns_resolve;
  x->router_compare_to_my_exit_policy = router_compare_to_my_exit_policy;
  // A stream on a service's rendezvous circuit goes to its port mapping.
  x->hs_ident_edge_conn_new = hs_ident_edge_conn_new;
  // The generations have parallel functions for finding the target of a service stream: this one
  // for the newer and rend_service_set_connection_addr_port for the older. The two lines between
  // and around them supply the matching identity records.
  x->hs_service_set_conn_addr_port = hs_service_set_conn_addr_port;
  x->rend_data_dup = rend_data_dup;
  x->rend_service_set_connection_addr_port = rend_service_set_connection_addr_port;
  // This closes a loop between two modules: an exit stream asks the resolver through dns_resolve
  // above, and the resolver hands the stream back through this hook. Each side calls the other
  // only by pointer.
  dns_hooks()->connection_exit_connect = connection_exit_connect;
  // A client stream to an onion address waits on the onion-service client.
  stream_attach_hooks_t *a = stream_attach_hooks();
  a->hs_ident_edge_conn_new = hs_ident_edge_conn_new;
  // The result is -1 when no descriptor is cached for this key, and otherwise the answer on
  // whether an introduction point is usable. The caller can thus tell a missing descriptor, which
  // has to be fetched, from a cached one that has no usable point.
  a->hs_client_cached_desc_usable = [](const ed25519_public_key_t *identity_pk) {
    const hs_descriptor_t *desc = hs_cache_lookup_as_client(identity_pk);
    return desc ? hs_client_any_intro_points_usable(identity_pk, desc) : -1;
  };
  a->hs_client_refetch_hsdesc = hs_client_refetch_hsdesc;
  // A return of 0 means that no authorization is known for the address, and then neither output is
  // written. On 1 both are filled. The cookie is copied as REND_DESC_COOKIE_LEN raw bytes with no
  // terminator, so cookie_out needs room for exactly that many and must not be treated as a
  // string.
  a->rend_client_authorization = [](const char *address, uint8_t *cookie_out, int *type_out) {
    const rend_service_authorization_t *auth = rend_client_lookup_service_authorization(address);
    if (!auth)
      return 0;
    memcpy(cookie_out, auth->descriptor_cookie, REND_DESC_COOKIE_LEN);
    *type_out = auth->auth_type;
    return 1;
  };
  // The second argument, for which the hook has no parameter, is passed as null. The type arrives
  // as an int, which is also the form in which rend_client_authorization above hands it out, and
  // is cast back to the enumeration, so callers should pass on such a value and not invent one.
  a->rend_data_client_create = [](const char *address, const char *cookie, int type) {
    return rend_data_client_create(address, nullptr, cookie, rend_auth_type_t(type));
  };
  // A negative result is the lookup's own error code, returned unchanged: if the lookup gives -2,
  // the caller sees -2 and the introduction points are not examined. Otherwise the result tells
  // whether the entry has a usable one. The entry is read only after a lookup that did not fail,
  // which is why the test comes first. The hook for the newer generation has a single failure
  // value, -1.
  a->rend_client_cached_desc_usable = [](const char *address) {
    rend_cache_entry_t *entry = nullptr;
    const int r = rend_cache_lookup_entry(address, -1, &entry);
    return r < 0 ? r : rend_client_any_intro_points_usable(entry);
  };
  a->rend_client_refetch_v2_renddesc = rend_client_refetch_v2_renddesc;
}

// Client requests count failures per destination in the address map, drop
// TrackHostExits mappings and apply the plaintext-port rules when a chosen
// exit fails them, and name path-bias states in their warnings; the
// per-second timer retries and gives up on them.
void wire_client_requests(void)
{
  connection_ap_request_hooks_t *r = connection_ap_request_hooks();
  // Failures are counted and cleared by destination in the address map, so the two hooks have to
  // be given the same address for a success to undo earlier failures.
  r->client_dns_incr_failures = client_dns_incr_failures;
  r->client_dns_clear_failures = client_dns_clear_failures;
  r->clear_trackexithost_mappings = clear_trackexithost_mappings;
  r->consider_plaintext_ports = consider_plaintext_ports;
  r->pathbias_state_to_string = pathbias_state_to_string;
  // The timer's table began in wire_main_loop. This field is set here because expiring client
  // streams belongs to the request code, and the timer knows only the hook.
  mainloop_timer_hooks()->connection_ap_expire_beginning = connection_ap_expire_beginning;
}

// Choosing a circuit for a stream remembers exits in the address map and
// tries guards again without directory information; onion-service streams
// get their introduction points, descriptors and INTRODUCE1 from the
// onion-service client, and their circuits the service's identity.
void wire_circuit_choice(void)
{
  circuit_choose_hooks_t *c = circuit_choose_hooks();
  c->addressmap_have_mapping = addressmap_have_mapping;
  // The lambda fixes the source to ADDRMAPSRC_TRACKEXIT and the last two arguments to zero, so the
  // circuit code can register no other kind of mapping through it. new_address is passed on
  // without a copy, so whatever addressmap_register requires about its ownership holds for callers
  // of this hook as well.
  c->addressmap_register_trackexit = [](const char *address, char *new_address, time_t expires) {
    addressmap_register(address, new_address, expires, ADDRMAPSRC_TRACKEXIT, 0, 0);
  };
  c->entry_list_is_constrained = entry_list_is_constrained;
  c->guards_retry_optimistic = guards_retry_optimistic;
  c->hs_client_get_random_intro_from_edge = hs_client_get_random_intro_from_edge;
  c->rend_client_refetch_v2_renddesc = rend_client_refetch_v2_renddesc;
  // The circuit code knows a stream's identity record, while the fetch needs only the key inside
  // it. The record must not be null, since the address of its key is taken without a test. The
  // stream table in wire_streams binds the same function directly, as its callers already have the
  // key.
  c->hs_client_refetch_hsdesc = [](const hs_ident_edge_conn_t *ident) {
    return hs_client_refetch_hsdesc(&ident->identity_pk);
  };
  c->hs_client_send_introduce1 = hs_client_send_introduce1;
  c->hs_client_note_connection_attempt_succeeded = hs_client_note_connection_attempt_succeeded;
  c->rend_data_dup = rend_data_dup;
  // A new circuit record is made from the stream's service key alone; no other field of the
  // stream's record is carried over. The kind comes as an int and is cast without a check, so it
  // has to be a value of the enumeration. The registry's hs_ident_circuit_free hook is the
  // matching release.
  c->hs_ident_circuit_new = [](const hs_ident_edge_conn_t *ident, int kind) {
    return hs_ident_circuit_new(&ident->identity_pk, hs_ident_circuit_type_t(kind));
  };
  // Only the two identity keys are compared, so a circuit and a stream match if they belong to the
  // same service, whatever their other fields hold. Neither record may be null, because both are
  // read without a test.
  c->hs_ident_same_service = [](const hs_ident_circuit_t *circ_ident,
                                const hs_ident_edge_conn_t *edge_ident) {
    return ed25519_pubkey_eq(&circ_ident->identity_pk, &edge_ident->identity_pk);
  };
}

// Exit policies reject the addresses of the configured ports; the
// "exit-policy/" answers come from our own descriptor.
void wire_policies(void)
{
  // The accessor is called anew for each field, with the same effect as keeping a pointer,
  // provided that it refers to one table throughout.
  policies_hooks()->configured_ports = get_configured_ports;
  policies_hooks()->router_get_my_routerinfo_with_err = router_get_my_routerinfo_with_err;
  // The lookup above reports its failure as an error value, and these two interpret it: one as
  // text, the other as whether it is only temporary. They must come from the module that defines
  // the values, so the three bindings belong together.
  policies_hooks()->routerinfo_err_to_string = routerinfo_err_to_string;
  policies_hooks()->routerinfo_err_is_transient = routerinfo_err_is_transient;
  policies_hooks()->router_dump_exit_policy_to_string = router_dump_exit_policy_to_string;
}

// Applying options reaches the main loop, the listeners, the state file,
// the relay and the exit resolver; validating them, the authority's files.
void wire_configuration(void)
{
  options_apply_hooks_t *a = options_apply_hooks();
  // The limit is an int in the options and becomes an rlim_t here. That type is unsigned on POSIX
  // systems, so the limit has to be zero or more: -1 would turn into the largest possible value.
  // The maximum is written through max_out and the result is returned as it is.
  a->set_max_file_descriptors = [](int limit, int *max_out) {
    return set_max_file_descriptors(static_cast<rlim_t>(limit), max_out);
  };
  a->retry_all_listeners = retry_all_listeners;
  a->mark_all_noncontrol_connections = connection_mark_all_noncontrol_connections;
  a->connection_check_oos = connection_check_oos;
  // Asking whether we hold the lock and trying to take it are separate hooks, so applying options
  // again can skip the attempt when the lock is already held by this process.
  a->have_lockfile = have_lockfile;
  a->try_locking = try_locking;
  a->or_state_load = or_state_load;
  a->reschedule_per_second_timer = reschedule_per_second_timer;
  a->init_keys = init_keys;
  a->write_pidfile = write_pidfile;
  // The lambda returns nothing, so an outcome reported by dns_reset would not reach the options
  // code. It also gives the field a plain void signature with no arguments.
  a->dns_reset = [] { dns_reset(); };
  a->mark_my_descriptor_dirty = mark_my_descriptor_dirty;
  // This pair, the voting timing and the rescheduling of the vote, is also given to the consensus
  // code in wire_directory_documents. New options and a new consensus can both move the voting
  // times, and each needs the timing recalculated before the vote is scheduled by it.
  a->voting_schedule_recalculate_timing = voting_schedule_recalculate_timing;
  a->reschedule_dirvote = reschedule_dirvote;
  a->periodic_events_on_new_options = periodic_events_on_new_options;
  a->shutdown_event_loop_and_exit = zub_shutdown_event_loop_and_exit;
  a->event_loop_shutdown_is_pending = zub_event_loop_shutdown_is_pending;
  // Configuring the services and client authorizations is separate from loading the keys, which
  // has its own hook below. The split lets the options code check a configuration without touching
  // the keys.
  a->hs_config_service_all = hs_config_service_all;
  a->hs_config_client_auth_all = hs_config_client_auth_all;
  a->hs_service_load_all_keys = hs_service_load_all_keys;

  options_validate_hooks_t *v = options_validate_hooks();
  // Validation sits in the configuration layer, but the formats of these files and lines belong to
  // the authority. With the authority's own readers bound here, a setting is checked by the same
  // code that later uses it.
  v->dirserv_read_measured_bandwidths = dirserv_read_measured_bandwidths;
  v->dirserv_read_guardfraction_file = dirserv_read_guardfraction_file;
  v->validate_recommended_package_line = validate_recommended_package_line;
  v->format_recommended_version_list = format_recommended_version_list;
}

// The directory authority asks when the process started.
void wire_directory_authority(void)
{
  // The start time is converted to time_t for the table. It is read at each call, so it need not
  // be known yet when the hooks are set.
  dirauth_hooks()->time_of_process_start = [] { return time_t(get_time_of_process_start()); };
  dirvote_hooks_t *d = dirvote_hooks();
  d->directory_post_to_dirservers = directory_post_to_dirservers;
  d->directory_get_from_all_authorities = directory_get_from_all_authorities;
}

// Onion-service relay cells reach the introduction and rendezvous points;
// the onion-service code hands the previous generation's lines, keys and
// cells to its modules.
void wire_onion_services(void)
{
  // The relay table was mostly filled in wire_circuits. This field sends the onion-service cells
  // on, so that the relay code does not need to tell the generations apart itself.
  relay_hooks()->rend_process_relay_cell = rend_process_relay_cell;
  hs_legacy_hooks_t *l = hs_legacy_hooks();
  l->rend_config_service = rend_config_service;
  l->rend_service_prune_list = rend_service_prune_list;
  l->rend_service_free_staging_list = rend_service_free_staging_list;
  l->rend_service_key_on_disk = rend_service_key_on_disk;
  l->rend_service_load_all_keys = rend_service_load_all_keys;
  // This and the next four hooks are the service side of the older generation, from an opened
  // introduction circuit to a relaunched rendezvous. The client side follows further down, from
  // rend_client_get_random_intro to rend_client_receive_rendezvous.
  l->rend_service_intro_has_opened = rend_service_intro_has_opened;
  l->rend_service_intro_established = rend_service_intro_established;
  l->rend_service_receive_introduction = rend_service_receive_introduction;
  l->rend_service_rendezvous_has_opened = rend_service_rendezvous_has_opened;
  l->rend_service_relaunch_rendezvous = rend_service_relaunch_rendezvous;
  l->rend_parse_service_authorization = rend_parse_service_authorization;
  l->rend_client_note_connection_attempt_ended = rend_client_note_connection_attempt_ended;
  l->rend_client_purge_state = rend_client_purge_state;
  // This one line runs against the direction of its neighbours and fills a different table: the
  // older client code gets a function of the newer client, where the lines around it give the
  // newer code functions of the older.
  rend_client_intro_hooks()->reextend_intro_circuit = hs_client_reextend_intro_circuit;
  l->rend_client_get_random_intro = rend_client_get_random_intro;
  l->rend_client_introcirc_has_opened = rend_client_introcirc_has_opened;
  l->rend_client_rendcirc_has_opened = rend_client_rendcirc_has_opened;
  l->rend_client_send_introduction = rend_client_send_introduction;
  l->rend_client_introduction_acked = rend_client_introduction_acked;
  l->rend_client_receive_rendezvous = rend_client_receive_rendezvous;
  l->rend_mid_establish_intro_legacy = rend_mid_establish_intro_legacy;
  l->rend_mid_introduce_legacy = rend_mid_introduce_legacy;
  l->rend_service_encode_establish_intro_cell = rend_service_encode_establish_intro_cell;
  // Only the older generation is counted here, unlike the num_onion_services hooks, which return
  // the sum of both. Binding a sum to this field would make a caller that adds its own services
  // count them twice.
  l->rend_num_services = rend_num_services;
  l->rend_consider_services_intro_points = rend_consider_services_intro_points;
  l->rend_consider_services_upload = rend_consider_services_upload;
  l->rend_consider_descriptor_republication = rend_consider_descriptor_republication;
}

// The control port reaches the configuration engine; the events below it
// reach the control port's delivery.
void wire_control(void)
{
  control_hooks_t *c = control_hooks();
  // The control port changes options through the configuration engine, so a setting made there
  // passes the same trial assignment as one from elsewhere. It cannot write the options record
  // through this table.
  c->options_trial_assign = options_trial_assign;
  c->option_is_recognized = option_is_recognized;
  c->option_get_canonical_name = option_get_canonical_name;
  c->option_get_assignment = option_get_assignment;
  c->options_init_from_string = options_init_from_string;
  c->options_save_current = options_save_current;
  c->init_cookie_authentication = init_cookie_authentication;
  c->getinfo_helper_config = getinfo_helper_config;
  c->hs_service_lookup_current_desc = hs_service_lookup_current_desc;
  c->options_dump = options_dump;
  c->get_zubrc_fname = get_zubrc_fname;
  c->directories_have_accepted_server_descriptor = directories_have_accepted_server_descriptor;
  c->dirserv_get_routerdescs = dirserv_get_routerdescs;
  c->dirserv_get_consensus = dirserv_get_consensus;
  c->geoip_get_bridge_stats_controller = geoip_get_bridge_stats_controller;
  // The client statistics were wired in wire_history; only this event is added here, because the
  // control port delivers it. The next line does the same for the per-second timer's table.
  geoip_stats_hooks()->control_event_clients_seen = control_event_clients_seen;
  mainloop_timer_hooks()->control_per_second_events = control_per_second_events;

  control_events_hooks_t *e = control_events_hooks();
  // Events can leave in two ways: scheduled, so that the control port delivers them later, or at
  // once through the next hook, which fixes the argument of queued_events_flush_all at 1.
  e->schedule_flush = control_schedule_event_flush;
  e->flush_now = [] { queued_events_flush_all(1); };
  e->circuit_describe_status_for_controller = circuit_describe_status_for_controller;
  e->circuit_purpose_to_controller_string = circuit_purpose_to_controller_string;
  e->circuit_purpose_to_controller_hs_state_string =
      circuit_purpose_to_controller_hs_state_string;
  e->orconn_target_get_name = orconn_target_get_name;
  // The count has two parts: circuits still waiting for the channel and circuits already on the
  // connection. With 2 waiting and 5 attached the result is 7. A connection may have no channel
  // yet; the first part is then 0, and the test keeps a null channel from being converted to its
  // base type.
  e->orconn_count_circuits = [](or_connection_t *conn) {
    const int pending =
        conn->chan ? circuit_count_pending_on_channel(channel_tls_to_base(conn->chan)) : 0;
    return pending + connection_or_get_num_circuits(conn);
  };
  // The name is written first, whether or not the node is known, and the result then tells which
  // case it was: 1 for a known node, 0 for an unknown one. The buffer must have the size that
  // node_get_verbose_nickname_by_id needs, since no length is passed.
  e->node_long_name_by_id = [](const char *identity, char *out) {
    node_get_verbose_nickname_by_id(identity, out);
    return node_get_by_id(identity) ? 1 : 0;
  };
  e->router_get_verbose_nickname = router_get_verbose_nickname;
  e->networkstatus_getinfo_helper_single = networkstatus_getinfo_helper_single;
  e->get_connection_array = get_connection_array;
  e->circuit_get_global_list = circuit_get_global_list;
  e->cell_command_to_string = cell_command_to_string;
  e->router_have_consensus_path = [] { return int(router_have_consensus_path()); };
  e->we_are_hibernating = we_are_hibernating;
  // The lambda only fixes the hook's type to void with these two parameters. Severity and log
  // domain are chosen by the event code and passed on unchanged.
  e->connection_or_report_broken_states = [](int severity, uint32_t domain) {
    connection_or_report_broken_states(severity, domain);
  };
  e->any_other_active_or_conns = any_other_active_or_conns;
}

}  // namespace

// Managed transport proxies ask the configuration, the state file, the
// relay and its address; the main loop drives them once a second.
void wire_transports(void)
{
  // Unlike the other parts, this function lies outside the unnamed namespace, so it can be called
  // from other source files. A call besides the one in wire_hooks would store the same pointers
  // again, but would also register the periodic event a second time.
  transports_hooks_t *t = transports_hooks();
  t->get_first_listener_addrport_string = get_first_listener_addrport_string;
  t->get_stored_bindaddr_for_server_transport = get_stored_bindaddr_for_server_transport;
  t->get_options_for_server_transport = get_options_for_server_transport;
  t->save_transport_to_state = save_transport_to_state;
  t->get_ext_or_auth_cookie_file_name = get_ext_or_auth_cookie_file_name;
  t->mark_my_descriptor_dirty = mark_my_descriptor_dirty;
  // The proxies supply only the place for the address; the lambda adds the log level and the
  // options and passes null for the last two arguments. The options are fetched at each call, so a
  // reload that installs new ones takes effect without wiring again.
  t->router_pick_published_address = [](uint32_t *addr_out) {
    return resolve_my_address(LOG_INFO, get_options(), addr_out, nullptr, nullptr);
  };
  // This registration is what makes the proxies part of the main loop. It comes after the rows of
  // wire_periodic_events only because of the order of calls in wire_hooks.
  periodic_events_register(&check_pt_proxies_periodic_event);
}

// Most of these calls could change places, because they write different fields, even where they
// share a table. Only the two that register periodic events depend on their order. The whole must
// run before the first use of a hook, since a field not yet set here still holds its table's
// initial value.
void wire_hooks(void)
{
  wire_options();
  wire_streams();
  wire_client_requests();
  wire_role_predicates();
  wire_directory_predicates();
  wire_download_schedules();
  wire_hibernation();
  wire_history();
  wire_handshakes();
  wire_connections();
  wire_main_loop();
  // This has to stay ahead of wire_transports, which adds its own row to the same list of periodic
  // events. Swapping the two would move the proxy check from the end of the list to its start.
  wire_periodic_events();
  wire_directory_documents();
  wire_directory_client();
  wire_network_view();
  wire_cpuworkers();
  wire_diff_cache();
  wire_relay_keys();
  wire_link_authentication();
  wire_or_connections();
  wire_circuits();
  wire_circuit_building();
  wire_circuit_use();
  wire_channels();
  wire_policies();
  wire_circuit_choice();
  wire_configuration();
  wire_directory_authority();
  wire_onion_services();
  wire_control();
  wire_transports();
}

#include "app/main/wiring.h"

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/options.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr.h"
#include "app/config/statefile.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/or/channel.h"
#include "core/or/channelpadding.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/circuitstats.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "core/or/policies.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "core/or/status.h"
#include "core/proto/proto_socks.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/dnsserv.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/transports.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendservice.h"
#include "feature/stats/rephist.h"

namespace {

// The option record: its built-in defaults come from the configuration
// engine.
void wire_options(void)
{
  options_hooks()->builtin_defaults = config_builtin_default_options;
}

// The role predicates ask what the option record does not hold: the ports
// in force, hibernation and the consensus.
void wire_role_predicates(void)
{
  routermode_hooks_t *r = routermode_hooks();
  r->client_proxy_port_configured = ports_client_proxy_configured;
  r->we_are_hibernating = we_are_hibernating;
  r->we_are_fully_hibernating = we_are_fully_hibernating;
  r->consensus_param = [](const char *name, int32_t default_val, int32_t min_val,
                          int32_t max_val) {
    return networkstatus_get_param(nullptr, name, default_val, min_val, max_val);
  };
}

// The bandwidth history asks the state file for a save.
void wire_history(void)
{
  rephist_hooks()->or_state_mark_dirty = or_state_mark_dirty;
}

// The circuit handshakes take the relay's keys.
void wire_handshakes(void)
{
  onion_crypto_hooks_t *h = onion_crypto_hooks();
  h->router_get_my_id_digest = router_get_my_id_digest;
  h->dup_onion_keys = dup_onion_keys;
  h->construct_ntor_key_map = construct_ntor_key_map;
  h->ntor_key_map_free_ = ntor_key_map_free_;
  // The extension cells read the consensus.
  onion_hooks()->networkstatus_get_param = networkstatus_get_param;
}

// The statistics signal reports the channels, the cells on circuits and
// the circuits; a new identity retires the circuits that carried streams.
void wire_main_loop(void)
{
  mainloop_signals_hooks_t *g = mainloop_signals_hooks();
  g->channel_dumpstats = [](int severity) {
    channel_dumpstats(severity);
    channel_listener_dumpstats(severity);
  };
  g->dump_cell_pool_usage = dump_cell_pool_usage;
  g->circuit_dump_by_conn = circuit_dump_by_conn;
  g->circuit_mark_all_dirty_circs_as_unusable = circuit_mark_all_dirty_circs_as_unusable;
}

// The directory documents ask the certificate store and the current
// consensus (node list), the guards and the authority.
void wire_directory_documents(void)
{
  routerparse_hooks_t *p = routerparse_hooks();
  p->authority_cert_get_by_digests = authority_cert_get_by_digests;
  p->authority_cert_is_blacklisted = authority_cert_is_blacklisted;
  p->get_weight_scale_param = networkstatus_get_weight_scale_param;
  p->get_bw_weight = networkstatus_get_bw_weight;
  p->should_apply_guardfraction = should_apply_guardfraction;
  p->parse_sr_commits = dirvote_parse_sr_commits;

  // A consensus install announces itself, in this order.
  networkstatus_hooks_t *n = networkstatus_hooks();
  n->clear_sr_commits = dirvote_clear_commits;
  n->control_event_newconsensus = control_event_newconsensus;
  n->control_event_is_interesting = control_event_is_interesting;
  n->control_event_networkstatus_changed = control_event_networkstatus_changed;
  n->dos_consensus_has_changed = dos_consensus_has_changed;
  n->relay_consensus_has_changed = relay_consensus_has_changed;
  n->scheduler_notify_networkstatus_changed = scheduler_notify_networkstatus_changed;
  n->voting_schedule_recalculate_timing = voting_schedule_recalculate_timing;
  n->reschedule_dirvote = reschedule_dirvote;
  n->nodelist_set_consensus = nodelist_set_consensus;
  n->update_consensus_networkstatus_fetch_time = update_consensus_networkstatus_fetch_time;
  n->cmux_ewma_set_options = cmux_ewma_set_options;
  n->connection_or_update_token_buckets = connection_or_update_token_buckets;
  n->circuit_build_times_new_consensus_params = circuit_build_times_new_consensus_params;
  n->get_circuit_build_times_mutable = get_circuit_build_times_mutable;
  n->channelpadding_new_consensus_params = channelpadding_new_consensus_params;
  n->dirserv_set_cached_consensus_networkstatus = dirserv_set_cached_consensus_networkstatus;
  n->consdiffmgr_add_consensus = consdiffmgr_add_consensus;
  n->microdesc_reset_outdated_dirservers_list = microdesc_reset_outdated_dirservers_list;
  n->router_dir_info_changed = router_dir_info_changed;
}

// The network view asks the relay who we are, the client about bridges,
// transports and guards, and the configuration for our address.
void wire_network_view(void)
{
  nodelist_hooks_t *n = nodelist_hooks();
  n->router_digest_is_me = router_digest_is_me;
  n->router_is_me = router_is_me;
  n->router_get_my_routerinfo = router_get_my_routerinfo;
  n->num_bridges_usable = num_bridges_usable;
  n->node_is_a_configured_bridge = node_is_a_configured_bridge;
  n->routerinfo_is_a_configured_bridge = routerinfo_is_a_configured_bridge;
  n->pt_proxies_configuration_pending = pt_proxies_configuration_pending;
  n->guard_get_guardfraction_bandwidth = guard_get_guardfraction_bandwidth;
  n->resolve_my_address = resolve_my_address;

  dirinfo_status_hooks_t *d = dirinfo_status_hooks();
  d->have_microdesc = cached_microdesc;
  d->have_serverdesc = node_has_serverdesc;
  d->guard_dir_info_missing = entry_guards_get_err_str_if_dir_info_missing;
  d->hs_dir_info_changed = [] {
    hs_service_dir_info_changed();
    hs_client_dir_info_changed();
  };
}

// The handshake queue and workers finish and close circuits.
void wire_cpuworkers(void)
{
  cpuworker_hooks_t *c = cpuworker_hooks();
  c->onionskin_answer = onionskin_answer;
  c->circuit_mark_for_close_ = circuit_mark_for_close_;
  c->channel_is_client = channel_is_client;
}

// The relay's keys ask the configuration for the key directory, the state
// file and the advertised ports; a reload takes them up again.
void wire_relay_keys(void)
{
  router_hooks_t *r = router_hooks();
  r->create_keys_directory = create_keys_directory;
  r->or_state_loaded = or_state_loaded;
  r->get_or_state = get_or_state;
  r->or_state_mark_dirty = or_state_mark_dirty;
  r->get_first_advertised_port_by_type_af = get_first_advertised_port_by_type_af;

  mainloop_signals_hooks_t *m = mainloop_signals_hooks();
  m->load_ed_keys = load_ed_keys;
  m->generate_ed_link_cert = generate_ed_link_cert;
  m->cpuworkers_rotate_keyinfo = cpuworkers_rotate_keyinfo;
}

// The heartbeat reads the state file and our own descriptor.
void wire_circuits(void)
{
  status_hooks_t *s = status_hooks();
  s->get_or_state = get_or_state;
  s->router_get_my_routerinfo = router_get_my_routerinfo;

  // Single-onion services decide about a new channel's padding; the
  // relay's keys choose a link's half of the circuit-ID space.
  channel_hooks_t *ch = channel_hooks();
  ch->rend_service_allow_non_anonymous_connection = rend_service_allow_non_anonymous_connection;
  ch->get_server_identity_key = get_server_identity_key;
  ch->get_tlsclient_identity_key = get_tlsclient_identity_key;

  // Closing and releasing a circuit tell onion services, the guards and
  // path bias, and free their records; lookups ask them too.
  circuitlist_hooks_t *c = circuitlist_hooks();
  c->hs_circ_cleanup = hs_circ_cleanup;
  c->entry_guard_cancel = entry_guard_cancel;
  c->rend_data_free = rend_data_free_;
  c->hs_ident_circuit_free = hs_ident_circuit_free_;
  c->pathbias_check_close = pathbias_check_close;
  c->rend_client_report_intro_point_failure = rend_client_report_intro_point_failure;
  c->rend_cache_get_total_allocation = rend_cache_get_total_allocation;
  c->rend_cmp_service_ids = rend_cmp_service_ids;
  c->rend_circuit_pk_digest_eq = rend_circuit_pk_digest_eq;
  c->entry_guard_could_succeed = entry_guard_could_succeed;
  c->entry_guards_upgrade_waiting_circuits = [](const smartlist_t *all, smartlist_t *out) {
    return entry_guards_upgrade_waiting_circuits(get_guard_selection_info(), all, out);
  };

  // The cell queues' memory check reaches the descriptor and DNS caches.
  relay_hooks_t *r = relay_hooks();
  r->rend_cache_get_total_allocation = rend_cache_get_total_allocation;
  r->hs_cache_handle_oom = hs_cache_handle_oom;
  r->dns_cache_total_allocation = dns_cache_total_allocation;
  r->dns_cache_handle_oom = dns_cache_handle_oom;
}

// The SOCKS parser asks the address map whether a bare address was mapped;
// client streams keep the answers of their lookups there and answer the
// DNS port's requests.
void wire_streams(void)
{
  proto_socks_hooks()->addressmap_have_mapping = addressmap_have_mapping;
  connection_edge_hooks_t *e = connection_edge_hooks();
  e->client_dns_set_addressmap = client_dns_set_addressmap;
  e->client_dns_set_reverse_addressmap = client_dns_set_reverse_addressmap;
  e->dnsserv_reject_request = dnsserv_reject_request;
  e->dnsserv_resolved = dnsserv_resolved;
}

// Exit policies reject the addresses of the configured ports.
void wire_policies(void)
{
  policies_hooks()->configured_ports = get_configured_ports;
}

}  // namespace

void wire_hooks(void)
{
  wire_options();
  wire_streams();
  wire_role_predicates();
  wire_history();
  wire_handshakes();
  wire_main_loop();
  wire_directory_documents();
  wire_network_view();
  wire_cpuworkers();
  wire_relay_keys();
  wire_circuits();
  wire_policies();
}

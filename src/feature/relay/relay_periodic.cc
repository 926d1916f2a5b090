#include "feature/relay/relay_periodic.h"

#include "app/config/or_options_st.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/main.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "feature/stats/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/routerinfo_st.h"
#include "core/or/circuituse.h"
#include "lib/net/address.h"
#include "lib/log/log.h"


namespace {

constexpr uint32_t R_ROUTER = PERIODIC_EVENT_ROLE_RELAY | PERIODIC_EVENT_ROLE_BRIDGE;
constexpr uint32_t NET = PERIODIC_EVENT_FLAG_NEED_NET;

// The TLS context made at start-up is fresh; the first run only waits.
int rotate_x509_certificate_first_run = 1;
constexpr int ONION_KEY_CHECK_INTERVAL = 3600;
int check_for_reachability_bw_first_run = 1;
// Self-tests run every second this long; then they are checked and warned
// about at this pace.
constexpr int TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT = 1200;
int check_for_reachability_dirport_counter = 0;

}  // namespace

int rotate_onion_key_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (get_onion_key_set_at() + get_onion_key_lifetime() > now)
    return ONION_KEY_CHECK_INTERVAL;
  log_info(LD_GENERAL, "Rotating onion key.");
  rotate_onion_key();
  cpuworkers_rotate_keyinfo();
  // The new keys reach the network with the next descriptor.
  if (router_rebuild_descriptor(1) < 0)
    log_info(LD_GENERAL, "Couldn't rebuild router descriptor");
  if (advertised_server_mode() && !net_is_disabled())
    router_upload_dir_desc_to_dirservers(0);
  return ONION_KEY_CHECK_INTERVAL;
}

int check_onion_keys_expiry_time_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (get_onion_key_set_at() + get_onion_key_grace_period() > now)
    return ONION_KEY_CHECK_INTERVAL;
  log_info(LD_GENERAL, "Expiring old onion keys.");
  expire_old_onion_keys();
  cpuworkers_rotate_keyinfo();
  return ONION_KEY_CHECK_INTERVAL;
}

int check_ed_keys_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (should_make_new_ed_keys(options, now)) {
    const int new_signing_key = load_ed_keys(options, now);
    if (new_signing_key < 0 || generate_ed_link_cert(options, now, new_signing_key > 0) < 0) {
      log_err(LD_OR, "Unable to update Ed25519 keys!  Exiting.");
      zub_shutdown_event_loop_and_exit(1);
    }
  }
  return 30;
}

int rotate_x509_certificate_callback(time_t now, const or_options_t *options)
{
  if (rotate_x509_certificate_first_run) {
    rotate_x509_certificate_first_run = 0;
    return 7200;
  }
  log_info(LD_GENERAL, "Rotating tls context.");
  if (router_initialize_tls_context() < 0) {
    log_err(LD_BUG, "Error reinitializing TLS context");
    zub_shutdown_event_loop_and_exit(1);
    return 7200;
  }
  if (generate_ed_link_cert(options, now, 1) < 0) {
    log_err(LD_OR, "Unable to update Ed25519->TLS link certificate for new TLS context.");
    zub_shutdown_event_loop_and_exit(1);
  }
  return 7200;
}

int check_descriptor_callback(time_t now, const or_options_t *options)
{
  (void)options;
  if (net_is_disabled())
    return 60;
  check_descriptor_bandwidth_changed(now);
  check_descriptor_ipaddress_changed(now);
  mark_my_descriptor_dirty_if_too_old(now);
  consider_publishable_server(0);
  routerlist_remove_old_routers();
  return 60;
}

int check_for_reachability_bw_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options) || net_is_disabled() ||
      (!have_completed_a_circuit() && any_predicted_circuits(now)))
    return 60;
  if (get_uptime() < TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT) {
    // The OR port every run, the directory port every sixth.
    router_do_reachability_checks(1, check_for_reachability_dirport_counter == 0);
    check_for_reachability_dirport_counter = (check_for_reachability_dirport_counter + 1) % 6;
    return 1;
  }
  if (check_for_reachability_bw_first_run) {
    check_for_reachability_bw_first_run = 0;
    return 43200;
  }
  // A relay that measured less than it may carry tests its bandwidth again.
  const routerinfo_t *me = router_get_my_routerinfo();
  if (me && me->bandwidthcapacity < me->bandwidthrate && me->bandwidthcapacity < 51200)
    reset_bandwidth_test();
  return 43200;
}

int reachability_warnings_callback(time_t now, const or_options_t *options)
{
  (void)now;
  const long uptime = get_uptime();
  if (uptime < TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT)
    return int(TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT - uptime);
  const routerinfo_t *me = nullptr;
  if (!server_mode(options) || net_is_disabled() || !have_completed_a_circuit() ||
      !(me = router_get_my_routerinfo()))
    return TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT;
  const char *address = fmt_addr32(me->addr);
  if (!check_whether_orport_reachable(options)) {
    log_warn(LD_CONFIG,
             "Your server (%s:%d) has not managed to confirm that its ORPort is reachable. "
             "Relays do not publish descriptors until their ORPort and DirPort are reachable. "
             "Please check your firewalls, ports, address, /etc/hosts file, etc.",
             address, int(me->or_port));
    control_event_server_status(LOG_WARN, "REACHABILITY_FAILED ORADDRESS=%s:%d", address,
                                int(me->or_port));
  }
  if (!check_whether_dirport_reachable(options)) {
    log_warn(LD_CONFIG,
             "Your server (%s:%d) has not managed to confirm that its DirPort is reachable. "
             "Relays do not publish descriptors until their ORPort and DirPort are reachable. "
             "Please check your firewalls, ports, address, /etc/hosts file, etc.",
             address, int(me->dir_port));
    control_event_server_status(LOG_WARN, "REACHABILITY_FAILED DIRADDRESS=%s:%d", address,
                                int(me->dir_port));
  }
  return TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT;
}

int check_authority_cert_callback(time_t now, const or_options_t *options)
{
  (void)now;
  (void)options;
  v3_authority_check_key_expiry();
  return 300;
}

const periodic_event_item_t rotate_x509_certificate_periodic_event =
    PERIODIC_EVENT(rotate_x509_certificate, PERIODIC_EVENT_ROLE_ALL, 0);
const periodic_event_item_t check_descriptor_periodic_event =
    PERIODIC_EVENT(check_descriptor, R_ROUTER, NET);
const periodic_event_item_t check_ed_keys_periodic_event =
    PERIODIC_EVENT(check_ed_keys, R_ROUTER, 0);
const periodic_event_item_t check_for_reachability_bw_periodic_event =
    PERIODIC_EVENT(check_for_reachability_bw, R_ROUTER, NET);
const periodic_event_item_t check_onion_keys_expiry_time_periodic_event =
    PERIODIC_EVENT(check_onion_keys_expiry_time, R_ROUTER, 0);
const periodic_event_item_t reachability_warnings_periodic_event =
    PERIODIC_EVENT(reachability_warnings, R_ROUTER, NET);
const periodic_event_item_t rotate_onion_key_periodic_event =
    PERIODIC_EVENT(rotate_onion_key, R_ROUTER, 0);
const periodic_event_item_t check_authority_cert_periodic_event =
    PERIODIC_EVENT(check_authority_cert, PERIODIC_EVENT_ROLE_DIRAUTH, 0);

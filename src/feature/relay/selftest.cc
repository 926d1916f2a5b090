// The relay's self-tests: testing circuits that end at our own ORPort, an
// anonymous fetch of our descriptor through our DirPort, the bandwidth
// test over the testing circuits, and which ports and which directory
// service we advertise.
#include "feature/relay/selftest.h"

#include <arpa/inet.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"

namespace {

// Both flags start false, are set by the found-reachable functions, and fall back only through a
// reset. Each success is therefore announced once per reset.
bool can_reach_or_port = false;
bool can_reach_dir_port = false;
// The last advertising decision, for its notice on a change.
bool advertising = true;


bool publishing(const or_options_t *options)
{
  return options->PublishServerDescriptor_ != NO_DIRINFO;
}

// Both reachability successes ask for a rebuild; a testing network wants
// it at once.
void reschedule_in_testing_network(void)
{
  if (get_options()->TestingZubNetwork)
    reschedule_descriptor_update_check();
}

}  // namespace

// This answers whether there is anything left to wait for, not whether a test succeeded. With the
// network disabled no test could run, so the port counts as reachable.
int check_whether_orport_reachable(const or_options_t *options)
{
  return options->AssumeReachable || net_is_disabled() || can_reach_or_port;
}

int check_whether_dirport_reachable(const or_options_t *options)
{
  // A relay without a DirPort has nothing to test, so it must not be held back by a flag that
  // would never be set.
  return options->AssumeReachable || net_is_disabled() || !options->DirPort_set ||
         can_reach_dir_port;
}

void router_reset_reachability(void)
{
  can_reach_or_port = can_reach_dir_port = false;
}

// Needs our own descriptor, since the address, ports and keys to test come from it; without one it
// does nothing. The results arrive later, through router_orport_found_reachable and
// router_dirport_found_reachable.
void router_do_reachability_checks(int test_or, int test_dir)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  const or_options_t *options = get_options();
  if (!me)
    return;
  if (options->StrictNodes && routerset_contains_router(options->ExcludeNodes, me, -1)) {
    if (test_or || test_dir) {
      // The limiter is static so that it lasts across calls, which holds the warning to one per
      // hour.
      static ratelim_t warning_limit = RATELIM_INIT(3600);
      log_fn_ratelim(&warning_limit, LOG_WARN, LD_CIRC,
                     "Can't peform self-tests for this relay: we have listed ourself in "
                     "ExcludeNodes, and StrictNodes is set. We cannot learn whether we are "
                     "usable, and will not be able to advertise ourself.");
    }
    return;
  }
  const bool orport_reachable = check_whether_orport_reachable(options);
  // One circuit launch serves two purposes. An unproven ORPort needs it for reachability, and a
  // proven one still needs it while there are too few testing circuits for the bandwidth test.
  if (test_or && (!orport_reachable || !circuit_enough_testing_circs())) {
    crypto_pk_t *onion = router_get_rsa_onion_pkey(me->onion_pkey, me->onion_pkey_len);
    const zub_cert_t *cert = me->cache_info.signing_key_cert;
    zub_addr_t addr;
    // The descriptor keeps the address in host byte order, while this call takes network order.
    zub_addr_from_ipv4n(&addr, htonl(me->addr));
    extend_info_t *ei = extend_info_new(me->nickname, me->cache_info.identity_digest,
                                        cert ? &cert->signing_key : nullptr, onion,
                                        me->onion_curve25519_pkey, &addr, me->or_port);
    crypto_pk_free(onion);
    log_info(LD_CIRC, "Testing %s of my ORPort: %s:%d.",
             orport_reachable ? "bandwidth" : "reachability", fmt_addr32(me->addr),
             int(me->or_port));
    circuit_launch_by_extend_info(CIRCUIT_PURPOSE_TESTING, ei,
                                  CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL);
    extend_info_free(ei);
  }
  if (test_dir && !check_whether_dirport_reachable(options) && me->dir_port) {
    zub_addr_t addr;
    zub_addr_from_ipv4n(&addr, htonl(me->addr));
    // A descriptor fetch from our own DirPort that is still under way is the test itself, so no
    // second one is started beside it.
    if (connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &addr, me->dir_port,
                                                 DIR_PURPOSE_FETCH_SERVERDESC))
      return;
    zub_addr_port_t or_ap, dir_ap;
    zub_addr_copy(&or_ap.addr, &addr);
    or_ap.port = me->or_port;
    zub_addr_copy(&dir_ap.addr, &addr);
    dir_ap.port = me->dir_port;
    directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
    directory_request_set_or_addr_port(req, &or_ap);
    directory_request_set_dir_addr_port(req, &dir_ap);
    directory_request_set_directory_id_digest(req, me->cache_info.identity_digest);
    directory_request_set_indirection(req, DIRIND_ANON_DIRPORT);
    directory_request_set_resource(req, "authority.z");
    directory_initiate_request(req);
    directory_request_free(req);
  }
}

// Only the first success after a reset has any effect. The flag is set before the descriptor is
// marked dirty, so a rebuild triggered by the mark already sees the port as reachable.
void router_orport_found_reachable(void)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  const or_options_t *options = get_options();
  if (can_reach_or_port || !me)
    return;
  // Publishing is promised only when the other port has nothing left to prove either.
  log_notice(LD_OR, "Self-testing indicates your ORPort is reachable from the outside. "
                    "Excellent.%s",
             publishing(options) && check_whether_dirport_reachable(options)
                 ? " Publishing server descriptor."
                 : "");
  can_reach_or_port = true;
  mark_my_descriptor_dirty("ORPort found reachable");
  reschedule_in_testing_network();
  control_event_server_status(LOG_NOTICE, "REACHABILITY_SUCCEEDED ORADDRESS=%s:%d",
                              fmt_addr32(me->addr), int(me->or_port));
}

void router_dirport_found_reachable(void)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  const or_options_t *options = get_options();
  if (can_reach_dir_port || !me)
    return;
  log_notice(LD_DIRSERV, "Self-testing indicates your DirPort is reachable from the outside. "
                         "Excellent.%s",
             publishing(options) && check_whether_orport_reachable(options)
                 ? " Publishing server descriptor."
                 : "");
  can_reach_dir_port = true;
  // The descriptor changes only if the DirPort would really be advertised, so the rebuild depends
  // on that decision. The control event below is sent either way.
  if (me->dir_port && decide_to_advertise_dir_impl(options, me->dir_port, 0)) {
    mark_my_descriptor_dirty("DirPort found reachable");
    reschedule_in_testing_network();
  }
  control_event_server_status(LOG_NOTICE, "REACHABILITY_SUCCEEDED DIRADDRESS=%s:%d",
                              fmt_addr32(me->addr), int(me->dir_port));
}

// Spreads about ten seconds of traffic at BandwidthRate over the open testing circuits. num_circs
// must not be 0, because the cell count is divided by it.
void router_perform_bandwidth_test(int num_circs, time_t now)
{
  // A cell on the wire is 514 bytes.
  const uint64_t total = get_options()->BandwidthRate * 10 / 514;
  // The total is capped at 1000 cells. A rate of 51200 gives 512000 / 514 = 996 cells, or 249 on
  // each of 4 circuits; a much higher rate gives 1000, or 250 each.
  const int num_cells = static_cast<int>((total < 1000 ? total : 1000) / uint64_t(num_circs));
  log_notice(LD_OR, "Performing bandwidth self-test...done.");
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, circ) {
    if (circ->base_.purpose != CIRCUIT_PURPOSE_TESTING ||
        circ->base_.state != CIRCUIT_STATE_OPEN)
      continue;
    circ->base_.timestamp_dirty = now;
    for (int i = 0; i < num_cells; ++i) {
      // A failed send ends the whole test, not just this circuit's share.
      if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_DROP, "", 0,
                                       circ->cpath->prev) < 0)
        return;
    }
  } SMARTLIST_FOREACH_END(circ);
}

// A fixed port is returned unchanged, even 0. Only AUTO_PORT needs the listener, because the real
// number is known once the system has picked one.
int router_bound_port(int configured_port, int listener_type, sa_family_t family)
{
  return configured_port == AUTO_PORT
             ? router_get_active_listener_port_by_type_af(listener_type, family)
             : configured_port;
}

int router_get_advertised_or_port_by_af(const or_options_t *options, sa_family_t family)
{
  (void)options;
  return router_bound_port(
      router_hooks()->get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, family),
      CONN_TYPE_OR_LISTENER, family);
}

int router_get_advertised_or_port(const or_options_t *options)
{
  return router_get_advertised_or_port_by_af(options, AF_INET);
}

int router_get_advertised_dir_port(const or_options_t *options, int dirport)
{
  (void)options;
  const int port = router_hooks()->get_first_advertised_port_by_type_af(CONN_TYPE_DIR_LISTENER,
                                                                        AF_INET);
  // The caller's dirport is used only when no DirPort is configured for advertising. Passing 0
  // therefore turns the call into a test for a configured one.
  return port ? router_bound_port(port, CONN_TYPE_DIR_LISTENER, AF_INET) : dirport;
}

// Returns 1 if the DirPort, or tunnelled directory service when dir_port is 0, should be
// advertised. The early exits are silent; only the accounting and bandwidth checks can cause a
// notice.
int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests)
{
  if (!dir_port && !supports_tunnelled_dir_requests)
    return 0;
  // An authority answers yes before the network, port and bandwidth checks are reached.
  if (authdir_mode(options))
    return 1;
  if (net_is_disabled())
    return 0;
  if (dir_port && !router_get_advertised_dir_port(options, 0))
    return 0;
  if (supports_tunnelled_dir_requests && !router_get_advertised_or_port(options))
    return 0;

  const char *what = dir_port ? "dirport" : "begindir";
  const char *reason = nullptr;
  // The two checks are alternatives: the bandwidth floor is consulted only when accounting is off
  // or counts incoming traffic alone.
  if (accounting_is_enabled(options) && options->AccountingRule != ACCT_IN) {
    int interval_length = accounting_get_interval_length();
    // The length is a divisor below, so zero is raised to 1.
    if (!interval_length) {
      log_warn(LD_BUG, "An accounting interval is not allowed to be zero seconds long. "
                       "Raising to 1.");
      interval_length = 1;
    }
    const uint32_t effective_bw = router_hooks()->get_effective_bwrate(options);
    log_info(LD_GENERAL,
             "Calculating whether to advertise %s: effective bwrate: %u, AccountingMax: %lu, "
             "accounting interval length %d",
             what, effective_bw, (unsigned long)options->AccountingMax, interval_length);
    uint64_t acc_bytes = options->AccountingMax;
    // A limit on the sum of both directions leaves about half for each, and the rate compared
    // below is for one direction.
    if (options->AccountingRule == ACCT_SUM)
      acc_bytes /= 2;
    // Refuses when running at full rate would use up the allowance by the end of the interval.
    // With 10000000000 bytes over 2592000 seconds the limit is 3858 bytes per second, or 1929
    // under ACCT_SUM, so a rate of 51200 is refused.
    if (effective_bw >= acc_bytes / uint64_t(interval_length))
      reason = "AccountingMax enabled";
  } else if (!router_has_bandwidth_to_be_dirserver(options)) {
    reason = "BandwidthRate under 50KB";
  }
  const bool answer = reason == nullptr;
  // One remembered answer serves both kinds of question, and a notice appears only when the answer
  // differs from the last. It starts as true, so a first yes logs nothing.
  if (answer != advertising) {
    if (!answer) {
      log_notice(LD_DIR, "Not advertising Dir%s (Reason: %s)",
                 dir_port ? "Port" : "ectory Service support", reason);
    } else if (dir_port) {
      log_notice(LD_DIR, "Advertising DirPort as %d", int(dir_port));
    } else {
      log_notice(LD_DIR, "Advertising directory service support");
    }
    advertising = answer;
  }
  return answer;
}

void selftest_reset_for_test(void)
{
  can_reach_or_port = can_reach_dir_port = false;
  advertising = true;
}

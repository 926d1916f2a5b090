// Which addresses a client behind a firewall, or on a network with only
// one IP version, may connect to: the two Reachable*Addresses policies
// (OR and directory connections) under the ClientUseIPv4/IPv6 and
// preference options, and the choice between a relay's IPv4 and IPv6
// addresses.

#include <arpa/inet.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// Null when no Reachable option applies: then every address is allowed.
smartlist_t *reachable_or_addr_policy = nullptr;
smartlist_t *reachable_dir_addr_policy = nullptr;

void ipv4h_to_addr(zub_addr_t *out, uint32_t ipv4h)
{
  zub_addr_from_ipv4n(out, htonl(ipv4h));
}

int firewall_is_fascist_impl(void)
{
  return get_options()->ClientUseIPv4 == 0;
}

int fascist_firewall_allows_address(const zub_addr_t *addr, uint16_t port,
                                    const smartlist_t *firewall_policy, int pref_only,
                                    int pref_ipv6)
{
  const or_options_t *options = get_options();
  if (!addr || zub_addr_is_null(addr) || !port)
    return 0;
  // A relay has IPv4 and uses it whatever the client options say.
  if (!server_mode(options) && zub_addr_family(addr) == AF_INET &&
      (!options->ClientUseIPv4 || (pref_only && pref_ipv6)))
    return 0;
  if (zub_addr_family(addr) == AF_INET6 &&
      (!fascist_firewall_use_ipv6(options) || (pref_only && !pref_ipv6)))
    return 0;
  return addr_policy_permits_zub_addr(addr, port, firewall_policy);
}

const smartlist_t *policy_for(firewall_connection_t fw_connection, bool *ok)
{
  *ok = true;
  if (fw_connection == FIREWALL_OR_CONNECTION)
    return reachable_or_addr_policy;
  if (fw_connection == FIREWALL_DIR_CONNECTION)
    return reachable_dir_addr_policy;
  log_warn(LD_BUG, "Bad firewall_connection_t value %d.", fw_connection);
  *ok = false;
  return nullptr;
}

int generic_prefer_ipv6(firewall_connection_t fw_connection)
{
  const or_options_t *options = get_options();
  return fw_connection == FIREWALL_OR_CONNECTION ? fascist_firewall_prefer_ipv6_orport(options)
                                                 : fascist_firewall_prefer_ipv6_dirport(options);
}

int node_prefer_ipv6(const node_t *node, firewall_connection_t fw_connection)
{
  return fw_connection == FIREWALL_OR_CONNECTION ? node_ipv6_or_preferred(node)
                                                 : node_ipv6_dir_preferred(node);
}

// The addresses a descriptor or consensus entry lists. Directory
// connections to IPv6 use the IPv4 directory port: there is no other.
struct listed_addrs_t {
  uint32_t ipv4h_addr;
  uint16_t ipv4_orport, ipv4_dirport;
  const zub_addr_t *ipv6_addr;
  uint16_t ipv6_orport;
};

template <class T>
listed_addrs_t listed_addrs(const T *doc)
{
  return {doc->addr, doc->or_port, doc->dir_port, &doc->ipv6_addr, doc->ipv6_orport};
}

int fascist_firewall_allows_base(const listed_addrs_t &a, firewall_connection_t fw_connection,
                                 int pref_only, int pref_ipv6)
{
  const int for_or = fw_connection == FIREWALL_OR_CONNECTION;
  if (fascist_firewall_allows_address_ipv4h(a.ipv4h_addr, for_or ? a.ipv4_orport : a.ipv4_dirport,
                                            fw_connection, pref_only, pref_ipv6))
    return 1;
  return fascist_firewall_allows_address_addr(a.ipv6_addr, for_or ? a.ipv6_orport : a.ipv4_dirport,
                                              fw_connection, pref_only, pref_ipv6);
}

// The allowed one of two candidates, the preferred family first when both
// are; null when neither is.
const zub_addr_port_t *fascist_firewall_choose_address_impl(const zub_addr_port_t *a,
                                                            const zub_addr_port_t *b,
                                                            int want_a,
                                                            firewall_connection_t fw_connection,
                                                            int pref_only, int pref_ipv6)
{
  const int a_ok = fascist_firewall_allows_address_ap(a, fw_connection, pref_only, pref_ipv6);
  const int b_ok = fascist_firewall_allows_address_ap(b, fw_connection, pref_only, pref_ipv6);
  if (a_ok && b_ok)
    return want_a ? a : b;
  if (a_ok)
    return a;
  if (b_ok)
    return b;
  return nullptr;
}

// The preferred family only, and then, unless the caller insists on it,
// either family.
const zub_addr_port_t *fascist_firewall_choose_address(const zub_addr_port_t *a,
                                                       const zub_addr_port_t *b, int want_a,
                                                       firewall_connection_t fw_connection,
                                                       int pref_only, int pref_ipv6)
{
  const zub_addr_port_t *chosen =
      fascist_firewall_choose_address_impl(a, b, want_a, fw_connection, 1, pref_ipv6);
  if (!chosen && !pref_only)
    chosen = fascist_firewall_choose_address_impl(a, b, want_a, fw_connection, 0, pref_ipv6);
  return chosen;
}

void fascist_firewall_choose_address_base(const zub_addr_t *ipv4_addr, uint16_t ipv4_orport,
                                          uint16_t ipv4_dirport, const zub_addr_t *ipv6_addr,
                                          uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                          firewall_connection_t fw_connection, int pref_only,
                                          int pref_ipv6, zub_addr_port_t *ap)
{
  const int for_or = fw_connection == FIREWALL_OR_CONNECTION;
  zub_addr_port_t v4, v6;
  zub_addr_copy(&v4.addr, ipv4_addr);
  v4.port = for_or ? ipv4_orport : ipv4_dirport;
  zub_addr_copy(&v6.addr, ipv6_addr);
  v6.port = for_or ? ipv6_orport : ipv6_dirport;
  const zub_addr_port_t *chosen =
      fascist_firewall_choose_address(&v4, &v6, !pref_ipv6, fw_connection, pref_only, pref_ipv6);
  if (chosen) {
    zub_addr_copy(&ap->addr, &chosen->addr);
    ap->port = chosen->port;
  }
}

void ap_set_null(zub_addr_port_t *ap)
{
  zub_require(ap);
  zub_addr_make_null(&ap->addr, AF_UNSPEC);
  ap->port = 0;
}

// Replaces one policy with the parse of its option, or of
// ReachableAddresses when the option is unset. 0, or -1 (policy left null,
// `bad_lines_warning` logged when given) when the lines are bad.
int parse_one_reachable(smartlist_t *&policy, const config_line_t *own,
                        const config_line_t *fallback, const char *fallback_note,
                        const char *bad_lines_warning)
{
  addr_policy_list_free(policy);
  const config_line_t *source = own;
  if (!own && fallback) {
    log_info(LD_CONFIG, "%s", fallback_note);
    source = fallback;
  }
  if (parse_addr_policy(source, &policy, ADDR_POLICY_ACCEPT) < 0) {
    if (bad_lines_warning)
      log_warn(LD_CONFIG, "%s", bad_lines_warning);
    addr_policy_list_free(policy);
    return -1;
  }
  return 0;
}

bool rejects_family(const smartlist_t *policy, sa_family_t family)
{
  return policy_is_reject_star(policy, family, 0);
}

bool rejects_everything(const smartlist_t *policy)
{
  return rejects_family(policy, AF_INET) && rejects_family(policy, AF_INET6);
}

bool either_rejects_family(sa_family_t family)
{
  return rejects_family(reachable_or_addr_policy, family) ||
         rejects_family(reachable_dir_addr_policy, family);
}

}  // namespace

int firewall_is_fascist_or(void)
{
  return reachable_or_addr_policy != nullptr || firewall_is_fascist_impl();
}

int firewall_is_fascist_dir(void)
{
  return reachable_dir_addr_policy != nullptr || firewall_is_fascist_impl();
}

int fascist_firewall_allows_address_addr(const zub_addr_t *addr, uint16_t port,
                                         firewall_connection_t fw_connection, int pref_only,
                                         int pref_ipv6)
{
  bool ok;
  const smartlist_t *policy = policy_for(fw_connection, &ok);
  if (!ok)
    return 0;
  return fascist_firewall_allows_address(addr, port, policy, pref_only, pref_ipv6);
}

int fascist_firewall_allows_address_ap(const zub_addr_port_t *ap,
                                       firewall_connection_t fw_connection, int pref_only,
                                       int pref_ipv6)
{
  zub_require(ap);
  return fascist_firewall_allows_address_addr(&ap->addr, ap->port, fw_connection, pref_only,
                                              pref_ipv6);
}

int fascist_firewall_allows_address_ipv4h(uint32_t ipv4h_addr, uint16_t ipv4_or_port,
                                          firewall_connection_t fw_connection, int pref_only,
                                          int pref_ipv6)
{
  zub_addr_t addr;
  ipv4h_to_addr(&addr, ipv4h_addr);
  return fascist_firewall_allows_address_addr(&addr, ipv4_or_port, fw_connection, pref_only,
                                              pref_ipv6);
}

int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only)
{
  if (!rs)
    return 0;
  return fascist_firewall_allows_base(listed_addrs(rs), fw_connection, pref_only,
                                      generic_prefer_ipv6(fw_connection));
}

int fascist_firewall_allows_dir_server(const dir_server_t *ds,
                                       firewall_connection_t fw_connection, int pref_only)
{
  if (!ds)
    return 0;
  return fascist_firewall_allows_rs(&ds->fake_status, fw_connection, pref_only);
}

int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only)
{
  if (!node)
    return 0;
  zub_require(node->ri || node->rs);
  const int pref_ipv6 = node_prefer_ipv6(node, fw_connection);
  if (node->ri &&
      fascist_firewall_allows_base(listed_addrs(node->ri), fw_connection, pref_only, pref_ipv6))
    return 1;
  if (node->rs &&
      fascist_firewall_allows_base(listed_addrs(node->rs), fw_connection, pref_only, pref_ipv6))
    return 1;
  // Microdescriptors carry an IPv6 OR address, and nothing for directories.
  if (node->md && fw_connection == FIREWALL_OR_CONNECTION &&
      fascist_firewall_allows_address_addr(&node->md->ipv6_addr, node->md->ipv6_orport,
                                           fw_connection, pref_only, pref_ipv6))
    return 1;
  return 0;
}

int node_awaiting_ipv6(const or_options_t *options, const node_t *node)
{
  zub_require(node);
  if (!fascist_firewall_use_ipv6(options))
    return 0;
  if (node_has_ipv6_addr(node))
    return 0;
  if (networkstatus_consensus_has_ipv6(options))
    return 0;
  if (nodelist_hooks()->node_is_a_configured_bridge(node))
    return 0;
  // The address comes with the microdescriptor.
  return !node->md && we_use_microdescriptors_for_circuits(options);
}

void fascist_firewall_choose_address_node(const node_t *node, firewall_connection_t fw_connection,
                                          int pref_only, zub_addr_port_t *ap)
{
  ap_set_null(ap);
  if (!node)
    return;
  zub_require(node->ri || node->rs);
  if (zub_bug_if(node_awaiting_ipv6(get_options(), node)))
    return;
  const int pref_ipv6 = node_prefer_ipv6(node, fw_connection);
  zub_addr_port_t v4_or, v4_dir, v6_or, v6_dir;
  node_get_prim_orport(node, &v4_or);
  node_get_prim_dirport(node, &v4_dir);
  node_get_pref_ipv6_orport(node, &v6_or);
  node_get_pref_ipv6_dirport(node, &v6_dir);
  fascist_firewall_choose_address_base(&v4_or.addr, v4_or.port, v4_dir.port, &v6_or.addr,
                                       v6_or.port, v6_dir.port, fw_connection, pref_only,
                                       pref_ipv6, ap);
}

void fascist_firewall_choose_address_rs(const routerstatus_t *rs,
                                        firewall_connection_t fw_connection, int pref_only,
                                        zub_addr_port_t *ap)
{
  ap_set_null(ap);
  if (!rs)
    return;
  const node_t *node = node_get_by_id(rs->identity_digest);
  if (node && !node_awaiting_ipv6(get_options(), node)) {
    fascist_firewall_choose_address_node(node, fw_connection, pref_only, ap);
    return;
  }
  zub_addr_t v4;
  ipv4h_to_addr(&v4, rs->addr);
  fascist_firewall_choose_address_base(&v4, rs->or_port, rs->dir_port, &rs->ipv6_addr,
                                       rs->ipv6_orport, rs->dir_port, fw_connection, pref_only,
                                       generic_prefer_ipv6(fw_connection), ap);
}

void fascist_firewall_choose_address_dir_server(const dir_server_t *ds,
                                                firewall_connection_t fw_connection,
                                                int pref_only, zub_addr_port_t *ap)
{
  ap_set_null(ap);
  if (!ds)
    return;
  fascist_firewall_choose_address_rs(&ds->fake_status, fw_connection, pref_only, ap);
}

int parse_reachable_addresses(void)
{
  const or_options_t *options = get_options();
  int ret = 0;
  if (options->ReachableDirAddresses && options->ReachableORAddresses &&
      options->ReachableAddresses)
    log_warn(LD_CONFIG,
             "Both ReachableDirAddresses and ReachableORAddresses are set. ReachableAddresses "
             "setting will be ignored.");
  const bool or_own = options->ReachableORAddresses != nullptr;
  if (parse_one_reachable(reachable_or_addr_policy, options->ReachableORAddresses,
                          options->ReachableAddresses,
                          "Using ReachableAddresses as ReachableORAddresses.",
                          or_own ? "Error parsing ReachableORAddresses entry; ignoring."
                                 : "Error parsing ReachableAddresses entry; ignoring.") < 0)
    ret = -1;
  // A bad ReachableAddresses has been reported already, as the OR policy's.
  if (parse_one_reachable(reachable_dir_addr_policy, options->ReachableDirAddresses,
                          options->ReachableAddresses,
                          "Using ReachableAddresses as ReachableDirAddresses",
                          options->ReachableDirAddresses
                              ? "Error parsing ReachableDirAddresses entry; ignoring."
                              : nullptr) < 0)
    ret = -1;

  if (!server_mode(options)) {
    if (rejects_everything(reachable_or_addr_policy) ||
        rejects_everything(reachable_dir_addr_policy)) {
      log_warn(LD_CONFIG,
               "Zub cannot connect to the Internet if ReachableAddresses, ReachableORAddresses, "
               "or ReachableDirAddresses reject all addresses. Please accept some addresses in "
               "these options.");
    } else if (options->ClientUseIPv4 == 1 && either_rejects_family(AF_INET)) {
      log_warn(LD_CONFIG,
               "You have set ClientUseIPv4 1, but ReachableAddresses, ReachableORAddresses, or "
               "ReachableDirAddresses reject all IPv4 addresses. Zub will not connect using "
               "IPv4.");
    } else if (fascist_firewall_use_ipv6(options) && either_rejects_family(AF_INET6)) {
      log_warn(LD_CONFIG,
               "You have configured zub to use or prefer IPv6 (or UseBridges 1), but "
               "ReachableAddresses, ReachableORAddresses, or ReachableDirAddresses reject all "
               "IPv6 addresses. Zub will not connect using IPv6.");
    }
  }

  // Whatever the options do not accept is refused.
  if (ret == 0 && (options->ReachableAddresses || options->ReachableORAddresses ||
                   options->ReachableDirAddresses)) {
    append_exit_policy_string(&reachable_or_addr_policy, "reject *:*");
    append_exit_policy_string(&reachable_dir_addr_policy, "reject *:*");
  }
  return ret;
}

const smartlist_t *reachable_addr_policy_get(firewall_connection_t fw_connection)
{
  return fw_connection == FIREWALL_OR_CONNECTION ? reachable_or_addr_policy
                                                 : reachable_dir_addr_policy;
}

void reachable_addr_policies_free_all(void)
{
  addr_policy_list_free(reachable_or_addr_policy);
  addr_policy_list_free(reachable_dir_addr_policy);
}

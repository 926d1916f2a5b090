// The process-wide filter policies built from the options: who may use the
// client ports (SocksPolicy) and the directory port (DirPolicy), the
// directory authority's reject, invalid and BadExit lists with their
// country lists, and the controller's "exit-policy/" answers.

#include <arpa/inet.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Null while the option is unset: then everyone is admitted.
smartlist_t *socks_policy = nullptr;
smartlist_t *dir_policy = nullptr;
smartlist_t *authdir_reject_policy = nullptr;
smartlist_t *authdir_invalid_policy = nullptr;
smartlist_t *authdir_badexit_policy = nullptr;

// Whether the address's country is in the option's list of codes.
int addr_is_in_cc_list(uint32_t addr, const smartlist_t *cc_list)
{
  if (!cc_list)
    return 0;
  zub_addr_t a;
  zub_addr_from_ipv4n(&a, htonl(addr));
  const char *name = geoip_get_country_name(static_cast<country_t>(geoip_get_country_by_addr(&a)));
  return smartlist_contains_string_case(cc_list, name);
}

int permits_ipv4h(uint32_t addr, uint16_t port, const smartlist_t *policy)
{
  zub_addr_t a;
  zub_addr_from_ipv4n(&a, htonl(addr));
  return addr_policy_permits_zub_addr(&a, port, policy);
}

}  // namespace

int load_policy_from_option(const config_line_t *cfg, const char *option_name,
                            smartlist_t **policy, int assume_action)
{
  zub_require(policy);
  addr_policy_list_free(*policy);
  if (!cfg)
    return 0;
  if (parse_addr_policy(cfg, policy, assume_action) < 0)
    return -1;
  // These filters are asked about addresses only: a rule's ports would
  // make it match nothing.
  bool killed_any_ports = false;
  for (int i = 0; i < smartlist_len(*policy); ++i) {
    auto *p = static_cast<addr_policy_t *>(smartlist_get(*policy, i));
    if (p->prt_min <= 1 && p->prt_max == 65535)
      continue;
    addr_policy_t all_ports;
    memcpy(&all_ports, p, sizeof(all_ports));
    all_ports.prt_min = 1;
    all_ports.prt_max = 65535;
    all_ports.is_canonical = 0;
    all_ports.refcnt = 0;
    smartlist_set(*policy, i, addr_policy_get_canonical_entry(&all_ports));
    addr_policy_free(p);
    killed_any_ports = true;
  }
  if (killed_any_ports)
    log_warn(LD_CONFIG, "Ignoring ports in %s option.", option_name);
  return 0;
}

int policies_parse_from_options(const or_options_t *options)
{
  int ret = 0;
  const struct {
    const config_line_t *lines;
    const char *name;
    smartlist_t **policy;
    int assume_action;
  } filters[] = {
      {options->SocksPolicy, "SocksPolicy", &socks_policy, -1},
      {options->DirPolicy, "DirPolicy", &dir_policy, -1},
      {options->AuthDirReject, "AuthDirReject", &authdir_reject_policy, ADDR_POLICY_REJECT},
      {options->AuthDirInvalid, "AuthDirInvalid", &authdir_invalid_policy, ADDR_POLICY_REJECT},
      {options->AuthDirBadExit, "AuthDirBadExit", &authdir_badexit_policy, ADDR_POLICY_REJECT},
  };
  for (const auto &f : filters)
    if (load_policy_from_option(f.lines, f.name, f.policy, f.assume_action) < 0)
      ret = -1;
  if (parse_reachable_addresses() < 0)
    ret = -1;
  return ret;
}

int socks_policy_permits_address(const zub_addr_t *addr)
{
  return addr_policy_permits_zub_addr(addr, 1, socks_policy);
}

int dir_policy_permits_address(const zub_addr_t *addr)
{
  return addr_policy_permits_zub_addr(addr, 1, dir_policy);
}

int authdir_policy_permits_address(uint32_t addr, uint16_t port)
{
  if (!permits_ipv4h(addr, port, authdir_reject_policy))
    return 0;
  return !addr_is_in_cc_list(addr, get_options()->AuthDirRejectCCs);
}

int authdir_policy_valid_address(uint32_t addr, uint16_t port)
{
  if (!permits_ipv4h(addr, port, authdir_invalid_policy))
    return 0;
  return !addr_is_in_cc_list(addr, get_options()->AuthDirInvalidCCs);
}

int authdir_policy_badexit_address(uint32_t addr, uint16_t port)
{
  if (!permits_ipv4h(addr, port, authdir_badexit_policy))
    return 1;
  return addr_is_in_cc_list(addr, get_options()->AuthDirBadExitCCs);
}

void policies_filter_free_all(void)
{
  for (smartlist_t **p : {&socks_policy, &dir_policy, &authdir_reject_policy,
                          &authdir_invalid_policy, &authdir_badexit_policy})
    addr_policy_list_free(*p);
}

// ---- Controller answers ----

namespace {

char *reject_private_default(void)
{
  smartlist_t *items = smartlist_new();
  for (const char *net : private_nets)
    smartlist_add_asprintf(items, "reject %s:*", net);
  char *answer = smartlist_join_strings(items, ",", 0, nullptr);
  smartlist_free_strings(items);
  return answer;
}

// The rules the relay's private and local-address options add, one per
// line.
char *reject_private_relay(const or_options_t *options, const routerinfo_t *me)
{
  if (!options->ExitPolicyRejectPrivate && !options->ExitPolicyRejectLocalInterfaces)
    return zub_strdup("");
  smartlist_t *addrs = smartlist_new();
  if (options->ExitPolicyRejectPrivate) {
    if (me->addr) {
      zub_addr_t v4;
      zub_addr_from_ipv4n(&v4, htonl(me->addr));
      policies_copy_addr_to_smartlist(addrs, &v4);
    }
    policies_copy_addr_to_smartlist(addrs, &me->ipv6_addr);
  }
  if (options->ExitPolicyRejectLocalInterfaces)
    policies_copy_outbound_addresses_to_smartlist(addrs, options);
  smartlist_t *rules = nullptr;
  policies_parse_exit_policy_reject_private(&rules, options->IPv6Exit, addrs,
                                            options->ExitPolicyRejectLocalInterfaces,
                                            options->ExitPolicyRejectLocalInterfaces);
  char *answer = policy_dump_to_string(rules, 1, 1);
  addr_policy_list_free(rules);
  SMARTLIST_FOREACH(addrs, zub_addr_t *, a, zub_free(a));
  smartlist_free(addrs);
  return answer;
}

}  // namespace

int getinfo_helper_policies(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg)
{
  (void)conn;
  zub_require(question && answer && errmsg);
  if (!strcmp(question, "exit-policy/default")) {
    *answer = zub_strdup(DEFAULT_EXIT_POLICY);
    return 0;
  }
  if (!strcmp(question, "exit-policy/reject-private/default")) {
    *answer = reject_private_default();
    return 0;
  }
  if (strcmpstart(question, "exit-policy/"))
    return 0;

  int err = 0;
  const routerinfo_t *me = policies_hooks()->router_get_my_routerinfo_with_err(&err);
  if (!me) {
    *errmsg = policies_hooks()->routerinfo_err_to_string(err);
    return policies_hooks()->routerinfo_err_is_transient(err) ? -1 : 0;
  }
  if (!strcmp(question, "exit-policy/reject-private/relay")) {
    *answer = reject_private_relay(get_options(), me);
    return 0;
  }
  const struct {
    const char *key;
    int include_ipv4, include_ipv6;
  } dumps[] = {
      {"exit-policy/ipv4", 1, 0},
      {"exit-policy/ipv6", 0, 1},
      {"exit-policy/full", 1, 1},
  };
  for (const auto &d : dumps)
    if (!strcmp(question, d.key))
      *answer = policies_hooks()->router_dump_exit_policy_to_string(me, d.include_ipv4,
                                                                    d.include_ipv6);
  return 0;
}

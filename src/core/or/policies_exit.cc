// Policies from options: configuration lines into rules, a relay's exit
// policy from its exit options and its own addresses, the check of every
// policy option before new options are taken, and the shutdown of the
// canonical map.

#include <cstring>

#include "app/config/options.h"
#include "core/or/port_cfg_st.h"
#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/if_address.h"

const char DEFAULT_EXIT_POLICY[] =
    "reject *:25,reject *:119,reject *:135-139,reject *:445,reject *:563,reject *:1214,"
    "reject *:4661-4666,reject *:6346-6429,reject *:6699,reject *:6881-6999,accept *:*";

const char REDUCED_EXIT_POLICY[] =
    "accept *:20-23,accept *:43,accept *:53,accept *:79-81,accept *:88,accept *:110,"
    "accept *:143,accept *:194,accept *:220,accept *:389,accept *:443,accept *:464,"
    "accept *:465,accept *:531,accept *:543-544,accept *:554,accept *:563,accept *:587,"
    "accept *:636,accept *:706,accept *:749,accept *:873,accept *:902-904,accept *:981,"
    "accept *:989-995,accept *:1194,accept *:1220,accept *:1293,accept *:1500,accept *:1533,"
    "accept *:1677,accept *:1723,accept *:1755,accept *:1863,accept *:2082-2083,"
    "accept *:2086-2087,accept *:2095-2096,accept *:2102-2104,accept *:3128,accept *:3389,"
    "accept *:3690,accept *:4321,accept *:4643,accept *:5050,accept *:5190,"
    "accept *:5222-5223,accept *:5228,accept *:5900,accept *:6660-6669,accept *:6679,"
    "accept *:6697,accept *:8000,accept *:8008,accept *:8074,accept *:8080,accept *:8082,"
    "accept *:8087-8088,accept *:8232-8233,accept *:8332-8333,accept *:8443,accept *:8888,"
    "accept *:9418,accept *:9999,accept *:10000,accept *:11371,accept *:19294,"
    "accept *:19638,accept *:50002,accept *:64738,reject *:*";

static_assert(sizeof(DEFAULT_EXIT_POLICY) - 1 == 163);
static_assert(sizeof(REDUCED_EXIT_POLICY) - 1 == 1015);

namespace {

policies_hooks_t hooks;

}  // namespace

policies_hooks_t *policies_hooks(void)
{
  return &hooks;
}

void policies_hooks_reset(void)
{
  hooks = policies_hooks_t{};
}

// ---- Lines into rules ----

int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest, int assume_action)
{
  if (!cfg)
    return 0;
  smartlist_t *result = smartlist_new();
  smartlist_t *entries = smartlist_new();
  bool malformed_list = false;
  for (; cfg; cfg = cfg->next) {
    smartlist_split_string(entries, cfg->value, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    for (const char *ent : smartlist_range<const char>(entries)) {
      log_debug(LD_CONFIG, "Adding new entry '%s'", ent);
      int malformed = 0;
      addr_policy_t *item = router_parse_addr_policy_item_from_string(ent, assume_action,
                                                                      &malformed);
      if (item) {
        smartlist_add(result, item);
      } else if (malformed) {
        log_warn(LD_CONFIG, "Malformed policy '%s'. Discarding entire policy list.", ent);
        malformed_list = true;
      } else {
        log_debug(LD_CONFIG,
                  "Ignored policy '%s' due to non-fatal error. The remainder of the policy "
                  "list will be used.",
                  ent);
      }
    }
    SMARTLIST_FOREACH(entries, char *, ent, zub_free(ent));
    smartlist_clear(entries);
  }
  smartlist_free(entries);
  if (malformed_list) {
    addr_policy_list_free(result);
    return -1;
  }
  policy_expand_private(&result);
  policy_expand_unspec(&result);
  if (*dest) {
    smartlist_add_all(*dest, result);
    smartlist_free(result);
  } else {
    *dest = result;
  }
  return 0;
}

void append_exit_policy_string(smartlist_t **policy, const char *more)
{
  config_line_t tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.key = nullptr;
  tmp.value = const_cast<char *>(more);
  tmp.next = nullptr;
  if (parse_addr_policy(&tmp, policy, -1) < 0)
    log_warn(LD_BUG, "Unable to parse internally generated policy %s", more);
}

void policies_exit_policy_append_reject_star(smartlist_t **dest)
{
  append_exit_policy_string(dest, "reject *4:*");
  append_exit_policy_string(dest, "reject *6:*");
}

// ---- The exit-policy builder ----

void policies_copy_addr_to_smartlist(smartlist_t *addr_list, const zub_addr_t *addr)
{
  if (addr && !zub_addr_is_null(addr)) {
    auto *copy = zub_new_zero<zub_addr_t>();
    zub_addr_copy(copy, addr);
    smartlist_add(addr_list, copy);
  }
}

void policies_copy_outbound_addresses_to_smartlist(smartlist_t *addr_list,
                                                   const or_options_t *or_options)
{
  for (int kind : {OUTBOUND_ADDR_EXIT, OUTBOUND_ADDR_OR, OUTBOUND_ADDR_EXIT_AND_OR}) {
    policies_copy_addr_to_smartlist(addr_list, &or_options->OutboundBindAddresses[kind][0]);
    policies_copy_addr_to_smartlist(addr_list, &or_options->OutboundBindAddresses[kind][1]);
  }
}

namespace {

// Rules after full wildcards of both families can never decide: say so
// while the operator's own lines are still in view.
void warn_if_exit_policy_has_dead_rules(const smartlist_t *policy, int from)
{
  bool v4_star = false, v6_star = false;
  for (int i = from; i < smartlist_len(policy); ++i) {
    const auto *p = static_cast<const addr_policy_t *>(smartlist_get(policy, i));
    if (v4_star && v6_star) {
      char line[80];
      if (policy_write_item(line, sizeof(line), p, 0) < 0)
        snprintf(line, sizeof(line), "??");
      log_warn(LD_DIR,
               "Exit policy '%s' and all following policies are redundant, as it follows "
               "accept/reject *:* rules for both IPv4 and IPv6. They will be removed from the "
               "exit policy. (Use accept/reject *:* as the last entry in any exit policy.)",
               line);
      return;
    }
    if (p->maskbits == 0 && p->prt_min <= 1 && p->prt_max == 65535) {
      v4_star = v4_star || zub_addr_family(&p->addr) == AF_INET;
      v6_star = v6_star || zub_addr_family(&p->addr) == AF_INET6;
    }
  }
}

void free_addr_list(smartlist_t *addrs)
{
  SMARTLIST_FOREACH(addrs, zub_addr_t *, a, zub_free(a));
  smartlist_free(addrs);
}

// Nothing in the options asks for an exit.
bool using_default_exit_options(const or_options_t *o)
{
  return !o->ExitPolicy && o->ExitRelay == -1 && !o->ReducedExitPolicy;
}

bool exit_relay_off(const or_options_t *o)
{
  return o->ExitRelay == 0 || using_default_exit_options(o);
}

}  // namespace

void policies_parse_exit_policy_reject_private(smartlist_t **dest, int ipv6_exit,
                                               const smartlist_t *configured_addresses,
                                               int reject_interface_addresses,
                                               int reject_configured_port_addresses)
{
  zub_require(dest);
  if (configured_addresses)
    addr_policy_append_reject_addr_list_filter(dest, configured_addresses, 1, ipv6_exit);

  if (reject_configured_port_addresses) {
    if (const smartlist_t *ports = hooks.configured_ports()) {
      for (const port_cfg_t *port : smartlist_range<const port_cfg_t>(ports)) {
        if (!port->is_unix_addr)
          addr_policy_append_reject_addr_filter(dest, &port->addr, 1, ipv6_exit);
      }
    }
  }

  if (reject_interface_addresses) {
    smartlist_t *v4 = get_interface_address6_list(LOG_INFO, AF_INET, 0);
    addr_policy_append_reject_addr_list_filter(dest, v4, 1, 0);
    interface_address6_list_free(v4);
    if (ipv6_exit) {
      smartlist_t *v6 = get_interface_address6_list(LOG_INFO, AF_INET6, 0);
      addr_policy_append_reject_addr_list_filter(dest, v6, 0, 1);
      interface_address6_list_free(v6);
    }
  }

  if (*dest)
    exit_policy_remove_redundancies(*dest);
}

int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest, unsigned options,
                               const smartlist_t *configured_addresses)
{
  const int ipv6_enabled = (options & EXIT_POLICY_IPV6_ENABLED) ? 1 : 0;
  const int reject_local = (options & EXIT_POLICY_REJECT_LOCAL_INTERFACES) ? 1 : 0;
  if (!ipv6_enabled)
    append_exit_policy_string(dest, "reject *6:*");
  if (options & EXIT_POLICY_REJECT_PRIVATE)
    append_exit_policy_string(dest, "reject private:*");
  policies_parse_exit_policy_reject_private(dest, ipv6_enabled, configured_addresses,
                                            reject_local, reject_local);
  const int first_own = *dest ? smartlist_len(*dest) : 0;
  if (parse_addr_policy(cfg, dest, -1))
    return -1;
  if (*dest)
    warn_if_exit_policy_has_dead_rules(*dest, first_own);
  if (options & EXIT_POLICY_ADD_REDUCED)
    append_exit_policy_string(dest, REDUCED_EXIT_POLICY);
  else if (options & EXIT_POLICY_ADD_DEFAULT)
    append_exit_policy_string(dest, DEFAULT_EXIT_POLICY);
  else
    policies_exit_policy_append_reject_star(dest);
  exit_policy_remove_redundancies(*dest);
  return 0;
}

int policies_parse_exit_policy_from_options(const or_options_t *or_options,
                                            uint32_t local_address,
                                            const zub_addr_t *ipv6_local_address,
                                            smartlist_t **result)
{
  zub_require(result);
  if (exit_relay_off(or_options)) {
    policies_exit_policy_append_reject_star(result);
    return 0;
  }
  unsigned flags = 0;
  if (or_options->IPv6Exit)
    flags |= EXIT_POLICY_IPV6_ENABLED;
  if (or_options->ExitPolicyRejectPrivate)
    flags |= EXIT_POLICY_REJECT_PRIVATE;
  if (!or_options->BridgeRelay)
    flags |= or_options->ReducedExitPolicy ? EXIT_POLICY_ADD_REDUCED : EXIT_POLICY_ADD_DEFAULT;
  if (or_options->ExitPolicyRejectLocalInterfaces)
    flags |= EXIT_POLICY_REJECT_LOCAL_INTERFACES;

  smartlist_t *configured_addresses = smartlist_new();
  if (or_options->ExitPolicyRejectPrivate) {
    if (local_address) {
      zub_addr_t v4;
      zub_addr_from_ipv4n(&v4, htonl(local_address));
      policies_copy_addr_to_smartlist(configured_addresses, &v4);
    }
    policies_copy_addr_to_smartlist(configured_addresses, ipv6_local_address);
  }
  if (or_options->ExitPolicyRejectLocalInterfaces)
    policies_copy_outbound_addresses_to_smartlist(configured_addresses, or_options);

  const int rv = policies_parse_exit_policy(or_options->ExitPolicy, result, flags,
                                            configured_addresses);
  free_addr_list(configured_addresses);
  return rv;
}

// ---- Validation ----

namespace {

bool non_exit_notice_given = false;

}  // namespace

void policies_reset_non_exit_notice_for_testing(void)
{
  non_exit_notice_given = false;
}

int validate_addr_policies(const or_options_t *options, char **msg)
{
  zub_require(msg);
  *msg = nullptr;
  smartlist_t *scratch = nullptr;
  const char *error = nullptr;

  if (policies_parse_exit_policy_from_options(options, 0, nullptr, &scratch))
    error = "Error in ExitPolicy entry.";

  // A relay that set ExitRelay 0 has already answered the notice.
  if (public_server_mode(options) && !non_exit_notice_given &&
      using_default_exit_options(options)) {
    log_notice(LD_CONFIG,
               "By default, Zub does not run as an exit relay. If you want to be an exit "
               "relay, set ExitRelay to 1. To suppress this message in the future, set "
               "ExitRelay to 0.");
    non_exit_notice_given = true;
  }

  const struct {
    const config_line_t *lines;
    int assume_action;
    const char *error;
  } checks[] = {
      {options->DirPolicy, -1, "Error in DirPolicy entry."},
      {options->SocksPolicy, -1, "Error in SocksPolicy entry."},
      {options->AuthDirReject, ADDR_POLICY_REJECT, "Error in AuthDirReject entry."},
      {options->AuthDirInvalid, ADDR_POLICY_REJECT, "Error in AuthDirInvalid entry."},
      {options->AuthDirBadExit, ADDR_POLICY_REJECT, "Error in AuthDirBadExit entry."},
      {options->ReachableAddresses, ADDR_POLICY_ACCEPT, "Error in ReachableAddresses entry."},
      {options->ReachableORAddresses, ADDR_POLICY_ACCEPT,
       "Error in ReachableORAddresses entry."},
      {options->ReachableDirAddresses, ADDR_POLICY_ACCEPT,
       "Error in ReachableDirAddresses entry."},
  };
  for (const auto &c : checks) {
    if (error)
      break;
    if (parse_addr_policy(c.lines, &scratch, c.assume_action))
      error = c.error;
  }

  addr_policy_list_free(scratch);
  if (!error)
    return 0;
  *msg = zub_strdup(error);
  return -1;
}

// ---- Shutdown ----

namespace {

struct leftover_log_t {
  int n = 0;
};

void log_leftover(const addr_policy_t *p, void *arg)
{
  auto *state = static_cast<leftover_log_t *>(arg);
  if (++state->n > 10)
    return;
  char buf[POLICY_BUF_LEN];
  if (policy_write_item(buf, sizeof(buf), p, 0) < 0)
    return;
  log_warn(LD_MM, "  %d [%d]: %s", state->n, p->refcnt, buf);
}

}  // namespace

void policies_free_all(void)
{
  policies_filter_free_all();
  reachable_addr_policies_free_all();
  if (policy_canonical_count()) {
    log_warn(LD_MM, "Still had %d address policies cached at shutdown.",
             int(policy_canonical_count()));
    leftover_log_t state;
    policy_canonical_foreach(log_leftover, &state);
  }
  policy_canonical_clear();
}

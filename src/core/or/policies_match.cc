// Evaluating an address and port against a policy, and splitting
// any-family rules into one rule per family.

#include <cstring>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

namespace {

// Exact matching: the same family and the same first maskbits bits. An
// any-family rule matches only an address of no family, which a comparison
// never sees after expansion.
inline bool rule_matches_addr(const addr_policy_t *p, const zub_addr_t *addr)
{
  const sa_family_t family = zub_addr_family(&p->addr);
  // The common case, the same as the general comparison gives.
  if (family == AF_INET && zub_addr_family(addr) == AF_INET) {
    if (p->maskbits == 0)
      return true;
    const uint32_t mask = ~uint32_t(0) << (32 - (p->maskbits > 32 ? 32 : p->maskbits));
    return ((zub_addr_to_ipv4h(addr) ^ zub_addr_to_ipv4h(&p->addr)) & mask) == 0;
  }
  if (__builtin_expect(family == AF_UNSPEC, 0))
    log_warn(LD_BUG,
             "Policy contains an AF_UNSPEC address, which only matches other AF_UNSPEC "
             "addresses.");
  return zub_addr_compare_masked(addr, &p->addr, p->maskbits, CMP_EXACT) == 0;
}

inline bool covers_all_ports(const addr_policy_t *p)
{
  return p->prt_min <= 1 && p->prt_max == 65535;
}

inline bool holds_port(const addr_policy_t *p, uint16_t port)
{
  return port >= p->prt_min && port <= p->prt_max;
}

addr_policy_result_t compare_known_zub_addr_to_addr_policy(const zub_addr_t *addr, uint16_t port,
                                                           const smartlist_t *policy)
{
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    if (!holds_port(p, port) || !rule_matches_addr(p, addr))
      continue;
    return p->policy_type == ADDR_POLICY_ACCEPT ? ADDR_POLICY_ACCEPTED : ADDR_POLICY_REJECTED;
  }
  return ADDR_POLICY_ACCEPTED;
}

// A rule that would decide for every port the unknown one might be; until
// one, which earlier partial rules could already have decided the other
// way.
struct maybe_t {
  bool accept = false, reject = false;

  addr_policy_result_t decide(const addr_policy_t *p) const
  {
    if (p->policy_type == ADDR_POLICY_ACCEPT)
      return reject ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_ACCEPTED;
    return accept ? ADDR_POLICY_PROBABLY_REJECTED : ADDR_POLICY_REJECTED;
  }
  void note(const addr_policy_t *p)
  {
    if (p->policy_type == ADDR_POLICY_REJECT)
      reject = true;
    else
      accept = true;
  }
  addr_policy_result_t end() const
  {
    return reject ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_ACCEPTED;
  }
};

addr_policy_result_t compare_known_zub_addr_to_addr_policy_noport(const zub_addr_t *addr,
                                                                  const smartlist_t *policy)
{
  maybe_t maybe;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    if (!rule_matches_addr(p, addr))
      continue;
    if (covers_all_ports(p))
      return maybe.decide(p);
    maybe.note(p);
  }
  return maybe.end();
}

addr_policy_result_t compare_unknown_zub_addr_to_addr_policy(uint16_t port,
                                                             const smartlist_t *policy)
{
  maybe_t maybe;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    if (!holds_port(p, port))
      continue;
    if (p->maskbits == 0)
      return maybe.decide(p);
    maybe.note(p);
  }
  return maybe.end();
}

}  // namespace

addr_policy_result_t compare_zub_addr_to_addr_policy(const zub_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy)
{
  if (!policy)
    return ADDR_POLICY_ACCEPTED;
  const bool unknown_addr = !addr || zub_addr_is_null(addr);
  if (unknown_addr && port == 0) {
    log_info(LD_BUG, "Rejecting null address with 0 port (family %d)",
             addr ? int(zub_addr_family(addr)) : -1);
    return ADDR_POLICY_REJECTED;
  }
  if (unknown_addr)
    return compare_unknown_zub_addr_to_addr_policy(port, policy);
  if (port == 0)
    return compare_known_zub_addr_to_addr_policy_noport(addr, policy);
  return compare_known_zub_addr_to_addr_policy(addr, port, policy);
}

int addr_policy_permits_zub_addr(const zub_addr_t *addr, uint16_t port,
                                 const smartlist_t *policy)
{
  const addr_policy_result_t p = compare_zub_addr_to_addr_policy(addr, port, policy);
  switch (p) {
    case ADDR_POLICY_PROBABLY_ACCEPTED:
    case ADDR_POLICY_ACCEPTED:
      return 1;
    case ADDR_POLICY_PROBABLY_REJECTED:
    case ADDR_POLICY_REJECTED:
      return 0;
  }
  log_warn(LD_BUG, "Unexpected result: %d", int(p));
  return 0;
}

void policy_expand_unspec(smartlist_t **policy)
{
  if (!policy || !*policy)
    return;
  smartlist_t *out = smartlist_new();
  for (addr_policy_t *p : smartlist_range<addr_policy_t>(*policy)) {
    const sa_family_t family = zub_addr_family(&p->addr);
    if (family == AF_INET || family == AF_INET6 || p->is_private) {
      smartlist_add(out, p);
      continue;
    }
    if (family != AF_UNSPEC) {
      log_warn(LD_BUG, "Funny-looking address policy with family %d", int(family));
      smartlist_add(out, p);
      continue;
    }
    if (p->maskbits != 0)
      log_warn(LD_BUG, "AF_UNSPEC policy with maskbits==%d", int(p->maskbits));
    for (sa_family_t fam : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
      addr_policy_t rule = *p;
      rule.is_canonical = 0;
      rule.maskbits = 0;
      zub_addr_make_null(&rule.addr, fam);
      smartlist_add(out, addr_policy_get_canonical_entry(&rule));
    }
    addr_policy_free(p);
  }
  smartlist_free(*policy);
  *policy = out;
}

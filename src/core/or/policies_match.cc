// Evaluating an address-policy list against an address and port, and
// splitting both-family rules.
#include <cstring>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

namespace {

enum class match_t { no, maybe, yes };

match_t addr_matches(const addr_policy_t *p, const zub_addr_t *addr)
{
  const sa_family_t rf = zub_addr_family(&p->addr);
  const bool covers_all = !p->is_private && rf == AF_UNSPEC;
  if (!addr || zub_addr_family(addr) == AF_UNSPEC)
    return covers_all ? match_t::yes : match_t::maybe;
  if (covers_all)
    return match_t::yes;
  if (p->is_private)
    return zub_addr_is_internal(addr, 0) ? match_t::yes : match_t::no;
  if (rf != zub_addr_family(addr))
    return match_t::no;
  return zub_addr_compare_masked(addr, &p->addr, p->maskbits, CMP_EXACT) == 0 ? match_t::yes
                                                                              : match_t::no;
}

match_t port_matches(const addr_policy_t *p, uint16_t port)
{
  if (port == 0)
    return (p->prt_min <= 1 && p->prt_max == 65535) ? match_t::yes : match_t::maybe;
  return (port >= p->prt_min && port <= p->prt_max) ? match_t::yes : match_t::no;
}

addr_policy_result_t exact(addr_policy_action_t a)
{
  return a == ADDR_POLICY_REJECT ? ADDR_POLICY_REJECTED : ADDR_POLICY_ACCEPTED;
}

addr_policy_result_t probable(addr_policy_action_t a)
{
  return a == ADDR_POLICY_REJECT ? ADDR_POLICY_PROBABLY_REJECTED : ADDR_POLICY_PROBABLY_ACCEPTED;
}

}  // namespace

addr_policy_result_t compare_zub_addr_to_addr_policy(const zub_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy)
{
  // With an unknown address or port several rules may apply: the answer is
  // exact only when every rule that might decide gives the same action.
  bool have_first = false, mixed = false;
  addr_policy_action_t first = ADDR_POLICY_ACCEPT;
  auto note = [&](addr_policy_action_t a) {
    if (!have_first) {
      first = a;
      have_first = true;
    } else if (a != first) {
      mixed = true;
    }
  };
  if (policy) {
    for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
      const match_t am = addr_matches(p, addr);
      const match_t pm = am == match_t::no ? match_t::no : port_matches(p, port);
      if (am == match_t::no || pm == match_t::no)
        continue;
      note(p->policy_type);
      if (am == match_t::yes && pm == match_t::yes)
        return mixed ? probable(first) : exact(first);
    }
  }
  // No rule decides: accepted.
  note(ADDR_POLICY_ACCEPT);
  return mixed ? probable(first) : exact(first);
}

void policy_expand_unspec(smartlist_t **policy)
{
  if (!policy || !*policy)
    return;
  smartlist_t *out = smartlist_new();
  for (addr_policy_t *p : smartlist_range<addr_policy_t>(*policy)) {
    if (p->is_private || zub_addr_family(&p->addr) != AF_UNSPEC) {
      smartlist_add(out, p);
      continue;
    }
    for (sa_family_t fam : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
      addr_policy_t rule = *p;
      rule.is_canonical = 0;
      rule.refcnt = 0;
      rule.maskbits = 0;
      zub_addr_make_null(&rule.addr, fam);
      smartlist_add(out, addr_policy_get_canonical_entry(&rule));
    }
    addr_policy_free(p);
  }
  smartlist_free(*policy);
  *policy = out;
}

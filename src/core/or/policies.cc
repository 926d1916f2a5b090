#include "core/or/policies.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>
#include <cctype>
#include <cstdlib>

#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"

namespace {

using policy_key = std::tuple<int, int, int, int, std::string, int, int>;

policy_key key_of(const addr_policy_t *p)
{
  std::string a;
  if (p->addr.family == AF_INET)
    a.assign(reinterpret_cast<const char *>(&p->addr.addr.in_addr), 4);
  else if (p->addr.family == AF_INET6)
    a.assign(reinterpret_cast<const char *>(&p->addr.addr.in6_addr), 16);
  return {p->policy_type, p->is_private, p->maskbits, p->addr.family, a, p->prt_min, p->prt_max};
}

// Main thread only, like every user of policies.
std::map<policy_key, addr_policy_t *> &canonical_table()
{
  static std::map<policy_key, addr_policy_t *> table;
  return table;
}

bool single_policy_eq(const addr_policy_t *a, const addr_policy_t *b)
{
  return key_of(a) == key_of(b);
}

}  // namespace

addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *ent)
{
  if (ent->is_canonical) {
    ++ent->refcnt;
    return ent;
  }
  auto &table = canonical_table();
  auto [it, added] = table.try_emplace(key_of(ent), nullptr);
  if (added) {
    auto *copy = static_cast<addr_policy_t *>(zub_memdup(ent, sizeof(*ent)));
    copy->is_canonical = 1;
    copy->refcnt = 0;
    it->second = copy;
  }
  ++it->second->refcnt;
  return it->second;
}

void addr_policy_free_(addr_policy_t *p)
{
  if (!p)
    return;
  if (!p->is_canonical) {
    zub_free(p);
    return;
  }
  if (--p->refcnt > 0)
    return;
  canonical_table().erase(key_of(p));
  zub_free(p);
}

void addr_policy_list_free_(smartlist_t *lst)
{
  if (!lst)
    return;
  SMARTLIST_FOREACH(lst, addr_policy_t *, p, addr_policy_free(p));
  smartlist_free(lst);
}

bool addr_policies_eq(const smartlist_t *a, const smartlist_t *b)
{
  if (!a || !b)
    return a == b;
  if (smartlist_len(a) != smartlist_len(b))
    return false;
  for (int i = 0; i < smartlist_len(a); ++i)
    if (!single_policy_eq(static_cast<const addr_policy_t *>(smartlist_get(a, i)),
                          static_cast<const addr_policy_t *>(smartlist_get(b, i))))
      return false;
  return true;
}

namespace {

// Addresses that never reach the public network; a "private" rule stands
// for all of them.
constexpr const char *PRIVATE_NETS[] = {
    "0.0.0.0/8", "169.254.0.0/16", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8",
    "172.16.0.0/12", "[::]/8", "[fc00::]/7", "[fe80::]/10", "[fec0::]/10", "[ff00::]/8",
    "[::]/127",
};

}  // namespace

void policy_expand_private(smartlist_t **policy)
{
  if (!policy || !*policy)
    return;
  bool any = false;
  SMARTLIST_FOREACH(*policy, const addr_policy_t *, p, any = any || p->is_private);
  if (!any)
    return;
  smartlist_t *out = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (*policy, addr_policy_t *, p) {
    if (!p->is_private) {
      smartlist_add(out, p);
      continue;
    }
    for (const char *net : PRIVATE_NETS) {
      addr_policy_t rule = *p;
      rule.is_private = 0;
      rule.is_canonical = 0;
      const int fam = zub_addr_parse_mask_ports(net, 0, &rule.addr, &rule.maskbits, nullptr,
                                                nullptr);
      zub_require(fam == AF_INET || fam == AF_INET6);
      smartlist_add(out, addr_policy_get_canonical_entry(&rule));
    }
    addr_policy_free(p);
  } SMARTLIST_FOREACH_END(p);
  smartlist_free(*policy);
  *policy = out;
}

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family, int default_reject)
{
  if (!policy)
    return default_reject;
  for (int i = 0; i < smartlist_len(policy); ++i) {
    const auto *p = static_cast<const addr_policy_t *>(smartlist_get(policy, i));
    const sa_family_t f = zub_addr_family(&p->addr);
    // A private rule covers blocks of both families; a star of no family
    // covers both.
    const bool applies = p->is_private || f == AF_UNSPEC || f == family;
    if (!applies)
      continue;
    if (p->policy_type == ADDR_POLICY_ACCEPT)
      return 0;
    if (!p->is_private && p->maskbits == 0 && p->prt_min <= 1 && p->prt_max == 65535)
      return 1;
  }
  return default_reject;
}

namespace {
// The decimal number at s, moving s past its digits; any value above 65535
// reads as 65536. Summaries are parsed for every microdescriptor loaded, and
// strtoul's generality was most of that cost.
unsigned long scan_port_number(const char *&s)
{
  unsigned long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    v = std::min(v * 10 + unsigned(*s - '0'), 65536ul);
  return v;
}
}  // namespace

short_policy_t *parse_short_policy(const char *summary)
{
  int is_accept;
  if (!strncmp(summary, "accept ", 7))
    is_accept = 1;
  else if (!strncmp(summary, "reject ", 7))
    is_accept = 0;
  else
    return nullptr;
  const char *s = summary + 7;
  std::vector<short_policy_entry_t> entries;
  // Every item is "port" or "low-high" with 1 <= low <= high <= 65535.
  while (true) {
    unsigned long low = 0, high = 0;
    if (!isdigit(static_cast<unsigned char>(*s)))
      return nullptr;
    low = scan_port_number(s);
    high = low;
    if (*s == '-') {
      ++s;
      if (!isdigit(static_cast<unsigned char>(*s)))
        return nullptr;
      high = scan_port_number(s);
    }
    if (low < 1 || low > 65535 || high < low || high > 65535)
      return nullptr;
    entries.push_back({uint16_t(low), uint16_t(high)});
    if (*s == '\0')
      break;
    if (*s != ',')
      return nullptr;
    ++s;
  }
  auto *result = zub_new_zero<short_policy_t>();
  result->is_accept = unsigned(is_accept);
  result->n_entries = unsigned(entries.size());
  result->entries = static_cast<short_policy_entry_t *>(
      zub_memdup(entries.data(), entries.size() * sizeof(short_policy_entry_t)));
  return result;
}

void short_policy_free_(short_policy_t *policy)
{
  if (!policy)
    return;
  zub_free(policy->entries);
  zub_free_(policy);
}

int short_policy_is_reject_star(const short_policy_t *policy)
{
  // Items may come in any order; mark what they name.
  std::vector<bool> named(65536, false);
  for (unsigned i = 0; i < policy->n_entries; ++i)
    for (unsigned p = policy->entries[i].min_port; p <= policy->entries[i].max_port; ++p)
      named[p] = true;
  if (policy->is_accept) {
    for (unsigned p = 1; p <= 65535; ++p)
      if (named[p])
        return 0;
    return 1;
  }
  for (unsigned p = 1; p <= 65535; ++p)
    if (!named[p])
      return 0;
  return 1;
}

int firewall_is_fascist_or(void)
{
  return 0;
}

int firewall_is_fascist_dir(void)
{
  return 0;
}

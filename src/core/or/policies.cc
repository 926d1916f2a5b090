#include "core/or/policies.h"

#include <cstring>
#include <map>
#include <tuple>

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

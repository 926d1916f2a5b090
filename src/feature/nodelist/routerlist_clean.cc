// Comparing descriptors of one relay, and forgetting the router list's
// descriptors that grew too old.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>
#include <cstring>

#include "core/or/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/string/util_string.h"

namespace {

constexpr uint32_t kMaxBelievableBandwidth = 10'000'000;
// Re-publication windows of the cosmetic test.
constexpr time_t kMaxCosmeticPublishGap = 2 * 60 * 60;
constexpr long kMaxUptimeDrift = 6 * 60 * 60;

bool strcaseeq_opt(const char *a, const char *b)
{
  if (!a || !b)
    return !a && !b;
  return zub_strcasecmp(a, b) == 0;
}

bool families_eq(const smartlist_t *a, const smartlist_t *b)
{
  if (!a || !b)
    return !a && !b;
  if (smartlist_len(a) != smartlist_len(b))
    return false;
  for (int i = 0; i < smartlist_len(a); ++i)
    if (zub_strcasecmp(static_cast<const char *>(smartlist_get(a, i)),
                       static_cast<const char *>(smartlist_get(b, i))))
      return false;
  return true;
}

}  // namespace

int router_differences_are_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2)
{
  if (r1->cache_info.published_on > r2->cache_info.published_on)
    std::swap(r1, r2);
  if (r1->addr != r2->addr || zub_strcasecmp(r1->nickname, r2->nickname) ||
      r1->or_port != r2->or_port ||
      zub_addr_compare(&r1->ipv6_addr, &r2->ipv6_addr, CMP_EXACT) != 0 ||
      r1->ipv6_orport != r2->ipv6_orport || r1->dir_port != r2->dir_port ||
      r1->purpose != r2->purpose || r1->onion_pkey_len != r2->onion_pkey_len ||
      (r1->onion_pkey_len && memcmp(r1->onion_pkey, r2->onion_pkey, r1->onion_pkey_len)) ||
      !crypto_pk_eq_keys(r1->identity_pkey, r2->identity_pkey) ||
      !strcaseeq_opt(r1->platform, r2->platform) ||
      !strcaseeq_opt(r1->contact_info, r2->contact_info) ||
      r1->is_hibernating != r2->is_hibernating ||
      !addr_policies_eq(r1->exit_policy, r2->exit_policy) ||
      r1->supports_tunnelled_dir_requests != r2->supports_tunnelled_dir_requests ||
      !families_eq(r1->declared_family, r2->declared_family))
    return 0;
  if (r1->bandwidthcapacity < r2->bandwidthcapacity / 2 ||
      r2->bandwidthcapacity < r1->bandwidthcapacity / 2)
    return 0;
  if (r1->bandwidthrate != r2->bandwidthrate || r1->bandwidthburst != r2->bandwidthburst)
    return 0;
  // Published times are compared as values: a descriptor may state any year.
  const time_t p1 = r1->cache_info.published_on, p2 = r2->cache_info.published_on;
  if (p2 - p1 > kMaxCosmeticPublishGap)
    return 0;
  long up_gain = 0, drift = 0;
  if (__builtin_sub_overflow(r2->uptime, r1->uptime, &up_gain) ||
      __builtin_sub_overflow(up_gain, long(p2 - p1), &drift) || drift == LONG_MIN)
    return 0;
  drift = std::labs(drift);
  if (drift <= kMaxUptimeDrift || drift <= r1->uptime / 20 || drift <= r2->uptime / 20)
    return 1;
  return 0;
}

uint32_t router_get_advertised_bandwidth(const routerinfo_t *router)
{
  return std::min(router->bandwidthrate, router->bandwidthcapacity);
}

uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *router)
{
  return std::min(router_get_advertised_bandwidth(router), kMaxBelievableBandwidth);
}

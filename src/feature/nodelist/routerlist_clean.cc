// Comparing descriptors of one relay, and forgetting the router list's
// descriptors that grew too old.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/digestset.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Ceiling applied by router_get_advertised_bandwidth_capped(): the figures come from the relay's
// own descriptor, so one relay's claim counts for no more than this.
constexpr uint32_t kMaxBelievableBandwidth = 10'000'000;
// Re-publication windows of the cosmetic test.
constexpr time_t kMaxCosmeticPublishGap = 2 * 60 * 60;
// Uptime may stray this far from the expected value whatever its size. The five per cent
// allowances in router_differences_are_cosmetic() become the wider ones once an uptime passes 120
// hours, since a twentieth of that is six hours.
constexpr long kMaxUptimeDrift = 6 * 60 * 60;

// A missing string equals only another missing string, so a relay that adds or drops its contact
// line has changed. Letter case is ignored.
bool strcaseeq_opt(const char *a, const char *b)
{
  if (!a || !b)
    return !a && !b;
  return zub_strcasecmp(a, b) == 0;
}

// Entries are compared pairwise by position, ignoring case, so the same members in another order
// count as different. A null list equals only a null list, not an empty one.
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

// Returns 1 when two descriptors differ in nothing but a slightly later publication, a moderate
// move in capacity and the uptime that would be expected by then. Both are read only; the swap
// below exchanges the local pointers.
int router_differences_are_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2)
{
  // From here on r1 is the earlier one, so the publication gap is not negative and the uptime gain
  // runs in the same direction as time.
  if (r1->cache_info.published_on > r2->cache_info.published_on)
    std::swap(r1, r2);
  // A difference in one of these fields is a real change. The onion key lengths are compared
  // before the bytes, so memcmp() reads the same length from both keys and is skipped when there
  // is none.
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
  // Capacity may vary up to about a factor of two, tested both ways because the earlier descriptor
  // can hold either the larger or the smaller figure. With 100 against 50 the test passes, as 50
  // is not below 50; with 49 it fails.
  if (r1->bandwidthcapacity < r2->bandwidthcapacity / 2 ||
      r2->bandwidthcapacity < r1->bandwidthcapacity / 2)
    return 0;
  if (r1->bandwidthrate != r2->bandwidthrate || r1->bandwidthburst != r2->bandwidthburst)
    return 0;
  // Published times are compared as values: a descriptor may state any year.
  const time_t p1 = r1->cache_info.published_on, p2 = r2->cache_info.published_on;
  if (p2 - p1 > kMaxCosmeticPublishGap)
    return 0;
  // Drift is the uptime gained minus the time between publications. Uptimes of 1000 and 4600
  // published 3600 seconds apart give a drift of 0. A restart shows up as a large negative drift:
  // from 864000 down to 60 over the same gap gives -867540.
  long up_gain = 0, drift = 0;
  // Uptimes are figures taken from descriptors, so overflow in the subtraction counts as a real
  // difference. LONG_MIN is refused as well, because labs() cannot represent its positive
  // counterpart.
  if (__builtin_sub_overflow(r2->uptime, r1->uptime, &up_gain) ||
      __builtin_sub_overflow(up_gain, long(p2 - p1), &drift) || drift == LONG_MIN)
    return 0;
  drift = std::labs(drift);
  // One satisfied allowance is enough. A drift of 40000 seconds exceeds the fixed six hours, which
  // are 21600, but passes for an uptime of 1000000, a twentieth of which is 50000.
  if (drift <= kMaxUptimeDrift || drift <= r1->uptime / 20 || drift <= r2->uptime / 20)
    return 1;
  return 0;
}

uint32_t router_get_advertised_bandwidth(const routerinfo_t *router)
{
  // The rate is what the relay is willing to carry and the capacity what it says it has managed,
  // so the smaller of the two limits what clients can expect.
  return std::min(router->bandwidthrate, router->bandwidthcapacity);
}

uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *router)
{
  // A relay advertising 12000000 is reported as 10000000; one advertising 3000000 is reported
  // unchanged.
  return std::min(router_get_advertised_bandwidth(router), kMaxBelievableBandwidth);
}

namespace {

// Age limit for entries of old_routers, also used as the cutoff when the surplus of a single relay
// is trimmed.
constexpr time_t kOldRouterDescMaxAge = 5 * 24 * 60 * 60;
// Age limit for live descriptors. On a directory cache, an unlisted general-purpose descriptor
// three days old leaves the live list but can stay among the old ones until it reaches five days.
constexpr time_t kRouterMaxAge = 2 * 24 * 60 * 60;

// Old headers: by identity, then oldest first. Times are compared as
// values, never as a 32-bit difference.
int compare_old_routers_by_identity_(const void **a, const void **b)
{
  const auto *r1 = static_cast<const signed_descriptor_t *>(*a);
  const auto *r2 = static_cast<const signed_descriptor_t *>(*b);
  if (int c = memcmp(r1->identity_digest, r2->identity_digest, DIGEST_LEN))
    return c;
  // Subtracting the two comparisons gives -1, 0 or 1 without narrowing a time_t difference to int.
  // The ascending order within a relay is what the trimming step relies on to work out durations.
  return (r1->published_on > r2->published_on) - (r1->published_on < r2->published_on);
}

bool is_retained(const digestset_t *retain, const char *digest)
{
  // The set is a Bloom filter: a false positive merely keeps a descriptor longer than needed,
  // while a digest that was added is never reported as absent.
  return digestset_probably_contains(retain, reinterpret_cast<const uint8_t *>(digest));
}

// Keeps at most one old descriptor of one relay (two on a directory cache)
// beyond those still listed or retained: the ones past `cutoff` go first,
// then those that stayed current the shortest time. [lo, hi] is one run of
// equal identity in the sorted `old_routers`.
void routerlist_remove_old_cached_routers_with_id(time_t now, time_t cutoff, int lo, int hi,
                                                  const digestset_t *retain)
{
  routerlist_t *rl = router_get_routerlist();
  smartlist_t *old = rl->old_routers;
  zub_require(0 <= lo && lo <= hi && hi < smartlist_len(old));
  const auto *first = static_cast<const signed_descriptor_t *>(smartlist_get(old, lo));
  // The durations below make sense only within one relay, so the whole range is checked for a
  // single identity before anything is removed.
  for (int i = lo + 1; i <= hi; ++i)
    zub_require(zub_memeq(first->identity_digest,
                          static_cast<const signed_descriptor_t *>(smartlist_get(old, i))
                              ->identity_digest,
                          DIGEST_LEN));
  const int max_descriptors = directory_caches_dir_info(get_options()) ? 2 : 1;
  const int n = hi - lo + 1;
  if (n <= max_descriptors)
    return;
  // This is the most that may go. Protected entries are never marked, so more than max_descriptors
  // can remain when many of them are still listed.
  const int n_extra = n - max_descriptors;

  struct span {
    int idx;
    time_t duration;  // how long it stayed the newest; the last: unbounded
    bool is_protected;
    bool marked;
  };
  // Say three unprotected descriptors, none past the cutoff, were published on days 0, 1 and 4.
  // Their durations are one day, three days and unbounded. With one allowed, n_extra is 2 and the
  // first two go; on a directory cache n_extra is 1 and just the first goes.
  std::vector<span> spans(static_cast<size_t>(n));
  int n_marked = 0;
  for (int i = lo; i <= hi; ++i) {
    const auto *sd = static_cast<const signed_descriptor_t *>(smartlist_get(old, i));
    span &s = spans[size_t(i - lo)];
    s.idx = i;
    if (i < hi) {
      const auto *next = static_cast<const signed_descriptor_t *>(smartlist_get(old, i + 1));
      zub_require(next->published_on >= sd->published_on);
      s.duration = next->published_on - sd->published_on;
    } else {
      s.duration = std::numeric_limits<time_t>::max();
    }
    s.is_protected = sd->last_listed_as_valid_until >= now ||
                     is_retained(retain, sd->signed_descriptor_digest);
    // The walk runs from oldest to newest, so when more entries are past the cutoff than may go,
    // the oldest use up the allowance. The bound on n_marked keeps max_descriptors of them even if
    // the whole run is past the cutoff.
    s.marked = !s.is_protected && sd->published_on < cutoff && n_marked < n_extra;
    n_marked += s.marked;
  }
  if (n_marked < n_extra) {
    std::vector<span *> by_duration;
    for (span &s : spans)
      by_duration.push_back(&s);
    // The sort is stable, so equal durations stay in oldest-first order. The pointers remain valid
    // because spans does not grow after this point.
    std::stable_sort(by_duration.begin(), by_duration.end(),
                     [](const span *a, const span *b) { return a->duration < b->duration; });
    for (span *s : by_duration) {
      if (n_marked >= n_extra)
        break;
      if (s->is_protected || s->marked)
        continue;
      s->marked = true;
      ++n_marked;
    }
  }
  // From the end down: each removal only disturbs positions at or above it.
  for (int i = hi; i >= lo; --i)
    if (spans[size_t(i - lo)].marked)
      routerlist_remove_old(rl, static_cast<signed_descriptor_t *>(smartlist_get(old, i)), i);
}

}  // namespace

// Ages out live descriptors first, then old ones, and last trims relays holding too many old ones.
// Without a consensus nothing but the certificate cleanup happens, as there would be no way to
// tell which descriptors are still in use.
void routerlist_remove_old_routers(void)
{
  const time_t now = time(nullptr);
  trusted_dirs_remove_old_certs();
  routerlist_t *rl = router_get_routerlist();
  const networkstatus_t *consensus = networkstatus_get_latest_consensus();
  if (!rl || !consensus)
    return;
  const time_t cutoff = now - kOldRouterDescMaxAge;

  // Descriptors a recent consensus names stay, however old they are.
  digestset_t *retain = digestset_new(std::max(1, smartlist_len(consensus->routerstatus_list)));
  SMARTLIST_FOREACH_BEGIN (consensus->routerstatus_list, const routerstatus_t *, rs) {
    if (rs->published_on >= cutoff)
      digestset_add(retain, reinterpret_cast<const uint8_t *>(rs->descriptor_digest));
  } SMARTLIST_FOREACH_END(rs);

  const time_t router_cutoff = now - kRouterMaxAge;
  for (int i = 0; i < smartlist_len(rl->routers); ++i) {
    auto *router = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    // Age alone does not remove a live descriptor: it must also be past the time it was last
    // listed as valid, and be absent from the retained set.
    if (router->cache_info.published_on <= router_cutoff &&
        router->cache_info.last_listed_as_valid_until < now &&
        !is_retained(retain, router->cache_info.signed_descriptor_digest)) {
      log_info(LD_DIR, "Forgetting obsolete (too old) routerinfo for router %s",
               router_describe(router));
      // With make_old set, a directory cache appends a general-purpose descriptor to old_routers
      // instead of dropping it. The loop over old_routers comes afterwards, so it examines these
      // newcomers in the same call.
      routerlist_remove(rl, router, 1, now);
      --i;  // the last one moved into this place
    }
  }
  for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
    auto *sd = static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, i));
    if (sd->published_on <= cutoff && sd->last_listed_as_valid_until <= now &&
        !is_retained(retain, sd->signed_descriptor_digest)) {
      routerlist_remove_old(rl, sd, i);
      --i;
    }
  }
  log_info(LD_DIR, "We have %d live routers and %d old router descriptors.",
           smartlist_len(rl->routers), smartlist_len(rl->old_routers));

  // Relays are trimmed only when old descriptors are at least as many as live ones. With 50 old
  // and 60 live the step is skipped; with 60 of each it runs.
  if (smartlist_len(rl->old_routers) >= smartlist_len(rl->routers) &&
      smartlist_len(rl->old_routers) > 0) {
    smartlist_sort(rl->old_routers, compare_old_routers_by_identity_);
    // Sorting moved the entries without touching their stored positions. These must match again,
    // since routerlist_insert() finds an old entry through routerlist_index and
    // routerlist_assert_ok() checks it.
    for (int i = 0; i < smartlist_len(rl->old_routers); ++i)
      static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, i))->routerlist_index = i;
    int hi = smartlist_len(rl->old_routers) - 1;
    // Runs are handled from the back because a removal fills the hole with the list's last
    // element. That disturbs only positions already dealt with, leaving the runs below sorted and
    // contiguous. For identities A A B B B, the range 2 to 4 is trimmed first, then 0 to 1.
    for (int i = hi; i >= 0; --i) {
      const auto *sd = static_cast<const signed_descriptor_t *>(smartlist_get(rl->old_routers, i));
      const bool run_starts =
          i == 0 || !zub_memeq(static_cast<const signed_descriptor_t *>(
                                   smartlist_get(rl->old_routers, i - 1))
                                   ->identity_digest,
                               sd->identity_digest, DIGEST_LEN);
      if (run_starts) {
        routerlist_remove_old_cached_routers_with_id(now, cutoff, i, hi, retain);
        hi = i - 1;
      }
    }
  }
  bloomfilt_free(retain);
  // The stores come last, when the removals above have already added to their bytes_dropped
  // counts.
  router_rebuild_store(REBUILD_STORE_KEEP_OLD, &rl->desc_store);
  router_rebuild_store(REBUILD_STORE_KEEP_OLD, &rl->extrainfo_store);
}

const routerinfo_t *routerlist_find_my_routerinfo(void)
{
  // Looking must not create the list, so this uses the accessor that may return null.
  const routerlist_t *rl = router_get_routerlist_if_exists();
  if (!rl)
    return nullptr;
  SMARTLIST_FOREACH(rl->routers, const routerinfo_t *, ri,
                    if (nodelist_hooks()->router_is_me(ri)) return ri);
  return nullptr;
}

void refresh_all_country_info(void)
{
  const or_options_t *options = get_options();
  // Each set holds its own country data and is refreshed separately, the union of the exclusions
  // included. Options left unset are null and skipped.
  for (routerset_t *set : {options->EntryNodes, options->ExitNodes, options->ExcludeNodes,
                           options->ExcludeExitNodes, options->ExcludeExitNodesUnion_})
    if (set)
      routerset_refresh_countries(set);
  nodelist_refresh_countries();
}

int router_descriptor_is_older_than(const routerinfo_t *router, int seconds)
{
  // The comparison is strict: a descriptor exactly `seconds` old does not count as older.
  return router->cache_info.published_on < approx_time() - seconds;
}

int router_exit_policy_rejects_all(const routerinfo_t *router)
{
  return router->policy_is_reject_star;
}

namespace {
int compare_routerinfo_by_identity_(const void **a, const void **b)
{
  // Identity digests are raw bytes that may contain zeros, so they are compared over their full
  // fixed length and not as strings.
  return memcmp(static_cast<const routerinfo_t *>(*a)->cache_info.identity_digest,
                static_cast<const routerinfo_t *>(*b)->cache_info.identity_digest, DIGEST_LEN);
}
}  // namespace

void routers_sort_by_identity(smartlist_t *routers)
{
  smartlist_sort(routers, compare_routerinfo_by_identity_);
}

const char *esc_router_info(const routerinfo_t *router)
{
  // The result lives in this one buffer: the next call frees it, so callers must neither free it
  // nor keep it, nor use two results at once. Passing null releases the buffer and returns null.
  static char *info = nullptr;
  zub_free(info);
  info = nullptr;
  if (!router)
    return nullptr;
  char *contact = esc_for_log(router->contact_info);
  char *platform = esc_for_log(router->platform);
  zub_asprintf(&info, "Contact %s, Platform %s", contact, platform);
  zub_free(contact);
  zub_free(platform);
  return info;
}

/*
 * Builds relay descriptors by hand and checks how the router list code judges them. The Cosmetic
 * cases alter one of two equivalent descriptors and ask, in both argument orders, whether the
 * difference matters. The OldRouters cases put old descriptors straight into the process-wide
 * router list, point the current consensus at a private one, run the cleaning and read back what
 * is left. That list and the options outlive a test, so the fixture has to empty the one and
 * restore the other. The remaining cases cover advertised bandwidth, age, sorting and log text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <cstring>
#include <functional>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/container/map.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t kHour = 3600;
// A fixed instant, so that gaps and ages in the cases that use it do not depend on the real clock.
constexpr time_t kT0 = 1'700'000'000;

// Two descriptors of one relay that differ in nothing; each case changes
// the second. Texts and lists point at storage owned by the fixture.
class Cosmetic : public ::testing::Test {
 public:
  void SetUp() override
  {
    key_a_ = crypto_pk_new();
    key_b_ = crypto_pk_new();
    ASSERT_EQ(crypto_pk_generate_key(key_a_), 0);
    ASSERT_EQ(crypto_pk_generate_key(key_b_), 0);
    fam_a_ = smartlist_new();
    fam_b_ = smartlist_new();
    // The lists hold string literals, so TearDown frees the lists and leaves their elements alone.
    smartlist_add(fam_a_, const_cast<char *>("$AAAA"));
    smartlist_add(fam_a_, const_cast<char *>("friend"));
    smartlist_add(fam_b_, const_cast<char *>("$aaaa"));
    smartlist_add(fam_b_, const_cast<char *>("FRIEND"));
    for (routerinfo_t *r : {&older_, &newer_}) {
      r->cache_info.published_on = kT0;
      r->nickname = const_cast<char *>("Relay");
      r->addr = 0xc0000201;
      r->or_port = 9001;
      r->dir_port = 9030;
      zub_addr_make_null(&r->ipv6_addr, AF_INET6);
      r->onion_pkey = const_cast<char *>(onion_);
      r->onion_pkey_len = 4;
      // Both descriptors share one key and borrow every other pointer too. They must not go
      // through a function that frees a descriptor's contents; TearDown frees the keys and lists
      // once.
      r->identity_pkey = key_a_;
      r->platform = const_cast<char *>("zub 0.1");
      r->contact_info = const_cast<char *>("ops@example.org");
      r->bandwidthrate = 1000000;
      r->bandwidthburst = 2000000;
      r->bandwidthcapacity = 500000;
      r->uptime = 100 * kHour;
      r->declared_family = fam_a_;
    }
    newer_.declared_family = fam_b_;  // equal ignoring case
    // Together with the second family list this makes the baseline differ in letter case, so the
    // first check of a result of 1 also proves that platform and family ignore case.
    newer_.platform = const_cast<char *>("ZUB 0.1");
  }
  void TearDown() override
  {
    crypto_pk_free(key_a_);
    crypto_pk_free(key_b_);
    smartlist_free(fam_a_);
    smartlist_free(fam_b_);
  }
  // Asks the question with the arguments in either order and fails the test if the answers differ.
  // Callers can then compare one value and still cover both directions.
  int both_ways()
  {
    const int a = router_differences_are_cosmetic(&older_, &newer_);
    EXPECT_EQ(a, router_differences_are_cosmetic(&newer_, &older_));
    return a;
  }

  const char onion_[5] = "abcd";
  // Differs from onion_ in its fourth byte, the last one inside onion_pkey_len of 4. A comparison
  // that stopped a byte early would take the two keys for equal.
  const char other_onion_[5] = "abce";
  crypto_pk_t *key_a_ = nullptr, *key_b_ = nullptr;
  smartlist_t *fam_a_ = nullptr, *fam_b_ = nullptr;
  routerinfo_t older_{}, newer_{};
};

TEST_F(Cosmetic, EachSubstantialFieldMakesTheDifferenceReal)
{
  EXPECT_EQ(both_ways(), 1);
  const struct {
    const char *what;
    // Gets the fixture as a plain Cosmetic pointer to reach its storage. That works because the
    // members are public: a derived test class may not use protected members through a pointer to
    // its base.
    std::function<void(Cosmetic *, routerinfo_t *)> change;
    // 1 means cosmetic, 0 means a real change. For capacity the edge is a factor of two against
    // 500000: 250000 is exactly half and still cosmetic, 249999 is below half, and 1000002 is more
    // than double.
    int expect;
  } cases[] = {
      {"IPv4 address", [](Cosmetic *, routerinfo_t *r) { r->addr++; }, 0},
      {"nickname", [](Cosmetic *, routerinfo_t *r) { r->nickname = const_cast<char *>("Other"); }, 0},
      {"nickname case", [](Cosmetic *, routerinfo_t *r) { r->nickname = const_cast<char *>("RELAY"); }, 1},
      {"OR port", [](Cosmetic *, routerinfo_t *r) { r->or_port = 443; }, 0},
      {"IPv6 address",
       [](Cosmetic *, routerinfo_t *r) { (void)zub_addr_parse(&r->ipv6_addr, "2001:db8::1"); }, 0},
      {"IPv6 OR port", [](Cosmetic *, routerinfo_t *r) { r->ipv6_orport = 9002; }, 0},
      {"dir port", [](Cosmetic *, routerinfo_t *r) { r->dir_port = 80; }, 0},
      {"purpose", [](Cosmetic *, routerinfo_t *r) { r->purpose = ROUTER_PURPOSE_BRIDGE; }, 0},
      {"onion key bytes",
       [](Cosmetic *f, routerinfo_t *r) { r->onion_pkey = const_cast<char *>(f->other_onion_); }, 0},
      {"onion key length", [](Cosmetic *, routerinfo_t *r) { r->onion_pkey_len = 3; }, 0},
      {"identity key", [](Cosmetic *f, routerinfo_t *r) { r->identity_pkey = f->key_b_; }, 0},
      {"platform", [](Cosmetic *, routerinfo_t *r) { r->platform = const_cast<char *>("zub 0.2"); }, 0},
      {"contact case",
       [](Cosmetic *, routerinfo_t *r) { r->contact_info = const_cast<char *>("OPS@example.org"); }, 1},
      {"contact dropped", [](Cosmetic *, routerinfo_t *r) { r->contact_info = nullptr; }, 0},
      {"hibernating", [](Cosmetic *, routerinfo_t *r) { r->is_hibernating = 1; }, 0},
      {"tunnelled dir", [](Cosmetic *, routerinfo_t *r) { r->supports_tunnelled_dir_requests = 1; }, 0},
      {"family dropped", [](Cosmetic *, routerinfo_t *r) { r->declared_family = nullptr; }, 0},
      {"capacity just over half", [](Cosmetic *, routerinfo_t *r) { r->bandwidthcapacity = 250001; }, 1},
      {"capacity exactly half", [](Cosmetic *, routerinfo_t *r) { r->bandwidthcapacity = 250000; }, 1},
      {"capacity below half", [](Cosmetic *, routerinfo_t *r) { r->bandwidthcapacity = 249999; }, 0},
      {"capacity doubled", [](Cosmetic *, routerinfo_t *r) { r->bandwidthcapacity = 1000002; }, 0},
      {"rate", [](Cosmetic *, routerinfo_t *r) { r->bandwidthrate++; }, 0},
      {"burst", [](Cosmetic *, routerinfo_t *r) { r->bandwidthburst++; }, 0},
      // Last: it reorders the fixture's list for good.
      {"family reordered",
       [](Cosmetic *f, routerinfo_t *r) {
         // Reverses in place, giving "FRIEND" before "$aaaa". The members are the same as in the
         // other list, so a result of 0 shows that order counts.
         smartlist_reverse(f->fam_b_);
         r->declared_family = f->fam_b_;
       },
       0},
  };
  for (const auto &c : cases) {
    // A shallow copy: restoring it brings back numbers and pointers, but not changes made to what
    // the pointers refer to. A case that edits shared storage therefore has to come last.
    routerinfo_t saved = newer_;
    c.change(this, &newer_);
    EXPECT_EQ(both_ways(), c.expect) << c.what;
    newer_ = saved;
  }
}

// Drift is the distance between the uptime gained and the time between publications. It is a real
// change when it exceeds both 6 hours and 5 per cent of the uptime: with a gain of 8 hours over 1
// hour the drift is 7 hours, above 5 per cent of 100 hours (5) but below that of 200 hours (10).
// Separately, publication times more than 2 hours apart are a real change by themselves.
TEST_F(Cosmetic, PublicationGapAndUptimeDrift)
{
  const struct {
    time_t gap;
    long uptime_gain;
    long older_uptime;
    int expect;
  } cases[] = {
      {kHour, 4 * kHour, 100 * kHour, 1},       // drift 3 hours
      {kHour, 8 * kHour, 100 * kHour, 0},       // drift 7 hours, above 5 per cent
      {kHour, 8 * kHour, 200 * kHour, 1},       // 7 hours is under 5 per cent of 200
      {kHour, 7 * kHour, 100 * kHour, 1},       // drift exactly 6 hours
      {kHour, 7 * kHour + 1, 100 * kHour, 0},
      {kHour, -6 * kHour, 100 * kHour, 0},      // uptime fell back: drift 7 hours
      {kHour, -5 * kHour, 100 * kHour, 1},      // restart-like drop of 6 hours
      {2 * kHour, 2 * kHour, 100 * kHour, 1},   // exactly 2 hours apart
      {2 * kHour + 1, 2 * kHour, 100 * kHour, 0},
      {0, 0, 100 * kHour, 1},
  };
  for (const auto &c : cases) {
    older_.uptime = c.older_uptime;
    // The gain is added to the older uptime, so a negative gain stands for a relay whose uptime
    // went down between the two descriptors.
    newer_.uptime = c.older_uptime + c.uptime_gain;
    newer_.cache_info.published_on = kT0 + c.gap;
    EXPECT_EQ(both_ways(), c.expect) << c.gap << " " << c.uptime_gain << " " << c.older_uptime;
  }
}

// The shifts by 32 need a time_t wider than 32 bits.
TEST_F(Cosmetic, PublishedTimesFarApartAreComparedAsValues)
{
  // 2^32 seconds apart: a 32-bit difference would read as 0.
  newer_.cache_info.published_on = kT0 + (time_t(1) << 32);
  EXPECT_EQ(both_ways(), 0);
  // 1700000000 - 4294967296 is -2594967296, a time before 1970, so negative publication times have
  // to compare properly as well.
  newer_.cache_info.published_on = kT0 - (time_t(1) << 32);
  EXPECT_EQ(both_ways(), 0);
  // Uptimes at the ends of their range do not overflow the drift.
  newer_.cache_info.published_on = kT0;
  // LONG_MAX - LONG_MIN does not fit in a long. Wrapped around it would come out as -1, a drift of
  // one second, and the pair would pass as cosmetic.
  older_.uptime = LONG_MIN;
  newer_.uptime = LONG_MAX;
  EXPECT_EQ(both_ways(), 0);
}

// The plain value is the smaller of rate and capacity, and the capped one limits that to 10000000.
// For a rate of 20000000 and a capacity of 15000000 the results are 15000000 and 10000000; a value
// of exactly 10000000 is left as it is.
TEST(AdvertisedBandwidth, SmallerOfRateAndCapacityCappedAtTenMillion)
{
  const struct {
    uint32_t rate, capacity, plain, capped;
  } cases[] = {
      {1000, 2000, 1000, 1000},
      {3000, 2000, 2000, 2000},
      {20000000, 15000000, 15000000, 10000000},
      {10000000, 10000001, 10000000, 10000000},
      {0, 5, 0, 0},
  };
  for (const auto &c : cases) {
    routerinfo_t ri{};
    ri.bandwidthrate = c.rate;
    ri.bandwidthcapacity = c.capacity;
    EXPECT_EQ(router_get_advertised_bandwidth(&ri), c.plain);
    EXPECT_EQ(router_get_advertised_bandwidth_capped(&ri), c.capped);
  }
}

// ---- Forgetting old descriptors ----

constexpr time_t kDay = 24 * kHour;

// A router list holding hand-made old descriptors, a latest consensus that
// may list some of them, and a directory-cache role unless asked otherwise.
class OldRouters : public ::testing::Test {
 public:
  void SetUp() override
  {
    now_ = time(nullptr);
    or_options_t *o = get_options_mutable();
    saved_bridge_relay_ = o->BridgeRelay;
    saved_cache_dir_ = o->CacheDirectory;
    // The options get a heap copy of their own, which TearDown frees before it puts the saved
    // pointer back.
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    o->BridgeRelay = 1;  // caches directory information: keeps two old ones
    consensus_ = zub_new_zero<networkstatus_t>();
    consensus_->routerstatus_list = smartlist_new();
    // Both flavours share one object, so whichever the code under test looks at, it finds the same
    // entries. TearDown must clear both pointers but free the object once.
    current_ns_consensus = current_md_consensus = consensus_;
  }
  void TearDown() override
  {
    // Cleared before the consensus is freed, so the globals never point at freed memory while the
    // old descriptors are being removed.
    current_ns_consensus = current_md_consensus = nullptr;
    SMARTLIST_FOREACH(consensus_->routerstatus_list, routerstatus_t *, rs, zub_free(rs));
    smartlist_free(consensus_->routerstatus_list);
    zub_free(consensus_);
    routerlist_t *rl = router_get_routerlist();
    // Removes the first element until none is left, which relies on every call shortening the
    // list. Without this, descriptors would leak into the next test.
    while (smartlist_len(rl->old_routers))
      routerlist_remove_old(rl, static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, 0)), 0);
    or_options_t *o = get_options_mutable();
    o->BridgeRelay = saved_bridge_relay_;
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_dir_;
  }

  // An old descriptor of relay `who` published at `published`; its digest
  // names both.
  signed_descriptor_t *add_old(char who, time_t published, time_t listed_until = 0)
  {
    auto *sd = zub_new_zero<signed_descriptor_t>();
    memset(sd->identity_digest, who, DIGEST_LEN);
    memset(sd->signed_descriptor_digest, who, DIGEST_LEN);
    // The time overwrites the bytes after the first, so descriptors of one relay get different
    // digests as long as their times differ. Adding the same relay and time twice would make both
    // claim one key in the digest map.
    memcpy(sd->signed_descriptor_digest + 1, &published, sizeof published);
    sd->published_on = published;
    sd->last_listed_as_valid_until = listed_until;
    routerlist_t *rl = router_get_routerlist();
    // Must be read before the add: the current length is the position the new element is about to
    // take, 0 for an empty list.
    sd->routerlist_index = smartlist_len(rl->old_routers);
    smartlist_add(rl->old_routers, sd);
    digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
    return sd;
  }
  // The consensus names this descriptor, published at its own time.
  void list_in_consensus(const signed_descriptor_t *sd)
  {
    auto *rs = zub_new_zero<routerstatus_t>();
    memcpy(rs->identity_digest, sd->identity_digest, DIGEST_LEN);
    memcpy(rs->descriptor_digest, sd->signed_descriptor_digest, DIGEST_LEN);
    rs->published_on = sd->published_on;
    smartlist_add(consensus_->routerstatus_list, rs);
  }
  // Published times of the old descriptors still held for `who`, sorted,
  // as hours after `base`.
  std::vector<long> held_hours(char who, time_t base)
  {
    // Whole hours are enough, since the trimming case publishes at exact hours after its base; the
    // division would drop any remainder.
    std::vector<long> out;
    SMARTLIST_FOREACH(router_get_routerlist()->old_routers, const signed_descriptor_t *, sd,
                      if (sd->identity_digest[0] == who) out.push_back(long(sd->published_on - base) / kHour));
    std::sort(out.begin(), out.end());
    return out;
  }

  time_t now_ = 0;
  TempDir dir_;
  int saved_bridge_relay_ = 0;
  char *saved_cache_dir_ = nullptr;
  networkstatus_t *consensus_ = nullptr;
};

// Listed descriptors stay and use up the allowance, two for a cache and one otherwise; free places
// go to those that stayed the relay's newest for longest. Published at hours 0, 10, 12 and 30,
// they lasted 10, 2 and 18 hours, and nothing follows 30, so 12 and 30 win. With hour 10 listed,
// one place is left and 30 takes it. When all four are listed, all four stay.
TEST_F(OldRouters, TrimmingKeepsListedThenLongestLived)
{
  const struct {
    const char *what;
    bool caches;
    std::vector<int> listed_hours;  // of 0, 10, 12, 30
    std::vector<long> kept;
  } cases[] = {
      {"none listed", true, {}, {12, 30}},
      {"hour 10 listed", true, {10}, {10, 30}},
      {"all listed", true, {0, 10, 12, 30}, {0, 10, 12, 30}},
      {"not a cache: one kept", false, {}, {30}},
      {"not a cache, hour 0 listed", false, {0}, {0}},
  };
  // What a case keeps remains in the list during the later ones, so each case uses a new relay
  // letter and held_hours filters by it.
  char who = 'a';
  for (const auto &c : cases) {
    get_options_mutable()->BridgeRelay = c.caches;
    const time_t base = now_ - 4 * kDay;  // all four within the last 5 days
    for (int h : {30, 0, 12, 10}) {       // any order: the cleaning sorts
      const bool listed =
          std::find(c.listed_hours.begin(), c.listed_hours.end(), h) != c.listed_hours.end();
      add_old(who, base + h * kHour, listed ? now_ + kHour : 0);
    }
    routerlist_remove_old_routers();
    EXPECT_EQ(held_hours(who, base), c.kept) << c.what;
    ++who;
  }
}

// Every relay here has a single old descriptor, within the allowance of two, so trimming by number
// has no reason to drop it and the results show the age rule alone.
TEST_F(OldRouters, AgePassForgetsUnlistedDescriptorsOlderThanFiveDays)
{
  const signed_descriptor_t *old_unlisted = add_old('x', now_ - 6 * kDay);
  (void)old_unlisted;
  add_old('y', now_ - 6 * kDay, now_ + kHour);  // still listed as valid
  const signed_descriptor_t *named = add_old('z', now_ - 6 * kDay);
  list_in_consensus(named);  // but the entry is too old to retain it
  const signed_descriptor_t *recent = add_old('w', now_ - 6 * kDay);
  // A consensus entry published within 5 days retains its descriptor.
  auto *rs = zub_new_zero<routerstatus_t>();
  // Filled in by hand because list_in_consensus copies the descriptor's own date. Here the digest
  // is that of a 6 day old descriptor while the entry says 1 day, which is what retains it.
  memcpy(rs->descriptor_digest, recent->signed_descriptor_digest, DIGEST_LEN);
  rs->published_on = now_ - kDay;
  smartlist_add(consensus_->routerstatus_list, rs);
  routerlist_remove_old_routers();
  EXPECT_EQ(held_hours('x', now_).size(), 0u);
  EXPECT_EQ(held_hours('y', now_).size(), 1u);
  EXPECT_EQ(held_hours('z', now_).size(), 0u);
  EXPECT_EQ(held_hours('w', now_).size(), 1u);
}

TEST_F(OldRouters, PublishedTimesDecadesApartAreOrderedByValue)
{
  // 100 years back: a 32-bit difference would misorder it and trip the
  // run's ordering check.
  const time_t ancient = now_ - 100 * 365 * kDay;
  // 100 years of 365 days are 3153600000 seconds, more than the 2147483647 a signed 32-bit value
  // can hold. The listed pair fills the allowance of two, so both recent descriptors must go
  // although they are far younger than the ancient one.
  add_old('q', now_ - kHour);
  add_old('q', ancient, now_ + kHour);
  add_old('q', now_ - 2 * kHour);
  add_old('q', now_ + 70 * 365 * kDay, now_ + kHour);  // far in the future, listed
  routerlist_remove_old_routers();
  std::vector<time_t> held;
  SMARTLIST_FOREACH(router_get_routerlist()->old_routers, const signed_descriptor_t *, sd,
                    held.push_back(sd->published_on));
  std::sort(held.begin(), held.end());
  // The two listed ones stay; the two others are the extra ones.
  EXPECT_EQ(held, (std::vector<time_t>{ancient, now_ + 70 * 365 * kDay}));
}

}  // namespace

namespace {

TEST(RelayConveniences, AgeRejectAllSortAndLogText)
{
  // The age check works from this cached clock. A publication at kT0 - 100 lies before the cutoff
  // kT0 - 99, but is equal to the cutoff kT0 - 100 and so not older.
  update_approx_time(kT0);
  routerinfo_t a{}, b{}, c{};
  a.cache_info.published_on = kT0 - 100;
  EXPECT_TRUE(router_descriptor_is_older_than(&a, 99));
  EXPECT_FALSE(router_descriptor_is_older_than(&a, 100));  // "before", not "at"
  a.policy_is_reject_star = 1;
  EXPECT_TRUE(router_exit_policy_rejects_all(&a));
  EXPECT_FALSE(router_exit_policy_rejects_all(&b));

  memset(a.cache_info.identity_digest, 0x30, DIGEST_LEN);
  memset(b.cache_info.identity_digest, 0x10, DIGEST_LEN);
  // As a signed char 0xf0 is -16, which would put this relay first instead of last.
  memset(c.cache_info.identity_digest, 0xf0, DIGEST_LEN);  // above 0x7f: unsigned order
  smartlist_t *l = smartlist_new();
  for (routerinfo_t *r : {&a, &c, &b})
    smartlist_add(l, r);
  routers_sort_by_identity(l);
  EXPECT_EQ(smartlist_get(l, 0), &b);
  EXPECT_EQ(smartlist_get(l, 1), &a);
  EXPECT_EQ(smartlist_get(l, 2), &c);
  // Frees the list alone; its elements are local variables.
  smartlist_free(l);

  a.contact_info = const_cast<char *>("ops \"x\"");
  a.platform = const_cast<char *>("Zub 0.1");
  // The quotes inside the contact text come out with a backslash before them, so they cannot be
  // confused with the quotes around the field.
  EXPECT_STREQ(esc_router_info(&a), "Contact \"ops \\\"x\\\"\", Platform \"Zub 0.1\"");
  EXPECT_EQ(esc_router_info(nullptr), nullptr);
}

}  // namespace

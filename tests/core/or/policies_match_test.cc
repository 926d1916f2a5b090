#include <gtest/gtest.h>

#include <vector>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/net/address.h"

namespace {

// A list of canonical rules from "accept PATTERN" / "reject PATTERN" pairs.
smartlist_t *policy(std::vector<std::pair<addr_policy_action_t, const char *>> rules)
{
  smartlist_t *sl = smartlist_new();
  for (const auto &[action, pattern] : rules) {
    addr_policy_t r{};
    r.policy_type = action;
    if (!strcmp(pattern, "private")) {
      r.is_private = 1;
      r.prt_min = 1;
      r.prt_max = 65535;
    } else {
      EXPECT_GE(zub_addr_parse_mask_ports(pattern, TAPMP_WIDE_STAR, &r.addr, &r.maskbits,
                                          &r.prt_min, &r.prt_max),
                0)
          << pattern;
    }
    smartlist_add(sl, addr_policy_get_canonical_entry(&r));
  }
  return sl;
}

addr_policy_result_t compare(const smartlist_t *p, const char *address, uint16_t port)
{
  zub_addr_t a;
  if (!address) {
    zub_addr_make_unspec(&a);
  } else {
    EXPECT_GE(zub_addr_parse(&a, address), 0) << address;
  }
  return compare_zub_addr_to_addr_policy(&a, port, p);
}

constexpr auto A = ADDR_POLICY_ACCEPT;
constexpr auto R = ADDR_POLICY_REJECT;

TEST(PolicyCompare, FirstMatchingRuleDecides)
{
  smartlist_t *p = policy({{R, "10.0.0.0/8:*"}, {A, "10.1.0.0/16:80"}, {R, "*:25"},
                           {A, "[2001:db8::]/32:*"}, {R, "*:*"}});
  const struct {
    const char *addr;
    uint16_t port;
    addr_policy_result_t want;
  } cases[] = {
      {"10.1.2.3", 80, ADDR_POLICY_REJECTED},       // the earlier /8 wins over the /16
      {"11.0.0.1", 25, ADDR_POLICY_REJECTED},
      {"11.0.0.1", 80, ADDR_POLICY_REJECTED},       // the final star
      {"[2001:db8::1]", 80, ADDR_POLICY_ACCEPTED},
      {"[2001:db8::1]", 25, ADDR_POLICY_REJECTED},  // *:25 covers both families
      {"[2001:db9::1]", 80, ADDR_POLICY_REJECTED},
  };
  for (const auto &c : cases)
    EXPECT_EQ(compare(p, c.addr, c.port), c.want) << c.addr << ":" << c.port;
  addr_policy_list_free(p);
}

TEST(PolicyCompare, NoMatchAcceptsAndUnknownsAreProbable)
{
  smartlist_t *p = policy({{R, "10.0.0.0/8:*"}});
  EXPECT_EQ(compare(p, "11.0.0.1", 80), ADDR_POLICY_ACCEPTED);
  // Unknown address: the /8 might apply, otherwise the default accepts.
  EXPECT_EQ(compare(p, nullptr, 80), ADDR_POLICY_PROBABLY_REJECTED);
  EXPECT_EQ(compare(nullptr, "10.0.0.1", 80), ADDR_POLICY_ACCEPTED);
  addr_policy_list_free(p);

  p = policy({{R, "*:*"}});
  EXPECT_EQ(compare(p, nullptr, 0), ADDR_POLICY_REJECTED);
  addr_policy_list_free(p);
  p = policy({{R, "*:80"}, {R, "*:*"}});
  // Every rule that could apply rejects.
  EXPECT_EQ(compare(p, "192.0.2.1", 0), ADDR_POLICY_REJECTED);
  addr_policy_list_free(p);
  p = policy({{A, "*:80"}, {R, "*:*"}});
  EXPECT_EQ(compare(p, "192.0.2.1", 0), ADDR_POLICY_PROBABLY_ACCEPTED);
  addr_policy_list_free(p);

  p = policy({{R, "private"}});
  EXPECT_EQ(compare(p, "192.168.1.1", 80), ADDR_POLICY_REJECTED);
  EXPECT_EQ(compare(p, "192.0.2.1", 80), ADDR_POLICY_ACCEPTED);
  addr_policy_list_free(p);
}

TEST(PolicyExpandUnspec, StarBecomesOneRulePerFamily)
{
  smartlist_t *p = policy({{R, "10.0.0.0/8:*"}, {R, "*:80-90"}, {R, "private"}});
  ASSERT_EQ(zub_addr_family(&static_cast<addr_policy_t *>(smartlist_get(p, 1))->addr),
            AF_UNSPEC);
  policy_expand_unspec(&p);
  ASSERT_EQ(smartlist_len(p), 4);
  const auto *v4 = static_cast<const addr_policy_t *>(smartlist_get(p, 1));
  const auto *v6 = static_cast<const addr_policy_t *>(smartlist_get(p, 2));
  EXPECT_EQ(zub_addr_family(&v4->addr), AF_INET);
  EXPECT_EQ(zub_addr_family(&v6->addr), AF_INET6);
  for (const auto *r : {v4, v6}) {
    EXPECT_EQ(r->maskbits, 0);
    EXPECT_EQ(r->prt_min, 80);
    EXPECT_EQ(r->prt_max, 90);
    EXPECT_EQ(r->policy_type, ADDR_POLICY_REJECT);
  }
  EXPECT_TRUE(static_cast<const addr_policy_t *>(smartlist_get(p, 3))->is_private);
  EXPECT_EQ(compare(p, "[2001:db8::1]", 85), ADDR_POLICY_REJECTED);
  EXPECT_EQ(compare(p, "192.0.2.1", 85), ADDR_POLICY_REJECTED);
  EXPECT_EQ(compare(p, "192.0.2.1", 91), ADDR_POLICY_ACCEPTED);
  policy_expand_unspec(nullptr);
  addr_policy_list_free(p);
}

}  // namespace

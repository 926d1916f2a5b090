#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

struct Rule {
  addr_policy_action_t action;
  const char *pattern;  // null: every private block
};

smartlist_t *policy_of(const std::vector<Rule> &rules)
{
  smartlist_t *l = smartlist_new();
  for (const Rule &r : rules) {
    addr_policy_t p{};
    p.policy_type = r.action;
    if (!r.pattern) {
      p.is_private = 1;
      p.prt_min = 1;
      p.prt_max = 65535;
    } else {
      EXPECT_GE(zub_addr_parse_mask_ports(r.pattern, TAPMP_WIDE_STAR, &p.addr, &p.maskbits,
                                          &p.prt_min, &p.prt_max),
                0)
          << r.pattern;
    }
    smartlist_add(l, addr_policy_get_canonical_entry(&p));
  }
  return l;
}

constexpr auto A = ADDR_POLICY_ACCEPT;
constexpr auto R = ADDR_POLICY_REJECT;

TEST(PolicySummary, PortsAcceptedForEveryAddress)
{
  const struct {
    std::vector<Rule> rules;
    sa_family_t family;
    const char *expect;
  } cases[] = {
      {{{A, "*:80"}, {A, "*:443"}, {R, "*:*"}}, AF_INET, "accept 80,443"},
      {{{R, "*:25"}, {R, "*:119"}, {A, "*:*"}}, AF_INET, "reject 25,119"},
      {{{R, "*:*"}}, AF_INET, "reject 1-65535"},
      {{}, AF_INET, "accept 1-65535"},
      {{{A, "*:*"}}, AF_INET, "accept 1-65535"},
      {{{A, "*:20-23"}, {A, "*:24"}, {R, "*:*"}}, AF_INET, "accept 20-24"},
      // Private blocks and single hosts do not decide for the whole network.
      {{{R, nullptr}, {A, "*:80"}, {R, "*:*"}}, AF_INET, "accept 80"},
      {{{R, "10.0.0.0/8:80"}, {A, "*:80"}, {R, "*:*"}}, AF_INET, "accept 80"},
      {{{A, "192.0.2.1:22"}, {A, "*:80"}, {R, "*:*"}}, AF_INET, "accept 80"},
      // Rules of the other family are skipped.
      {{{A, "[::]/0:22"}, {A, "0.0.0.0/0:80"}, {R, "*:*"}}, AF_INET, "accept 80"},
      {{{A, "[::]/0:22"}, {A, "0.0.0.0/0:80"}, {R, "*:*"}}, AF_INET6, "accept 22"},
      // The earlier rule wins on overlap.
      {{{R, "*:1-100"}, {A, "*:50-200"}, {R, "*:*"}}, AF_INET, "accept 101-200"},
      {{{A, "*:1-65534"}, {R, "*:*"}}, AF_INET, "reject 65535"},
      {{{A, "*:1-65534"}}, AF_INET, "accept 1-65535"},  // undecided ports are accepted
  };
  for (const auto &c : cases) {
    smartlist_t *l = policy_of(c.rules);
    char *s = policy_summarize(l, c.family);
    EXPECT_STREQ(s, c.expect);
    zub_free(s);
    addr_policy_list_free(l);
  }
  char *s = policy_summarize(nullptr, AF_INET);
  EXPECT_STREQ(s, "accept 1-65535");
  zub_free(s);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "lib/container/smartlist.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

using policy_test::expanded;
using policy_test::rules;
using policy_test::text;

constexpr auto OK = ADDR_POLICY_ACCEPTED;
constexpr auto NO = ADDR_POLICY_REJECTED;
constexpr auto MAYBE_OK = ADDR_POLICY_PROBABLY_ACCEPTED;
constexpr auto MAYBE_NO = ADDR_POLICY_PROBABLY_REJECTED;

// How an address is given to the comparison.
enum class addr_kind {
  known,    // the literal
  unknown,  // a null pointer
  null,     // a record that is null: no family, 0.0.0.0 or ::
};

struct Query {
  addr_kind kind;
  const char *addr;  // the literal, or for `null` "unspec", "0.0.0.0" or "::"
  uint16_t port;
  addr_policy_result_t want;
};

addr_policy_result_t run(const smartlist_t *policy, const Query &q)
{
  zub_addr_t a;
  switch (q.kind) {
    case addr_kind::unknown:
      return compare_zub_addr_to_addr_policy(nullptr, q.port, policy);
    case addr_kind::null:
      if (!strcmp(q.addr, "unspec"))
        zub_addr_make_unspec(&a);
      else
        EXPECT_GE(zub_addr_parse(&a, q.addr), 0) << q.addr;
      break;
    case addr_kind::known:
      EXPECT_GE(zub_addr_parse(&a, q.addr), 0) << q.addr;
      break;
  }
  return compare_zub_addr_to_addr_policy(&a, q.port, policy);
}

struct Case {
  std::vector<const char *> policy;  // expanded rule lines; {"(null)"}: no list at all
  bool expand = true;                // false: "*" stays a rule of no family
  std::vector<Query> queries;
};

smartlist_t *build(const Case &c)
{
  if (c.policy.size() == 1 && !strcmp(c.policy[0], "(null)"))
    return nullptr;
  return c.expand ? expanded(c.policy) : rules(c.policy);
}

constexpr auto K = addr_kind::known;
constexpr auto U = addr_kind::unknown;
constexpr auto N = addr_kind::null;

TEST(PolicyCompare, Table)
{
  const Case cases[] = {
      // A null policy accepts everything, even an unknown address on port 0.
      {{"(null)"}, true, {{U, nullptr, 0, OK}, {K, "10.0.0.1", 80, OK}, {N, "unspec", 0, OK}}},
      // An empty list accepts what it can name and refuses the unknowable.
      {{},
       true,
       {{K, "192.0.2.1", 80, OK},
        {K, "192.0.2.1", 0, OK},
        {U, nullptr, 80, OK},
        {U, nullptr, 0, NO},
        {N, "unspec", 0, NO},
        {N, "0.0.0.0", 0, NO},
        {N, "::", 0, NO}}},
      // First match decides, per family.
      {{"reject 10.0.0.0/8:*", "accept 10.1.0.0/16:80", "reject *:25",
        "accept [2001:db8::]/32:*", "reject *:*"},
       true,
       {{K, "10.1.2.3", 80, NO},
        {K, "11.0.0.1", 25, NO},
        {K, "11.0.0.1", 80, NO},
        {K, "[2001:db8::1]", 80, OK},
        {K, "[2001:db8::1]", 25, NO},
        {K, "[2001:db9::1]", 80, NO}}},
      // Unknown address: a partial rule makes the deciding star "probably".
      {{"reject 1.2.3.4:80", "accept *4:*", "accept *6:*"},
       true,
       {{U, nullptr, 80, MAYBE_OK},
        {N, "0.0.0.0", 80, MAYBE_OK},
        {N, "::", 80, MAYBE_OK},
        {U, nullptr, 81, OK},
        {K, "1.2.3.4", 80, NO},
        {K, "1.2.3.5", 80, OK}}},
      {{"accept 10.0.0.0/8:25", "reject *4:*"},
       true,
       {{U, nullptr, 25, MAYBE_NO}, {U, nullptr, 26, NO}, {K, "10.0.0.1", 25, OK}}},
      // Rules of one family say nothing of the other.
      {{"reject 10.0.0.0/8:*", "reject *4:*"},
       true,
       {{K, "[2001:db8::1]", 80, OK}, {K, "[2001:db8::1]", 0, OK}, {K, "192.0.2.1", 0, NO}}},
      // Known address, unknown port: all-ports rules decide.
      {{"reject 1.2.3.4:80", "accept 1.2.3.4:*"},
       true,
       {{K, "1.2.3.4", 0, MAYBE_OK}, {K, "1.2.3.4", 80, NO}, {K, "1.2.3.5", 0, OK}}},
      {{"accept *4:80", "reject *4:*"},
       true,
       {{K, "192.0.2.1", 0, MAYBE_NO}, {K, "192.0.2.1", 80, OK}}},
      {{"reject *4:80", "reject *4:*"}, true, {{K, "192.0.2.1", 0, NO}}},
      {{"reject *4:80"}, true, {{K, "192.0.2.1", 0, MAYBE_OK}}},
      // IPv4-mapped addresses are IPv6 here: IPv4 rules do not see them.
      {{"reject 1.2.3.4:*", "reject [::ffff:0:0]/96:443"},
       true,
       {{K, "[::ffff:1.2.3.4]", 80, OK},
        {K, "[::ffff:1.2.3.4]", 443, NO},
        {K, "1.2.3.4", 443, NO}}},
      // A mask-0 rule of the other family still decides for an unknown
      // address (it may be of that family).
      {{"reject *6:80", "accept *4:*"},
       true,
       {{U, nullptr, 80, NO}, {K, "192.0.2.1", 80, OK}, {K, "[2001:db8::1]", 80, NO}}},
      {{"accept *6:*", "reject *4:*"}, true, {{U, nullptr, 80, OK}, {K, "192.0.2.1", 80, NO}}},
      // A rule of no family matches no real address, but decides for an
      // unknown one.
      {{"reject *:80", "accept 192.0.2.0/24:*"},
       false,
       {{K, "192.0.2.1", 80, OK},
        {K, "198.51.100.1", 80, OK},
        {U, nullptr, 80, NO},
        {N, "unspec", 80, NO}}},
  };
  for (const Case &c : cases) {
    smartlist_t *p = build(c);
    for (const Query &q : c.queries)
      EXPECT_EQ(run(p, q), q.want) << text(p) << " / " << (q.addr ? q.addr : "(none)") << ":"
                                   << q.port;
    addr_policy_list_free(p);
  }
}

TEST(PolicyCompare, RuleOfNoFamilyIsReportedAndUnknownWithPortZeroLogged)
{
  smartlist_t *p = rules({"reject *:80"});
  {
    LogCapture logs;
    zub_addr_t a;
    ASSERT_EQ(zub_addr_parse(&a, "192.0.2.1"), AF_INET);
    EXPECT_EQ(compare_zub_addr_to_addr_policy(&a, 80, p), OK);
    EXPECT_TRUE(logs.contains("Policy contains an AF_UNSPEC address, which only matches other "
                              "AF_UNSPEC addresses."));
  }
  {
    LogCapture logs;
    EXPECT_EQ(compare_zub_addr_to_addr_policy(nullptr, 0, p), NO);
    EXPECT_TRUE(logs.contains("Rejecting null address with 0 port (family -1)"));
  }
  addr_policy_list_free(p);
}

TEST(PolicyCompare, PermitsFoldsProbableAnswers)
{
  smartlist_t *p = expanded({"reject 1.2.3.4:80", "accept *4:*", "reject *6:*"});
  zub_addr_t v4, v6;
  ASSERT_EQ(zub_addr_parse(&v4, "1.2.3.4"), AF_INET);
  ASSERT_EQ(zub_addr_parse(&v6, "[2001:db8::1]"), AF_INET6);
  EXPECT_EQ(addr_policy_permits_zub_addr(&v4, 80, p), 0);
  EXPECT_EQ(addr_policy_permits_zub_addr(&v4, 81, p), 1);
  EXPECT_EQ(addr_policy_permits_zub_addr(nullptr, 80, p), 1);  // probably accepted
  EXPECT_EQ(addr_policy_permits_zub_addr(&v6, 80, p), 0);
  EXPECT_EQ(addr_policy_permits_zub_addr(&v4, 0, p), 1);       // probably accepted
  EXPECT_EQ(addr_policy_permits_zub_addr(nullptr, 0, p), 0);
  addr_policy_list_free(p);
}

TEST(PolicyExpandUnspec, StarBecomesOneRulePerFamily)
{
  smartlist_t *p = rules({"reject 10.0.0.0/8:*", "reject *:80-90", "reject private:*"});
  ASSERT_EQ(zub_addr_family(&static_cast<addr_policy_t *>(smartlist_get(p, 1))->addr),
            AF_UNSPEC);
  policy_expand_unspec(&p);
  EXPECT_EQ(text(p), "reject 10.0.0.0/8:*; reject *4:80-90; reject *6:80-90; reject private:*");
  ASSERT_EQ(smartlist_len(p), 4);
  for (int i : {1, 2}) {
    const auto *r = static_cast<const addr_policy_t *>(smartlist_get(p, i));
    EXPECT_EQ(r->maskbits, 0);
    EXPECT_TRUE(zub_addr_is_null(&r->addr));
  }
  policy_expand_unspec(nullptr);
  smartlist_t *none = nullptr;
  policy_expand_unspec(&none);
  EXPECT_EQ(none, nullptr);
  addr_policy_list_free(p);

  // A rule of no family with a mask is a bug; both halves cover the family.
  addr_policy_t odd{};
  odd.policy_type = ADDR_POLICY_ACCEPT;
  odd.maskbits = 8;
  odd.prt_min = 1;
  odd.prt_max = 65535;
  p = smartlist_new();
  smartlist_add(p, addr_policy_get_canonical_entry(&odd));
  LogCapture logs;
  policy_expand_unspec(&p);
  EXPECT_TRUE(logs.contains("AF_UNSPEC policy with maskbits==8"));
  EXPECT_EQ(text(p), "accept *4:*; accept *6:*");
  addr_policy_list_free(p);
}

}  // namespace

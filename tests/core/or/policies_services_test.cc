#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

addr_policy_t *rule(addr_policy_action_t action, const char *pattern, bool is_private = false)
{
  addr_policy_t r{};
  r.policy_type = action;
  r.is_private = is_private;
  if (!is_private) {
    EXPECT_GE(zub_addr_parse_mask_ports(pattern, TAPMP_WIDE_STAR, &r.addr, &r.maskbits,
                                        &r.prt_min, &r.prt_max),
              0)
        << pattern;
  } else {
    r.prt_min = 1;
    r.prt_max = 65535;
  }
  return addr_policy_get_canonical_entry(&r);
}

TEST(ShortPolicy, ParseAndRejectStar)
{
  const struct {
    const char *text;
    int n_entries;  // -1: does not parse
    bool reject_star;
    const char *warning = nullptr;  // what a refusal logs
  } cases[] = {
      {"accept 80,443", 2, false},
      {"reject 1-65535", 1, true},
      // Only the single full range counts as rejecting everything.
      {"reject 1-1000,1001-65535", 2, false},
      {"reject 1-1000,1002-65535", 2, false},
      {"reject 1-65535,1-65535", 2, false},
      {"accept 1-65535", 1, false},
      {"reject 25", 1, false},
      {"accept 0", -1, false, "Found bad entry in policy summary"},
      {"accept 65536", -1, false, "Found bad entry"},
      {"accept 4294967376", -1, false, "Found bad entry"},  // no wrap-around into port 80
      {"accept 18446744073709551617", -1, false, "Found bad entry"},
      {"accept 80-18446744073709551617", -1, false, "Found bad entry"},
      {"accept 0065535", 1, false},
      {"accept 80-79", -1, false, "Found bad entry"},
      {"accept 8a", -1, false, "Found bad entry"},
      {"accept 80-", -1, false, "Found bad entry"},
      {"accept ", -1, false, "Found no port-range entries in summary"},
      {"accept", -1, false, "Unrecognized policy summary keyword"},
      {"Accept 80", -1, false, "Unrecognized policy summary keyword"},
      {"deny 80", -1, false, "Unrecognized policy summary keyword"},
      // Empty, non-numeric and over-long pieces are skipped.
      {"accept 80,", 1, false},
      {"accept 80,,abc,443", 2, false},
      {"accept -80", -1, false, "Found no port-range entries"},
      {"accept 80,00000000000000000000000000000443", 1, false},
      {"accept 80,0000000000000000000000000000443", 2, false},
      {"accept 80 ", -1, false, "Found bad entry"},
  };
  for (const auto &t : cases) {
    LogCapture logs;
    short_policy_t *p = parse_short_policy(t.text);
    EXPECT_EQ(p ? int(p->n_entries) : -1, t.n_entries) << t.text;
    if (t.warning) {
      EXPECT_TRUE(logs.contains(t.warning)) << t.text;
    } else {
      EXPECT_TRUE(logs.messages().empty()) << t.text;
    }
    if (p) {
      EXPECT_EQ(short_policy_is_reject_star(p), t.reject_star) << t.text;
    }
    short_policy_free(p);
  }
  short_policy_t *p = parse_short_policy("accept 22,80-81");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->n_entries, 2u);
  EXPECT_EQ(p->entries[1].min_port, 80);
  EXPECT_EQ(p->entries[1].max_port, 81);
  short_policy_free(p);
}

// A summary is text anyone can publish in a descriptor: its entries are
// capped, so that nothing later walks an unbounded list of ranges.
TEST(ShortPolicy, EntryCap)
{
  std::string text = "reject 1-65535";
  for (int i = 1; i < 1000; ++i)
    text += ",1-65535";
  short_policy_t *p = parse_short_policy(text.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->n_entries, 1000u);
  EXPECT_FALSE(short_policy_is_reject_star(p));
  short_policy_free(p);
  text += ",1-65535";
  LogCapture logs;
  EXPECT_EQ(parse_short_policy(text.c_str()), nullptr);
  EXPECT_TRUE(logs.contains("Impossibly long policy summary"));
  text.resize(text.size() - 8);
  text += ",";  // a skipped item after 1000 entries is one too many as well
  EXPECT_EQ(parse_short_policy(text.c_str()), nullptr);
}

TEST(AddrPolicy, RejectStarPerFamily)
{
  const struct {
    std::vector<std::pair<addr_policy_action_t, const char *>> rules;
    int v4, v6;
  } cases[] = {
      {{{ADDR_POLICY_REJECT, "*:*"}}, 1, 1},
      {{{ADDR_POLICY_REJECT, "*4:*"}}, 1, 0},
      {{{ADDR_POLICY_ACCEPT, "1.2.3.4:80"}, {ADDR_POLICY_REJECT, "*:*"}}, 0, 1},
      {{{ADDR_POLICY_REJECT, "1.2.3.0/24:*"}, {ADDR_POLICY_REJECT, "*4:*"}}, 1, 0},
      {{{ADDR_POLICY_REJECT, "*:1-1000"}}, 0, 0},
      {{{ADDR_POLICY_ACCEPT, "[::1]:80"}, {ADDR_POLICY_REJECT, "*:*"}}, 1, 0},
      {{}, 0, 0},
  };
  for (const auto &t : cases) {
    smartlist_t *l = smartlist_new();
    for (auto &[a, pat] : t.rules)
      smartlist_add(l, rule(a, pat));
    EXPECT_EQ(policy_is_reject_star(l, AF_INET, 0), t.v4);
    EXPECT_EQ(policy_is_reject_star(l, AF_INET6, 0), t.v6);
    addr_policy_list_free(l);
  }
  EXPECT_EQ(policy_is_reject_star(nullptr, AF_INET, 1), 1);
}

TEST(AddrPolicy, ExpandPrivateKeepsActionPortsAndOrder)
{
  smartlist_t *l = smartlist_new();
  smartlist_add(l, rule(ADDR_POLICY_ACCEPT, "1.2.3.4:80"));
  addr_policy_t priv{};
  priv.policy_type = ADDR_POLICY_REJECT;
  priv.is_private = 1;
  priv.prt_min = 25;
  priv.prt_max = 25;
  smartlist_add(l, addr_policy_get_canonical_entry(&priv));
  smartlist_add(l, rule(ADDR_POLICY_REJECT, "*:*"));
  policy_expand_private(&l);
  ASSERT_EQ(smartlist_len(l), 2 + 12);
  int v4 = 0, v6 = 0;
  for (int i = 1; i <= 12; ++i) {
    auto *p = static_cast<addr_policy_t *>(smartlist_get(l, i));
    EXPECT_EQ(p->policy_type, ADDR_POLICY_REJECT);
    EXPECT_FALSE(p->is_private);
    EXPECT_EQ(p->prt_min, 25);
    EXPECT_EQ(p->prt_max, 25);
    (zub_addr_family(&p->addr) == AF_INET ? v4 : v6)++;
  }
  EXPECT_EQ(v4, 6);
  EXPECT_EQ(v6, 6);
  auto *ten = static_cast<addr_policy_t *>(smartlist_get(l, 5));
  zub_addr_t want;
  ASSERT_EQ(zub_addr_parse(&want, "10.0.0.0"), AF_INET);
  EXPECT_EQ(zub_addr_compare(&ten->addr, &want, CMP_EXACT), 0);
  EXPECT_EQ(ten->maskbits, 8);
  addr_policy_list_free(l);
}

}  // namespace

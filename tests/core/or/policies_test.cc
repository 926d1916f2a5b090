#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "core/or/policy_text.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

using policy_test::expanded;
using policy_test::rules;
using policy_test::text;

smartlist_t *parse_lines(const char *value)
{
  config_line_t line{};
  line.key = const_cast<char *>("ExitPolicy");
  line.value = const_cast<char *>(value);
  smartlist_t *out = nullptr;
  EXPECT_EQ(parse_addr_policy(&line, &out, -1), 0) << value;
  return out;
}

TEST(PolicyCanonical, CopiesOfOnePolicyShareOneRecordPerRule)
{
  const unsigned before = policy_canonical_count();
  std::vector<smartlist_t *> copies;
  for (int i = 0; i < 1000; ++i)
    copies.push_back(parse_lines(DEFAULT_EXIT_POLICY));
  const int n_rules = smartlist_len(copies[0]);
  EXPECT_EQ(n_rules, 22);  // ten rejects and the accept, each for two families
  EXPECT_EQ(policy_canonical_count() - before, unsigned(n_rules));
  for (smartlist_t *copy : copies) {
    ASSERT_EQ(smartlist_len(copy), n_rules);
    for (int i = 0; i < n_rules; ++i)
      EXPECT_EQ(smartlist_get(copy, i), smartlist_get(copies[0], i));
  }
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(copies[0])) {
    EXPECT_TRUE(p->is_canonical);
    EXPECT_EQ(p->refcnt, 1000);
    EXPECT_EQ(policy_canonical_refcnt(p), 1000);
  }
  for (smartlist_t *&copy : copies)
    addr_policy_list_free(copy);
  EXPECT_EQ(policy_canonical_count(), before);
}

TEST(PolicyCanonical, KeyIgnoresCountAndFlagAndSeesEveryField)
{
  smartlist_t *base = rules({"reject 192.0.2.0/24:80-90"});
  auto *canon = static_cast<addr_policy_t *>(smartlist_get(base, 0));
  // A canonical record comes back as itself, without a reference.
  EXPECT_EQ(addr_policy_get_canonical_entry(canon), canon);
  EXPECT_EQ(canon->refcnt, 1);

  addr_policy_t copy = *canon;
  copy.is_canonical = 0;
  copy.refcnt = 77;
  addr_policy_t *again = addr_policy_get_canonical_entry(&copy);
  EXPECT_EQ(again, canon);
  EXPECT_EQ(canon->refcnt, 2);
  EXPECT_EQ(copy.refcnt, 77);  // the caller's record is left as it was
  addr_policy_free(again);

  const unsigned before = policy_canonical_count();
  std::vector<addr_policy_t> variants(6, copy);
  variants[0].policy_type = ADDR_POLICY_ACCEPT;
  variants[1].maskbits = 25;
  variants[2].prt_min = 81;
  variants[3].prt_max = 91;
  ASSERT_EQ(zub_addr_parse(&variants[4].addr, "192.0.3.0"), AF_INET);
  variants[5].is_private = 1;
  std::vector<addr_policy_t *> held;
  for (addr_policy_t &v : variants) {
    held.push_back(addr_policy_get_canonical_entry(&v));
    EXPECT_NE(held.back(), canon);
    EXPECT_EQ(held.back()->refcnt, 1);
  }
  EXPECT_EQ(policy_canonical_count(), before + variants.size());
  for (addr_policy_t *&h : held)
    addr_policy_free(h);
  EXPECT_EQ(policy_canonical_count(), before);
  addr_policy_list_free(base);
}

TEST(PolicyCanonical, ListsCompareRuleByRule)
{
  smartlist_t *a = expanded({"accept *:80", "reject *:*"});
  smartlist_t *b = expanded({"accept *:80", "reject *:*"});
  smartlist_t *c = expanded({"reject *:*", "accept *:80"});
  smartlist_t *empty = smartlist_new();
  EXPECT_EQ(addr_policies_eq(a, b), 1);
  EXPECT_EQ(addr_policies_eq(a, c), 0);
  EXPECT_EQ(addr_policies_eq(a, nullptr), 0);
  EXPECT_EQ(addr_policies_eq(nullptr, empty), 1);
  EXPECT_EQ(addr_policies_eq(empty, nullptr), 1);
  EXPECT_EQ(addr_policies_eq(nullptr, nullptr), 1);
  for (smartlist_t *l : {a, b, c, empty})
    addr_policy_list_free(l);
}

TEST(PolicyCanonical, FreeAllReportsLeftoversAndForgetsThem)
{
  const unsigned before = policy_canonical_count();
  std::string lines;
  for (int i = 1; i <= 12; ++i)
    lines += (i > 1 ? "," : "") + std::string("reject 198.51.100.") + std::to_string(i) + ":*";
  smartlist_t *held = parse_lines(lines.c_str());
  smartlist_t *shared = parse_lines("reject 198.51.100.1:*");  // a second holder
  {
    LogCapture logs;
    policies_free_all();
    EXPECT_TRUE(logs.contains("Still had " + std::to_string(before + 12) +
                              " address policies cached at shutdown."));
    int entry_lines = 0;
    for (const auto &m : logs.messages())
      entry_lines += m.msg.rfind("  ", 0) == 0 && m.msg.find("]: ") != std::string::npos;
    EXPECT_EQ(entry_lines, 10);
    EXPECT_TRUE(logs.contains("  1 ["));
    EXPECT_TRUE(logs.contains("  10 ["));
    EXPECT_FALSE(logs.contains("  11 ["));
  }
  EXPECT_EQ(policy_canonical_count(), 0u);
  // The holders still free what they hold, once each.
  addr_policy_list_free(held);
  addr_policy_list_free(shared);
  LogCapture logs;
  policies_free_all();
  EXPECT_FALSE(logs.contains("Still had"));
}

TEST(PolicyRedundancy, ThreePasses)
{
  const struct {
    std::vector<const char *> in;
    const char *out;
  } cases[] = {
      // Pass 1: nothing follows a full wildcard of its family.
      {{"accept *4:*", "reject 1.2.3.4:80"}, "accept *4:*"},
      {{"accept *6:*", "reject [2001:db8::1]:80", "reject 1.2.3.4:80"},
       "accept *6:*; reject 1.2.3.4:80"},
      // Pass 2: a rule covered by an earlier one, whatever the actions.
      {{"reject 1.2.3.0/24:*", "accept 1.2.3.4:80", "accept *4:*"},
       "reject 1.2.3.0/24:*; accept *4:*"},
      {{"reject 1.2.3.4:*", "reject 1.2.3.4:80-90", "reject 1.2.3.4:85"}, "reject 1.2.3.4:*"},
      // Pass 3: a rule a later one of the same action covers, with nothing
      // of the other action sharing addresses and ports between them.
      {{"reject 1.2.3.4:80", "reject 1.2.3.0/24:*", "accept *4:*"},
       "reject 1.2.3.0/24:*; accept *4:*"},
      // The accept of 5/8 then goes the same way: nothing after it rejects 5/8.
      {{"reject 1.2.3.4:80", "accept 5.0.0.0/8:80", "reject 1.2.3.0/24:80", "accept *4:*"},
       "reject 1.2.3.0/24:80; accept *4:*"},

      {{"reject 1.2.3.4:80", "accept 1.2.3.0/24:80", "reject *4:80"},
       "reject 1.2.3.4:80; accept 1.2.3.0/24:80; reject *4:80"},
      // The same rule twice.
      {{"reject 1.2.3.4:*", "reject 1.2.3.4:*"}, "reject 1.2.3.4:*"},
  };
  for (const auto &c : cases) {
    smartlist_t *p = expanded(c.in);
    exit_policy_remove_redundancies(p);
    EXPECT_EQ(text(p), c.out);
    addr_policy_list_free(p);
  }
}

TEST(PolicyRedundancy, RejectOfOneAddressTwiceSharesOneRecord)
{
  zub_addr_t a;
  ASSERT_EQ(zub_addr_parse(&a, "198.51.100.7"), AF_INET);
  smartlist_t *p = nullptr;
  addr_policy_append_reject_addr(&p, &a);
  addr_policy_append_reject_addr(&p, &a);
  ASSERT_EQ(smartlist_len(p), 2);
  auto *r = static_cast<addr_policy_t *>(smartlist_get(p, 0));
  EXPECT_EQ(smartlist_get(p, 1), r);
  EXPECT_EQ(r->refcnt, 2);
  EXPECT_EQ(text(p), "reject 198.51.100.7:*; reject 198.51.100.7:*");
  exit_policy_remove_redundancies(p);
  EXPECT_EQ(smartlist_len(p), 1);
  EXPECT_EQ(r->refcnt, 1);
  addr_policy_list_free(p);
}

TEST(PolicyAppendReject, FilterKeepsPublicAddressesOfEnabledKinds)
{
  const struct {
    const char *addr;
    int v4, v6;
    const char *out;  // "" for nothing appended
  } cases[] = {
      {"198.51.100.7", 1, 0, "reject 198.51.100.7:*"},
      {"198.51.100.7", 0, 1, ""},
      {"[2001:db8::7]", 1, 0, ""},
      {"[2001:db8::7]", 0, 1, "reject [2001:db8::7]:*"},
      {"[::ffff:198.51.100.7]", 1, 0, "reject [::ffff:198.51.100.7]:*"},  // counts as IPv4
      {"[::ffff:198.51.100.7]", 0, 1, ""},
      {"10.0.0.1", 1, 1, ""},        // internal
      {"127.0.0.1", 1, 1, ""},
      {"0.0.0.0", 1, 1, ""},         // null
      {"224.0.0.1", 1, 1, ""},       // multicast
      {"[ff02::1]", 1, 1, ""},
      {"[fe80::1]", 1, 1, ""},
  };
  for (const auto &c : cases) {
    zub_addr_t a;
    ASSERT_GE(zub_addr_parse(&a, c.addr), 0) << c.addr;
    smartlist_t *p = nullptr;
    addr_policy_append_reject_addr_filter(&p, &a, c.v4, c.v6);
    EXPECT_EQ(p ? text(p) : "", c.out) << c.addr;
    addr_policy_list_free(p);
  }
  // The list forms walk every address.
  smartlist_t *addrs = smartlist_new();
  zub_addr_t v4, v6;
  ASSERT_EQ(zub_addr_parse(&v4, "198.51.100.7"), AF_INET);
  ASSERT_EQ(zub_addr_parse(&v6, "[2001:db8::7]"), AF_INET6);
  smartlist_add(addrs, &v4);
  smartlist_add(addrs, &v6);
  smartlist_t *p = nullptr;
  addr_policy_append_reject_addr_list(&p, addrs);
  addr_policy_append_reject_addr_list_filter(&p, addrs, 0, 1);
  EXPECT_EQ(text(p), "reject 198.51.100.7:*; reject [2001:db8::7]:*; reject [2001:db8::7]:*");
  addr_policy_list_free(p);
  smartlist_free(addrs);
}

TEST(PolicyQuestions, GeneralExit)
{
  const struct {
    std::vector<const char *> rules;
    int general, with_private_allowed;
  } cases[] = {
      {{"accept 1.0.0.0/8:80", "accept 1.0.0.0/8:443"}, 1, 1},
      {{"accept 10.0.0.0/8:80", "accept 10.0.0.0/8:443"}, 0, 1},
      // Block 1 rejected, block 0 internal, block 2 accepted.
      {{"reject 1.2.3.4:*", "accept *4:*"}, 1, 1},
      {{"accept *4:80", "reject *4:*"}, 0, 0},      // not 443
      {{"accept 1.2.0.0/16:*"}, 0, 0},               // narrower than a /8
      {{"reject 0.0.0.0/1:*", "accept *4:*"}, 1, 1},  // 128/8 and up remain
      {{"reject *4:*", "accept *4:*"}, 0, 0},
      {{"accept *6:*"}, 0, 0},
      {{}, 0, 0},
  };
  or_options_t *o = get_options_mutable();
  const int saved = o->DirAllowPrivateAddresses;
  for (const auto &c : cases) {
    smartlist_t *p = expanded(c.rules);
    o->DirAllowPrivateAddresses = 0;
    EXPECT_EQ(exit_policy_is_general_exit(p), c.general) << text(p);
    o->DirAllowPrivateAddresses = 1;
    EXPECT_EQ(exit_policy_is_general_exit(p), c.with_private_allowed) << text(p);
    addr_policy_list_free(p);
  }
  o->DirAllowPrivateAddresses = saved;
  EXPECT_EQ(exit_policy_is_general_exit(nullptr), 0);
}

TEST(PolicyExpandPrivate, TwelveNetworksInTableOrder)
{
  smartlist_t *p = rules({"accept 1.2.3.4:80", "reject private:80", "reject *4:*"});
  policy_expand_private(&p);
  std::string want = "accept 1.2.3.4:80";
  for (const char *net : private_nets)
    want += std::string("; reject ") + net + ":80";
  want += "; reject *4:*";
  EXPECT_EQ(text(p), want);
  addr_policy_list_free(p);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

using policy_test::rules;
using policy_test::text;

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
      {"accept 80-81-82", -1, false, "Found bad entry"},
      {"accept 80,1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 1, false},  // over-long, skipped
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
  // Lines as parsed: "*" is a rule of no family, which concerns both.
  const struct {
    std::vector<const char *> rules;
    int v4, v6;
  } cases[] = {
      {{"reject *:*"}, 1, 1},
      {{"reject *4:*"}, 1, 0},
      {{"accept 1.2.3.4:80", "reject *:*"}, 0, 1},
      {{"reject 1.2.3.0/24:*", "reject *4:*"}, 1, 0},
      {{"reject *:1-1000"}, 0, 0},
      {{"accept [::1]:80", "reject *:*"}, 1, 0},
      {{}, 0, 0},
      {{"accept 1.2.3.4:80", "reject *4:*"}, 0, 0},
      {{"reject *4:*", "accept *6:*"}, 1, 0},
      {{"reject 1.2.3.0/24:*", "reject *4:1-1000", "reject *4:*", "accept *6:80"}, 1, 0},
      {{"reject *4:1-65534"}, 0, 0},  // port 65535 is left over
      {{"reject *6:*", "accept *4:*"}, 0, 1},
      // An unexpanded private rule names only some blocks.
      {{"reject private:*", "reject *6:*"}, 0, 1},
      {{"accept private:*", "reject *:*"}, 0, 0},
  };
  for (const auto &t : cases) {
    smartlist_t *l = rules(t.rules);
    EXPECT_EQ(policy_is_reject_star(l, AF_INET, 0), t.v4) << text(l);
    EXPECT_EQ(policy_is_reject_star(l, AF_INET6, 0), t.v6) << text(l);
    addr_policy_list_free(l);
  }
  smartlist_t *empty = smartlist_new();
  EXPECT_EQ(policy_is_reject_star(empty, AF_INET, 1), 1);
  smartlist_free(empty);
  EXPECT_EQ(policy_is_reject_star(nullptr, AF_INET, 1), 1);
  EXPECT_EQ(policy_is_reject_star(nullptr, AF_INET6, 0), 0);
}

TEST(AddrPolicy, ExpandPrivateKeepsActionPortsAndOrder)
{
  smartlist_t *l = rules({"accept 1.2.3.4:80", "reject private:25", "reject *:*"});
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

TEST(ShortPolicy, WritesBackWhatItParsed)
{
  const struct {
    const char *in, *out;
  } cases[] = {
      {"accept 80,443,1000-2000", "accept 80,443,1000-2000"},
      {"reject 1-65535", "reject 1-65535"},
      {"accept 80,,abc,443", "accept 80,443"},
      {"accept 0065535", "accept 65535"},
      {"reject 443,80,80", "reject 443,80,80"},  // neither sorted nor merged
      {"accept 22-22", "accept 22"},
  };
  for (const auto &c : cases) {
    short_policy_t *p = parse_short_policy(c.in);
    ASSERT_NE(p, nullptr) << c.in;
    char *s = write_short_policy(p);
    EXPECT_STREQ(s, c.out);
    zub_free(s);
    short_policy_free(p);
  }
}

class PolicyAgainstNodes : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = get_options()->ClientRejectInternalAddresses; }
  void TearDown() override { get_options_mutable()->ClientRejectInternalAddresses = saved_; }
  static const zub_addr_t *addr(const char *text)
  {
    static zub_addr_t a;
    if (!text)
      return nullptr;
    EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
    return &a;
  }
  int saved_;
};

TEST_F(PolicyAgainstNodes, ShortPolicy)
{
  constexpr auto OK = ADDR_POLICY_PROBABLY_ACCEPTED;
  constexpr auto NO = ADDR_POLICY_REJECTED;
  const struct {
    const char *policy;
    const char *addr;  // null: unknown
    uint16_t port;
    int reject_internal;
    addr_policy_result_t want;
  } cases[] = {
      {"accept 80,443", "192.0.2.1", 80, 1, OK},
      {"accept 80,443", "192.0.2.1", 22, 1, NO},
      {"accept 80,443", nullptr, 443, 1, OK},
      {"reject 25", "192.0.2.1", 25, 1, NO},
      {"reject 25", "192.0.2.1", 80, 1, OK},
      {"reject 1-65535", nullptr, 80, 0, NO},
      {"accept 1-65535", "127.0.0.1", 80, 1, NO},
      {"accept 1-65535", "192.168.1.1", 80, 1, NO},
      {"accept 1-65535", "[::1]", 80, 1, NO},
      {"accept 1-65535", "[fe80::1]", 80, 1, NO},
      {"accept 1-65535", nullptr, 80, 1, OK},
      {"accept 1-65535", "0.0.0.0", 80, 1, OK},  // a null address is no address
      {"accept 1-65535", "127.0.0.1", 80, 0, OK},
      {"accept 1-65535", "192.168.1.1", 80, 0, OK},
      {"accept 20-30,80", "192.0.2.1", 30, 1, OK},
      {"accept 20-30,80", "192.0.2.1", 31, 1, NO},
  };
  for (const auto &c : cases) {
    get_options_mutable()->ClientRejectInternalAddresses = c.reject_internal;
    short_policy_t *p = parse_short_policy(c.policy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(compare_zub_addr_to_short_policy(addr(c.addr), c.port, p), c.want)
        << c.policy << " / " << (c.addr ? c.addr : "(none)") << ":" << c.port;
    short_policy_free(p);
  }
}

TEST_F(PolicyAgainstNodes, NodeFromDescriptorOrMicrodescriptor)
{
  get_options_mutable()->ClientRejectInternalAddresses = 1;
  routerinfo_t ri{};
  ri.exit_policy = policy_test::expanded({"accept 192.0.2.0/24:80", "reject *:*"});
  ri.ipv6_exit_policy = parse_short_policy("accept 443");
  microdesc_t md{};
  md.exit_policy = parse_short_policy("accept 80");
  md.ipv6_exit_policy = parse_short_policy("accept 22");
  microdesc_t md_v4_only{};
  md_v4_only.exit_policy = parse_short_policy("accept 80");
  microdesc_t md_empty{};

  node_t with_ri{}, with_md{}, with_md_v4{}, with_empty_md{}, bare{}, refusing{};
  with_ri.ri = &ri;
  with_ri.md = &md;  // the descriptor wins
  with_md.md = &md;
  with_md_v4.md = &md_v4_only;
  with_empty_md.md = &md_empty;
  refusing.ri = &ri;
  refusing.rejects_all = 1;

  constexpr auto OK = ADDR_POLICY_ACCEPTED;
  constexpr auto NO = ADDR_POLICY_REJECTED;
  constexpr auto MAYBE_OK = ADDR_POLICY_PROBABLY_ACCEPTED;
  constexpr auto MAYBE_NO = ADDR_POLICY_PROBABLY_REJECTED;
  const struct {
    const node_t *node;
    const char *what;
    const char *addr;
    uint16_t port;
    addr_policy_result_t want;
  } cases[] = {
      {&with_ri, "descriptor", "192.0.2.7", 80, OK},
      {&with_ri, "descriptor", "198.51.100.7", 80, NO},
      {&with_ri, "descriptor", nullptr, 80, MAYBE_NO},
      {&with_ri, "descriptor", "192.0.2.7", 0, MAYBE_NO},
      {&with_ri, "descriptor", "[2001:db8::1]", 443, MAYBE_OK},
      {&with_ri, "descriptor", "[2001:db8::1]", 22, NO},
      {&with_md, "microdescriptor", "198.51.100.7", 80, MAYBE_OK},
      {&with_md, "microdescriptor", "198.51.100.7", 443, NO},
      {&with_md, "microdescriptor", "127.0.0.1", 80, NO},
      {&with_md, "microdescriptor", nullptr, 80, MAYBE_OK},
      {&with_md, "microdescriptor", "[2001:db8::1]", 22, MAYBE_OK},
      {&with_md_v4, "microdescriptor without IPv6 summary", "[2001:db8::1]", 80, NO},
      {&with_empty_md, "microdescriptor without summaries", "198.51.100.7", 80, NO},
      {&bare, "neither", "198.51.100.7", 80, MAYBE_NO},
      {&bare, "neither", nullptr, 80, MAYBE_NO},
      {&bare, "neither", "[2001:db8::1]", 80, NO},
      {&refusing, "rejects_all", "192.0.2.7", 80, NO},
  };
  for (const auto &c : cases)
    EXPECT_EQ(compare_zub_addr_to_node_policy(addr(c.addr), c.port, c.node), c.want)
        << c.what << " / " << (c.addr ? c.addr : "(none)") << ":" << c.port;

  addr_policy_list_free(ri.exit_policy);
  short_policy_free(ri.ipv6_exit_policy);
  short_policy_free(md.exit_policy);
  short_policy_free(md.ipv6_exit_policy);
  short_policy_free(md_v4_only.exit_policy);
}

}  // namespace

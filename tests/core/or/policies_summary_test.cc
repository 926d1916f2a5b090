#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

using policy_test::expanded;
using policy_test::rules;

std::string summarize(const smartlist_t *p, sa_family_t family)
{
  char *s = policy_summarize(p, family);
  std::string out = s;
  zub_free(s);
  return out;
}

TEST(PolicySummary, PortsAcceptedForEveryAddress)
{
  const struct {
    std::vector<const char *> rules;
    sa_family_t family;
    const char *expect;
  } cases[] = {
      {{"accept *:80", "accept *:443", "reject *:*"}, AF_INET, "accept 80,443"},
      {{"accept *4:80", "accept *4:443", "reject *4:*"}, AF_INET, "accept 80,443"},
      {{"reject *:25", "reject *:119", "accept *:*"}, AF_INET, "reject 25,119"},
      {{"reject *4:25", "accept *4:*"}, AF_INET, "reject 25"},
      {{"reject *:*"}, AF_INET, "reject 1-65535"},
      {{"accept *:*"}, AF_INET, "accept 1-65535"},
      {{"accept *4:*"}, AF_INET6, "reject 1-65535"},  // nothing accepted for that family
      {{}, AF_INET, "reject 1-65535"},
      {{"accept *:20-23", "accept *:24", "reject *:*"}, AF_INET, "accept 20-24"},
      // Private networks are ignored, single hosts weigh far below the cutoff.
      {{"reject private:*", "accept *:80", "reject *:*"}, AF_INET, "accept 80"},
      {{"reject 10.0.0.0/8:*", "reject 1.2.3.4:*", "accept *4:*"}, AF_INET, "accept 1-65535"},
      {{"reject 10.0.0.0/8:80", "accept *:80", "reject *:*"}, AF_INET, "accept 80"},
      {{"accept 192.0.2.1:22", "accept *:80", "reject *:*"}, AF_INET, "accept 80"},
      // Only accepts of every address count.
      {{"accept 1.2.3.0/24:80", "reject *4:*"}, AF_INET, "reject 1-65535"},
      // 2^25 rejected addresses still let the port through; more do not.
      {{"reject 2.0.0.0/7:80", "accept *4:*"}, AF_INET, "accept 1-65535"},
      {{"reject 2.0.0.0/7:80", "reject 4.0.0.0/8:80", "accept *4:*"}, AF_INET, "reject 80"},
      // IPv6 counts /64 blocks: longer masks weigh nothing.
      {{"reject [2001:db8::]/96:*", "accept *6:*"}, AF_INET6, "accept 1-65535"},
      {{"reject [2001:db8::]/16:80", "accept *6:*"}, AF_INET6, "accept 1-65535"},
      {{"reject [2001:db8::]/15:80", "accept *6:*"}, AF_INET6, "reject 80"},
      {{"reject *6:80", "accept *6:*"}, AF_INET6, "reject 80"},
      // Rules of the other family are skipped.
      {{"accept [::]/0:22", "accept 0.0.0.0/0:80", "reject *:*"}, AF_INET, "accept 80"},
      {{"accept [::]/0:22", "accept 0.0.0.0/0:80", "reject *:*"}, AF_INET6, "accept 22"},
      // The earlier rule wins on overlap; a later reject takes nothing back.
      {{"reject *:1-100", "accept *:50-200", "reject *:*"}, AF_INET, "accept 101-200"},
      {{"accept *4:80", "reject *4:80", "reject *4:*"}, AF_INET, "accept 80"},
      {{"accept *:1-65534", "reject *:*"}, AF_INET, "reject 65535"},
      {{"accept *:1-65534"}, AF_INET, "reject 65535"},
  };
  for (const auto &c : cases) {
    smartlist_t *l = expanded(c.rules);
    EXPECT_EQ(summarize(l, c.family), c.expect) << policy_test::text(l);
    addr_policy_list_free(l);
  }
}

TEST(PolicySummary, DefaultPolicies)
{
  smartlist_t *p = nullptr;
  append_exit_policy_string(&p, DEFAULT_EXIT_POLICY);
  EXPECT_EQ(summarize(p, AF_INET),
            "reject 25,119,135-139,445,563,1214,4661-4666,6346-6429,6699,6881-6999");
  EXPECT_EQ(summarize(p, AF_INET6), summarize(p, AF_INET));
  addr_policy_list_free(p);
  append_exit_policy_string(&p, REDUCED_EXIT_POLICY);
  const std::string reduced = summarize(p, AF_INET);
  EXPECT_EQ(reduced.rfind("accept 20-23,43,53,79-81,88,110,143,194,220,389,443,", 0), 0u);
  EXPECT_EQ(reduced.substr(reduced.size() - 23), "19294,19638,50002,64738");
  addr_policy_list_free(p);
}

TEST(PolicySummary, LongListsAreCutAtACommaWithinTheLimit)
{
  // Every other port accepted: both lists run far beyond the limit.
  smartlist_t *p = rules({});
  for (int port = 1; port < 4000; port += 2) {
    const std::string line = "accept *4:" + std::to_string(port);
    smartlist_t *one = expanded({line.c_str()});
    smartlist_add_all(p, one);
    smartlist_free(one);
  }
  smartlist_t *star = expanded({"reject *4:*"});
  smartlist_add_all(p, star);
  smartlist_free(star);
  const std::string s = summarize(p, AF_INET);
  EXPECT_LE(s.size(), 1000u);
  EXPECT_GT(s.size(), 990u);
  EXPECT_EQ(s.rfind("accept 1,3,5,", 0), 0u);
  EXPECT_NE(s.back(), ',');
  // The cut falls just before a comma: the next odd port would not fit.
  const size_t last = s.rfind(',');
  const int next = std::stoi(s.substr(last + 1)) + 2;
  EXPECT_GT(s.size() + 1 + std::to_string(next).size(), 1000u);
  short_policy_t *back = parse_short_policy(s.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->is_accept);
  short_policy_free(back);
  addr_policy_list_free(p);
}

TEST(PolicySummary, WeirdFamilyIsReported)
{
  smartlist_t *p = rules({"accept *:80"});  // no family: not expanded
  LogCapture logs;
  EXPECT_EQ(summarize(p, AF_INET), "reject 1-65535");
  EXPECT_TRUE(logs.contains("Weird family when summarizing address policy"));
  addr_policy_list_free(p);
}

TEST(PolicyText, BothFormsOfEveryRuleKind)
{
  const struct {
    const char *line;  // as parsed (then expanded when it names both families)
    const char *desc, *conf;
  } cases[] = {
      {"accept6 *6:80", "accept6 *:80", "accept *6:80"},
      {"reject 10.1.2.0/24:*", "reject 10.1.2.0/24:*", "reject 10.1.2.0/24:*"},
      {"accept6 [2001:db8::]/32:1-1024", "accept6 [2001:db8::]/32:1-1024",
       "accept [2001:db8::]/32:1-1024"},
      {"accept *4:80", "accept *:80", "accept *4:80"},
      {"reject 192.0.2.1:*", "reject 192.0.2.1:*", "reject 192.0.2.1:*"},
      {"reject 192.0.2.1/32:443", "reject 192.0.2.1:443", "reject 192.0.2.1:443"},
      {"accept [2001:db8::1]:22", "accept6 [2001:db8::1]:22", "accept [2001:db8::1]:22"},
      {"reject private:25", "reject private:25", "reject private:25"},
      {"accept *:1-65535", "accept *:*", "accept *:*"},  // a rule of no family
      {"reject 0.0.0.0/1:80-443", "reject 0.0.0.0/1:80-443", "reject 0.0.0.0/1:80-443"},
  };
  for (const auto &c : cases) {
    smartlist_t *p = rules({c.line});
    ASSERT_EQ(smartlist_len(p), 1) << c.line;
    const auto *r = static_cast<const addr_policy_t *>(smartlist_get(p, 0));
    for (int desc : {1, 0}) {
      const std::string want = desc ? c.desc : c.conf;
      char buf[POLICY_BUF_LEN];
      EXPECT_EQ(policy_write_item(buf, sizeof(buf), r, desc), int(want.size())) << c.line;
      EXPECT_EQ(std::string(buf), want);
      // Every buffer too small for the text and its terminator gives -1
      // and stays within itself; the all-ports form wants one byte more.
      const size_t need = want.size() + 1 + (want.ends_with(":*") ? 1 : 0);
      for (size_t len = 0; len <= need; ++len) {
        std::vector<char> space(len + 8, 'X');
        const int rv = policy_write_item(space.data(), len, r, desc);
        if (len < need) {
          EXPECT_EQ(rv, -1) << want << " in " << len;
        } else {
          EXPECT_EQ(rv, int(want.size())) << want << " in " << len;
        }
        for (size_t i = len; i < space.size(); ++i)
          ASSERT_EQ(space[i], 'X') << want << " in " << len;
      }
    }
    addr_policy_list_free(p);
  }
}

TEST(PolicyText, DumpByFamily)
{
  smartlist_t *p = rules({"reject 10.0.0.0/8:*", "accept6 [2001:db8::]/32:80", "accept *:*",
                          "reject *4:*", "reject6 *6:*"});
  const struct {
    int v4, v6;
    const char *want;
  } cases[] = {
      {1, 1,
       "reject 10.0.0.0/8:*\naccept6 [2001:db8::]/32:80\naccept *:*\nreject *:*\nreject6 *:*"},
      {1, 0, "reject 10.0.0.0/8:*\naccept *:*\nreject *:*"},
      {0, 1, "accept6 [2001:db8::]/32:80\naccept *:*\nreject6 *:*"},
      {0, 0, "accept *:*"},  // no family: always kept
  };
  for (const auto &c : cases) {
    char *s = policy_dump_to_string(p, c.v4, c.v6);
    EXPECT_STREQ(s, c.want);
    zub_free(s);
  }
  smartlist_t *empty = smartlist_new();
  char *s = policy_dump_to_string(empty, 1, 1);
  EXPECT_STREQ(s, "");
  zub_free(s);
  smartlist_free(empty);
  addr_policy_list_free(p);
}

}  // namespace

/*
 * Checks how exit-policy rules are parsed, from single text lines and from tokenized descriptor
 * items. Results are rendered to a short string and compared with the expected text, together with
 * the malformed flag and the log. A null result has two meanings that the flag separates: 1 for a
 * line that is broken, 0 for one that is merely skipped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/or/policies.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

// Renders a rule as action, target and port range, always writing both ends, so a single port 80
// shows as 80-80. Null becomes a word of its own, which lets rejected lines share the table with
// accepted ones.
std::string describe(const addr_policy_t *p)
{
  if (!p)
    return "null";
  std::string s = p->policy_type == ADDR_POLICY_ACCEPT ? "accept " : "reject ";
  // The private flag is tested before the address, since such a rule stands for a set of networks
  // and not for the one in its address field. An unspecified family then means every address,
  // shown as a star.
  if (p->is_private)
    s += "private";
  else if (p->addr.family == AF_UNSPEC)
    s += "*";
  else
    s += fmt_addr_impl(&p->addr, 1) + std::string("/") + std::to_string(p->maskbits);
  return s + ":" + std::to_string(p->prt_min) + "-" + std::to_string(p->prt_max);
}

TEST(PolicyLine, Table)
{
  // An assume value of -1 supplies no default action, so a line that starts with an address fails;
  // with ADDR_POLICY_ACCEPT or ADDR_POLICY_REJECT the same kind of line parses.
  const struct {
    const char *line;
    int assume;
    const char *rule;  // "null" for none
    int malformed;
    const char *warning;
  } cases[] = {
      {"accept *:80", -1, "accept *:80-80", 0, nullptr},
      {"accept6 *:80", -1, "accept [::]/0:80-80", 0, nullptr},
      {"reject *4:*", -1, "reject 0.0.0.0/0:1-65535", 0, nullptr},
      {"reject private:*", -1, "reject private:1-65535", 0, nullptr},
      {"reject  private : 25", -1, "null", 1, nullptr},
      {"reject private:25", -1, "reject private:25-25", 0, nullptr},
      {"reject private", -1, "null", 1, nullptr},
      {"accept 1.2.3.0/24:1-1024", -1, "accept 1.2.3.0/24:1-1024", 0, nullptr},
      {"accept [2001:db8::]/32:443", -1, "accept [2001:db8::]/32:443-443", 0, nullptr},
      // An address first takes the caller's action, lower-cased.
      {"  192.168.0.0/16:80", ADDR_POLICY_ACCEPT, "accept 192.168.0.0/16:80-80", 0, nullptr},
      {"*:25", ADDR_POLICY_REJECT, "reject *:25-25", 0, nullptr},
      {"[2001:DB8::1]:22", ADDR_POLICY_REJECT, "reject [2001:db8::1]/128:22-22", 0, nullptr},
      {"1.2.3.4:80", -1, "null", 1, "Expected 'accept' or 'reject'."},
      {"accept *:80 extra", -1, "null", 1, nullptr},
      {"accept 1.2.3.4/255.0.255.0:80", -1, "null", 1, "Couldn't parse line"},
      {"accept6 1.2.3.4:80", -1, "null", 0, "IPv4 address '1.2.3.4:80' with accept6/reject6"},
      // Expands first, then is dropped as not IPv6.
      {"reject6 private:*", -1, "null", 0, "IPv4 address 'private:*' with accept6/reject6"},
      {"platform foo", -1, "null", 1, "Expected 'accept' or 'reject'."},
      {"accept \"*:80", -1, "null", 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Created anew for each case, so a warning from an earlier line cannot satisfy a later check.
    LogCapture logs;
    // Starts at 7, a value no case expects, so the comparison below fails if the parser leaves the
    // flag unwritten.
    int malformed = 7;
    addr_policy_t *p = router_parse_addr_policy_item_from_string(c.line, c.assume, &malformed);
    EXPECT_EQ(describe(p), c.rule);
    EXPECT_EQ(malformed, c.malformed);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    addr_policy_free(p);
  }
}

TEST(PolicyLine, PrivateUnderAccept6WarnsAboutBothFamiliesFirst)
{
  LogCapture logs;
  int malformed;
  EXPECT_EQ(router_parse_addr_policy_item_from_string("accept6 private:80", -1, &malformed),
            nullptr);
  EXPECT_TRUE(logs.contains("'private:80' expands into rules which apply to all private IPv4 and "
                            "IPv6 addresses. (Use accept/reject private:* for IPv4 and IPv6.)"));
  // The rule is dropped with a warning, yet the line itself was well formed, so the flag stays 0.
  EXPECT_EQ(malformed, 0);
}

TEST(PolicyLine, TooLongLineIsSkippedNotMalformed)
{
  LogCapture logs;
  // Eight characters of address and colon plus 130 digits make 138, and the overlong part is the
  // port.
  std::string line = "1.2.3.4:" + std::string(130, '1');
  // Starts at 1 so that the expected 0 has to be written by the call.
  int malformed = 1;
  EXPECT_EQ(router_parse_addr_policy_item_from_string(line.c_str(), ADDR_POLICY_ACCEPT, &malformed),
            nullptr);
  EXPECT_EQ(malformed, 0);
  EXPECT_TRUE(logs.contains("is too long."));
}

// Shows that a star depends on the flags: without TAPMP_WIDE_STAR it covers IPv4 only, with it
// both families, while reject6 still narrows it to IPv6.
TEST(PolicyToken, DescriptorStarIsIPv4AndRulesAreShared)
{
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  const char *text = "accept *:80\naccept *:80\nreject6 *:80\n";
  ASSERT_EQ(tokenize_string(area, text, nullptr, tokens, routerdesc_token_table,
                            TOKENIZE_NO_CHECK),
            0);
  ASSERT_EQ(smartlist_len(tokens), 3);
  auto tok = [&](int i) { return static_cast<directory_token_t *>(smartlist_get(tokens, i)); };
  addr_policy_t *a = router_parse_addr_policy(tok(0), 0);
  addr_policy_t *b = router_parse_addr_policy(tok(1), 0);
  addr_policy_t *wide = router_parse_addr_policy(tok(0), TAPMP_WIDE_STAR);
  addr_policy_t *six = router_parse_addr_policy(tok(2), TAPMP_WIDE_STAR);
  EXPECT_EQ(describe(a), "accept 0.0.0.0/0:80-80");
  EXPECT_EQ(a, b);  // one canonical copy
  // Two parses of equal rules give one object with two references, one for each caller.
  EXPECT_EQ(a->refcnt, 2);
  EXPECT_EQ(describe(wide), "accept *:80-80");
  EXPECT_EQ(describe(six), "reject [::]/0:80-80");
  // Each parse result owns a reference, so the shared rule appears twice here, as a and as b, and
  // is released twice.
  for (addr_policy_t *p : {a, b, wide, six})
    addr_policy_free(p);
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
}

}  // namespace

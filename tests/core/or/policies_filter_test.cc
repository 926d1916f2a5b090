// The filter policies installed from the options, the authority tests with
// their country lists, and the controller's "exit-policy/" answers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "core/or/policy_text.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/geoip/geoip.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

uint32_t v4h(const char *s)
{
  zub_addr_t a;
  EXPECT_EQ(zub_addr_parse(&a, s), AF_INET) << s;
  return zub_addr_to_ipv4h(&a);
}

zub_addr_t addr(const char *s)
{
  zub_addr_t a;
  EXPECT_GT(zub_addr_parse(&a, s), 0) << s;
  return a;
}

// Two countries: 10.0.0.0/8 is "xx", 10.1.0.0/16 "yy", the rest unknown.
int fake_country_by_addr(const zub_addr_t *a)
{
  if (zub_addr_family(a) != AF_INET)
    return -1;
  const uint32_t h = zub_addr_to_ipv4h(a);
  if ((h >> 16) == 0x0a01)
    return 1;
  return (h >> 24) == 10 ? 0 : -1;
}
country_t fake_country_by_code(const char *code)
{
  return !strcasecmp(code, "xx") ? 0 : !strcasecmp(code, "yy") ? 1 : -1;
}
const char *fake_country_name(country_t c)
{
  return c == 0 ? "xx" : c == 1 ? "yy" : "??";
}
int fake_n_countries(void)
{
  return 2;
}
int fake_is_loaded(sa_family_t family)
{
  return family == AF_INET;
}
const geoip_provider_t fake_geoip = {fake_country_by_addr, fake_country_by_code,
                                     fake_country_name, fake_n_countries, fake_is_loaded};

class PolicyFilters : public ::testing::Test {
 protected:
  ScopedOptions options_;
  void TearDown() override
  {
    options_.use("");
    EXPECT_EQ(policies_parse_from_options(get_options()), 0);
    geoip_set_provider(nullptr);
  }
  int install(const std::string &zubrc)
  {
    return policies_parse_from_options(options_.use(zubrc));
  }
};

TEST_F(PolicyFilters, SocksAndDirPoliciesAdmitByAddress)
{
  struct {
    const char *zubrc;
    const char *client;
    int socks, dir;
  } cases[] = {
      {"", "127.0.0.1", 1, 1},
      {"SocksPolicy accept 127.0.0.2, reject *", "127.0.0.2", 1, 1},
      {"SocksPolicy accept 127.0.0.2, reject *", "127.0.0.1", 0, 1},
      {"DirPolicy reject 127.0.0.0/8\nDirPolicy accept *", "127.0.0.9", 1, 0},
      {"DirPolicy reject 127.0.0.0/8\nDirPolicy accept *", "192.0.2.1", 1, 1},
      {"SocksPolicy reject private:*", "127.0.0.1", 0, 1},
      {"SocksPolicy reject private:*", "192.0.2.1", 1, 1},
      {"SocksPolicy reject [::1], accept *", "::1", 0, 1},
      {"SocksPolicy reject [::1], accept *", "::2", 1, 1},
      // A port on a rule no longer keeps it from matching the address.
      {"SocksPolicy accept 127.0.0.1:9050, reject *", "127.0.0.1", 1, 1},
      {"SocksPolicy reject 127.0.0.1:9050", "127.0.0.1", 0, 1},
      // Nothing matched: admitted.
      {"SocksPolicy reject 192.0.2.0/24", "127.0.0.1", 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.zubrc) + " / " + c.client);
    ASSERT_EQ(install(c.zubrc), 0);
    zub_addr_t a = addr(c.client);
    EXPECT_EQ(socks_policy_permits_address(&a), c.socks);
    EXPECT_EQ(dir_policy_permits_address(&a), c.dir);
  }
}

TEST_F(PolicyFilters, PortsAreDroppedWithAWarningNamingTheOption)
{
  LogCapture log;
  smartlist_t *p = nullptr;
  config_line_t *lines = nullptr;
  config_line_append(&lines, "SocksPolicy", "accept 127.0.0.1:9050, reject *:80-90, accept *");
  ASSERT_EQ(load_policy_from_option(lines, "SocksPolicy", &p, -1), 0);
  EXPECT_EQ(policy_test::text(p), "accept 127.0.0.1:*; reject *4:*; reject *6:*; accept *4:*; "
                                  "accept *6:*");
  EXPECT_EQ(log.count("Ignoring ports in SocksPolicy option."), 1);
  // Null lines free what was there.
  ASSERT_EQ(load_policy_from_option(nullptr, "SocksPolicy", &p, -1), 0);
  EXPECT_EQ(p, nullptr);
  config_free_lines(lines);
}

TEST_F(PolicyFilters, AMalformedOptionFailsButTheOthersAreStillInstalled)
{
  LogCapture log;
  EXPECT_EQ(install("SocksPolicy accept 127.0.0.1, nonsense\nDirPolicy reject 127.0.0.1"), -1);
  EXPECT_TRUE(log.contains("Malformed policy 'nonsense'. Discarding entire policy list."));
  zub_addr_t a = addr("127.0.0.1");
  EXPECT_EQ(dir_policy_permits_address(&a), 0);
  char *msg = nullptr;
  EXPECT_EQ(validate_addr_policies(get_options(), &msg), -1);
  EXPECT_STREQ(msg, "Error in SocksPolicy entry.");
  zub_free(msg);
}

TEST_F(PolicyFilters, AuthorityTestsWithTheirCountryLists)
{
  geoip_set_provider(&fake_geoip);
  struct {
    const char *zubrc;
    const char *relay;
    uint16_t port;
    int permits, valid, badexit;
  } cases[] = {
      {"", "192.0.2.1", 9001, 1, 1, 0},
      // No action word: a reject rule.
      {"AuthDirReject 192.0.2.1", "192.0.2.1", 9001, 0, 1, 0},
      {"AuthDirReject 192.0.2.1", "192.0.2.2", 9001, 1, 1, 0},
      {"AuthDirInvalid 192.0.2.0/24", "192.0.2.2", 9001, 1, 0, 0},
      {"AuthDirBadExit 192.0.2.1", "192.0.2.1", 9001, 1, 1, 1},
      {"AuthDirRejectCCs xx", "10.2.0.1", 9001, 0, 1, 0},
      {"AuthDirRejectCCs XX", "10.1.0.1", 9001, 1, 1, 0},
      {"AuthDirInvalidCCs yy,xx", "10.1.0.1", 9001, 1, 0, 0},
      // Accepted by the BadExit rules, but in a listed country.
      {"AuthDirBadExit accept 10.0.0.0/8\nAuthDirBadExitCCs yy", "10.1.0.1", 9001, 1, 1, 1},
      {"AuthDirBadExit accept 10.0.0.0/8\nAuthDirBadExitCCs yy", "10.2.0.1", 9001, 1, 1, 0},
      // An unknown country has the code "??".
      {"AuthDirRejectCCs ??", "192.0.2.1", 9001, 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.zubrc) + " / " + c.relay);
    ASSERT_EQ(install(c.zubrc), 0);
    const uint32_t a = v4h(c.relay);
    EXPECT_EQ(authdir_policy_permits_address(a, c.port), c.permits);
    EXPECT_EQ(authdir_policy_valid_address(a, c.port), c.valid);
    EXPECT_EQ(authdir_policy_badexit_address(a, c.port), c.badexit);
  }
}

// Our descriptor as the relay side would give it.
struct FakeRelay {
  static inline routerinfo_t *me = nullptr;
  static inline int err = 0;
  static const routerinfo_t *get(int *e)
  {
    *e = me ? 0 : err;
    return me;
  }
  static const char *err_text(int e) { return e == -3 ? "Not running in server mode" : "Busy"; }
  static int transient(int e) { return e != -3; }
  static char *dump(const routerinfo_t *, int v4, int v6)
  {
    return zub_strdup(v4 && v6 ? "full" : v4 ? "ipv4" : "ipv6");
  }
};

class ExitPolicyKeys : public PolicyFilters {
 protected:
  HookRestore<policies_hooks_t> restore_{policies_hooks()};
  routerinfo_t ri_{};
  void SetUp() override
  {
    policies_hooks()->router_get_my_routerinfo_with_err = FakeRelay::get;
    policies_hooks()->routerinfo_err_to_string = FakeRelay::err_text;
    policies_hooks()->routerinfo_err_is_transient = FakeRelay::transient;
    policies_hooks()->router_dump_exit_policy_to_string = FakeRelay::dump;
    FakeRelay::me = nullptr;
  }
  void TearDown() override
  {
    FakeRelay::me = nullptr;
    PolicyFilters::TearDown();
  }
  // 0 or -1, with the answer ("<none>" when there is none) and the error.
  int ask(const char *key, std::string *answer, std::string *err = nullptr)
  {
    char *a = nullptr;
    const char *e = nullptr;
    const int r = getinfo_helper_policies(nullptr, key, &a, &e);
    *answer = a ? a : "<none>";
    if (err)
      *err = e ? e : "";
    zub_free(a);
    return r;
  }
};

TEST_F(ExitPolicyKeys, BuiltInAnswersNeedNoDescriptor)
{
  std::string answer;
  EXPECT_EQ(ask("exit-policy/default", &answer), 0);
  EXPECT_EQ(answer, DEFAULT_EXIT_POLICY);
  EXPECT_EQ(ask("exit-policy/reject-private/default", &answer), 0);
  EXPECT_EQ(answer,
            "reject 0.0.0.0/8:*,reject 169.254.0.0/16:*,reject 127.0.0.0/8:*,"
            "reject 192.168.0.0/16:*,reject 10.0.0.0/8:*,reject 172.16.0.0/12:*,"
            "reject [::]/8:*,reject [fc00::]/7:*,reject [fe80::]/10:*,reject [fec0::]/10:*,"
            "reject [ff00::]/8:*,reject [::]/127:*");
  EXPECT_EQ(ask("something-else", &answer), 0);
  EXPECT_EQ(answer, "<none>");
}

TEST_F(ExitPolicyKeys, DescriptorKeysAnswerFromOurDescriptorOrItsError)
{
  struct {
    const char *key;
    int err;  // without a descriptor
    int rv_without;
    const char *err_text;
    const char *with;  // the answer with one
  } cases[] = {
      {"exit-policy/ipv4", -3, 0, "Not running in server mode", "ipv4"},
      {"exit-policy/ipv6", -6, -1, "Busy", "ipv6"},
      {"exit-policy/full", -3, 0, "Not running in server mode", "full"},
      {"exit-policy/unknown", -3, 0, "Not running in server mode", "<none>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    std::string answer, err;
    FakeRelay::me = nullptr;
    FakeRelay::err = c.err;
    EXPECT_EQ(ask(c.key, &answer, &err), c.rv_without);
    EXPECT_EQ(answer, "<none>");
    EXPECT_EQ(err, c.err_text);
    FakeRelay::me = &ri_;
    EXPECT_EQ(ask(c.key, &answer, &err), 0);
    EXPECT_EQ(answer, c.with);
    EXPECT_EQ(err, "");
  }
}

TEST_F(ExitPolicyKeys, RejectPrivateRelayListsWhatTheOptionsAdd)
{
  FakeRelay::me = &ri_;
  ri_.addr = v4h("192.0.2.7");
  std::string answer;
  options_.use("ExitPolicyRejectPrivate 0");
  EXPECT_EQ(ask("exit-policy/reject-private/relay", &answer), 0);
  EXPECT_EQ(answer, "");
  options_.use("ExitPolicyRejectPrivate 1");
  EXPECT_EQ(ask("exit-policy/reject-private/relay", &answer), 0);
  EXPECT_EQ(answer, "reject 192.0.2.7:*");
  // A private address of our own adds nothing.
  ri_.addr = v4h("10.0.0.7");
  EXPECT_EQ(ask("exit-policy/reject-private/relay", &answer), 0);
  EXPECT_EQ(answer, "");
}

}  // namespace

// Our own descriptor in memory: built on first use from the options, keys
// and address, kept until marked dirty, and answering the exit-policy
// questions; rebuilt after an exit-policy change and a resolver failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/dns.h"
#include "feature/relay/relay_fixture.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t OUR_ADDR = 0x7f000002;  // 127.0.0.2

// What the configuration and the resolver tell the descriptor builder.
struct Sources {
  uint32_t addr = OUR_ADDR;
  int or_port = 9001;
  int dns_failed = 0;
  int resolves = 0;
};
Sources sources;

class OwnDescriptor : public RelayFixture {
 protected:
  void SetUp() override
  {
    RelayFixture::SetUp();
    sources = Sources{};
    router_hooks_t *r = router_hooks();
    r->get_last_resolved_addr = [] { return uint32_t(0); };
    r->resolve_my_address = [](int, const or_options_t *, uint32_t *addr_out, const char **,
                               char **) {
      ++sources.resolves;
      *addr_out = sources.addr;
      return sources.addr ? 0 : -1;
    };
    r->get_first_advertised_port_by_type_af = [](int type, int family) {
      return type == CONN_TYPE_OR_LISTENER && family == AF_INET ? sources.or_port : 0;
    };
    r->get_configured_ports = []() -> smartlist_t * { return nullptr; };
    r->dns_seems_to_be_broken = [] { return 0; };
    r->has_dns_init_failed = [] { return sources.dns_failed; };
  }

  // A relay with `text` on top of an exit policy of its own, and its keys.
  void relay(const std::string &text)
  {
    use_options("Nickname keytest\nExitPolicyRejectPrivate 0\n" + text);
    ASSERT_EQ(init_keys(), 0);
  }

  static int compare(const char *addr, uint16_t port)
  {
    zub_addr_t a;
    EXPECT_GE(zub_addr_parse(&a, addr), 0) << addr;
    return router_compare_to_my_exit_policy(&a, port);
  }

  static std::string policy_text()
  {
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
      return "(none)";
    char *text = router_dump_exit_policy_to_string(me, 1, 1);
    std::string out = text ? text : "(unprintable)";
    zub_free(text);
    return out;
  }

  HookRestore<router_hooks_t> restore_{router_hooks()};
};

TEST_F(OwnDescriptor, ErrorsAndTheirTexts)
{
  struct Case {
    int err;
    const char *text;
    int transient;
  };
  const Case cases[] = {
      {RI_ERR_NO_ADDRESS, "No known exit address yet", 1},
      {RI_ERR_UNPARSEABLE, "Cannot parse descriptor", 1},
      {RI_ERR_NOT_SERVER, "Not running in server mode", 0},
      {RI_ERR_DIGEST, "Key digest failed", 1},
      {RI_ERR_GENERATE, "Cannot generate descriptor", 1},
      {RI_ERR_REBUILDING, "Descriptor still rebuilding - not ready yet", 1},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(routerinfo_err_to_string(c.err), c.text);
    EXPECT_EQ(routerinfo_err_is_transient(c.err), c.transient) << c.err;
  }
}

TEST_F(OwnDescriptor, ClientsHaveNone)
{
  use_options("", false);
  int err = 0;
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_NOT_SERVER);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), -1);
  EXPECT_EQ(compare("127.0.0.1", 80), -1);
  EXPECT_EQ(sources.resolves, 0);
}

TEST_F(OwnDescriptor, WithoutAnAddressItIsNotRetriedUntilMarkedDirty)
{
  relay("");
  sources.addr = 0;
  int err = 0;
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);
  const int tries = sources.resolves;
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);
  EXPECT_EQ(sources.resolves, tries);

  // Without an ORPort to publish it is the same.
  sources.addr = OUR_ADDR;
  sources.or_port = 0;
  mark_my_descriptor_dirty("IP address changed");
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);

  sources.or_port = 9001;
  mark_my_descriptor_dirty("ORPort found reachable");
  ASSERT_NE(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, 0);
  // The first reason since the start is why it was built.
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "Zub just started");
  EXPECT_EQ(router_get_descriptor_dirty_reason(), nullptr);
}

TEST_F(OwnDescriptor, DescribesThisRelay)
{
  relay("Nickname ownrelay\nIPv6Exit 1\nExitPolicy accept *:443,reject *:*\n");
  const routerinfo_t *me = router_get_my_routerinfo();
  ASSERT_NE(me, nullptr);
  EXPECT_STREQ(me->nickname, "ownrelay");
  EXPECT_EQ(me->addr, OUR_ADDR);
  EXPECT_EQ(me->or_port, 9001);
  EXPECT_EQ(me->dir_port, 0);
  EXPECT_EQ(me->purpose, ROUTER_PURPOSE_GENERAL);
  EXPECT_TRUE(zub_addr_is_null(&me->ipv6_addr));
  EXPECT_EQ(memcmp(me->cache_info.identity_digest, router_get_my_id_digest(), DIGEST_LEN), 0);
  ASSERT_NE(me->identity_pkey, nullptr);
  EXPECT_TRUE(crypto_pk_eq_keys(me->identity_pkey, get_server_identity_key()));
  crypto_pk_t *onion = router_get_rsa_onion_pkey(me->onion_pkey, me->onion_pkey_len);
  ASSERT_NE(onion, nullptr);
  EXPECT_TRUE(crypto_pk_eq_keys(onion, get_onion_key()));
  crypto_pk_free(onion);
  ASSERT_NE(me->onion_curve25519_pkey, nullptr);
  EXPECT_EQ(memcmp(me->onion_curve25519_pkey->public_key,
                   router_curve25519_onion_key_mutable(0)->pubkey.public_key,
                   CURVE25519_PUBKEY_LEN),
            0);
  ASSERT_NE(me->ipv6_exit_policy, nullptr);
  char *summary = write_short_policy(me->ipv6_exit_policy);
  EXPECT_STREQ(summary, "accept 443");
  zub_free(summary);
  // Kept until something marks it dirty.
  EXPECT_EQ(router_get_my_routerinfo(), me);
}

TEST_F(OwnDescriptor, PolicyAnswersFollowOptionChangesAndResolverFailures)
{
  relay("ExitPolicy accept 127.0.0.1:80,reject *:*\n");
  // Without IPv6Exit every IPv6 destination is refused first.
  EXPECT_EQ(policy_text(), "reject6 *:*\naccept 127.0.0.1:80\nreject *:*");
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 0);
  struct Probe {
    const char *addr;
    uint16_t port;
    int result;
  };
  const Probe open[] = {
      {"127.0.0.1", 80, 0}, {"127.0.0.1", 81, 1}, {"127.0.0.3", 80, 1}, {"[::1]", 80, 1}};
  for (const Probe &p : open)
    EXPECT_EQ(compare(p.addr, p.port), p.result) << p.addr << ":" << p.port;
  EXPECT_EQ(router_compare_to_my_exit_policy(nullptr, 80), -1);

  // A new ExitPolicy: the options code marks the descriptor dirty.
  use_options("Nickname keytest\nExitPolicyRejectPrivate 0\nExitPolicy reject *:*\n");
  EXPECT_EQ(compare("127.0.0.1", 80), 0);  // still clean: the old answer
  mark_my_descriptor_dirty("config change");
  EXPECT_EQ(compare("127.0.0.1", 80), 1);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  EXPECT_EQ(policy_text(), "reject *:*");
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "config change");

  // The accepting policy again, but the resolver cannot start: nothing is
  // accepted, since every name would fail.
  use_options("Nickname keytest\nExitPolicyRejectPrivate 0\n"
              "ExitPolicy accept 127.0.0.1:80,reject *:*\n");
  sources.dns_failed = 1;
  mark_my_descriptor_dirty("dns resolvers failed");
  mark_my_descriptor_dirty("config change");
  EXPECT_EQ(compare("127.0.0.1", 80), 1);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "dns resolvers failed");

  sources.dns_failed = 0;
  mark_my_descriptor_dirty("dns resolvers back");
  EXPECT_EQ(compare("127.0.0.1", 80), 0);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 0);
}

TEST_F(OwnDescriptor, AResolverThatCannotStartMakesItRejectEverything)
{
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  router_hooks()->has_dns_init_failed = has_dns_init_failed;
  const std::string conf = data_file("resolv.conf");
  relay("ExitPolicy accept 127.0.0.1:80,reject *:*\nServerDNSResolvConfFile " + conf + "\n");
  EXPECT_EQ(compare("127.0.0.1", 80), 0);

  EXPECT_EQ(dns_init(), -1);  // no such file
  EXPECT_EQ(compare("127.0.0.1", 80), 1);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "dns resolvers failed");

  write(conf, "nameserver 127.0.0.1:53\n");
  EXPECT_EQ(dns_reset(), 0);
  EXPECT_EQ(compare("127.0.0.1", 80), 0);
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "dns resolvers back");
  dns_free_all();
  zub_libevent_free_all();
}

TEST_F(OwnDescriptor, AnInstalledDescriptorStandsAsItIs)
{
  use_options("", false);
  routerinfo_t fake = {};
  fake.policy_is_reject_star = 1;
  router_set_my_routerinfo(&fake);
  EXPECT_EQ(router_get_my_routerinfo(), &fake);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  router_set_my_routerinfo(nullptr);
  EXPECT_EQ(router_get_my_routerinfo(), nullptr);
}

}  // namespace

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
#include "core/mainloop/main.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/relay/own_descriptor_fixture.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

// Only the not-a-server error counts as permanent, since waiting cannot turn a client into a
// relay. The other five are expected to return exactly 1, as the int is compared with EXPECT_EQ.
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
  // The false makes these client options. The role is checked before anything is built, which is
  // why the count of address lookups stays at zero below.
  use_options("", false);
  int err = 0;
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_NOT_SERVER);
  // -1 means there is no descriptor to ask, and is distinct from 0 (not reject-all) and 1
  // (reject-all). Callers that test only for non-zero would take a client for a rejecting relay.
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), -1);
  EXPECT_EQ(compare("127.0.0.1", 80), -1);
  EXPECT_EQ(sources.resolves, 0);
}

TEST_F(OwnDescriptor, WithoutAnAddressItIsNotRetriedUntilMarkedDirty)
{
  // Start-up already tried.
  sources.addr = 0;
  relay("");
  int err = 0;
  // The count is taken after relay() has gone through start-up, so a value above zero shows that
  // the address was already looked up and the build already failed once.
  const int tries_at_start = sources.resolves;
  EXPECT_GT(tries_at_start, 0);
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);
  const int tries = sources.resolves;
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);
  // An unchanged count shows that the second call answered from the remembered failure. Without
  // that, every query on a relay with no address would start another lookup.
  EXPECT_EQ(sources.resolves, tries);

  // Without an ORPort to publish it is the same.
  sources.addr = OUR_ADDR;
  sources.or_port = 0;
  // Changing the sources alone has no effect, because a failed build is not repeated by asking
  // again. The mark is what allows the next query to try once more.
  mark_my_descriptor_dirty("IP address changed");
  EXPECT_EQ(router_get_my_routerinfo_with_err(&err), nullptr);
  EXPECT_EQ(err, RI_ERR_REBUILDING);

  sources.or_port = 9001;
  mark_my_descriptor_dirty("ORPort found reachable");
  ASSERT_NE(router_get_my_routerinfo_with_err(&err), nullptr);
  // err still held RI_ERR_REBUILDING from the last failure, so this also checks that success
  // overwrites it.
  EXPECT_EQ(err, 0);
  // The first reason since the start is why it was built.
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "Zub just started");
  EXPECT_EQ(router_get_descriptor_dirty_reason(), nullptr);
}

TEST_F(OwnDescriptor, DescribesThisRelay)
{
  // IPv6Exit is needed for the IPv6 summary checked below. Without it the policy would begin with
  // a rule refusing every IPv6 destination.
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
  // The descriptor keeps the RSA onion key as encoded bytes with a length, so it is decoded into a
  // new key object here, which the test must free.
  crypto_pk_t *onion = router_get_rsa_onion_pkey(me->onion_pkey, me->onion_pkey_len);
  ASSERT_NE(onion, nullptr);
  EXPECT_TRUE(crypto_pk_eq_keys(onion, get_onion_key()));
  crypto_pk_free(onion);
  ASSERT_NE(me->onion_curve25519_pkey, nullptr);
  // Slot 0 is the current ntor key. A descriptor that carried the previous one would lead clients
  // to a key that is about to expire.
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
  // A null address gives -1, the same as having no descriptor, and not a refusal.
  EXPECT_EQ(router_compare_to_my_exit_policy(nullptr, 80), -1);

  // A new ExitPolicy: the options code marks the descriptor dirty.
  use_options("Nickname keytest\nExitPolicyRejectPrivate 0\nExitPolicy reject *:*\n");
  EXPECT_EQ(compare("127.0.0.1", 80), 0);  // still clean: the old answer
  mark_my_descriptor_dirty("config change");
  // This query does the rebuild: marking only records the need, and the next caller that asks gets
  // the new policy.
  EXPECT_EQ(compare("127.0.0.1", 80), 1);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  EXPECT_EQ(policy_text(), "reject *:*");
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "config change");

  // The accepting policy again, but the resolver cannot start: nothing is
  // accepted, since every name would fail.
  use_options("Nickname keytest\nExitPolicyRejectPrivate 0\n"
              "ExitPolicy accept 127.0.0.1:80,reject *:*\n");
  // The options now accept port 80 again, so the refusals below can come only from the failed
  // resolver.
  sources.dns_failed = 1;
  mark_my_descriptor_dirty("dns resolvers failed");
  // The second mark must not replace the first reason. The descriptor is built once for both, and
  // reports "dns resolvers failed".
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
  // The fixture normally answers this question from its own sources. Here the hook leads to the
  // real resolver's flag, so that dns_init() and dns_reset() drive the policy themselves.
  router_hooks()->has_dns_init_failed = has_dns_init_failed;
  const std::string conf = data_file("resolv.conf");
  // The options name a resolver file that does not exist yet. The relay still accepts port 80 at
  // first, because no resolver start has failed so far.
  relay("ExitPolicy accept 127.0.0.1:80,reject *:*\nServerDNSResolvConfFile " + conf + "\n");
  EXPECT_EQ(compare("127.0.0.1", 80), 0);

  EXPECT_EQ(dns_init(), -1);  // no such file
  // The test marks nothing dirty here. The failed dns_init() must have done so, or this would
  // still be the cached answer 0.
  EXPECT_EQ(compare("127.0.0.1", 80), 1);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "dns resolvers failed");

  write(conf, "nameserver 127.0.0.1:53\n");
  // With the file in place the reset succeeds and marks the descriptor dirty again, this time as
  // "dns resolvers back".
  EXPECT_EQ(dns_reset(), 0);
  EXPECT_EQ(compare("127.0.0.1", 80), 0);
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "dns resolvers back");
  // The resolver goes before the event base, since its events are registered there.
  dns_free_all();
  zub_libevent_free_all();
}

TEST_F(OwnDescriptor, AnInstalledDescriptorStandsAsItIs)
{
  // With client options a build would give no descriptor, so whatever is returned below can only
  // be the installed one.
  use_options("", false);
  routerinfo_t fake = {};
  fake.policy_is_reject_star = 1;
  router_set_my_routerinfo(&fake);
  EXPECT_EQ(router_get_my_routerinfo(), &fake);
  EXPECT_EQ(router_my_exit_policy_is_reject_star(), 1);
  // The fake lives on this test's stack and must be taken out before the function returns, or the
  // module would keep a dangling pointer.
  router_set_my_routerinfo(nullptr);
  EXPECT_EQ(router_get_my_routerinfo(), nullptr);
}


// The observed capacity the history reports: the smaller of the largest
// ten-second read and write sums of a finished day, over ten.
void set_capacity(uint64_t bytes_per_second)
{
  // Both directions are set because the smaller one counts. For set_capacity(100000) each maximum
  // becomes 1000000 bytes in ten seconds, which is reported as 100000 a second.
  for (rep_hist_kind_t k : {BW_READ, BW_WRITE}) {
    bw_array_t *b = rep_hist_get_bw_array(k);
    b->maxima[0] = bytes_per_second * 10;
    b->num_maxes_set = 1;
  }
}

TEST_F(OwnDescriptor, ObservedBandwidthChangesDuringTheFirstDay)
{
  // The arrays must exist before set_capacity() writes into them, and starting them afresh drops
  // whatever an earlier test recorded.
  bw_arrays_init();
  set_capacity(100000);
  relay("");
  ASSERT_EQ(router_get_my_routerinfo()->bandwidthcapacity, 100000u);
  // Against a published 100000, a change counts only beyond double or below half. 200000 and 50000
  // sit exactly on the limits and are ignored, while 250000 and 49999 are acted on. A drop to 0
  // counts too.
  struct Case {
    uint64_t cur;
    bool marked;
  };
  // No change acted on before: each may be, when large enough.
  const Case cases[] = {{250000, true}, {200000, false}, {190000, false}, {49999, true},
                        {50000, false}, {100000, false}, {0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cur);
    // Dropping the descriptor also forgets when the last change was acted on. Otherwise the second
    // marked row would be held back by the three-hour wait.
    router_desc_free_all();
    set_capacity(100000);
    ASSERT_NE(router_get_my_routerinfo(), nullptr);
    // The history changes after the build, so the descriptor still says 100000 while the check
    // sees the new figure.
    set_capacity(c.cur);
    check_descriptor_bandwidth_changed(T0);
    EXPECT_EQ(router_get_descriptor_dirty_reason() != nullptr, c.marked);
  }

  // A second change within three hours waits; from nothing it does not.
  router_desc_free_all();
  set_capacity(100000);
  ASSERT_NE(router_get_my_routerinfo(), nullptr);
  set_capacity(250000);
  check_descriptor_bandwidth_changed(T0);
  ASSERT_STREQ(router_get_descriptor_dirty_reason(), "bandwidth has changed");
  // Asking for the descriptor rebuilds it with 250000 and clears the dirty reason, which the next
  // checks need in order to see a new mark.
  ASSERT_EQ(router_get_my_routerinfo()->bandwidthcapacity, 250000u);
  set_capacity(900000);
  // 900000 is more than double 250000, so only the time holds it back. At exactly 10800 seconds
  // after the last change it still waits, and one second later it is marked.
  check_descriptor_bandwidth_changed(T0 + 3 * 3600);
  EXPECT_EQ(router_get_descriptor_dirty_reason(), nullptr);
  check_descriptor_bandwidth_changed(T0 + 3 * 3600 + 1);
  EXPECT_STREQ(router_get_descriptor_dirty_reason(), "bandwidth has changed");
  set_capacity(0);
  ASSERT_EQ(router_get_my_routerinfo()->bandwidthcapacity, 0u);
  set_capacity(5000);
  // Only one second has passed since the last change, yet this is marked, because the published
  // capacity was 0.
  check_descriptor_bandwidth_changed(T0 + 3 * 3600 + 2);
  EXPECT_STREQ(router_get_descriptor_dirty_reason(), "bandwidth has changed");

  // After the first day only hibernation is watched.
  ASSERT_EQ(router_get_my_routerinfo()->bandwidthcapacity, 5000u);
  // One second more than a day of uptime ends the bandwidth watch. The rise from 5000 to 900000
  // that follows would otherwise count, as the three hours are long over.
  note_uptime_seconds(86401);
  set_capacity(900000);
  check_descriptor_bandwidth_changed(T0 + 86400);
  EXPECT_EQ(router_get_descriptor_dirty_reason(), nullptr);
  // Uptime and bandwidth history belong to the whole process, so both are put back for the tests
  // that follow.
  reset_uptime();
  bw_arrays_init();
}

TEST_F(OwnDescriptor, TooOldOrMissingFromTheConsensus)
{
  const time_t now = T0;
  // The rows lie on either side of each limit. An own age of 17 hours passes and 19 does not; a
  // listing 10 hours old passes and 19 does not. Being unlisted, or listed with an old version, is
  // excused while the descriptor itself is young: 80 minutes is clean, two hours is not.
  struct Case {
    time_t built_ago;
    int listed;  // 0 not listed, -1 no consensus, else published that long ago + 1
    time_t published_ago;
    const char *reason;  // null: still clean
  };
  const Case cases[] = {
      {17 * 3600, 1, 19 * 3600, "version listed in consensus is quite old"},
      {3600, 1, 19 * 3600, nullptr},
      {19 * 3600, 1, 3600, "time for new descriptor"},
      {17 * 3600, 1, 10 * 3600, nullptr},
      {2 * 3600, 0, 0, "not listed in consensus"},
      {80 * 60, 0, 0, nullptr},
      {17 * 3600, -1, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.built_ago << " " << c.listed << " " << c.published_ago);
    router_free_all();
    // The clock is moved back before the build so that the descriptor carries a publication time
    // built_ago in the past. It returns to now only after the build has been confirmed.
    update_approx_time(now - c.built_ago);
    relay("");
    ASSERT_NE(router_get_my_routerinfo(), nullptr);
    update_approx_time(now);
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
    // A value of -1 installs nothing, which tests having no consensus. That differs from 0, where
    // a consensus exists but its list is empty.
    if (c.listed >= 0) {
      // Both consensus flavours get the same contents, so the result does not depend on which one
      // the check reads. Each has its own entry, since each list owns what it holds.
      for (networkstatus_t **slot : {&current_ns_consensus, &current_md_consensus}) {
        auto *ns = zub_new_zero<networkstatus_t>();
        ns->type = NS_TYPE_CONSENSUS;
        ns->valid_after = now - 600;
        ns->fresh_until = now + 3000;
        ns->valid_until = now + 6000;
        ns->routerstatus_list = smartlist_new();
        if (c.listed) {
          auto *rs = zub_new_zero<routerstatus_t>();
          memcpy(rs->identity_digest, router_get_my_id_digest(), DIGEST_LEN);
          rs->published_on = now - c.published_ago;
          smartlist_add(ns->routerstatus_list, rs);
        }
        *slot = ns;
      }
    }
    mark_my_descriptor_dirty_if_too_old(now);
    const char *reason = router_get_descriptor_dirty_reason();
    EXPECT_STREQ(reason ? reason : "(clean)", c.reason ? c.reason : "(clean)");
  }
  set_consensus_params({});
}

// One suggestion and everything it should lead to. The picked address and the event are separate
// expectations, because an IPv6 suggestion is announced but never becomes the published IPv4
// address.
struct Suggestion {
  const char *text;
  const char *dir_address;
  uint32_t resolved;  // what our own resolution finds; 0: nothing
  const char *picked;  // the published address after it, null: none
  const char *log;     // a line that says why
  bool event;
};

TEST_F(OwnDescriptor, AddressSuggestionsOfDirectories)
{
  const Suggestion cases[] = {
      {"198.51.100.7", "203.0.113.9", 0, "198.51.100.7",
       "Guessed our IP address as 198.51.100.7 (source: 203.0.113.9).", true},
      {"203.0.113.9", "203.0.113.9", 0, nullptr,
       "A directory server told us our IP address is 203.0.113.9, but they are just reporting "
       "their own IP address. Ignoring.",
       false},
      {"10.0.0.1", "203.0.113.9", 0, nullptr, "Got X-Your-Address-Is: 10.0.0.1.", false},
      {"not an address", "203.0.113.9", 0, nullptr,
       "Malformed X-Your-Address-Is header \"not an address\". Ignoring.", false},
      // Our own address wins.
      {"198.51.100.7", "203.0.113.9", OUR_ADDR, "127.0.0.2", "Got X-Your-Address-Is", false},
      // An IPv6 suggestion is no IPv4 address to publish.
      {"[2001:db8::7]", "203.0.113.9", 0, nullptr, "Guessed our IP address as [2001:db8::7]",
       true},
  };
  std::vector<std::string> events;
  // The watch takes a lambda without captures, which can reach a static pointer but not the local
  // vector it points to.
  static std::vector<std::string> *seen;
  seen = &events;
  ControlEventWatch watch([](const char *text) { seen->push_back(text); });
  for (const Suggestion &c : cases) {
    SCOPED_TRACE(c.text);
    router_free_all();
    sources.addr = c.resolved;
    relay("");
    events.clear();
    auto *conn = zub_new_zero<dir_connection_t>();
    // The parsed address is needed as well as the text below: a suggestion equal to the
    // directory's own address is refused, as in the second row.
    ASSERT_GE(zub_addr_parse(&conn->base_.addr, c.dir_address), 0);
    conn->base_.address = zub_strdup(c.dir_address);
    {
      LogCapture logs;
      router_new_address_suggestion(c.text, conn);
      EXPECT_TRUE(logs.contains(c.log));
    }
    // Other events may arrive as well, so the list is searched for the address event instead of
    // being compared as a whole.
    bool event = false;
    for (const std::string &e : events)
      event = event || e.find("EXTERNAL_ADDRESS ADDRESS=") != std::string::npos;
    EXPECT_EQ(event, c.event);
    uint32_t addr = 0;
    // A non-zero result means no address was found, and addr is then not looked at. "(none)"
    // stands for that on both sides of the comparison.
    const int r = router_pick_published_address(get_options(), &addr, 0);
    EXPECT_EQ(r == 0 ? std::string(fmt_addr32(addr)) : "(none)", c.picked ? c.picked : "(none)");
    zub_free(conn->base_.address);
    zub_free(conn);
  }
}

TEST_F(OwnDescriptor, ClientsRememberSuggestions)
{
  use_options("", false);
  // With no address of its own to find, the client can answer below only with the remembered
  // suggestion.
  sources.addr = 0;
  auto *conn = zub_new_zero<dir_connection_t>();
  ASSERT_GE(zub_addr_parse(&conn->base_.addr, "203.0.113.9"), 0);
  router_new_address_suggestion("198.51.100.7", conn);
  uint32_t addr = 0;
  EXPECT_EQ(router_pick_published_address(get_options(), &addr, 1), 0);
  EXPECT_STREQ(fmt_addr32(addr), "198.51.100.7");
  zub_free(conn);
}

TEST_F(OwnDescriptor, HibernatingRelaysOfferNoCapacity)
{
  bw_arrays_init();
  set_capacity(100000);
  relay("");
  hibernate_set_state_for_test(HIBERNATE_STATE_LOWBANDWIDTH);
  // The first descriptor was built before the state changed, so it must be marked dirty to be
  // built again with the hibernation in it.
  mark_my_descriptor_dirty("hibernating");
  const routerinfo_t *me = router_get_my_routerinfo();
  ASSERT_NE(me, nullptr);
  // The history still reports 100000; the zero comes from hibernating alone.
  EXPECT_EQ(me->bandwidthcapacity, 0u);
  EXPECT_NE(std::string(router_get_my_descriptor()).find("\nhibernating 1\n"), std::string::npos);
  // The hibernation state is global and would leave later relays without capacity.
  hibernate_set_state_for_test(HIBERNATE_STATE_LIVE);
  bw_arrays_init();
}

}  // namespace

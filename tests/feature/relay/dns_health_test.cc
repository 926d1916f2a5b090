// The nameservers' health checks against the test's nameserver, honest or
// hijacking: junk answers for names that cannot exist, test names sent to
// that junk, the thresholds of both, the resolver's log lines and status
// events, and the periodic row that starts it all.
#include "feature/relay/dns_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mainloop/main_periodic.h"
#include "core/mainloop/main_periodic_internal.h"
#include "feature/control/control_events_internal.h"
#include "support/hooks.h"
#include "resolver_fixture.h"
#include "support/control_event_watch.h"

namespace {

std::vector<std::string> status_events;

class Health : public Resolver {
 protected:
  void SetUp() override
  {
    Resolver::SetUp();
    status_events.clear();
    watch_control_events([](const char *e) {
      const std::string text(e);
      if (text.starts_with("650 STATUS_SERVER"))
        status_events.push_back(text.substr(0, text.size() - 2));  // without the CRLF
    });
    use_options("ServerDNSTestAddresses a.test,b.test,c.test,d.test\n");
    dns_reset_correctness_checks();
  }
  void TearDown() override
  {
    unwatch_control_events();
    Resolver::TearDown();
  }
  int count_events(const std::string &tail)
  {
    int n = 0;
    for (const std::string &e : status_events)
      n += e.ends_with(tail);
    return n;
  }
  // Launches the random lookups and waits for every answer.
  void run_wildcard_checks()
  {
    dns_launch_correctness_checks();
    EXPECT_TRUE(dns_test_address_launch_is_pending());
    EXPECT_TRUE(run_until([] { return dns_n_wildcard_requests() == 24; }));
  }
  // Launches the test-name lookups (the timer's work) and waits for
  // their answers.
  void run_test_addresses()
  {
    launch_test_addresses();
    EXPECT_EQ(dns_n_lookups_in_flight(), 8u);
    EXPECT_TRUE(run_until([] { return dns_n_lookups_in_flight() == 0; }));
  }
};

TEST_F(Health, HonestNameserversAreFlaggedForNothing)
{
  for (const char *name : {"a.test", "b.test", "c.test", "d.test"})
    ns_->table[name] = {.a = {"192.0.2.10"}};
  LogCapture logs(LOG_DEBUG);
  run_wildcard_checks();
  EXPECT_FALSE(logs.contains("Your DNS provider"));
  run_test_addresses();
  EXPECT_FALSE(dns_seems_to_be_broken());
  EXPECT_TRUE(status_events.empty());
  // Test names never come back as answers nobody asked for.
  EXPECT_FALSE(logs.contains("Resolved unasked address"));
  for (const char *name : {"a.test", "d.test"}) {
    EXPECT_EQ(ns_->asked_for(name, EVDNS_TYPE_A), 1) << name;
    EXPECT_EQ(ns_->asked_for(name, EVDNS_TYPE_AAAA), 1) << name;
  }
}

TEST_F(Health, HijackingNameserversAreCaughtAndForgotten)
{
  ns_->junk = {"192.0.2.66"};
  ns_->table["d.test"] = {.a = {"192.0.2.10"}};
  LogCapture logs(LOG_DEBUG);
  run_wildcard_checks();
  EXPECT_TRUE(answer_is_wildcarded("192.0.2.66"));
  EXPECT_EQ(count_events(" DNS_HIJACKED"), 1);
  EXPECT_TRUE(logs.contains("which is not supposed to exist. Apparently they are hijacking DNS "
                            "failures. Trying to correct for this."));
  EXPECT_EQ(logs.count("as an answer for"), 1);

  // Three of the four test names go to the junk.
  run_test_addresses();
  EXPECT_EQ(logs.count("resolves to ISP-hijacked address"), 3);
  EXPECT_TRUE(dns_seems_to_be_broken());
  EXPECT_EQ(count_events(" DNS_USELESS"), 1);
  EXPECT_TRUE(logs.contains("I'm going to stop being an exit node for now, since our DNS seems "
                            "so broken."));
  EXPECT_FALSE(logs.contains("Resolved unasked address"));

  // A junk answer for a name asked by a client means the name does not
  // exist.
  ns_->table["junk.test"] = {.a = {"192.0.2.66"}};
  edge_connection_t *junk = resolve_stream("junk.test");
  const streamid_t id = junk->stream_id;  // the answer frees the stream
  EXPECT_EQ(dns_resolve(junk), 0);
  EXPECT_TRUE(run_until([&] { return !cells_for(id).empty(); }));
  EXPECT_EQ(cells_for(id)[0], error_cell(RESOLVED_TYPE_ERROR));

  dns_reset_correctness_checks();
  EXPECT_FALSE(dns_seems_to_be_broken());
  EXPECT_FALSE(answer_is_wildcarded("192.0.2.66"));
  EXPECT_EQ(dns_n_wildcard_requests(), 0);
}

// An answer counts as junk once more than five random names drew it, over
// more than ten random lookups answered.
TEST_F(Health, JunkThresholds)
{
  const struct {
    int not_found, junk;
    bool judged;
  } cases[] = {
      {5, 6, true},
      {5, 5, false},
      {4, 6, false},
      {10, 6, true},
      {0, 11, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.not_found << " + " << c.junk);
    dns_reset_correctness_checks();
    status_events.clear();
    const auto answer = [](int result, uint32_t addr) {
      evdns_wildcard_check_callback(result, DNS_IPv4_A, result == DNS_ERR_NONE, 60, &addr,
                                    zub_strdup("random.invalid"));
    };
    uint32_t junk;
    inet_pton(AF_INET, "192.0.2.66", &junk);
    for (int i = 0; i < c.not_found; ++i)
      answer(DNS_ERR_NOTEXIST, 0);
    for (int i = 0; i < c.junk; ++i)
      answer(DNS_ERR_NONE, junk);
    EXPECT_EQ(bool(answer_is_wildcarded("192.0.2.66")), c.judged);
    EXPECT_EQ(count_events(" DNS_HIJACKED"), c.judged ? 1 : 0);
  }
}

TEST_F(Health, MoreThanHalfTheTestNamesMarkDnsBroken)
{
  LogCapture logs(LOG_INFO);
  add_wildcarded_test_address("a.test");
  add_wildcarded_test_address("A.TEST");  // the same name
  add_wildcarded_test_address("b.test");
  EXPECT_FALSE(dns_seems_to_be_broken());
  EXPECT_EQ(count_events(" DNS_USELESS"), 0);
  add_wildcarded_test_address("c.test");
  EXPECT_TRUE(dns_seems_to_be_broken());
  add_wildcarded_test_address("d.test");
  EXPECT_EQ(count_events(" DNS_USELESS"), 1);
  // (The name is scrubbed from the log.)
  EXPECT_TRUE(logs.contains("to a junk address.  It has done this with 3 test addresses so "
                            "far."));
}

TEST_F(Health, ResolverLogLinesAndNameserverEvents)
{
  const struct {
    int is_warning;
    const char *msg;
    const char *logged;  // null: nothing
    int severity;
    const char *event;   // null: none
  } cases[] = {
      {0, "Resolve requested for secret.test", "eventdns: Resolve requested.", LOG_INFO, nullptr},
      {0, "Search: now searching for secret.test.example", nullptr, 0, nullptr},
      {1, "Nameserver 127.0.0.1:53 has failed: request timed out.",
       "eventdns: Nameserver 127.0.0.1:53 has failed: request timed out.", LOG_INFO,
       "NAMESERVER_STATUS NS=127.0.0.1:53 STATUS=DOWN ERR=\"request timed out.\""},
      {1, "Nameserver 127.0.0.1:53 is back up", "eventdns: Nameserver 127.0.0.1:53 is back up",
       LOG_INFO, "NAMESERVER_STATUS NS=127.0.0.1:53 STATUS=UP"},
      {1, "All nameservers have failed", "eventdns: All nameservers have failed", LOG_WARN,
       "NAMESERVER_ALL_DOWN"},
      // Back from all down: worth a notice, once.
      {1, "Nameserver 127.0.0.1:53 is back up", "eventdns: Nameserver 127.0.0.1:53 is back up",
       LOG_NOTICE, "NAMESERVER_STATUS NS=127.0.0.1:53 STATUS=UP"},
      {0, "Nameserver 127.0.0.1:53 is back up", "eventdns: Nameserver 127.0.0.1:53 is back up",
       LOG_INFO, "NAMESERVER_STATUS NS=127.0.0.1:53 STATUS=UP"},
      {1, "Address mismatch on received DNS packet.  Apparent source was 127.0.0.9",
       "eventdns: Received a DNS packet from an IP address to which we did not send a request. "
       "This could be a DNS spoofing attempt, or some kind of misconfiguration.",
       LOG_WARN, nullptr},
      {1, "Address mismatch on received DNS packet.  Apparent source was 127.0.0.9", nullptr, 0,
       nullptr},
      {0, "Adding nameserver 127.0.0.1:53", "eventdns: Adding nameserver 127.0.0.1:53", LOG_INFO,
       nullptr},
  };
  update_approx_time(T0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    status_events.clear();
    LogCapture logs(LOG_DEBUG);
    evdns_log_cb(c.is_warning, c.msg);
    const std::vector<CapturedLog> &got = logs.messages();
    if (c.logged) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].msg.ends_with(std::string(c.logged) + "\n")) << got[0].msg;
      EXPECT_EQ(got[0].severity, c.severity);
    } else {
      EXPECT_TRUE(got.empty());
    }
    for (const CapturedLog &m : got) {
      EXPECT_EQ(m.msg.find("secret"), std::string::npos);
      EXPECT_EQ(m.msg.find("127.0.0.9"), std::string::npos);
    }
    if (c.event) {
      ASSERT_EQ(status_events.size(), 1u);
      EXPECT_TRUE(status_events[0].ends_with(std::string(" ") + c.event)) << status_events[0];
    } else {
      EXPECT_TRUE(status_events.empty());
    }
  }
}

// The periodic row waits 60 to 180 seconds at first, then checks every
// 12 to 24 hours, and only on a relay whose exit policy admits something.
TEST_F(Health, HonestyCheckRow)
{
  HookRestore<main_periodic_hooks_t> restore(main_periodic_hooks());
  // The row's first run after start-up, whatever earlier cases ran.
  periodic_events_free_all();
  static int launched, reject_star;
  launched = 0;
  main_periodic_hooks()->dns_launch_correctness_checks = [] { ++launched; };
  main_periodic_hooks()->router_my_exit_policy_is_reject_star = [] { return reject_star; };
  const periodic_event_item_t *row = find_periodic_event_for_test("check_dns_honesty");
  ASSERT_NE(row, nullptr);
  reject_star = 1;
  EXPECT_EQ(row->fn(T0, get_options()), -1);
  reject_star = 0;
  const int first = row->fn(T0, get_options());
  EXPECT_GE(first, 60);
  EXPECT_LE(first, 180);
  EXPECT_EQ(launched, 0);
  const int next = row->fn(T0, get_options());
  EXPECT_GE(next, 43200);
  EXPECT_LT(next, 86400);
  EXPECT_EQ(launched, 1);
}

}  // namespace

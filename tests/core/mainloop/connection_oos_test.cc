#include "core/mainloop/connection_oos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channeltls.h"
#include "core/or/channel.h"
#include "feature/control/control_events_internal.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "test_support.h"
#include "support/control_event_watch.h"

namespace {

struct OosCase {
  const char *name;
  int conn_limit, high, low;
  int n_socks, failed;
  std::vector<int> or_circuits; // one open link per entry, with these circuits
  int n_moribund;               // directory connections already marked
  std::vector<int> killed;      // circuits of the links that must be marked
  const char *log;              // a message that must appear, or null
};

class Oos : public RegistryTest, public testing::WithParamInterface<OosCase> {
protected:
  void SetUp() override
  {
    RegistryTest::SetUp();
    or_options_t *o = get_options_mutable();
    saved_ = {o->DisableOOSCheck, o->ConnLimit_, o->ConnLimit_high_thresh, o->ConnLimit_low_thresh};
    o->DisableOOSCheck = 0;
  }
  void TearDown() override
  {
    RegistryTest::TearDown();
    for (int fd : peers_)
      close(fd);
    or_options_t *o = get_options_mutable();
    o->DisableOOSCheck = saved_[0];
    o->ConnLimit_ = saved_[1];
    o->ConnLimit_high_thresh = saved_[2];
    o->ConnLimit_low_thresh = saved_[3];
  }
  connection_t *add(int type, int state)
  {
    int peer;
    connection_t *c = add_socket_conn(type, state, &peer);
    peers_.push_back(peer);
    return c;
  }
  std::array<int, 4> saved_;
  std::vector<int> peers_;
  std::vector<std::unique_ptr<channel_tls_t, void (*)(void *)>> chans_;
};

TEST_P(Oos, Handler)
{
  const OosCase &c = GetParam();
  or_options_t *o = get_options_mutable();
  o->ConnLimit_ = c.conn_limit;
  o->ConnLimit_high_thresh = c.high;
  o->ConnLimit_low_thresh = c.low;

  std::vector<connection_t *> links;
  for (int circs : c.or_circuits) {
    connection_t *link = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
    chans_.emplace_back(zub_new_zero<channel_tls_t>(), zub_free_);
    chans_.back()->base_.num_n_circuits = unsigned(circs);
    chans_.back()->base_.state = CHANNEL_STATE_CLOSING;
    TO_OR_CONN(link)->chan = chans_.back().get();
    links.push_back(link);
  }
  // Everything else is never a victim, however many sockets it holds.
  std::vector<connection_t *> others = {add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN),
                                        add(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING),
                                        add(CONN_TYPE_AP, AP_CONN_STATE_OPEN),
                                        add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN)};
  for (int i = 0; i < c.n_moribund; ++i)
    connection_mark_for_close(add(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING));

  LogCapture logs;
  connection_check_oos(c.n_socks, c.failed);
  std::vector<int> killed;
  for (connection_t *link : links) {
    if (link->marked_for_close) {
      EXPECT_TRUE(link->hold_open_until_flushed);
      killed.push_back(connection_or_get_num_circuits(TO_OR_CONN(link)));
    }
  }
  std::sort(killed.begin(), killed.end());
  std::vector<int> expected = c.killed;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(killed, expected);
  for (connection_t *other : others)
    EXPECT_FALSE(other->marked_for_close) << conn_type_to_string(other->type);
  if (c.log) {
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
  }
  if (!killed.empty()) {
    EXPECT_TRUE(logs.contains("OOS handler killed " + std::to_string(killed.size()) + " conns"));
    EXPECT_TRUE(logs.contains("Some stats on conn types seen during OOS follow"));
    EXPECT_TRUE(logs.contains("Control: 1 conns"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Oos,
    testing::Values(
        OosCase{"over_limit", 1000, 900, 800, 900, 0, {1, 2, 3}, 0, {1, 2, 3},
                "Current number of sockets 900 is greater than configured limit 900; OOS handler "
                "trying to get down to 800"},
        OosCase{"under_limit", 1000, 900, 800, 899, 0, {1, 2, 3}, 0, {}, nullptr},
        OosCase{"limit_unknown", 0, 900, 800, 950, 0, {1, 2, 3}, 0, {}, nullptr},
        OosCase{"exhaustion_1000", 0, 0, 0, 1000, 1, {1, 2}, 0, {1, 2},
                "We saw socket exhaustion at 1000 open sockets; OOS handler trying to get down "
                "to 900"},
        OosCase{"exhaustion_at_1", 0, 0, 0, 1, 1, {4}, 0, {}, nullptr},
        OosCase{"enough_moribund", 1000, 10, 8, 10, 0, {1, 2, 3}, 2, {},
                "Not killing any sockets for OOS because there are 2 already moribund, and we "
                "only want to eliminate 2"},
        OosCase{"most_circuits_first", 1000, 10, 8, 10, 0, {5, 0, 12}, 0, {12, 5}, nullptr},
        OosCase{"moribund_count_against", 1000, 10, 7, 10, 0, {5, 0, 12, 3}, 1, {12, 5}, nullptr}),
    [](const testing::TestParamInfo<OosCase> &info) { return std::string(info.param.name); });

TEST(OosComparator, LinksFirstThenByCircuits)
{
  or_connection_t *a = or_connection_new(CONN_TYPE_OR, AF_INET);
  or_connection_t *b = or_connection_new(CONN_TYPE_OR, AF_INET);
  connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *ctl = connection_new(CONN_TYPE_CONTROL, AF_INET);
  channel_tls_t chan_a = {}, chan_b = {};
  chan_a.base_.num_n_circuits = 3;
  chan_b.base_.num_n_circuits = 7;
  a->chan = &chan_a;
  b->chan = &chan_b;
  auto cmp = [](const void *x, const void *y) { return oos_victim_comparator(&x, &y); };
  EXPECT_GT(cmp(a, b), 0);
  EXPECT_LT(cmp(b, a), 0);
  EXPECT_EQ(cmp(a, a), 0);
  EXPECT_LT(cmp(a, dir), 0);
  EXPECT_GT(cmp(dir, a), 0);
  EXPECT_EQ(cmp(dir, ctl), 0);
  a->chan = nullptr; // no channel: no circuits
  EXPECT_GT(cmp(a, b), 0);
  b->chan = nullptr;
  for (connection_t *c : {&a->base_, &b->base_, dir, ctl})
    connection_free_minimal(c);
}

std::vector<std::string> events;

TEST(OosWarning, AtMostOnceEveryTwoHours)
{
  events.clear();
  watch_control_events([](const char *e) { events.push_back(e); });
  const time_t t0 = 2000000000;
  const int n = get_n_open_sockets();
  const std::string text = "Failing because we have " + std::to_string(n) +
                           " connections already. Please read doc/TUNING for guidance.";
  warn_too_many_conns_reset_for_test();
  LogCapture logs;
  update_approx_time(t0);
  warn_too_many_conns();
  update_approx_time(t0 + 100);
  warn_too_many_conns();
  warn_too_many_conns();
  update_approx_time(t0 + 7199);
  warn_too_many_conns();
  EXPECT_EQ(logs.count(text), 1);
  EXPECT_EQ(events.size(), 1u);
  update_approx_time(t0 + 7200);
  warn_too_many_conns();
  EXPECT_EQ(logs.count(text), 2);
  EXPECT_TRUE(logs.contains(text + " [3 similar message(s) suppressed in last 7200 seconds]"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("TOO_MANY_CONNECTIONS CURRENT=" + std::to_string(n)), std::string::npos)
      << events[1];
  unwatch_control_events();
}

} // namespace

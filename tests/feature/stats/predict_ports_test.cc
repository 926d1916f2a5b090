// Predicted ports and internal-circuit predictions: what is noted, how long
// it lasts, and what is left after removal.
#include "feature/stats/predict_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

constexpr time_t T0 = 1700000000;
constexpr int TIMEOUT = 600;

// The predictions live outside the fixture, in one state for the whole process, so they are
// emptied both before and after a test. The hook fixes the lifetime at 600 s, which makes the
// expiry times below exact.
class PredictPorts : public testing::Test {
 protected:
  void SetUp() override
  {
    predicted_ports_free_all();
    predict_ports_hooks()->circuits_available_timeout = [] {
      ++draws;
      return TIMEOUT;
    };
    // The counter is static so that the captureless hook can reach it, which means a count left by
    // an earlier test has to be cleared here.
    draws = 0;
  }
  void TearDown() override { predicted_ports_free_all(); }

  // Reading has a side effect: ports that expired before `now` are dropped from the predictions,
  // and a later call with an earlier time does not bring them back. The list and the numbers in it
  // belong to the caller, hence the two kinds of free.
  static std::vector<uint16_t> ports(time_t now)
  {
    smartlist_t *sl = rep_hist_get_predicted_ports(now);
    std::vector<uint16_t> out;
    SMARTLIST_FOREACH(sl, uint16_t *, p, {
      out.push_back(*p);
      zub_free(p);
    });
    smartlist_free(sl);
    std::sort(out.begin(), out.end());
    return out;
  }

  static int draws;
  HookRestore<predict_ports_hooks_t> restore_{predict_ports_hooks()};
};
int PredictPorts::draws = 0;

using Ports = std::vector<uint16_t>;

}  // namespace

TEST_F(PredictPorts, NotingAndExpiry)
{
  {
    LogCapture logs;
    rep_hist_note_used_port(T0, 0);
    EXPECT_TRUE(logs.messages().empty());
  }
  EXPECT_EQ(ports(T0), Ports{});
  EXPECT_FALSE(any_predicted_circuits(T0));

  rep_hist_note_used_port(T0, 80);
  rep_hist_note_used_port(T0 + 10, 22);
  rep_hist_note_used_resolve(T0 + 50);    // a resolve counts as port 80
  rep_hist_note_used_port(T0 + 100, 80);  // refreshed, not added again
  // The lifetime was drawn once, when predictions started from nothing.
  EXPECT_EQ(draws, 1);
  // Port 22 was noted at T0 + 10, so its last second is T0 + 610 and at T0 + 611 it is gone. Port
  // 80 lasts until T0 + 700, counted from its refresh at T0 + 100.
  EXPECT_EQ(ports(T0 + 10 + TIMEOUT), (Ports{22, 80}));
  EXPECT_EQ(ports(T0 + 11 + TIMEOUT), Ports{80});
  EXPECT_EQ(ports(T0 + 100 + TIMEOUT), Ports{80});
  EXPECT_EQ(ports(T0 + 101 + TIMEOUT), Ports{});

  // Starting again from nothing draws a new lifetime.
  rep_hist_note_used_port(T0 + 5000, 443);
  EXPECT_EQ(draws, 2);
}

TEST_F(PredictPorts, RemovalLeavesTheOthers)
{
  for (uint16_t p : {22, 80, 443, 6667})
    rep_hist_note_used_port(T0, p);
  smartlist_t *gone = smartlist_new();
  for (uint16_t p : {80, 6667, 9999}) {
    auto *port = static_cast<uint16_t *>(zub_malloc_(sizeof(uint16_t)));
    *port = p;
    smartlist_add(gone, port);
  }
  // 9999 was never noted, and asking to remove it changes nothing. The call leaves the list and
  // its elements to the caller, who frees them next.
  rep_hist_remove_predicted_ports(gone);
  SMARTLIST_FOREACH(gone, uint16_t *, p, zub_free(p));
  smartlist_free(gone);
  EXPECT_EQ(ports(T0), (Ports{22, 443}));
}

TEST_F(PredictPorts, StartUpPredicts443)
{
  predicted_ports_init();
  // predicted_ports_init() takes no time, so the question is asked with the real clock instead of
  // T0.
  EXPECT_EQ(ports(time(nullptr)), Ports{443});
}

TEST_F(PredictPorts, TimeRemaining)
{
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0), 0);
  rep_hist_note_used_port(T0, 80);
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0 + 100), TIMEOUT - 100);
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0 + TIMEOUT), 0);
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0 + TIMEOUT + 1), 0);
  // The clock went back: the full lifetime is left again.
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0 - 1000), TIMEOUT);
  // The question before this one moved the start back to T0 - 1000, so 10 s later 600 - 10 = 590 s
  // are left.
  EXPECT_EQ(predicted_ports_prediction_time_remaining(T0 - 990), TIMEOUT - 10);
}

TEST_F(PredictPorts, InternalCircuits)
{
  struct Case {
    time_t used, uptime_used;  // 0: not noted
    time_t asked;
    int result, need_uptime;
  };
  // The last two rows note both kinds: the one needing uptime, from T0 - 100, ends after T0 + 500,
  // the plain one after T0 + 600. At T0 + 501 a circuit is still predicted, but no longer one with
  // uptime.
  const Case cases[] = {
      // Never noted: predicted from the first question on.
      {0, 0, T0, 1, 1},
      {T0, 0, T0 + TIMEOUT, 1, 0},
      {T0, 0, T0 + TIMEOUT + 1, 0, 0},
      {T0, T0 - 100, T0 + TIMEOUT - 100, 1, 1},
      {T0, T0 - 100, T0 + TIMEOUT - 99, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << " " << c.uptime_used << " " << c.asked);
    predicted_ports_free_all();
    if (c.uptime_used)
      rep_hist_note_used_internal(c.uptime_used, 1, 1);
    if (c.used)
      rep_hist_note_used_internal(c.used, 0, 1);
    int need_uptime = 0, need_capacity = 0;
    EXPECT_EQ(rep_hist_get_predicted_internal(c.asked, &need_uptime, &need_capacity), c.result);
    EXPECT_EQ(need_uptime, c.need_uptime);
    EXPECT_EQ(need_capacity, c.result);
  }
}

namespace {
struct SelfTests {
  int orport = 1, dirport = 1, testing_circs = 1;
};
SelfTests self_tests;
}  // namespace

TEST_F(PredictPorts, DormantOnceNothingIsPredictedAndTheSelfTestsAreDone)
{
  predict_ports_hooks_t *h = predict_ports_hooks();
  h->check_whether_orport_reachable = [](const or_options_t *) { return self_tests.orport; };
  h->check_whether_dirport_reachable = [](const or_options_t *) { return self_tests.dirport; };
  h->circuit_enough_testing_circs = [] { return self_tests.testing_circs; };
  self_tests = {};
  or_options_t *o = get_options_mutable();
  // The options outlive this test. The checks below are EXPECTs, which carry on after a failure,
  // so the restore at the end is reached.
  const int saved_orport = o->ORPort_set;
  o->ORPort_set = 0;

  rep_hist_note_used_port(T0, 80);
  EXPECT_FALSE(rep_hist_circbuilding_dormant(T0 + TIMEOUT));
  // An expired port counts until the list is read.
  EXPECT_FALSE(rep_hist_circbuilding_dormant(T0 + TIMEOUT + 1));
  EXPECT_EQ(ports(T0 + TIMEOUT + 1), Ports{});
  EXPECT_TRUE(rep_hist_circbuilding_dormant(T0 + TIMEOUT + 1));
  // A recent internal circuit keeps it awake.
  rep_hist_note_used_internal(T0 + 2000, 0, 1);
  EXPECT_FALSE(rep_hist_circbuilding_dormant(T0 + 2000 + TIMEOUT));
  EXPECT_TRUE(rep_hist_circbuilding_dormant(T0 + 2001 + TIMEOUT));

  // A relay builds until its self-tests are done; a client only waits for
  // the DirPort it does not have (counted as reachable).
  const time_t later = T0 + 10000;
  // By `later` both the port and the internal circuit have expired, so the self-test answers alone
  // decide. Row {0, 0, 0, 1, 1} is a client, for which the ORPort and the testing circuits do not
  // matter.
  const struct {
    int server, orport, testing_circs, dirport, dormant;
  } cases[] = {
      {1, 0, 1, 1, 0}, {1, 1, 0, 1, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 1},
      {0, 0, 0, 1, 1}, {0, 1, 1, 0, 0},
  };
  for (const auto &c : cases) {
    o->ORPort_set = c.server;
    // Filled by position: SelfTests has dirport second, while a row of the table has it fourth.
    self_tests = {c.orport, c.dirport, c.testing_circs};
    EXPECT_EQ(rep_hist_circbuilding_dormant(later), c.dormant)
        << c.server << c.orport << c.testing_circs << c.dirport;
  }
  o->ORPort_set = saved_orport;
}

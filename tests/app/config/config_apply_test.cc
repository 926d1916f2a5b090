// Applying options: the change report, the thresholds, the privacy warning,
// and both steps with a recording fake behind every neighbour.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_apply_internal.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "app/config/statefile.h"
#include "core/or/port_cfg_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "core/or/scheduler.h"
#include "feature/client/bridges.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/voting_schedule.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/control_event_watch.h"

namespace {

or_options_t *fresh(int command)
{
  or_options_t *o = options_new();
  options_init(o);
  o->command = command;
  return o;
}

// Every neighbour call, by name and with its argument where one tells.
std::vector<std::string> calls;
std::vector<std::string> events;
time_t schedule_computed_at = 0;
int fail_listeners = 0;
int fail_pidfile = 0;
int fail_hs_config = 0;
int fail_hs_keys = 0;

options_apply_hooks_t recording_hooks()
{
  options_apply_hooks_t n;
  n.set_max_file_descriptors = [](int limit, int *max_out) {
    calls.push_back("set_max_file_descriptors " + std::to_string(limit));
    *max_out = limit;
    return 0;
  };
  n.retry_all_listeners = [](smartlist_t *, int close_noncontrol) {
    calls.push_back("retry_all_listeners " + std::to_string(close_noncontrol));
    return fail_listeners ? -1 : 0;
  };
  n.mark_all_noncontrol_connections = [] { calls.push_back("mark_all_noncontrol_connections"); };
  n.connection_check_oos = [](int, int) { calls.push_back("connection_check_oos"); };
  n.have_lockfile = [] {
    calls.push_back("have_lockfile");
    return 0;
  };
  n.try_locking = [](const or_options_t *, int) {
    calls.push_back("try_locking");
    return 0;
  };
  n.or_state_load = [] {
    calls.push_back("or_state_load");
    return or_state_load();
  };
  n.reschedule_per_second_timer = [] { calls.push_back("reschedule_per_second_timer"); };
  n.init_keys = [] {
    calls.push_back("init_keys");
    return 0;
  };
  n.write_pidfile = [](const char *) {
    calls.push_back("write_pidfile");
    return fail_pidfile ? -1 : 0;
  };
  n.dns_reset = [] { calls.push_back("dns_reset"); };
  n.mark_my_descriptor_dirty = [](const char *why) {
    calls.push_back(std::string("mark_my_descriptor_dirty ") + why);
  };
  n.voting_schedule_recalculate_timing = [](const or_options_t *o, time_t now) {
    calls.push_back("voting_schedule_recalculate_timing " +
                    std::to_string(o->TestingV3AuthInitialVotingInterval));
    schedule_computed_at = now;
    voting_schedule_recalculate_timing(o, now);
  };
  n.reschedule_dirvote = [](const or_options_t *) { calls.push_back("reschedule_dirvote"); };
  n.periodic_events_on_new_options = [](const or_options_t *) {
    calls.push_back("periodic_events_on_new_options");
  };
  n.shutdown_event_loop_and_exit = [](int code) {
    calls.push_back("shutdown_event_loop_and_exit " + std::to_string(code));
  };
  n.event_loop_shutdown_is_pending = [] { return 0; };
  n.hs_config_service_all = [](const or_options_t *, int validate_only) {
    calls.push_back("hs_config_service_all " + std::to_string(validate_only));
    return fail_hs_config ? -1 : 0;
  };
  n.hs_config_client_auth_all = [](const or_options_t *, int validate_only) {
    calls.push_back("hs_config_client_auth_all " + std::to_string(validate_only));
    return 0;
  };
  n.hs_service_load_all_keys = [] {
    calls.push_back("hs_service_load_all_keys");
    return fail_hs_keys ? -1 : 0;
  };
  return n;
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override
  {
    saved_ = *options_apply_hooks();
    *options_apply_hooks() = recording_hooks();
    calls.clear();
    events.clear();
    fail_listeners = fail_pidfile = fail_hs_config = fail_hs_keys = 0;
    watch_control_events([](const char *e) { events.push_back(e); });
    config_replace_global_options(nullptr);
    // The first daemon application loads the state: none may be loaded yet.
    or_state_free_all();
  }
  void TearDown() override
  {
    unwatch_control_events();
    *options_apply_hooks() = saved_;
    or_state_free_all();
    config_replace_global_options(nullptr);
    if (libevent_started_) {
      scheduler_free_all();
      zub_libevent_free_all();
      config_apply_free_all();
    }
  }
  // A daemon's options with the data directory in the test's folder.
  or_options_t *running()
  {
    if (!libevent_started_) {
      // An earlier test of this binary may have left an event base behind;
      // the first daemon application makes its own.
      scheduler_free_all();
      zub_libevent_free_all();
      config_apply_free_all();
    }
    libevent_started_ = true;
    or_options_t *o = fresh(CMD_RUN_ZUB);
    o->DataDirectory = zub_strdup(dir.root().c_str());
    // What validation would have parsed from the Schedulers option; the
    // first daemon application chooses from it.
    o->SchedulerTypes_ = smartlist_new();
    smartlist_add(o->SchedulerTypes_, zub_new_zero<int>());
    *static_cast<int *>(smartlist_get(o->SchedulerTypes_, 0)) = SCHEDULER_VANILLA;
    return o;
  }
  int apply(or_options_t *o, std::string *msg_out = nullptr)
  {
    char *msg = nullptr;
    const int r = set_options(o, &msg);
    if (msg_out)
      *msg_out = msg ? msg : "";
    zub_free(msg);
    return r;
  }

  TempDir dir;
  options_apply_hooks_t saved_;
  bool libevent_started_ = false;
};

TEST(ApplyPieces, ChangeReportNamesExactlyTheDifferingOptions)
{
  or_options_t *a = fresh(CMD_VERIFY_CONFIG);
  or_options_t *b = fresh(CMD_VERIFY_CONFIG);
  a->ContactInfo = zub_strdup("old contact");
  b->Nickname = zub_strdup("fresh");
  config_line_append(&b->ExitPolicy, "ExitPolicy", "reject *:25");
  config_line_append(&b->ExitPolicy, "ExitPolicy", "accept *:*");
  smartlist_t *sl = options_get_changed_list(a, b);
  std::vector<std::string> got;
  SMARTLIST_FOREACH(sl, char *, cp, {
    got.push_back(cp ? cp : "<null>");
    zub_free(cp);
  });
  smartlist_free(sl);
  // In table order; a reset option is followed by a null value.
  EXPECT_EQ((std::vector<std::string>{"ContactInfo", "<null>", "ExitPolicy", "reject *:25",
                                      "ExitPolicy", "accept *:*", "Nickname", "fresh"}),
            got);

  sl = options_get_changed_list(a, a);
  EXPECT_EQ(0, smartlist_len(sl));
  smartlist_free(sl);
  or_options_free_(a);
  or_options_free_(b);
}

TEST(ApplyPieces, SocketThresholds)
{
  struct {
    int limit, high, low;
  } cases[] = {{1000, 950, 750}, {2000, 1936, 1500}, {100, 95, 75}, {1290, 1226, 966}};
  for (const auto &c : cases) {
    or_options_t o{};
    o.ConnLimit_ = c.limit;
    options_compute_oos_thresholds(&o);
    EXPECT_EQ(c.high, o.ConnLimit_high_thresh) << c.limit;
    EXPECT_EQ(c.low, o.ConnLimit_low_thresh) << c.limit;
  }
}

TEST(ApplyPieces, PrivacyWarningOnlyWhenTheChangeMadeLoggingUnsafe)
{
  or_options_t scrub{}, noscrub{}, relayscrub{};
  scrub.SafeLogging_ = SAFELOG_SCRUB_ALL;
  noscrub.SafeLogging_ = SAFELOG_SCRUB_NONE;
  relayscrub.SafeLogging_ = SAFELOG_SCRUB_RELAY;
  const char *both = "you disabled SafeLogging, and you're logging more than \"notice\"";
  const char *safelog = "you disabled SafeLogging";
  const char *verbose = "you're logging more than \"notice\"";
  struct {
    const or_options_t *old_o, *new_o;
    int old_sev, new_sev;
    const char *expected;
  } cases[] = {
      {&scrub, &scrub, LOG_NOTICE, LOG_NOTICE, nullptr},
      {&scrub, &noscrub, LOG_NOTICE, LOG_NOTICE, safelog},
      {nullptr, &noscrub, LOG_NOTICE, LOG_NOTICE, safelog},
      {&noscrub, &noscrub, LOG_NOTICE, LOG_NOTICE, nullptr},  // no change: said before
      {&noscrub, &relayscrub, LOG_NOTICE, LOG_NOTICE, safelog},
      {&scrub, &scrub, LOG_NOTICE, LOG_INFO, verbose},
      {&scrub, &scrub, LOG_DEBUG, LOG_DEBUG, nullptr},
      {&scrub, &noscrub, LOG_NOTICE, LOG_DEBUG, both},
      {&noscrub, &noscrub, LOG_NOTICE, LOG_INFO, both},
  };
  for (const auto &c : cases) {
    const char *got = options_privacy_warning_reason(c.old_o, c.new_o, c.old_sev, c.new_sev);
    EXPECT_STREQ(c.expected, got) << c.old_sev << " " << c.new_sev;
  }
}

TEST_F(Apply, ReportsChangesAndNothingWhenTheRecordInForceIsReapplied)
{
  ASSERT_EQ(0, apply(fresh(CMD_VERIFY_CONFIG)));
  EXPECT_TRUE(events.empty()) << "nothing to compare on the first application";
  EXPECT_EQ(std::vector<std::string>{"periodic_events_on_new_options"}, calls);

  or_options_t *next = fresh(CMD_VERIFY_CONFIG);
  next->Nickname = zub_strdup("renamed");
  calls.clear();
  ASSERT_EQ(0, apply(next));
  EXPECT_EQ(next, get_options());
  EXPECT_EQ(std::vector<std::string>{"650-CONF_CHANGED\r\n650-Nickname=renamed\r\n650 OK\r\n"}, events);
  EXPECT_EQ(std::vector<std::string>{"periodic_events_on_new_options"}, calls);

  calls.clear();
  events.clear();
  ASSERT_EQ(0, apply(get_options_mutable()));
  EXPECT_EQ(next, get_options()) << "the record in force is not freed";
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(Apply, RefusedChangesKeepThePreviousOptions)
{
  ASSERT_EQ(0, apply(fresh(CMD_VERIFY_CONFIG)));
  const or_options_t *before = get_options();
  struct {
    void (*set)(or_options_t *);
    const char *msg;
    int command;
  } cases[] = {
      {[](or_options_t *o) { o->ControlSocketsGroupWritable = 1; },
       "Setting ControlSocketGroupWritable without settinga ControlSocket makes no sense.",
       CMD_VERIFY_CONFIG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    or_options_t *o = fresh(c.command);
    c.set(o);
    std::string msg;
    EXPECT_EQ(-1, apply(o, &msg));
    EXPECT_EQ(c.msg, msg);
    EXPECT_EQ(before, get_options());
    or_options_free_(o);
  }
}

TEST_F(Apply, BridgeLinesRebuildTheBridgeListAndOptionsWithoutAnyKeepIt)
{
  struct {
    std::vector<const char *> lines;
    int n_bridges;
  } steps[] = {
      {{"127.0.0.1:9001", "127.0.0.2:9001"}, 2},
      {{}, 2},
      {{"127.0.0.2:9001"}, 1},
  };
  for (const auto &step : steps) {
    or_options_t *o = fresh(CMD_VERIFY_CONFIG);
    for (const char *l : step.lines)
      config_line_append(&o->Bridges, "Bridge", l);
    ASSERT_EQ(0, apply(o));
    EXPECT_EQ(step.n_bridges, smartlist_len(bridge_list_get()));
  }
  bridges_free_all();
}

TEST_F(Apply, PrivacyWarningOncePerChange)
{
  LogCapture logs;
  // The test's own sinks take debug lines, so the reason names both.
  const std::string text = "Your log may contain sensitive information - you disabled SafeLogging";
  ASSERT_EQ(0, apply(fresh(CMD_VERIFY_CONFIG)));
  for (int round = 0; round < 2; ++round) {
    or_options_t *o = fresh(CMD_VERIFY_CONFIG);
    o->SafeLogging_ = SAFELOG_SCRUB_NONE;
    ASSERT_EQ(0, apply(o));
  }
  EXPECT_EQ(1, logs.count(text));
}

TEST_F(Apply, DaemonStepsRunInOrderAndTheStateLoadsOnce)
{
  or_options_t *o = running();
  o->PidFile = zub_strdup(dir.path("pid").c_str());
  o->CellStatistics = 1;
  ASSERT_EQ(0, apply(o));
  EXPECT_EQ((std::vector<std::string>{
                "set_max_file_descriptors 1000",
                "retry_all_listeners 0",
                "connection_check_oos",
                "have_lockfile",
                "try_locking",
                "hs_config_service_all 0",
                "hs_config_client_auth_all 0",
                "or_state_load",
                "reschedule_per_second_timer",
                "write_pidfile",
                "hs_service_load_all_keys",
                "mark_my_descriptor_dirty config change",
                "periodic_events_on_new_options",
            }),
            calls);
  EXPECT_TRUE(or_state_loaded());
  EXPECT_EQ(0, get_options()->CellStatistics) << "a client measures nothing";
  EXPECT_EQ(950, get_options()->ConnLimit_high_thresh);
  EXPECT_EQ(750, get_options()->ConnLimit_low_thresh);

  // DisableNetwork 1 closes all but controller listeners and connections;
  // 0 reopens them. The state is not loaded again.
  for (int disable : {1, 0}) {
    SCOPED_TRACE(disable);
    calls.clear();
    or_options_t *next = running();
    next->DisableNetwork = disable;
    ASSERT_EQ(0, apply(next));
    std::vector<std::string> first(calls.begin(), calls.begin() + (disable ? 3 : 2));
    if (disable)
      EXPECT_EQ((std::vector<std::string>{"set_max_file_descriptors 1000",
                                          "retry_all_listeners 1",
                                          "mark_all_noncontrol_connections"}),
                first);
    else
      EXPECT_EQ((std::vector<std::string>{"set_max_file_descriptors 1000",
                                          "retry_all_listeners 0"}),
                first);
    for (const auto &c : calls)
      EXPECT_NE("or_state_load", c);
  }
}

// A v3 authority without a consensus follows its initial testing
// intervals: a reload that changes one computes the schedule again and
// moves the next vote; other changes leave both alone.
TEST_F(Apply, AuthorityTimingChangeRecomputesTheScheduleAndMovesTheVote)
{
  auto authority = [this](int interval) {
    or_options_t *o = running();
    o->AuthoritativeDir = 1;
    o->V3AuthoritativeDir = 1;
    o->TestingV3AuthInitialVotingInterval = interval;
    return o;
  };
  ASSERT_EQ(0, apply(authority(1800)));
  voting_schedule = voting_schedule_t{};
  for (int interval : {1800, 600}) {
    SCOPED_TRACE(interval);
    calls.clear();
    ASSERT_EQ(0, apply(authority(interval)));
    const auto recalc = std::find(calls.begin(), calls.end(),
                                  "voting_schedule_recalculate_timing " + std::to_string(interval));
    if (interval == 1800) {
      EXPECT_EQ(recalc, calls.end());
      EXPECT_EQ(voting_schedule.interval_starts, 0);
      continue;
    }
    ASSERT_NE(recalc, calls.end());
    ASSERT_NE(recalc + 1, calls.end());
    EXPECT_EQ(*(recalc + 1), "reschedule_dirvote");
    EXPECT_EQ(voting_schedule.interval_starts,
              voting_schedule_get_start_of_next_interval(schedule_computed_at, 600, 0));
    EXPECT_EQ(voting_schedule.live_consensus_valid_after, 0);
  }
  voting_schedule = voting_schedule_t{};
}

// Changed rates reach the buckets: the links' own pairs for the
// per-connection options, the global pair for the global ones.
TEST_F(Apply, ChangedRatesReachTheBuckets)
{
  ASSERT_EQ(0, apply(running()));
  connection_bucket_init();
  connection_t *link = connection_new(CONN_TYPE_OR, AF_INET);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  link->s = fds[0];
  zub_take_socket_ownership(fds[0]);
  ASSERT_EQ(connection_add(link), 0);
  connection_or_update_token_buckets_helper(TO_OR_CONN(link), 1, get_options());
  EXPECT_EQ(TO_OR_CONN(link)->bucket.cfg.burst, int32_t(get_options()->BandwidthBurst));
  or_options_t *next = running();
  next->PerConnBWRate = 50000;
  next->PerConnBWBurst = 150000;
  next->BandwidthRate = 3000000;
  next->BandwidthBurst = 4000000;
  ASSERT_EQ(0, apply(next));
  EXPECT_EQ(TO_OR_CONN(link)->bucket.cfg.burst, 150000);
  EXPECT_EQ(token_bucket_rw_get_read(&TO_OR_CONN(link)->bucket), 150000);
  EXPECT_EQ(global_bucket.cfg.burst, 4000000);
  connection_free_all();
  close(fds[1]);
}

TEST_F(Apply, FailedFirstStepRestoresTheDescriptorLimit)
{
  or_options_t *first = running();
  first->ConnLimit = 500;
  config_line_append(&first->SocksPort_lines, "SocksPort", "127.0.0.1:19050");
  ASSERT_EQ(0, apply(first));
  calls.clear();
  fail_listeners = 1;
  or_options_t *next = running();
  next->ConnLimit = 2000;
  config_line_append(&next->SocksPort_lines, "SocksPort", "127.0.0.1:19051");
  std::string msg;
  EXPECT_EQ(-1, apply(next, &msg));
  EXPECT_EQ("Failed to bind one of the listener ports.", msg);
  EXPECT_EQ(first, get_options());
  EXPECT_EQ((std::vector<std::string>{"set_max_file_descriptors 2000", "retry_all_listeners 0",
                                      "set_max_file_descriptors 500"}),
            calls);
  // The refused port is not left queued for a later reopen.
  std::vector<int> ports;
  SMARTLIST_FOREACH(get_configured_ports(), const port_cfg_t *, p, ports.push_back(p->port));
  EXPECT_EQ(std::vector<int>{19050}, ports);
  or_options_free_(next);
}

// A listener on a real loopback socket, registered with the event base.
connection_t *opened_listener = nullptr;

int open_one_listener(smartlist_t *new_conns, int)
{
  calls.push_back("retry_all_listeners");
  int fd = zub_open_socket(AF_INET, SOCK_STREAM, 0);  // counted like the daemon's own
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 ||
      listen(fd, 4) < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
    return -1;
  connection_t *conn = connection_new(CONN_TYPE_AP_LISTENER, AF_INET);
  conn->s = fd;
  conn->address = zub_strdup("127.0.0.1");
  conn->port = ntohs(sin.sin_port);
  connection_add(conn);
  smartlist_add(new_conns, conn);
  opened_listener = conn;
  return 0;
}

TEST_F(Apply, LaterFailureClosesTheListenersTheStepOpened)
{
  ASSERT_EQ(0, apply(running()));
  const or_options_t *before = get_options();
  options_apply_hooks()->retry_all_listeners = open_one_listener;
  or_options_t *next = running();
  next->User = zub_strdup("zub-test-no-such-user");
  LogCapture logs;
  std::string msg;
  EXPECT_EQ(-1, apply(next, &msg));
  EXPECT_EQ("Problem with User value. See logs for details.", msg);
  EXPECT_EQ(before, get_options());
  ASSERT_NE(nullptr, opened_listener);
  EXPECT_TRUE(logs.contains("Closing partially-constructed Socks listener on 127.0.0.1:" +
                            std::to_string(opened_listener->port)));
  EXPECT_EQ(-1, opened_listener->s) << "closed at once";
  EXPECT_NE(0, opened_listener->marked_for_close);
  close_closeable_connections();
  opened_listener = nullptr;
  or_options_free_(next);
}

TEST_F(Apply, FailedSecondStepEndsTheDaemon)
{
  ASSERT_EQ(0, apply(running()));
  const or_options_t *before = get_options();
  calls.clear();
  fail_pidfile = 1;
  or_options_t *next = running();
  next->PidFile = zub_strdup("/nonexistent/dir/pid");
  LogCapture logs;
  EXPECT_EQ(-1, apply(next));
  EXPECT_TRUE(logs.contains("Unable to write PIDFile \"/nonexistent/dir/pid\""));
  EXPECT_TRUE(logs.contains("Acting on config options left us in a broken state. Dying."));
  EXPECT_EQ("shutdown_event_loop_and_exit 1", calls.back());
  EXPECT_EQ(before, get_options());
  or_options_free_(next);

  // Services validated but not added end it the same way.
  calls.clear();
  fail_pidfile = 0;
  fail_hs_config = 1;
  logs.clear();
  next = running();
  EXPECT_EQ(-1, apply(next));
  EXPECT_TRUE(logs.contains("Previously validated hidden services line could not be added!"));
  EXPECT_EQ("shutdown_event_loop_and_exit 1", calls.back());
  or_options_free_(next);

  // So do keys that cannot be loaded or made.
  calls.clear();
  fail_hs_config = 0;
  fail_hs_keys = 1;
  logs.clear();
  next = running();
  EXPECT_EQ(-1, apply(next));
  EXPECT_TRUE(logs.contains("Error loading rendezvous service keys"));
  EXPECT_EQ("shutdown_event_loop_and_exit 1", calls.back());
  or_options_free_(next);
}

}  // namespace

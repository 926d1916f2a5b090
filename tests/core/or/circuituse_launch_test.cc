// Launching circuits: reuse of clean open circuits by purpose and exit,
// the failure period, launches without directory information, predictive
// building, and the outcomes of circuits that open or fail, by purpose.
#include "core/or/circuituse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuit_world.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuituse_internal.h"
#include "core/or/extend_info.h"
#include "core/or/relay_internal.h"
#include "feature/control/control_events_internal.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/stats/predict_ports.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

// What the layers above were told.
struct Told {
  int have_dir = 1;
  int path = CONSENSUS_PATH_EXIT;
  int num_services = 0;
  int orport_reachable = 1;
  std::vector<std::string> calls;
  std::vector<std::string> events;
  std::vector<origin_circuit_t *> first_hops;
  std::vector<std::string> discarded_exits;  // identities
  std::vector<uint8_t> relay_commands;
  int bandwidth_test_circs = 0;
  std::vector<origin_circuit_t *> pathbias_closes;
};
Told told;

// Circuits hold a guard state only as an opaque pointer here.
alignas(8) char dummy_guard_state[64];

class LaunchTest : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    told = Told();
    circuit_launch_hooks_t *l = circuit_launch_hooks();
    l->router_have_minimum_dir_info = [] { return told.have_dir; };
    l->router_have_consensus_path = [] { return told.path; };
    l->num_onion_services = [] { return told.num_services; };
    l->hs_stats_note_service_rendezvous_launch = [] { told.calls.push_back("rend launch"); };
    l->hs_client_circuit_has_opened = [](origin_circuit_t *) {
      told.calls.push_back("client opened");
    };
    l->hs_service_circuit_has_opened = [](origin_circuit_t *) {
      told.calls.push_back("service opened");
    };
    l->hs_circ_retry_service_rendezvous_point = [](origin_circuit_t *) {
      told.calls.push_back("retry rend");
    };
    l->entry_guard_failed = [](circuit_guard_state_t **) { told.calls.push_back("guard failed"); };
    l->connection_ap_fail_onehop = [](const char *, cpath_build_state_t *) {
      told.calls.push_back("fail onehop");
    };
    l->circuit_discard_optional_exit_enclaves = [](extend_info_t *ei) {
      told.discarded_exits.emplace_back(reinterpret_cast<const char *>(ei->identity_digest),
                                        DIGEST_LEN);
    };
    l->check_whether_orport_reachable = [](const or_options_t *) {
      return told.orport_reachable;
    };
    l->router_perform_bandwidth_test = [](int n, time_t) { told.bandwidth_test_circs = n; };
    l->router_do_reachability_checks = [](int test_or, int test_dir) {
      told.calls.push_back("reachability " + std::to_string(test_or) + std::to_string(test_dir));
    };
    circuitbuild_path_hooks()->circuit_handle_first_hop = [](origin_circuit_t *circ) {
      told.first_hops.push_back(circ);
      return 0;
    };
    circuitlist_hooks()->entry_guard_could_succeed = [](const circuit_guard_state_t *) {
      return 1;
    };
    circuitlist_hooks()->entry_guard_cancel = [](circuit_guard_state_t **gs) { *gs = nullptr; };
    circuitlist_hooks()->pathbias_check_close = [](origin_circuit_t *circ, int) {
      told.pathbias_closes.push_back(circ);
      return 0;
    };
    watch_control_events([](const char *text) { told.events.push_back(text); });
    relay_hooks()->send_recorder = [](streamid_t, circuit_t *, uint8_t command, const char *,
                                       size_t, crypt_path_t *) {
      told.relay_commands.push_back(command);
    };
    saved_options_ = *get_options();
    get_options_mutable()->UseEntryGuards = 0;
    circuit_reset_failure_count(0);
    reset_bandwidth_test();
    predicted_ports_free_all();
    update_approx_time(time(nullptr));
    // The invalid-path notice is due, as in a fresh process.
    circuit_path_failure_limit = RATELIM_INIT(3600);
  }
  void TearDown() override
  {
    unwatch_control_events();
    CircuitsOnChannels::TearDown();
    predicted_ports_free_all();
    *get_options_mutable() = saved_options_;
  }

  static const uint8_t *id(uint8_t fill)
  {
    static uint8_t ids[256][DIGEST_LEN];
    memset(ids[fill], fill, DIGEST_LEN);
    return ids[fill];
  }
  // A clean open general circuit of three open hops (relays 1, 2, 3) that a
  // launch may take over.
  origin_circuit_t *candidate(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
  {
    origin_circuit_t *c = origin();
    c->base_.purpose = purpose;
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->desired_path_len = 3;
    for (uint8_t h = 1; h <= 3; ++h)
      CircuitWorld::add_hop(c, CPATH_STATE_OPEN, id(h));
    circuit_set_state(&c->base_, CIRCUIT_STATE_OPEN);
    return c;
  }
  // A relay the circuit can be extended to, with an ntor key.
  extend_info_t *exit_info(uint8_t fill)
  {
    extend_info_t *ei = zub_new_zero<extend_info_t>();
    memcpy(ei->identity_digest, id(fill), DIGEST_LEN);
    curve25519_keypair_t ntor;
    EXPECT_EQ(curve25519_keypair_generate(&ntor, 0), 0);
    ei->curve25519_onion_key = ntor.pubkey;
    zub_addr_from_ipv4n(&ei->addr, htonl(0x7f000001));
    ei->port = 9001;
    infos_.push_back(ei);
    return ei;
  }
  static int origin_count() { return smartlist_len(circuit_get_global_origin_circuit_list()); }
  static bool told_call(const std::string &what)
  {
    for (const auto &c : told.calls)
      if (c == what)
        return true;
    return false;
  }
  // Whether an event began with `start` and went on to hold `part`.
  static bool told_event(const std::string &start, const std::string &part = "")
  {
    for (const auto &e : told.events)
      if (e.rfind(start, 0) == 0 && e.find(part) != std::string::npos)
        return true;
    return false;
  }
  // Closes the circuit through the close pass, as a failed build does.
  static void fail(origin_circuit_t *c, int reason = END_CIRC_REASON_TIMEOUT)
  {
    circuit_mark_for_close(&c->base_, reason);
    circuit_close_all_marked();
  }

  std::vector<extend_info_t *> infos_;
  or_options_t saved_options_;
  HookRestore<circuit_launch_hooks_t> launch_hooks_{circuit_launch_hooks()};
  HookRestore<circuitbuild_path_hooks_t> path_hooks_{circuitbuild_path_hooks()};
  HookRestore<circuitlist_hooks_t> list_hooks_{circuitlist_hooks()};
  HookRestore<control_events_hooks_t> event_hooks_{control_events_hooks()};
  HookRestore<relay_hooks_t> relay_hooks_{relay_hooks()};

 public:
  ~LaunchTest() override
  {
    for (extend_info_t *ei : infos_)
      extend_info_free(ei);
  }
};

}  // namespace

// Without directory information, or without the kind of path asked for,
// nothing is launched; a one-hop tunnel needs neither.
TEST_F(LaunchTest, DirectoryInformationGatesEveryLaunchButOneHopTunnels)
{
  struct Case {
    int have_dir;
    int path;
    int flags;
    bool built;  // a circuit was made (it may still fail to find a path)
    const char *log;
  };
  const Case cases[] = {
      {0, CONSENSUS_PATH_EXIT, 0, false,
       "Haven't fetched enough directory info yet; canceling circuit launch."},
      {1, CONSENSUS_PATH_INTERNAL, 0, false,
       "Haven't received a consensus with exits yet; canceling circuit launch."},
      {1, CONSENSUS_PATH_UNKNOWN, CIRCLAUNCH_IS_INTERNAL, false,
       "Haven't received a consensus with exits yet; canceling circuit launch."},
      {1, CONSENSUS_PATH_INTERNAL, CIRCLAUNCH_IS_INTERNAL, true, nullptr},
      {1, CONSENSUS_PATH_EXIT, 0, true, nullptr},
      {0, CONSENSUS_PATH_UNKNOWN, CIRCLAUNCH_ONEHOP_TUNNEL, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.have_dir << " " << c.path << " " << c.flags);
    told.have_dir = c.have_dir;
    told.path = c.path;
    const int before = origin_count();
    LogCapture logs;
    circuit_launch_by_extend_info(CIRCUIT_PURPOSE_C_GENERAL, exit_info(9), c.flags);
    EXPECT_EQ(origin_count() > before, c.built);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
  // The one-hop tunnel went to its first hop.
  ASSERT_EQ(told.first_hops.size(), 1u);
  EXPECT_EQ(told.first_hops[0]->build_state->desired_path_len, 1);
}

// More than 5 failures in a period that follows a period of more than 5:
// nothing new is built, silently, but clean circuits are still reused. A
// completed circuit starts the count again without the period flag.
TEST_F(LaunchTest, FailurePeriod)
{
  struct Case {
    int last_period, this_period;
    bool builds;
  };
  const Case cases[] = {{6, 5, true}, {6, 6, false}, {5, 6, true}, {0, 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.last_period << " then " << c.this_period);
    for (int i = 0; i < c.last_period; ++i)
      circuit_increment_failure_count();
    circuit_reset_failure_count(1);
    EXPECT_EQ(circuit_did_circs_fail_last_period(), c.last_period > 5);
    for (int i = 0; i < c.this_period; ++i)
      circuit_increment_failure_count();
    EXPECT_EQ(circuit_get_failure_count(), c.this_period);

    const int before = origin_count();
    LogCapture logs(LOG_INFO);
    origin_circuit_t *tunnel =
        circuit_launch_by_extend_info(CIRCUIT_PURPOSE_C_GENERAL, exit_info(9),
                                      CIRCLAUNCH_ONEHOP_TUNNEL);
    EXPECT_EQ(tunnel != nullptr, c.builds);
    EXPECT_EQ(origin_count() > before, c.builds);
    if (!c.builds) {
      EXPECT_TRUE(logs.messages().empty());
    }

    origin_circuit_t *clean = candidate();
    EXPECT_EQ(circuit_launch(CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0), clean);
    circuit_mark_for_close(&clean->base_, END_CIRC_REASON_FINISHED);
    circuit_reset_failure_count(0);
    EXPECT_FALSE(circuit_did_circs_fail_last_period());
    EXPECT_EQ(circuit_get_failure_count(), 0);
  }
}

// Which launches take over a clean open circuit, and what becomes of it.
TEST_F(LaunchTest, ReuseByPurposeAndExtendInfo)
{
  struct Case {
    uint8_t purpose;
    int exit;  // 0: no fixed exit; else the relay (1-3 are in the candidate)
    bool reused;
    bool extended;
    bool path_bias_counted;
  };
  const Case cases[] = {
      // A general circuit without a fixed exit is built fresh.
      {CIRCUIT_PURPOSE_C_GENERAL, 0, false, false, false},
      {CIRCUIT_PURPOSE_C_GENERAL, 9, true, true, false},
      // Never through a relay the candidate already has.
      {CIRCUIT_PURPOSE_C_GENERAL, 2, false, false, false},
      {CIRCUIT_PURPOSE_C_HSDIR_GET, 9, true, true, false},
      {CIRCUIT_PURPOSE_S_HSDIR_POST, 9, true, true, false},
      {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 9, true, true, false},
      {CIRCUIT_PURPOSE_C_INTRODUCING, 9, true, true, true},
      {CIRCUIT_PURPOSE_S_CONNECT_REND, 9, true, true, true},
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0, true, false, false},
      {CIRCUIT_PURPOSE_TESTING, 9, false, false, false},
      {CIRCUIT_PURPOSE_HS_VANGUARDS, 0, false, false, false},
      // No reuse serves it: the candidate is left as it was.
      {CIRCUIT_PURPOSE_CONTROLLER, 0, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.purpose) << " to " << c.exit);
    told.calls.clear();
    told.events.clear();
    told.relay_commands.clear();
    told.pathbias_closes.clear();
    origin_circuit_t *clean = candidate();
    clean->path_state = PATH_STATE_BUILD_SUCCEEDED;
    clean->base_.timestamp_began.tv_sec = 1000;
    const uint32_t clean_id = clean->global_identifier;
    origin_circuit_t *got =
        circuit_launch_by_extend_info(c.purpose, c.exit ? exit_info(uint8_t(c.exit)) : nullptr, 0);
    EXPECT_EQ(got == clean, c.reused);
    if (c.reused) {
      EXPECT_EQ(clean->base_.purpose, c.purpose);
      EXPECT_NE(clean->base_.timestamp_began.tv_sec, 1000);
      EXPECT_TRUE(told_event("650 CIRC_MINOR " + std::to_string(clean_id) + " CANNIBALIZED ",
                             " OLD_PURPOSE=GENERAL OLD_TIME_CREATED=1970-01-01T00:16:40."))
          << testing::PrintToString(told.events);
      EXPECT_EQ(told_event("650 CIRC_MINOR " + std::to_string(clean_id) + " PURPOSE_CHANGED"),
                c.purpose != CIRCUIT_PURPOSE_C_GENERAL);
    } else {
      EXPECT_EQ(clean->base_.purpose, CIRCUIT_PURPOSE_C_GENERAL);
      EXPECT_FALSE(told_event("650 CIRC_MINOR"));
    }
    EXPECT_EQ(circuit_get_cpath_len(clean), c.extended ? 4 : 3);
    EXPECT_EQ(!told.relay_commands.empty() && told.relay_commands[0] == RELAY_COMMAND_EXTEND2,
              c.extended);
    EXPECT_EQ(std::count(told.pathbias_closes.begin(), told.pathbias_closes.end(), clean),
              c.path_bias_counted ? 1 : 0);
    EXPECT_EQ(told_call("rend launch"), c.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
    circuit_mark_for_close(&clean->base_, END_CIRC_REASON_FINISHED);
  }
}

// A reused circuit that cannot reach its new last hop is closed by the
// extension, and the launch gives nothing.
TEST_F(LaunchTest, ReuseThatCannotExtendGivesNothing)
{
  origin_circuit_t *clean = candidate();
  extend_info_t *unreachable = exit_info(9);
  zub_addr_parse(&unreachable->addr, "::1");
  EXPECT_EQ(circuit_launch_by_extend_info(CIRCUIT_PURPOSE_C_HSDIR_GET, unreachable, 0), nullptr);
  EXPECT_EQ(clean->base_.purpose, CIRCUIT_PURPOSE_C_HSDIR_GET);
  EXPECT_TRUE(clean->base_.marked_for_close);
}

TEST_F(LaunchTest, OpenedCircuitsByPurpose)
{
  struct Case {
    uint8_t purpose;
    const char *call;  // null: none
  };
  const Case cases[] = {
      {CIRCUIT_PURPOSE_C_GENERAL, nullptr},
      {CIRCUIT_PURPOSE_C_INTRODUCING, "client opened"},
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, "client opened"},
      {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, "service opened"},
      {CIRCUIT_PURPOSE_S_CONNECT_REND, "service opened"},
      {CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, nullptr},
      {CIRCUIT_PURPOSE_CONTROLLER, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.purpose));
    told.calls.clear();
    told.events.clear();
    origin_circuit_t *o = candidate(c.purpose);
    circuit_has_opened(o);
    EXPECT_TRUE(o->has_opened);
    EXPECT_TRUE(told_event("650 CIRC " + std::to_string(o->global_identifier) + " BUILT"));
    if (c.call) {
      EXPECT_EQ(told.calls, std::vector<std::string>{c.call});
    }
    else
      EXPECT_TRUE(told.calls.empty());
    EXPECT_FALSE(o->base_.marked_for_close);
  }
}

// An open general circuit stamped for a stream that went elsewhere is free
// for any stream once it opens; a used one keeps its stamp.
TEST_F(LaunchTest, OpenedCircuitDropsAnUnusedIsolation)
{
  for (int used : {0, 1}) {
    SCOPED_TRACE(used);
    origin_circuit_t *o = candidate();
    o->isolation_values_set = 1;
    o->isolation_any_streams_attached = unsigned(used);
    o->dest_port = 443;
    circuit_has_opened(o);
    EXPECT_EQ(o->isolation_values_set, unsigned(used));
  }
}

// The relay's testing circuits: the bandwidth test runs once over four open
// ones; before that more reachability checks are launched; afterwards, or
// while the ORPort is not known reachable, a testing circuit closes.
TEST_F(LaunchTest, TestingCircuitsOpening)
{
  struct Case {
    bool performed;
    int reachable;
    int open_testing;  // including the one opening
    bool closed;
    int bandwidth_circs;
    bool more_checks;
  };
  const Case cases[] = {
      {true, 1, 4, true, 0, false},
      {false, 0, 4, true, 0, false},
      {false, 1, 3, false, 0, true},
      {false, 1, 4, false, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.performed << c.reachable << c.open_testing);
    told = Told();
    told.orport_reachable = c.reachable;
    reset_bandwidth_test();
    if (c.performed)
      note_bandwidth_test_performed();
    std::vector<origin_circuit_t *> circs;
    for (int i = 0; i < c.open_testing; ++i)
      circs.push_back(candidate(CIRCUIT_PURPOSE_TESTING));
    circuit_has_opened(circs.back());
    EXPECT_EQ(bool(circs.back()->base_.marked_for_close), c.closed);
    if (c.closed) {
      EXPECT_EQ(circs.back()->base_.marked_for_close_orig_reason, END_CIRC_AT_ORIGIN);
    }
    EXPECT_EQ(told.bandwidth_test_circs, c.bandwidth_circs);
    EXPECT_EQ(told_call("reachability 10"), c.more_checks);
    EXPECT_EQ(have_performed_bandwidth_test(), c.performed || c.bandwidth_circs > 0);
    for (origin_circuit_t *o : circs) {
      if (!o->base_.marked_for_close)
        circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    }
    circuit_close_all_marked();
  }
}

// A circuit that closes before it opened: a path that was never complete
// blames nobody; a silent first hop is blamed once (guard, one-hop
// streams, the channel); failures count by purpose.
TEST_F(LaunchTest, FailedBuildsBlameAndCount)
{
  const uint8_t O = CPATH_STATE_OPEN, A = CPATH_STATE_AWAITING_KEYS, C = CPATH_STATE_CLOSED;
  enum Chan { NO_CHAN, GOOD_CHAN, BAD_CHAN };
  struct Case {
    uint8_t purpose;
    std::vector<uint8_t> hops;  // the ring; desired length 3
    Chan chan;
    bool destroyed;
    bool circ_open;
    std::vector<std::string> calls;
    int failures;
    bool discarded_exit;
    const char *log;
  };
  const Case cases[] = {
      // A ring shorter than desired: no full path was chosen.
      {CIRCUIT_PURPOSE_C_GENERAL, {C}, GOOD_CHAN, false, false, {}, 0, false,
       "died due to an invalid selected path, purpose General-purpose client"},
      {CIRCUIT_PURPOSE_S_CONNECT_REND, {O, O}, NO_CHAN, false, false, {"retry rend"}, 0, false,
       nullptr},
      // The first hop never answered.
      {CIRCUIT_PURPOSE_C_GENERAL, {A, C, C}, GOOD_CHAN, false, false,
       {"guard failed", "fail onehop"}, 1, false,
       "failed to get a response from the first hop"},
      {CIRCUIT_PURPOSE_C_GENERAL, {C, C, C}, NO_CHAN, false, false,
       {"guard failed", "fail onehop"}, 1, false, "died before the first hop with no connection"},
      // Blamed already when the channel went bad.
      {CIRCUIT_PURPOSE_C_GENERAL, {A, C, C}, BAD_CHAN, false, false, {}, 1, false,
       "failed to get a response from the first hop"},
      // The first hop said DESTROY: it answered.
      {CIRCUIT_PURPOSE_C_GENERAL, {A, C, C}, GOOD_CHAN, true, false, {}, 1, false, nullptr},
      // At the last hop: streams waiting for that exit look elsewhere.
      {CIRCUIT_PURPOSE_C_GENERAL, {O, O, A}, GOOD_CHAN, false, false, {}, 1, true, nullptr},
      {CIRCUIT_PURPOSE_C_HSDIR_GET, {O, A, C}, GOOD_CHAN, false, false, {}, 1, false, nullptr},
      {CIRCUIT_PURPOSE_S_HSDIR_POST, {O, O, A}, GOOD_CHAN, false, false, {}, 1, true, nullptr},
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, {O, A, C}, GOOD_CHAN, false, false, {}, 1, false,
       nullptr},
      {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, {O, A, C}, GOOD_CHAN, false, false, {}, 1, false,
       nullptr},
      {CIRCUIT_PURPOSE_C_INTRODUCING, {O, A, C}, GOOD_CHAN, false, false, {}, 0, false, nullptr},
      {CIRCUIT_PURPOSE_S_CONNECT_REND, {O, O, A}, GOOD_CHAN, false, false, {"retry rend"}, 0,
       false, "Couldn't connect to the client's chosen rend point \"exit\" (last hop failed)."},
      {CIRCUIT_PURPOSE_TESTING, {O, A, C}, GOOD_CHAN, false, false, {}, 0, false,
       "Our testing circuit (to see if your ORPort is reachable) has failed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.purpose) << " hops " << c.hops.size() << " chan "
                                    << c.chan << " destroyed " << c.destroyed);
    told = Told();
    circuit_reset_failure_count(0);
    origin_circuit_t *o = origin();
    o->base_.purpose = c.purpose;
    o->build_state = zub_new_zero<cpath_build_state_t>();
    o->build_state->desired_path_len = 3;
    zub_addr_t loopback;
    zub_addr_parse(&loopback, "127.0.0.7");
    o->build_state->chosen_exit = extend_info_new("exit", reinterpret_cast<const char *>(id(7)),
                                                  nullptr, nullptr, nullptr, &loopback, 9001);
    for (size_t i = 0; i < c.hops.size(); ++i)
      CircuitWorld::add_hop(o, c.hops[i], id(uint8_t(i + 1)));
    o->guard_state = reinterpret_cast<circuit_guard_state_t *>(dummy_guard_state);
    channel_t *ch = nullptr;
    if (c.chan != NO_CHAN) {
      ch = chan();
      ch->is_bad_for_new_circs = c.chan == BAD_CHAN;
      circuit_set_n_circid_chan(&o->base_, 7, ch);
    }
    circuit_set_state(&o->base_, CIRCUIT_STATE_BUILDING);
    o->base_.received_destroy = c.destroyed;
    const std::string last_hop(reinterpret_cast<const char *>(o->cpath->prev->extend_info->identity_digest),
                               DIGEST_LEN);
    LogCapture logs;
    fail(o);
    EXPECT_EQ(told.calls, c.calls);
    EXPECT_EQ(circuit_get_failure_count(), c.failures);
    EXPECT_EQ(told.discarded_exits.size(), c.discarded_exit ? 1u : 0u);
    if (c.discarded_exit && !told.discarded_exits.empty()) {
      EXPECT_EQ(told.discarded_exits[0], last_hop);
    }
    if (ch && !c.destroyed && c.hops[0] != O && c.hops.size() == 3) {
      EXPECT_TRUE(ch->is_bad_for_new_circs);
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

// A service's introduction circuit counts as a failure only when it failed
// to open; open ones close for their own reasons.
TEST_F(LaunchTest, ServiceIntroductionCountsOnlyWhenNotOpen)
{
  origin_circuit_t *o = candidate(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  circuit_build_failed(o);
  EXPECT_EQ(circuit_get_failure_count(), 0);
}

TEST_F(LaunchTest, PurposeChanges)
{
  origin_circuit_t *o = candidate();
  LogCapture logs;
  circuit_change_purpose(&o->base_, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_TRUE(told.events.empty());
  circuit_change_purpose(&o->base_, CIRCUIT_PURPOSE_C_HSDIR_GET);
  EXPECT_EQ(o->base_.purpose, CIRCUIT_PURPOSE_C_HSDIR_GET);
  ASSERT_EQ(told.events.size(), 1u);
  EXPECT_TRUE(told_event("650 CIRC_MINOR " + std::to_string(o->global_identifier) +
                             " PURPOSE_CHANGED ",
                         " OLD_PURPOSE=GENERAL\r\n"));
  EXPECT_TRUE(logs.contains("changing purpose of origin circ " +
                            std::to_string(o->global_identifier) +
                            " from \"General-purpose client\" (5) to"));
  or_circuit_t *r = relay();
  circuit_change_purpose(&r->base_, CIRCUIT_PURPOSE_REND_POINT_PENDING);
  EXPECT_EQ(r->base_.purpose, CIRCUIT_PURPOSE_REND_POINT_PENDING);
  EXPECT_EQ(told.events.size(), 1u);
}

// Predictive building: at 14 clean circuits nothing more; below that an
// unhandled predicted port gets an exit circuit (stable relays for a
// long-lived port), once internal needs and build-time learning are met.
TEST_F(LaunchTest, PredictiveBuildingServesPredictedPorts)
{
  get_options_mutable()->DisablePredictedCircuits = 0;
  get_options_mutable()->LearnCircuitBuildTimeout = 0;
  predict_ports_hooks()->circuits_available_timeout = [] { return 3600; };
  struct Case {
    int clean;
    uint16_t port;
    bool launched;
    int flags;
  };
  const Case cases[] = {
      {14, 80, false, 0},
      {13, 80, true, CIRCLAUNCH_NEED_CAPACITY},
      {13, 22, true, CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_NEED_UPTIME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.clean << " clean, port " << c.port);
    predicted_ports_free_all();
    const time_t now = time(nullptr);
    rep_hist_note_used_port(now, c.port);
    // Internal circuits are met, so only the port can ask for a launch.
    rep_hist_note_used_internal(now - 7200, 0, 1);
    std::vector<origin_circuit_t *> clean;
    for (int i = 0; i < c.clean; ++i) {
      clean.push_back(candidate());
      clean.back()->build_state->is_internal = 1;
      clean.back()->build_state->need_uptime = 1;
    }
    const int before = origin_count();
    LogCapture logs;
    circuit_build_needed_circs(now);
    EXPECT_EQ(origin_count() > before, c.launched);
    if (c.launched) {
      EXPECT_TRUE(logs.contains("Have " + std::to_string(c.clean) + " clean circs (" +
                                std::to_string(c.clean) + " internal), need another exit circ."));
      auto *made = static_cast<origin_circuit_t *>(
          smartlist_get(circuit_get_global_origin_circuit_list(), origin_count() - 1));
      EXPECT_EQ(made->base_.purpose, CIRCUIT_PURPOSE_C_GENERAL);
      EXPECT_EQ(made->build_state->need_capacity, (c.flags & CIRCLAUNCH_NEED_CAPACITY) != 0);
      EXPECT_EQ(made->build_state->need_uptime, (c.flags & CIRCLAUNCH_NEED_UPTIME) != 0);
    }
    for (origin_circuit_t *o : clean)
      circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

// Delivered and overhead bytes of a relay body add up to a cell's body and
// stop at the counter's maximum.
TEST_F(LaunchTest, DeliveredByteCountersSaturate)
{
  origin_circuit_t *o = origin();
  circuit_sent_valid_data(o, 100);
  circuit_read_valid_data(o, RELAY_PAYLOAD_SIZE);
  EXPECT_EQ(o->n_delivered_written_circ_bw, 100u);
  EXPECT_EQ(o->n_overhead_written_circ_bw, uint32_t(RELAY_PAYLOAD_SIZE - 100));
  EXPECT_EQ(o->n_delivered_read_circ_bw, uint32_t(RELAY_PAYLOAD_SIZE));
  EXPECT_EQ(o->n_overhead_read_circ_bw, 0u);
  o->n_delivered_written_circ_bw = UINT32_MAX - 10;
  o->n_overhead_written_circ_bw = UINT32_MAX;
  circuit_sent_valid_data(o, 100);
  EXPECT_EQ(o->n_delivered_written_circ_bw, UINT32_MAX);
  EXPECT_EQ(o->n_overhead_written_circ_bw, UINT32_MAX);
  circuit_sent_valid_data(nullptr, 100);
}

// Circuit expiry on an injected clock: build deadlines by purpose, state
// and age with their edges, the relaxed timeout, measurement circuits, the
// onion-service spare, idle and dirty client circuits, idle relay-side
// circuits of clients, the guard wait, and the one-hop diagnostic.
#include "core/or/circuituse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuit_world.h"
#include "core/or/circuitstats.h"
#include "core/or/circuitstats_internal.h"
#include "core/or/circuituse_internal.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "feature/control/control_events_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

// The injected clock: a second boundary, so ages in whole milliseconds
// land exactly.
struct timeval fake_now = {1700000000, 0};
int pathbias_timeouts = 0;
int rendezvous_retries = 0;
int guard_expired = 0;
alignas(8) char dummy_guard_state[64];

constexpr double T = 10000;  // build timeout, ms
constexpr double L = 60000;  // close time, ms

class ExpiryTest : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    circuit_expiry_hooks_t *x = circuit_expiry_hooks();
    x->gettimeofday = [](struct timeval *tv) { *tv = fake_now; };
    x->pathbias_count_timeout = [](origin_circuit_t *) { ++pathbias_timeouts; };
    x->hs_circ_retry_service_rendezvous_point = [](origin_circuit_t *) { ++rendezvous_retries; };
    x->entry_guard_state_should_expire = [](circuit_guard_state_t *) { return guard_expired; };
    circuitlist_hooks()->entry_guard_cancel = [](circuit_guard_state_t **gs) { *gs = nullptr; };
    circuitlist_hooks()->pathbias_check_close = [](origin_circuit_t *, int) { return 0; };
    pathbias_timeouts = rendezvous_retries = guard_expired = 0;
    saved_options_ = *get_options();
    get_options_mutable()->CircuitStreamTimeout = 0;
    get_options_mutable()->SocksTimeout = 120;
    get_options_mutable()->MaxCircuitDirtiness = 600;
    get_options_mutable()->LearnCircuitBuildTimeout = 1;
    saved_cbt_ = std::make_unique<circuit_build_times_t>(*get_circuit_build_times());
    circuit_build_times_t *cbt = get_circuit_build_times_mutable();
    // No build times and no network activity seen yet, as in a fresh
    // process, whatever earlier cases recorded.
    circuit_build_times_reset(cbt);
    cbt->liveness.network_last_live = 0;
    cbt->liveness.nonlive_timeouts = 0;
    cbt->timeout_ms = T;
    cbt->close_ms = L;
    update_approx_time(fake_now.tv_sec);
    // No period begun and no failure counted yet, whatever clock earlier
    // cases ran the periodic pass at.
    time_to_expire_and_reset = 0;
    circuit_reset_failure_count(0);
  }
  void TearDown() override
  {
    for (origin_circuit_t *o : with_streams_)
      o->p_streams = nullptr;
    for (connection_t *c : streams_)
      connection_free_minimal(c);
    CircuitsOnChannels::TearDown();
    *get_circuit_build_times_mutable() = *saved_cbt_;
    *get_options_mutable() = saved_options_;
  }

  // An origin circuit that began `age_ms` before the injected now, with a
  // ring of three hops (the first `first_hop`), `desired` hops wanted.
  origin_circuit_t *aged(uint8_t purpose, uint8_t state, double age_ms,
                         uint8_t first_hop = CPATH_STATE_OPEN, int desired = 3)
  {
    origin_circuit_t *o = origin();
    o->base_.purpose = purpose;
    o->build_state = zub_new_zero<cpath_build_state_t>();
    o->build_state->desired_path_len = desired;
    CircuitWorld::add_hop(o, first_hop);
    CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
    CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
    circuit_set_state(&o->base_, state);
    set_age(o, age_ms);
    return o;
  }
  static void set_age(origin_circuit_t *o, double age_ms)
  {
    const int64_t usec = int64_t(fake_now.tv_sec) * 1000000 + fake_now.tv_usec -
                         int64_t(age_ms) * 1000;
    o->base_.timestamp_began.tv_sec = time_t(usec / 1000000);
    o->base_.timestamp_began.tv_usec = suseconds_t(usec % 1000000);
    o->base_.timestamp_created = o->base_.timestamp_began;
  }
  // An open three-hop circuit that has opened: circuits work.
  void some_circuit_works()
  {
    origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN, 0);
    o->has_opened = 1;
    o->base_.timestamp_dirty = fake_now.tv_sec;
  }
  entry_connection_t *stream_on(origin_circuit_t *o)
  {
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(entry);
    ENTRY_TO_CONN(entry)->state = AP_CONN_STATE_OPEN;
    edge->next_stream = o->p_streams;
    o->p_streams = edge;
    with_streams_.push_back(o);
    streams_.push_back(ENTRY_TO_CONN(entry));
    return entry;
  }
  static int reason(const origin_circuit_t *o)
  {
    return o->base_.marked_for_close ? o->base_.marked_for_close_orig_reason : 0;
  }

  or_options_t saved_options_;
  std::unique_ptr<circuit_build_times_t> saved_cbt_;
  std::vector<origin_circuit_t *> with_streams_;
  std::vector<connection_t *> streams_;
  HookRestore<circuit_expiry_hooks_t> expiry_hooks_{circuit_expiry_hooks()};
  HookRestore<circuitlist_hooks_t> list_hooks_{circuitlist_hooks()};
  HookRestore<control_events_hooks_t> event_hooks_{control_events_hooks()};
};

const int KEPT = 0;
const int TIMEOUT = END_CIRC_REASON_TIMEOUT;

}  // namespace

// Each kind of circuit against its cutoff, one millisecond inside and at
// the edge, while other circuits work.
TEST_F(ExpiryTest, BuildDeadlinesByKind)
{
  const uint8_t B = CIRCUIT_STATE_BUILDING, OPEN = CIRCUIT_STATE_OPEN;
  const uint8_t C = CPATH_STATE_CLOSED, A = CPATH_STATE_AWAITING_KEYS;
  struct Case {
    const char *what;
    uint8_t purpose, state;
    double edge_ms;  // the cutoff's duration
    int reason_at_edge;
    uint8_t first_hop = CPATH_STATE_OPEN;
    int desired = 3;
    bool onehop = false, has_opened = false;
  };
  const Case cases[] = {
      {"general", CIRCUIT_PURPOSE_C_GENERAL, B, T, TIMEOUT},
      {"awaiting first hop", CIRCUIT_PURPOSE_C_GENERAL, B, T, TIMEOUT, A},
      {"one-hop", CIRCUIT_PURPOSE_C_GENERAL, B, T, TIMEOUT, CPATH_STATE_OPEN, 1, true},
      {"four hops", CIRCUIT_PURPOSE_C_GENERAL, B, 17667, TIMEOUT, CPATH_STATE_OPEN, 4},
      {"reused", CIRCUIT_PURPOSE_C_GENERAL, B, L * 4 / 6 + 1000, TIMEOUT, CPATH_STATE_OPEN, 3,
       false, true},
      {"rendezvous", CIRCUIT_PURPOSE_C_ESTABLISH_REND, B, 16000, TIMEOUT},
      {"service intro", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, B, 16000, TIMEOUT},
      {"open service intro", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, OPEN, 16000, TIMEOUT},
      {"measurement", CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, B, L,
       END_CIRC_REASON_MEASUREMENT_EXPIRED},
      {"open path-bias probe", CIRCUIT_PURPOSE_PATH_BIAS_TESTING, OPEN, L, TIMEOUT},
      // Never here, however old.
      {"open introducing", CIRCUIT_PURPOSE_C_INTRODUCING, OPEN, 1e9, KEPT},
      {"open general", CIRCUIT_PURPOSE_C_GENERAL, OPEN, 1e9, KEPT},
      {"first hop not started", CIRCUIT_PURPOSE_C_GENERAL, B, 1e9, KEPT, C},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    some_circuit_works();
    origin_circuit_t *inside = aged(c.purpose, c.state, c.edge_ms - 1, c.first_hop, c.desired);
    origin_circuit_t *at = aged(c.purpose, c.state, c.edge_ms, c.first_hop, c.desired);
    for (origin_circuit_t *o : {inside, at}) {
      o->build_state->onehop_tunnel = c.onehop;
      o->has_opened = c.has_opened;
    }
    pathbias_timeouts = 0;
    circuit_expire_building();
    EXPECT_EQ(reason(inside), KEPT);
    EXPECT_EQ(reason(at), c.reason_at_edge);
    EXPECT_EQ(pathbias_timeouts, c.reason_at_edge ? 1 : 0);
    if (c.purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING) {
      EXPECT_EQ(at->path_state, PATH_STATE_USE_FAILED);
    }
    circuit_mark_all_unused_circs();
    circuit_close_all_marked();
  }
}

// Late onion-service circuits are flagged once (a service's rendezvous is
// tried again) and closed only at the much later onion-service deadline.
TEST_F(ExpiryTest, OnionServiceCircuitsAreSparedOnce)
{
  some_circuit_works();
  const double hs_old = 2 * L + 1000;  // larger than SocksTimeout here
  struct Case {
    uint8_t purpose;
    double edge_ms;
    int retries;
  };
  const Case cases[] = {
      {CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, 24333, 0},
      {CIRCUIT_PURPOSE_C_REND_READY_ACKED, T, 0},
      {CIRCUIT_PURPOSE_S_CONNECT_REND, T, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.purpose));
    rendezvous_retries = 0;
    origin_circuit_t *o = aged(c.purpose, CIRCUIT_STATE_BUILDING, c.edge_ms - 1);
    circuit_expire_building();
    EXPECT_FALSE(o->hs_circ_has_timed_out);
    set_age(o, c.edge_ms);
    circuit_expire_building();
    EXPECT_TRUE(o->hs_circ_has_timed_out);
    EXPECT_EQ(reason(o), KEPT);
    set_age(o, hs_old - 1);
    circuit_expire_building();
    EXPECT_EQ(reason(o), KEPT);
    EXPECT_EQ(rendezvous_retries, c.retries);
    set_age(o, hs_old);
    circuit_expire_building();
    EXPECT_EQ(reason(o), TIMEOUT);
  }
  // A long SocksTimeout moves the onion-service deadline out.
  get_options_mutable()->SocksTimeout = 200;
  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, CIRCUIT_STATE_BUILDING, 199999);
  o->hs_circ_has_timed_out = 1;
  circuit_expire_building();
  EXPECT_EQ(reason(o), KEPT);
  set_age(o, 200000);
  circuit_expire_building();
  EXPECT_EQ(reason(o), TIMEOUT);
}

// An open circuit waiting for its rendezvous: kept while it has a service
// to wait for, or was used after the cutoff; else closed.
TEST_F(ExpiryTest, OpenRendezvousWaits)
{
  some_circuit_works();
  struct Case {
    bool identity;
    bool pending_final_hop;
    double dirty_ago_ms;  // 0: clean
    int reason;
  };
  const Case cases[] = {
      {true, false, 0, KEPT},
      {false, false, 0, TIMEOUT},
      {false, false, T - 1000, KEPT},
      {false, false, T, TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.identity << " " << c.dirty_ago_ms);
    origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_STATE_OPEN, T);
    if (c.identity)
      o->hs_ident = reinterpret_cast<hs_ident_circuit_t *>(dummy_guard_state);
    if (c.dirty_ago_ms)
      o->base_.timestamp_dirty = fake_now.tv_sec - time_t(c.dirty_ago_ms / 1000);
    circuit_expire_building();
    EXPECT_EQ(reason(o), c.reason);
    o->hs_ident = nullptr;
  }
}

// While no circuit works, a building circuit past its timeout but not yet
// at the close time is kept and counted as one timeout, however often the
// pass runs; at the close time it goes after the notice.
TEST_F(ExpiryTest, RelaxedTimeoutWhileNothingWorks)
{
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  const uint32_t timeouts = cbt->num_circ_timeouts;
  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING, L - 1);
  {
    LogCapture logs;
    circuit_expire_building();
    circuit_expire_building();
    EXPECT_TRUE(logs.contains("No circuits are opened. Relaxing timeout for circuit " +
                              std::to_string(o->global_identifier) +
                              " (a General-purpose client 3-hop circuit in state doing "
                              "handshakes with channel state none)."));
  }
  EXPECT_EQ(reason(o), KEPT);
  EXPECT_TRUE(o->relaxed_timeout);
  EXPECT_EQ(cbt->num_circ_timeouts, timeouts + 1);

  set_age(o, L);
  LogCapture logs;
  circuit_expire_building();
  EXPECT_EQ(reason(o), TIMEOUT);
  EXPECT_TRUE(logs.contains("to 60000ms. However, it appears the circuit has timed out anyway."));
  EXPECT_EQ(cbt->num_circ_timeouts, timeouts + 1);
}

// With enough build times to learn from, a late circuit becomes a
// measurement circuit (FAILED to controllers) and lives on until the close
// time, when its close is counted; one far older means the clock jumped.
TEST_F(ExpiryTest, LateCircuitsBecomeMeasurementCircuits)
{
  some_circuit_works();
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  cbt->total_build_times = circuit_build_times_min_circs_to_observe();
  std::vector<std::string> events;
  static std::vector<std::string> *sink;
  sink = &events;
  ControlEventWatch watch([](const char *text) { sink->push_back(text); });

  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING, T);
  circuit_expire_building();
  EXPECT_EQ(o->base_.purpose, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  EXPECT_EQ(reason(o), KEPT);
  EXPECT_EQ(without_times(events.at(0)),
            "650 CIRC " + std::to_string(o->global_identifier) +
                " FAILED $0000000000000000000000000000000000000000 PURPOSE=GENERAL "
                "REASON=TIMEOUT\r\n");

  const uint32_t closed = cbt->num_circ_closed;
  set_age(o, L);
  circuit_expire_building();
  EXPECT_EQ(reason(o), END_CIRC_REASON_MEASUREMENT_EXPIRED);
  EXPECT_EQ(cbt->num_circ_closed, closed + 1);

  origin_circuit_t *jumped = aged(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, CIRCUIT_STATE_BUILDING,
                                  2 * L + 1000);
  LogCapture logs;
  circuit_expire_building();
  EXPECT_TRUE(logs.contains("Extremely large value for circuit build timeout: 121s. Assuming "
                            "clock jump. Purpose 14 (Measuring circuit timeout)"));
  EXPECT_EQ(cbt->num_circ_closed, closed + 1);
  EXPECT_EQ(reason(jumped), END_CIRC_REASON_MEASUREMENT_EXPIRED);
}

// A building circuit with streams on it is a bug: reported, not closed.
TEST_F(ExpiryTest, TimedOutCircuitWithStreamsIsLeftAlone)
{
  some_circuit_works();
  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING, T);
  stream_on(o);
  LogCapture logs;
  circuit_expire_building();
  EXPECT_EQ(reason(o), KEPT);
  EXPECT_TRUE(logs.contains("has timed out, yet has attached streams!"));
}

// The cutoffs go past 2^32 milliseconds without wrapping.
TEST_F(ExpiryTest, LongCloseTimesDoNotWrap)
{
  some_circuit_works();
  get_circuit_build_times_mutable()->close_ms = 2147483646.0;
  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, CIRCUIT_STATE_BUILDING, 1e9);
  circuit_expire_building();
  EXPECT_EQ(reason(o), KEPT);
  set_age(o, 2147483646.0);
  circuit_expire_building();
  EXPECT_EQ(reason(o), END_CIRC_REASON_MEASUREMENT_EXPIRED);

  // Seconds of options times 1000 pass 2^31 too.
  get_options_mutable()->CircuitStreamTimeout = 3000000;
  origin_circuit_t *rend =
      aged(CIRCUIT_PURPOSE_C_ESTABLISH_REND, CIRCUIT_STATE_BUILDING, 3000000000.0);
  circuit_expire_building();
  EXPECT_EQ(reason(rend), KEPT);
  set_age(rend, 3000001000.0);
  circuit_expire_building();
  EXPECT_EQ(reason(rend), TIMEOUT);
}

TEST_F(ExpiryTest, IdleAndDirtyClientCircuits)
{
  const time_t now = fake_now.tv_sec;
  struct Case {
    const char *what;
    uint8_t purpose;
    uint8_t state;
    time_t dirty;  // 0: clean
    bool streams;
    int idle_timeout;
    double age_ms;
    int reason;
    bool ancient;
  };
  const int FINISHED = END_CIRC_REASON_FINISHED;
  const uint8_t OPEN = CIRCUIT_STATE_OPEN;
  const uint8_t GEN = CIRCUIT_PURPOSE_C_GENERAL;
  const Case cases[] = {
      {"dirty too long", GEN, OPEN, now - 601, false, 3600, 0, FINISHED, false},
      {"dirty exactly long enough", GEN, OPEN, now - 600, false, 3600, 0, KEPT, false},
      {"dirty with a stream", GEN, OPEN, now - 601, true, 3600, 0, KEPT, false},
      {"dirty path-bias probe", CIRCUIT_PURPOSE_PATH_BIAS_TESTING, OPEN, now - 601, false, 3600,
       0, KEPT, false},
      {"unused past its idle timeout", GEN, OPEN, 0, false, 30, 30001, FINISHED, false},
      {"unused at its idle timeout", GEN, OPEN, 0, false, 30, 30000, KEPT, false},
      {"unused vanguard", CIRCUIT_PURPOSE_HS_VANGUARDS, OPEN, 0, false, 30, 30001, FINISHED,
       false},
      {"unused testing", CIRCUIT_PURPOSE_TESTING, OPEN, 0, false, 30, 30001, FINISHED, false},
      {"unused, still building", GEN, CIRCUIT_STATE_BUILDING, 0, false, 30, 30001, KEPT, false},
      {"controller circuit", CIRCUIT_PURPOSE_CONTROLLER, OPEN, 0, false, 30, 30001, KEPT, true},
      {"service intro", CIRCUIT_PURPOSE_S_INTRO, OPEN, 0, false, 30, 30001, KEPT, false},
      {"service rendezvous", CIRCUIT_PURPOSE_S_REND_JOINED, OPEN, 0, false, 30, 30001, KEPT,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    origin_circuit_t *o = aged(c.purpose, c.state, c.age_ms);
    o->base_.timestamp_dirty = c.dirty;
    o->circuit_idle_timeout = c.idle_timeout;
    if (c.streams)
      stream_on(o);
    LogCapture logs;
    circuit_expire_old_circuits_clientside();
    circuit_expire_old_circuits_clientside();
    EXPECT_EQ(reason(o), c.reason);
    EXPECT_EQ(bool(o->is_ancient), c.ancient);
    int notices = 0;
    for (const auto &m : logs.messages())
      notices += m.msg.find("Ancient non-dirty circuit") != std::string::npos;
    EXPECT_EQ(notices, c.ancient ? 1 : 0);
  }
}

// Once a period the failure count starts again, remembering whether the
// period failed, and the idle pass runs; not again until the period ends.
TEST_F(ExpiryTest, PeriodicIdleExpiry)
{
  get_options_mutable()->NewCircuitPeriod = 30;
  const time_t now = fake_now.tv_sec + 1000000;  // past any earlier period
  circuit_expire_old_circs_as_needed(now);
  for (int i = 0; i < 6; ++i)
    circuit_increment_failure_count();
  origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN, 0);
  o->base_.timestamp_dirty = fake_now.tv_sec - 601;
  circuit_expire_old_circs_as_needed(now + 30);
  EXPECT_EQ(circuit_get_failure_count(), 6);
  EXPECT_EQ(reason(o), KEPT);
  circuit_expire_old_circs_as_needed(now + 31);
  EXPECT_EQ(circuit_get_failure_count(), 0);
  EXPECT_TRUE(circuit_did_circs_fail_last_period());
  EXPECT_EQ(reason(o), END_CIRC_REASON_FINISHED);
  circuit_reset_failure_count(0);
}

// A relay retires a client's circuit that goes nowhere, carries no stream
// and has sent nothing for a minute; a channel that has sent nothing yet
// counts from when it was made.
TEST_F(ExpiryTest, IdleRelaySideCircuitsOfClients)
{
  const time_t now = 1700000000;
  constexpr time_t kNeverSent = -1;
  struct Case {
    const char *what;
    bool client;
    time_t idle;
    time_t made;
    bool next_hop;
    bool closed;
  };
  const Case cases[] = {
      {"a minute exactly", true, 60, 600, false, true},
      {"59 seconds", true, 59, 600, false, false},
      {"from a relay", false, 600, 600, false, false},
      {"going on", true, 600, 600, true, false},
      {"a new channel that has sent nothing yet", true, kNeverSent, 5, false, false},
      {"a minute-old channel that has sent nothing", true, kNeverSent, 60, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    channel_t *p = chan();
    p->is_client = c.client;
    p->timestamp_xmit = c.idle == kNeverSent ? 0 : now - c.idle;
    p->timestamp_created = now - c.made;
    or_circuit_t *r = relay();
    circuit_set_p_circid_chan(r, 9, p);
    if (c.next_hop)
      circuit_set_n_circid_chan(&r->base_, 10, chan());
    LogCapture logs;
    circuit_expire_old_circuits_serverside(now);
    EXPECT_EQ(bool(r->base_.marked_for_close), c.closed);
    if (c.closed) {
      EXPECT_EQ(r->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
      EXPECT_TRUE(logs.contains("Closing circ_id 9 (empty 60 secs ago)"));
    }
  }
}

TEST_F(ExpiryTest, GuardWaitEnds)
{
  origin_circuit_t *waiting = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_GUARD_WAIT, 0);
  waiting->guard_state = reinterpret_cast<circuit_guard_state_t *>(dummy_guard_state);
  origin_circuit_t *no_guard = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_GUARD_WAIT, 0);
  circuit_expire_waiting_for_better_guard();
  EXPECT_EQ(reason(waiting), KEPT);
  guard_expired = 1;
  circuit_expire_waiting_for_better_guard();
  EXPECT_TRUE(waiting->base_.marked_for_close);
  EXPECT_EQ(waiting->base_.marked_for_close_orig_reason, END_CIRC_REASON_NONE);
  EXPECT_EQ(reason(no_guard), KEPT);
}

// The diagnostic counts every old one-hop circuit but names at most ten,
// and at most four streams of each.
TEST_F(ExpiryTest, AncientOneHopDiagnostic)
{
  const time_t now = time(nullptr);
  std::vector<origin_circuit_t *> old;
  for (int i = 0; i < 12; ++i) {
    origin_circuit_t *o = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN, 0);
    o->build_state->onehop_tunnel = 1;
    o->base_.timestamp_created.tv_sec = now - 2000;
    old.push_back(o);
  }
  for (int i = 0; i < 6; ++i)
    stream_on(old[0]);
  origin_circuit_t *young = aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN, 0);
  young->build_state->onehop_tunnel = 1;
  young->base_.timestamp_created.tv_sec = now;
  aged(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_OPEN, 0)->base_.timestamp_created.tv_sec =
      now - 2000;  // three hops: not counted

  LogCapture logs(LOG_NOTICE);
  circuit_log_ancient_one_hop_circuits(1800);
  EXPECT_TRUE(logs.contains(
      "Diagnostic for issue 8387: Found 12 one-hop circuits more than 1800 seconds old! "
      "Logging 10..."));
  int circuits = 0, streams = 0;
  for (const auto &m : logs.messages()) {
    circuits += m.msg.find(" created at ") != std::string::npos &&
                m.msg.find("Stream#") == std::string::npos;
    streams += m.msg.find("Stream#") != std::string::npos;
  }
  EXPECT_EQ(circuits, 10);
  EXPECT_EQ(streams, 4);
  EXPECT_TRUE(logs.contains("Not marked dirty"));

  logs.clear();
  for (origin_circuit_t *o : old)
    o->base_.timestamp_created.tv_sec = now;
  circuit_log_ancient_one_hop_circuits(1800);
  EXPECT_TRUE(logs.messages().empty());
}

// Path bias over circuits whose first hop is a sampled guard: the counters
// each sequence of events leaves, the rates judged, guard dropping,
// scaling, the probe and its answer, and the guard notes of the OR links.

#include "feature/client/circpathbias.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuit_world.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_ap_request.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/reasons.h"
#include "core/or/scheduler_env.h"
#include "core/or/relay.h"
#include "feature/client/entrynodes_fixture.h"
#include "lib/arch/bytes.h"
#include "support/log_capture.h"

namespace {

struct SentCell {
  streamid_t stream_id;
  uint8_t command;
  std::string payload;
  crypt_path_t *layer;
};
std::vector<SentCell> sent;

class PathBiasTest : public GuardTest, public CircuitWorld {
 protected:
  SchedulerEnv sched_;
  HookRestore<relay_hooks_t> restore_relay_{relay_hooks()};

  void SetUp() override
  {
    GuardTest::SetUp();
    install(guard_relays(5));
    guard_ = add(get_guard_selection_info(), 0);
    ASSERT_NE(guard_, nullptr);
    sent.clear();
    relay_hooks()->send_recorder = [](streamid_t stream_id, circuit_t *, uint8_t command,
                                      const char *payload, size_t len, crypt_path_t *layer) {
      sent.push_back({stream_id, command, std::string(payload, len), layer});
    };
  }
  void TearDown() override
  {
    release_world();
    GuardTest::TearDown();
  }
  guard_pathbias_t &pb() { return guard_->pb; }

  // A general-purpose circuit of three hops through the guard, its first
  // hop open and the second awaiting the answer of its handshake.
  origin_circuit_t *building(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
  {
    origin_circuit_t *o = origin(purpose, CIRCUIT_STATE_BUILDING);
    // Keyed as open hops, so that they may open later.
    add_hop(o, CPATH_STATE_OPEN, id(0));
    add_hop(o, CPATH_STATE_OPEN, id(1))->state = CPATH_STATE_AWAITING_KEYS;
    add_hop(o, CPATH_STATE_OPEN, id(2))->state = CPATH_STATE_CLOSED;
    o->build_state = zub_new_zero<cpath_build_state_t>();
    o->build_state->desired_path_len = 3;
    return o;
  }
  // Every hop open, as when the last hop's handshake has completed.
  static void finish_hops(origin_circuit_t *o)
  {
    crypt_path_t *hop = o->cpath;
    do {
      hop->state = CPATH_STATE_OPEN;
      hop = hop->next;
    } while (hop != o->cpath);
    o->base_.state = CIRCUIT_STATE_OPEN;
  }
  // Built and opened, as the build pipeline leaves it.
  origin_circuit_t *built()
  {
    origin_circuit_t *o = building();
    EXPECT_EQ(pathbias_count_build_attempt(o), 0);
    finish_hops(o);
    pathbias_count_build_success(o);
    o->has_opened = 1;
    return o;
  }
  // Its next hop is an open channel, which a probe needs.
  void give_channel(origin_circuit_t *o, channel_close_reason_t closing = CHANNEL_NOT_CLOSING)
  {
    channel_t *c = chan();
    c->reason_for_closing = closing;
    circuit_set_n_circid_chan(&o->base_, 7, c);
  }
  // A probing circuit and the probe it sent.
  origin_circuit_t *probing()
  {
    origin_circuit_t *o = built();
    give_channel(o);
    pathbias_count_use_attempt(o);
    const size_t before = sent.size();
    circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(o->base_.marked_for_close, 0);
    EXPECT_EQ(sent.size(), before + 1);
    return o;
  }
  static cell_t answer(uint8_t command, const std::vector<uint8_t> &body, streamid_t stream_id)
  {
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    relay_header_t rh = {};
    rh.command = command;
    rh.stream_id = stream_id;
    rh.length = uint16_t(body.size());
    relay_header_pack(cell.payload, &rh);
    memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
    return cell;
  }
  // An END body refusing the probe by exit policy for `addr`.
  static std::vector<uint8_t> refusal(uint32_t addr, size_t len = 9)
  {
    std::vector<uint8_t> body(len, 0);
    body[0] = END_STREAM_REASON_EXITPOLICY;
    uint8_t be[4];
    set_uint32_be(be, addr);
    for (size_t i = 0; i < 4 && 1 + i < len; ++i)
      body[1 + i] = be[i];
    return body;
  }

  entry_guard_t *guard_ = nullptr;
};

struct Counters {
  double circ_attempts, circ_successes, successful_circuits_closed, collapsed_circuits,
      unusable_circuits, timeouts, use_attempts, use_successes;
};
void expect_counters(const guard_pathbias_t &pb, const Counters &want, const std::string &what)
{
  EXPECT_DOUBLE_EQ(pb.circ_attempts, want.circ_attempts) << what;
  EXPECT_DOUBLE_EQ(pb.circ_successes, want.circ_successes) << what;
  EXPECT_DOUBLE_EQ(pb.successful_circuits_closed, want.successful_circuits_closed) << what;
  EXPECT_DOUBLE_EQ(pb.collapsed_circuits, want.collapsed_circuits) << what;
  EXPECT_DOUBLE_EQ(pb.unusable_circuits, want.unusable_circuits) << what;
  EXPECT_DOUBLE_EQ(pb.timeouts, want.timeouts) << what;
  EXPECT_DOUBLE_EQ(pb.use_attempts, want.use_attempts) << what;
  EXPECT_DOUBLE_EQ(pb.use_successes, want.use_successes) << what;
}

enum Event {
  FIRST_HOP_ANSWER,  // the first hop's handshake answered: not yet an attempt
  SECOND_HOP_ANSWER,
  BUILT,
  REOPENED,  // cannibalized: opened before
  USED,
  SUCCEEDED,
  ROLLED_BACK,
  TIMED_OUT,
  CHANNEL_FAILED,     // its channel closed for an error
  CHANNEL_REQUESTED,  // its channel closed as asked
  CLOSED,             // FINISHED from here
  CLOSED_REMOTE,      // DESTROYED from the far end
  CLOSED_CHANNEL,     // CHANNEL_CLOSED
};

}  // namespace

TEST_F(PathBiasTest, EventSequencesGiveTheGuardsCounters)
{
  struct Case {
    const char *what;
    std::vector<Event> events;
    Counters want;
  };
  const Case cases[] = {
      {"first hop only", {FIRST_HOP_ANSWER}, {}},
      {"second hop answered", {SECOND_HOP_ANSWER}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"built, closed unused", {SECOND_HOP_ANSWER, BUILT, CLOSED}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {"built, destroyed from afar",
       {SECOND_HOP_ANSWER, BUILT, CLOSED_REMOTE},
       {1, 1, 0, 1, 0, 0, 0, 0}},
      {"built, channel failed",
       {SECOND_HOP_ANSWER, BUILT, CHANNEL_FAILED, CLOSED_CHANNEL},
       {1, 1, 0, 1, 0, 0, 0, 0}},
      {"built, channel closed as asked",
       {SECOND_HOP_ANSWER, BUILT, CHANNEL_REQUESTED, CLOSED_CHANNEL},
       {1, 1, 1, 0, 0, 0, 0, 0}},
      {"used successfully",
       {SECOND_HOP_ANSWER, BUILT, USED, SUCCEEDED, CLOSED},
       {1, 1, 1, 0, 0, 0, 1, 1}},
      {"used successfully, closed from afar",
       {SECOND_HOP_ANSWER, BUILT, USED, SUCCEEDED, CLOSED_REMOTE},
       {1, 1, 1, 0, 0, 0, 1, 1}},
      // Without a channel there is no probe: the failure counts at once.
      {"used, never succeeded", {SECOND_HOP_ANSWER, BUILT, USED, CLOSED}, {1, 1, 0, 0, 1, 0, 1, 0}},
      {"success rolled back",
       {SECOND_HOP_ANSWER, BUILT, USED, SUCCEEDED, ROLLED_BACK, CLOSED},
       {1, 1, 0, 0, 1, 0, 1, 0}},
      {"success without a use attempt",
       {SECOND_HOP_ANSWER, BUILT, SUCCEEDED, CLOSED},
       {1, 1, 1, 0, 0, 0, 1, 1}},
      {"timed out building", {SECOND_HOP_ANSWER, TIMED_OUT}, {1, 0, 0, 0, 0, 1, 0, 0}},
      {"timed out after a success",
       {SECOND_HOP_ANSWER, BUILT, USED, SUCCEEDED, TIMED_OUT},
       {1, 1, 0, 0, 0, 0, 1, 0}},
      {"cannibalized", {REOPENED, SECOND_HOP_ANSWER, BUILT}, {}},
      {"used twice", {SECOND_HOP_ANSWER, BUILT, USED, USED}, {1, 1, 0, 0, 0, 0, 1, 0}},
  };
  for (const Case &c : cases) {
    pb() = {};
    origin_circuit_t *o = building();
    for (Event e : c.events) {
      switch (e) {
        case FIRST_HOP_ANSWER:
          o->cpath->state = CPATH_STATE_AWAITING_KEYS;
          o->cpath->next->state = CPATH_STATE_CLOSED;
          EXPECT_EQ(pathbias_count_build_attempt(o), 0);
          break;
        case SECOND_HOP_ANSWER: EXPECT_EQ(pathbias_count_build_attempt(o), 0); break;
        case BUILT:
          finish_hops(o);
          pathbias_count_build_success(o);
          o->has_opened = 1;
          break;
        case REOPENED: o->has_opened = 1; break;
        case USED: pathbias_count_use_attempt(o); break;
        case SUCCEEDED: pathbias_mark_use_success(o); break;
        case ROLLED_BACK: pathbias_mark_use_rollback(o); break;
        case TIMED_OUT: pathbias_count_timeout(o); break;
        case CHANNEL_FAILED: give_channel(o, CHANNEL_CLOSE_FOR_ERROR); break;
        case CHANNEL_REQUESTED: give_channel(o, CHANNEL_CLOSE_REQUESTED); break;
        case CLOSED: circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED); break;
        case CLOSED_REMOTE:
          circuit_mark_for_close(&o->base_, END_CIRC_REASON_DESTROYED | END_CIRC_REASON_FLAG_REMOTE);
          break;
        case CLOSED_CHANNEL:
          circuit_mark_for_close(&o->base_, END_CIRC_REASON_CHANNEL_CLOSED);
          break;
      }
    }
    if (o->base_.marked_for_close) {
      EXPECT_EQ(o->path_state, PATH_STATE_ALREADY_COUNTED) << c.what;
    }
    // Counted once: the circuit's close cannot count it again.
    expect_counters(pb(), c.want, c.what);
    circuit_free_all();
  }
}

// Without the first hop's extend info the channel names the guard.
TEST_F(PathBiasTest, BuildAttemptFindsTheGuardByItsChannel)
{
  origin_circuit_t *o = building();
  extend_info_free(o->cpath->extend_info);
  give_channel(o);
  ASSERT_EQ(pathbias_count_build_attempt(o), 0);
  EXPECT_DOUBLE_EQ(pb().circ_attempts, 0);
  channel_set_identity_digest(o->base_.n_chan, reinterpret_cast<const char *>(id(0)), nullptr);
  o->path_state = PATH_STATE_NEW_CIRC;
  ASSERT_EQ(pathbias_count_build_attempt(o), 0);
  EXPECT_DOUBLE_EQ(pb().circ_attempts, 1);
  EXPECT_EQ(o->path_state, PATH_STATE_BUILD_ATTEMPTED);
}

TEST_F(PathBiasTest, PurposesAndShapesNeverCounted)
{
  struct Case {
    const char *what;
    uint8_t purpose;
    bool onehop_tunnel;
    int desired_len;
    bool use_entry_guards;
  };
  const Case cases[] = {
      {"introducing", CIRCUIT_PURPOSE_C_INTRODUCING, false, 3, true},
      {"introduce ack wait", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, false, 3, true},
      {"introduce acked", CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, false, 3, true},
      {"service connecting to rendezvous", CIRCUIT_PURPOSE_S_CONNECT_REND, false, 3, true},
      {"service rendezvous joined", CIRCUIT_PURPOSE_S_REND_JOINED, false, 3, true},
      {"testing", CIRCUIT_PURPOSE_TESTING, false, 3, true},
      {"controller", CIRCUIT_PURPOSE_CONTROLLER, false, 3, true},
      {"one-hop tunnel", CIRCUIT_PURPOSE_C_GENERAL, true, 1, true},
      {"one hop long", CIRCUIT_PURPOSE_C_GENERAL, false, 1, true},
      {"without entry guards", CIRCUIT_PURPOSE_C_GENERAL, false, 3, false},
  };
  for (const Case &c : cases) {
    pb() = {};
    get_options_mutable()->UseEntryGuards = c.use_entry_guards;
    origin_circuit_t *o = building(c.purpose);
    o->build_state->onehop_tunnel = c.onehop_tunnel;
    o->build_state->desired_path_len = c.desired_len;
    EXPECT_EQ(pathbias_should_count(o), 0) << c.what;
    EXPECT_EQ(o->pathbias_shouldcount, PB_COUNT_IGNORED) << c.what;
    EXPECT_EQ(pathbias_count_build_attempt(o), 0) << c.what;
    finish_hops(o);
    pathbias_count_build_success(o);
    pathbias_count_use_attempt(o);
    pathbias_count_timeout(o);
    circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    expect_counters(pb(), {}, c.what);
    EXPECT_EQ(o->path_state, PATH_STATE_NEW_CIRC) << c.what;
    circuit_free_all();
  }
  get_options_mutable()->UseEntryGuards = 1;

  // A circuit counted, then given an ignored purpose, leaves the counts.
  origin_circuit_t *o = building();
  EXPECT_EQ(pathbias_should_count(o), 1);
  EXPECT_EQ(o->pathbias_shouldcount, PB_COUNT_COUNTED);
  o->base_.purpose = CIRCUIT_PURPOSE_TESTING;
  EXPECT_EQ(pathbias_should_count(o), 0);
  o->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  EXPECT_EQ(pathbias_should_count(o), 1);
}

TEST_F(PathBiasTest, CloseAndUseRatesWarnOnceAndDropWhenAsked)
{
  struct Case {
    const char *what;
    const char *options;
    bool use_rate;       // judged at a use attempt rather than a build attempt
    double attempts;     // circ_attempts or use_attempts before
    double successes;    // successful_circuits_closed or use_successes before
    int result;          // of the judging attempt
    const char *message; // logged once, or null for none
    bool disabled;
  };
  const Case cases[] = {
      {"150 attempts are not judged", "", false, 149, 0, 0, nullptr, false},
      {"70 of 151 closed well", "", false, 151, 70, 0, "is failing a very large amount of circuits",
       false},
      {"100 of 151", "", false, 151, 100, 0, "is failing more circuits than usual", false},
      {"110 of 151", "", false, 151, 110, 0, nullptr, false},
      {"40 of 151", "", false, 151, 40, 0,
       "is failing an extremely large amount of circuits. This could", false},
      {"40 of 151, dropping", "PathBiasDropGuards 1\n", false, 151, 40, -1,
       "Zub has disabled use of this guard", true},
      {"70 of 151, dropping", "PathBiasDropGuards 1\n", false, 151, 70, 0,
       "is failing a very large amount of circuits", false},
      {"rates of 0", "PathBiasNoticeRate 0\nPathBiasWarnRate 0\nPathBiasExtremeRate 0\n", false,
       151, 0, 0, nullptr, false},
      {"a lower threshold", "PathBiasCircThreshold 5\n", false, 6, 0, 0,
       "is failing an extremely large amount of circuits", false},
      {"20 uses are not judged", "", true, 19, 0, 0, nullptr, false},
      {"10 of 21 uses", "", true, 21, 10, 0,
       "is failing to carry an extremely large amount of streams", false},
      {"15 of 21 uses", "", true, 21, 15, 0, "is failing to carry more streams", false},
      {"10 of 21 uses, dropping", "PathBiasDropGuards 1\n", true, 21, 10, 0,
       "Zub has disabled use of this guard", true},
      {"use rates of 0", "PathBiasNoticeUseRate 0\nPathBiasExtremeUseRate 0\n", true, 21, 0, 0,
       nullptr, false},
  };
  for (const Case &c : cases) {
    use_options(c.options);
    pb() = {};
    // Built before the guard may be dropped.
    origin_circuit_t *to_use[2] = {built(), built()};
    if (c.use_rate) {
      pb().use_attempts = c.attempts;
      pb().use_successes = c.successes;
    } else {
      pb().circ_attempts = c.attempts;
      pb().circ_successes = c.attempts;
      pb().successful_circuits_closed = c.successes;
    }
    LogCapture logs;
    for (int round = 0; round < 2; ++round) {
      if (c.use_rate) {
        pathbias_count_use_attempt(to_use[round]);
      } else {
        EXPECT_EQ(pathbias_count_build_attempt(building()), c.result) << c.what;
      }
    }
    if (c.message)
      EXPECT_EQ(logs.count(c.message), 1) << c.what;
    else
      EXPECT_EQ(logs.count("Your Guard"), 0) << c.what;
    EXPECT_EQ(pb().path_bias_disabled, c.disabled) << c.what;
    entry_guard_set_filtered_flags(get_options(), get_guard_selection_info(), guard_);
    EXPECT_EQ(guard_->is_filtered_guard, !c.disabled) << c.what;
    circuit_free_all();
  }
}

TEST_F(PathBiasTest, ExtremeAfterWarnedWarnsAgainWithoutDropping)
{
  pb().circ_attempts = pb().circ_successes = 151;
  pb().successful_circuits_closed = 70;
  LogCapture logs;
  EXPECT_EQ(pathbias_count_build_attempt(building()), 0);
  pb().successful_circuits_closed = 40;
  EXPECT_EQ(pathbias_count_build_attempt(building()), 0);
  EXPECT_EQ(pathbias_count_build_attempt(building()), 0);
  EXPECT_EQ(logs.count("is failing a very large amount of circuits"), 1);
  EXPECT_EQ(logs.count("is failing an extremely large amount of circuits. This could"), 1);
  EXPECT_FALSE(pb().path_bias_disabled);
  // The message's numbers, rounded: closes, attempts, uses, completed,
  // unusable, collapsed, timeouts.
  EXPECT_TRUE(logs.contains("Success counts are 40/152. Use counts are 0/0. 151 circuits "
                            "completed, 0 were unusable, 0 collapsed, and 0 timed out."));
}

TEST_F(PathBiasTest, ScalingLeavesOpenCircuitsOut)
{
  // Open through the guard: one still building, one built, one in use.
  origin_circuit_t *attempted = building();
  ASSERT_EQ(pathbias_count_build_attempt(attempted), 0);
  origin_circuit_t *in_use = built();
  pathbias_count_use_attempt(in_use);
  origin_circuit_t *unused = built();
  (void)unused;

  pb().circ_attempts = 301;
  pb().circ_successes = 301;
  pb().successful_circuits_closed = 300;
  pb().collapsed_circuits = 1;
  pb().timeouts = 3;
  pb().use_attempts = 101;
  pb().use_successes = 101;

  // Open at the attempt: two building (this one too), two built.
  ASSERT_EQ(pathbias_count_build_attempt(building()), 0);
  EXPECT_DOUBLE_EQ(pb().circ_attempts, (301 - 4) * 0.5 + 4 + 1);
  EXPECT_DOUBLE_EQ(pb().circ_successes, (301 - 2) * 0.5 + 2);
  EXPECT_DOUBLE_EQ(pb().successful_circuits_closed, 150);
  EXPECT_DOUBLE_EQ(pb().collapsed_circuits, 0.5);
  EXPECT_DOUBLE_EQ(pb().timeouts, 1.5);
  EXPECT_DOUBLE_EQ(pb().use_attempts, 101);

  // One in use at the use attempt.
  pathbias_count_use_attempt(built());
  EXPECT_DOUBLE_EQ(pb().use_attempts, (101 - 1) * 0.5 + 1 + 1);
  EXPECT_DOUBLE_EQ(pb().use_successes, 50.5);

  // At the threshold nothing is scaled.
  pb().circ_attempts = 300;
  ASSERT_EQ(pathbias_count_build_attempt(building()), 0);
  EXPECT_DOUBLE_EQ(pb().circ_attempts, 301);
}

TEST_F(PathBiasTest, CountsIncludeOpenCircuits)
{
  pb().successful_circuits_closed = 5;
  pb().use_successes = 2;
  built();
  pathbias_count_use_attempt(built());
  origin_circuit_t *ok = built();
  pathbias_count_use_attempt(ok);
  pathbias_mark_use_success(ok);
  building();  // not yet built: neither count
  EXPECT_DOUBLE_EQ(pathbias_get_close_success_count(guard_), 5 + 3);
  EXPECT_DOUBLE_EQ(pathbias_get_use_success_count(guard_), 2 + 2);
  // A marked circuit is no longer open.
  circuit_mark_for_close(&ok->base_, END_CIRC_REASON_FINISHED);
  EXPECT_DOUBLE_EQ(pb().successful_circuits_closed, 6);
  EXPECT_DOUBLE_EQ(pathbias_get_close_success_count(guard_), 6 + 2);
}

TEST_F(PathBiasTest, AnUnusedCircuitIsProbedBeforeItIsBlamed)
{
  origin_circuit_t *o = probing();
  EXPECT_EQ(o->base_.purpose, CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
  EXPECT_EQ(o->path_state, PATH_STATE_USE_ATTEMPTED);
  EXPECT_NE(o->base_.timestamp_dirty, 0);
  const SentCell &probe = sent[0];
  EXPECT_EQ(probe.command, RELAY_COMMAND_BEGIN);
  EXPECT_EQ(probe.stream_id, o->pathbias_probe_id);
  EXPECT_NE(probe.stream_id, 0);
  EXPECT_EQ(probe.layer, o->cpath->prev);
  const uint32_t n = o->pathbias_probe_nonce;
  EXPECT_EQ(n >> 24, 0u);
  const std::string want = "0." + std::to_string((n >> 16) & 0xff) + "." +
                           std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) +
                           ":25" + std::string(1, '\0');
  EXPECT_EQ(probe.payload, want);
  expect_counters(pb(), {1, 1, 0, 0, 0, 0, 1, 0}, "probing");

  // A second close while the probe is out counts the failure.
  origin_circuit_t *again = probing();
  circuit_mark_for_close(&again->base_, END_CIRC_REASON_FINISHED);
  EXPECT_NE(again->base_.marked_for_close, 0);
  EXPECT_DOUBLE_EQ(pb().unusable_circuits, 1);
}

TEST_F(PathBiasTest, TheProbesAnswer)
{
  struct Case {
    const char *what;
    uint8_t command;
    int body;  // 0: a refusal of the probe's address; 1: of another; 2: 8 bytes; 3: DATA body
    bool other_stream;
    int result;
    const char *message;
  };
  const Case cases[] = {
      {"refused with its address", RELAY_COMMAND_END, 0, false, 0,
       "Got valid path bias probe back"},
      {"refused with another address", RELAY_COMMAND_END, 1, false, -1,
       "Got strange probe value"},
      {"an 8-byte refusal", RELAY_COMMAND_END, 2, false, -1,
       "Short path bias probe response length field (8)."},
      {"on another stream", RELAY_COMMAND_END, 0, true, -1, "Got another cell back back"},
      {"connected", RELAY_COMMAND_CONNECTED, 3, false, -1, "Got another cell back back"},
  };
  for (const Case &c : cases) {
    pb() = {};
    sent.clear();
    origin_circuit_t *o = probing();
    std::vector<uint8_t> body;
    switch (c.body) {
      case 0: body = refusal(o->pathbias_probe_nonce); break;
      case 1: body = refusal(o->pathbias_probe_nonce ^ 1); break;
      case 2: body = refusal(o->pathbias_probe_nonce, 8); break;
      default: body = std::vector<uint8_t>(8, 0x7f); break;
    }
    const streamid_t to = c.other_stream ? streamid_t(o->pathbias_probe_id + 1) : o->pathbias_probe_id;
    cell_t cell = answer(c.command, body, to);
    LogCapture logs;
    // Through the table the cell reception calls.
    EXPECT_EQ(relay_hooks()->pathbias_check_probe_response(&o->base_, &cell), c.result) << c.what;
    EXPECT_TRUE(logs.contains(c.message)) << c.what;
    if (c.result == 0) {
      EXPECT_NE(o->base_.marked_for_close, 0) << c.what;
      EXPECT_EQ(o->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED) << c.what;
      EXPECT_EQ(o->n_delivered_read_circ_bw, 9u) << c.what;
      expect_counters(pb(), {1, 1, 1, 0, 0, 0, 1, 1}, c.what);
    } else {
      EXPECT_EQ(o->base_.marked_for_close, 0) << c.what;
      expect_counters(pb(), {1, 1, 0, 0, 0, 0, 1, 0}, c.what);
    }
    circuit_free_all();
  }
}

TEST_F(PathBiasTest, AProbeThatCannotBeSentCountsAFailureAtOnce)
{
  struct Case {
    const char *what;
    bool channel;
    channel_state_t state;
    bool no_stream_ids;
    bool last_hop_open;
  };
  const Case cases[] = {
      {"no channel", false, CHANNEL_STATE_OPEN, false, true},
      {"channel closing", true, CHANNEL_STATE_CLOSING, false, true},
      {"no stream ID left", true, CHANNEL_STATE_OPEN, true, true},
      {"last hop not open", true, CHANNEL_STATE_OPEN, false, false},
  };
  for (const Case &c : cases) {
    pb() = {};
    sent.clear();
    origin_circuit_t *o = built();
    if (c.channel) {
      give_channel(o);
      o->base_.n_chan->state = c.state;
    }
    if (c.no_stream_ids) {
      o->half_streams = smartlist_new();
      for (int i = 1; i < (1 << 16); ++i) {
        auto *half = zub_new_zero<half_edge_t>();
        half->stream_id = streamid_t(i);
        smartlist_add(o->half_streams, half);
      }
    }
    if (!c.last_hop_open)
      o->cpath->prev->state = CPATH_STATE_AWAITING_KEYS;
    pathbias_count_use_attempt(o);
    circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    EXPECT_NE(o->base_.marked_for_close, 0) << c.what;
    EXPECT_TRUE(sent.empty()) << c.what;
    EXPECT_DOUBLE_EQ(pb().unusable_circuits, 1) << c.what;
    if (c.channel)
      o->base_.n_chan->state = CHANNEL_STATE_OPEN;
    circuit_free_all();
  }
}

TEST_F(PathBiasTest, ValidDataOnAProbingCircuit)
{
  origin_circuit_t *o = probing();
  o->half_streams = smartlist_new();
  auto *half = zub_new_zero<half_edge_t>();
  half->stream_id = 300;
  half->data_pending = 1;
  smartlist_add(o->half_streams, half);
  const std::vector<uint8_t> data(20, 1);
  struct Case {
    uint8_t command;
    streamid_t stream_id;
    uint32_t counted;
  };
  const Case cases[] = {
      {RELAY_COMMAND_DATA, 300, 20},
      {RELAY_COMMAND_DATA, 301, 0},  // no such half-closed stream
      {RELAY_COMMAND_DATA, 300, 0},  // no more DATA expected there
      {RELAY_COMMAND_EXTENDED, 300, 0},
  };
  for (const Case &c : cases) {
    const uint32_t before = o->n_delivered_read_circ_bw;
    cell_t cell = answer(c.command, data, c.stream_id);
    relay_hooks()->pathbias_count_valid_cells(&o->base_, &cell);
    EXPECT_EQ(o->n_delivered_read_circ_bw - before, c.counted) << int(c.command);
  }
}

TEST_F(PathBiasTest, TextsOfPathStates)
{
  const char *const texts[] = {"new",       "build attempted", "build succeeded", "use attempted",
                               "use succeeded", "use failed",  "already counted", "unknown"};
  for (int s = 0; s < 8; ++s)
    EXPECT_STREQ(pathbias_state_to_string(s), texts[s]);
  EXPECT_STREQ(pathbias_state_to_string(-1), "unknown");
}

TEST_F(PathBiasTest, ScaleRatioIsAFraction)
{
  EXPECT_DOUBLE_EQ(pathbias_get_scale_ratio(get_options()), 0.5);
  install(guard_relays(5), {"pb_multfactor=3", "pb_scalefactor=4"});
  EXPECT_DOUBLE_EQ(pathbias_get_scale_ratio(get_options()), 0.75);
  // The multiplier is capped at the divisor.
  install(guard_relays(5), {"pb_multfactor=9", "pb_scalefactor=4"});
  EXPECT_DOUBLE_EQ(pathbias_get_scale_ratio(get_options()), 1.0);
}

// ---- The guard notes of OR links and failed first hops ----

TEST_F(PathBiasTest, OrLinksTellTheGuards)
{
  guard_->is_reachable = GUARD_REACH_MAYBE;
  channel_t *c = chan();
  channel_set_identity_digest(c, reinterpret_cast<const char *>(id(0)), nullptr);
  origin_circuit_t *o = origin(CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING);
  o->base_.n_hop = zub_new_zero<extend_info_t>();
  memcpy(o->base_.n_hop->identity_digest, id(0), DIGEST_LEN);
  circuit_set_state(&o->base_, CIRCUIT_STATE_CHAN_WAIT);
  o->guard_state = circuit_guard_state_new(guard_, CGS_USE_IF_NONE_BETTER, nullptr);

  connection_or_hooks()->entry_guard_chan_failed(c);
  EXPECT_EQ(guard_->is_reachable, GUARD_REACH_NO);
  EXPECT_EQ(o->guard_state->state, CGS_DEAD);

  update_approx_time(kValidAfter + 500);
  connection_or_hooks()->note_internet_connectivity();
  EXPECT_EQ(get_guard_selection_info()->last_time_on_internet, kValidAfter + 500);

  // A circuit that died before its first hop blames its guard.
  entry_guard_t *second = add(get_guard_selection_info(), 1);
  circuit_guard_state_t *state = circuit_guard_state_new(second, CGS_USE_IF_NONE_BETTER, nullptr);
  circuit_launch_hooks()->entry_guard_failed(&state);
  EXPECT_EQ(second->is_reachable, GUARD_REACH_NO);
  circuit_guard_state_free(state);
}

// Stream attachment, success, retries and build timeouts reach path bias
// through the tables their modules call.
TEST_F(PathBiasTest, StreamAndExpiryHooksReachPathBias)
{
  origin_circuit_t *o = built();
  circuitlist_hooks()->pathbias_count_use_attempt(o);
  EXPECT_EQ(o->path_state, PATH_STATE_USE_ATTEMPTED);
  connection_edge_hooks()->pathbias_mark_use_success(o);
  EXPECT_EQ(o->path_state, PATH_STATE_USE_SUCCEEDED);
  circuitlist_hooks()->pathbias_mark_use_rollback(o);
  EXPECT_EQ(o->path_state, PATH_STATE_USE_ATTEMPTED);
  EXPECT_STREQ(connection_ap_request_hooks()->pathbias_state_to_string(o->path_state),
               "use attempted");
  circuitlist_hooks()->pathbias_count_timeout(o);
  EXPECT_DOUBLE_EQ(pb().timeouts, 1);
  expect_counters(pb(), {1, 1, 0, 0, 0, 1, 1, 0}, "through the hooks");
}

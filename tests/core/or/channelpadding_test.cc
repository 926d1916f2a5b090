// Link padding on a mocked monotonic clock, over fake channels: the
// per-second decision, the drawn idle times, the padding timer, the
// negotiation cells in both directions, and the link and predicted-circuit
// lifetimes.
#include "core/or/channelpadding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/cell.h"
#include "core/or/connection_or.h"
#include "core/or/fake_channel.h"
#include "core/or/or_connection_st.h"
#include "core/or/quiet_neighbours.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerparse.h"
#include "feature/stats/rephist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timers_internal.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/channelpadding_negotiation.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

class Padding : public testing::Test {
 protected:
  void SetUp() override
  {
    monotime_enable_test_mocking();
    set_now_ms(100000);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    timers_initialize();
    options_ = scoped_.use("");
    options_->UseMicrodescriptors = 0;  // the installed consensus is the one in use
    connection_or_hooks()->note_internet_connectivity = [] {};
    relays_ = dirgen::relays(2);
    consensus({});
  }
  void TearDown() override
  {
    fake_channels_free(chans_);
    for (or_connection_t *c : conns_) {
      c->chan = nullptr;
      connection_free_minimal(&c->base_);
    }
    networkstatus_vote_free(current_ns_consensus);
    channelpadding_new_consensus_params(nullptr);
    timers_shutdown();
    zub_libevent_free_all();
    monotime_disable_test_mocking();
    update_approx_time(0);
  }
  // Moves the wall clock past every rate limit of the warnings.
  static void next_ten_minutes()
  {
    static time_t wall = 2000000000;
    wall += 601;
    update_approx_time(wall);
  }

  void set_now_ms(int64_t ms)
  {
    now_ms_ = ms;
    monotime_set_mock_time_nsec(ms * 1000000);
    monotime_coarse_set_mock_time_nsec(ms * 1000000);
  }
  static monotime_t now()
  {
    monotime_t t;
    monotime_coarse_get(&t);
    return t;
  }

  // A consensus listing the two relays with these parameters, in force for
  // padding too.
  void consensus(std::vector<std::string> params)
  {
    dirgen::NsLayout layout;
    layout.entries = relays_;
    layout.params = std::move(params);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
    channelpadding_new_consensus_params(ns);
  }

  // An open channel that carried user traffic just now, with padding
  // negotiated, over an OR connection of link protocol `proto`.
  FakeChannel *open_chan(int proto = 5)
  {
    FakeChannel *f = fake_channel_new();
    chans_.push_back(f);
    channel_t *chan = base(f);
    chan->state = CHANNEL_STATE_OPEN;
    chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
    chan->padding_enabled = 1;
    chan->timestamp_xfer = now();
    f->write_cell_result = 1;
    or_connection_t *conn = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
    conns_.push_back(conn);
    conn->link_proto = uint16_t(proto);
    conn->base_.state = OR_CONN_STATE_OPEN;
    conn->chan = &f->tls;
    f->tls.conn = conn;
    return f;
  }
  void set_deadline_in(channel_t *chan, int64_t ms)
  {
    monotime_t t = now();
    if (ms >= 0) {
      monotime_add_msec(&chan->next_padding_time, &t, uint32_t(ms));
    } else {
      // Stamp the deadline, then move the clock past it.
      chan->next_padding_time = t;
      set_now_ms(now_ms_ - ms);
    }
  }
  // The idle time a decision drew on a channel last active now, in ms.
  int64_t drawn_timeout(channel_t *chan)
  {
    monotime_zero(&chan->next_padding_time);
    chan->timestamp_xfer = now();
    EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADLATER);
    return monotime_diff_msec(&chan->timestamp_xfer, &chan->next_padding_time);
  }
  void advance_and_fire(int64_t ms)
  {
    set_now_ms(now_ms_ + ms);
    timers_fire_for_test();
  }
  // The peer's identity: a relay the consensus lists, or one it does not.
  void set_peer(channel_t *chan, bool known) const
  {
    memcpy(chan->identity_digest,
           known ? relays_[0].identity.data() : std::string(DIGEST_LEN, 'u').data(), DIGEST_LEN);
  }

  ScopedOptions scoped_;
  or_options_t *options_ = nullptr;
  HookRestore<channel_hooks_t> channel_restore_{channel_hooks()};
  HookRestore<connection_or_hooks_t> or_restore_{connection_or_hooks()};
  QuietNeighbours quiet_;
  std::vector<dirgen::Entry> relays_;
  std::vector<FakeChannel *> chans_;
  std::vector<or_connection_t *> conns_;
  int64_t now_ms_ = 0;
};

// The smallest and largest of many results of `draw`.
template <class F>
std::pair<int64_t, int64_t> range_of(F draw)
{
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int i = 0; i < 3000; ++i) {
    const int64_t v = draw();
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

// An all-zero PADDING cell on circuit 0.
bool is_padding_cell(const cell_t &cell)
{
  static const uint8_t zeros[CELL_PAYLOAD_SIZE] = {};
  return cell.circ_id == 0 && cell.command == CELL_PADDING &&
         !memcmp(cell.payload, zeros, sizeof(zeros));
}

}  // namespace

TEST_F(Padding, DecisionTable)
{
  constexpr int64_t NO_DEADLINE = INT64_MIN;
  struct Row {
    const char *name;
    std::vector<std::string> params;
    channel_state_t state = CHANNEL_STATE_OPEN;
    channel_usage_info_t usage = CHANNEL_USED_FOR_USER_TRAFFIC;
    int padding_enabled = 1;
    int connection_padding = -1;
    int single_onion = 0;
    int queued_writes = 0;
    int or_port = 0, bridge = 0, peer_known = 0, client = 0;
    int64_t deadline_in = 5000;  // ms; NO_DEADLINE: none set yet
    channelpadding_decision_t expect;
    int currently_padding = 1;
    int cells_sent = 0;
    int was_padding = 0;
  };
  const Row rows[] = {
      {.name = "not open", .state = CHANNEL_STATE_OPENING, .expect = CHANNELPADDING_WONTPAD,
       .currently_padding = 0},
      {.name = "never carried circuits", .usage = CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS,
       .expect = CHANNELPADDING_WONTPAD, .currently_padding = 0},
      {.name = "circuits but no user traffic", .usage = CHANNEL_USED_FOR_FULL_CIRCS,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "circuits but no user traffic, not padded before use",
       .params = {"nf_pad_before_usage=0"}, .usage = CHANNEL_USED_FOR_FULL_CIRCS,
       .expect = CHANNELPADDING_WONTPAD, .currently_padding = 0},
      {.name = "not negotiated", .padding_enabled = 0, .expect = CHANNELPADDING_WONTPAD,
       .currently_padding = 0},
      {.name = "not negotiated, forced on", .padding_enabled = 0, .connection_padding = 1,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "single onion, padding allowed", .single_onion = 1,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "single onion, padding refused", .params = {"nf_pad_single_onion=0"},
       .single_onion = 1, .expect = CHANNELPADDING_WONTPAD, .currently_padding = 0,
       .cells_sent = 1},
      {.name = "output queued below", .queued_writes = 1, .expect = CHANNELPADDING_PADLATER,
       .currently_padding = 0},
      {.name = "public relay to relay", .or_port = 1, .peer_known = 1,
       .expect = CHANNELPADDING_WONTPAD, .currently_padding = 0, .was_padding = 1},
      {.name = "public relay to relay, relays padded", .params = {"nf_pad_relays=1"},
       .or_port = 1, .peer_known = 1, .expect = CHANNELPADDING_PADLATER},
      {.name = "public relay to a client channel", .or_port = 1, .peer_known = 1, .client = 1,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "public relay to an unknown peer", .or_port = 1,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "bridge to relay", .or_port = 1, .bridge = 1, .peer_known = 1,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "no idle times in the consensus",
       .params = {"nf_ito_high=0", "nf_ito_low=0"}, .deadline_in = NO_DEADLINE,
       .expect = CHANNELPADDING_WONTPAD, .currently_padding = 0},
      {.name = "deadline past a minute: the clock jumped", .deadline_in = 61000,
       .expect = CHANNELPADDING_PADDING_SENT, .cells_sent = 1},
      {.name = "deadline a minute ahead", .deadline_in = 60000,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "deadline after the next decision", .deadline_in = 1100,
       .expect = CHANNELPADDING_PADLATER},
      {.name = "deadline before the next decision", .deadline_in = 1099,
       .expect = CHANNELPADDING_PADDING_SCHEDULED},
      {.name = "deadline 700 ms ahead", .deadline_in = 700,
       .expect = CHANNELPADDING_PADDING_SCHEDULED},
      {.name = "deadline now", .deadline_in = 0, .expect = CHANNELPADDING_PADDING_SENT,
       .cells_sent = 1},
      {.name = "deadline missed", .deadline_in = -1000, .expect = CHANNELPADDING_PADDING_SENT,
       .cells_sent = 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    consensus(r.params);
    options_->ConnectionPadding = r.connection_padding;
    options_->ORPort_set = r.or_port;
    options_->BridgeRelay = r.bridge;
    options_->HiddenServiceSingleHopMode = options_->HiddenServiceNonAnonymousMode = r.single_onion;
    FakeChannel *f = open_chan();
    channel_t *chan = base(f);
    chan->state = r.state;
    chan->channel_usage = r.usage;
    chan->padding_enabled = r.padding_enabled;
    chan->is_client = r.client;
    f->queued_writes = r.queued_writes;
    set_peer(chan, r.peer_known);
    if (r.deadline_in != NO_DEADLINE)
      set_deadline_in(chan, r.deadline_in);
    chan->currently_padding = r.was_padding;
    zub_bug_reset_once_reports_for_test();
    EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), r.expect);
    EXPECT_EQ(int(chan->currently_padding), r.currently_padding);
    EXPECT_EQ(f->n_write_cell, r.cells_sent);
    EXPECT_EQ(int(chan->pending_padding_callback), r.expect == CHANNELPADDING_PADDING_SCHEDULED);
    if (r.expect == CHANNELPADDING_PADDING_SENT) {
      EXPECT_TRUE(is_padding_cell(f->last_cell));
      EXPECT_TRUE(monotime_is_zero(&chan->next_padding_time));
    }
    if (r.single_onion && r.expect == CHANNELPADDING_WONTPAD) {
      // Padding is switched off here and the peer asked to stop.
      EXPECT_FALSE(chan->padding_enabled);
      EXPECT_EQ(f->last_cell.command, CELL_PADDING_NEGOTIATE);
    }
    if (r.expect == CHANNELPADDING_PADDING_SCHEDULED) {
      EXPECT_EQ(channelpadding_decide_to_pad_channel(chan),
                CHANNELPADDING_PADDING_ALREADY_SCHEDULED);
    }
  }
  options_->ORPort_set = 0;
  options_->BridgeRelay = 0;
  options_->HiddenServiceSingleHopMode = options_->HiddenServiceNonAnonymousMode = 0;
}

TEST_F(Padding, LateAndJumpedDeadlinesAreLogged)
{
  struct Row {
    int64_t deadline_in;
    int severity;
    const char *text;
  } rows[] = {
      {-1000, LOG_INFO, "Channel padding timeout scheduled 1000ms in the past. "},
      {-140500, LOG_INFO, "Channel padding timeout scheduled 140500ms in the past. "},
      {-140501, LOG_NOTICE, "Channel padding timeout scheduled 140501ms in the past. "},
      {60001, LOG_WARN,
       "Channel padding timeout scheduled 60001ms in the future. Did the monotonic clock just "
       "jump?"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    channel_t *chan = base(open_chan());
    set_deadline_in(chan, r.deadline_in);
    zub_bug_reset_once_reports_for_test();
    LogCapture logs;
    EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADDING_SENT);
    bool found = false;
    for (const CapturedLog &m : logs.messages())
      if (message_text(m) == r.text) {
        found = true;
        EXPECT_EQ(m.severity, r.severity);
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(Padding, DrawnTimeoutsStayWithinTheirBounds)
{
  struct Row {
    const char *name;
    std::vector<std::string> params;
    int negotiated_low, negotiated_high;  // 0: nothing negotiated
    bool reduced;
    int64_t lo, hi;
  } rows[] = {
      {"consensus defaults", {}, 0, 0, false, 1500, 9499},
      {"negotiated inside the consensus range", {}, 5000, 6000, false, 5000, 9499},
      {"negotiated above it", {}, 20000, 30000, false, 20000, 29999},
      {"one negotiated bound is not a negotiation", {}, 5000, 0, false, 1500, 9499},
      {"equal bounds", {"nf_ito_high=3000", "nf_ito_low=3000"}, 0, 0, false, 3000, 3000},
      {"low end above the default high end", {"nf_ito_low=14000"}, 0, 0, false, 14000, 14000},
      {"low end at its maximum", {"nf_ito_low=60000"}, 0, 0, false, 60000, 60000},
      {"reduced padding", {}, 0, 0, true, 9000, 13999},
      {"reduced padding, low end above the default high end", {"nf_ito_low_reduced=20000"}, 0, 0,
       true, 20000, 20000},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    consensus(r.params);
    channel_t *chan = base(open_chan());
    chan->padding_timeout_low_ms = uint16_t(r.negotiated_low);
    chan->padding_timeout_high_ms = uint16_t(r.negotiated_high);
    if (r.reduced)
      channelpadding_reduce_padding_on_channel(chan);
    const auto [seen_lo, seen_hi] = range_of([&] { return drawn_timeout(chan); });
    EXPECT_GE(seen_lo, r.lo);
    EXPECT_LE(seen_hi, r.hi);
    if (r.lo != r.hi) {
      EXPECT_LT(seen_lo, seen_hi);  // drawn, not fixed
    }
  }
}

TEST_F(Padding, ATimerThatFiresSendsOnePaddingCell)
{
  FakeChannel *f = open_chan();
  channel_t *chan = base(f);
  set_deadline_in(chan, 700);
  const int before = channelpadding_total_timers_pending();
  EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADDING_SCHEDULED);
  EXPECT_EQ(channelpadding_total_timers_pending(), before + 1);
  EXPECT_GE(rep_hist_get_max_padding_timers(), uint64_t(before + 1));
  advance_and_fire(699);
  EXPECT_EQ(f->n_write_cell, 0);
  advance_and_fire(1);
  EXPECT_EQ(f->n_write_cell, 1);
  EXPECT_TRUE(is_padding_cell(f->last_cell));
  EXPECT_FALSE(chan->pending_padding_callback);
  EXPECT_TRUE(monotime_is_zero(&chan->next_padding_time));
  EXPECT_EQ(channelpadding_total_timers_pending(), before);
  advance_and_fire(5000);
  EXPECT_EQ(f->n_write_cell, 1);
  // The timer is used again for the next padding.
  set_deadline_in(chan, 300);
  EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADDING_SCHEDULED);
  advance_and_fire(300);
  EXPECT_EQ(f->n_write_cell, 2);
}

TEST_F(Padding, TrafficBeforeTheTimerCancelsThePadding)
{
  struct Row {
    const char *name;
    void (*between)(FakeChannel *f);
  } rows[] = {
      {"a cell written", [](FakeChannel *f) { channel_timestamp_active(base(f)); }},
      {"output queued below", [](FakeChannel *f) { f->queued_writes = 1; }},
      {"closed", [](FakeChannel *f) { base(f)->state = CHANNEL_STATE_MAINT; }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    FakeChannel *f = open_chan();
    channel_t *chan = base(f);
    set_deadline_in(chan, 500);
    EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADDING_SCHEDULED);
    r.between(f);
    advance_and_fire(500);
    EXPECT_EQ(f->n_write_cell, 0);
    EXPECT_FALSE(chan->pending_padding_callback);
    chan->state = CHANNEL_STATE_OPEN;
    f->queued_writes = 0;
  }
  EXPECT_EQ(channelpadding_total_timers_pending(), 0);
}

TEST_F(Padding, AChannelGoneUnderItsTimer)
{
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "freed" : "closing");
    FakeChannel *f = open_chan();
    channel_t *chan = base(f);
    set_deadline_in(chan, 500);
    EXPECT_EQ(channelpadding_decide_to_pad_channel(chan), CHANNELPADDING_PADDING_SCHEDULED);
    EXPECT_EQ(channelpadding_total_timers_pending(), 1);
    LogCapture logs;
    chan->state = CHANNEL_STATE_CLOSING;
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    if (freed) {
      chans_.pop_back();
      std::vector<FakeChannel *> gone{f};
      fake_channels_free(gone);
    }
    advance_and_fire(500);
    EXPECT_TRUE(logs.contains("Channel closed while waiting for timer."));
    EXPECT_EQ(channelpadding_total_timers_pending(), 0);
    if (!freed) {
      EXPECT_EQ(f->n_write_cell, 0);
    }
  }
}

TEST_F(Padding, NegotiationCellsAreWrittenByteExact)
{
  struct Row {
    const char *name;
    int proto;
    int write_result;
    int (*send)(channel_t *chan);
    int expect;
    std::vector<uint8_t> body;  // empty: nothing written
  } rows[] = {
      {"stop", 5, 1, channelpadding_send_disable_command, 0, {0, 1, 0, 0, 0, 0}},
      {"start", 5, 1, [](channel_t *c) { return channelpadding_send_enable_command(c, 1500, 9500); },
       0, {0, 2, 0x05, 0xdc, 0x25, 0x1c}},
      {"disable", 5, 1, channelpadding_disable_padding_on_channel, 0, {0, 1, 0, 0, 0, 0}},
      {"stop on link 4", 4, 1, channelpadding_send_disable_command, -1, {}},
      {"start on link 3", 3, 1,
       [](channel_t *c) { return channelpadding_send_enable_command(c, 1, 2); }, -1, {}},
      {"no lower layer to write to", 5, 0, channelpadding_send_disable_command, -1,
       {0, 1, 0, 0, 0, 0}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    FakeChannel *f = open_chan(r.proto);
    f->write_cell_result = r.write_result;
    EXPECT_EQ(r.send(base(f)), r.expect);
    ASSERT_EQ(f->n_write_cell, r.body.empty() ? 0 : 1);
    if (r.body.empty())
      continue;
    EXPECT_EQ(f->last_cell.circ_id, 0u);
    EXPECT_EQ(f->last_cell.command, CELL_PADDING_NEGOTIATE);
    std::vector<uint8_t> payload(f->last_cell.payload, f->last_cell.payload + CELL_PAYLOAD_SIZE);
    std::vector<uint8_t> want = r.body;
    want.resize(CELL_PAYLOAD_SIZE, 0);
    EXPECT_EQ(payload, want);
  }
  // Reduced padding asks the peer to stop, and keeps padding this side.
  FakeChannel *f = open_chan();
  channelpadding_reduce_padding_on_channel(base(f));
  EXPECT_EQ(f->n_write_cell, 1);
  EXPECT_EQ(f->last_cell.payload[1], 1);
  EXPECT_TRUE(base(f)->padding_enabled);
  EXPECT_EQ(base(f)->padding_timeout_low_ms, 9000);
  EXPECT_EQ(base(f)->padding_timeout_high_ms, 14000);
}

TEST_F(Padding, ReceivedNegotiation)
{
  struct Row {
    const char *name;
    int proto;
    int or_port, bridge, peer_known;
    std::vector<uint8_t> body;
    const char *log;  // null: accepted
    int enabled, lo, hi;  // after it
  } rows[] = {
      {"start on a relay", 5, 1, 0, 0, {0, 2, 0, 100, 0, 50}, nullptr, 1, 1500, 1500},
      {"start with wider bounds", 5, 1, 0, 0, {0, 2, 0x13, 0x88, 0x17, 0x70}, nullptr, 1, 5000,
       6000},
      {"stop on a relay", 5, 1, 0, 0, {0, 1, 0, 0, 0, 0}, nullptr, 0, 1500, 1500},
      {"bridge, from a client", 5, 1, 1, 0, {0, 1, 0, 0, 0, 0}, nullptr, 0, 1500, 1500},
      {"bridge, from a relay", 5, 1, 1, 1, {0, 1, 0, 0, 0, 0},
       "Got a PADDING_NEGOTIATE from relay at", 1, 0, 0},
      {"client", 5, 0, 0, 0, {0, 1, 0, 0, 0, 0}, "Got a PADDING_NEGOTIATE from relay at", 1, 0,
       0},
      {"old link", 4, 1, 0, 0, {0, 1, 0, 0, 0, 0},
       "Received a PADDING_NEGOTIATE cell on v4 connection; dropping.", 1, 0, 0},
      {"unknown version", 5, 1, 0, 0, {1, 1, 0, 0, 0, 0},
       "Received malformed PADDING_NEGOTIATE cell on v5 connection; dropping.", 1, 0, 0},
      {"unknown command", 5, 1, 0, 0, {0, 3, 0, 0, 0, 0},
       "Received malformed PADDING_NEGOTIATE cell on v5 connection; dropping.", 1, 0, 0},
  };
  options_->ProtocolWarnings = 1;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    options_->ORPort_set = r.or_port;
    options_->BridgeRelay = r.bridge;
    FakeChannel *f = open_chan(r.proto);
    channel_t *chan = base(f);
    set_peer(chan, r.peer_known);
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_PADDING_NEGOTIATE;
    memcpy(cell.payload, r.body.data(), r.body.size());
    next_ten_minutes();
    LogCapture logs;
    channel_tls_handle_cell(&cell, f->tls.conn);
    if (r.log)
      EXPECT_TRUE(logs.contains(r.log));
    else
      EXPECT_TRUE(logs.contains("Negotiated padding="));
    EXPECT_EQ(int(chan->padding_enabled), r.enabled);
    EXPECT_EQ(chan->padding_timeout_low_ms, r.lo);
    EXPECT_EQ(chan->padding_timeout_high_ms, r.hi);
    EXPECT_EQ(f->n_close, 0);
    EXPECT_FALSE(f->tls.conn->base_.marked_for_close);
  }
  options_->ORPort_set = 0;
  options_->BridgeRelay = 0;
  options_->ProtocolWarnings = 0;
}

TEST_F(Padding, RefusalsAndUnknownVersionsWarnOncePerTenMinutes)
{
  options_->ProtocolWarnings = 1;
  channelpadding_negotiate_t start{};
  start.command = 2;
  channelpadding_negotiate_t unknown_version{};
  unknown_version.version = 1;
  unknown_version.command = 2;
  const struct {
    const channelpadding_negotiate_t *vars;
    const char *text;
  } rows[] = {
      {&start, "Got a PADDING_NEGOTIATE from relay at"},
      {&unknown_version, "Got a PADDING_NEGOTIATE cell with an unknown version. Ignoring."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    channel_t *chan = base(open_chan());
    next_ten_minutes();
    LogCapture logs;
    const auto warnings = [&] {
      int n = 0;
      for (const CapturedLog &m : logs.messages())
        n += m.msg.find(r.text) != std::string::npos;
      return n;
    };
    EXPECT_EQ(channelpadding_update_padding_for_channel(chan, r.vars), -1);
    EXPECT_EQ(channelpadding_update_padding_for_channel(chan, r.vars), -1);
    EXPECT_EQ(warnings(), 1);
    next_ten_minutes();
    EXPECT_EQ(channelpadding_update_padding_for_channel(chan, r.vars), -1);
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(chan->padding_timeout_low_ms, 0);
  }
  options_->ProtocolWarnings = 0;
}

TEST_F(Padding, LinkAndPredictedCircuitLifetimes)
{
  struct Row {
    const char *name;
    std::vector<std::string> params;
    int canonical, or_port, client, peer_known, reduced, circuits_available;
    int lo, hi;
  } rows[] = {
      {"a client's link", {}, 1, 0, 0, 1, 0, 0, 180, 269},
      {"non-canonical", {}, 0, 1, 0, 1, 0, 0, 180, 269},
      {"reduced, no circuit timeout", {}, 0, 0, 0, 0, 1, 0, 90, 134},
      {"reduced, with a circuit timeout", {}, 0, 0, 0, 0, 1, 60, 180, 269},
      {"between public relays", {}, 1, 1, 0, 1, 0, 0, 2700, 4499},
      {"between public relays, short", {"nf_conntimeout_relays=60"}, 1, 1, 0, 1, 0, 0, 45, 74},
      {"from a relay's client channel", {}, 1, 1, 1, 1, 0, 0, 180, 269},
      {"to an unknown peer", {}, 1, 1, 0, 0, 0, 0, 180, 269},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    consensus(r.params);
    options_->ORPort_set = r.or_port;
    options_->ReducedConnectionPadding = r.reduced;
    options_->CircuitsAvailableTimeout = r.circuits_available;
    channel_t *chan = base(open_chan());
    chan->is_client = r.client;
    set_peer(chan, r.peer_known);
    const auto [lo, hi] =
        range_of([&] { return channelpadding_get_channel_idle_timeout(chan, r.canonical); });
    EXPECT_GE(lo, r.lo);
    EXPECT_LE(hi, r.hi);
    EXPECT_LT(lo, hi);
  }

  struct Circ {
    const char *name;
    std::vector<std::string> params;
    int reduced, circuits_available;
    int lo, hi;
  } circs[] = {
      {"consensus default", {}, 0, 0, 1800, 3599},
      {"reduced", {}, 1, 0, 900, 1799},
      {"the option", {}, 1, 100, 100, 199},
      {"consensus parameter", {"nf_conntimeout_clients=60"}, 0, 0, 60, 119},
  };
  for (const Circ &c : circs) {
    SCOPED_TRACE(c.name);
    consensus(c.params);
    options_->ReducedConnectionPadding = c.reduced;
    options_->CircuitsAvailableTimeout = c.circuits_available;
    const auto [lo, hi] = range_of(channelpadding_get_circuits_available_timeout);
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    EXPECT_LT(lo, hi);
  }
  options_->ORPort_set = 0;
}

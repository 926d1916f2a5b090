// Channels: states and transitions, the registry and its maps, the three
// closes and the cleanup after them, cells in and out, DESTROY cells, the
// circuit-ID half, the open actions and the statistics dump, over a fake
// transport.
#include "core/or/channel.h"
#include "core/or/channel_internal.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channelpadding.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/circuitmux.h"
#include "core/or/fake_channel.h"
#include "core/or/scheduler_env.h"
#include "core/or/relay.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> &events() { return fake_channel_log(); }

void note(const std::string &s) { events().push_back(s); }

std::string num(uint64_t v) { return std::to_string(v); }

// The neighbours, all recording.
void rec_n_chan_done(channel_t *chan, int status, int close_origin)
{
  note("n_chan_done " + num(chan->global_identifier) + " " + num(status) + " " +
       num(close_origin));
}
void rec_unlink(channel_t *chan, int reason)
{
  note("unlink " + num(chan->global_identifier) + " " + num(reason));
}
void rec_cbt_live(circuit_build_times_t *) { note("cbt_live"); }
void rec_set_status(const char *digest, int up)
{
  note(std::string("set_status ") + hex_str(digest, 2) + " " + num(up));
}
void rec_geoip(geoip_client_action_t action, const zub_addr_t *addr, const char *transport,
               time_t)
{
  note("geoip " + num(action) + " " + fmt_addr(addr) + " " + (transport ? transport : "-"));
}
void rec_dos(or_connection_t *) { note("dos"); }
int rec_pad_disable(channel_t *) { note("pad_disable"); return -1; }
void rec_pad_reduce(channel_t *) { note("pad_reduce"); }
void rec_sched_release(channel_t *chan) { note("sched_release " + num(chan->global_identifier)); }
void rec_sched_nowrite(channel_t *chan) { note("sched_nowrite " + num(chan->global_identifier)); }
int rec_flush(channel_t *chan, int max)
{
  note("flush " + num(chan->global_identifier) + " " + num(max));
  return 0;
}

// Every layer a channel's changes reach, recorded.
void use_recorders(channel_hooks_t *h)
{
  h->circuit_n_chan_done = rec_n_chan_done;
  h->circuit_unlink_all_from_channel = rec_unlink;
  h->circuit_build_times_network_is_live = rec_cbt_live;
  h->router_set_status = rec_set_status;
  h->geoip_note_client_seen = rec_geoip;
  h->dos_new_client_conn = rec_dos;
  h->channelpadding_disable_padding_on_channel = rec_pad_disable;
  h->channelpadding_reduce_padding_on_channel = rec_pad_reduce;
  h->scheduler_release_channel = rec_sched_release;
  h->scheduler_channel_doesnt_want_writes = rec_sched_nowrite;
  h->channel_flush_from_first_active_circuit = rec_flush;
}

class ChannelTest : public testing::Test {
 protected:
  SchedulerEnv sched_;  // the real scheduler hears of closing channels
  void SetUp() override
  {
    saved_hooks_ = *channel_hooks();
    use_recorders(channel_hooks());
    events().clear();
    update_approx_time(1000000);
    cells_baseline_ = get_total_cells_allocated();
  }
  void TearDown() override
  {
    channel_free_all();
    chan_circid_map_free_all();
    *channel_hooks() = saved_hooks_;
    EXPECT_EQ(get_total_cells_allocated(), cells_baseline_);
    update_approx_time(0);
  }

  // A registered fake channel in `state`, with `digest_byte` filling its
  // identity (0: none).
  FakeChannel *add(channel_state_t state, uint8_t digest_byte = 0, int wide = 1)
  {
    FakeChannel *f = fake_channel_new(wide);
    channel_t *chan = base(f);
    if (digest_byte)
      memset(chan->identity_digest, digest_byte, DIGEST_LEN);
    if (state == CHANNEL_STATE_CLOSING || state == CHANNEL_STATE_CLOSED ||
        state == CHANNEL_STATE_ERROR)
      chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    chan->state = state;
    channel_register(chan);
    return f;
  }

  bool is_in(smartlist_t *list, channel_t *chan) { return smartlist_contains(list, chan); }

  // A bare consensus holding nothing but the given parameters.
  static void install_consensus(const std::vector<std::string> &params)
  {
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = FLAV_NS;
    ns->routerstatus_list = smartlist_new();
    ns->net_params = smartlist_new();
    for (const std::string &p : params)
      smartlist_add(ns->net_params, zub_strdup(p.c_str()));
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
  }

  channel_hooks_t saved_hooks_;
  // The real layers again; the single-onion answer stays the test's.
  void use_real_neighbours()
  {
    *channel_hooks() = saved_hooks_;
  }
  uint64_t cells_baseline_ = 0;
};

packed_cell_t *make_packed(int wide, uint8_t command, circid_t id)
{
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.circ_id = id;
  cell.command = command;
  packed_cell_t *packed = packed_cell_new();
  cell_pack(packed, &cell, wide);
  return packed;
}

}  // namespace

TEST(ChannelStates, TransitionTableAndTexts)
{
  // Allowed moves; everything else, a state to itself included, is not.
  const bool allowed[6][6] = {
      // to: CLOSED OPENING OPEN  MAINT  CLOSING ERROR
      {false, true, false, false, false, false},   // from CLOSED
      {false, false, true, false, true, true},     // from OPENING
      {false, false, false, true, true, true},     // from OPEN
      {false, false, true, false, true, true},     // from MAINT
      {true, false, false, false, false, true},    // from CLOSING
      {false, false, false, false, false, false},  // from ERROR
  };
  for (int from = 0; from < 6; ++from)
    for (int to = 0; to < 6; ++to)
      EXPECT_EQ(channel_state_can_transition(channel_state_t(from), channel_state_t(to)),
                allowed[from][to])
          << from << " -> " << to;
  const char *texts[] = {"closed", "opening", "open", "temporarily suspended for maintenance",
                         "closing", "channel error"};
  for (int s = 0; s < 6; ++s) {
    EXPECT_TRUE(channel_state_is_valid(channel_state_t(s)));
    EXPECT_STREQ(channel_state_to_string(channel_state_t(s)), texts[s]);
  }
  for (int s : {-1, 6, 99}) {
    EXPECT_FALSE(channel_state_is_valid(channel_state_t(s)));
    EXPECT_STREQ(channel_state_to_string(channel_state_t(s)), "unknown or invalid channel state");
  }
}

TEST_F(ChannelTest, RegistryListsAndIdentityMap)
{
  FakeChannel *a = add(CHANNEL_STATE_OPENING, 0xaa);
  FakeChannel *b = add(CHANNEL_STATE_OPEN, 0xaa);
  LogCapture log(LOG_INFO);
  FakeChannel *anon = add(CHANNEL_STATE_OPENING);
  EXPECT_TRUE(log.contains("registered with no identity digest"));
  FakeChannel *done = add(CHANNEL_STATE_CLOSED, 0xbb);

  EXPECT_EQ(smartlist_len(channel_all_channels()), 4);
  EXPECT_EQ(smartlist_len(channel_active_channels()), 3);
  EXPECT_TRUE(is_in(channel_finished_channels(), base(done)));
  for (FakeChannel *f : {a, b, anon, done})
    EXPECT_EQ(channel_find_by_global_id(base(f)->global_identifier), base(f));
  // Newest first; a finished channel is not in the identity map.
  char digest[DIGEST_LEN];
  memset(digest, 0xaa, sizeof(digest));
  EXPECT_EQ(channel_identity_map_first(digest), base(b));
  EXPECT_EQ(base(b)->next_with_same_id.next, base(a));
  memset(digest, 0xbb, sizeof(digest));
  EXPECT_EQ(channel_identity_map_first(digest), nullptr);
  EXPECT_EQ(channel_identity_map_size(), 1u);
  // Registering again changes nothing.
  channel_register(base(a));
  EXPECT_EQ(smartlist_len(channel_all_channels()), 4);

  // Closing takes a channel out of the identity map; finishing moves it to
  // the finished list; the cleanup frees it and it is gone from both maps.
  channel_mark_for_close(base(b));
  memset(digest, 0xaa, sizeof(digest));
  EXPECT_EQ(channel_identity_map_first(digest), base(a));
  EXPECT_EQ(base(a)->next_with_same_id.next, nullptr);
  channel_closed(base(b));
  EXPECT_TRUE(is_in(channel_finished_channels(), base(b)));
  EXPECT_FALSE(is_in(channel_active_channels(), base(b)));
  const uint64_t b_id = base(b)->global_identifier;
  channel_run_cleanup();
  EXPECT_EQ(channel_find_by_global_id(b_id), nullptr);
  EXPECT_EQ(smartlist_len(channel_finished_channels()), 0);
  EXPECT_EQ(smartlist_len(channel_all_channels()), 2);
  channel_mark_for_close(base(a));
  EXPECT_EQ(channel_identity_map_size(), 0u);
}

// Each way to close: the reason, whether the transport is asked to close,
// and the state channel_closed ends in. Repeats and the other entry points
// change nothing once the channel is condemned.
TEST_F(ChannelTest, ThreeClosesOnceAndRepeated)
{
  struct Row {
    void (*close)(channel_t *);
    channel_close_reason_t reason;
    int transport_closes;
    channel_state_t final_state;
  } rows[] = {
      {channel_mark_for_close, CHANNEL_CLOSE_REQUESTED, 1, CHANNEL_STATE_CLOSED},
      {channel_close_from_lower_layer, CHANNEL_CLOSE_FROM_BELOW, 0, CHANNEL_STATE_CLOSED},
      {channel_close_for_error, CHANNEL_CLOSE_FOR_ERROR, 0, CHANNEL_STATE_ERROR},
  };
  for (const Row &r : rows) {
    for (channel_state_t from : {CHANNEL_STATE_OPENING, CHANNEL_STATE_OPEN, CHANNEL_STATE_MAINT}) {
      SCOPED_TRACE(testing::Message() << "reason " << r.reason << " from " << from);
      FakeChannel *f = add(from, 0x11);
      channel_t *chan = base(f);
      chan->has_been_open = from != CHANNEL_STATE_OPENING;
      const std::string id = num(chan->global_identifier);
      events().clear();
      r.close(chan);
      EXPECT_EQ(chan->state, CHANNEL_STATE_CLOSING);
      EXPECT_EQ(chan->reason_for_closing, r.reason);
      EXPECT_EQ(f->n_close, r.transport_closes);
      for (const Row &again : rows)
        again.close(chan);
      EXPECT_EQ(f->n_close, r.transport_closes);
      EXPECT_EQ(chan->reason_for_closing, r.reason);

      events().clear();
      channel_closed(chan);
      EXPECT_EQ(chan->state, r.final_state);
      // Circuits waiting for a channel that never opened fail before the
      // ones on it are unlinked.
      std::vector<std::string> expected;
      if (from == CHANNEL_STATE_OPENING)
        expected.push_back("n_chan_done " + id + " 0 0");
      expected.push_back("unlink " + id + " 8");
      expected.push_back("sched_release " + id);
      EXPECT_EQ(events(), expected);
      events().clear();
      channel_closed(chan);
      EXPECT_TRUE(events().empty());
    }
  }
  channel_run_cleanup();
  EXPECT_EQ(smartlist_len(channel_all_channels()), 0);
}

TEST_F(ChannelTest, MaintAndClosingTellTheScheduler)
{
  FakeChannel *f = add(CHANNEL_STATE_OPEN);
  channel_t *chan = base(f);
  events().clear();
  channel_change_state(chan, CHANNEL_STATE_MAINT);
  channel_change_state_open(chan);
  channel_close_from_lower_layer(chan);
  const std::string id = num(chan->global_identifier);
  ASSERT_GE(events().size(), 2u);
  EXPECT_EQ(events().front(), "sched_nowrite " + id);
  EXPECT_EQ(events().back(), "sched_release " + id);
}

// Inside a loop callback a closed channel stays whole; the cleanup after
// the turn frees it, and handles to it then read null.
TEST_F(ChannelTest, ClosedInACallbackFreedAfterTheTurn)
{
  // The fixture's scheduler environment owns the event base.
  initialize_mainloop_events();
  FakeChannel *f = add(CHANNEL_STATE_OPEN, 0x22);
  channel_t *chan = base(f);
  const uint64_t id = chan->global_identifier;
  channel_handle_t *handle = channel_handle_new(chan);
  channel_handle_t *second = channel_handle_new(chan);
  channel_handle_free(second);

  struct Ctx {
    channel_t *chan;
    channel_handle_t *handle;
    bool ran = false, whole = false;
  } ctx{chan, handle};
  mainloop_event_t *ev = mainloop_event_new(
      [](mainloop_event_t *, void *arg) {
        auto *c = static_cast<Ctx *>(arg);
        channel_mark_for_close(c->chan);
        channel_closed(c->chan);
        c->ran = true;
        c->whole = channel_handle_get(c->handle) == c->chan &&
                   c->chan->state == CHANNEL_STATE_CLOSED &&
                   channel_find_by_global_id(c->chan->global_identifier) == c->chan;
      },
      &ctx);
  mainloop_event_activate(ev);
  for (int i = 0; i < 100 && channel_handle_get(handle); ++i)
    event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK);
  EXPECT_TRUE(ctx.ran);
  EXPECT_TRUE(ctx.whole);
  EXPECT_EQ(channel_handle_get(handle), nullptr);
  EXPECT_EQ(channel_find_by_global_id(id), nullptr);
  channel_handle_free(handle);
  mainloop_event_free(ev);
}

// Shutdown over every state: live channels are closed first, every one
// is freed (LeakSanitizer checks the memory).
TEST_F(ChannelTest, FreeAllOverEveryState)
{
  std::vector<uint64_t> ids;
  for (channel_state_t s : {CHANNEL_STATE_OPENING, CHANNEL_STATE_OPEN, CHANNEL_STATE_MAINT,
                            CHANNEL_STATE_CLOSING, CHANNEL_STATE_CLOSED, CHANNEL_STATE_ERROR}) {
    FakeChannel *f = add(s, uint8_t(0x30 + s));
    ids.push_back(base(f)->global_identifier);
    channel_handle_t *h = channel_handle_new(base(f));
    channel_handle_free(h);
  }
  // One with a DESTROY still queued: its reserved ID is released.
  FakeChannel *q = add(CHANNEL_STATE_OPEN, 0x40);
  q->queued_writes = 1;
  channel_send_destroy(9, base(q), END_CIRC_REASON_FINISHED);
  EXPECT_EQ(circuit_id_in_use_on_channel(9, base(q)), 2);
  events().clear();
  channel_free_all();
  // Shutdown frees the multiplexer as it is; the circuit registry's own
  // shutdown releases the reservation.
  EXPECT_EQ(chan_circid_map_size(), 1u);
  chan_circid_map_free_all();
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(std::find(events().begin(), events().end(), "close " + num(ids[i])),
              events().end());
  for (uint64_t id : ids)
    EXPECT_NE(std::find(events().begin(), events().end(), "free " + num(id)), events().end());
  EXPECT_EQ(smartlist_len(channel_all_channels()), 0);
  EXPECT_EQ(channel_identity_map_size(), 0u);
}

// Writes by state and kind: only OPEN writes; the cell is always freed; a
// DESTROY's reservation ends whether or not it was written, except on a
// closing channel, where the cell is simply discarded.
TEST_F(ChannelTest, WritesByStateAndCounters)
{
  struct Row {
    channel_state_t state;
    int wide;
    int link_result;
    int expect;
  } rows[] = {
      {CHANNEL_STATE_OPEN, 1, 0, 0},     {CHANNEL_STATE_OPEN, 0, 0, 0},
      {CHANNEL_STATE_OPEN, 1, -1, -1},   {CHANNEL_STATE_OPENING, 1, 0, -1},
      {CHANNEL_STATE_MAINT, 0, 0, -1},   {CHANNEL_STATE_CLOSING, 1, 0, -1},
  };
  for (const Row &r : rows) {
    for (uint8_t command : {uint8_t(CELL_RELAY), uint8_t(CELL_DESTROY)}) {
      SCOPED_TRACE(testing::Message() << "state " << r.state << " wide " << r.wide << " command "
                                      << int(command) << " link " << r.link_result);
      FakeChannel *f = add(r.state, 0, r.wide);
      channel_t *chan = base(f);
      f->write_result = r.link_result;
      const circid_t id = r.wide ? 0x10203 : 0x203;
      channel_note_destroy_pending(chan, id);
      ASSERT_EQ(circuit_id_in_use_on_channel(id, chan), 2);
      update_approx_time(1000050);
      EXPECT_EQ(channel_write_packed_cell(chan, make_packed(r.wide, command, id)), r.expect);
      const bool cleared = command == CELL_DESTROY && r.state != CHANNEL_STATE_CLOSING;
      EXPECT_EQ(circuit_id_in_use_on_channel(id, chan), cleared ? 0 : 2);
      EXPECT_EQ(f->n_written, r.state == CHANNEL_STATE_OPEN && r.link_result == 0);
      EXPECT_EQ(chan->n_cells_xmitted, uint64_t(r.expect == 0));
      EXPECT_EQ(chan->n_bytes_xmitted, r.expect == 0 ? (r.wide ? 514u : 512u) : 0u);
      EXPECT_EQ(chan->timestamp_xmit, r.expect == 0 ? 1000050 : 0);
      if (r.expect == 0) {
        EXPECT_EQ(f->last_written[r.wide ? 4 : 2], command);
      }
      channel_mark_circid_usable(chan, id);
      update_approx_time(1000000);
    }
  }
}

TEST_F(ChannelTest, ReceivedCellsCountOnlyWithAHandler)
{
  static int handled;
  handled = 0;
  for (int wide : {0, 1}) {
    FakeChannel *f = add(CHANNEL_STATE_OPEN, 0, wide);
    channel_t *chan = base(f);
    cell_t cell = {};
    channel_process_cell(chan, &cell);
    EXPECT_EQ(chan->n_cells_recved, 0u);
    EXPECT_EQ(chan->timestamp_recv, 0);
    channel_set_cell_handlers(chan, [](channel_t *, cell_t *) { ++handled; }, nullptr);
    update_approx_time(1000007);
    channel_process_cell(chan, &cell);
    channel_process_cell(chan, &cell);
    EXPECT_EQ(chan->n_cells_recved, 2u);
    EXPECT_EQ(chan->n_bytes_recved, wide ? 1028u : 1024u);
    EXPECT_EQ(chan->timestamp_recv, 1000007);
    EXPECT_EQ(chan->timestamp_active, 1000007);
    channel_mark_for_close(chan);
    EXPECT_EQ(channel_get_cell_handler(chan), nullptr);
    // A closing channel still delivers what arrives.
    channel_process_cell(chan, &cell);
    EXPECT_EQ(chan->n_cells_recved, 3u);
  }
  EXPECT_EQ(handled, 6);
}

TEST_F(ChannelTest, FlushAsksForAtMostTwoHundredFiftySix)
{
  FakeChannel *f = add(CHANNEL_STATE_OPEN);
  channel_t *chan = base(f);
  const std::string id = num(chan->global_identifier);
  // Nothing waiting: no flush at all.
  EXPECT_EQ(channel_flush_some_cells(chan, -1), 0);
  f->queued_writes = 1;  // keeps the DESTROY queued in the multiplexer
  channel_send_destroy(5, chan, END_CIRC_REASON_FINISHED);
  ASSERT_TRUE(channel_more_to_flush(chan));
  events().clear();
  channel_flush_some_cells(chan, 0);
  channel_flush_some_cells(chan, -1);
  channel_flush_some_cells(chan, 300);
  channel_flush_some_cells(chan, 256);
  channel_flush_some_cells(chan, 7);
  EXPECT_EQ(events(), (std::vector<std::string>{"flush " + id + " 256", "flush " + id + " 256",
                                                "flush " + id + " 256", "flush " + id + " 7"}));
  channel_change_state(chan, CHANNEL_STATE_MAINT);
  events().clear();
  EXPECT_EQ(channel_flush_some_cells(chan, 5), 0);
  EXPECT_TRUE(events().empty());
  // The real flush sends the DESTROY and frees its ID.
  use_real_neighbours();
  channel_change_state_open(chan);
  EXPECT_EQ(channel_flush_some_cells(chan, -1), 1);
  EXPECT_EQ(circuit_id_in_use_on_channel(5, chan), 0);
  EXPECT_FALSE(channel_more_to_flush(chan));
}

TEST_F(ChannelTest, DestroyCells)
{
  use_real_neighbours();
  FakeChannel *f = add(CHANNEL_STATE_OPEN, 0, 0);
  channel_t *chan = base(f);
  // With nothing queued below, the DESTROY leaves at once: narrow ID,
  // command, reason.
  EXPECT_EQ(channel_send_destroy(0x1234, chan, END_CIRC_REASON_REQUESTED), 0);
  EXPECT_EQ(f->n_written, 1);
  const uint8_t head[] = {0x12, 0x34, CELL_DESTROY, END_CIRC_REASON_REQUESTED, 0};
  EXPECT_EQ(memcmp(f->last_written, head, sizeof(head)), 0);
  circid_t id = 0;
  packed_cell_t *packed = make_packed(0, CELL_DESTROY, 0x1234);
  EXPECT_EQ(packed_cell_is_destroy(chan, packed, &id), 1);
  EXPECT_EQ(id, 0x1234u);
  packed_cell_free(packed);
  packed = make_packed(0, CELL_RELAY, 0x1234);
  EXPECT_EQ(packed_cell_is_destroy(chan, packed, &id), 0);
  packed_cell_free(packed);
  EXPECT_EQ(circuit_id_in_use_on_channel(0x1234, chan), 0);


  // Waiting below: the ID stays reserved until the cell leaves, and a
  // channel that was waiting for cells is scheduled, so the cell leaves at
  // the next chance rather than with the channel's next other traffic.
  f->queued_writes = 1;
  chan->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
  channel_send_destroy(0x99, chan, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(f->n_written, 1);
  EXPECT_EQ(circuit_id_in_use_on_channel(0x99, chan), 2);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 1u);
  EXPECT_EQ(chan->scheduler_state, SCHED_CHAN_PENDING);

  LogCapture log(LOG_WARN);
  channel_send_destroy(0, chan, 1);
  EXPECT_TRUE(log.contains("Attempted to send a destroy cell for circID 0 on a channel"));
  channel_mark_for_close(chan);
  channel_send_destroy(7, chan, 1);
  EXPECT_TRUE(log.contains("Someone called channel_send_destroy() for circID 7 on a channel"));
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 1u);
  EXPECT_EQ(circuit_id_in_use_on_channel(7, chan), 0);
}

TEST_F(ChannelTest, CircuitIdHalf)
{
  crypto_pk_t *k1 = crypto_pk_new();
  crypto_pk_t *k2 = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key(k1), 0);
  ASSERT_EQ(crypto_pk_generate_key(k2), 0);
  if (crypto_pk_cmp_keys(k1, k2) > 0)
    std::swap(k1, k2);
  static crypto_pk_t *server_key, *client_key;
  server_key = k1;  // the smaller
  client_key = k2;
  channel_hooks()->get_server_identity_key = [] { return server_key; };
  channel_hooks()->get_tlsclient_identity_key = [] { return client_key; };
  struct Row {
    int incoming;
    int consider;
    crypto_pk_t *received;
    circ_id_type_t expect;
  } rows[] = {
      {1, 0, nullptr, CIRC_ID_TYPE_LOWER},  {0, 0, k1, CIRC_ID_TYPE_HIGHER},
      {1, 1, nullptr, CIRC_ID_TYPE_NEITHER}, {0, 1, nullptr, CIRC_ID_TYPE_NEITHER},
      // incoming: our server key k1 is smaller than k2
      {1, 1, k2, CIRC_ID_TYPE_LOWER},       {1, 1, k1, CIRC_ID_TYPE_HIGHER},
      // outgoing: our client key k2 is larger than k1
      {0, 1, k1, CIRC_ID_TYPE_HIGHER},
  };
  for (const Row &r : rows) {
    FakeChannel *f = add(CHANNEL_STATE_OPENING);
    channel_t *chan = base(f);
    chan->is_incoming = r.incoming;
    chan->wide_circ_ids = 1;
    channel_set_circid_type(chan, r.received, r.consider);
    EXPECT_EQ(chan->circ_id_type, unsigned(r.expect))
        << "incoming " << r.incoming << " consider " << r.consider;
    EXPECT_EQ(chan->wide_circ_ids, 1u);
  }
  crypto_pk_free(k1);
  crypto_pk_free(k2);
}

// As the daemon is wired: an incoming link compares the relay's identity
// key, an outgoing one the key it shows as a TLS client.
TEST_F(ChannelTest, CircuitIdHalfFromTheRelaysOwnKeys)
{
  crypto_pk_t *keys[3];
  for (crypto_pk_t *&k : keys) {
    k = crypto_pk_new();
    ASSERT_EQ(crypto_pk_generate_key(k), 0);
  }
  std::sort(std::begin(keys), std::end(keys),
            [](crypto_pk_t *a, crypto_pk_t *b) { return crypto_pk_cmp_keys(a, b) < 0; });
  crypto_pk_t *low = keys[0], *mid = keys[1], *high = keys[2];
  or_options_t *options = get_options_mutable();
  const int saved_orport_set = options->ORPort_set;
  options->ORPort_set = 1;
  set_server_identity_key(crypto_pk_dup_key(low));
  set_client_identity_key(crypto_pk_dup_key(high));
  struct Row {
    int incoming;
    crypto_pk_t *received;
    circ_id_type_t expect;
  } rows[] = {
      {1, mid, CIRC_ID_TYPE_LOWER},   // our identity key is the smaller
      {0, mid, CIRC_ID_TYPE_HIGHER},  // our TLS client key is the larger
      {1, high, CIRC_ID_TYPE_LOWER},  // not the client key, which equals it
  };
  for (const Row &r : rows) {
    channel_t *chan = base(add(CHANNEL_STATE_OPENING));
    chan->is_incoming = r.incoming;
    channel_set_circid_type(chan, r.received, 1);
    EXPECT_EQ(chan->circ_id_type, unsigned(r.expect)) << "incoming " << r.incoming;
  }
  router_free_all();
  options->ORPort_set = saved_orport_set;
  for (crypto_pk_t *k : keys)
    crypto_pk_free(k);
}

TEST_F(ChannelTest, OpenActionsPerKind)
{
  zub_addr_t addr;
  zub_addr_parse(&addr, "127.0.0.7");
  struct Row {
    const char *name;
    int incoming, client, have_addr;
    const char *transport;
    std::vector<std::string> expect;  // between the state change and n_chan_done
  } rows[] = {
      {"outgoing", 0, 0, 1, nullptr, {"cbt_live", "set_status 5555 1"}},
      {"outgoing client mark", 0, 1, 1, nullptr, {"cbt_live", "set_status 5555 1"}},
      {"incoming client", 1, 1, 1, "obfs9", {"geoip 0 127.0.0.7 obfs9", "dos"}},
      {"incoming client, no transport", 1, 1, 1, nullptr, {"geoip 0 127.0.0.7 -", "dos"}},
      {"incoming client, no address", 1, 1, 0, nullptr, {}},
      {"incoming relay", 1, 0, 1, nullptr, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    FakeChannel *f = add(CHANNEL_STATE_OPENING, 0x55);
    channel_t *chan = base(f);
    chan->is_incoming = r.incoming;
    chan->is_client = r.client;
    f->have_addr = r.have_addr;
    f->addr = addr;
    f->transport = r.transport;
    events().clear();
    channel_change_state_open(chan);
    std::vector<std::string> expect = r.expect;
    expect.push_back("n_chan_done " + num(chan->global_identifier) + " 1 0");
    EXPECT_EQ(events(), expect);
    EXPECT_TRUE(chan->has_been_open);
  }
}

TEST_F(ChannelTest, OpenActionsPadding)
{
  or_options_t *options = get_options_mutable();
  const int saved_padding = options->ConnectionPadding;
  const int saved_reduced = options->ReducedConnectionPadding;
  const int saved_md = options->UseMicrodescriptors;
  options->UseMicrodescriptors = 0;  // the installed consensus is the one in use
  struct Row {
    int padding_enabled, connection_padding, reduced, single_onion, no_single_onion_padding;
    const char *expect;  // null: nothing
  } rows[] = {
      {0, -1, 1, 0, 0, nullptr},       {0, 0, 1, 0, 0, nullptr},
      {1, -1, 0, 0, 0, nullptr},       {1, -1, 1, 0, 0, "pad_reduce"},
      {0, 1, 1, 0, 0, "pad_reduce"},   {1, 0, 1, 0, 0, "pad_disable"},
      {0, 1, 0, 1, 0, nullptr},        {1, -1, 1, 1, 0, "pad_reduce"},
      {0, 1, 0, 1, 1, "pad_disable"},  {1, -1, 1, 1, 1, "pad_disable"},
      {1, -1, 1, 0, 1, "pad_reduce"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.padding_enabled << r.connection_padding << r.reduced
                                    << r.single_onion << r.no_single_onion_padding);
    networkstatus_vote_free(current_ns_consensus);
    if (r.no_single_onion_padding)
      install_consensus({"nf_pad_single_onion=0"});
    options->ConnectionPadding = r.connection_padding;
    options->ReducedConnectionPadding = r.reduced;
    options->HiddenServiceSingleHopMode = options->HiddenServiceNonAnonymousMode = r.single_onion;
    FakeChannel *f = add(CHANNEL_STATE_OPENING);
    channel_t *chan = base(f);
    chan->is_incoming = 1;
    chan->padding_enabled = r.padding_enabled;
    events().clear();
    channel_change_state_open(chan);
    const bool disabled = std::find(events().begin(), events().end(), "pad_disable") != events().end();
    const bool reduced = std::find(events().begin(), events().end(), "pad_reduce") != events().end();
    EXPECT_EQ(disabled, r.expect && std::string(r.expect) == "pad_disable");
    EXPECT_EQ(reduced, r.expect && std::string(r.expect) == "pad_reduce");
  }
  networkstatus_vote_free(current_ns_consensus);
  // Turning padding off over no link of protocol 5 or later asks the peer
  // nothing: a negotiation cell never reaches a link that predates it.
  use_real_neighbours();
  options->ConnectionPadding = 0;
  FakeChannel *f = add(CHANNEL_STATE_OPENING);
  base(f)->is_incoming = 1;
  base(f)->padding_enabled = 1;
  channel_change_state_open(base(f));
  EXPECT_FALSE(base(f)->padding_enabled);
  EXPECT_EQ(f->n_write_cell, 0);
  EXPECT_EQ(channelpadding_send_disable_command(base(f)), -1);
  options->ConnectionPadding = saved_padding;
  options->ReducedConnectionPadding = saved_reduced;
  options->UseMicrodescriptors = saved_md;
  options->HiddenServiceSingleHopMode = options->HiddenServiceNonAnonymousMode = 0;
}

TEST_F(ChannelTest, StatisticsDumpOnAFixedClock)
{
  {
    LogCapture empty(LOG_INFO);
    channel_dumpstats(LOG_NOTICE);
    ASSERT_EQ(empty.messages().size(), 1u);
    EXPECT_EQ(message_text(empty.messages()[0]), "No channels to dump");
    EXPECT_EQ(empty.messages()[0].severity, LOG_NOTICE);
  }

  // Created at T, dumped at T+100.
  FakeChannel *a = add(CHANNEL_STATE_OPEN, 0xab);
  channel_t *ca = base(a);
  a->have_addr = 1;
  zub_addr_parse(&a->addr, "127.0.0.9");
  a->canonical = 1;
  ca->timestamp_active = 1000040;
  ca->timestamp_client = 1000010;
  ca->timestamp_recv = 1000020;
  ca->timestamp_xmit = 1000030;
  ca->n_bytes_recved = 51400;
  ca->n_cells_recved = 100;
  ca->n_bytes_xmitted = 2570;
  ca->n_cells_xmitted = 5;
  ca->is_client = 1;
  FakeChannel *b = add(CHANNEL_STATE_CLOSED);
  channel_t *cb = base(b);
  cb->is_incoming = 1;
  cb->is_bad_for_new_circs = 1;
  b->canonical_reliable = 1;
  update_approx_time(1000100);

  LogCapture log(LOG_INFO);
  channel_dumpstats(LOG_INFO);
  auto ptr = [](const void *p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return std::string(buf);
  };
  const std::string ia = num(ca->global_identifier), ib = num(cb->global_identifier);
  const std::vector<std::string> expected = {
      "Dumping statistics about 2 channels:",
      "1 are active, and 1 are done and waiting for cleanup",
      "Channel " + ia + " (at " + ptr(ca) + ") with transport fake channel is in state open (2)",
      " * Channel " + ia + " was created at 1000000 (100 seconds ago) and last active at 1000040 "
      "(60 seconds ago)",
      " * Channel " + ia + " says it is connected to an OR with digest " +
          "ABABABABABABABABABABABABABABABABABABABAB",
      " * Channel " + ia + " says its remote address is [scrubbed], and gives a canonical "
      "description of \"[scrubbed]\" and an actual description of \"[scrubbed]\"",
      " * Channel " + ia + " has these marks: !bad_for_new_circs canonical "
      "!is_canonical_is_reliable client !local outgoing",
      " * Channel " + ia + " has 0 active circuits out of 0 in total",
      " * Channel " + ia + " was last used by a client at 1000010 (90 seconds ago)",
      " * Channel " + ia + " last received a cell at 1000020 (80 seconds ago)",
      " * Channel " + ia + " last transmitted a cell at 1000030 (70 seconds ago)",
      " * Channel " + ia + " has received 51400 bytes in 100 cells and transmitted 2570 bytes "
      "in 5 cells",
      " * Channel " + ia + " has averaged 514.000000 bytes received per second",
      " * Channel " + ia + " has averaged 1.000000 cells received per second",
      " * Channel " + ia + " has averaged 25.700000 bytes transmitted per second",
      " * Channel " + ia + " has averaged 20.000000 seconds between transmitted cells",
      "Channel " + ib + " (at " + ptr(cb) + ") with transport fake channel is in state closed (0)",
      " * Channel " + ib + " was created at 1000000 (100 seconds ago) and last active at 0 "
      "(1000100 seconds ago)",
      " * Channel " + ib + " does not know the digest of the OR it is connected to",
      " * Channel " + ib + " does not know its remote address, but gives a canonical "
      "description of \"[scrubbed]\" and an actual description of \"[scrubbed]\"",
      " * Channel " + ib + " has these marks: bad_for_new_circs !canonical "
      "is_canonical_is_reliable !client !local incoming",
      " * Channel " + ib + " has 0 active circuits out of 0 in total",
      " * Channel " + ib + " was last used by a client at 0 (1000100 seconds ago)",
      " * Channel " + ib + " last received a cell at 0 (1000100 seconds ago)",
      " * Channel " + ib + " last transmitted a cell at 0 (1000100 seconds ago)",
      " * Channel " + ib + " has received 0 bytes in 0 cells and transmitted 0 bytes in 0 cells",
      "Done spamming about channels now",
  };
  std::vector<std::string> got;
  for (const CapturedLog &m : log.messages()) {
    EXPECT_EQ(m.severity, LOG_INFO);
    EXPECT_TRUE(m.domain & LD_GENERAL);
    got.push_back(message_text(m));
  }
  EXPECT_EQ(got, expected);
}

TEST_F(ChannelTest, WeakHandles)
{
  FakeChannel *f = fake_channel_new();
  channel_t *chan = base(f);
  channel_handle_t *h1 = channel_handle_new(chan);
  channel_handle_t *h2 = channel_handle_new(chan);
  EXPECT_EQ(h1->head, h2->head);
  EXPECT_EQ(chan->handle_head->references, 2u);
  channel_handle_free(h1);
  EXPECT_EQ(h1, nullptr);
  EXPECT_EQ(channel_handle_get(h2), chan);
  chan->state = CHANNEL_STATE_ERROR;
  chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
  channel_free(chan);
  EXPECT_EQ(channel_handle_get(h2), nullptr);
  channel_handle_free(h2);  // the head goes with the last handle
  channel_handle_free_(nullptr);
  // A record freed with no handle left takes its head along.
  f = fake_channel_new();
  channel_handle_t *h3 = channel_handle_new(base(f));
  channel_handle_free(h3);
  base(f)->state = CHANNEL_STATE_CLOSED;
  base(f)->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  channel_free_(base(f));
}

TEST_F(ChannelTest, ContractBreachesAreFatal)
{
  FakeChannel *f = add(CHANNEL_STATE_OPEN);
  channel_t *chan = base(f);
  EXPECT_DEATH(channel_change_state(chan, CHANNEL_STATE_OPEN), "to_state != CHANNEL_STATE_OPEN");
  EXPECT_DEATH(channel_change_state(chan, CHANNEL_STATE_CLOSED),
               "channel_state_can_transition");
  EXPECT_DEATH(channel_change_state(chan, CHANNEL_STATE_CLOSING),
               "reason_for_closing != CHANNEL_NOT_CLOSING");
  EXPECT_DEATH(channel_free_(chan), "CHANNEL_FINISHED");
  chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  chan->state = CHANNEL_STATE_CLOSED;
  EXPECT_DEATH(channel_free_(chan), "!chan->registered");
  EXPECT_DEATH(channel_set_cell_handlers(chan, nullptr, nullptr), "CHANNEL_CAN_HANDLE_CELLS");
  packed_cell_t *cell = packed_cell_new();
  EXPECT_DEATH(channel_write_packed_cell(chan, cell), "CHANNEL_CAN_HANDLE_CELLS");
  packed_cell_free(cell);
  chan->state = CHANNEL_STATE_OPEN;
  chan->reason_for_closing = CHANNEL_NOT_CLOSING;
  chan->describe_transport = nullptr;
  EXPECT_DEATH(channel_describe_transport(chan), "chan->describe_transport");
  chan->describe_transport = fake_channel_ops::describe_transport;
  EXPECT_DEATH(channel_is_client(nullptr), "chan");
}

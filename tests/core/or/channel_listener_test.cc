// Channel listeners: the incoming queue before and after the callback,
// closing with channels still queued, the shared identifier sequence, the
// state table, shutdown over every state and the statistics dump.
#include "core/or/channel_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/or/channel.h"
#include "core/or/channel_internal.h"
#include "core/or/fake_channel.h"
#include "core/or/quiet_neighbours.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

// The callback is a plain function without a context argument, so it records into globals; SetUp
// empties them for each test.
std::vector<channel_t *> delivered;
std::vector<bool> delivered_incoming;

// The is_incoming flag is saved at the moment of delivery, which shows that it is already set when
// the callback runs and not just afterwards.
void record_delivery(channel_listener_t *, channel_t *chan)
{
  delivered.push_back(chan);
  delivered_incoming.push_back(chan->is_incoming);
}

// What the TLS listener's close does: queued channels are marked for close,
// the queue goes, and the listener is closed.
void close_like_tls(channel_listener_t *l)
{
  // The list exists only while channels are waiting, so it may be null here.
  if (l->incoming_list) {
    SMARTLIST_FOREACH_BEGIN (l->incoming_list, channel_t *, chan) {
      // Marking does not free the channel; it stays registered until channel cleanup or
      // channel_free_all.
      channel_mark_for_close(chan);
    } SMARTLIST_FOREACH_END(chan);
    smartlist_free(l->incoming_list);
  }
  // CLOSED can be reached only from CLOSING, so this function relies on its caller having made
  // that move first. Called on a LISTENING listener it would be fatal.
  channel_listener_change_state(l, CHANNEL_LISTENER_STATE_CLOSED);
}

const char *describe(channel_listener_t *) { return "test listener"; }

int n_freed = 0;
// Only counts the call, so a test can tell how many listeners were freed; there is nothing extra
// in these listeners to release.
void count_free(channel_listener_t *) { ++n_freed; }

class ChannelListener : public testing::Test {
 protected:
  void SetUp() override
  {
    delivered.clear();
    delivered_incoming.clear();
    n_freed = 0;
    // The statistics test expects this exact second as the creation time.
    update_approx_time(1000000);
  }
  void TearDown() override
  {
    channel_free_all();
    update_approx_time(0);
  }

  // A registered LISTENING listener.
  static channel_listener_t *listener()
  {
    // Registering comes last, when state and callbacks are complete. After that the listener
    // belongs to the registry: tests let channel_listener_run_cleanup or channel_free_all free it.
    auto *l = zub_new_zero<channel_listener_t>();
    channel_init_listener(l);
    l->state = CHANNEL_LISTENER_STATE_LISTENING;
    l->close = close_like_tls;
    l->describe_transport = describe;
    l->free_fn = count_free;
    channel_listener_register(l);
    return l;
  }
  static channel_t *channel()
  {
    channel_t *chan = base(fake_channel_new());
    channel_register(chan);
    return chan;
  }

  QuietNeighbours quiet_;
};

}  // namespace

TEST_F(ChannelListener, QueueUntilTheCallbackThenDeliverInOrder)
{
  channel_listener_t *l = listener();
  channel_t *a = channel();
  channel_t *b = channel();
  // There is no callback yet, so the channel waits in a list that is created when first needed.
  channel_listener_queue_incoming(l, a);
  channel_listener_queue_incoming(l, b);
  EXPECT_TRUE(delivered.empty());
  ASSERT_NE(l->incoming_list, nullptr);
  EXPECT_EQ(smartlist_len(l->incoming_list), 2);

  // Setting the callback hands over the waiting channels at once, oldest first, and drops the
  // emptied list.
  channel_listener_set_listener_fn(l, record_delivery);
  EXPECT_EQ(delivered, (std::vector<channel_t *>{a, b}));
  EXPECT_EQ(delivered_incoming, (std::vector<bool>{true, true}));
  EXPECT_EQ(l->incoming_list, nullptr);

  // With the callback in place and nothing waiting, delivery is immediate.
  update_approx_time(1000050);
  channel_t *c = channel();
  channel_listener_queue_incoming(l, c);
  EXPECT_EQ(delivered.back(), c);
  EXPECT_EQ(l->incoming_list, nullptr);
  // Channels that had to wait count as well: two from the queue and one delivered directly make 3.
  // The timestamps show the later second because the third channel arrived after the clock moved.
  EXPECT_EQ(l->n_accepted, 3u);
  EXPECT_EQ(l->timestamp_accepted, 1000050);
  EXPECT_EQ(l->timestamp_active, 1000050);
}

TEST_F(ChannelListener, ClosingMarksQueuedChannelsAndCleanupFrees)
{
  channel_listener_t *l = listener();
  channel_t *a = channel();
  channel_listener_queue_incoming(l, a);
  // The request records its reason, moves the listener to CLOSING and calls the close callback,
  // which ends in CLOSED. The listener then moves from the active to the finished list but stays
  // allocated until cleanup runs.
  channel_listener_mark_for_close(l);
  EXPECT_EQ(l->state, CHANNEL_LISTENER_STATE_CLOSED);
  EXPECT_EQ(l->reason_for_closing, CHANNEL_LISTENER_CLOSE_REQUESTED);
  EXPECT_TRUE(CHANNEL_CONDEMNED(a));
  EXPECT_TRUE(smartlist_contains(channel_listener_finished_listeners(), l));
  EXPECT_FALSE(smartlist_contains(channel_listener_active_listeners(), l));
  // A second request is ignored.
  channel_listener_mark_for_close(l);
  channel_listener_run_cleanup();
  EXPECT_EQ(n_freed, 1);
  EXPECT_EQ(smartlist_len(channel_listener_all_listeners()), 0);
}

TEST_F(ChannelListener, IdentifiersShareTheChannelsSequence)
{
  channel_t *a = channel();
  channel_listener_t *l = listener();
  channel_t *b = channel();
  // Creation order matters here: if a has identifier n, the listener takes n + 1 and b takes n +
  // 2.
  EXPECT_EQ(l->global_identifier, a->global_identifier + 1);
  EXPECT_EQ(b->global_identifier, l->global_identifier + 1);
}

TEST_F(ChannelListener, StatesAndTransitions)
{
  using S = channel_listener_state_t;
  const S C = CHANNEL_LISTENER_STATE_CLOSED, L = CHANNEL_LISTENER_STATE_LISTENING,
          G = CHANNEL_LISTENER_STATE_CLOSING, E = CHANNEL_LISTENER_STATE_ERROR;
  // Each row lists every state that may follow. The loops try all 16 pairs, staying in the same
  // state included: 5 are allowed and 11 refused, and nothing leads out of ERROR.
  struct Row {
    S from;
    std::vector<S> to;
    const char *text;
  } rows[] = {
      {C, {L}, "closed"},
      {L, {G, E}, "listening"},
      {G, {C, E}, "closing"},
      {E, {}, "channel listener error"},
  };
  for (const Row &r : rows) {
    EXPECT_STREQ(channel_listener_state_to_string(r.from), r.text);
    for (S to : {C, L, G, E}) {
      const bool allowed = std::find(r.to.begin(), r.to.end(), to) != r.to.end();
      EXPECT_EQ(channel_listener_state_can_transition(r.from, to), allowed)
          << r.text << " to " << channel_listener_state_to_string(to);
    }
  }
  EXPECT_STREQ(channel_listener_state_to_string(CHANNEL_LISTENER_STATE_LAST),
               "unknown or invalid channel listener state");
  EXPECT_FALSE(channel_listener_state_is_valid(CHANNEL_LISTENER_STATE_LAST));
}

TEST_F(ChannelListener, ShutdownOverEveryState)
{
  channel_listener_t *listening = listener();
  // Two channels are left in the queue so that shutdown also meets a listener with work still
  // waiting.
  channel_listener_queue_incoming(listening, channel());
  channel_listener_queue_incoming(listening, channel());
  channel_listener_t *closing = listener();
  // The reason has to be set before the change of state, as entering CLOSING without one is fatal.
  closing->reason_for_closing = CHANNEL_LISTENER_CLOSE_FOR_ERROR;
  // Changing the state directly skips the close callback, so this listener stays halfway, in
  // CLOSING, when shutdown begins.
  channel_listener_change_state(closing, CHANNEL_LISTENER_STATE_CLOSING);
  channel_listener_t *closed = listener();
  channel_listener_mark_for_close(closed);
  channel_listener_t *error = listener();
  error->reason_for_closing = CHANNEL_LISTENER_CLOSE_FOR_ERROR;
  channel_listener_change_state(error, CHANNEL_LISTENER_STATE_ERROR);
  EXPECT_EQ(smartlist_len(channel_listener_all_listeners()), 4);
  channel_free_all();
  // Each of the four is freed once, whatever state it was in, and the queued channels go in the
  // same call.
  EXPECT_EQ(n_freed, 4);
  EXPECT_EQ(smartlist_len(channel_all_channels()), 0);
}

TEST_F(ChannelListener, StatisticsDump)
{
  {
    // The inner block ends this capture before the second one starts, so the two dumps are checked
    // separately.
    LogCapture log(LOG_INFO);
    channel_listener_dumpstats(LOG_INFO);
    EXPECT_TRUE(log.contains("No channel listeners to dump"));
  }
  channel_listener_t *l = listener();
  channel_listener_set_listener_fn(l, record_delivery);
  for (int i = 0; i < 4; ++i)
    channel_listener_queue_incoming(l, channel());
  // Two seconds after creation, 4 accepted channels give the average of 2.000000 per second
  // expected below.
  update_approx_time(1000002);
  LogCapture log(LOG_INFO);
  channel_listener_dumpstats(LOG_INFO);
  const std::string id = std::to_string(l->global_identifier);
  const std::vector<std::string> lines = {
           std::string("Dumping statistics about 1 channel listeners:"),
           std::string("1 are active and 0 are done and waiting for cleanup"),
           "Channel listener " + id + " (at ",
           std::string("with transport test listener is in state listening (1)"),
           " * Channel listener " + id +
               " was created at 1000000 (2 seconds ago) and last active at 1000000 (2 seconds "
               "ago)",
           " * Channel listener " + id +
               " last accepted an incoming channel at 1000000 (2 seconds ago) and has accepted "
               "4 channels in total",
           " * Channel listener " + id + " has averaged 2.000000 incoming channels per second",
           std::string("Done spamming about channel listeners now"),
  };
  for (const std::string &line : lines)
    EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(ChannelListener, MisuseIsFatal)
{
  // Each death test runs in a child process, so this one listener is still LISTENING, with no
  // callback and no reason, for all five checks.
  channel_listener_t *l = listener();
  EXPECT_DEATH(channel_listener_free_(l), "state_is_finished");
  // Processing the queue requires a callback to deliver to, and none has been set.
  EXPECT_DEATH(channel_listener_process_incoming(l), "listener");
  EXPECT_DEATH(channel_listener_change_state(l, CHANNEL_LISTENER_STATE_CLOSED),
               "can_transition");
  // The table allows this move, so it is the missing reason that stops it, unlike the forbidden
  // move above.
  EXPECT_DEATH(channel_listener_change_state(l, CHANNEL_LISTENER_STATE_CLOSING),
               "reason_for_closing");
  EXPECT_DEATH(channel_listener_queue_incoming(l, nullptr), "incoming");
}

// Subscriptions and the event queue on the real event base: SETEVENTS,
// the global mask, delivery by the main-loop flush (events queued on other
// threads included), the recursion guard, the controllers' log sink range
// and the per-second timer.
#include "feature/control/control_events.h"

#include <event2/event.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop_timer_internal.h"
#include "feature/control/control_fixture.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

// Combines event codes into a subscription mask with one bit per code; an empty list gives 0.
uint64_t mask_of(std::initializer_list<int> codes)
{
  uint64_t m = 0;
  for (int c : codes)
    m |= EVENT_MASK_(c);
  return m;
}

TEST_F(ControlTest, SeteventsReplacesTheSubscriptions)
{
  // The full mask and the argument naming every event are both built from the table, which ends at
  // a null name.
  uint64_t every = 0;
  std::string every_name;
  for (const control_event_t *e = control_event_table; e->event_name; ++e) {
    every |= EVENT_MASK_(e->event_code);
    every_name += std::string(" ") + e->event_name;
  }
  // The rows run in order on one connection, so a refused command shows the mask left by the row
  // before it, here that of all events. Names match in either case, retired words are accepted
  // with a warning but set no bit, and a tab does not separate words.
  const struct {
    std::string args, reply;
    uint64_t mask;
    const char *warning;
  } cases[] = {
      {" circ stream", "250 OK\r\n", mask_of({EVENT_CIRCUIT_STATUS, EVENT_STREAM_STATUS}),
       nullptr},
      {"", "250 OK\r\n", 0, nullptr},
      {" EXTENDED CIRC", "250 OK\r\n", mask_of({EVENT_CIRCUIT_STATUS}),
       "The \"EXTENDED\" SETEVENTS argument is no longer supported."},
      {" authdir_newdescs", "250 OK\r\n", 0,
       "The \"authdir_newdescs\" SETEVENTS argument is no longer supported."},
      {every_name, "250 OK\r\n", every, nullptr},
      // An unknown word keeps what was subscribed before it.
      {" CIRC BOGUS NS", "552 Unrecognized event \"BOGUS\"\r\n", every, nullptr},
      {" NS\tCIRC", "552 Unrecognized event \"NS\tCIRC\"\r\n", every, nullptr},
  };
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  // This controller has a mask but has not authenticated. Its GUARD bit must stay out of the
  // global mask, which is therefore expected to equal the mask of the open connection.
  add_controller(CONTROL_CONN_STATE_NEEDAUTH)->event_mask = EVENT_MASK_(EVENT_GUARD);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    LogCapture log;
    EXPECT_EQ(feed(conn, "SETEVENTS" + c.args + "\r\n"), c.reply);
    EXPECT_EQ(conn->event_mask, c.mask);
    EXPECT_EQ(control_events_get_global_mask(), c.mask);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
  // Pins the event codes themselves: adding, removing or renumbering an entry of the table changes
  // this value.
  EXPECT_EQ(every, 0xF2FFFDFFEull);
}

TEST_F(ControlTest, EventsReachTheOpenControllersThatWantThemInOrder)
{
  int circ_peer, both_peer, waiting_peer;
  control_connection_t *circ = add_controller(CONTROL_CONN_STATE_OPEN, &circ_peer);
  control_connection_t *both = add_controller(CONTROL_CONN_STATE_OPEN, &both_peer);
  control_connection_t *waiting = add_controller(CONTROL_CONN_STATE_NEEDAUTH, &waiting_peer);
  circ->event_mask = mask_of({EVENT_CIRCUIT_STATUS});
  both->event_mask = mask_of({EVENT_CIRCUIT_STATUS, EVENT_STREAM_STATUS});
  // Wants everything but is not open, so GUARD stays uninteresting below and nothing may reach its
  // peer.
  waiting->event_mask = ~uint64_t(0);
  // The masks were set directly and not through SETEVENTS, so the global mask, which decides what
  // is interesting, has to be recomputed by hand.
  control_update_global_event_mask();
  EXPECT_TRUE(control_event_is_interesting(EVENT_STREAM_STATUS));
  EXPECT_FALSE(control_event_is_interesting(EVENT_GUARD));

  send_control_event_string(EVENT_CIRCUIT_STATUS, "650 CIRC 1 LAUNCHED\r\n");
  send_control_event(EVENT_STREAM_STATUS, "650 STREAM %d NEW\r\n", 7);
  send_control_event_string(EVENT_GUARD, "650 GUARD nobody listens\r\n");
  std::string got_circ, got_both;
  // Both texts together are 21 + 18 = 39 bytes. The reads are added up because a text may arrive
  // in pieces over several turns.
  ASSERT_TRUE(run_until([&] {
    got_circ += read_peer(circ_peer);
    got_both += read_peer(both_peer);
    return got_both.size() >= 39;
  }));
  EXPECT_EQ(got_circ, "650 CIRC 1 LAUNCHED\r\n");
  EXPECT_EQ(got_both, "650 CIRC 1 LAUNCHED\r\n650 STREAM 7 NEW\r\n");
  run_once();
  EXPECT_EQ(read_peer(waiting_peer), "");

  // A controller that closes takes its subscriptions with it.
  connection_mark_for_close(&both->base_);
  ASSERT_TRUE(run_until([] { return !control_event_is_interesting(EVENT_STREAM_STATUS); }));
  EXPECT_TRUE(control_event_is_interesting(EVENT_CIRCUIT_STATUS));
}

// Another thread's event waits in the queue for the next flush the main
// thread starts.
TEST_F(ControlTest, AnEventFromAnotherThreadWaitsForTheNextFlush)
{
  int peer;
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN, &peer);
  conn->event_mask = mask_of({EVENT_STATUS_GENERAL, EVENT_STATUS_CLIENT});
  control_update_global_event_mask();
  std::thread worker([] {
    EXPECT_FALSE(in_main_thread());
    send_control_event_string(EVENT_STATUS_GENERAL, "650 STATUS_GENERAL from the worker\r\n");
  });
  // Joined first, so the event is certainly in the queue during the turns below and the silence
  // means that no flush was started for it.
  worker.join();
  for (int i = 0; i < 20; ++i)
    run_once();
  EXPECT_EQ(read_peer(peer), "");

  // An event from the main thread starts a flush that takes the whole queue, so the worker's text
  // goes out too, and first, as it was queued first.
  send_control_event_string(EVENT_STATUS_CLIENT, "650 STATUS_CLIENT from the main thread\r\n");
  std::string got;
  const std::string want =
      "650 STATUS_GENERAL from the worker\r\n650 STATUS_CLIENT from the main thread\r\n";
  ASSERT_TRUE(run_until([&] {
    got += read_peer(peer);
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
}

// What a thread logs or emits while it delivers events is dropped, not
// queued behind them: here the log line of a controller whose socket
// failed during a forced flush, turned into an event by a sink of the test.
TEST_F(ControlTest, AnEventRaisedWhileDeliveringIsDropped)
{
  int gone_peer, peer;
  control_connection_t *gone = add_controller(CONTROL_CONN_STATE_OPEN, &gone_peer);
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN, &peer);
  gone->event_mask = conn->event_mask = mask_of({EVENT_WARN_MSG, EVENT_NOTICE_MSG});
  control_update_global_event_mask();
  // Makes the write to this controller fail during the flush, which produces the log line the sink
  // reacts to.
  shutdown(gone_peer, SHUT_RDWR);
  struct sigaction ign = {}, old = {};
  // Writing to the shut-down socket can raise SIGPIPE, which would end the test process by
  // default. The previous action is put back after the flush.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // Static because the sink is a lambda without captures; set again on the next line because a
  // static keeps its value if the test is repeated in one process.
  static int raised = 0;
  raised = 0;
  LogCapture log(LOG_INFO);
  log_severity_list_t all;
  set_log_severity_config(LOG_INFO, LOG_ERR, &all);
  add_callback_log(&all, [](int, log_domain_mask_t, const char *) {
    ++raised;
    send_control_event_string(EVENT_WARN_MSG, "650 WARN raised while delivering\r\n");
  });
  send_control_event_string(EVENT_NOTICE_MSG, "650 NOTICE first\r\n");
  // Raw: the queue holds it; the flush below runs before the loop's.
  queued_events_flush_all(1);
  // Shows that the sink did run; without this, the missing event below would prove nothing.
  EXPECT_GT(raised, 0);
  EXPECT_TRUE(gone->base_.marked_for_close);
  sigaction(SIGPIPE, &old, nullptr);
  // Forced out at once, without the loop.
  EXPECT_EQ(buf_datalen(conn->base_.outbuf), 0u);
  EXPECT_EQ(read_peer(peer), "650 NOTICE first\r\n");
  // Takes the queue itself, which the test then has to free. An empty list means the raised event
  // was dropped, not left for a later flush.
  smartlist_t *left = control_events_take_queue();
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(smartlist_len(left), 0);
  smartlist_free(left);
}

TEST_F(ControlTest, TheLogSinkTakesTheSeveritiesSubscribed)
{
  static std::vector<std::pair<int, int>> ranges;
  // Records each range instead of changing the real log sink, and checks that the callback
  // concerned is the controllers' own.
  control_hooks()->change_callback_log_severity = [](int min, int max, log_callback cb) {
    EXPECT_EQ(cb, control_event_logmsg);
    ranges.emplace_back(min, max);
  };
  // Severities count down as they get worse, from LOG_DEBUG at 7 to LOG_ERR at 3, so min is the
  // mildest one. With no log event wanted the range shrinks to errors. It is one unbroken span:
  // INFO with WARN takes in NOTICE too. STATUS_GENERAL needs NOTICE to ERR and widens whatever
  // else is asked for.
  const struct {
    std::initializer_list<int> events;
    int min, max;
  } cases[] = {
      {{}, LOG_ERR, LOG_ERR},
      {{EVENT_CIRCUIT_STATUS}, LOG_ERR, LOG_ERR},
      {{EVENT_DEBUG_MSG}, LOG_DEBUG, LOG_DEBUG},
      {{EVENT_INFO_MSG, EVENT_WARN_MSG}, LOG_INFO, LOG_WARN},
      {{EVENT_ERR_MSG}, LOG_ERR, LOG_ERR},
      {{EVENT_STATUS_GENERAL}, LOG_NOTICE, LOG_ERR},
      {{EVENT_STATUS_GENERAL, EVENT_DEBUG_MSG}, LOG_DEBUG, LOG_ERR},
      {{EVENT_STATUS_GENERAL, EVENT_WARN_MSG}, LOG_NOTICE, LOG_ERR},
      {{EVENT_STATUS_GENERAL, EVENT_INFO_MSG}, LOG_INFO, LOG_ERR},
  };
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  for (const auto &c : cases) {
    ranges.clear();
    conn->event_mask = mask_of(c.events);
    control_update_global_event_mask();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], std::make_pair(c.min, c.max));
  }
}

// Under DisableNetwork the per-second timer runs only while a controller
// wants a per-second event.
TEST_F(ControlTest, APerSecondSubscriptionKeepsTheTimerRunning)
{
  or_options_t *options = options_.use("DisableNetwork 1");
  ASSERT_TRUE(options->DisableNetwork);
  event_base *base = zub_libevent_get_base();
  // Brings the timer in line with the new option before any controller has subscribed.
  reschedule_per_second_timer();

  static int seconds = 0;
  seconds = 0;
  HookRestore<mainloop_timer_hooks_t> restore(mainloop_timer_hooks());
  // Counts the tick, runs the real handler and breaks the loop, so that run_for returns after a
  // single tick.
  mainloop_timer_hooks()->control_per_second_events = [] {
    ++seconds;
    control_per_second_events();
    event_base_loopbreak(zub_libevent_get_base());
  };
  // Runs the loop until a tick or the time runs out.
  auto run_for = [base](long msec) {
    event *limit = evtimer_new(
        base, [](evutil_socket_t, short, void *b) { event_base_loopbreak((event_base *)b); },
        base);
    const timeval tv = {msec / 1000, (msec % 1000) * 1000};
    evtimer_add(limit, &tv);
    event_base_dispatch(base);
    event_free(limit);
  };
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  EXPECT_EQ(feed(conn, "SETEVENTS BW\r\n"), "250 OK\r\n");
  // Ten seconds is just an upper limit for a slow machine; the first tick ends the run, so the
  // count is exactly 1.
  run_for(10000);
  EXPECT_EQ(seconds, 1);

  EXPECT_EQ(feed(conn, "SETEVENTS CIRC\r\n"), "250 OK\r\n");
  // Longer than one period, so a timer still running would have raised the count.
  run_for(1500);
  EXPECT_EQ(seconds, 1);
}

// The first BW sample after subscribing covers only the time since.
TEST_F(ControlTest, SubscribingToBandwidthRestartsTheByteSample)
{
  // Counted before the subscription. If SETEVENTS did not move the starting point past these
  // bytes, the sample below would be 1005 and 2007.
  stats_increment_bytes_read_and_written(1000, 2000);
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  EXPECT_EQ(feed(conn, "SETEVENTS BW\r\n"), "250 OK\r\n");
  stats_increment_bytes_read_and_written(5, 7);
  uint64_t r, w;
  control_get_bytes_rw_last_sec(&r, &w);
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(w, 7u);
  // Reading a sample also starts the next one, so a second read with no traffic in between gives
  // zero.
  control_get_bytes_rw_last_sec(&r, &w);
  EXPECT_EQ(r + w, 0u);
}

}  // namespace

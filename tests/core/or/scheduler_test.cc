// The scheduler: every (state, event) pair of a channel's scheduler state,
// the choice of implementation from Schedulers, and Vanilla on the real
// event base over fake channels whose room is scripted.
#include "core/or/scheduler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/or/channel_internal.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuitmux.h"
#include "core/or/relay.h"
#include "core/or/scheduler_kist_internal.h"
#include "core/mainloop/connection.h"
#include "core/or/connection_or.h"
#include "lib/buf/buffers.h"
#include "lib/time/compat_time.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "support/consensus.h"
#include "support/log_capture.h"

namespace {

// Sizes asked of each channel flush, in call order.
std::vector<int> &flush_calls()
{
  static std::vector<int> v;
  return v;
}
int recording_flush(channel_t *chan, int max)
{
  flush_calls().push_back(max);
  return channel_flush_from_first_active_circuit(chan, max);
}

// Each circuit cell written, as (circuit ID, payload tag).
std::vector<std::pair<circid_t, int>> &written()
{
  static std::vector<std::pair<circid_t, int>> v;
  return v;
}
void note_written(FakeChannel *f, const packed_cell_t *cell)
{
  const int wide = base(f)->wide_circ_ids;
  written().emplace_back(packed_cell_get_circid(cell, wide),
                         cell->body[wide ? 5 : 3] | cell->body[wide ? 6 : 4] << 8);
}

class Scheduling : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    flush_calls().clear();
    written().clear();
    channel_hooks()->channel_flush_from_first_active_circuit = recording_flush;
    // Far from memory pressure, which would kill the circuits queued here.
    or_options_t *o = get_options_mutable();
    saved_max_ = o->MaxMemInQueues;
    saved_low_ = o->MaxMemInQueues_low_threshold;
    o->MaxMemInQueues = o->MaxMemInQueues_low_threshold = uint64_t(1) << 40;
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    channel_hooks()->channel_flush_from_first_active_circuit = channel_flush_from_first_active_circuit;
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = saved_max_;
    o->MaxMemInQueues_low_threshold = saved_low_;
  }
  uint64_t saved_max_ = 0;
  uint64_t saved_low_ = 0;
  // An OPEN channel whose writes are recorded; it can take `room` cells,
  // each written cell using one up when `consume` is set.
  FakeChannel *writer(int room, int consume = 1)
  {
    FakeChannel *f = fake();
    f->writeable = room;
    f->consume_room = consume;
    f->on_write = note_written;
    return f;
  }
  // Queues `n` cells on the circuit, the i-th tagged `first_tag + i`.
  static void queue(circuit_t *circ, int n, int first_tag = 0)
  {
    for (int i = 0; i < n; ++i) {
      cell_t cell;
      memset(&cell, 0, sizeof(cell));
      cell.circ_id = circ->n_circ_id;
      cell.command = CELL_RELAY;
      cell.payload[0] = uint8_t(first_tag + i);
      cell.payload[1] = uint8_t((first_tag + i) >> 8);
      append_cell_to_circuit_queue(circ, circ->n_chan, &cell, CELL_DIRECTION_OUT, 0);
    }
  }
  static int n_pending() { return smartlist_len(get_channels_pending()); }
  // Runs what the loop has ready once: a run that re-adds channels
  // activates the next run for a later turn.
  static void run_once() { SchedulerEnv::run_ready(); }
  static void run_until_quiet()
  {
    for (int i = 0; i < 10000 && n_pending() > 0; ++i)
      SchedulerEnv::run_ready();
  }
};

}  // namespace

TEST_F(Scheduling, EveryStateAndEvent)
{
  enum Event { HAS_CELLS, WANTS_WRITES, DOESNT_WANT_WRITES, RELEASE };
  struct Case {
    int before;
    Event event;
    int after;
  } cases[] = {
      {SCHED_CHAN_IDLE, HAS_CELLS, SCHED_CHAN_WAITING_TO_WRITE},
      {SCHED_CHAN_WAITING_FOR_CELLS, HAS_CELLS, SCHED_CHAN_PENDING},
      {SCHED_CHAN_WAITING_TO_WRITE, HAS_CELLS, SCHED_CHAN_WAITING_TO_WRITE},
      {SCHED_CHAN_PENDING, HAS_CELLS, SCHED_CHAN_PENDING},
      {SCHED_CHAN_IDLE, WANTS_WRITES, SCHED_CHAN_WAITING_FOR_CELLS},
      {SCHED_CHAN_WAITING_FOR_CELLS, WANTS_WRITES, SCHED_CHAN_WAITING_FOR_CELLS},
      {SCHED_CHAN_WAITING_TO_WRITE, WANTS_WRITES, SCHED_CHAN_PENDING},
      {SCHED_CHAN_PENDING, WANTS_WRITES, SCHED_CHAN_PENDING},
      {SCHED_CHAN_IDLE, DOESNT_WANT_WRITES, SCHED_CHAN_IDLE},
      {SCHED_CHAN_WAITING_FOR_CELLS, DOESNT_WANT_WRITES, SCHED_CHAN_IDLE},
      {SCHED_CHAN_WAITING_TO_WRITE, DOESNT_WANT_WRITES, SCHED_CHAN_WAITING_TO_WRITE},
      {SCHED_CHAN_PENDING, DOESNT_WANT_WRITES, SCHED_CHAN_WAITING_TO_WRITE},
      {SCHED_CHAN_IDLE, RELEASE, SCHED_CHAN_IDLE},
      {SCHED_CHAN_WAITING_FOR_CELLS, RELEASE, SCHED_CHAN_IDLE},
      {SCHED_CHAN_WAITING_TO_WRITE, RELEASE, SCHED_CHAN_IDLE},
      {SCHED_CHAN_PENDING, RELEASE, SCHED_CHAN_IDLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(get_scheduler_state_string(c.before)) + " event " +
                 std::to_string(c.event));
    channel_t *ch = chan();
    // A PENDING channel is one the heap holds.
    if (c.before == SCHED_CHAN_PENDING) {
      ch->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
      scheduler_channel_has_waiting_cells(ch);
    } else {
      ch->scheduler_state = channel_scheduler_state_t(c.before);
    }
    ASSERT_EQ(ch->scheduler_state, c.before);
    switch (c.event) {
      case HAS_CELLS: scheduler_channel_has_waiting_cells(ch); break;
      case WANTS_WRITES: scheduler_channel_wants_writes(ch); break;
      case DOESNT_WANT_WRITES: scheduler_channel_doesnt_want_writes(ch); break;
      case RELEASE: scheduler_release_channel(ch); break;
    }
    EXPECT_EQ(ch->scheduler_state, c.after);
    // In the heap exactly while PENDING, and only once.
    EXPECT_EQ(n_pending(), c.after == SCHED_CHAN_PENDING ? 1 : 0);
    EXPECT_EQ(ch->sched_heap_idx != -1, c.after == SCHED_CHAN_PENDING);
    scheduler_release_channel(ch);
  }
  EXPECT_STREQ(get_scheduler_state_string(7), "(invalid)");
}

TEST_F(Scheduling, ChannelAlreadyInTheHeapIsNotPushedTwice)
{
  channel_t *ch = chan();
  ch->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
  scheduler_channel_has_waiting_cells(ch);
  ASSERT_EQ(n_pending(), 1);
  // An inconsistent state: the channel says it waits, but the heap has it.
  ch->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
  update_approx_time(1000000);  // the report's rate limit runs on it
  LogCapture log(LOG_WARN);
  scheduler_channel_has_waiting_cells(ch);
  EXPECT_EQ(n_pending(), 1);
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_PENDING);
  EXPECT_TRUE(log.contains("Channel in pending list: yes."));
  EXPECT_TRUE(log.contains("and scheduler state PENDING. Num cells on cmux: 0."));
}

// The scheduler chosen from a Schedulers list, KIST being unusable until it
// is built.
// The consensus parameter that turns KIST off (a run interval of 0), in
// force while the object lives; both flavours, whichever the options read.
class KistOffByConsensus {
 public:
  KistOffByConsensus()
  {
    for (networkstatus_t **slot : {&current_ns_consensus, &current_md_consensus}) {
      zub_require(!*slot);
      *slot = empty_consensus(slot == &current_ns_consensus ? FLAV_NS : FLAV_MICRODESC, 0);
      smartlist_add((*slot)->net_params, zub_strdup("KISTSchedRunInterval=0"));
    }
  }
  ~KistOffByConsensus()
  {
    for (networkstatus_t **slot : {&current_ns_consensus, &current_md_consensus}) {
      networkstatus_vote_free(*slot);
      *slot = nullptr;
    }
  }
};

TEST(SchedulerChoice, FirstUsableEntryOfTheList)
{
  const struct {
    std::vector<int> types;
    const char *kist_on, *kist_off;  // what is enabled with KIST allowed, and without
  } cases[] = {
      {{SCHEDULER_VANILLA}, "Vanilla", "Vanilla"},
      {{SCHEDULER_KIST, SCHEDULER_VANILLA}, "KIST", "Vanilla"},
      {{SCHEDULER_KIST_LITE, SCHEDULER_VANILLA}, "KISTLite", "KISTLite"},
      {{SCHEDULER_KIST, SCHEDULER_KIST_LITE, SCHEDULER_VANILLA}, "KIST", "KISTLite"},
  };
  int kist_notices = 0;
  LogCapture all(LOG_INFO);
  for (int off = 0; off < 2; ++off) {
    std::unique_ptr<KistOffByConsensus> consensus;
    if (off)
      consensus = std::make_unique<KistOffByConsensus>();
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(off ? c.kist_off : c.kist_on) + (off ? " (KIST off)" : ""));
      all.clear();
      SchedulerEnv env(c.types);
      EXPECT_EQ(all.count(std::string("Scheduler type ") + (off ? c.kist_off : c.kist_on) +
                          " has been enabled."),
                1);
      // Later options and consensuses choose the same again, silently.
      scheduler_conf_changed();
      scheduler_notify_networkstatus_changed();
      EXPECT_EQ(all.count("has been enabled."), 1);
      kist_notices += all.count("Scheduler type KIST has been disabled by the consensus or no "
                                "kernel support.");
    }
  }
  // KIST being skipped is said once, not at every choice.
  EXPECT_EQ(kist_notices, 1);
}

TEST(SchedulerChoice, NothingUsableAtStartEndsTheProcess)
{
  EXPECT_EXIT(
      {
        KistOffByConsensus consensus;
        SchedulerEnv env({SCHEDULER_KIST});
      },
      testing::ExitedWithCode(1), "Zub was unable to select a scheduler type");
}

// KISTLite chosen while the interval says no KIST: it starts anyway at
// 10 ms, and says how odd that is.
TEST(SchedulerChoice, LiteModeStartsAtTenMillisecondsWhenTheIntervalIsZero)
{
  KistOffByConsensus consensus;
  LogCapture log(LOG_INFO);
  SchedulerEnv env({SCHEDULER_KIST_LITE});
  EXPECT_TRUE(log.contains("Scheduler type KISTLite has been enabled."));
  EXPECT_TRUE(log.contains("noticed the KISTSchedRunInterval is telling us to not use KIST. "
                           "That's weird! We'll continue using KIST, but at 10ms."));
}

// Once running, a list that leaves nothing usable keeps the scheduler in
// force and says so once; a usable list again is quiet about it.
TEST(SchedulerChoice, NothingUsableLaterKeepsTheSchedulerInForce)
{
  SchedulerEnv env;
  KistOffByConsensus consensus;
  LogCapture log(LOG_INFO);
  SchedulerEnv::set_types({SCHEDULER_KIST});
  scheduler_conf_changed();
  scheduler_notify_networkstatus_changed();
  EXPECT_EQ(log.count("None of the scheduler types in Schedulers can be used now. Keeping the "
                      "Vanilla scheduler."),
            1);
  // The scheduler still runs: an empty heap arms nothing.
  get_vanilla_scheduler()->schedule();
  SchedulerEnv::set_types({SCHEDULER_VANILLA});
  scheduler_conf_changed();
  EXPECT_FALSE(log.contains("has been enabled."));
  SchedulerEnv::set_types({SCHEDULER_KIST});
  scheduler_conf_changed();
  EXPECT_EQ(log.count("None of the scheduler types"), 2);
}

TEST_F(Scheduling, EmptyHeapArmsNothing)
{
  LogCapture log(LOG_DEBUG);
  get_vanilla_scheduler()->schedule();
  run_once();
  EXPECT_FALSE(log.contains("Scheduler event callback called"));
}

TEST_F(Scheduling, ChannelWithoutRoomWaitsToWrite)
{
  FakeChannel *f = writer(0);
  channel_t *ch = base(f);
  scheduler_channel_wants_writes(ch);
  queue(origin_on(ch, 3), 5);
  ASSERT_EQ(ch->scheduler_state, SCHED_CHAN_PENDING);
  run_once();
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_WAITING_TO_WRITE);
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(flush_calls().empty());
  // Room again: the connection says so and the cells leave.
  f->writeable = 10;
  scheduler_channel_wants_writes(ch);
  run_once();
  EXPECT_EQ(written().size(), 5u);
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_WAITING_FOR_CELLS);
}

TEST_F(Scheduling, DestroysBehindAFullBufferLeaveOnceItDrains)
{
  FakeChannel *f = writer(10);
  channel_t *ch = base(f);
  // A burst of DESTROYs while the connection's buffer still holds data,
  // as when a neighbour's link drops and all its circuits end at once.
  f->queued_writes = 1;
  channel_send_destroy(8, ch, END_CIRC_REASON_CHANNEL_CLOSED);
  channel_send_destroy(9, ch, END_CIRC_REASON_CHANNEL_CLOSED);
  EXPECT_TRUE(written().empty());
  // The buffer drains: no circuit has anything queued, yet both leave.
  f->queued_writes = 0;
  scheduler_channel_wants_writes(ch);
  run_once();
  std::vector<circid_t> ids;
  for (const auto &[id, tag] : written())
    ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<circid_t>{8, 9}));
  EXPECT_EQ(circuitmux_num_cells(ch->cmux), 0u);
}

TEST_F(Scheduling, RoomBeyondTheCellsEmptiesTheChannel)
{
  channel_t *ch = base(writer(600, 0));
  scheduler_channel_wants_writes(ch);
  queue(origin_on(ch, 3), 300);
  run_once();
  EXPECT_EQ(written().size(), 300u);
  // The channel's own flush takes at most 256 at a time.
  ASSERT_GE(flush_calls().size(), 2u);
  for (int n : flush_calls())
    EXPECT_LE(n, 256);
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_WAITING_FOR_CELLS);
  EXPECT_EQ(n_pending(), 0);
}

TEST_F(Scheduling, CellsBeyondTheRoomWaitForTheNextRunOrForRoom)
{
  // Room left after a run: the channel is served again in the next run,
  // its room's worth each time.
  channel_t *ch = base(writer(100, 0));
  scheduler_channel_wants_writes(ch);
  queue(origin_on(ch, 3), 500);
  {
    LogCapture log(LOG_DEBUG);
    run_until_quiet();
    EXPECT_EQ(log.count("We have a chance to run the scheduler"), 5);
    EXPECT_EQ(log.count("Scheduler flushed 100 cells onto pending channel"), 5);
    EXPECT_EQ(log.count("is still pending"), 4);
  }
  EXPECT_EQ(written().size(), 500u);
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_WAITING_FOR_CELLS);

  // The room used up: it waits for the connection to drain.
  written().clear();
  channel_t *full = base(writer(100, 1));
  scheduler_channel_wants_writes(full);
  queue(origin_on(full, 4), 500);
  run_once();
  EXPECT_EQ(written().size(), 100u);
  EXPECT_EQ(full->scheduler_state, SCHED_CHAN_WAITING_TO_WRITE);
  EXPECT_EQ(n_pending(), 0);
}

TEST_F(Scheduling, RoomUsedUpWithNothingLeftIsIdle)
{
  channel_t *ch = base(writer(50, 1));
  scheduler_channel_wants_writes(ch);
  queue(origin_on(ch, 3), 50);
  run_once();
  EXPECT_EQ(written().size(), 50u);
  EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_IDLE);
}

// Cells queued within one loop callback, on several circuits and
// channels, all leave in one run.
TEST_F(Scheduling, CellsQueuedInOneCallbackMoveInOneRun)
{
  std::vector<channel_t *> chans;
  std::vector<circuit_t *> circs;
  for (int i = 0; i < 3; ++i) {
    chans.push_back(base(writer(1000)));
    scheduler_channel_wants_writes(chans.back());
    for (int j = 0; j < 4; ++j)
      circs.push_back(origin_on(chans.back(), circid_t(10 * i + j + 1)));
  }
  mainloop_event_t *ev = mainloop_event_new(
      [](mainloop_event_t *, void *arg) {
        for (circuit_t *c : *static_cast<std::vector<circuit_t *> *>(arg))
          queue(c, 25);
      },
      &circs);
  mainloop_event_activate(ev);
  LogCapture log(LOG_DEBUG);
  run_once();  // the callback
  run_until_quiet();
  EXPECT_EQ(written().size(), 3u * 4u * 25u);
  EXPECT_EQ(log.count("We have a chance to run the scheduler"), 1);
  mainloop_event_free(ev);
}

TEST_F(Scheduling, ThousandCircuitsDeliverEveryCellInOrder)
{
  FakeChannel *f = writer(1 << 30, 0);
  channel_t *ch = base(f);
  scheduler_channel_wants_writes(ch);
  constexpr int N_CIRCS = 1000, N_CELLS = 20;
  for (int i = 1; i <= N_CIRCS; ++i)
    queue(origin_on(ch, circid_t(i)), N_CELLS);
  run_until_quiet();
  ASSERT_EQ(written().size(), size_t(N_CIRCS) * N_CELLS);
  std::map<circid_t, int> next;
  for (const auto &[id, tag] : written()) {
    ASSERT_EQ(tag, next[id]) << "circuit " << id;
    ++next[id];
  }
  EXPECT_EQ(next.size(), size_t(N_CIRCS));
  EXPECT_EQ(circuitmux_num_cells(ch->cmux), 0u);
}

// EWMA in the flush: a circuit that has been quiet overtakes a bulk
// transfer on the same channel.
TEST_F(Scheduling, QuietCircuitOvertakesABulkOne)
{
  FakeChannel *f = writer(100, 1);
  channel_t *ch = base(f);
  scheduler_channel_wants_writes(ch);
  circuit_t *bulk = origin_on(ch, 3);
  circuit_t *quiet = origin_on(ch, 4);
  queue(bulk, 10000);
  run_once();
  ASSERT_EQ(written().size(), 100u);
  ASSERT_EQ(ch->scheduler_state, SCHED_CHAN_WAITING_TO_WRITE);
  written().clear();
  queue(quiet, 1);
  EXPECT_EQ(bulk->n_chan_cells.n, 10000 - 100);
  f->writeable = 100;
  scheduler_channel_wants_writes(ch);
  run_once();
  ASSERT_EQ(written().size(), 100u);
  size_t at = 0;
  while (at < written().size() && written()[at].first != 4)
    ++at;
  EXPECT_LT(at, 2u);
}

// Of two pending channels, the one whose best circuit has sent less goes
// first.
TEST_F(Scheduling, QuieterChannelIsServedFirst)
{
  channel_t *busy = base(writer(1000));
  channel_t *calm = base(writer(1000));
  for (channel_t *c : {busy, calm})
    scheduler_channel_wants_writes(c);
  circuit_t *sent_much = origin_on(busy, 3);
  queue(sent_much, 50);
  run_until_quiet();
  written().clear();
  queue(sent_much, 1);
  queue(origin_on(calm, 5), 1);
  run_once();
  ASSERT_EQ(written().size(), 2u);
  EXPECT_EQ(written()[0].first, 5u);
  EXPECT_EQ(written()[1].first, 3u);
}

// ---- KIST

TEST(KistAllowance, FromTheKernelsFigures)
{
  const struct {
    uint32_t cwnd, unacked, mss, notsent;
    double factor;
    uint64_t limit;
  } cases[] = {
      {10, 4, 1448, 0, 1.0, 6 * 1448 + 14480},
      {10, 4, 1448, 30000, 1.0, 0},          // the send queue already holds more
      {4, 10, 1448, 0, 1.0, 4 * 1448},       // no free window: the factor term alone
      {10, 4, 1448, 0, 0.0, 6 * 1448},       // no extra kernel buffer
      {10, 4, 1448, 1000, 0.5, 6 * 1448 + 7240 - 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(c.limit, kist_socket_limit(c.cwnd, c.unacked, c.mss, c.notsent, c.factor));
  }
  // 23168 bytes take 42 cells; the 43rd does not fit.
  socket_table_ent_t ent = {};
  ent.limit = 23168;
  ent.written = 42 * KIST_CELL_COST - KIST_CELL_COST;
  EXPECT_TRUE(socket_can_write_ent(&ent));
  ent.written = 42 * KIST_CELL_COST;
  EXPECT_FALSE(socket_can_write_ent(&ent));
}

// KIST over fake channels given real OR-connection records (no socket, so
// pushing their output to the kernel does nothing), run by hand.
class KistRuns : public Scheduling {
 protected:
  void SetUp() override
  {
    Scheduling::SetUp();
    SchedulerEnv::set_types({SCHEDULER_KIST_LITE});
    scheduler_conf_changed();
  }
  void TearDown() override
  {
    Scheduling::TearDown();
    for (or_connection_t *c : conns_)
      connection_free_minimal(&c->base_);
  }
  FakeChannel *kist_writer(int room, int wide)
  {
    FakeChannel *f = fake(wide);
    f->writeable = room;
    f->on_write = note_written;
    or_connection_t *conn = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
    conns_.push_back(conn);
    f->tls.conn = conn;
    return f;
  }
  std::vector<or_connection_t *> conns_;
};

TEST_F(KistRuns, LiteAllowanceChargesEveryCellTheWideCost)
{
  // Ten writable cells: 5430 bytes on a wide-ID channel, 5410 on a narrow
  // one, which at 543 a cell moves only nine.
  for (int wide : {1, 0}) {
    SCOPED_TRACE(wide);
    written().clear();
    channel_t *ch = base(kist_writer(10, wide));
    scheduler_channel_wants_writes(ch);
    queue(origin_on(ch, 3), 20);
    get_kist_scheduler()->run();
    EXPECT_EQ(written().size(), wide ? 10u : 9u);
    EXPECT_EQ(kist_socket_entry(ch)->limit, wide ? 5430u : 5410u);
    // Cells left, allowance used: pending again for the next run.
    EXPECT_EQ(ch->scheduler_state, SCHED_CHAN_PENDING);
    EXPECT_EQ(smartlist_len(get_channels_pending()), 1);
    circuitmux_detach_all_circuits(ch->cmux, nullptr);
    smartlist_clear(get_channels_pending());
    ch->sched_heap_idx = -1;
    scheduler_release_channel(ch);
    EXPECT_EQ(kist_socket_entry(ch), nullptr);
  }
}

TEST_F(KistRuns, OutputGoesToTheKernelOncePerRunAndEarlyPastEightCells)
{
  FakeChannel *a = kist_writer(10, 1);
  FakeChannel *b = kist_writer(10, 1);
  EXPECT_FALSE(kist_outbuf_over_early_push(base(a)));
  const std::string burst(4112, 'x');
  buf_add(a->tls.conn->base_.outbuf, burst.data(), burst.size());
  EXPECT_FALSE(kist_outbuf_over_early_push(base(a)));
  buf_add(a->tls.conn->base_.outbuf, "x", 1);
  EXPECT_TRUE(kist_outbuf_over_early_push(base(a)));

  for (FakeChannel *f : {a, b}) {
    scheduler_channel_wants_writes(base(f));
    queue(origin_on(base(f), 3), 1);
  }
  LogCapture log(LOG_DEBUG);
  get_kist_scheduler()->run();
  EXPECT_EQ(written().size(), 2u);
  for (FakeChannel *f : {a, b}) {
    const std::string line = "bytes to kernel for chan " +
                             std::to_string(base(f)->global_identifier);
    EXPECT_EQ(log.count(line), 1) << line;
  }
}

// A channel pushed early as the run moves on, then taken again in the same
// run, goes to the kernel once more at the run's end for the cells it
// wrote since.
TEST_F(KistRuns, AChannelPushedEarlyAndTakenAgainIsPushedAgainAtTheEnd)
{
  FakeChannel *a = kist_writer(10, 1);
  FakeChannel *b = kist_writer(10, 1);
  const std::string burst(4113, 'x');
  buf_add(a->tls.conn->base_.outbuf, burst.data(), burst.size());
  // The quieter channel goes first and they alternate, so `a` is taken
  // last: b, a, b (pushing `a` early), a.
  for (FakeChannel *f : {b, a}) {
    scheduler_channel_wants_writes(base(f));
    queue(origin_on(base(f), 3), 2);
  }
  LogCapture log(LOG_DEBUG);
  get_kist_scheduler()->run();
  EXPECT_EQ(written().size(), 4u);
  auto pushes = [&](FakeChannel *f) {
    return log.count("bytes to kernel for chan " + std::to_string(base(f)->global_identifier));
  };
  EXPECT_EQ(pushes(a), 2);
  EXPECT_EQ(pushes(b), 1);
}

TEST_F(KistRuns, RunsAreSpacedByTheInterval)
{
  // The longest interval, so the armed run cannot come due on its own
  // while the test looks.
  get_options_mutable()->KISTSchedRunInterval = 100;
  scheduler_conf_changed();
  monotime_enable_test_mocking();
  monotime_set_mock_time_nsec(int64_t(1) << 40);
  get_kist_scheduler()->run();  // the last run: now
  channel_t *ch = base(kist_writer(10, 1));
  queue(origin_on(ch, 3), 1);
  monotime_set_mock_time_nsec((int64_t(1) << 40) + 3000000);
  scheduler_channel_wants_writes(ch);  // 3 ms after: armed for 97, not run
  SchedulerEnv::run_ready();
  EXPECT_TRUE(written().empty());
  monotime_set_mock_time_nsec((int64_t(1) << 40) + 120000000);
  get_kist_scheduler()->schedule();  // 120 ms after: at once
  SchedulerEnv::run_ready();
  EXPECT_EQ(written().size(), 1u);
  monotime_disable_test_mocking();
  get_options_mutable()->KISTSchedRunInterval = 0;
}

TEST_F(KistRuns, KernelModeReadsTheSocket)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  FakeChannel *f = kist_writer(10, 1);
  f->tls.conn->base_.s = client;
  scheduler_kist_set_full_mode();
  socket_table_ent_t ent = {};
  ent.chan = base(f);
  update_socket_info_impl(&ent);
  EXPECT_GT(ent.cwnd, 0u);
  EXPECT_GT(ent.mss, 0u);
  EXPECT_EQ(ent.limit, kist_socket_limit(ent.cwnd, ent.unacked, ent.mss, ent.notsent, 1.0));
  scheduler_kist_set_lite_mode();
  f->tls.conn->base_.s = -1;
  for (int fd : {client, server, listener})
    ::close(fd);
}

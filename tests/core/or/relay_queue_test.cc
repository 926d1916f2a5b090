// Circuit cell queues: the queue limit, the stream watermarks, the memory
// check with its cache handlers, the flush from the first active circuit
// with DESTROY cells between, cell statistics and the cell-pool report.
#include "core/or/relay.h"
#include "core/or/relay_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuitmux.h"
#include "core/or/edge_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> &events()
{
  static std::vector<std::string> v;
  return v;
}

// Cache sizes the recorders report, and what their handlers free.
size_t hs_size, geoip_size, dns_size;
size_t hs_frees, geoip_frees, dns_frees;
// What circuits_handle_oom was handed, and the circuit it closes (or null).
size_t oom_total;
circuit_t *oom_victim;
int n_scheduler_calls;

size_t rec_half_streams(void) { return 0; }
size_t rec_hs_size(void) { return hs_size; }
size_t rec_geoip_size(void) { return geoip_size; }
size_t rec_dns_size(void) { return dns_size; }
size_t rec_hs_oom(time_t, size_t n)
{
  events().push_back("hs " + std::to_string(n));
  return hs_frees;
}
size_t rec_geoip_oom(time_t, size_t n)
{
  events().push_back("geoip " + std::to_string(n));
  return geoip_frees;
}
size_t rec_dns_oom(time_t, size_t n)
{
  events().push_back("dns " + std::to_string(n));
  return dns_frees;
}
void rec_circuits_oom(size_t total)
{
  events().push_back("circuits");
  oom_total = total;
  if (oom_victim)
    circuit_mark_for_close(oom_victim, END_CIRC_REASON_RESOURCELIMIT);
}
int rec_block(circuit_t *circ, channel_t *chan, int block, streamid_t id)
{
  events().push_back(std::string(block ? "block " : "unblock ") + std::to_string(id));
  return set_streams_blocked_on_circ(circ, chan, block, id);
}
void rec_scheduler(channel_t *) { ++n_scheduler_calls; }

class CellQueues : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    events().clear();
    hs_size = geoip_size = dns_size = 0;
    hs_frees = geoip_frees = dns_frees = 0;
    oom_total = 0;
    oom_victim = nullptr;
    n_scheduler_calls = 0;
    relay_hooks_t *h = relay_hooks();
    h->half_streams_get_total_allocation = rec_half_streams;
    h->geoip_client_cache_total_allocation = rec_geoip_size;
    h->geoip_client_cache_handle_oom = rec_geoip_oom;
    h->circuits_handle_oom = rec_circuits_oom;
    h->set_streams_blocked_on_circ = rec_block;
    h->scheduler_channel_has_waiting_cells = rec_scheduler;
    h->rend_cache_get_total_allocation = rec_hs_size;
    h->hs_cache_handle_oom = rec_hs_oom;
    h->dns_cache_total_allocation = rec_dns_size;
    h->dns_cache_handle_oom = rec_dns_oom;
    or_options_t *o = get_options_mutable();
    saved_max_ = o->MaxMemInQueues;
    saved_low_ = o->MaxMemInQueues_low_threshold;
    set_max_mem(uint64_t(1) << 40);
    cells_before_ = get_total_cells_allocated();
    update_approx_time(2000000);
    // Pressure an earlier case left, at whatever time it ran, is forgotten.
    last_time_under_memory_pressure = 0;
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    relay_consensus_has_changed(nullptr);
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = saved_max_;
    o->MaxMemInQueues_low_threshold = saved_low_;
    o->CellStatistics = 0;
    o->TestingEnableCellStatsEvent = 0;
    EXPECT_EQ(get_total_cells_allocated(), cells_before_);
    update_approx_time(0);
  }
  static void set_max_mem(uint64_t max)
  {
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = max;
    o->MaxMemInQueues_low_threshold = max / 4 * 3;
  }
  // A RELAY cell whose payload starts with `tag`.
  static cell_t relay_cell(circid_t id, uint8_t tag)
  {
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.circ_id = id;
    cell.command = CELL_RELAY;
    cell.payload[0] = tag;
    return cell;
  }
  static void append(circuit_t *circ, int n, uint8_t tag = 0, streamid_t from = 0)
  {
    for (int i = 0; i < n; ++i) {
      cell_t cell = relay_cell(circ->n_circ_id, tag);
      append_cell_to_circuit_queue(circ, circ->n_chan, &cell, CELL_DIRECTION_OUT, from);
    }
  }
  // What the other layers' memory adds to the queues' own.
  static size_t other_memory(void)
  {
    return buf_get_total_allocation() + cell_queues_get_total_allocation() +
           zub_compress_get_total_allocation();
  }

  uint64_t saved_max_ = 0, saved_low_ = 0, cells_before_ = 0;
  HookRestore<relay_hooks_t> restore_hooks_{relay_hooks()};
};

// Each cell written: "D<circuit id>" for a DESTROY, else the payload's
// first byte as a letter.
std::vector<std::string> &written()
{
  static std::vector<std::string> v;
  return v;
}
void note_written(FakeChannel *f, const packed_cell_t *cell)
{
  const int wide = base(f)->wide_circ_ids;
  const uint8_t command = cell->body[wide ? 4 : 2];
  if (command == CELL_DESTROY)
    written().push_back("D" + std::to_string(packed_cell_get_circid(cell, wide)));
  else
    written().push_back(std::string(1, char(cell->body[wide ? 5 : 3])));
}

}  // namespace

TEST_F(CellQueues, QueueLimitComesFromTheConsensus)
{
  struct {
    const char *param;
    int limit;
  } cases[] = {{nullptr, 50000}, {"circ_max_cell_queue_size=10", 1000},
               {"circ_max_cell_queue_size=2000", 2000}};
  for (const auto &c : cases) {
    networkstatus_t *ns = empty_consensus(FLAV_NS, 0);
    if (c.param)
      smartlist_add(ns->net_params, zub_strdup(c.param));
    relay_consensus_has_changed(ns);
    networkstatus_vote_free(ns);
    EXPECT_EQ(relay_get_max_circuit_cell_queue_size(), c.limit) << (c.param ? c.param : "-");
  }
}

TEST_F(CellQueues, TheCellPastTheLimitClosesTheCircuit)
{
  networkstatus_t *ns = empty_consensus(FLAV_NS, 0);
  smartlist_add(ns->net_params, zub_strdup("circ_max_cell_queue_size=10"));
  relay_consensus_has_changed(ns);
  networkstatus_vote_free(ns);
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  const uint64_t closed_before = stats_n_circ_max_cell_reached;
  append(x, 1000);
  EXPECT_EQ(x->n_chan_cells.n, 1000);
  EXPECT_FALSE(x->marked_for_close);
  EXPECT_EQ(n_scheduler_calls, 1000);
  LogCapture log(LOG_INFO);
  append(x, 1);
  // An origin circuit keeps the reason as given; it sends none.
  EXPECT_EQ(x->marked_for_close_orig_reason, END_CIRC_REASON_RESOURCELIMIT);
  EXPECT_EQ(x->n_chan_cells.n, 1000);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(c->cmux, x), 1000u);
  EXPECT_EQ(stats_n_circ_max_cell_reached, closed_before + 1);
  EXPECT_TRUE(log.contains("Outbound circuit has 1000 cells in its queue, maximum allowed is "
                           "1000. Closing circuit for safety reasons."));
  // A marked circuit takes no more cells.
  append(x, 1);
  EXPECT_EQ(x->n_chan_cells.n, 1000);
  EXPECT_EQ(n_scheduler_calls, 1000);

  // The inbound side words it so.
  or_circuit_t *r = relay();
  circuit_set_p_circid_chan(r, 4, c);
  for (int i = 0; i <= 1000; ++i) {
    cell_t cell = relay_cell(4, 0);
    append_cell_to_circuit_queue(&r->base_, c, &cell, CELL_DIRECTION_IN, 0);
  }
  EXPECT_TRUE(log.contains("Inbound circuit has 1000 cells in its queue"));
  EXPECT_EQ(r->p_chan_cells.n, 1000);

  // Cells in wire form count alike; one refused is freed.
  or_circuit_t *w = relay();
  circuit_set_p_circid_chan(w, 5, c);
  const uint64_t cells_before = get_total_cells_allocated();
  for (int i = 0; i < 1002; ++i)
    append_packed_cell_to_circuit_queue(&w->base_, c, packed_cell_new(), CELL_DIRECTION_IN);
  EXPECT_TRUE(w->base_.marked_for_close);
  EXPECT_EQ(w->p_chan_cells.n, 1000);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(c->cmux, &w->base_), 1000u);
  EXPECT_EQ(get_total_cells_allocated(), cells_before + 1000);
}

TEST_F(CellQueues, LongQueuesStopTheirStreamsUntilTheLowMark)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  append(x, 255);
  EXPECT_TRUE(events().empty());
  append(x, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"block 0"}));
  EXPECT_TRUE(x->streams_blocked_on_n_chan);
  append(x, 1, 0, 7);
  append(x, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"block 0", "block 7"}));
  events().clear();

  // 258 queued: the flush unblocks once 64 remain, not at 65.
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 258 - 65), 258 - 65);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(x->n_chan_cells.n, 65);
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 1), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"unblock 0"}));
  EXPECT_FALSE(x->streams_blocked_on_n_chan);
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 100), 64);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(circuitmux_num_cells(c->cmux), 0u);
}

// Blocking reaches the streams that feed the queue: an origin circuit's
// towards its next hop, a relay circuit's exit streams towards the origin;
// streams already in the wanted state are not counted.
TEST_F(CellQueues, BlockingMarksTheStreamsFeedingTheQueue)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  edge_connection_t a{}, b{};
  a.stream_id = 1;
  b.stream_id = 2;
  a.next_stream = &b;
  TO_ORIGIN_CIRCUIT(x)->p_streams = &a;
  EXPECT_EQ(set_streams_blocked_on_circ(x, c, 1, 2), 1);
  EXPECT_FALSE(a.edge_blocked_on_circ);
  EXPECT_TRUE(b.edge_blocked_on_circ);
  EXPECT_EQ(set_streams_blocked_on_circ(x, c, 1, 0), 1);
  EXPECT_TRUE(a.edge_blocked_on_circ);
  EXPECT_TRUE(x->streams_blocked_on_n_chan);
  EXPECT_EQ(set_streams_blocked_on_circ(x, c, 0, 0), 2);
  EXPECT_FALSE(a.edge_blocked_on_circ || b.edge_blocked_on_circ);
  TO_ORIGIN_CIRCUIT(x)->p_streams = nullptr;

  // A relay circuit's next hop has no streams of its own here.
  channel_t *prev = chan();
  channel_t *next = chan();
  or_circuit_t *r = relay();
  circuit_set_p_circid_chan(r, 4, prev);
  circuit_set_n_circid_chan(&r->base_, 5, next);
  r->n_streams = &a;
  EXPECT_EQ(set_streams_blocked_on_circ(&r->base_, next, 1, 0), 0);
  EXPECT_TRUE(r->base_.streams_blocked_on_n_chan);
  EXPECT_EQ(set_streams_blocked_on_circ(&r->base_, prev, 1, 0), 2);
  EXPECT_TRUE(r->base_.streams_blocked_on_p_chan);
  EXPECT_TRUE(a.edge_blocked_on_circ && b.edge_blocked_on_circ);
  r->n_streams = nullptr;
}

TEST_F(CellQueues, MemoryPressureAsksTheCachesThenTheCircuits)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  const size_t max = 1000000;
  set_max_mem(max);
  // The onion-service and DNS caches hold more than a fifth of the limit,
  // the GeoIP cache less.
  hs_size = 400000;
  geoip_size = 150000;
  dns_size = 500000;
  hs_frees = 250000;
  dns_frees = 400000;
  // Long after any pressure an earlier case left.
  update_approx_time(approx_time() + 10000000);
  EXPECT_FALSE(have_been_under_memory_pressure());
  append(x, 1);
  EXPECT_TRUE(have_been_under_memory_pressure());
  EXPECT_EQ(events(), (std::vector<std::string>{"hs 300000", "dns 400000", "circuits"}));
  EXPECT_EQ(oom_total, other_memory() + 400000 + 150000 + 500000 - 250000 - 400000);
  EXPECT_EQ(n_scheduler_calls, 1);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(c->cmux, x), 1u);

  // A circuit the handler closes is not scheduled, nor its count updated.
  events().clear();
  oom_victim = x;
  append(x, 1);
  EXPECT_TRUE(x->marked_for_close);
  EXPECT_EQ(x->n_chan_cells.n, 2);
  EXPECT_EQ(n_scheduler_calls, 1);
  EXPECT_EQ(circuitmux_num_cells_for_circuit(c->cmux, x), 1u);

  // Between the low threshold and the limit only the stamp is taken.
  events().clear();
  circuit_t *y = origin_on(c, 4);
  hs_size = geoip_size = 0;
  dns_size = max * 3 / 4 - other_memory();
  update_approx_time(approx_time() + 100);
  append(y, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(have_been_under_memory_pressure());
  update_approx_time(approx_time() + 1800);
  EXPECT_TRUE(have_been_under_memory_pressure());
  update_approx_time(approx_time() + 1);
  EXPECT_FALSE(have_been_under_memory_pressure());
}

// Held over a read, the memory check is measured again once the cells
// queued since it no longer fit the room it found: the pressure stamp and
// the handler come at the same cell as when every cell is measured. Room
// found does not outlast a measure that finds less, nor the hold.
TEST_F(CellQueues, AHeldMemoryCheckLastsOnlyWhileItsRoomDoes)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  circuit_t *y = origin_on(c, 4);
  const size_t cost = packed_cell_mem_cost();
  const size_t max = 4000000;
  set_max_mem(max);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    events().clear();
    last_time_under_memory_pressure = 0;
    std::optional<cell_queues_check_hold_t> hold;
    if (held)
      hold.emplace();
    // The fourth cell from here reaches the low threshold exactly.
    dns_size = max / 4 * 3 - other_memory() - 4 * cost;
    int first_pressed = 0;
    for (int i = 1; i <= 6 && !first_pressed; ++i) {
      append(x, 1);
      if (have_been_under_memory_pressure())
        first_pressed = i;
    }
    EXPECT_EQ(first_pressed, 4);
    EXPECT_TRUE(events().empty());
    // Fewer cells after the stamp, the limit passed by other memory.
    circuit_clear_cell_queue(x, c);
    dns_size = max;
    append(y, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"dns 3600000", "circuits"}));
    circuit_clear_cell_queue(y, c);
  }
  // Room found under a hold is forgotten when it ends.
  events().clear();
  dns_size = 0;
  {
    cell_queues_check_hold_t hold;
    append(x, 1);
  }
  dns_size = max;
  append(x, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"dns 3600000", "circuits"}));
  circuit_clear_cell_queue(x, c);
}

TEST_F(CellQueues, FlushAlternatesDestroysWithCircuitCells)
{
  for (int wide : {1, 0}) {
    SCOPED_TRACE(wide);
    FakeChannel *f = fake(wide);
    channel_t *c = base(f);
    f->on_write = note_written;
    written().clear();
    circuit_t *x = origin_on(c, 3);
    append(x, 3, 'a');
    f->queued_writes = 1;
    channel_send_destroy(8, c, END_CIRC_REASON_FINISHED);
    channel_send_destroy(9, c, END_CIRC_REASON_FINISHED);
    // Nothing at all for no room.
    EXPECT_EQ(channel_flush_from_first_active_circuit(c, 0), 0);
    EXPECT_EQ(circuitmux_num_cells(c->cmux), 5u);
    EXPECT_EQ(channel_flush_from_first_active_circuit(c, 5), 5);
    EXPECT_EQ(written(), (std::vector<std::string>{"D8", "a", "D9", "a", "a"}));
    EXPECT_EQ(f->n_written, 5);
    EXPECT_EQ(circuit_id_in_use_on_channel(9, c), 0);
    EXPECT_EQ(channel_flush_from_first_active_circuit(c, 5), 0);
    EXPECT_EQ(circuitmux_count_queued_destroy_cells(c, c->cmux), 0);
  }
}

TEST_F(CellQueues, WrittenCellsKeepTheirWireForm)
{
  for (int wide : {1, 0}) {
    FakeChannel *f = fake(wide);
    channel_t *c = base(f);
    circuit_t *x = origin_on(c, 0x1234);
    append(x, 1, 'q');
    EXPECT_EQ(channel_flush_from_first_active_circuit(c, 1), 1);
    uint8_t expect[CELL_MAX_NETWORK_SIZE] = {};
    const uint8_t wide_head[] = {0, 0, 0x12, 0x34, CELL_RELAY, 'q'};
    const uint8_t narrow_head[] = {0x12, 0x34, CELL_RELAY, 'q'};
    if (wide)
      memcpy(expect, wide_head, sizeof(wide_head));
    else
      memcpy(expect, narrow_head, sizeof(narrow_head));
    EXPECT_EQ(memcmp(f->last_written, expect, get_cell_network_size(wide)), 0) << wide;

    f->queued_writes = 1;
    channel_send_destroy(5, c, 3);
    EXPECT_EQ(channel_flush_from_first_active_circuit(c, 1), 1);
    uint8_t d[CELL_MAX_NETWORK_SIZE] = {};
    const uint8_t dwide[] = {0, 0, 0, 5, CELL_DESTROY, 3};
    const uint8_t dnarrow[] = {0, 5, CELL_DESTROY, 3};
    if (wide)
      memcpy(d, dwide, sizeof(dwide));
    else
      memcpy(d, dnarrow, sizeof(dnarrow));
    EXPECT_EQ(memcmp(f->last_written, d, get_cell_network_size(wide)), 0) << wide;
  }
}

TEST_F(CellQueues, CircuitsTakeTurnsOnTheirQueuesOrder)
{
  FakeChannel *f = fake();
  channel_t *c = base(f);
  f->on_write = note_written;
  written().clear();
  circuit_t *x = origin_on(c, 3);
  circuit_t *y = origin_on(c, 4);
  append(x, 2, 'x');
  append(y, 2, 'y');
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 10), 4);
  // Each circuit's cells leave in their order; the quieter one goes next.
  EXPECT_EQ(written(), (std::vector<std::string>{"x", "y", "x", "y"}));
  EXPECT_EQ(circuitmux_num_active_circuits(c->cmux), 0u);
}

TEST_F(CellQueues, FailedWritesCloseTheChannelAndDropTheCells)
{
  FakeChannel *f = fake();
  channel_t *c = base(f);
  circuit_t *x = origin_on(c, 3);
  circuit_t *y = origin_on(c, 4);
  append(x, 3);
  append(y, 2);
  f->write_result = -1;
  LogCapture log(LOG_WARN);
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 10), 0);
  EXPECT_EQ(f->n_close, 1);
  EXPECT_EQ(x->n_chan_cells.n + y->n_chan_cells.n, 0);
  EXPECT_EQ(circuitmux_num_cells(c->cmux), 0u);
  // The cells are gone, not lost track of: no circuit is taken for broken.
  EXPECT_FALSE(log.contains("supposedly active circuit"));
  EXPECT_FALSE(x->marked_for_close);
  EXPECT_FALSE(y->marked_for_close);
}

TEST_F(CellQueues, AnActiveCircuitWithoutCellsIsClosed)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  circuit_t *y = origin_on(c, 4);
  circuitmux_set_num_cells(c->cmux, x, 2);
  append(y, 1);
  LogCapture log(LOG_WARN);
  EXPECT_EQ(channel_flush_from_first_active_circuit(c, 10), 1);
  EXPECT_TRUE(log.contains(
      "Found a supposedly active circuit with no cells to send. Trying to recover."));
  // An origin circuit keeps the reason as given; it sends none.
  EXPECT_EQ(x->marked_for_close_orig_reason, END_CIRC_REASON_INTERNAL);
  EXPECT_FALSE(y->marked_for_close);
  EXPECT_EQ(circuitmux_num_cells(c->cmux), 0u);
}

TEST_F(CellQueues, ClearingAQueueTellsTheMultiplexer)
{
  channel_t *in = chan();
  channel_t *out = chan();
  or_circuit_t *r = relay();
  circuit_set_p_circid_chan(r, 5, in);
  circuit_set_n_circid_chan(&r->base_, 6, out);
  append(&r->base_, 4);
  cell_t cell = relay_cell(5, 0);
  append_cell_to_circuit_queue(&r->base_, in, &cell, CELL_DIRECTION_IN, 0);
  EXPECT_EQ(circuitmux_num_cells(out->cmux), 4u);
  EXPECT_EQ(circuitmux_num_cells(in->cmux), 1u);
  circuit_clear_cell_queue(&r->base_, out);
  EXPECT_EQ(r->base_.n_chan_cells.n, 0);
  EXPECT_EQ(circuitmux_num_cells(out->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(in->cmux), 1u);
  circuit_clear_cell_queue(&r->base_, in);
  EXPECT_EQ(circuitmux_num_cells(in->cmux), 0u);
  // A count for a circuit that is not attached is a bug, reported with
  // the caller's place.
  circuitmux_detach_circuit(out->cmux, &r->base_);
  LogCapture log(LOG_WARN);
  update_circuit_on_cmux(&r->base_, CELL_DIRECTION_OUT);
  EXPECT_TRUE(log.contains("called on non-attached circuit from "));
}

TEST_F(CellQueues, CellStatisticsSaturateTheirWait)
{
  monotime_enable_test_mocking();
  monotime_coarse_set_mock_time_nsec(int64_t(1) << 40);
  or_options_t *o = get_options_mutable();
  o->CellStatistics = 1;
  o->TestingEnableCellStatsEvent = 1;
  channel_t *in = chan(0);
  channel_t *out = chan();
  or_circuit_t *r = relay();
  circuit_set_p_circid_chan(r, 5, in);
  circuit_set_n_circid_chan(&r->base_, 6, out);
  append(&r->base_, 2);
  cell_t cell = relay_cell(5, 0);
  append_cell_to_circuit_queue(&r->base_, in, &cell, CELL_DIRECTION_IN, 0);

  const int64_t start = int64_t(1) << 40;
  monotime_coarse_set_mock_time_nsec(start + int64_t(1500) * 1000000);
  EXPECT_EQ(channel_flush_from_first_active_circuit(out, 1), 1);
  // Over the 22 bits' 11.65 hours in units of 10 ms: the largest value.
  monotime_coarse_set_mock_time_nsec(start + int64_t(12) * 3600 * 1000000000);
  EXPECT_EQ(channel_flush_from_first_active_circuit(out, 1), 1);
  EXPECT_EQ(channel_flush_from_first_active_circuit(in, 1), 1);
  monotime_disable_test_mocking();

  ASSERT_TRUE(r->base_.testing_cell_stats);
  ASSERT_EQ(smartlist_len(r->base_.testing_cell_stats), 3);
  auto *first = static_cast<testing_cell_stats_entry_t *>(smartlist_get(r->base_.testing_cell_stats, 0));
  auto *late = static_cast<testing_cell_stats_entry_t *>(smartlist_get(r->base_.testing_cell_stats, 1));
  auto *inward = static_cast<testing_cell_stats_entry_t *>(smartlist_get(r->base_.testing_cell_stats, 2));
  EXPECT_EQ(first->command, CELL_RELAY);
  EXPECT_NEAR(first->waiting_time, 150, 2);
  EXPECT_TRUE(first->removed && first->exitward);
  EXPECT_EQ(late->waiting_time, (1u << 22) - 1);
  EXPECT_EQ(inward->command, CELL_RELAY);  // read at byte 2 of a narrow cell
  EXPECT_FALSE(inward->exitward);
  EXPECT_EQ(r->processed_cells, 3u);
  EXPECT_GT(r->total_cell_waiting_time, uint64_t(12) * 3600 * 1000 * 2 - 10000);
}

TEST_F(CellQueues, CellPoolReportCountsWhatNoCircuitHolds)
{
  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  or_circuit_t *r = relay();
  circuit_set_p_circid_chan(r, 4, c);
  append(x, 2);
  cell_t cell = relay_cell(4, 0);
  append_cell_to_circuit_queue(&r->base_, c, &cell, CELL_DIRECTION_IN, 0);
  const int others = int(get_total_cells_allocated()) - 3;
  packed_cell_t *stray = packed_cell_new();
  LogCapture log(LOG_INFO);
  dump_cell_pool_usage(LOG_INFO);
  EXPECT_TRUE(log.contains("3 cells allocated on 2 circuits. " + std::to_string(others + 1) +
                           " cells leaked."));
  packed_cell_free(stray);
}

// Released cells are handed out again: nothing of their last use may show,
// neither through packed_cell_new nor through a queued copy, whose narrow
// tail and stamp are its own.
TEST_F(CellQueues, ReusedCellsCarryNothingOfTheirLastUse)
{
  auto dirty_release = [] {
    packed_cell_t *cell = packed_cell_new();
    memset(cell, 0xa5, sizeof(*cell));
    packed_cell_free(cell);
  };
  dirty_release();
  packed_cell_t *fresh = packed_cell_new();
  const packed_cell_t zero = {};
  EXPECT_EQ(memcmp(fresh, &zero, sizeof(zero)), 0);
  packed_cell_free(fresh);

  monotime_enable_test_mocking();
  monotime_coarse_set_mock_time_nsec(int64_t(1) << 40);
  FakeChannel *f = fake(0);
  circuit_t *x = origin_on(base(f), 0x1234);
  dirty_release();
  append(x, 1, 'q');
  const packed_cell_t *queued = x->n_chan_cells.head;
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->inserted_timestamp, monotime_coarse_get_stamp());
  EXPECT_EQ(queued->body[get_cell_network_size(0)], 0);
  EXPECT_EQ(queued->body[get_cell_network_size(0) + 1], 0);
  EXPECT_EQ(queued->body[get_cell_network_size(0) - 1], 0);
  EXPECT_EQ(cell_queues_get_total_allocation(),
            size_t(get_total_cells_allocated()) * packed_cell_mem_cost());
  monotime_disable_test_mocking();
}

// A burst's cells go back to the allocator past the kept bound, and kept
// cells are not counted as alive.
TEST_F(CellQueues, KeptCellsAreBoundedAndNotCounted)
{
  const unsigned limit = packed_cells_kept_limit();
  std::vector<packed_cell_t *> burst(limit + 10);
  for (packed_cell_t *&cell : burst)
    cell = packed_cell_new();
  EXPECT_EQ(get_total_cells_allocated(), cells_before_ + burst.size());
  for (packed_cell_t *&cell : burst)
    packed_cell_free(cell);
  EXPECT_EQ(packed_cells_kept(), limit);
  EXPECT_EQ(get_total_cells_allocated(), cells_before_);
}

// The path every circuit cell takes to its link: appended to its circuit's
// queue (with the queue limit and the memory check), chosen by the EWMA
// policy, moved by the Vanilla scheduler on the event base (and by KISTLite)
// and written by a channel that copies its 514 bytes into an output buffer;
// beside a plain
// memcpy of the same cells, the one copy that cannot be avoided. The EWMA
// choice with the transmit notification among 1000 and 10000 active
// circuits is measured beside std::pop_heap/std::push_heap on as many
// doubles, the least a priority queue of counts must do.
#include <benchmark/benchmark.h>

#include <event2/event.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "support/bench_channel.h"
#include "support/bench_ratio.h"

namespace {

// Cells queued per scheduler run, spread over this many circuits.
constexpr int kBatch = 256;
constexpr int kPathCircuits = 16;

// One channel with its circuits, the event base and the Vanilla scheduler,
// set up once for the whole run.
struct Path {
  channel_t *chan;
  std::vector<circuit_t *> circs;
  Path()
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = uint64_t(1) << 40;
    o->MaxMemInQueues_low_threshold = o->MaxMemInQueues / 4 * 3;
    o->SchedulerTypes_ = smartlist_new();
    int *vanilla = zub_new_zero<int>();
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(o->SchedulerTypes_, vanilla);
    scheduler_init();
    cmux_ewma_set_options(o, nullptr);
    chan = zub_bench::open_channel();
    scheduler_channel_wants_writes(chan);
    for (int i = 0; i < kPathCircuits; ++i) {
      origin_circuit_t *c = origin_circuit_new();
      c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
      circuit_set_n_circid_chan(&c->base_, circid_t(i + 1), chan);
      circs.push_back(&c->base_);
    }
  }
};

Path &path()
{
  static Path p;
  return p;
}

// Queues a batch of cells over the path's circuits, has `drain` move them,
// and counts what moved; cells left behind fail the run.
template <typename Drain>
void run_cell_path(benchmark::State &state, Path &p, Drain drain)
{
  cell_t cell = {};
  cell.command = CELL_RELAY;
  int64_t moved = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      circuit_t *circ = p.circs[size_t(i % kPathCircuits)];
      cell.circ_id = circ->n_circ_id;
      append_cell_to_circuit_queue(circ, p.chan, &cell, CELL_DIRECTION_OUT, 0);
    }
    drain();
    moved += kBatch;
  }
  if (circuitmux_num_cells(p.chan->cmux) != 0)
    state.SkipWithError("cells left behind");
  state.SetItemsProcessed(moved);
  state.SetBytesProcessed(moved * CELL_MAX_NETWORK_SIZE);
}

void BM_cell_path(benchmark::State &state)
{
  run_cell_path(state, path(), [] { event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK); });
}
BENCHMARK(BM_cell_path);

// The Schedulers list in force: one entry.
void use_scheduler(int type)
{
  or_options_t *o = get_options_mutable();
  *static_cast<int *>(smartlist_get(o->SchedulerTypes_, 0)) = type;
  scheduler_conf_changed();
}

// The same path under KISTLite, which moves one cell at a time from the
// heap and charges each to the socket's allowance; its run is called
// directly rather than after its run interval. The channel gets an OR
// connection record without a socket, so the pushes to the kernel cost
// only their bookkeeping.
void BM_cell_path_kist(benchmark::State &state)
{
  Path &p = path();
  or_connection_t *conn = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
  channel_tls_from_base(p.chan)->conn = conn;
  use_scheduler(SCHEDULER_KIST_LITE);
  run_cell_path(state, p, [] { get_kist_scheduler()->run(); });
  use_scheduler(SCHEDULER_VANILLA);
  channel_tls_from_base(p.chan)->conn = nullptr;
  connection_free_minimal(&conn->base_);
}
BENCHMARK(BM_cell_path_kist);

// The same cells copied once, from a queue of cells into the buffer.
void BM_limit_memcpy_cells(benchmark::State &state)
{
  static uint8_t src[kBatch][CELL_MAX_NETWORK_SIZE];
  int64_t moved = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      zub_bench::copy_to_sink(src[i]);
    benchmark::ClobberMemory();
    moved += kBatch;
  }
  state.SetItemsProcessed(moved);
  state.SetBytesProcessed(moved * CELL_MAX_NETWORK_SIZE);
}
BENCHMARK(BM_limit_memcpy_cells);

// A multiplexer with `n` active circuits, each with more cells than any run
// sends (and their sum still within the multiplexer's unsigned count).
struct ActiveMux {
  channel_t *chan;
  explicit ActiveMux(int n)
  {
    (void)path();  // the ticks and the options
    chan = zub_bench::open_channel();
    for (int i = 0; i < n; ++i) {
      origin_circuit_t *c = origin_circuit_new();
      c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
      circuit_set_n_circid_chan(&c->base_, circid_t(i + 1), chan);
      circuitmux_set_num_cells(chan->cmux, &c->base_, 1u << 18);
    }
  }
};

void BM_ewma_pick_and_xmit(benchmark::State &state)
{
  static ActiveMux small(1000), large(10000);
  circuitmux_t *cmux = (state.range(0) == 1000 ? small : large).chan->cmux;
  for (auto _ : state) {
    destroy_cell_queue_t *dq = nullptr;
    circuit_t *circ = circuitmux_get_first_active_circuit(cmux, &dq);
    circuitmux_notify_xmit_cells(cmux, circ, 1);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ewma_pick_and_xmit)->Arg(1000)->Arg(10000);

// The least: take the smallest count off a heap and put it back, one larger.
void BM_limit_heap(benchmark::State &state)
{
  std::vector<double> heap(size_t(state.range(0)));
  for (size_t i = 0; i < heap.size(); ++i)
    heap[i] = double(i % 97);
  std::make_heap(heap.begin(), heap.end(), std::greater<double>());
  for (auto _ : state) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<double>());
    heap.back() += 1.0;
    std::push_heap(heap.begin(), heap.end(), std::greater<double>());
    benchmark::DoNotOptimize(heap.front());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_limit_heap)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  // The EWMA policy's random tick origin, the circuit maps' hash key.
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_cell_path", "BM_limit_memcpy_cells"},
       {"BM_ewma_pick_and_xmit/1000", "BM_limit_heap/1000"},
       {"BM_ewma_pick_and_xmit/10000", "BM_limit_heap/10000"}});
}

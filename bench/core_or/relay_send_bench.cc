// Packaging a stream's input into DATA cells for the third hop of an origin
// circuit, encrypted and queued (each body copied from the input buffer
// into its cell once), beside the physical limit: AES-128-CTR over three
// layers and a SHA-1 update over the same cells. The pair ends with its
// time ratio, ours over the limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_channel.h"
#include "support/bench_circuit.h"
#include "support/bench_ratio.h"
#include "support/raw_cell_crypto.h"

namespace {

constexpr size_t kInput = size_t(1) << 20;
constexpr int kCells = int((kInput + RELAY_PAYLOAD_SIZE - 1) / RELAY_PAYLOAD_SIZE);
// Windows no run exhausts, so no SENDME is awaited.
constexpr int kOpenWindow = 1 << 30;

// An open origin circuit of three keyed hops on a channel that is never
// flushed, and a client stream attached to its last hop; made once.
struct Stream {
  origin_circuit_t *origin;
  edge_connection_t *edge;
  std::string input = std::string(kInput, 'd');
  Stream()
  {
    zub_bench::unbounded_cell_queues();
    origin = zub_bench::keyed_circuit(zub_bench::open_channel(), 1);
    crypt_path_t *last = origin->cpath->prev;
    connection_t *conn = connection_new(CONN_TYPE_AP, AF_INET);
    conn->state = AP_CONN_STATE_OPEN;
    edge = TO_EDGE_CONN(conn);
    edge->stream_id = 1;
    edge->on_circuit = &origin->base_;
    edge->cpath_layer = last;
    origin->p_streams = edge;
  }
  // A fresh megabyte of input and an empty queue, with the clock stopped.
  void refill()
  {
    circuit_clear_cell_queue(&origin->base_, origin->base_.n_chan);
    origin->base_.streams_blocked_on_n_chan = 0;
    edge->edge_blocked_on_circ = 0;
    edge->package_window = kOpenWindow;
    edge->cpath_layer->package_window = kOpenWindow;
    buf_add(edge->base_.inbuf, input.data(), input.size());
  }
};

void BM_package_1mib_3hops(benchmark::State &state)
{
  static Stream s;
  for (auto _ : state) {
    state.PauseTiming();
    s.refill();
    state.ResumeTiming();
    connection_edge_package_raw_inbuf(s.edge, 1, nullptr);
  }
  if (s.origin->base_.n_chan_cells.n != kCells)
    state.SkipWithError("not every cell was queued");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInput));
}
BENCHMARK(BM_package_1mib_3hops)->Unit(benchmark::kMicrosecond);

void BM_limit_1mib_3layers(benchmark::State &state)
{
  zub_bench::RawCellCrypto raw;
  static cell_t cells[kCells];
  for (auto _ : state) {
    for (cell_t &cell : cells) {
      memset(cell.payload + 5, 0, 4);
      raw.digest(cell.payload, cell.payload + 5);
      for (int layer = zub_bench::RawCellCrypto::kLayers - 1; layer >= 0; --layer)
        raw.crypt(layer, cell.payload);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInput));
}
BENCHMARK(BM_limit_1mib_3layers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_package_1mib_3hops", "BM_limit_1mib_3layers"}});
}

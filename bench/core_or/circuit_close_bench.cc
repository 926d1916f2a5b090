// Marking 100000 relay-side circuits, each holding queued cells, and
// releasing them through the close pass, beside freeing allocations of the
// same sizes in a plain loop: what the bookkeeping of closing costs on top
// of giving the memory back.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kCircuits = 100000;
constexpr int kCellsEach = 2;

void BM_mark_and_close_pass(benchmark::State &state)
{
  std::vector<or_circuit_t *> circs(kCircuits);
  for (auto _ : state) {
    state.PauseTiming();
    for (or_circuit_t *&c : circs) {
      c = or_circuit_new(0, nullptr);
      c->base_.purpose = CIRCUIT_PURPOSE_OR;
      // Still answering its CREATE: no keys yet, no peer to tell.
      c->base_.state = CIRCUIT_STATE_ONIONSKIN_PENDING;
      for (int i = 0; i < kCellsEach; ++i)
        cell_queue_append(&c->base_.n_chan_cells, packed_cell_new());
    }
    state.ResumeTiming();
    for (or_circuit_t *c : circs)
      circuit_mark_for_close(&c->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
  state.SetItemsProcessed(state.iterations() * kCircuits);
}

void BM_plain_free(benchmark::State &state)
{
  struct Held {
    void *circ;
    packed_cell_t *cells[kCellsEach];
  };
  std::vector<Held> held(kCircuits);
  for (auto _ : state) {
    state.PauseTiming();
    for (Held &h : held) {
      h.circ = zub_malloc_zero(sizeof(or_circuit_t));
      for (packed_cell_t *&cell : h.cells)
        cell = packed_cell_new();
    }
    state.ResumeTiming();
    for (Held &h : held) {
      for (packed_cell_t *cell : h.cells)
        packed_cell_free(cell);
      zub_free(h.circ);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCircuits);
}

}  // namespace

BENCHMARK(BM_mark_and_close_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_free)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  init_logging(1);
  // The circuit maps' hash key.
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv, {{"BM_mark_and_close_pass", "BM_plain_free"}});
}

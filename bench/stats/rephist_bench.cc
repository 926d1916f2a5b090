// Counting bytes in the bandwidth history, as the connection layer does for
// every read, beside the least it could cost: one 64-bit add into an array.
// A second passes every 1000 calls, as on a busy relay. The time ratio of
// the pair is printed.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "feature/stats/rephist.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"

namespace {

constexpr time_t kStart = 1700006400;
constexpr int kCallsPerSecond = 1000;

void BM_rep_hist_note_bytes_read(benchmark::State &state)
{
  update_approx_time(kStart);
  rep_hist_init();
  time_t now = kStart;
  int calls = 0;
  for (auto _ : state) {
    rep_hist_note_bytes_read(1500, now);
    if (++calls == kCallsPerSecond) {
      calls = 0;
      ++now;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rep_hist_free_all();
}

void BM_add_into_array(benchmark::State &state)
{
  uint64_t slots[10] = {};
  unsigned idx = 0;
  int calls = 0;
  for (auto _ : state) {
    slots[idx] += 1500;
    benchmark::DoNotOptimize(slots);
    if (++calls == kCallsPerSecond) {
      calls = 0;
      idx = (idx + 1) % 10;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_rep_hist_note_bytes_read);
BENCHMARK(BM_add_into_array);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_rep_hist_note_bytes_read", "BM_add_into_array"}});
}

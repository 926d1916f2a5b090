// Recording one circuit build time and refitting the timeout over a full
// ring of 1000 times, as every built circuit does, beside std::sort of the
// same 1000 values: the fit's histogram needs the times in order, so one
// sort is the least it can cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/or/circuitstats.h"
#include "support/bench_ratio.h"

namespace {

// 1000 Pareto draws (scale 2000 ms, shape 1.5) and 1000 more to record.
std::vector<build_time_t> draws(uint64_t seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<build_time_t> out;
  while (out.size() < CBT_NCIRCUITS_TO_OBSERVE) {
    const double v = 2000 / std::pow(1.0 - u(rng), 1 / 1.5);
    if (v >= 1 && v < 1e9)
      out.push_back(build_time_t(v));
  }
  return out;
}

const std::vector<build_time_t> ring_times = draws(1);
const std::vector<build_time_t> new_times = draws(2);

void BM_record_and_refit(benchmark::State &state)
{
  circuit_build_times_t *cbt = new circuit_build_times_t();
  circuit_build_times_init(cbt);
  for (build_time_t t : ring_times)
    circuit_build_times_add_time(cbt, t);
  size_t i = 0;
  for (auto _ : state) {
    circuit_build_times_add_time(cbt, new_times[i++ % new_times.size()]);
    circuit_build_times_set_timeout(cbt);
    benchmark::DoNotOptimize(cbt->timeout_ms);
  }
  if (!cbt->have_computed_timeout)
    state.SkipWithError("no timeout was computed");
  circuit_build_times_free_timeouts(cbt);
  delete cbt;
}

void BM_sort_1000(benchmark::State &state)
{
  std::vector<build_time_t> work(ring_times.size());
  for (auto _ : state) {
    std::copy(ring_times.begin(), ring_times.end(), work.begin());
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
}

}  // namespace

BENCHMARK(BM_record_and_refit);
BENCHMARK(BM_sort_1000);

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv, {{"BM_record_and_refit", "BM_sort_1000"}});
}

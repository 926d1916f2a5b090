// Arena allocation of small parse results beside the system allocator.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "lib/memarea/memarea.h"

namespace {

constexpr int kObjects = 1000;

void BM_memarea_small(benchmark::State &state)
{
  const size_t sz = size_t(state.range(0));
  memarea_t *area = memarea_new();
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i)
      benchmark::DoNotOptimize(memarea_alloc(area, sz));
    memarea_clear(area);
  }
  memarea_drop_all(area);
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_malloc_small(benchmark::State &state)
{
  const size_t sz = size_t(state.range(0));
  std::vector<void *> ptrs(kObjects);
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      ptrs[i] = malloc(sz);
      benchmark::DoNotOptimize(ptrs[i]);
    }
    for (void *p : ptrs)
      free(p);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

}  // namespace

BENCHMARK(BM_memarea_small)->Arg(16)->Arg(64)->Arg(200);
BENCHMARK(BM_malloc_small)->Arg(16)->Arg(64)->Arg(200);
BENCHMARK_MAIN();

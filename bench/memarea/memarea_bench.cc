// Arena allocation of small parse results beside the system allocator, and
// beside the least an arena can do: a bare bump of a pointer through memory
// already at hand.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "lib/memarea/memarea.h"
#include "support/bench_ratio.h"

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

// The same requests from one block, rounded to 8 as the arena does, with
// no chunk, no sentinel and no checks.
void BM_bump_small(benchmark::State &state)
{
  const size_t sz = (size_t(state.range(0)) + 7) & ~size_t(7);
  std::vector<char> block(sz * kObjects);
  for (auto _ : state) {
    char *p = block.data();
    for (int i = 0; i < kObjects; ++i) {
      benchmark::DoNotOptimize(p);
      p += sz;
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

}  // namespace

BENCHMARK(BM_memarea_small)->Arg(16)->Arg(64)->Arg(200);
BENCHMARK(BM_malloc_small)->Arg(16)->Arg(64)->Arg(200);
BENCHMARK(BM_bump_small)->Arg(16)->Arg(64)->Arg(200);

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_memarea_small/16", "BM_bump_small/16"},
                                        {"BM_memarea_small/64", "BM_bump_small/64"},
                                        {"BM_memarea_small/200", "BM_bump_small/200"},
                                        {"BM_memarea_small/16", "BM_malloc_small/16"},
                                        {"BM_memarea_small/64", "BM_malloc_small/64"},
                                        {"BM_memarea_small/200", "BM_malloc_small/200"},
                                    });
}

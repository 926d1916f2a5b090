// Bounded formatting beside the C library call it wraps; the wrapper should
// cost one comparison and one store over vsnprintf().
#include <benchmark/benchmark.h>

#include <cstdio>

#include "lib/string/printf.h"

static void BM_snprintf_libc(benchmark::State &state)
{
  char buf[128];
  for (auto _ : state) {
    int n = snprintf(buf, sizeof(buf), "%s:%d %u", "relay", 9001, 42u);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_snprintf_libc);

static void BM_zub_snprintf(benchmark::State &state)
{
  char buf[128];
  for (auto _ : state) {
    int n = zub_snprintf(buf, sizeof(buf), "%s:%d %u", "relay", 9001, 42u);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_zub_snprintf);

BENCHMARK_MAIN();

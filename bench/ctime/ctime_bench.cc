// Hash-table keys are hashed with SipHash-2-4 and secrets compared in
// constant time; each is measured beside the plain operation it replaces
// (a memcmp() over the same bytes), at the sizes the daemon uses: 20- and
// 32-byte digests and short strings.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ext/csiphash/siphash.h"
#include "lib/ctime/di_ops.h"

namespace {

uint8_t a_buf[256], b_buf[256];

void BM_memcmp_limit(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a_buf);
    int r = memcmp(a_buf, b_buf, n);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_memcmp_limit)->Arg(20)->Arg(32)->Arg(256);

void BM_zub_memeq(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a_buf);
    int r = zub_memeq(a_buf, b_buf, n);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_zub_memeq)->Arg(20)->Arg(32)->Arg(256);

void BM_zub_memcmp(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a_buf);
    int r = zub_memcmp(a_buf, b_buf, n);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_zub_memcmp)->Arg(20)->Arg(32)->Arg(256);

void BM_siphash24(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const sipkey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a_buf);
    uint64_t h = siphash24(a_buf, n, &key);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_siphash24)->Arg(8)->Arg(20)->Arg(32)->Arg(256);

} // namespace

BENCHMARK_MAIN();

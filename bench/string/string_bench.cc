// String formatting and number parsing beside the C library calls they
// wrap or replace: the bounded formatter should cost one comparison and one
// store over vsnprintf(), the bounded parser a few comparisons over strtol(),
// and the restricted scanner should beat sscanf() on the same line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/scanf.h"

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

static void BM_strtol_libc(benchmark::State &state)
{
  for (auto _ : state) {
    const char *text = "9001";
    benchmark::DoNotOptimize(text);
    long v = strtol(text, nullptr, 10);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_strtol_libc);

static void BM_zub_parse_long(benchmark::State &state)
{
  for (auto _ : state) {
    const char *text = "9001";
    benchmark::DoNotOptimize(text);
    int ok;
    long v = zub_parse_long(text, 10, 1, 65535, &ok, nullptr);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_zub_parse_long);

static void BM_sscanf_libc(benchmark::State &state)
{
  for (auto _ : state) {
    const char *text = "192.168.250.17";
    benchmark::DoNotOptimize(text);
    unsigned a, b, c, d;
    int n = sscanf(text, "%3u.%3u.%3u.%3u", &a, &b, &c, &d);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_sscanf_libc);

static void BM_zub_sscanf(benchmark::State &state)
{
  for (auto _ : state) {
    const char *text = "192.168.250.17";
    benchmark::DoNotOptimize(text);
    unsigned a, b, c, d;
    int n = zub_sscanf(text, "%3u.%3u.%3u.%3u", &a, &b, &c, &d);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_zub_sscanf);

BENCHMARK_MAIN();

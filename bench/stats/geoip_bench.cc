// A GeoIP lookup in a table of 300 000 IPv4 ranges, the size of a full
// database, loaded from a generated file, beside the least such a lookup
// can cost: std::upper_bound over a plain sorted array of the range starts.
// The time ratio of the pair is printed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "feature/stats/geoip_db.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"

namespace {

constexpr uint32_t kRanges = 300000;
constexpr uint32_t kWidth = 14000;  // 300 000 ranges of 14 000 addresses, gaps between

std::vector<uint32_t> probes()
{
  std::mt19937 rng(7);
  std::vector<uint32_t> p(4096);
  for (uint32_t &a : p)
    a = uint32_t(rng());
  return p;
}

void BM_geoip_get_country_by_ipv4(benchmark::State &state)
{
  const std::string path = "/tmp/zub-bench-geoip-" + std::to_string(getpid());
  if (FILE *f = fopen(path.c_str(), "w")) {
    const char *codes[] = {"au", "de", "fr", "nl", "se", "us"};
    for (uint32_t i = 0; i < kRanges; ++i)
      fprintf(f, "%u,%u,%s\n", i * kWidth, i * kWidth + kWidth / 2, codes[i % 6]);
    fclose(f);
  }
  log_global_min_severity_ = LOG_WARN;
  if (geoip_load_file(AF_INET, path.c_str(), LOG_WARN, "") < 0)
    state.SkipWithError("cannot write the table");
  unlink(path.c_str());
  const std::vector<uint32_t> p = probes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(geoip_get_country_by_ipv4(p[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
  geoip_db_free_all();
}

void BM_upper_bound_sorted_array(benchmark::State &state)
{
  std::vector<uint32_t> starts(kRanges);
  for (uint32_t i = 0; i < kRanges; ++i)
    starts[i] = i * kWidth;
  const std::vector<uint32_t> p = probes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::upper_bound(starts.begin(), starts.end(), p[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_geoip_get_country_by_ipv4);
BENCHMARK(BM_upper_bound_sorted_array);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(
      argc, argv, {{"BM_geoip_get_country_by_ipv4", "BM_upper_bound_sorted_array"}});
}

// Recording a client in the client-address table (found or added by
// address, transport and action, its last-seen minute set) beside the least
// such a record can cost: an std::unordered_map keyed by the IPv4 address
// alone, on the same addresses. The time ratio of the pair is printed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "support/bench_ratio.h"

namespace {

constexpr size_t kClients = 65536;
constexpr time_t kNow = 1767225600;

std::vector<uint32_t> clients()
{
  std::mt19937 rng(11);
  std::vector<uint32_t> c(kClients);
  for (uint32_t &a : c)
    a = uint32_t(rng());
  return c;
}

void BM_geoip_note_client_seen(benchmark::State &state)
{
  log_global_min_severity_ = LOG_WARN;
  static const bool keyed = [] {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    return true;
  }();
  benchmark::DoNotOptimize(keyed);
  geoip_stats_hooks()->dos_enabled = [] { return 0; };
  geoip_stats_hooks()->dos_geoip_entry_about_to_free = [](const clientmap_entry_t *) {};
  get_options_mutable()->EntryStatistics = 1;
  std::vector<zub_addr_t> addrs(kClients);
  const std::vector<uint32_t> c = clients();
  for (size_t i = 0; i < kClients; ++i)
    zub_addr_from_ipv4n(&addrs[i], htonl(c[i]));
  size_t i = 0;
  for (auto _ : state) {
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addrs[i & (kClients - 1)], nullptr,
                           kNow + time_t(i / kClients));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  geoip_free_all();
}

void BM_unordered_map_insert(benchmark::State &state)
{
  std::unordered_map<uint32_t, time_t> seen;
  const std::vector<uint32_t> c = clients();
  size_t i = 0;
  for (auto _ : state) {
    seen[c[i & (kClients - 1)]] = (kNow + time_t(i / kClients)) / 60;
    ++i;
  }
  benchmark::DoNotOptimize(seen.size());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_geoip_note_client_seen);
BENCHMARK(BM_unordered_map_insert);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(
      argc, argv, {{"BM_geoip_note_client_seen", "BM_unordered_map_insert"}});
}

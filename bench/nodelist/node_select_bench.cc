// One weighted draw of a middle relay from a 7000-relay consensus, with
// every filter and exclusion, beside what any such draw must do: one
// random 64-bit value below the total and one pass over 7000 64-bit
// weights.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;

void BM_router_choose_random_node(benchmark::State &state)
{
  zub_bench::install_network(kRelays, false);
  if (smartlist_len(nodelist_get_list()) != kRelays)
    state.SkipWithError("node list not built");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        router_choose_random_node(nullptr, nullptr, CRN_NEED_UPTIME | CRN_NEED_CAPACITY));
}

void BM_rand_and_weight_pass(benchmark::State &state)
{
  std::vector<uint64_t> weights(kRelays);
  uint64_t total = 0;
  for (int i = 0; i < kRelays; ++i)
    total += weights[i] = 1000 + (uint64_t(i) * 104729u) % 40000000;
  for (auto _ : state) {
    const uint64_t r = crypto_rand_uint64(total);
    benchmark::DoNotOptimize(
        select_array_member_cumulative_timei(weights.data(), kRelays, total, r));
  }
}

}  // namespace

BENCHMARK(BM_router_choose_random_node);
BENCHMARK(BM_rand_and_weight_pass);

int main(int argc, char **argv)
{
  // The draw's debug lines must not be what is measured.
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_router_choose_random_node", "BM_rand_and_weight_pass"}});
}

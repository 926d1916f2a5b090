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
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;

void install_network()
{
  static bool done = [] {
    get_options_mutable()->UseMicrodescriptors = 0;
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = FLAV_NS;
    const time_t now = time(nullptr);
    ns->valid_after = now - 600;
    ns->fresh_until = now + 3000;
    ns->valid_until = now + 10800;
    ns->net_params = smartlist_new();
    ns->weight_params = smartlist_new();
    for (const char *w : {"Wbd=2500", "Wbe=3500", "Wbg=4200", "Wbm=9800", "Wdb=8000",
                          "Web=9000", "Wed=4000", "Wee=9700", "Weg=2000", "Wem=7000",
                          "Wgb=8500", "Wgd=3000", "Wgg=5800", "Wgm=6000", "Wmb=9500",
                          "Wmd=3300", "Wme=1500", "Wmg=4300", "Wmm=9900"})
      smartlist_add(ns->weight_params, zub_strdup(w));
    ns->routerstatus_list = smartlist_new();
    for (int i = 0; i < kRelays; ++i) {
      auto *rs = zub_new_zero<routerstatus_t>();
      if (crypto_digest(rs->identity_digest, reinterpret_cast<const char *>(&i), sizeof(i)) < 0)
        abort();
      snprintf(rs->nickname, sizeof(rs->nickname), "relay%d", i);
      rs->addr = 0x0a000000u + uint32_t(i) * 7919u;
      rs->or_port = 9001;
      rs->is_flagged_running = rs->is_valid = 1;
      rs->is_fast = i % 10 != 0;
      rs->is_stable = i % 5 != 0;
      rs->is_possible_guard = i % 3 == 0;
      rs->is_exit = i % 4 == 0;
      rs->is_v2_dir = i % 2 == 0;
      rs->has_bandwidth = 1;
      rs->bandwidth_kb = 50 + (uint32_t(i) * 104729u) % 40000;
      rs->pv.protocols_known = 1;
      rs->pv.supports_extend2_cells = 1;
      smartlist_add(ns->routerstatus_list, rs);
    }
    smartlist_sort(ns->routerstatus_list, [](const void **a, const void **b) {
      return memcmp(static_cast<const routerstatus_t *>(*a)->identity_digest,
                    static_cast<const routerstatus_t *>(*b)->identity_digest, DIGEST_LEN);
    });
    current_ns_consensus = ns;
    nodelist_set_consensus(ns);
    return true;
  }();
  (void)done;
}

void BM_router_choose_random_node(benchmark::State &state)
{
  install_network();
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

// Filling an empty guard sample from a 7000-relay consensus (every relay
// tested against the sample, then guard-weighted draws until 20 usable
// guards are in) beside what it cannot avoid: 20 guard-weighted draws over
// the same relays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;
constexpr int kDraws = 20;

void install_network()
{
  update_approx_time(time(nullptr));
  zub_bench::install_network(kRelays, false);
}

void BM_fill_empty_sample(benchmark::State &state)
{
  install_network();
  for (auto _ : state) {
    guard_selection_t *gs = guard_selection_new("default", GS_TYPE_NORMAL);
    entry_guards_expand_sample(gs);
    if (smartlist_len(gs->sampled_entry_guards) != kDraws)
      state.SkipWithError("sample not filled");
    guard_selection_free(gs);
  }
}

void BM_guard_weighted_draws(benchmark::State &state)
{
  install_network();
  smartlist_t *guards = smartlist_new();
  for (const node_t *n : smartlist_range<const node_t>(nodelist_get_list()))
    if (node_is_possible_guard(n))
      smartlist_add(guards, const_cast<node_t *>(n));
  for (auto _ : state)
    for (int i = 0; i < kDraws; ++i)
      benchmark::DoNotOptimize(node_sl_choose_by_bandwidth(guards, WEIGHT_FOR_GUARD));
  smartlist_free(guards);
}

}  // namespace

BENCHMARK(BM_fill_empty_sample);
BENCHMARK(BM_guard_weighted_draws);

int main(int argc, char **argv)
{
  // The sample's info lines must not be what is measured.
  init_logging(1);
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_fill_empty_sample", "BM_guard_weighted_draws"}});
}

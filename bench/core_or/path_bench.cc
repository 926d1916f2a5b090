// Path selection over a 7000-relay network. A whole three-hop path (exit,
// entry and middle chosen, records made, the hop ring filled) beside what
// any such path must do: three weighted draws of router_choose_random_node.
// And the reachable-address choice of a relay's address under a
// ReachableAddresses policy beside the bare policy comparisons it makes.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/policies.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;

void setup()
{
  zub_bench::install_network(kRelays, true);
  or_options_t *o = get_options_mutable();
  o->UseEntryGuards = 0;
  // The first hop is not contacted: only the choice is measured.
  circuitbuild_path_hooks()->circuit_handle_first_hop = [](origin_circuit_t *) { return 0; };
}

void BM_three_hop_path(benchmark::State &state)
{
  setup();
  for (auto _ : state) {
    origin_circuit_t *circ = circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0);
    if (!circ) {
      state.SkipWithError("no path");
      break;
    }
    circuit_free_(&circ->base_);
  }
}

void BM_three_draws(benchmark::State &state)
{
  setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(router_choose_random_node(nullptr, nullptr, CRN_WEIGHT_AS_EXIT));
    benchmark::DoNotOptimize(router_choose_random_node(nullptr, nullptr, CRN_NEED_GUARD));
    benchmark::DoNotOptimize(router_choose_random_node(nullptr, nullptr, CRN_NEED_DESC));
  }
}

// ReachableAddresses *:80,*:443,*:9001 in force, as parsed from the option.
void reachable_policy()
{
  static bool done = [] {
    config_line_append(&get_options_mutable()->ReachableAddresses, "ReachableAddresses",
                       "*:80,*:443,*:9001");
    return parse_reachable_addresses() == 0;
  }();
  (void)done;
}

void BM_choose_address_node(benchmark::State &state)
{
  setup();
  reachable_policy();
  const smartlist_t *nodes = nodelist_get_list();
  zub_addr_port_t ap;
  for (auto _ : state) {
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodes), const node_t *, node) {
      fascist_firewall_choose_address_node(node, FIREWALL_OR_CONNECTION, 0, &ap);
      benchmark::DoNotOptimize(ap.port);
    } SMARTLIST_FOREACH_END(node);
  }
  state.SetItemsProcessed(state.iterations() * smartlist_len(nodes));
}

void BM_policy_compare(benchmark::State &state)
{
  setup();
  reachable_policy();
  const smartlist_t *policy = reachable_addr_policy_get(FIREWALL_OR_CONNECTION);
  std::vector<zub_addr_port_t> aps;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    zub_addr_port_t ap;
    node_get_prim_orport(node, &ap);
    aps.push_back(ap);
  } SMARTLIST_FOREACH_END(node);
  for (auto _ : state) {
    for (const zub_addr_port_t &ap : aps)
      benchmark::DoNotOptimize(compare_zub_addr_to_addr_policy(&ap.addr, ap.port, policy));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(aps.size()));
}

}  // namespace

BENCHMARK(BM_three_hop_path);
BENCHMARK(BM_three_draws);
BENCHMARK(BM_choose_address_node);
BENCHMARK(BM_policy_compare);

int main(int argc, char **argv)
{
  // The choices' debug lines must not be what is measured.
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_three_hop_path", "BM_three_draws"},
                                     {"BM_choose_address_node", "BM_policy_compare"}});
}

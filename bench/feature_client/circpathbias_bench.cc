// The path-bias bookkeeping of one used circuit's close (is it counted,
// which guard is its first hop, crediting the close and the use) with 20
// guards sampled and 100 other circuits open, beside what it cannot avoid:
// adding one to the guard's two counters directly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 300;
constexpr int kOtherCircuits = 100;

entry_guard_t *last_guard = nullptr;

// A general-purpose circuit whose first hop is `first`, built and used.
origin_circuit_t *used_circuit(const uint8_t *first)
{
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  circ->base_.state = CIRCUIT_STATE_OPEN;
  circ->build_state = zub_new_zero<cpath_build_state_t>();
  circ->build_state->desired_path_len = 3;
  extend_info_t ei;
  memset(&ei, 0, sizeof(ei));
  memcpy(ei.identity_digest, first, DIGEST_LEN);
  onion_append_hop(&circ->cpath, &ei);
  circ->path_state = PATH_STATE_USE_SUCCEEDED;
  return circ;
}

origin_circuit_t *setup()
{
  update_approx_time(time(nullptr));
  zub_bench::install_network(kRelays, false);
  get_options_mutable()->UseEntryGuards = 1;
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_expand_sample(gs);
  const int n = smartlist_len(gs->sampled_entry_guards);
  last_guard = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, n - 1));
  for (int i = 0; i < kOtherCircuits; ++i) {
    auto *g = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, i % n));
    used_circuit(reinterpret_cast<const uint8_t *>(g->identity));
  }
  return used_circuit(reinterpret_cast<const uint8_t *>(last_guard->identity));
}

origin_circuit_t *measured = nullptr;

void BM_pathbias_check_close(benchmark::State &state)
{
  for (auto _ : state) {
    measured->path_state = PATH_STATE_USE_SUCCEEDED;
    benchmark::DoNotOptimize(pathbias_check_close(measured, END_CIRC_REASON_FINISHED));
  }
  if (measured->path_state != PATH_STATE_ALREADY_COUNTED)
    state.SkipWithError("close not counted");
}

void BM_increment_counters(benchmark::State &state)
{
  guard_pathbias_t *pb = &last_guard->pb;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pb);
    pb->successful_circuits_closed += 1;
    pb->use_successes += 1;
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_pathbias_check_close);
BENCHMARK(BM_increment_counters);

int main(int argc, char **argv)
{
  // The bookkeeping's debug and info lines must not be what is measured.
  init_logging(1);
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  measured = setup();
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_pathbias_check_close", "BM_increment_counters"}});
}

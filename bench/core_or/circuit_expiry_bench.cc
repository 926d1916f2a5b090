// The once-a-second circuit expiry of a busy relay: the build deadlines,
// the idle client circuits and the idle relay-side circuits over 100000
// relay-side and 1000 origin circuits, none of them due, beside a plain
// loop over an array of records testing the same fields: what walking the
// registry costs on top of looking at every circuit once.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitstats.h"
#include "core/or/circuituse.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelayCircuits = 100000;
constexpr int kOriginCircuits = 1000;

struct timeval bench_now;

void make_circuits(void)
{
  zub_gettimeofday(&bench_now);
  for (int i = 0; i < kRelayCircuits; ++i) {
    or_circuit_t *c = or_circuit_new(0, nullptr);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    c->base_.state = CIRCUIT_STATE_OPEN;
  }
  for (int i = 0; i < kOriginCircuits; ++i) {
    origin_circuit_t *o = origin_circuit_new();
    o->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    o->base_.state = CIRCUIT_STATE_OPEN;
    o->base_.timestamp_began = bench_now;
    o->build_state = zub_new_zero<cpath_build_state_t>();
    o->build_state->desired_path_len = 3;
    auto *hop = zub_new_zero<crypt_path_t>();
    hop->magic = CRYPT_PATH_MAGIC;
    hop->state = CPATH_STATE_OPEN;
    o->cpath = hop->next = hop->prev = hop;
    o->circuit_idle_timeout = 3600;
  }
}

void BM_circuit_expiry_pass(benchmark::State &state)
{
  make_circuits();
  get_circuit_build_times_mutable()->timeout_ms = 60000;
  get_circuit_build_times_mutable()->close_ms = 60000;
  circuit_expiry_hooks()->gettimeofday = [](struct timeval *tv) { *tv = bench_now; };
  for (auto _ : state) {
    circuit_expire_building();
    circuit_expire_old_circuits_clientside();
    circuit_expire_old_circuits_serverside(bench_now.tv_sec);
  }
  state.SetItemsProcessed(state.iterations() * (kRelayCircuits + kOriginCircuits));
  circuit_free_all();
}

// What the passes must look at of each circuit, laid out flat.
struct Flat {
  bool origin;
  bool marked;
  uint8_t state;
  uint8_t purpose;
  bool first_hop_started;
  struct timeval began;
  time_t dirty;
  int idle_timeout;
  void *prev_chan;
};

void BM_plain_array_walk(benchmark::State &state)
{
  std::vector<Flat> flat(kRelayCircuits + kOriginCircuits);
  struct timeval now;
  zub_gettimeofday(&now);
  for (size_t i = 0; i < flat.size(); ++i) {
    Flat &f = flat[i];
    f.origin = i >= size_t(kRelayCircuits);
    f.state = CIRCUIT_STATE_OPEN;
    f.purpose = f.origin ? CIRCUIT_PURPOSE_C_GENERAL : CIRCUIT_PURPOSE_OR;
    f.first_hop_started = true;
    f.began = now;
    f.idle_timeout = 3600;
  }
  struct timeval cutoff = now;
  cutoff.tv_sec -= 60;
  for (auto _ : state) {
    int due = 0;
    // Three passes, as the expiry makes.
    for (const Flat &f : flat)
      due += f.origin && !f.marked && f.first_hop_started && !timercmp(&f.began, &cutoff, >);
    for (const Flat &f : flat) {
      struct timeval idle = now;
      idle.tv_sec -= f.idle_timeout;
      due += f.origin && !f.marked && !f.dirty && f.state == CIRCUIT_STATE_OPEN &&
             timercmp(&f.began, &idle, <);
    }
    for (const Flat &f : flat)
      due += !f.origin && !f.marked && f.prev_chan;
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(flat.size()));
}

}  // namespace

BENCHMARK(BM_circuit_expiry_pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_array_walk)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
  init_logging(1);
  // The circuit maps' hash key.
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_circuit_expiry_pass", "BM_plain_array_walk"}});
}

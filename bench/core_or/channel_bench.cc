// The per-cell paths of a channel. Every received cell finds its circuit
// through the (channel, circuit ID) map, measured among 100000 circuits
// with the one-entry cache hit and missed, beside its limit: a SipHash of
// the same 8 bytes and one std::unordered_map find. Writing a cell in wire
// form and handing a received cell up are measured beside a 514-byte
// memcpy, the copy the transport makes of each cell; a written cell is also
// beside that copy with the allocation and release of its packed cell.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "support/bench_channel.h"
#include "support/bench_ratio.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/relay.h"
#include "lib/ctime/siphash_global.h"

namespace {

constexpr int kCircuits = 100000;
constexpr size_t kLookups = 4096;

uint64_t n_handled = 0;

void handle_cell(channel_t *, cell_t *) { ++n_handled; }

channel_t *open_channel()
{
  channel_t *chan = zub_bench::open_channel();
  chan->cell_handler = handle_cell;
  return chan;
}

struct Circuits {
  std::vector<channel_t *> chans;
  std::vector<std::pair<circid_t, channel_t *>> probes;
  Circuits()
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    for (int i = 0; i < 8; ++i)
      chans.push_back(open_channel());
    for (int i = 0; i < kCircuits; ++i) {
      or_circuit_t *c = or_circuit_new(circid_t(i / 8 + 1), chans[size_t(i % 8)]);
      c->base_.purpose = CIRCUIT_PURPOSE_OR;
    }
    std::mt19937 rng(7);
    for (size_t i = 0; i < kLookups; ++i) {
      const int n = int(rng() % kCircuits);
      probes.emplace_back(circid_t(n / 8 + 1), chans[size_t(n % 8)]);
    }
  }
};

Circuits &circuits()
{
  static Circuits c;
  return c;
}

void BM_lookup_cached(benchmark::State &state)
{
  auto [id, chan] = circuits().probes[0];
  for (auto _ : state) {
    circuit_t *c = circuit_get_by_circid_channel(id, chan);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_lookup_cached);

// Probes in random order, so each misses the one-entry cache.
void lookup_uncached(benchmark::State &state, circuit_t *(*lookup)(circid_t, channel_t *))
{
  const auto &probes = circuits().probes;
  size_t i = 0;
  for (auto _ : state) {
    auto [id, chan] = probes[i++ % kLookups];
    circuit_t *c = lookup(id, chan);
    benchmark::DoNotOptimize(c);
  }
}

void BM_lookup_uncached(benchmark::State &state)
{
  lookup_uncached(state, circuit_get_by_circid_channel);
}
BENCHMARK(BM_lookup_uncached);

// The map alone: the lookup above also reads the circuit to see whether it
// is marked, a memory access no map can save.
void BM_lookup_uncached_even_if_marked(benchmark::State &state)
{
  lookup_uncached(state, circuit_get_by_circid_channel_even_if_marked);
}
BENCHMARK(BM_lookup_uncached_even_if_marked);

// The limit: hashing the same 8 bytes and one find in a standard map of
// as many entries, keyed by the hash so it is computed once. Its nodes lie
// together; the daemon's entries lie among the circuits allocated with
// them, so the same find is also measured with a circuit-sized allocation
// after each node, to tell the memory layout's share from the map's.
struct identity_hash {
  size_t operator()(uint64_t v) const { return v; }
};

void siphash_map_find(benchmark::State &state, bool scattered)
{
  const auto &probes = circuits().probes;
  std::unordered_map<uint64_t, void *, identity_hash> map;
  std::vector<void *> circuit_sized;
  auto key_of = [](circid_t id, const channel_t *chan) {
    uint32_t words[2] = {id, uint32_t(reinterpret_cast<uintptr_t>(chan) >> 6)};
    return siphash24g(words, sizeof(words));
  };
  for (int i = 0; i < kCircuits; ++i) {
    const channel_t *chan = circuits().chans[size_t(i % 8)];
    map.emplace(key_of(circid_t(i / 8 + 1), chan), const_cast<channel_t *>(chan));
    if (scattered)
      circuit_sized.push_back(zub_malloc(sizeof(or_circuit_t)));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto [id, chan] = probes[i++ % kLookups];
    auto it = map.find(key_of(id, chan));
    benchmark::DoNotOptimize(it);
  }
  for (void *p : circuit_sized)
    zub_free(p);
}

void BM_limit_siphash_map_find(benchmark::State &state) { siphash_map_find(state, false); }
BENCHMARK(BM_limit_siphash_map_find);

void BM_siphash_map_find_scattered(benchmark::State &state) { siphash_map_find(state, true); }
BENCHMARK(BM_siphash_map_find_scattered);

void BM_write_packed_cell(benchmark::State &state)
{
  channel_t *chan = circuits().chans[0];
  cell_t cell = {};
  cell.command = CELL_RELAY;
  packed_cell_t proto;
  cell_pack(&proto, &cell, 1);
  for (auto _ : state) {
    packed_cell_t *packed = packed_cell_new();
    memcpy(packed->body, proto.body, sizeof(proto.body));
    if (channel_write_packed_cell(chan, packed) < 0)
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CELL_MAX_NETWORK_SIZE);
}
BENCHMARK(BM_write_packed_cell);

void BM_process_cell(benchmark::State &state)
{
  channel_t *chan = circuits().chans[1];
  cell_t cell = {};
  cell.command = CELL_RELAY;
  for (auto _ : state)
    channel_process_cell(chan, &cell);
  benchmark::DoNotOptimize(n_handled);
  state.SetBytesProcessed(int64_t(state.iterations()) * CELL_MAX_NETWORK_SIZE);
}
BENCHMARK(BM_process_cell);

void BM_limit_memcpy_514(benchmark::State &state)
{
  constexpr size_t kSources = 128;
  static uint8_t src[kSources][CELL_MAX_NETWORK_SIZE];
  size_t i = 0;
  for (auto _ : state) {
    zub_bench::copy_to_sink(src[(i * 7) % kSources]);
    ++i;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CELL_MAX_NETWORK_SIZE);
}
BENCHMARK(BM_limit_memcpy_514);

// What a written cell costs whatever the channel does: the caller's packed
// cell is allocated and filled, copied once by the transport, and released
// by the channel.
void BM_limit_alloc_copy_free(benchmark::State &state)
{
  static uint8_t src[CELL_MAX_NETWORK_SIZE];
  for (auto _ : state) {
    auto *cell = static_cast<packed_cell_t *>(zub_malloc_zero(sizeof(packed_cell_t)));
    memcpy(cell->body, src, sizeof(cell->body));
    zub_bench::copy_to_sink(cell->body);
    benchmark::ClobberMemory();
    zub_free(cell);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CELL_MAX_NETWORK_SIZE);
}
BENCHMARK(BM_limit_alloc_copy_free);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_lookup_cached", "BM_limit_siphash_map_find"},
                                     {"BM_lookup_uncached", "BM_limit_siphash_map_find"},
                                     {"BM_lookup_uncached_even_if_marked", "BM_limit_siphash_map_find"},
                                     {"BM_lookup_uncached_even_if_marked", "BM_siphash_map_find_scattered"},
                                     {"BM_write_packed_cell", "BM_limit_memcpy_514"},
                                     {"BM_write_packed_cell", "BM_limit_alloc_copy_free"},
                                     {"BM_process_cell", "BM_limit_memcpy_514"}});
}

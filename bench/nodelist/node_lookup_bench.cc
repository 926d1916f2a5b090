// Finding a node by its RSA identity among 7000, as every circuit and
// directory step asks, beside the least a hash map can do for it: one
// keyed hash of the 20-byte key and one comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;

const std::vector<std::array<char, DIGEST_LEN>> &ids()
{
  static std::vector<std::array<char, DIGEST_LEN>> v = [] {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    std::vector<std::array<char, DIGEST_LEN>> out(kRelays);
    uint64_t x = 88172645463325252ull;
    for (auto &id : out) {
      for (char &c : id) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x);
      }
      node_get_or_create(id.data());
    }
    return out;
  }();
  return v;
}

void BM_node_get_by_id(benchmark::State &state)
{
  const auto &v = ids();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(node_get_by_id(v[i].data()));
    if (++i == v.size())
      i = 0;
  }
}

void BM_hash_and_compare_20_bytes(benchmark::State &state)
{
  const auto &v = ids();
  const node_t *some = node_get_by_id(v[0].data());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(siphash24g(v[i].data(), DIGEST_LEN));
    benchmark::DoNotOptimize(zub_memeq(some->identity, v[i].data(), DIGEST_LEN));
    if (++i == v.size())
      i = 0;
  }
}

}  // namespace

BENCHMARK(BM_node_get_by_id);
BENCHMARK(BM_hash_and_compare_20_bytes);

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_node_get_by_id", "BM_hash_and_compare_20_bytes"}});
}

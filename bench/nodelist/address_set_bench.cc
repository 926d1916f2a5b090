// Address-set membership, as connection handling asks it for each incoming
// peer, beside one keyed hash of the same address: a lookup needs two such
// hashes and four bit reads, so a ratio near 2 is the limit.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "feature/nodelist/address_set.h"
#include "lib/net/address.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRelays = 7000;

// Half relay addresses, half others, IPv4 and IPv6 mixed.
const std::vector<zub_addr_t> &probes()
{
  static std::vector<zub_addr_t> v = [] {
    std::vector<zub_addr_t> out;
    for (int i = 0; i < 2 * kRelays; ++i) {
      zub_addr_t a;
      if (i % 4 == 3) {
        uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
        memcpy(b + 12, &i, sizeof(i));
        zub_addr_from_ipv6_bytes(&a, b);
      } else {
        zub_addr_from_ipv4n(&a, htonl(0x0a000000u + uint32_t(i) * 7919u));
      }
      out.push_back(a);
    }
    return out;
  }();
  return v;
}

address_set_t *relay_set()
{
  static address_set_t *set = [] {
    address_set_t *s = address_set_new(2 * kRelays);
    const auto &p = probes();
    for (size_t i = 0; i < p.size(); i += 2)
      address_set_add(s, &p[i]);
    return s;
  }();
  return set;
}

void BM_address_set_contains(benchmark::State &state)
{
  const address_set_t *set = relay_set();
  const auto &p = probes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address_set_probably_contains(set, &p[i]));
    if (++i == p.size())
      i = 0;
  }
}

void BM_addr_keyed_hash(benchmark::State &state)
{
  const address_set_t *set = relay_set();
  const auto &p = probes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zub_addr_keyed_hash(&set->key[0], &p[i]));
    if (++i == p.size())
      i = 0;
  }
}

}  // namespace

BENCHMARK(BM_address_set_contains);
BENCHMARK(BM_addr_keyed_hash);

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_address_set_contains", "BM_addr_keyed_hash"}});
}

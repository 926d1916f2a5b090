// Onion-service primitives beside their limits:
// - a circuit-map lookup among 10^5 registered circuits beside the SipHash
//   of the 20-byte cookie and one std::unordered_map find on that hash;
// - replay-cache add-and-test of 400-byte sections beside their SHA-256
//   and one digest256map_t insert each, in batches on a fresh cache;
// - blinding a key pair for a period beside the two libsodium scalar
//   operations a blinded pair needs (the secret scalar times the
//   parameter, and the new scalar times the base point).
// Each pair ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_common_internal.h"
#include "feature/hs_common/replaycache.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/ctime/siphash_global.h"
#include "support/bench_ratio.h"

namespace {

constexpr size_t kCircuits = 100000;
using cookie_t = std::array<uint8_t, REND_COOKIE_LEN>;
// cookies[i] belongs to the i-th circuit registered. `order` is a shuffled list of those indices,
// shared by both lookup benchmarks so that they jump through memory in the same pattern and not in
// the order of allocation.
std::vector<cookie_t> cookies;
std::vector<uint32_t> order;

// Fixed seeds give the same cookies in every run, which keeps results comparable. It must run
// before the lookup benchmarks, which index `cookies` and `order` without checking for empty.
void register_circuits()
{
  std::mt19937_64 rng(76);
  hs_circuitmap_init();
  cookies.resize(kCircuits);
  for (size_t i = 0; i < kCircuits; ++i) {
    for (auto &b : cookies[i])
      b = uint8_t(rng());
    origin_circuit_t *c = origin_circuit_new();
    // The purpose is set before registration, so the circuit already is of the kind that the
    // service-side lookup asks for.
    c->base_.purpose = CIRCUIT_PURPOSE_S_CONNECT_REND;
    hs_circuitmap_register_rend_circ_service_side(c, cookies[i].data());
    order.push_back(uint32_t(i));
  }
  std::shuffle(order.begin(), order.end(), rng);
}

void BM_circuitmap_lookup_zub(benchmark::State &state)
{
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hs_circuitmap_get_rend_circ_service_side(cookies[order[i]].data()));
    // Wraps from 99999 to 0, so any number of iterations stays inside `order`.
    i = (i + 1) % kCircuits;
  }
}

// The map is keyed by the hash alone and the found cookie is not compared with the one asked for,
// so this is a floor and not a full lookup. Filling the map happens outside the timed loop, and
// the reserve spares it rehashing.
void BM_circuitmap_lookup_siphash_find_limit(benchmark::State &state)
{
  std::unordered_map<uint64_t, const void *> map;
  map.reserve(kCircuits);
  for (const cookie_t &c : cookies)
    map.emplace(siphash24g(c.data(), c.size()), &c);
  size_t i = 0;
  for (auto _ : state) {
    const cookie_t &c = cookies[order[i]];
    benchmark::DoNotOptimize(map.find(siphash24g(c.data(), c.size())));
    i = (i + 1) % kCircuits;
  }
}

constexpr size_t kSection = 400;
constexpr size_t kBatch = 4096;
std::vector<std::array<uint8_t, kSection>> sections;

void make_sections()
{
  std::mt19937_64 rng(400);
  sections.resize(kBatch);
  for (auto &s : sections)
    for (auto &b : s)
      b = uint8_t(rng());
}

// The cache is made anew in each iteration because a second pass over the same sections would find
// them all as replays. Making and freeing it is timed, as the baseline's map is. Throughput counts
// sections: 10 iterations are 40960 items.
void BM_replaycache_add_and_test_zub(benchmark::State &state)
{
  for (auto _ : state) {
    replaycache_t *r = replaycache_new(0, 0);
    for (const auto &s : sections)
      benchmark::DoNotOptimize(replaycache_add_and_test(r, s.data(), s.size()));
    replaycache_free(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
}

void BM_replaycache_sha256_insert_limit(benchmark::State &state)
{
  // Supplies an address to store, since the map holds pointers. All entries share it, which is why
  // the map is freed below with no function for freeing values.
  static int value;
  for (auto _ : state) {
    digest256map_t *m = digest256map_new();
    for (const auto &s : sections) {
      uint8_t d[DIGEST256_LEN];
      benchmark::DoNotOptimize(crypto_digest256(reinterpret_cast<char *>(d),
                                                reinterpret_cast<const char *>(s.data()),
                                                s.size(), DIGEST_SHA256));
      digest256map_set(m, d, &value);
    }
    digest256map_free(m, nullptr);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
}

// Filled in main before the benchmarks run; both blinding benchmarks start from it.
ed25519_keypair_t identity;

void BM_blind_keypair_zub(benchmark::State &state)
{
  ed25519_keypair_t out;
  // Counts up so that each iteration blinds for a new period and no result can be carried over
  // from the one before.
  uint64_t period = 20000;
  for (auto _ : state) {
    hs_build_blinded_keypair(&identity, nullptr, 0, period++, &out);
    benchmark::DoNotOptimize(out);
  }
  memwipe(&out, 0, sizeof(out));
}

// The blinding parameter is derived once, outside the loop, so hashing is left out and the two
// scalar operations alone are timed.
void BM_blind_keypair_sodium_scalar_limit(benchmark::State &state)
{
  uint8_t param[32], scalar[32], pub[32];
  build_blinded_key_param(&identity.pubkey, nullptr, 0, 20000, 1440, param);
  // Ed25519 clamping: the low three bits are cleared, then the top bit is cleared and the next one
  // set. With both bytes 0xff, the first becomes 0xf8 and the last 0x3f | 0x40 = 0x7f.
  param[0] &= 248;
  param[31] = uint8_t((param[31] & 63) | 64);
  for (auto _ : state) {
    crypto_core_ed25519_scalar_mul(scalar, identity.seckey.seckey, param);
    // The product is already reduced modulo the group order. Clamping it again would change the
    // scalar and give another public key, hence the noclamp variant.
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(pub, scalar));
    benchmark::DoNotOptimize(pub);
  }
}

}  // namespace

BENCHMARK(BM_circuitmap_lookup_zub);
BENCHMARK(BM_circuitmap_lookup_siphash_find_limit);
BENCHMARK(BM_replaycache_add_and_test_zub);
BENCHMARK(BM_replaycache_sha256_insert_limit);
BENCHMARK(BM_blind_keypair_zub);
BENCHMARK(BM_blind_keypair_sodium_scalar_limit);

int main(int argc, char **argv)
{
  // sodium_init returns 1 when the library was already initialised, so only a negative result
  // counts as failure.
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  if (ed25519_keypair_generate(&identity, 0) < 0)
    return 1;
  register_circuits();
  make_sections();
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_circuitmap_lookup_zub", "BM_circuitmap_lookup_siphash_find_limit"},
       {"BM_replaycache_add_and_test_zub", "BM_replaycache_sha256_insert_limit"},
       {"BM_blind_keypair_zub", "BM_blind_keypair_sodium_scalar_limit"}});
}

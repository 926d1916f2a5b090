// The string and digest maps beside std::unordered_map hashing with the same
// SipHash-2-4 under the same key, at 10^3 to 10^6 entries. Each iteration
// runs one batch of operations on each map, in turn, over the same keys in
// the same shuffled order; the reported time is ours, and "ratio" is our
// time over the standard map's (below 1 means faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/container/map.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/binascii.h"

namespace {

using clock_type = std::chrono::steady_clock;
using digest_key = std::array<uint8_t, 20>;

// The is_transparent tag, together with std::equal_to<>, lets find() take a string_view. Without
// both, each lookup would first build a std::string and the standard map would be charged for that
// copy.
struct sip_string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return siphash24g(s.data(), s.size()); }
};
struct sip_digest_hash {
  size_t operator()(const digest_key &d) const { return siphash24g(d.data(), d.size()); }
};
using std_strmap = std::unordered_map<std::string, void *, sip_string_hash, std::equal_to<>>;
using std_digestmap = std::unordered_map<digest_key, void *, sip_digest_hash>;

// Keys like the daemon's: 20-byte digests and their 40-digit hex forms.
struct key_set {
  // The two key vectors run in parallel: strings[i] is the hex form of digests[i], so one index
  // names the same entry in either kind of map.
  std::vector<digest_key> digests;
  std::vector<std::string> strings;
  std::vector<uint32_t> order;  // a shuffled visiting order
};

// Key sets are kept per size and seeded by that size, so benchmarks of equal n share identical
// keys. The returned reference stays good when other sizes are added later, since std::map does
// not move its elements.
const key_set &keys_for(size_t n)
{
  static std::map<size_t, key_set> cache;
  auto it = cache.find(n);
  if (it != cache.end())
    return it->second;
  key_set &k = cache[n];
  std::mt19937_64 rng(n);
  k.digests.resize(n);
  k.strings.resize(n);
  k.order.resize(n);
  for (size_t i = 0; i < n; ++i) {
    for (auto &b : k.digests[i])
      b = static_cast<uint8_t>(rng());
    // Forty hex digits and the terminating NUL.
    char hex[41];
    base16_encode(hex, sizeof(hex), k.digests[i].data(), 20);
    k.strings[i] = hex;
    k.order[i] = static_cast<uint32_t>(i);
  }
  // The maps are filled in index order but visited in this one, so a lookup does not simply follow
  // the order in which entries were allocated.
  std::shuffle(k.order.begin(), k.order.end(), rng);
  return k;
}

// Each entry in these maps holds this one static address. Nothing is owned through it, which is
// why the maps are freed with a null value destructor.
int values[1];
void *const V = values;
// Operations per clock reading. Timing them one by one would mostly measure the clock.
constexpr size_t batch = 4096;

// Runs `ours` and `theirs` on the same batch of key indexes, alternately,
// and reports the two times.
template <class Ours, class Theirs>
void run_pair(benchmark::State &state, size_t n, Ours &&ours, Theirs &&theirs)
{
  const key_set &k = keys_for(n);
  double t_ours = 0, t_theirs = 0;
  size_t pos = 0;
  bool ours_first = true;
  for (auto _ : state) {
    // Fixed before either side runs, so both visit the same keys. Indexes wrap at n: with 1000
    // keys a batch goes round four times and 96 further, and the next batch starts at position 96.
    const size_t start = pos;
    auto timed = [&](auto &&op) {
      auto t0 = clock_type::now();
      for (size_t i = 0; i < batch; ++i)
        op(k.order[(start + i) % n]);
      return std::chrono::duration<double>(clock_type::now() - t0).count();
    };
    // Alternate which map goes first, so neither always meets the caches
    // the other left behind.
    double a, b;
    if (ours_first) {
      a = timed(ours);
      b = timed(theirs);
    } else {
      b = timed(theirs);
      a = timed(ours);
    }
    ours_first = !ours_first;
    pos = (start + batch) % n;
    t_ours += a;
    t_theirs += b;
    // Only our time is reported to the library; the standard map's reaches the output through the
    // counters below.
    state.SetIterationTime(a);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
  // Seconds to nanoseconds per operation: 0.2 s over 1000 iterations of 4096 operations is about
  // 48.8 ns.
  state.counters["std_ns_per_op"] =
      benchmark::Counter(t_theirs * 1e9 / double(state.iterations() * batch));
  state.counters["ratio"] = benchmark::Counter(t_theirs > 0 ? t_ours / t_theirs : 0);
}

void BM_strmap_get(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const key_set &k = keys_for(n);
  strmap_t *ours = strmap_new();
  std_strmap theirs;
  for (size_t i = 0; i < n; ++i) {
    strmap_set(ours, k.strings[i].c_str(), V);
    theirs.emplace(k.strings[i], V);
  }
  run_pair(
      state, n,
      [&](uint32_t i) { benchmark::DoNotOptimize(strmap_get(ours, k.strings[i].c_str())); },
      [&](uint32_t i) {
        // Going through the C string makes the standard map measure the key's length on each
        // lookup, as strmap_get must, being given only a pointer. Passing the std::string would
        // spare it that work.
        const char *key = k.strings[i].c_str();
        auto it = theirs.find(std::string_view(key));
        benchmark::DoNotOptimize(it == theirs.end() ? nullptr : it->second);
      });
  strmap_free(ours, nullptr);
}

void BM_strmap_set(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const key_set &k = keys_for(n);
  strmap_t *ours = strmap_new();
  std_strmap theirs;
  for (size_t i = 0; i < n; ++i) {
    strmap_set(ours, k.strings[i].c_str(), V);
    theirs.emplace(k.strings[i], V);
  }
  // Replacing the value of a present key, returning the old one.
  run_pair(
      state, n,
      [&](uint32_t i) { benchmark::DoNotOptimize(strmap_set(ours, k.strings[i].c_str(), V)); },
      [&](uint32_t i) {
        const char *key = k.strings[i].c_str();
        void *old = nullptr;
        // The indexes come from the set inserted above, so the key is found and the map keeps its
        // size throughout the timing.
        auto it = theirs.find(std::string_view(key));
        if (it != theirs.end()) {
          old = it->second;
          it->second = V;
        } else {
          theirs.emplace(key, V);
        }
        benchmark::DoNotOptimize(old);
      });
  strmap_free(ours, nullptr);
}

void BM_digestmap_get(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const key_set &k = keys_for(n);
  digestmap_t *ours = digestmap_new();
  std_digestmap theirs;
  for (size_t i = 0; i < n; ++i) {
    // The key is 20 raw bytes, not a C string: it may hold zero bytes and has no terminator.
    digestmap_set(ours, reinterpret_cast<const char *>(k.digests[i].data()), V);
    theirs.emplace(k.digests[i], V);
  }
  run_pair(
      state, n,
      [&](uint32_t i) {
        benchmark::DoNotOptimize(
            digestmap_get(ours, reinterpret_cast<const char *>(k.digests[i].data())));
      },
      [&](uint32_t i) {
        auto it = theirs.find(k.digests[i]);
        benchmark::DoNotOptimize(it == theirs.end() ? nullptr : it->second);
      });
  digestmap_free(ours, nullptr);
}

void BM_digestmap_set(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const key_set &k = keys_for(n);
  digestmap_t *ours = digestmap_new();
  std_digestmap theirs;
  for (size_t i = 0; i < n; ++i) {
    digestmap_set(ours, reinterpret_cast<const char *>(k.digests[i].data()), V);
    theirs.emplace(k.digests[i], V);
  }
  run_pair(
      state, n,
      [&](uint32_t i) {
        benchmark::DoNotOptimize(
            digestmap_set(ours, reinterpret_cast<const char *>(k.digests[i].data()), V));
      },
      [&](uint32_t i) {
        // A single call finds or inserts, so the key is hashed once. With the key present,
        // try_emplace leaves the old value alone, and it can be read before the store below
        // replaces it.
        auto [it, inserted] = theirs.try_emplace(k.digests[i], V);
        void *old = inserted ? nullptr : it->second;
        it->second = V;
        benchmark::DoNotOptimize(old);
      });
  digestmap_free(ours, nullptr);
}

// Filling an empty map with n new keys: allocation and growth included.
void BM_digestmap_fill(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  const key_set &k = keys_for(n);
  double t_ours = 0, t_theirs = 0;
  bool ours_first = true;
  for (auto _ : state) {
    // Both maps start empty in each iteration and get no size hint, so every growth step from
    // nothing to n entries is paid inside the timed fills.
    digestmap_t *ours = digestmap_new();
    std_digestmap theirs;
    auto fill_ours = [&] {
      auto t0 = clock_type::now();
      for (size_t i = 0; i < n; ++i)
        digestmap_set(ours, reinterpret_cast<const char *>(k.digests[i].data()), V);
      return std::chrono::duration<double>(clock_type::now() - t0).count();
    };
    auto fill_theirs = [&] {
      auto t0 = clock_type::now();
      for (size_t i = 0; i < n; ++i)
        theirs.try_emplace(k.digests[i], V);
      return std::chrono::duration<double>(clock_type::now() - t0).count();
    };
    // The first to allocate pays for the allocator tidying up what the
    // previous iteration freed; take turns.
    double a, b;
    if (ours_first) {
      a = fill_ours();
      b = fill_theirs();
    } else {
      b = fill_theirs();
      a = fill_ours();
    }
    ours_first = !ours_first;
    t_ours += a;
    t_theirs += b;
    state.SetIterationTime(a);
    // Freed after both timings. The standard map is destroyed at the end of the loop body, so its
    // teardown is not counted either.
    digestmap_free(ours, nullptr);
  }
  // An iteration here is n insertions, not a batch, so the rates are scaled by n.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["std_ns_per_op"] =
      benchmark::Counter(t_theirs * 1e9 / double(state.iterations() * n));
  state.counters["ratio"] = benchmark::Counter(t_theirs > 0 ? t_ours / t_theirs : 0);
}

// Expands to the rest of a registration chain, giving sizes 1000, 10000, 100000 and 1000000.
// UseManualTime is what makes the library use the times passed to SetIterationTime.
#define MAP_SIZES RangeMultiplier(10)->Range(1000, 1000000)->UseManualTime()
BENCHMARK(BM_strmap_get)->MAP_SIZES;
BENCHMARK(BM_strmap_set)->MAP_SIZES;
BENCHMARK(BM_digestmap_get)->MAP_SIZES;
BENCHMARK(BM_digestmap_set)->MAP_SIZES;
BENCHMARK(BM_digestmap_fill)->MAP_SIZES;

}  // namespace

int main(int argc, char **argv)
{
  // Both sides hash through siphash24g, so the key must be in place before a map is filled, and
  // changing it later would strand the entries already stored. A constant key also makes the hash
  // values repeat from run to run.
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over ends the program before a benchmark
  // starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Lookups on a consensus of 6000 entries: an entry by identity, an entry by
// descriptor digest, a network parameter and a bandwidth weight, each beside
// the plain search it amounts to over the same keys (std::lower_bound over
// the sorted identities, a hash-map find of the digest or the name).
//
// Release build, medians of 5 on a loaded 15-core machine (ns; ratio):
//                   list search / scan      own indexes
//   by identity     340-470 (2.8-3.3)       49-56 (0.39-0.43)
//   by desc digest  34-47 (1.2-1.4)         10-16 (0.50-0.55)
//   parameter       94-98 (6.1-6.2)         17-18 (1.07-1.09)
//   bw weight       139-167 (3.4-4.8)       19-33 (0.51-0.87; two finds)
// The entries were reached through a callback binary search with a
// constant-time compare and a pointer chase per probe, and every parameter
// read parsed the "k=v" lines; each consensus now keeps flat indexes built
// on first use. By identity and digest the index beats the limits named
// here, which still compare whole 20-byte keys or chase hash-map nodes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

using digest = std::array<char, DIGEST_LEN>;

constexpr const char *kWeights[] = {"Wbd", "Wbe", "Wbg", "Wbm", "Wdb", "Web", "Wed",
                                    "Wee", "Weg", "Wem", "Wgb", "Wgd", "Wgg", "Wgm",
                                    "Wmb", "Wmd", "Wme", "Wmg", "Wmm"};

// std::hash under another name: the standard library scans tables of up to
// twenty string keys instead of hashing when it knows the hasher is
// std::hash, which would make the limit a linear search.
struct name_hash {
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Fixture {
  std::vector<digest> ids, desc;  // in entry order
  std::vector<digest> sorted_ids;
  std::unordered_map<std::string_view, const routerstatus_t *, name_hash> by_desc;
  std::unordered_map<std::string_view, int, name_hash> params, weights;
  Fixture()
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    get_options_mutable()->UseMicrodescriptors = 0;
    dirgen::NsLayout layout;
    layout.voters = {0, 1, 2};
    layout.entries = dirgen::relays(6000);
    // Parameter and weight lines of the size a live network publishes.
    layout.params = {"CircuitPriorityHalflifeMsec=30000", "DoSCircuitCreationEnabled=1",
                     "DoSConnectionEnabled=1", "DoSConnectionMaxConcurrentCount=50",
                     "DoSRefuseSingleHopClientRendezvous=1", "ExtendByEd25519ID=1",
                     "KISTSchedRunInterval=3", "NumDirectoryGuards=3", "NumEntryGuards=1",
                     "NumNTorsPerTAP=100", "UseOptimisticData=1", "bwweightscale=10000",
                     "cbttestfreq=10", "circwindow=1000", "guard-n-primary-guards-to-use=2",
                     "hs_service_max_rdv_failures=1", "hsdir_spread_store=4",
                     "pb_disablepct=0", "refuseunknownexits=1", "sendme_emit_min_version=1",
                     "usecreatefast=0"};
    std::string weight_line = "bandwidth-weights";
    for (const char *w : kWeights)
      weight_line += std::string(" ") + w + "=" + std::to_string(1000 + strlen(w));
    layout.footer = {"directory-footer", weight_line};
    const std::string doc = dirgen::networkstatus(layout);
    current_ns_consensus =
        networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    if (!current_ns_consensus)
      abort();
    SMARTLIST_FOREACH_BEGIN (current_ns_consensus->routerstatus_list, routerstatus_t *, rs) {
      digest id, d;
      memcpy(id.data(), rs->identity_digest, DIGEST_LEN);
      memcpy(d.data(), rs->descriptor_digest, DIGEST_LEN);
      ids.push_back(id);
      desc.push_back(d);
    } SMARTLIST_FOREACH_END(rs);
    sorted_ids = ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    for (size_t i = 0; i < desc.size(); ++i)
      by_desc.emplace(std::string_view(desc[i].data(), DIGEST_LEN),
                      static_cast<const routerstatus_t *>(
                          smartlist_get(current_ns_consensus->routerstatus_list, int(i))));
    for (const std::string &p : layout.params) {
      const size_t eq = p.find('=');
      names.push_back(p.substr(0, eq));
      values.push_back(atoi(p.c_str() + eq + 1));
    }
    for (size_t i = 0; i < names.size(); ++i)
      params.emplace(names[i], values[i]);
    for (const char *w : kWeights)
      weights.emplace(w, int(1000 + strlen(w)));
  }
  std::vector<std::string> names;
  std::vector<int> values;
};

Fixture &fx()
{
  static Fixture f;
  return f;
}

// A fixed stride through the entries so that lookups do not follow memory
// order.
constexpr size_t kStride = 2741;

void BM_consensus_by_id(benchmark::State &state)
{
  Fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % f.ids.size();
    benchmark::DoNotOptimize(router_get_consensus_status_by_id(f.ids[i].data()));
  }
}

void BM_lower_bound_by_id(benchmark::State &state)
{
  Fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % f.ids.size();
    benchmark::DoNotOptimize(std::lower_bound(f.sorted_ids.begin(), f.sorted_ids.end(), f.ids[i]));
  }
}

void BM_consensus_by_desc_digest(benchmark::State &state)
{
  Fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % f.desc.size();
    benchmark::DoNotOptimize(
        router_get_consensus_status_by_descriptor_digest(current_ns_consensus, f.desc[i].data()));
  }
}

void BM_hash_find_desc_digest(benchmark::State &state)
{
  Fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % f.desc.size();
    benchmark::DoNotOptimize(f.by_desc.find(std::string_view(f.desc[i].data(), DIGEST_LEN)));
  }
}

void BM_consensus_param(benchmark::State &state)
{
  fx();
  for (auto _ : state)
    benchmark::DoNotOptimize(networkstatus_get_param(current_ns_consensus, "circwindow", 1000,
                                                     100, 1000));
}

// The name goes through DoNotOptimize so that its length and hash are
// computed on every find, as a lookup by a name given at run time must.
void BM_hash_find_param(benchmark::State &state)
{
  Fixture &f = fx();
  for (auto _ : state) {
    const char *name = "circwindow";
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(f.params.find(name));
  }
}

void BM_consensus_bw_weight(benchmark::State &state)
{
  fx();
  for (auto _ : state)
    benchmark::DoNotOptimize(networkstatus_get_bw_weight(current_ns_consensus, "Wgg", -1));
}

// A weight lookup also reads the weight scale: two finds.
void BM_hash_find_weight(benchmark::State &state)
{
  Fixture &f = fx();
  for (auto _ : state) {
    const char *scale = "bwweightscale", *name = "Wgg";
    benchmark::DoNotOptimize(scale);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(f.params.find(scale));
    benchmark::DoNotOptimize(f.weights.find(name));
  }
}

BENCHMARK(BM_consensus_by_id);
BENCHMARK(BM_lower_bound_by_id);
BENCHMARK(BM_consensus_by_desc_digest);
BENCHMARK(BM_hash_find_desc_digest);
BENCHMARK(BM_consensus_param);
BENCHMARK(BM_hash_find_param);
BENCHMARK(BM_consensus_bw_weight);
BENCHMARK(BM_hash_find_weight);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_consensus_by_id", "BM_lower_bound_by_id"},
                                     {"BM_consensus_by_desc_digest", "BM_hash_find_desc_digest"},
                                     {"BM_consensus_param", "BM_hash_find_param"},
                                     {"BM_consensus_bw_weight", "BM_hash_find_weight"}});
}

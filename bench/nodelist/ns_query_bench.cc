// Lookups on a consensus of 6000 entries: an entry by identity, an entry by
// descriptor digest and a network parameter, each beside the plain search
// it amounts to over the same keys (std::lower_bound over the sorted
// identities, a hash-map find of the digest or the parameter name).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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

struct Fixture {
  std::vector<digest> ids, desc;  // in entry order
  std::vector<digest> sorted_ids;
  std::unordered_map<std::string_view, const routerstatus_t *> by_desc;
  std::unordered_map<std::string_view, int> params;
  Fixture()
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    get_options_mutable()->UseMicrodescriptors = 0;
    dirgen::NsLayout layout;
    layout.voters = {0, 1, 2};
    layout.entries = dirgen::relays(6000);
    layout.params = {"bwweightscale=10000", "circwindow=80", "refuseunknownexits=1"};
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
    params = {{"bwweightscale", 10000}, {"circwindow", 80}, {"refuseunknownexits", 1}};
  }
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

void BM_hash_find_param(benchmark::State &state)
{
  Fixture &f = fx();
  for (auto _ : state)
    benchmark::DoNotOptimize(f.params.find("circwindow"));
}

BENCHMARK(BM_consensus_by_id);
BENCHMARK(BM_lower_bound_by_id);
BENCHMARK(BM_consensus_by_desc_digest);
BENCHMARK(BM_hash_find_desc_digest);
BENCHMARK(BM_consensus_param);
BENCHMARK(BM_hash_find_param);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_consensus_by_id", "BM_lower_bound_by_id"},
                                     {"BM_consensus_by_desc_digest", "BM_hash_find_desc_digest"},
                                     {"BM_consensus_param", "BM_hash_find_param"}});
}

// A cell for a stream closed here is checked against the circuit's sorted
// list of closed streams by binary search; measured beside std::lower_bound
// over a plain sorted array of the same IDs with a counter beside each, the
// least such a check can do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "core/or/connection_edge.h"
#include "lib/container/smartlist.h"
#include "support/bench_ratio.h"

namespace {

// Every other ID is closed; the lookups walk them in a scattered order.
std::vector<streamid_t> closed_ids(size_t n)
{
  std::vector<streamid_t> ids;
  for (size_t i = 0; i < n; ++i)
    ids.push_back(streamid_t(2 * i + 1));
  return ids;
}

void BM_half_edge_is_valid_data(benchmark::State &state)
{
  const std::vector<streamid_t> ids = closed_ids(size_t(state.range(0)));
  smartlist_t *half_streams = smartlist_new();
  for (streamid_t id : ids) {
    half_edge_t *h = zub_new_zero<half_edge_t>();
    h->stream_id = id;
    h->data_pending = INT_MAX;
    smartlist_add(half_streams, h);
  }
  size_t i = 0;
  for (auto _ : state) {
    const streamid_t id = ids[(i * 7919) % ids.size()];
    benchmark::DoNotOptimize(connection_half_edge_is_valid_data(half_streams, id));
    ++i;
  }
  SMARTLIST_FOREACH(half_streams, half_edge_t *, h, zub_free(h));
  smartlist_free(half_streams);
}

void BM_limit_lower_bound(benchmark::State &state)
{
  const std::vector<streamid_t> ids = closed_ids(size_t(state.range(0)));
  std::vector<int> pending(ids.size(), INT_MAX);
  size_t i = 0;
  for (auto _ : state) {
    const streamid_t id = ids[(i * 7919) % ids.size()];
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    int ok = 0;
    if (at != ids.end() && *at == id && pending[size_t(at - ids.begin())] > 0) {
      --pending[size_t(at - ids.begin())];
      ok = 1;
    }
    benchmark::DoNotOptimize(ok);
    ++i;
  }
}

}  // namespace

int main(int argc, char **argv)
{
  // A circuit with a few closed streams, and one a client has churned on.
  for (int n : {16, 4096}) {
    const std::string s = std::to_string(n);
    benchmark::RegisterBenchmark(("half_edge_is_valid_data/" + s).c_str(),
                                 BM_half_edge_is_valid_data)
        ->Arg(n);
    benchmark::RegisterBenchmark(("lower_bound/" + s).c_str(), BM_limit_lower_bound)->Arg(n);
  }
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"half_edge_is_valid_data/16", "lower_bound/16"},
                                        {"half_edge_is_valid_data/4096", "lower_bound/4096"},
                                    });
}

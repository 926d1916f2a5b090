// A stream's destination through the address map, which holds 1000
// mappings, one in ten a wildcard for a whole domain; beside the least a
// map of names can do: one hash lookup of the same name and a copy of what
// it maps to. Half the names asked for match exactly, half lie under a
// wildcard domain, and each rewrite stops when the new name maps nowhere.
#include <benchmark/benchmark.h>

#include <bsd/string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "feature/client/addressmap.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

constexpr int N_MAPPINGS = 1000;

std::vector<std::string> asked;
std::unordered_map<std::string, std::string> plain;

void setup()
{
  addressmap_init();
  for (int i = 0; i < N_MAPPINGS; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 0) {
      addressmap_register(("wild" + n + ".test").c_str(), zub_strdup(("dest" + n + ".test").c_str()),
                          0, ADDRMAPSRC_ZUBRC, 1, 1);
      const std::string sub = "www.host.wild" + n + ".test";
      asked.push_back(sub);
      plain.emplace(sub, "www.host.dest" + n + ".test");
    } else {
      const std::string from = "name" + n + ".test", to = "target" + n + ".test";
      addressmap_register(from.c_str(), zub_strdup(to.c_str()), 0, ADDRMAPSRC_ZUBRC, 0, 0);
      // Exact names as often as wildcard ones.
      if (i % 10 == 1) {
        asked.push_back(from);
        plain.emplace(from, to);
      }
    }
  }
}

void BM_addressmap_rewrite(benchmark::State &state)
{
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    strlcpy(buf, asked[i++ % asked.size()].c_str(), sizeof(buf));
    benchmark::DoNotOptimize(
        addressmap_rewrite(buf, sizeof(buf), REWRITE_USE_MAPADDRESS, nullptr, nullptr));
  }
}

void BM_unordered_map_find(benchmark::State &state)
{
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    const std::string &name = asked[i++ % asked.size()];
    strlcpy(buf, name.c_str(), sizeof(buf));
    auto it = plain.find(buf);
    if (it != plain.end())
      strlcpy(buf, it->second.c_str(), sizeof(buf));
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

int main(int argc, char **argv)
{
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
  log_global_min_severity_ = LOG_ERR;
  setup();
  benchmark::RegisterBenchmark("addressmap_1000/addressmap_rewrite", BM_addressmap_rewrite);
  benchmark::RegisterBenchmark("addressmap_1000/unordered_map_find", BM_unordered_map_find);
  const int r = zub_bench::run_with_ratios(
      argc, argv,
      {{"addressmap_1000/addressmap_rewrite", "addressmap_1000/unordered_map_find"}});
  addressmap_free_all();
  return r;
}

// Consensus diffs between two consensuses of 6000 entries (1 % and 10 %
// churn): making the diff beside a plain line-by-line comparison of the same
// two texts (memcmp of line i with line i, the line ends found as the diff
// finds them), and applying it beside joining the target's lines and hashing
// them with SHA3-256, the least an applier that checks its result must do.
//
// Release build, medians of 5-7 on a loaded 15-core machine (ms; ratio):
//                 1 % churn            10 % churn
//   generate      9.2-13.3 (33-47)     9.5-10.0 (30-34)   line compare 0.28-0.31
//   apply         8.8 (2.3)            8.7 (2.3)          join + SHA3 3.7-3.8
// Both sides of each pair hash: most of a generation is the two SHA3-256
// digests of its header (3.4 ms each over these 1.1 MB texts), which the
// memcmp limit does not compute; an application hashes the base's signed
// part as well as its result, twice what the limit hashes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "feature/dircache/consdiff.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

struct Pair {
  std::string base, target, diff;
  std::vector<std::string_view> target_lines;
};

std::vector<std::string_view> split(const std::string &text)
{
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.emplace_back(text.data() + start, nl - start);
  return out;
}

Pair &pair_for(int churn_percent)
{
  static std::map<int, Pair> pairs;
  auto it = pairs.find(churn_percent);
  if (it != pairs.end())
    return it->second;
  dirgen::NsLayout l;
  l.voters = {0, 1, 2};
  l.entries = dirgen::relays(6000, 5);
  Pair p;
  p.base = dirgen::networkstatus(l);
  l.entries = dirgen::successor(l.entries, churn_percent / 100.0, 6);
  l.valid_after += 3600;
  p.target = dirgen::networkstatus(l);
  char *d = consensus_diff_generate(p.base.c_str(), p.target.c_str());
  if (!d)
    abort();
  p.diff = d;
  zub_free(d);
  Pair &stored = pairs.emplace(churn_percent, std::move(p)).first->second;
  stored.target_lines = split(stored.target);
  return stored;
}

void BM_consdiff_generate(benchmark::State &state)
{
  const Pair &p = pair_for(int(state.range(0)));
  for (auto _ : state) {
    char *d = consensus_diff_generate(p.base.c_str(), p.target.c_str());
    benchmark::DoNotOptimize(d);
    zub_free(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.base.size() + p.target.size()));
}

void BM_line_compare(benchmark::State &state)
{
  const Pair &p = pair_for(int(state.range(0)));
  for (auto _ : state) {
    const char *a = p.base.c_str(), *b = p.target.c_str();
    const char *a_end = a + p.base.size(), *b_end = b + p.target.size();
    size_t equal = 0;
    while (a < a_end && b < b_end) {
      const char *na = static_cast<const char *>(memchr(a, '\n', size_t(a_end - a)));
      const char *nb = static_cast<const char *>(memchr(b, '\n', size_t(b_end - b)));
      if (!na || !nb)
        break;
      equal += na - a == nb - b && !memcmp(a, b, size_t(na - a));
      a = na + 1;
      b = nb + 1;
    }
    benchmark::DoNotOptimize(equal);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.base.size() + p.target.size()));
}

void BM_consdiff_apply(benchmark::State &state)
{
  const Pair &p = pair_for(int(state.range(0)));
  for (auto _ : state) {
    char *r = consensus_diff_apply(p.base.c_str(), p.diff.c_str());
    if (!r)
      abort();
    benchmark::DoNotOptimize(r);
    zub_free(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.target.size()));
}

void BM_join_and_hash(benchmark::State &state)
{
  const Pair &p = pair_for(int(state.range(0)));
  for (auto _ : state) {
    size_t total = 1;
    for (std::string_view line : p.target_lines)
      total += line.size() + 1;
    char *text = static_cast<char *>(zub_malloc(total));
    char *w = text;
    for (std::string_view line : p.target_lines) {
      memcpy(w, line.data(), line.size());
      w += line.size();
      *w++ = '\n';
    }
    *w = '\0';
    char digest[DIGEST256_LEN];
    if (crypto_digest256(digest, text, size_t(w - text), DIGEST_SHA3_256) < 0)
      abort();
    benchmark::DoNotOptimize(digest);
    zub_free(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.target.size()));
}

BENCHMARK(BM_consdiff_generate)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_compare)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_consdiff_apply)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_join_and_hash)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_consdiff_generate/1", "BM_line_compare/1"},
                                     {"BM_consdiff_generate/10", "BM_line_compare/10"},
                                     {"BM_consdiff_apply/1", "BM_join_and_hash/1"},
                                     {"BM_consdiff_apply/10", "BM_join_and_hash/10"}});
}

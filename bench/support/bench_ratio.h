#pragma once
// A benchmark main that prints, after the usual table, the time ratio of
// each (ours, limit) pair of benchmarks: our code beside the physical limit
// it is measured against. Repetitions are interleaved so machine noise falls
// on both sides of a pair; medians are used when a benchmark repeats.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zub_bench {

using pair_list = std::initializer_list<std::pair<const char *, const char *>>;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(pair_list pairs) : pairs_(pairs) {}
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs) {
      if (r.error_occurred)
        continue;
      // A pair names a benchmark by its function, or by its whole name
      // (arguments included) where one function runs with several.
      for (const std::string &name : {r.run_name.function_name, r.run_name.str()}) {
        if (r.run_type == Run::RT_Iteration)
          times_.try_emplace(name, r.GetAdjustedRealTime());
        else if (r.aggregate_name == "median")
          times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    for (const auto &[ours, limit] : pairs_) {
      auto a = times_.find(ours), b = times_.find(limit);
      if (a != times_.end() && b != times_.end() && b->second > 0)
        printf("ratio %s / %s = %.3f\n", ours, limit, a->second / b->second);
    }
  }

 private:
  std::vector<std::pair<const char *, const char *>> pairs_;
  std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char **argv, pair_list pairs)
{
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = int(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter(pairs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zub_bench

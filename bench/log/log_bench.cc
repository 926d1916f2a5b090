// A debug message that no sink wants, beside the one comparison it should
// cost; and one line delivered to a log file, beside a bare write() of the
// same bytes to the same kind of file. Each pair's time ratio is printed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bench_ratio.h"
#include "lib/log/log.h"

namespace {

// A file sink on a fresh temporary file for the life of the object.
class FileSink {
 public:
  FileSink()
  {
    char tmpl[] = "/tmp/zub-log-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = tmpl;
    log_severity_list_t s;
    set_log_severity_config(LOG_NOTICE, LOG_ERR, &s);
    if (add_file_log(&s, path_.c_str(), fd) < 0)
      abort();
  }
  ~FileSink()
  {
    logs_free_all();
    init_logging(1);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
};

void BM_debug_unwanted(benchmark::State &state)
{
  FileSink sink;  // takes notice and worse only
  int i = 0;
  for (auto _ : state) {
    log_debug(LD_GENERAL, "circuit %d: nothing to see", i);
    benchmark::DoNotOptimize(++i);
  }
}

void BM_one_comparison(benchmark::State &state)
{
  int i = 0;
  int hits = 0;
  for (auto _ : state) {
    if (__builtin_expect(LOG_DEBUG <= log_global_min_severity_.load(std::memory_order_relaxed), 0))
      ++hits;
    benchmark::DoNotOptimize(++i);
  }
  benchmark::DoNotOptimize(hits);
}

void BM_file_line(benchmark::State &state)
{
  FileSink sink;
  int i = 0;
  for (auto _ : state)
    log_notice(LD_GENERAL, "Connection %d closed after %d bytes.", ++i, 4096);
  state.SetItemsProcessed(state.iterations());
}

void BM_write_line(benchmark::State &state)
{
  char tmpl[] = "/tmp/zub-log-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  // The same length as a delivered line: stamp, severity, message, newline.
  const std::string line = "Dec 21 07:16:55.023 [notice] Connection 1000000 closed after 4096 bytes.\n";
  for (auto _ : state) {
    if (write(fd, line.data(), line.size()) < 0)
      abort();
  }
  close(fd);
  unlink(tmpl);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_debug_unwanted)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_one_comparison)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_file_line)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_write_line)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  const int rv = zub_bench::run_with_ratios(argc, argv,
                                         {
                                          {"BM_debug_unwanted", "BM_one_comparison"},
                                          {"BM_file_line", "BM_write_line"},
                                         });
  logs_free_all();
  return rv;
}

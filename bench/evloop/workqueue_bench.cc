// Worker-pool job round trips: latency of one job at a time, and throughput
// of a batch spread over 1..N workers, beside a direct call of the same job.
// The ratios printed are the time of a batch on 2, 4 and 8 workers over its
// time on one (0.5 means twice the throughput).
#include <poll.h>

#include <vector>

#include "lib/evloop/workqueue.h"
#include "lib/evloop/workqueue_internal.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"

namespace {

int replies = 0;

workqueue_reply_t small_job(void *, void *arg)
{
  // A little work so the job is not free: mix the argument's bits.
  auto *x = static_cast<uint64_t *>(arg);
  for (int i = 0; i < 64; ++i)
    *x = *x * 6364136223846793005ULL + 1442695040888963407ULL;
  return WQ_RPL_REPLY;
}

void count_reply(void *)
{
  ++replies;
}

void *no_state(void *)
{
  return nullptr;
}

struct PoolSet {
  replyqueue_t *rq = nullptr;
  threadpool_t *tp = nullptr;
};

// Pools live until exit; one per worker count.
PoolSet &pool_for(int n)
{
  static std::vector<PoolSet> pools(65);
  PoolSet &p = pools[n];
  if (!p.tp) {
    p.rq = replyqueue_new(0);
    p.tp = threadpool_new(n, p.rq, no_state, nullptr, nullptr);
  }
  return p;
}

void wait_for(replyqueue_t *rq, int target)
{
  struct pollfd pfd = {replyqueue_get_read_fd_for_test(rq), POLLIN, 0};
  while (replies < target) {
    (void)poll(&pfd, 1, 1000);
    replyqueue_process(rq);
  }
}

void BM_direct_call(benchmark::State &state)
{
  uint64_t x = 1;
  for (auto _ : state) {
    small_job(nullptr, &x);
    count_reply(&x);
  }
  benchmark::DoNotOptimize(x);
}

void BM_round_trip_latency(benchmark::State &state)
{
  PoolSet &p = pool_for(1);
  uint64_t x = 1;
  for (auto _ : state) {
    replies = 0;
    threadpool_queue_work(p.tp, small_job, count_reply, &x);
    wait_for(p.rq, 1);
  }
}

void BM_batch_throughput(benchmark::State &state)
{
  const int workers = int(state.range(0));
  constexpr int kJobs = 1000;
  PoolSet &p = pool_for(workers);
  std::vector<uint64_t> args(kJobs, 1);
  for (auto _ : state) {
    replies = 0;
    for (int i = 0; i < kJobs; ++i)
      threadpool_queue_work(p.tp, small_job, count_reply, &args[i]);
    wait_for(p.rq, kJobs);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

}  // namespace

BENCHMARK(BM_direct_call);
BENCHMARK(BM_round_trip_latency)->UseRealTime();
BENCHMARK(BM_batch_throughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

int main(int argc, char **argv)
{
  init_logging(1);
  return zub_bench::run_with_ratios(
      argc, argv,
      {
          {"BM_batch_throughput/2/real_time", "BM_batch_throughput/1/real_time"},
          {"BM_batch_throughput/4/real_time", "BM_batch_throughput/1/real_time"},
          {"BM_batch_throughput/8/real_time", "BM_batch_throughput/1/real_time"},
      });
}

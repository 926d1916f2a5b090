// An emitter nobody subscribed to, beside an empty call: it must cost no
// more than its one bit test. And the per-second STREAM_BW walk over 10^4
// streams with traffic, beside snprintf of the same event lines alone.
#include <cstdio>
#include <vector>

#include "support/bench_ratio.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"

namespace {

constexpr int kStreams = 10000;

// The state both pairs of benchmarks share: one origin circuit for the emitter test and 10000
// streams for the bandwidth walk.
struct Fixture {
  origin_circuit_t *circ;
  std::vector<entry_connection_t *> streams;
  Fixture()
  {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    zub_threads_init();
    control_events_init_queue();
    // Flushing is replaced by nothing, so queued events stay put until BM_stream_bw_walk takes
    // them out itself. This fixture starts no event loop that could run a flush.
    control_events_hooks()->schedule_flush = [] {};
    circ = origin_circuit_new();
    for (int i = 0; i < kStreams; ++i) {
      entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
      // These streams have no socket, so they are placed straight into the global connection
      // array. `streams` keeps the same pointers for traffic() and the snprintf loop.
      smartlist_add(get_connection_array(), ENTRY_TO_CONN(s));
      streams.push_back(s);
    }
  }
  // Called before each walk so that all 10000 streams have bytes to report. The values match the
  // 1000 and 50000 that BM_snprintf_lines prints.
  void traffic()
  {
    for (entry_connection_t *s : streams) {
      s->edge_.n_read = 1000;
      s->edge_.n_written = 50000;
    }
  }
};

Fixture &fixture()
{
  static Fixture f;
  return f;
}

// noinline keeps a real call and return in the baseline; inlined, the body would shrink to one
// addition of constants and leave nothing to compare with.
__attribute__((noinline)) int empty_call(origin_circuit_t *circ, int tp, int reason)
{
  benchmark::DoNotOptimize(circ);
  return tp + reason;
}

void BM_unsubscribed_emitter(benchmark::State &state)
{
  Fixture &f = fixture();
  // The mask is global and outlives a benchmark, so the state this test depends on is set here and
  // not assumed.
  control_events_set_global_mask(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(control_event_circuit_status(f.circ, CIRC_EVENT_BUILT, 0));
}

void BM_empty_call(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(empty_call(f.circ, CIRC_EVENT_BUILT, 0));
}

void BM_stream_bw_walk(benchmark::State &state)
{
  Fixture &f = fixture();
  control_events_set_global_mask(EVENT_MASK_(EVENT_STREAM_BANDWIDTH_USED));
  for (auto _ : state) {
    // The clock stops while the counters are refilled and again while the queue is drained, which
    // leaves the walk as the timed work.
    state.PauseTiming();
    f.traffic();
    state.ResumeTiming();
    control_event_stream_bandwidth_used();
    state.PauseTiming();
    // Nothing else empties the queue, so without this it would grow by another walk's events each
    // iteration. Taking the queue passes both the list and its events to this loop, which frees
    // the events first and then the list.
    smartlist_t *q = control_events_take_queue();
    SMARTLIST_FOREACH(q, queued_event_t *, ev, queued_event_free_(ev));
    smartlist_free(q);
    state.ResumeTiming();
  }
  // Leaves the mask as BM_unsubscribed_emitter needs it, whatever the order of the runs.
  control_events_set_global_mask(0);
}

void BM_snprintf_lines(benchmark::State &state)
{
  Fixture &f = fixture();
  char line[128];
  for (auto _ : state) {
    for (entry_connection_t *s : f.streams) {
      // The numbers and the time are constants apart from the stream's identifier, so the baseline
      // pays for formatting a line and not for reading a clock or allocating an event.
      snprintf(line, sizeof(line), "650 STREAM_BW %lu %lu %lu %s\r\n",
               static_cast<unsigned long>(ENTRY_TO_CONN(s)->global_identifier), 1000ul, 50000ul,
               "2026-12-28T21:40:00.000000");
      benchmark::DoNotOptimize(line);
    }
  }
}

BENCHMARK(BM_unsubscribed_emitter);
BENCHMARK(BM_empty_call);
BENCHMARK(BM_stream_bw_walk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snprintf_lines)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_unsubscribed_emitter", "BM_empty_call"},
                                     {"BM_stream_bw_walk", "BM_snprintf_lines"}});
}

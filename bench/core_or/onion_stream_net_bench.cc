// One stream through the circuits of an onion service (the client's three
// hops to the rendezvous point, the service's three from it) beside one
// stream through a three-hop exit circuit, on the same voted loopback test
// network of this build's daemons (every member at its largest rate and
// burst), in the same run. Both streams carry the same bytes to the same
// far end, which the service maps its port 80 to. The ratio is the exit
// stream's time over the onion stream's, that is the onion stream's share
// of the exit stream's rate: twice the hops, but run in parallel, so it
// should stay at 0.4 or more. A stream through a previous-generation
// service's circuits on the same network stands beside the onion stream
// (the ratio is its share of the onion stream's rate).
#include <benchmark/benchmark.h>

#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"
#include "support/bench_testnet.h"

namespace {

constexpr size_t kStreamBytes = size_t(16) << 20;
constexpr size_t kChunk = 64 * 1024;

zub_bench::Sink &sink()
{
  static zub_bench::Sink s;
  return s;
}

zub_bench::Network &network()
{
  static zub_bench::Network n({}, false, sink().port);
  return n;
}

int exit_stream()
{
  return zub_bench::socks_connect(network().socks, sink().port);
}

int onion_stream()
{
  return zub_bench::socks_connect_host(network().socks, network().onion, 80);
}

int onion_v2_stream()
{
  return zub_bench::socks_connect_host(network().socks, network().onion_v2, 80);
}

void measure(benchmark::State &state, int (*open_stream)())
{
  for (auto _ : state) {
    const int s = open_stream();
    zub_bench::send_to_sink(s, kStreamBytes, kChunk);
    close(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamBytes));
}

void BM_onion_stream(benchmark::State &state)
{
  measure(state, onion_stream);
}
BENCHMARK(BM_onion_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_onion_v2_stream(benchmark::State &state)
{
  measure(state, onion_v2_stream);
}
BENCHMARK(BM_onion_v2_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_exit_stream(benchmark::State &state)
{
  measure(state, exit_stream);
}
BENCHMARK(BM_exit_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  if (network().onion.empty() || network().onion_v2.empty()) {
    fprintf(stderr, "%s: the network named no onion addresses\n", program_invocation_short_name);
    return 1;
  }
  // The first stream of each kind builds its circuits (the onion one
  // fetches the descriptor and meets the service): not what is measured.
  for (int (*open_stream)() : {onion_stream, onion_v2_stream, exit_stream}) {
    const int s = open_stream();
    zub_bench::send_to_sink(s, kChunk, kChunk);
    close(s);
  }
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_exit_stream", "BM_onion_stream"}, {"BM_onion_stream", "BM_onion_v2_stream"}});
}

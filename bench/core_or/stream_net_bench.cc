// One stream through a three-hop circuit of real daemons (the loopback test
// network: three relays and a client of this build, each its own process)
// beside the same bytes over one TLS connection on loopback with the links'
// own TLS, in the same run. The stream crosses three links and four sets of
// relay crypto, but the hops run in parallel, so a sound cell path keeps it
// near the single link's rate.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/bench_ratio.h"
#include "support/bench_testnet.h"
#include "support/bench_tls_pair.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/tls/zubtls.h"

namespace {

using zub_bench::connect_loopback;
using zub_bench::listen_loopback;

constexpr size_t kStreamBytes = size_t(16) << 20;
constexpr size_t kChunk = 64 * 1024;

zub_bench::Sink &sink()
{
  static zub_bench::Sink s;
  return s;
}

zub_bench::Network &network()
{
  static zub_bench::Network n;
  return n;
}

void BM_stream_3hops(benchmark::State &state)
{
  zub_bench::Network &net = network();
  zub_bench::Sink &far = sink();
  for (auto _ : state) {
    const int s = zub_bench::socks_connect(net.socks, far.port);
    zub_bench::send_to_sink(s, kStreamBytes, kChunk);
    close(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_stream_3hops)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The least: the same bytes written into one of the links' TLS sessions on
// a loopback TCP connection and read out of the other, on one thread.
void BM_limit_tls_stream(benchmark::State &state)
{
  zub_bench::init_tls_contexts();
  uint16_t port = 0;
  const int l = listen_loopback(&port);
  const int c = connect_loopback(port);
  const int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  for (int fd : {a, c})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  zub_tls_t *server = zub_tls_new(a, 1);
  zub_tls_t *client = zub_tls_new(c, 0);
  for (int rs = ZUB_TLS_WANT_READ, rc = ZUB_TLS_WANT_READ;
       rs != ZUB_TLS_DONE || rc != ZUB_TLS_DONE;) {
    if (rc != ZUB_TLS_DONE)
      rc = zub_tls_handshake(client);
    if (rs != ZUB_TLS_DONE)
      rs = zub_tls_handshake(server);
  }
  const std::vector<char> data(kChunk, 'z');
  std::vector<char> in(kChunk);
  for (auto _ : state) {
    size_t sent = 0, got = 0, off = 0;
    while (got < kStreamBytes) {
      if (sent < kStreamBytes) {
        const int w = zub_tls_write(client, data.data() + off, kChunk - off);
        if (w > 0) {
          off += size_t(w);
          if (off == kChunk) {
            sent += kChunk;
            off = 0;
          }
        }
      }
      const int r = zub_tls_read(server, in.data(), in.size());
      if (r > 0)
        got += size_t(r);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamBytes));
  zub_tls_free(client);
  zub_tls_free(server);
  close(a);
  close(c);
}
BENCHMARK(BM_limit_tls_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv, {{"BM_stream_3hops", "BM_limit_tls_stream"}});
}

// The data path under many streams, on the loopback test network of this
// build's daemon with fixed roles (relays 0, 1 and 2 as guard, middle and
// exit) and the Vanilla scheduler: N streams, each on a circuit of its own,
// download from a far end at once. Measured per GB of stream data: the
// client's CPU time at N = 1 and N = 32 (a client whose cost per byte grows
// with its streams writes stream data in small pieces), and the middle
// relay's CPU time and system calls beside their limit, a chain program of
// three processes of its own that carries the same payload as cells (TLS in
// with the links' own TLS, AES-128-CTR over each cell's payload, TLS out).
// The ratios are printed after the table, from the medians of the runs.
//
// ZUB_BENCH_DATA_MB sets the data of one run (default 128);
// --benchmark_repetitions the runs of each case (default 5).
#include <poll.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/bench_testnet.h"
#include "support/bench_tls_pair.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"

namespace {

using zub_bench::die;
using zub_bench::process_cpu_seconds;
using zub_bench::SyscallCounter;

constexpr double kGB = 1e9;
constexpr double kMB = 1e6;
// What a relay cell carries: a 514-byte cell with 509 bytes of payload, 498
// of them stream data behind the relay header.
constexpr size_t kCellLen = 514;
constexpr size_t kCellPayloadOffset = 5;
constexpr size_t kCellPayloadLen = 509;
constexpr size_t kCellDataLen = 498;

size_t run_bytes()
{
  const char *mb = getenv("ZUB_BENCH_DATA_MB");
  const long n = mb ? atol(mb) : 128;
  return size_t(n > 0 ? n : 128) << 20;
}

// Each run's figures, by name; the medians are printed at the end.
std::map<std::string, std::vector<double>> &figures()
{
  static std::map<std::string, std::vector<double>> f;
  return f;
}

void record(benchmark::State &state, const std::string &name, double value)
{
  state.counters[name] = value;
  figures()[name + "/" + std::to_string(state.range(0))].push_back(value);
}

zub_bench::Sink &sink()
{
  static zub_bench::Sink s;
  return s;
}

zub_bench::Network &network()
{
  static zub_bench::Network n({"Schedulers", "Vanilla"}, true);
  return n;
}

// System calls per MB of a counter's process, in the run's counters.
void record_syscalls(benchmark::State &state, const std::string &who, SyscallCounter &counter,
                     double bytes)
{
  for (const auto &[event, n] : counter.finish()) {
    if (event == "all")
      record(state, who + "_syscalls_per_MB", n / (bytes / kMB));
    else if (n > 0)
      state.counters[who + "_" + event + "_per_MB"] = n / (bytes / kMB);
  }
}

// N streams download run_bytes() between them; the time is that of the
// transfer alone (streams are opened, and circuits built, before it).
void BM_streams_down(benchmark::State &state)
{
  zub_bench::Network &net = network();
  zub_bench::Sink &far = sink();
  if (net.relays.size() != 3 || net.client <= 0) {
    state.SkipWithError("the test network named no members");
    return;
  }
  const int n = int(state.range(0));
  const size_t per_stream = run_bytes() / size_t(n);
  const pid_t middle = net.relays[1];
  SyscallCounter client_calls(net.client), middle_calls(middle);
  double client_cpu = 0, middle_cpu = 0, bytes = 0;
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    std::vector<int> socks;
    for (int i = 0; i < n; ++i)
      socks.push_back(zub_bench::socks_connect(net.socks, far.port, "stream" + std::to_string(i)));
    const double c0 = process_cpu_seconds(net.client), m0 = process_cpu_seconds(middle);
    client_calls.enable();
    middle_calls.enable();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t ask = -int64_t(per_stream);
    for (int s : socks)
      zub_bench::write_all(s, &ask, sizeof(ask));
    std::vector<size_t> got(size_t(n), 0);
    std::vector<pollfd> fds;
    for (int s : socks)
      fds.push_back({s, POLLIN, 0});
    for (int open = n; open > 0;) {
      if (poll(fds.data(), fds.size(), 60000) <= 0)
        die("a stream stalled");
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        const ssize_t r = read(fds[i].fd, buf.data(), buf.size());
        if (r <= 0) {
          errno = 0;
          die("a stream ended early");
        }
        got[i] += size_t(r);
        if (got[i] >= per_stream) {
          fds[i].events = 0;
          fds[i].fd = -fds[i].fd - 1;
          --open;
        }
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    client_calls.disable();
    middle_calls.disable();
    client_cpu += process_cpu_seconds(net.client) - c0;
    middle_cpu += process_cpu_seconds(middle) - m0;
    bytes += double(per_stream) * n;
    for (int s : socks)
      close(s);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(int64_t(bytes));
  record(state, "client_cpu_s_per_GB", client_cpu / (bytes / kGB));
  record(state, "middle_cpu_s_per_GB", middle_cpu / (bytes / kGB));
  record_syscalls(state, "client", client_calls, bytes);
  record_syscalls(state, "middle", middle_calls, bytes);
}
BENCHMARK(BM_streams_down)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The limit: a chain of three processes of its own --------------------

// Runs one side of a TLS handshake on a non-blocking socket to its end.
void handshake(zub_tls_t *tls, int fd)
{
  for (;;) {
    const int r = zub_tls_handshake(tls);
    if (r == ZUB_TLS_DONE)
      return;
    if (r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE)
      die("chain handshake");
    pollfd p{fd, short(r == ZUB_TLS_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 10000);
  }
}

// Writes all of data, waiting on the socket when TLS wants it.
void tls_write_all(zub_tls_t *tls, int fd, const char *data, size_t len)
{
  while (len) {
    const int w = zub_tls_write(tls, data, len);
    if (w > 0) {
      data += w;
      len -= size_t(w);
      continue;
    }
    if (w != ZUB_TLS_WANT_WRITE && w != ZUB_TLS_WANT_READ)
      die("chain write");
    pollfd p{fd, short(w == ZUB_TLS_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 10000);
  }
}

int accept_nonblocking(int listener)
{
  const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0)
    die("accept");
  close(listener);
  return s;
}

int connect_nonblocking(uint16_t port)
{
  const int s = zub_bench::connect_loopback(port);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

// The middle process: cells in over TLS, each payload through the AES-CTR
// layer of its circuit, out again over TLS, until the source closes.
[[noreturn]] void chain_middle(int in_listener, uint16_t out_port, int circuits)
{
  const int in = accept_nonblocking(in_listener);
  const int out = connect_nonblocking(out_port);
  zub_tls_t *from = zub_tls_new(in, 1), *to = zub_tls_new(out, 0);
  handshake(to, out);
  handshake(from, in);
  std::vector<crypto_cipher_t *> layers;
  for (int i = 0; i < circuits; ++i) {
    char key[CIPHER_KEY_LEN];
    memset(key, 'a' + i % 26, sizeof(key));
    layers.push_back(crypto_cipher_new(key));
  }
  // Whole cells are crypted as they come and leave in full records, the
  // rest once the input pauses.
  constexpr size_t kRecord = 16384;
  std::vector<char> buf(256 * kCellLen);
  size_t len = 0, crypted = 0;
  for (;;) {
    const int r = zub_tls_read(from, buf.data() + len, buf.size() - len);
    if (r == ZUB_TLS_CLOSED || (r < 0 && r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE))
      _exit(0);
    size_t send = crypted;
    if (r > 0) {
      len += size_t(r);
      for (; crypted + kCellLen <= len; crypted += kCellLen) {
        char *cell = buf.data() + crypted;
        uint32_t circ;
        memcpy(&circ, cell, sizeof(circ));
        crypto_cipher_crypt_inplace(layers[circ % layers.size()], cell + kCellPayloadOffset,
                                    kCellPayloadLen);
      }
      send = len == buf.size() ? crypted : crypted - crypted % kRecord;
    }
    if (send) {
      tls_write_all(to, out, buf.data(), send);
      memmove(buf.data(), buf.data() + send, len - send);
      len -= send;
      crypted -= send;
    } else if (r <= 0) {
      pollfd p{in, POLLIN, 0};
      poll(&p, 1, 10000);
    }
  }
}

// The sink process: reads cells and says on `done` each time another
// `per_run` bytes have come.
[[noreturn]] void chain_sink(int listener, int done, size_t per_run)
{
  const int in = accept_nonblocking(listener);
  zub_tls_t *from = zub_tls_new(in, 1);
  handshake(from, in);
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    const int r = zub_tls_read(from, buf.data(), buf.size());
    if (r == ZUB_TLS_CLOSED || (r < 0 && r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE))
      _exit(0);
    if (r <= 0) {
      pollfd p{in, POLLIN, 0};
      poll(&p, 1, 10000);
      continue;
    }
    for (got += size_t(r); got >= per_run; got -= per_run)
      if (write(done, "x", 1) != 1)
        _exit(1);
  }
}

// The chain with `circuits` circuits, carrying the cells of run_bytes() of
// stream data per run; this process is its source.
void BM_limit_chain(benchmark::State &state)
{
  zub_bench::init_tls_contexts();
  const int circuits = int(state.range(0));
  const size_t cells = (run_bytes() + kCellDataLen - 1) / kCellDataLen;
  uint16_t middle_port = 0, sink_port = 0;
  const int middle_listener = zub_bench::listen_loopback(&middle_port);
  const int sink_listener = zub_bench::listen_loopback(&sink_port);
  int done[2];
  if (pipe(done) < 0)
    die("pipe");
  const pid_t sink_pid = fork();
  if (sink_pid == 0)
    chain_sink(sink_listener, done[1], cells * kCellLen);
  close(sink_listener);
  close(done[1]);
  const pid_t middle_pid = fork();
  if (middle_pid == 0)
    chain_middle(middle_listener, sink_port, circuits);
  close(middle_listener);
  if (sink_pid < 0 || middle_pid < 0)
    die("fork");
  const int s = connect_nonblocking(middle_port);
  zub_tls_t *to = zub_tls_new(s, 0);
  handshake(to, s);
  SyscallCounter middle_calls(middle_pid);

  // Cells of every circuit in turn, as a busy link carries them.
  constexpr size_t kBatch = 256;
  std::vector<char> batch(kBatch * kCellLen, 'z');
  for (size_t c = 0; c < kBatch; ++c) {
    const uint32_t circ = uint32_t(c % size_t(circuits));
    memcpy(batch.data() + c * kCellLen, &circ, sizeof(circ));
  }
  double middle_cpu = 0, bytes = 0;
  for (auto _ : state) {
    const double m0 = process_cpu_seconds(middle_pid);
    middle_calls.enable();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < cells; sent += kBatch) {
      const size_t now = std::min(kBatch, cells - sent);
      tls_write_all(to, s, batch.data(), now * kCellLen);
    }
    char x;
    if (read(done[0], &x, 1) != 1)
      die("the chain lost its sink");
    const auto t1 = std::chrono::steady_clock::now();
    middle_calls.disable();
    middle_cpu += process_cpu_seconds(middle_pid) - m0;
    bytes += double(run_bytes());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(int64_t(bytes));
  record(state, "chain_middle_cpu_s_per_GB", middle_cpu / (bytes / kGB));
  record_syscalls(state, "chain_middle", middle_calls, bytes);
  zub_tls_free(to);
  close(s);
  close(done[0]);
  for (pid_t p : {middle_pid, sink_pid})
    waitpid(p, nullptr, 0);
}
BENCHMARK(BM_limit_chain)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v)
{
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_ratio(const char *what, const std::string &ours, const std::string &limit)
{
  auto &f = figures();
  if (!f.count(ours) || !f.count(limit))
    return;
  const double a = median(f[ours]), b = median(f[limit]);
  printf("ratio %s: %.3f / %.3f = %.3f\n", what, a, b, b > 0 ? a / b : 0);
}

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  std::vector<char *> args(argv, argv + argc);
  // Five repetitions unless the command line asks for more: the machine's
  // speed swings between runs, and a steadier median needs more of them.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, {interleave, repetitions});
  args.push_back(nullptr);
  argc = int(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  if (benchmark::ReportUnrecognizedArguments(argc, args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("medians of each run's figures:\n");
  for (const auto &[name, values] : figures())
    printf("  %-40s %10.3f\n", name.c_str(), median(values));
  print_ratio("client CPU per GB, 32 streams / 1 stream", "client_cpu_s_per_GB/32",
              "client_cpu_s_per_GB/1");
  print_ratio("middle relay CPU per GB, 32 streams / chain middle", "middle_cpu_s_per_GB/32",
              "chain_middle_cpu_s_per_GB/32");
  return 0;
}

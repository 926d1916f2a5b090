// One stream through a three-hop circuit of real daemons (the loopback test
// network: three relays and a client of this build, each its own process)
// beside the same bytes over one TLS connection on loopback with the links'
// own TLS, in the same run. The stream crosses three links and four sets of
// relay crypto, but the hops run in parallel, so a sound cell path keeps it
// near the single link's rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_ratio.h"
#include "support/bench_tls_pair.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/tls/zubtls.h"

extern char **environ;

namespace {

constexpr size_t kStreamBytes = size_t(16) << 20;
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void die(const char *what)
{
  fprintf(stderr, "bench_stream_net: %s: %s\n", what, strerror(errno));
  exit(1);
}

int listen_loopback(uint16_t *port)
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(s, 16) < 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) < 0)
    die("listen");
  *port = ntohs(a.sin_port);
  return s;
}

int connect_loopback(uint16_t port)
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
    die("connect");
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

bool read_exact(int fd, void *out, size_t n)
{
  auto *p = static_cast<char *>(out);
  while (n) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0)
      return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void write_all(int fd, const void *data, size_t n)
{
  const auto *p = static_cast<const char *>(data);
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0)
      die("write");
    p += w;
    n -= size_t(w);
  }
}

// The far end of every stream: reads the count the stream announces, then
// that many bytes, and answers with the count, so the sender knows the last
// byte arrived (a stream ends both ways at once, so the end of the sender's
// data cannot be its close).
struct Sink {
  int fd;
  uint16_t port = 0;
  Sink()
  {
    fd = listen_loopback(&port);
    std::thread([this] {
      for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          return;
        std::thread([c] {
          std::vector<char> buf(kChunk);
          uint64_t want = 0, total = 0;
          if (read_exact(c, &want, sizeof(want))) {
            for (ssize_t r; total < want && (r = read(c, buf.data(), buf.size())) > 0;)
              total += uint64_t(r);
            write_all(c, &total, sizeof(total));
          }
          close(c);
        }).detach();
      }
    }).detach();
  }
};

// The test network, started once per run by its own command and stopped
// when the benchmark ends.
struct Network {
  pid_t pid = -1;
  uint16_t socks = 0;
  std::string dir;
  Network()
  {
    char tmpl[] = "/tmp/zub-bench-net-XXXXXX";
    if (!mkdtemp(tmpl))
      die("mkdtemp");
    dir = tmpl;
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
      die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Every member at the largest rate and burst it accepts.
    std::vector<std::string> args = {"python3",      ZUB_BENCH_TESTNET, dir + "/net",
                                     "BandwidthRate", "2147483647",      "BandwidthBurst",
                                     "2147483647"};
    if (const char *more = getenv("ZUB_BENCH_NET_OPTIONS")) {
      std::istringstream words(more);
      for (std::string w; words >> w;)
        args.push_back(w);
    }
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("ZUB_BINARY", ZUB_BENCH_ZUB, 1);
    setenv("ZUB_SEED", ZUB_BENCH_SEED, 1);
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0)
      die("spawn the test network");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof(line), f)) {
      unsigned port = 0;
      if (sscanf(line, "socks 127.0.0.1:%u", &port) == 1) {
        socks = uint16_t(port);
        break;
      }
    }
    if (!socks) {
      fprintf(stderr, "bench_stream_net: the test network did not start (see %s)\n", dir.c_str());
      exit(1);
    }
    // The command prints nothing more; its pipe stays open until it exits.
    std::thread([f] {
      char rest[256];
      while (fgets(rest, sizeof(rest), f)) {
      }
    }).detach();
  }
  ~Network()
  {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
      fprintf(stderr, "bench_stream_net: could not remove %s\n", dir.c_str());
  }
};

Sink &sink()
{
  static Sink s;
  return s;
}

Network &network()
{
  static Network n;
  return n;
}

// A SOCKS 5 CONNECT to 127.0.0.1:port; the socket once the stream is open.
int socks_connect(uint16_t socks, uint16_t port)
{
  const int s = connect_loopback(socks);
  const unsigned char hello[] = {5, 1, 0};
  write_all(s, hello, sizeof(hello));
  unsigned char reply[10];
  if (!read_exact(s, reply, 2) || reply[1] != 0)
    die("SOCKS negotiation");
  const unsigned char req[] = {5,   1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 0xff)};
  write_all(s, req, sizeof(req));
  if (!read_exact(s, reply, sizeof(reply)) || reply[1] != 0) {
    errno = 0;
    die("SOCKS connect refused");
  }
  return s;
}

void BM_stream_3hops(benchmark::State &state)
{
  Network &net = network();
  Sink &far = sink();
  const std::vector<char> data(kChunk, 'z');
  for (auto _ : state) {
    const int s = socks_connect(net.socks, far.port);
    const uint64_t want = kStreamBytes;
    write_all(s, &want, sizeof(want));
    for (size_t sent = 0; sent < kStreamBytes; sent += kChunk)
      write_all(s, data.data(), kChunk);
    uint64_t got = 0;
    if (!read_exact(s, &got, sizeof(got)) || got != kStreamBytes) {
      errno = 0;
      die("the stream lost bytes");
    }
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

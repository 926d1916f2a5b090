// Many loopback clients fetching the deflated consensus at once from this
// build's daemon (a caching relay with its rates at the largest they take),
// beside a server of the benchmark's own sending the same answer to as many
// clients with write() and with sendfile(): the kernel's cost of moving the
// bytes, which no server can beat. Reported as bytes per second and as
// time ratios at each client count.
#include <benchmark/benchmark.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_ratio.h"
#include "support/bench_testnet.h"

namespace {

using zub_bench::connect_loopback;
using zub_bench::die;
using zub_bench::listen_loopback;
using zub_bench::write_all;

constexpr char kRequest[] = "GET /zub/status-vote/current/consensus.z HTTP/1.0\r\n\r\n";

std::string run_out(const std::string &command)
{
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    die("popen");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
    out.append(buf, n);
  if (pclose(p) != 0) {
    fprintf(stderr, "%s failed\n", command.c_str());
    exit(1);
  }
  return out;
}

// One whole fetch: the request, then everything up to the server's close.
size_t fetch(uint16_t port, std::string *out = nullptr)
{
  const int s = connect_loopback(port);
  write_all(s, kRequest, sizeof(kRequest) - 1);
  char buf[65536];
  size_t total = 0;
  for (ssize_t r; (r = read(s, buf, sizeof(buf))) > 0;) {
    total += size_t(r);
    if (out)
      out->append(buf, size_t(r));
  }
  close(s);
  return total;
}

// The daemon: a relay caching directory documents, started on generated
// ones, until the benchmark ends.
struct Cache {
  pid_t pid = -1;
  uint16_t dir_port = 0;
  std::string dir, response;
  Cache()
  {
    char tmpl[] = "/tmp/zub-bench-dirserv-XXXXXX";
    if (!mkdtemp(tmpl))
      die("mkdtemp");
    dir = tmpl;
    const std::string data = dir + "/data";
    mkdir(data.c_str(), 0700);
    const std::string seed = std::string(ZUB_BENCH_SEED) + " ";
    run_out(seed + "certs " + data);
    run_out(seed + "consensus " + data + " --flavor ns --relays 64");
    const std::string authorities = run_out(seed + "dirauthority " + data);
    const int held = listen_loopback(&dir_port);
    close(held);
    uint16_t or_port = 0;
    close(listen_loopback(&or_port));
    const std::string rc = dir + "/zubrc";
    FILE *f = fopen(rc.c_str(), "w");
    if (!f)
      die("zubrc");
    fprintf(f,
            "%sORPort 127.0.0.1:%u\nDirPort 127.0.0.1:%u\nAddress 127.0.0.1\n"
            "PublishServerDescriptor 0\nAssumeReachable 1\nTestingZubNetwork 1\n"
            "UseDefaultFallbackDirs 0\nBandwidthRate 2147483647\nBandwidthBurst 2147483647\n"
            "Log warn file %s/log\n",
            authorities.c_str(), unsigned(or_port), unsigned(dir_port), dir.c_str());
    fclose(f);
    const char *daemon = getenv("ZUB_BENCH_DAEMON");
    std::string bin = daemon ? daemon : ZUB_BENCH_ZUB;
    std::vector<std::string> args = {bin, "DataDirectory", data, "SocksPort", "0", "-f", rc};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      die("spawn the daemon");
    posix_spawn_file_actions_destroy(&fa);
    // Bounded: the consensus is stored and served within a minute.
    for (int i = 0; i < 600; ++i) {
      usleep(100000);
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(dir_port);
      const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
      close(s);
      if (!up)
        continue;
      response.clear();
      fetch(dir_port, &response);
      if (response.rfind("HTTP/1.0 200 OK\r\n", 0) == 0)
        return;
    }
    fprintf(stderr, "the daemon did not serve its consensus (see %s)\n", dir.c_str());
    exit(1);
  }
  ~Cache()
  {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

Cache &cache()
{
  static Cache c;
  return c;
}

// The benchmark's own server: one thread answering each connection in turn
// with the daemon's very answer, by write() or by sendfile() from a file.
struct Plain {
  int fd;
  uint16_t port = 0;
  int file = -1;
  std::string response;
  Plain(const std::string &answer, bool use_sendfile) : response(answer)
  {
    fd = listen_loopback(&port);
    if (use_sendfile) {
      char tmpl[] = "/tmp/zub-bench-answer-XXXXXX";
      file = mkstemp(tmpl);
      unlink(tmpl);
      write_all(file, response.data(), response.size());
    }
    std::thread([this] {
      char head[4096];
      for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          return;
        // The request fits one read on loopback.
        if (read(c, head, sizeof(head)) > 0) {
          if (file >= 0) {
            off_t at = 0;
            while (size_t(at) < response.size())
              if (sendfile(c, file, &at, response.size() - size_t(at)) <= 0)
                break;
          } else {
            write_all(c, response.data(), response.size());
          }
        }
        close(c);
      }
    }).detach();
  }
};

// `clients` concurrent fetches per iteration.
void run_clients(benchmark::State &state, uint16_t port, size_t expected)
{
  const int clients = int(state.range(0));
  for (auto _ : state) {
    std::atomic<size_t> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] { got += fetch(port); });
    for (auto &t : threads)
      t.join();
    if (got != expected * size_t(clients))
      state.SkipWithError("a fetch came back short");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * clients * int64_t(expected));
}

void BM_CacheConsensus(benchmark::State &state)
{
  run_clients(state, cache().dir_port, cache().response.size());
}

void BM_PlainWrite(benchmark::State &state)
{
  static Plain server(cache().response, false);
  run_clients(state, server.port, server.response.size());
}

void BM_PlainSendfile(benchmark::State &state)
{
  static Plain server(cache().response, true);
  run_clients(state, server.port, server.response.size());
}

BENCHMARK(BM_CacheConsensus)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainSendfile)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
  signal(SIGPIPE, SIG_IGN);
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_CacheConsensus/1/real_time", "BM_PlainWrite/1/real_time"},
       {"BM_CacheConsensus/16/real_time", "BM_PlainWrite/16/real_time"},
       {"BM_CacheConsensus/64/real_time", "BM_PlainWrite/64/real_time"},
       {"BM_CacheConsensus/1/real_time", "BM_PlainSendfile/1/real_time"},
       {"BM_CacheConsensus/16/real_time", "BM_PlainSendfile/16/real_time"},
       {"BM_CacheConsensus/64/real_time", "BM_PlainSendfile/64/real_time"}});
}

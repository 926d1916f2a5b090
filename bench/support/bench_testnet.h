#pragma once
// The loopback test network of this build's daemon (three relays and a
// client, each its own process, started by tests/integration/testnet.py)
// for the benchmarks that carry streams through it, with the plain socket
// helpers they share: a far end for the streams, SOCKS 5 connects, and each
// member's process for its CPU time.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace zub_bench {

[[noreturn]] inline void die(const char *what)
{
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
  exit(1);
}

inline int listen_loopback(uint16_t *port)
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(s, 64) < 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) < 0)
    die("listen");
  *port = ntohs(a.sin_port);
  return s;
}

inline int connect_loopback(uint16_t port)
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

inline bool read_exact(int fd, void *out, size_t n)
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

inline void write_all(int fd, const void *data, size_t n)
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

// The far end of every stream. A stream announces a count: a positive one
// is the number of bytes it will send, answered with the number received
// once all came; a negative one asks for that many bytes to be sent to it.
// (A stream ends both ways at once, so the end of the data cannot be its
// close.)
struct Sink {
  static constexpr size_t kChunk = 64 * 1024;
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
          std::vector<char> buf(kChunk, 'z');
          int64_t want = 0;
          if (read_exact(c, &want, sizeof(want))) {
            if (want >= 0) {
              uint64_t total = 0;
              for (ssize_t r; total < uint64_t(want) && (r = read(c, buf.data(), buf.size())) > 0;)
                total += uint64_t(r);
              write_all(c, &total, sizeof(total));
            } else {
              for (uint64_t left = uint64_t(-want); left;) {
                const ssize_t w = write(c, buf.data(), std::min<uint64_t>(left, buf.size()));
                if (w <= 0)
                  break;
                left -= uint64_t(w);
              }
            }
          }
          close(c);
        }).detach();
      }
    }).detach();
  }
};

// Sends `bytes` to the sink over the stream `s` in chunks of `chunk` and
// checks that all of them arrived.
inline void send_to_sink(int s, size_t bytes, size_t chunk)
{
  const std::vector<char> data(chunk, 'z');
  const uint64_t want = bytes;
  write_all(s, &want, sizeof(want));
  for (size_t sent = 0; sent < bytes; sent += chunk)
    write_all(s, data.data(), std::min(chunk, bytes - sent));
  uint64_t got = 0;
  if (!read_exact(s, &got, sizeof(got)) || got != bytes) {
    errno = 0;
    die("the stream lost bytes");
  }
}

// The test network, started once per run by its own command and stopped
// when the benchmark ends. With `fixed_path`, every circuit of the client
// runs through relays 0, 1 and 2 (guard, middle, exit). With `onion_port`,
// the network is voted and hosts an onion service whose port 80 is that
// port of 127.0.0.1, at `onion`, and a previous-generation one in front of
// the same port at `onion_v2` (no member's process is named then).
// Options from ZUB_BENCH_NET_OPTIONS go to every member; ZUB_BENCH_DAEMON
// names another daemon binary to run (to compare two builds in the same
// conditions).
struct Network {
  pid_t pid = -1;
  uint16_t socks = 0;
  pid_t client = -1;
  std::vector<pid_t> relays;
  std::string onion, onion_v2;
  std::string dir;
  explicit Network(std::vector<std::string> options = {}, bool fixed_path = false,
                   uint16_t onion_port = 0)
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
    std::vector<std::string> args = {"python3", ZUB_BENCH_TESTNET};
    if (fixed_path)
      args.push_back("--fixed-path");
    if (onion_port) {
      for (const char *a : {"--headless", "--onion"})
        args.push_back(a);
      args.push_back(std::to_string(onion_port));
    }
    args.push_back(dir + "/net");
    for (const char *a : {"BandwidthRate", "2147483647", "BandwidthBurst", "2147483647"})
      args.push_back(a);
    args.insert(args.end(), options.begin(), options.end());
    if (const char *more = getenv("ZUB_BENCH_NET_OPTIONS")) {
      std::istringstream words(more);
      for (std::string w; words >> w;)
        args.push_back(w);
    }
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *daemon = getenv("ZUB_BENCH_DAEMON");
    setenv("ZUB_BINARY", daemon ? daemon : ZUB_BENCH_ZUB, 1);
    setenv("ZUB_SEED", ZUB_BENCH_SEED, 1);
    // A voted network's authorities make their keys with it.
    setenv("ZUB_GENCERT", ZUB_BENCH_GENCERT, 1);
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0)
      die("spawn the test network");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof(line), f)) {
      unsigned port = 0;
      int index = 0, member = 0;
      char address[128];
      if (sscanf(line, "relay %d %*s pid %d", &index, &member) == 2)
        relays.push_back(member);
      else if (sscanf(line, "client pid %d", &member) == 1)
        client = member;
      else if (sscanf(line, "onion-v2 %127s", address) == 1)
        onion_v2 = address;  // before "onion ", whose blank matches none
      else if (sscanf(line, "onion %127s", address) == 1)
        onion = address;
      else if (sscanf(line, "socks 127.0.0.1:%u", &port) == 1 ||
               sscanf(line, "ready socks=127.0.0.1:%u", &port) == 1) {
        socks = uint16_t(port);
        break;
      }
    }
    if (!socks) {
      fprintf(stderr, "%s: the test network did not start (see %s)\n",
              program_invocation_short_name, dir.c_str());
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
      fprintf(stderr, "%s: could not remove %s\n", program_invocation_short_name, dir.c_str());
  }
};

// A SOCKS 5 CONNECT to a host name (an onion address, say) and port; the
// socket once the stream is open.
inline int socks_connect_host(uint16_t socks, const std::string &host, uint16_t port)
{
  const int s = connect_loopback(socks);
  const unsigned char hello[] = {5, 1, 0};
  write_all(s, hello, sizeof(hello));
  unsigned char reply[4];
  if (!read_exact(s, reply, 2) || reply[1] != 0)
    die("SOCKS negotiation");
  std::string req = {char(5), char(1), char(0), char(3), char(host.size())};
  req += host;
  req += char(port >> 8);
  req += char(port & 0xff);
  write_all(s, req.data(), req.size());
  if (!read_exact(s, reply, 4) || reply[1] != 0) {
    errno = 0;
    die("SOCKS connect refused");
  }
  // The bound address that follows, by its type.
  unsigned char bound[1 + 255 + 2];
  size_t n = reply[3] == 4 ? 16 + 2 : 4 + 2;
  if (reply[3] == 3) {
    if (!read_exact(s, bound, 1))
      die("SOCKS reply");
    n = size_t(bound[0]) + 2;
  }
  if (!read_exact(s, bound, n))
    die("SOCKS reply");
  return s;
}

// A SOCKS 5 CONNECT to 127.0.0.1:port; the socket once the stream is open.
// A non-empty `user` authenticates with it (and an empty password), so that
// streams of different users take circuits of their own.
inline int socks_connect(uint16_t socks, uint16_t port, const std::string &user = {})
{
  const int s = connect_loopback(socks);
  const unsigned char method = user.empty() ? 0 : 2;
  const unsigned char hello[] = {5, 1, method};
  write_all(s, hello, sizeof(hello));
  unsigned char reply[10];
  if (!read_exact(s, reply, 2) || reply[1] != method)
    die("SOCKS negotiation");
  if (method == 2) {
    std::string auth = {char(1), char(user.size())};
    auth += user;
    auth += char(0);
    write_all(s, auth.data(), auth.size());
    if (!read_exact(s, reply, 2) || reply[1] != 0)
      die("SOCKS authentication");
  }
  const unsigned char req[] = {5,   1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 0xff)};
  write_all(s, req, sizeof(req));
  if (!read_exact(s, reply, sizeof(reply)) || reply[1] != 0) {
    errno = 0;
    die("SOCKS connect refused");
  }
  return s;
}

// CPU time a process has used so far, in seconds, summed over its threads
// (the scheduler's nanosecond account); -1 once it is gone.
inline double process_cpu_seconds(pid_t pid)
{
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (!d)
    return -1;
  double total = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    FILE *f = fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
    unsigned long long ns = 0;
    if (f) {
      if (fscanf(f, "%llu", &ns) == 1)
        total += double(ns) / 1e9;
      fclose(f);
    }
  }
  closedir(d);
  return total;
}

// System calls of one process, counted by `perf stat` on the kernel's
// tracepoints while enabled; not available (available() false) where perf or
// its tracepoints are missing. Counts add up over every enabled stretch.
class SyscallCounter {
 public:
  static constexpr const char *kEvents[] = {
      "raw_syscalls:sys_enter",          "syscalls:sys_enter_epoll_wait",
      "syscalls:sys_enter_epoll_ctl",    "syscalls:sys_enter_sendmsg",
      "syscalls:sys_enter_write",        "syscalls:sys_enter_writev",
      "syscalls:sys_enter_sendto",       "syscalls:sys_enter_read",
      "syscalls:sys_enter_readv",        "syscalls:sys_enter_recvfrom"};

  explicit SyscallCounter(pid_t target)
  {
    if (target <= 0 || getenv("ZUB_BENCH_NO_PERF") || system("perf --version >/dev/null 2>&1"))
      return;
    char tmpl[] = "/tmp/zub-bench-perf-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
      return;
    close(fd);
    out_ = tmpl;
    int ctl[2], ack[2];
    if (pipe(ctl) < 0 || pipe(ack) < 0)
      die("pipe");
    std::string events;
    for (const char *e : kEvents)
      events += std::string(events.empty() ? "" : ",") + e;
    const std::string control = "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
    const std::string p = std::to_string(target);
    perf_ = fork();
    if (perf_ < 0)
      die("fork");
    if (perf_ == 0) {
      close(ctl[1]);
      close(ack[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("perf", "perf", "stat", "-x,", "-o", out_.c_str(), "-D", "-1", "--control",
             control.c_str(), "-e", events.c_str(), "-p", p.c_str(), nullptr);
      _exit(127);
    }
    close(ctl[0]);
    close(ack[1]);
    ctl_ = ctl[1];
    ack_ = ack[0];
    // The first command's answer tells that perf is attached.
    ok_ = command("disable");
  }
  ~SyscallCounter()
  {
    finish();
    if (!out_.empty())
      unlink(out_.c_str());
  }
  bool available() const { return ok_; }
  void enable() { ok_ = ok_ && command("enable"); }
  void disable() { ok_ = ok_ && command("disable"); }
  // Stops perf; the count of each event (by the part after the colon, and
  // "all" for every system call), empty when nothing could be counted.
  std::vector<std::pair<std::string, double>> finish()
  {
    std::vector<std::pair<std::string, double>> counts;
    if (perf_ <= 0)
      return counts;
    close(ctl_);
    close(ack_);
    kill(perf_, SIGINT);
    int status = 0;
    waitpid(perf_, &status, 0);
    perf_ = -1;
    FILE *f = ok_ ? fopen(out_.c_str(), "r") : nullptr;
    char line[512];
    while (f && fgets(line, sizeof(line), f)) {
      char *comma = strchr(line, ',');
      if (line[0] == '#' || !comma)
        continue;
      const double n = strtod(line, nullptr);
      char *name = strchr(comma + 1, ',');
      if (!name)
        continue;
      std::string event(name + 1, strcspn(name + 1, ","));
      if (event == "raw_syscalls:sys_enter")
        event = "all";
      else if (event.rfind("syscalls:sys_enter_", 0) == 0)
        event = event.substr(strlen("syscalls:sys_enter_"));
      counts.emplace_back(event, n);
    }
    if (f)
      fclose(f);
    ok_ = false;
    return counts;
  }

 private:
  bool command(const char *what)
  {
    const std::string line = std::string(what) + "\n";
    if (write(ctl_, line.data(), line.size()) != ssize_t(line.size()))
      return false;
    // perf answers "ack\n" and its string's terminating NUL.
    std::string ack;
    for (char c; ack.size() < 16 && read(ack_, &c, 1) == 1;) {
      if (c == '\n')
        return ack == "ack";
      if (c)
        ack += c;
    }
    return false;
  }
  pid_t perf_ = -1;
  int ctl_ = -1, ack_ = -1;
  bool ok_ = false;
  std::string out_;
};

}  // namespace zub_bench

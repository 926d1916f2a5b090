// Socket reads into and writes out of a byte queue beside the bare system
// calls moving the same 16 KiB over a local stream pair. Both sides of each
// pair do the same peer work, so the ratio is the queue's own cost.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/net/buffers_net.h"
#include "lib/net/socket.h"

namespace {

// Times 16 KiB blocks crossing a socket pair, by bare system calls and through a buf_t. Each
// benchmark owns a Pair, writes at fd[1] and reads at fd[0], and takes one block out before
// sending the next. One thread plays both ends, so waiting means repeating a non-blocking call.
constexpr size_t N = 16384;

struct Pair {
  int fd[2];
  Pair()
  {
    if (zub_socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
      abort();
    // The sender finishes before the reader starts, so the kernel has to hold a whole block in
    // between. The 1 MiB asked for is 64 blocks of 16384 bytes.
    const int sz = 1 << 20;
    setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    set_socket_nonblocking(fd[0]);
    set_socket_nonblocking(fd[1]);
  }
  ~Pair()
  {
    zub_close_socket(fd[0]);
    zub_close_socket(fd[1]);
  }
};

// Each recv writes from the start of scratch again, as only the count matters. A result of zero or
// less is tried again.
void drain_peer(int fd, char *scratch)
{
  size_t got = 0;
  while (got < N) {
    const ssize_t r = recv(fd, scratch, N, 0);
    if (r > 0)
      got += size_t(r);
  }
}

void BM_read_raw(benchmark::State &state)
{
  Pair p;
  std::vector<char> src(N, 'x'), dst(N);
  for (auto _ : state) {
    send(p.fd[1], src.data(), N, 0);
    drain_peer(p.fd[0], dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_read_raw)->Name("read16k/recv");

void BM_read_buf(benchmark::State &state)
{
  Pair p;
  std::vector<char> src(N, 'x');
  buf_t *buf = buf_new();
  for (auto _ : state) {
    send(p.fd[1], src.data(), N, 0);
    int eof = 0, err = 0;
    size_t got = 0;
    // Asking for N - got keeps buf to one block: after 10000 bytes the next call asks for 6384.
    // The drain below then leaves it empty.
    while (got < N) {
      const int r = buf_read_from_socket(buf, p.fd[0], N - got, &eof, &err);
      if (r > 0)
        got += size_t(r);
    }
    buf_drain(buf, N);
  }
  buf_free(buf);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_read_buf)->Name("read16k/buf_read_from_socket");

void BM_write_raw(benchmark::State &state)
{
  Pair p;
  std::vector<char> src(N, 'x'), scratch(N), staging(N);
  for (auto _ : state) {
    memcpy(staging.data(), src.data(), N);  // what queuing the bytes costs at best
    send(p.fd[1], staging.data(), N, 0);
    drain_peer(p.fd[0], scratch.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_write_raw)->Name("write16k/memcpy+send");

void BM_write_buf(benchmark::State &state)
{
  Pair p;
  std::vector<char> src(N, 'x'), scratch(N);
  buf_t *buf = buf_new();
  for (auto _ : state) {
    buf_add(buf, src.data(), N);
    size_t flushlen = N;
    // A partial write leaves flushlen above zero, and the next call sends the rest.
    while (flushlen)
      buf_flush_to_socket(buf, p.fd[1], flushlen, &flushlen);
    drain_peer(p.fd[0], scratch.data());
  }
  buf_free(buf);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_write_buf)->Name("write16k/buf_add+buf_flush_to_socket");

}  // namespace

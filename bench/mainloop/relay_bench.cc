// Relaying bytes through the real loop: a peer's bytes arrive on one
// connection's socket, move from its input buffer onto another connection's
// output buffer without a copy, and leave through that connection's socket.
// The limit beside it is plain recv/send of the same chunks on the same
// loopback sockets.
#include <event2/event.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/bench_ratio.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/mainloop.h"
#include "lib/buf/buffers.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "lib/wallclock/wallclock.h"

namespace {

constexpr size_t kChunk = 32768;

// A connected TCP pair on 127.0.0.1, both ends non-blocking.
void loopback_pair(int fds[2])
{
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) ||
      listen(listener, 1) || getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len))
    abort();
  fds[1] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fds[1], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)))
    abort();
  fds[0] = accept(listener, nullptr, nullptr);
  close(listener);
  if (fds[0] < 0 || set_socket_nonblocking(fds[0]) || set_socket_nonblocking(fds[1]))
    abort();
}

struct Relay {
  int in_peer = -1, out_peer = -1;
  connection_t *in = nullptr, *out = nullptr;
  std::vector<char> data, got;
  Relay() : data(kChunk), got(kChunk)
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    connection_bucket_init();
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char(i * 7);
    // Only the loop's part is measured: arrived bytes stay in the input
    // buffer for the benchmark to hand over, as no stream layer reads them.
    connection_hooks()->connection_edge_process_inbuf = [](edge_connection_t *, int) { return 0; };
    in = add(&in_peer);
    out = add(&out_peer);
    connection_start_reading(in);
  }
  connection_t *add(int *peer)
  {
    int fds[2];
    loopback_pair(fds);
    connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->s = fds[0];
    zub_take_socket_ownership(fds[0]);
    conn->state = EXIT_CONN_STATE_OPEN;
    conn->purpose = EXIT_PURPOSE_CONNECT;
    conn->address = zub_strdup("127.0.0.1");
    connection_add(conn);
    *peer = fds[1];
    return conn;
  }
};

Relay &relay()
{
  static Relay r;
  return r;
}

void send_all(int fd, const char *p, size_t n)
{
  while (n) {
    const ssize_t w = send(fd, p, n, 0);
    if (w > 0) {
      p += w;
      n -= size_t(w);
    }
  }
}

void recv_all(int fd, char *p, size_t n)
{
  while (n) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    }
  }
}

void BM_relay_through_loop(benchmark::State &state)
{
  Relay &r = relay();
  struct event_base *base = zub_libevent_get_base();
  for (auto _ : state) {
    send_all(r.in_peer, r.data.data(), kChunk);
    while (connection_get_inbuf_len(r.in) < kChunk)
      event_base_loop(base, EVLOOP_ONCE);
    // What a stream handler does with arrived data: hand the chunks over.
    connection_buf_add_buf(r.out, r.in->inbuf);
    while (connection_wants_to_flush(r.out))
      event_base_loop(base, EVLOOP_ONCE);
    recv_all(r.out_peer, r.got.data(), kChunk);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_relay_recv_send(benchmark::State &state)
{
  Relay &r = relay();
  std::vector<char> middle(kChunk);
  for (auto _ : state) {
    send_all(r.in_peer, r.data.data(), kChunk);
    recv_all(r.in->s, middle.data(), kChunk);
    send_all(r.out->s, middle.data(), kChunk);
    recv_all(r.out_peer, r.got.data(), kChunk);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

BENCHMARK(BM_relay_through_loop);
BENCHMARK(BM_relay_recv_send);

}  // namespace

int main(int argc, char **argv)
{
  update_approx_time(time(nullptr));
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_relay_through_loop", "BM_relay_recv_send"}});
}

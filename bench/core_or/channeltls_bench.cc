// Cells through a TLS channel pair: written on one channel, flushed through
// TLS over a socket pair, read, cut into cells and handed up through
// channel_process_cell on the other; beside the same bytes through byte
// queues and the same TLS pair alone, the limit the link layer adds to.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "support/bench_or_conn.h"
#include "support/bench_ratio.h"
#include "support/bench_tls_pair.h"

namespace {

// A burst that fills a link's output up to its high-water mark.
constexpr int kCells = 64;
constexpr size_t kBytes = kCells * CELL_MAX_NETWORK_SIZE;

uint64_t n_handled = 0;
void handle_cell(channel_t *, cell_t *) { ++n_handled; }

// An open connection over one end whose cells are counted.
or_connection_t *open_conn(int fd, zub_tls_t *tls)
{
  or_connection_t *conn = zub_bench::open_or_conn(fd, tls);
  channel_tls_to_base(conn->chan)->cell_handler = handle_cell;
  return conn;
}

// One link for the whole run: the benchmark runs several times.
struct Link {
  or_connection_t *from, *to;
  Link()
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    zub_bench::TlsPair p;  // its ends belong to the connections
    from = open_conn(p.fd[1], p.client);
    to = open_conn(p.fd[0], p.server);
  }
};

void BM_cells_through_tls_channel(benchmark::State &state)
{
  static Link link;
  or_connection_t *from = link.from, *to = link.to;
  channel_t *chan = channel_tls_to_base(from->chan);
  cell_t cell;
  memset(&cell, 0x5a, sizeof(cell));
  cell.command = CELL_RELAY;
  cell.circ_id = 7;
  for (auto _ : state) {
    const uint64_t want = n_handled + kCells;
    for (int i = 0; i < kCells; ++i)
      chan->write_cell(chan, &cell);
    size_t flushlen = kBytes;
    while (n_handled < want) {
      if (flushlen || zub_tls_get_forced_write_size(from->tls))
        buf_flush_to_tls(from->base_.outbuf, from->tls, flushlen, &flushlen);
      buf_read_from_tls(to->base_.inbuf, to->tls, kBytes);
      connection_or_process_inbuf(to);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kCells);
}
BENCHMARK(BM_cells_through_tls_channel)->Name("cells64/tls_channel_write_to_process_cell");

void BM_bytes_through_tls(benchmark::State &state)
{
  zub_bench::TlsPair p;
  std::vector<char> src(kBytes, 'x');
  buf_t *out = buf_new(), *in = buf_new();
  for (auto _ : state) {
    buf_add(out, src.data(), kBytes);
    size_t flushlen = kBytes;
    while (buf_datalen(in) < kBytes) {
      if (flushlen || zub_tls_get_forced_write_size(p.client))
        buf_flush_to_tls(out, p.client, flushlen, &flushlen);
      buf_read_from_tls(in, p.server, kBytes);
    }
    buf_drain(in, kBytes);
  }
  buf_free(out);
  buf_free(in);
  p.free_sessions();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_bytes_through_tls)->Name("cells64/same_bytes_buf_flush_to_tls+buf_read_from_tls");

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  // The multiplexer's random tick origin, the channel maps' hash key.
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"cells64/tls_channel_write_to_process_cell",
                                      "cells64/same_bytes_buf_flush_to_tls+buf_read_from_tls"}});
}

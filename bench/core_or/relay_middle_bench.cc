// A middle relay's cell path in one process: RELAY cells in wire form in one
// link's input buffer, cut into cells, dispatched to their circuits (32, as
// for 32 streams), decrypted by the circuit's layer, queued, moved by the
// channel's flush from its multiplexer and copied into the next link's
// output buffer. Beside it, the least a relay must do with the same cells:
// AES-128-CTR over each payload where it lies and one copy into an output
// buffer. The pair ends with its time ratio, ours over the limit.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/command.h"
#include "core/or/connection_or.h"
#include "core/or/relay.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "support/bench_or_conn.h"
#include "support/bench_ratio.h"

namespace {

// One pass: what a link's read brings in at a time.
constexpr int kBatch = 64;
constexpr int kCircuits = 32;
constexpr size_t kCellLen = CELL_MAX_NETWORK_SIZE;
constexpr size_t kPayloadOffset = 5;

// An open connection on one end of a socket pair (never read or written:
// the buffers are filled and drained here) with the dispatcher's handlers.
or_connection_t *open_conn(int fd)
{
  or_connection_t *conn = zub_bench::open_or_conn(fd, nullptr);
  command_setup_channel(channel_tls_to_base(conn->chan));
  return conn;
}

// The two links and the circuits between them, set up once for the run.
struct Middle {
  or_connection_t *in, *out;
  std::vector<uint8_t> cells;  // one pass of wire cells, round the circuits
  Middle()
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    o->MaxMemInQueues = uint64_t(1) << 40;
    o->MaxMemInQueues_low_threshold = o->MaxMemInQueues / 4 * 3;
    cmux_ewma_set_options(o, nullptr);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
      abort();
    in = open_conn(fds[0]);
    out = open_conn(fds[1]);
    channel_t *in_chan = channel_tls_to_base(in->chan);
    channel_t *out_chan = channel_tls_to_base(out->chan);
    char keys[CPATH_KEY_MATERIAL_LEN];
    crypto_rand(keys, sizeof(keys));
    cells.resize(kBatch * kCellLen);
    crypto_rand(reinterpret_cast<char *>(cells.data()), cells.size());
    // IDs as a previous hop picks them, at random in its half: consecutive
    // ones would never share a place in the lookups' recent sets, where
    // about one pair in nine of a link's 32 does.
    std::vector<uint32_t> ids;
    std::mt19937 pick(92);
    while (ids.size() < size_t(kCircuits)) {
      const uint32_t id = uint32_t(pick()) | 0x80000000u;
      if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    }
    for (int i = 0; i < kCircuits; ++i) {
      or_circuit_t *c = or_circuit_new(0, nullptr);
      c->base_.purpose = CIRCUIT_PURPOSE_OR;
      c->base_.state = CIRCUIT_STATE_OPEN;
      if (relay_crypto_init(&c->crypto, keys, sizeof(keys), 0, 0) < 0)
        abort();
      circuit_set_p_circid_chan(c, circid_t(ids[size_t(i)]), in_chan);
      circuit_set_n_circid_chan(&c->base_, circid_t(i + 1), out_chan);
    }
    for (int i = 0; i < kBatch; ++i) {
      uint8_t *cell = cells.data() + size_t(i) * kCellLen;
      const uint32_t id = ids[size_t(i % kCircuits)];
      cell[0] = uint8_t(id >> 24);
      cell[1] = uint8_t(id >> 16);
      cell[2] = uint8_t(id >> 8);
      cell[3] = uint8_t(id);
      cell[4] = CELL_RELAY;
    }
  }
};

Middle &middle()
{
  static Middle m;
  return m;
}

void BM_relay_cells_middle(benchmark::State &state)
{
  Middle &m = middle();
  channel_t *out_chan = channel_tls_to_base(m.out->chan);
  buf_t *inbuf = m.in->base_.inbuf, *outbuf = m.out->base_.outbuf;
  for (auto _ : state) {
    buf_add(inbuf, reinterpret_cast<const char *>(m.cells.data()), m.cells.size());
    connection_or_process_inbuf(m.in);
    channel_flush_some_cells(out_chan, kBatch);
    benchmark::DoNotOptimize(buf_datalen(outbuf));
    buf_drain(outbuf, buf_datalen(outbuf));
  }
  if (buf_datalen(inbuf) || circuitmux_num_cells(out_chan->cmux))
    state.SkipWithError("cells left behind");
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.cells.size()));
}
BENCHMARK(BM_relay_cells_middle)->Name("cells64/relay_middle_in_to_out");

// The limit: the same bytes into an input buffer, each payload decrypted
// where it lies in a cipher of its circuit's, and copied once out.
void BM_limit_decrypt_in_place_copy_out(benchmark::State &state)
{
  Middle &m = middle();
  std::vector<uint8_t> input(m.cells.size());
  std::vector<crypto_cipher_t *> ciphers;
  char key[CIPHER_KEY_LEN];
  crypto_rand(key, sizeof(key));
  for (int i = 0; i < kCircuits; ++i)
    ciphers.push_back(crypto_cipher_new(key));
  buf_t *outbuf = buf_new();
  for (auto _ : state) {
    memcpy(input.data(), m.cells.data(), input.size());
    for (int i = 0; i < kBatch; ++i) {
      uint8_t *cell = input.data() + size_t(i) * kCellLen;
      crypto_cipher_crypt_inplace(ciphers[size_t(i % kCircuits)],
                                  reinterpret_cast<char *>(cell + kPayloadOffset),
                                  CELL_PAYLOAD_SIZE);
      buf_add(outbuf, reinterpret_cast<const char *>(cell), kCellLen);
    }
    benchmark::DoNotOptimize(buf_datalen(outbuf));
    buf_drain(outbuf, buf_datalen(outbuf));
  }
  for (crypto_cipher_t *c : ciphers)
    crypto_cipher_free(c);
  buf_free(outbuf);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_limit_decrypt_in_place_copy_out)->Name("cells64/limit_decrypt_in_place_copy_out");

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(
      argc, argv, {{"cells64/relay_middle_in_to_out", "cells64/limit_decrypt_in_place_copy_out"}});
}

// One attach pass over 1000 client streams waiting for a circuit, with a
// client's dozen open general circuits through one guard: each stream is
// given its circuit, linked to it, takes a stream ID and sends its BEGIN,
// encrypted for the exit and queued towards the guard. Beside it, the least
// such a pass must do: the same streams' circuit choice alone, and that
// choice plus one cell's crypto through three layers per stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse_choose.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_channel.h"
#include "support/bench_circuit.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"
#include "support/raw_cell_crypto.h"

namespace {

constexpr int kStreams = 1000;
constexpr int kCircuits = 12;

struct Client {
  channel_t *chan;
  std::vector<origin_circuit_t *> circs;
  std::vector<entry_connection_t *> streams;

  Client()
  {
    // The pending list wakes the loop through an event.
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    zub_bench::install_network(400, true);
    update_approx_time(time(nullptr));
    zub_bench::unbounded_cell_queues();
    chan = zub_bench::open_channel();
    const std::vector<const node_t *> exits = zub_bench::exit_nodes();
    for (int i = 0; i < kCircuits; ++i) {
      const node_t *exit = exits[size_t(i) % exits.size()];
      circs.push_back(zub_bench::keyed_circuit(chan, circid_t(i + 1), exit));
    }
    for (int i = 0; i < kStreams; ++i) {
      entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
      socks_request_t *sr = s->socks_request;
      sr->command = SOCKS_CMD_CONNECT;
      sr->port = 443;
      snprintf(sr->address, sizeof(sr->address), "www%d.example.com", i);
      s->original_dest_address = zub_strdup(sr->address);
      streams.push_back(s);
    }
  }

  // Every stream waiting again, on no circuit, in the pending list; the
  // circuits' queues empty.
  void reset()
  {
    for (origin_circuit_t *c : circs) {
      c->p_streams = nullptr;
      circuit_clear_cell_queue(&c->base_, chan);
      c->base_.streams_blocked_on_n_chan = 0;
    }
    for (entry_connection_t *s : streams) {
      edge_connection_t *edge = ENTRY_TO_EDGE_CONN(s);
      edge->on_circuit = nullptr;
      edge->next_stream = nullptr;
      edge->cpath_layer = nullptr;
      edge->stream_id = 0;
      edge->edge_blocked_on_circ = 0;
      ENTRY_TO_CONN(s)->state = AP_CONN_STATE_CIRCUIT_WAIT;
      ENTRY_TO_CONN(s)->timestamp_created = approx_time();
      connection_ap_mark_as_pending_circuit(s);
    }
  }
  bool all_sent() const
  {
    for (entry_connection_t *s : streams)
      if (ENTRY_TO_CONN(s)->state != AP_CONN_STATE_CONNECT_WAIT)
        return false;
    return true;
  }
};

Client &client()
{
  static Client c;
  return c;
}

void BM_attach_pending_1000(benchmark::State &state)
{
  Client &c = client();
  bool sent = true;
  for (auto _ : state) {
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
    connection_ap_attach_pending(1);
    state.PauseTiming();
    sent = sent && c.all_sent();
    state.ResumeTiming();
  }
  if (!sent)
    state.SkipWithError("a stream did not send its BEGIN");
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_attach_pending_1000)->Unit(benchmark::kMicrosecond);

// The circuit each waiting stream would be given, and nothing else.
void BM_choose_1000(benchmark::State &state)
{
  Client &c = client();
  c.reset();
  for (auto _ : state) {
    for (entry_connection_t *s : c.streams)
      benchmark::DoNotOptimize(circuit_get_best(s, 1, CIRCUIT_PURPOSE_C_GENERAL, 0, 0));
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_choose_1000)->Unit(benchmark::kMicrosecond);

// The choice and one cell's digest and three layers per stream.
void BM_choose_and_crypt_1000(benchmark::State &state)
{
  Client &c = client();
  c.reset();
  zub_bench::RawCellCrypto raw;
  cell_t cell = {};
  for (auto _ : state) {
    for (entry_connection_t *s : c.streams) {
      benchmark::DoNotOptimize(circuit_get_best(s, 1, CIRCUIT_PURPOSE_C_GENERAL, 0, 0));
      raw.digest(cell.payload, cell.payload + 5);
      for (int layer = zub_bench::RawCellCrypto::kLayers - 1; layer >= 0; --layer)
        raw.crypt(layer, cell.payload);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_choose_and_crypt_1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_attach_pending_1000", "BM_choose_and_crypt_1000"},
                                     {"BM_attach_pending_1000", "BM_choose_1000"}});
}

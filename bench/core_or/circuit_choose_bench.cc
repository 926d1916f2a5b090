// Choosing a circuit for a stream among 1000 open general circuits, every
// one acceptable (so the whole list is walked and compared), beside a plain
// loop over an array holding the same fields each circuit is tested on:
// state, channel, mark, purpose, timeouts, dirtiness, usability, the build
// state's needs and the exit's accepted ports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse_choose.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/socks_request.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_network.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kCircuits = 1000;

// Stands for a channel: only its presence is tested.
channel_t *const kSomeChannel = reinterpret_cast<channel_t *>(uintptr_t(1));

struct Circuits {
  std::vector<origin_circuit_t *> list;
  entry_connection_t *stream = nullptr;

  Circuits()
  {
    zub_bench::install_network(4000, true);
    update_approx_time(time(nullptr));
    const std::vector<const node_t *> exits = zub_bench::exit_nodes();
    for (int i = 0; i < kCircuits; ++i) {
      origin_circuit_t *c = origin_circuit_new();
      c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
      c->base_.state = CIRCUIT_STATE_OPEN;
      c->base_.n_chan = kSomeChannel;
      c->build_state = zub_new_zero<cpath_build_state_t>();
      c->build_state->desired_path_len = 3;
      c->build_state->chosen_exit = extend_info_from_node(exits[size_t(i) % exits.size()], 0);
      // Half of them in use for a few minutes already.
      if (i % 2)
        c->base_.timestamp_dirty = approx_time() - 120;
      list.push_back(c);
    }
    stream = entry_connection_new(CONN_TYPE_AP, AF_INET);
    ENTRY_TO_CONN(stream)->state = AP_CONN_STATE_CIRCUIT_WAIT;
    socks_request_t *sr = stream->socks_request;
    sr->command = SOCKS_CMD_CONNECT;
    sr->port = 443;
    snprintf(sr->address, sizeof(sr->address), "example.com");
    stream->original_dest_address = zub_strdup("example.com");
  }
  ~Circuits()
  {
    for (origin_circuit_t *c : list)
      c->base_.n_chan = nullptr;
    circuit_free_all();
    connection_free_minimal(ENTRY_TO_CONN(stream));
  }
};

Circuits &circuits()
{
  static Circuits c;
  return c;
}

void BM_circuit_get_best(benchmark::State &state)
{
  Circuits &c = circuits();
  for (auto _ : state)
    benchmark::DoNotOptimize(circuit_get_best(c.stream, 1, CIRCUIT_PURPOSE_C_GENERAL, 0, 0));
  state.SetItemsProcessed(state.iterations() * kCircuits);
}

// The same tests on a flat array.
struct Flat {
  uint8_t state, purpose;
  bool has_chan, marked, timed_out, unusable, need_uptime, internal;
  time_t dirty;
  uint16_t port_lo, port_hi;  // what the exit accepts
};

void BM_flat_loop(benchmark::State &state)
{
  std::vector<Flat> flat;
  for (origin_circuit_t *o : circuits().list)
    flat.push_back({o->base_.state, o->base_.purpose, o->base_.n_chan != nullptr,
                    o->base_.marked_for_close != 0, bool(o->hs_circ_has_timed_out),
                    bool(o->unusable_for_new_conns), bool(o->build_state->need_uptime),
                    bool(o->build_state->is_internal), o->base_.timestamp_dirty, 1, 65535});
  const time_t now = approx_time();
  const int mcd = get_options()->MaxCircuitDirtiness;
  const uint16_t port = 443;
  for (auto _ : state) {
    const Flat *best = nullptr;
    for (const Flat &f : flat) {
      if (f.state != CIRCUIT_STATE_OPEN || !f.has_chan || f.marked ||
          f.purpose != CIRCUIT_PURPOSE_C_GENERAL || f.timed_out || f.unusable || f.internal ||
          (f.dirty && f.dirty + mcd <= now) || port < f.port_lo || port > f.port_hi)
        continue;
      if (!best)
        best = &f;
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kCircuits);
}

}  // namespace

BENCHMARK(BM_circuit_get_best);
BENCHMARK(BM_flat_loop);

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv, {{"BM_circuit_get_best", "BM_flat_loop"}});
}

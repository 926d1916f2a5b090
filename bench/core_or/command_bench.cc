// A relay answering CREATE_FAST cells through the dispatcher (new circuit,
// the handshake, the relay crypto and the CREATED_FAST queued toward the
// previous hop) beside the physical limit: the handshake's key derivation
// and the relay-crypto set-up alone. The pair ends with its time ratio,
// ours over the limit.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/circuitmux.h"
#include "core/or/command.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/bench_channel.h"
#include "support/bench_ratio.h"

namespace {

// Each pass of either benchmark handles a batch of 1000 handshakes, so the two times compare
// directly. The dispatcher side sends prepared cells into one shared channel, then tears the
// circuits down with the clock stopped so that the next pass can use the same circuit IDs. The
// limit side calls the handshake and the crypto set-up directly, with no channel or circuit. Both
// need the global crypto set-up that main does first.
constexpr int kBatch = 1000;

// A relay's incoming link, its peer allocating from the upper half.
channel_t *relay_link()
{
  // Built once and kept: the library may call a benchmark function several times while it settles
  // the iteration count, and those calls share this channel.
  static channel_t *chan = [] {
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    // 1 TiB, with the low threshold at three quarters of it (768 GiB), far above what a batch can
    // queue.
    o->MaxMemInQueues = uint64_t(1) << 40;
    o->MaxMemInQueues_low_threshold = o->MaxMemInQueues / 4 * 3;
    relay_hooks()->rend_cache_get_total_allocation = []() -> size_t { return 0; };
    relay_hooks()->dns_cache_total_allocation = []() -> size_t { return 0; };
    channel_t *c = zub_bench::open_channel();
    c->circ_id_type = CIRC_ID_TYPE_LOWER;
    channel_mark_incoming(c);
    channel_register(c);
    return c;
  }();
  return chan;
}

// Detaches first, while the circuits the mux refers to still exist. The loop takes element 0 until
// the list is empty, so it ends only because freeing a circuit also removes it from the list.
void release_circuits(channel_t *chan)
{
  circuitmux_detach_all_circuits(chan->cmux, nullptr);
  while (smartlist_len(circuit_get_global_list()) > 0)
    circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
  chan_circid_map_free_all();
}

void BM_dispatch_create_fast(benchmark::State &state)
{
  channel_t *chan = relay_link();
  static cell_t cells[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    cells[i].command = CELL_CREATE_FAST;
    // The top bit puts the IDs in the peer's half, opposite to this side's lower type; they run
    // from 0x80000001 to 0x800003E8, one for each cell.
    cells[i].circ_id = 0x80000001u + uint32_t(i);
    crypto_rand(reinterpret_cast<char *>(cells[i].payload), DIGEST_LEN);
  }
  for (auto _ : state) {
    for (cell_t &cell : cells) {
      // The dispatcher takes a writable cell, so it gets a copy and the template stays intact for
      // later passes.
      cell_t copy = cell;
      command_process_cell(chan, &copy);
    }
    state.PauseTiming();
    if (smartlist_len(circuit_get_global_list()) != kBatch)
      state.SkipWithError("a CREATE_FAST was not answered");
    release_circuits(chan);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_dispatch_create_fast)->Unit(benchmark::kMicrosecond);

void BM_limit_create_fast(benchmark::State &state)
{
  static uint8_t skins[kBatch][DIGEST_LEN];
  crypto_rand(reinterpret_cast<char *>(skins), sizeof(skins));
  uint8_t reply[CELL_PAYLOAD_SIZE];
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  uint8_t nonce[DIGEST_LEN];
  for (auto _ : state) {
    for (const auto &skin : skins) {
      if (onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_FAST, skin, DIGEST_LEN, nullptr,
                                      reply, keys, sizeof(keys), nonce) < 0)
        state.SkipWithError("handshake failed");
      relay_crypto_t crypto;
      memset(&crypto, 0, sizeof(crypto));
      if (relay_crypto_init(&crypto, reinterpret_cast<const char *>(keys), sizeof(keys), 0, 0) <
          0)
        state.SkipWithError("crypto set-up failed");
      // Pairs with the init above, so that key state doesn't pile up over the passes.
      relay_crypto_clear(&crypto);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_limit_create_fast)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_dispatch_create_fast", "BM_limit_create_fast"}});
}

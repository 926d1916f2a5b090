// Server ntor handshakes answered through the worker pool (NumCPUs from
// ZUB_BENCH_NUMCPUS, default 1, so NumCPUs + 1 workers), beside the same
// handshakes answered directly on one thread. The pool starts once per
// process: run again with another ZUB_BENCH_NUMCPUS for another size.
// A batch is eight handshakes per worker, so that the workers finishing a
// batch at different moments costs little beside the batch; the ratio times
// the worker count is the speed-up per worker.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/bench_ratio.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_queue.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/cpuworker_internal.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/extend_info.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// With the default of one CPU there are 2 workers, so a batch is 16 handshakes.
constexpr int kPerWorker = 8;

int answered = 0;
// Takes the place of the function that would answer the circuit. Nothing is sent; the count tells
// BM_ntor_through_pool when its batch is complete.
int count_answer(or_circuit_t *, const created_cell_t *, const char *, size_t, const uint8_t *)
{
  ++answered;
  return 0;
}

// Holds the prepared requests and starts the workers. Both benchmarks use the same skins and batch
// size, so their times per round compare directly.
struct Pool {
  channel_t chan{};
  std::vector<create_cell_t> skins;
  std::vector<or_circuit_t> circs;
  int workers = 0;
  int batch = 0;
  Pool()
  {
    if (crypto_global_init(0, nullptr, nullptr) < 0)
      abort();
    curve25519_init();
    zub_libevent_initialize(nullptr);
    const char *env = getenv("ZUB_BENCH_NUMCPUS");
    // Unset means 1. Zero, a negative number or text that atoi() reads as 0 also ends up as 1 on
    // the next line.
    const int num_cpus = env ? atoi(env) : 1;
    get_options_mutable()->NumCPUs = num_cpus > 0 ? num_cpus : 1;
    workers = get_options()->NumCPUs + 1;
    batch = kPerWorker * workers;
    // Both vectors get their final size here and do not grow later, so the circuit addresses
    // handed to the workers stay valid.
    skins.resize(size_t(batch));
    circs.resize(size_t(batch));
    uint8_t id[DIGEST_LEN];
    crypto_rand(reinterpret_cast<char *>(id), sizeof(id));
    router_set_my_id_digest(id);
    crypto_pk_t *tap = crypto_pk_new();
    curve25519_keypair_t ntor;
    if (crypto_pk_generate_key_with_bits(tap, 1024) || curve25519_keypair_generate(&ntor, 0))
      abort();
    router_set_onion_keys(tap, nullptr);
    router_set_curve25519_onion_keys(&ntor, nullptr);
    extend_info_t node{};
    // The client side must aim at this very relay: the same identity and the same ntor key go into
    // `node` as were set for the router above, or the server side could not complete the
    // handshakes.
    memcpy(node.identity_digest, id, sizeof(id));
    node.curve25519_onion_key = ntor.pubkey;
    chan.is_client = 1;
    for (create_cell_t &cell : skins) {
      onion_handshake_state_t state{};
      const int n = onion_skin_create(ONION_HANDSHAKE_TYPE_NTOR, &node, &state, cell.onionskin);
      if (n <= 0)
        abort();
      // The client's half is not needed again, because the replies are never checked by a client.
      onion_handshake_state_release(&state);
      cell.cell_type = CELL_CREATE2;
      cell.handshake_type = ONION_HANDSHAKE_TYPE_NTOR;
      cell.handshake_len = uint16_t(n);
    }
    // Comes after NumCPUs and the onion keys are set, so that the pool starts with both in place.
    cpu_init();
    cpuworker_hooks()->onionskin_answer = count_answer;
  }
};

Pool &pool()
{
  static Pool p;
  return p;
}

void BM_ntor_through_pool(benchmark::State &state)
{
  Pool &p = pool();
  for (auto _ : state) {
    answered = 0;
    for (int i = 0; i < p.batch; ++i) {
      or_circuit_t &c = p.circs[size_t(i)];
      // Clears what the previous round left in the circuit. This relies on the wait at the end of
      // each round: by then every request of the batch has been answered.
      memset(&c, 0, sizeof(c));
      c.base_.magic = OR_CIRCUIT_MAGIC;
      c.base_.purpose = CIRCUIT_PURPOSE_OR;
      c.p_chan = &p.chan;
      // Each request gets its own heap copy, which is handed over and not freed here; the prepared
      // skin stays intact for the next round.
      auto *cell = static_cast<create_cell_t *>(zub_memdup(&p.skins[size_t(i)], sizeof(create_cell_t)));
      if (assign_onionskin_to_cpuworker(&c, cell) < 0)
        state.SkipWithError("request refused");
    }
    // Answers arrive through the event loop, so it is run until the whole batch has been counted.
    while (answered < p.batch)
      (void)zub_libevent_run_event_loop(zub_libevent_get_base(), 1);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * p.batch);
  state.counters["workers"] = p.workers;
}

void BM_ntor_direct(benchmark::State &state)
{
  Pool &p = pool();
  // The keys are fetched once, before the loop, so the direct side times the handshakes alone.
  server_onion_keys_t *keys = server_onion_keys_new();
  uint8_t reply[CELL_PAYLOAD_SIZE], key_material[72], nonce[DIGEST_LEN];
  for (auto _ : state) {
    for (int i = 0; i < p.batch; ++i) {
      const create_cell_t &cell = p.skins[size_t(i)];
      if (onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_NTOR, cell.onionskin,
                                      cell.handshake_len, keys, reply, key_material,
                                      sizeof(key_material), nonce) < 0)
        state.SkipWithError("handshake failed");
    }
  }
  server_onion_keys_free(keys);
  state.SetItemsProcessed(int64_t(state.iterations()) * p.batch);
}

// The handshakes run on the workers, and the CPU time of the calling thread would miss them, so
// wall time is measured. With 2 workers, a ratio of 0.5 to the direct run would be perfect
// scaling.
BENCHMARK(BM_ntor_through_pool)->UseRealTime();
BENCHMARK(BM_ntor_direct);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  return zub_bench::run_with_ratios(argc, argv, {{"BM_ntor_through_pool", "BM_ntor_direct"}});
}

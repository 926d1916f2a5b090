#pragma once
// Open general circuits of three hops keyed at random, for the benchmarks
// of what a client sends: cells leave them through a real multiplexer and
// channel, encrypted for every hop. Their queues may grow as far as a run
// needs.

#include <cstdlib>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/nodelist/node_st.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"

namespace zub_bench {

// The memory check of the cell queues never acts.
inline void unbounded_cell_queues()
{
  or_options_t *o = get_options_mutable();
  o->MaxMemInQueues = uint64_t(1) << 40;
  o->MaxMemInQueues_low_threshold = o->MaxMemInQueues / 4 * 3;
  relay_hooks()->rend_cache_get_total_allocation = []() -> size_t { return 0; };
  relay_hooks()->dns_cache_total_allocation = []() -> size_t { return 0; };
}

// An OPEN general circuit whose next hop is `chan` under `id`, with three
// open hops; with `exit`, a build state that ends there.
inline origin_circuit_t *keyed_circuit(channel_t *chan, circid_t id, const node_t *exit = nullptr)
{
  origin_circuit_t *origin = origin_circuit_new();
  origin->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  origin->base_.state = CIRCUIT_STATE_OPEN;
  circuit_set_n_circid_chan(&origin->base_, id, chan);
  for (int i = 0; i < 3; ++i) {
    auto *hop = zub_new_zero<crypt_path_t>();
    hop->magic = CRYPT_PATH_MAGIC;
    hop->state = CPATH_STATE_OPEN;
    hop->extend_info = zub_new_zero<extend_info_t>();
    char keys[CPATH_KEY_MATERIAL_LEN];
    crypto_rand(keys, sizeof(keys));
    if (relay_crypto_init(&hop->crypto, keys, sizeof(keys), 0, 0) < 0)
      abort();
    onion_append_to_cpath(&origin->cpath, hop);
  }
  if (exit) {
    origin->build_state = zub_new_zero<cpath_build_state_t>();
    origin->build_state->desired_path_len = 3;
    origin->build_state->chosen_exit = extend_info_from_node(exit, 0);
  }
  return origin;
}

}  // namespace zub_bench

#pragma once
// Circuits and fake channels made for a test and released with it: open
// channels, origin circuits, relay-side circuits with their keys, and hops
// of a ring.

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/extend_info.h"
#include "core/or/fake_channel.h"
#include "lib/malloc/malloc.h"

class CircuitWorld {
 public:
  // Appends a hop in `state` for the relay with identity `id` (none: all
  // zero) to the ring; an open hop is keyed with `keys` (none: all zero).
  static crypt_path_t *add_hop(origin_circuit_t *o, uint8_t state, const uint8_t *id = nullptr,
                               const std::string &keys = {})
  {
    auto *hop = zub_new_zero<crypt_path_t>();
    hop->magic = CRYPT_PATH_MAGIC;
    hop->state = state;
    if (state == CPATH_STATE_OPEN)
      init_keys(&hop->crypto, keys);
    hop->extend_info = zub_new_zero<extend_info_t>();
    if (id)
      memcpy(hop->extend_info->identity_digest, id, DIGEST_LEN);
    if (!o->cpath) {
      o->cpath = hop->next = hop->prev = hop;
    } else {
      hop->next = o->cpath;
      hop->prev = o->cpath->prev;
      o->cpath->prev->next = hop;
      o->cpath->prev = hop;
    }
    return hop;
  }

 protected:
  // Frees every circuit, then the channels made here. Circuits leave the
  // multiplexers first, as a closing channel has them do: a marked circuit
  // is still attached.
  void release_world()
  {
    for (FakeChannel *f : chans_)
      circuitmux_detach_all_circuits(base(f)->cmux, nullptr);
    circuit_free_all();
    fake_channels_free(chans_);
  }
  // An open, registered fake channel (the multiplexer finds its circuits
  // through the registry).
  FakeChannel *fake(int wide = 1)
  {
    chans_.push_back(fake_channel_new(wide));
    channel_t *c = base(chans_.back());
    c->state = CHANNEL_STATE_OPEN;
    channel_register(c);
    return chans_.back();
  }
  channel_t *chan(int wide = 1) { return base(fake(wide)); }
  static origin_circuit_t *origin(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL,
                                  uint8_t state = CIRCUIT_STATE_OPEN)
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    c->base_.state = state;
    return c;
  }
  // An open relay-side circuit, keyed as an open hop must be.
  static or_circuit_t *relay(circid_t p_id = 0, channel_t *p_chan = nullptr)
  {
    or_circuit_t *c = or_circuit_new(p_id, p_chan);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    init_keys(&c->crypto);
    c->base_.state = CIRCUIT_STATE_OPEN;
    return c;
  }

  std::vector<FakeChannel *> chans_;

 private:
  static void init_keys(relay_crypto_t *crypto, const std::string &keys = {})
  {
    const std::string material = keys.empty() ? std::string(CPATH_KEY_MATERIAL_LEN, '\0') : keys;
    if (relay_crypto_init(crypto, material.data(), material.size(), 0, 0) < 0)
      abort();
  }
};

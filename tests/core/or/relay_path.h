#pragma once
// An origin circuit of up to three hops and, for each hop, the relay-side
// circuit that holds the same keys, on fake channels, with streams on
// socket pairs and the real event loop: what the origin queues can be
// decrypted hop by hop as the relays would, and what a relay sends back
// can be carried to the origin.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/relay_crypto.h"
#include "core/mainloop/test_support.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/circuitmux.h"
#include "core/or/circuit_world.h"
#include "core/or/fake_channel.h"
#include "core/or/quiet_neighbours.h"
#include "core/or/relay.h"
#include "core/or/relay_internal.h"
#include "core/or/extend_info.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"

// One relay cell as the hop that recognised it reads it.
struct DeliveredCell {
  int hop;  // 0 for the first hop; -1 when no hop recognised it
  uint8_t cell_command;  // RELAY or RELAY_EARLY
  relay_header_t rh;
  std::string body;
};

class RelayPath : public RegistryTest, protected CircuitWorld {
 public:
  // Key material of hop i: Df, Db, Kf, Kb, each byte telling hop and part.
  static std::string hop_keys(int i)
  {
    std::string keys(CPATH_KEY_MATERIAL_LEN, '\0');
    for (size_t j = 0; j < keys.size(); ++j)
      keys[j] = char(0x10 * (i + 1) + (j < 20 ? 1 : j < 40 ? 2 : j < 56 ? 3 : 4) + 7 * j);
    return keys;
  }

 protected:
  HookRestore<relay_hooks_t> restore_relay_hooks_{relay_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    relay_hooks()->scheduler_channel_has_waiting_cells = [](channel_t *) {};
    relay_hooks()->rend_cache_get_total_allocation = []() -> size_t { return 0; };
    relay_hooks()->dns_cache_total_allocation = []() -> size_t { return 0; };
    // No memory pressure unless a test makes some.
    or_options_t *o = get_options_mutable();
    saved_max_mem_ = o->MaxMemInQueues;
    saved_low_mem_ = o->MaxMemInQueues_low_threshold;
    o->MaxMemInQueues = uint64_t(1) << 40;
    o->MaxMemInQueues_low_threshold = o->MaxMemInQueues / 4 * 3;
  }
  void TearDown() override
  {
    for (connection_t *conn : streams_) {
      edge_connection_t *edge = TO_EDGE_CONN(conn);
      edge->on_circuit = nullptr;
      edge->cpath_layer = nullptr;
      edge->next_stream = nullptr;
    }
    if (origin_)
      origin_->p_streams = nullptr;
    for (or_circuit_t *r : relays_)
      r->n_streams = nullptr;
    release_world();
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = saved_max_mem_;
    o->MaxMemInQueues_low_threshold = saved_low_mem_;
    for (int fd : peers_)
      close(fd);
    RegistryTest::TearDown();
  }

  // An open origin circuit of `n_hops` open hops whose first hop is a
  // fake channel, and the relay-side circuits with the same keys.
  void build(int n_hops)
  {
    origin_ = origin_circuit_new();
    origin_->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin_->base_.state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_chan(&origin_->base_, 0x80000007u, chan());
    for (int i = 0; i < n_hops; ++i) {
      const std::string keys = hop_keys(i);
      crypt_path_t *hop = CircuitWorld::add_hop(origin_, CPATH_STATE_OPEN, nullptr, keys);
      hop->package_window = 1000;
      hop->deliver_window = 1000;
      hops_.push_back(hop);

      or_circuit_t *relay = or_circuit_new(0, nullptr);
      circuit_set_p_circid_chan(relay, circid_t(100 + i), chan());
      relay->base_.purpose = CIRCUIT_PURPOSE_OR;
      relay->base_.state = CIRCUIT_STATE_OPEN;
      if (relay_crypto_init(&relay->crypto, keys.data(), keys.size(), 0, 0) < 0)
        abort();
      relays_.push_back(relay);
    }
  }

  // Takes every cell queued towards the origin's first hop, in order, and
  // peels it hop by hop as the relays do, up to the hop that recognises it.
  std::vector<DeliveredCell> delivered_forward()
  {
    std::vector<DeliveredCell> out;
    const int wide = origin_->base_.n_chan->wide_circ_ids;
    while (packed_cell_t *p = cell_queue_pop(&origin_->base_.n_chan_cells)) {
      cell_t cell;
      cell_unpack(&cell, p->body, wide);
      packed_cell_free(p);
      out.push_back(peel_forward(&cell));
    }
    update_circuit_on_cmux(&origin_->base_, CELL_DIRECTION_OUT);
    return out;
  }
  DeliveredCell peel_forward(cell_t *cell)
  {
    DeliveredCell d{-1, cell->command, {}, {}};
    for (size_t i = 0; i < relays_.size(); ++i) {
      char recognized = 0;
      EXPECT_EQ(relay_decrypt_cell(&relays_[i]->base_, cell, CELL_DIRECTION_OUT, nullptr,
                                   &recognized),
                0);
      if (recognized) {
        d.hop = int(i);
        break;
      }
    }
    read_cell(cell, &d);
    return d;
  }

  // Takes every cell relay `from` queued towards the origin, adds the
  // layers of the relays before it and lets the origin read it.
  std::vector<DeliveredCell> delivered_backward(int from)
  {
    std::vector<DeliveredCell> out;
    or_circuit_t *relay = relays_[size_t(from)];
    while (packed_cell_t *p = cell_queue_pop(&relay->p_chan_cells)) {
      cell_t cell;
      cell_unpack(&cell, p->body, relay->p_chan->wide_circ_ids);
      packed_cell_free(p);
      for (int j = from - 1; j >= 0; --j) {
        char unused = 0;
        EXPECT_EQ(relay_decrypt_cell(&relays_[size_t(j)]->base_, &cell, CELL_DIRECTION_IN,
                                     nullptr, &unused),
                  0);
      }
      DeliveredCell d{-1, cell.command, {}, {}};
      char recognized = 0;
      crypt_path_t *layer = nullptr;
      EXPECT_EQ(relay_decrypt_cell(&origin_->base_, &cell, CELL_DIRECTION_IN, &layer,
                                   &recognized),
                0);
      for (size_t i = 0; recognized && i < hops_.size(); ++i)
        if (hops_[i] == layer)
          d.hop = int(i);
      read_cell(&cell, &d);
      out.push_back(d);
    }
    update_circuit_on_cmux(&relay->base_, CELL_DIRECTION_IN);
    return out;
  }

  // A stream on a socket pair, attached to the origin at hop `hop`, or
  // (hop -1) an exit stream of relay `relay`.
  edge_connection_t *stream(streamid_t id, int hop = 0, int relay = -1)
  {
    int peer = -1;
    const bool exit = hop < 0;
    connection_t *conn = add_socket_conn(exit ? CONN_TYPE_EXIT : CONN_TYPE_AP,
                                         exit ? EXIT_CONN_STATE_OPEN : AP_CONN_STATE_OPEN, &peer);
    peers_.push_back(peer);
    streams_.push_back(conn);
    connection_start_reading(conn);
    edge_connection_t *e = TO_EDGE_CONN(conn);
    e->stream_id = id;
    if (!exit)
      EDGE_TO_ENTRY_CONN(e)->socks_request->has_finished = 1;
    e->package_window = 500;
    e->deliver_window = 500;
    if (exit) {
      or_circuit_t *r = relays_[size_t(relay)];
      e->on_circuit = &r->base_;
      e->next_stream = r->n_streams;
      r->n_streams = e;
    } else {
      e->on_circuit = &origin_->base_;
      e->cpath_layer = hops_[size_t(hop)];
      // In the order made: the list's head is the first stream.
      edge_connection_t **tail = &origin_->p_streams;
      while (*tail)
        tail = &(*tail)->next_stream;
      *tail = e;
    }
    return e;
  }
  // The next cell queued on `queue`, off it, in host form.
  static cell_t pop(cell_queue_t *queue)
  {
    cell_t cell;
    packed_cell_t *p = cell_queue_pop(queue);
    EXPECT_NE(p, nullptr);
    if (!p)
      return cell_t{};
    cell_unpack(&cell, p->body, 1);
    packed_cell_free(p);
    return cell;
  }
  // The origin sends a cell to its first hop, which receives it.
  int to_first_relay(uint8_t command, streamid_t id, const std::string &body = "")
  {
    EXPECT_EQ(relay_send_command_from_edge(id, &origin_->base_, command, body.data(), body.size(),
                                           hops_[0]),
              0);
    cell_t cell = pop(&origin_->base_.n_chan_cells);
    update_circuit_on_cmux(&origin_->base_, CELL_DIRECTION_OUT);
    return circuit_receive_relay_cell(&cell, &relays_[0]->base_, CELL_DIRECTION_OUT);
  }
  // Puts bytes in a stream's input as if its socket had delivered them.
  static void input(edge_connection_t *e, size_t n, char fill = 'x')
  {
    std::string bytes(n, fill);
    buf_add(e->base_.inbuf, bytes.data(), bytes.size());
  }

  origin_circuit_t *origin_ = nullptr;
  std::vector<crypt_path_t *> hops_;
  std::vector<or_circuit_t *> relays_;
  std::vector<int> peers_;
  std::vector<connection_t *> streams_;
  HookRestore<relay_hooks_t> restore_hooks_{relay_hooks()};
  QuietNeighbours quiet_;  // no scheduler: the tests flush channels themselves
  uint64_t saved_max_mem_ = 0;
  uint64_t saved_low_mem_ = 0;

 private:
  static void read_cell(const cell_t *cell, DeliveredCell *d)
  {
    relay_header_unpack(&d->rh, cell->payload);
    const size_t len = d->rh.length <= RELAY_PAYLOAD_SIZE ? d->rh.length : 0;
    d->body.assign(reinterpret_cast<const char *>(cell->payload + RELAY_HEADER_SIZE), len);
  }
};

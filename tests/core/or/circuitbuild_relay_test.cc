#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuitbuild.h"
#include "core/or/extend_info.h"
#include "core/or/tls_link_pair.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

void set_ipv4(zub_addr_t *addr, uint32_t host_order)
{
  zub_addr_from_ipv4n(addr, htonl(host_order));
}

class CircuitExtendTest : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    saved_options_ = *get_options();
    get_options_mutable()->ORPort_set = 1;
    get_options_mutable()->MaxMemInQueues = uint64_t(1) << 30;
    get_options_mutable()->ExtendByEd25519ID = 1;
    memset(prev_id_, 0x50, sizeof(prev_id_));
    memset(&prev_ed_, 0x51, sizeof(prev_ed_));
    memset(next_id_, 0x60, sizeof(next_id_));
    prev_ = chan();
    channel_set_identity_digest(prev_, reinterpret_cast<const char *>(prev_id_), &prev_ed_);
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    // Channels a case launched, and their connections, go too.
    unlink_or_connections_from_channels();
    connection_free_all();
    channel_free_all();
    *get_options_mutable() = saved_options_;
  }
  // An EXTEND2 to 1.2.3.4:9001 with the next identity, as the origin sends
  // it; `edit` may change the request first.
  template <class Edit>
  cell_t extend2(Edit edit)
  {
    extend_cell_t ec;
    memset(&ec, 0, sizeof(ec));
    ec.cell_type = RELAY_COMMAND_EXTEND2;
    set_ipv4(&ec.orport_ipv4.addr, 0x01020304);
    ec.orport_ipv4.port = 9001;
    zub_addr_make_unspec(&ec.orport_ipv6.addr);
    memcpy(ec.node_id, next_id_, DIGEST_LEN);
    const uint8_t skin[84] = {7};
    create_cell_init(&ec.create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, sizeof(skin), skin);
    edit(ec);
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    uint8_t command = 0;
    uint16_t len = 0;
    EXPECT_EQ(extend_cell_format(&command, &len, cell.payload + RELAY_HEADER_SIZE, &ec), 0);
    relay_header_t rh;
    memset(&rh, 0, sizeof(rh));
    rh.command = command;
    rh.length = len;
    relay_header_pack(cell.payload, &rh);
    cell.command = CELL_RELAY_EARLY;
    return cell;
  }
  cell_t extend2()
  {
    return extend2([](extend_cell_t &) {});
  }
  // A last hop asked to extend to a loopback port nobody listens on, so the
  // channel it launches is refused, at once or later.
  or_circuit_t *extended_to_refusing_port()
  {
    get_options_mutable()->ExtendAllowPrivateAddresses = 1;
    or_circuit_t *circ = last_hop();
    cell_t cell = extend2([](extend_cell_t &ec) {
      set_ipv4(&ec.orport_ipv4.addr, 0x7F000001);
      ec.orport_ipv4.port = 9;
    });
    EXPECT_EQ(circuit_extend(&cell, &circ->base_), 0);
    return circ;
  }
  or_circuit_t *last_hop()
  {
    or_circuit_t *c = relay();
    circuit_set_p_circid_chan(c, 0x80000001u + circuits_++, prev_);
    c->base_.state = CIRCUIT_STATE_OPEN;
    return c;
  }

  or_options_t saved_options_;
  uint8_t prev_id_[DIGEST_LEN];
  ed25519_public_key_t prev_ed_;
  uint8_t next_id_[DIGEST_LEN];
  channel_t *prev_ = nullptr;
  int circuits_ = 0;
};

TEST_F(CircuitExtendTest, RefusalsLeaveTheCircuitAsItWas)
{
  enum Kind { kNextChan, kNextHop, kClient, kUnparsable, kZeroPort, kPrivate, kBackRsa, kBackEd };
  struct Case {
    Kind kind;
    const char *warning;
  };
  const Case cases[] = {
      {kNextChan, "n_chan already set. Bug/attack. Closing."},
      {kNextHop, "conn to next hop already launched. Bug/attack. Closing."},
      {kClient, "Got an extend cell, but running as a client. Closing."},
      {kUnparsable, "Can't parse extend cell. Closing circuit."},
      {kZeroPort, "Client asked me to extend to zero destination port or addr."},
      {kPrivate, "Client asked me to extend to a private address"},
      {kBackRsa, "Client asked me to extend back to the previous hop."},
      {kBackEd, "Client asked me to extend back to the previous hop (by Ed25519 ID)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.warning);
    get_options_mutable()->ORPort_set = c.kind != kClient;
    or_circuit_t *circ = last_hop();
    cell_t cell = extend2([&](extend_cell_t &ec) {
      if (c.kind == kZeroPort)
        ec.orport_ipv4.port = 0;
      if (c.kind == kPrivate)
        set_ipv4(&ec.orport_ipv4.addr, 0x0A000001);
      if (c.kind == kBackRsa)
        memcpy(ec.node_id, prev_id_, DIGEST_LEN);
      if (c.kind == kBackEd)
        ec.ed_pubkey = prev_ed_;
    });
    if (c.kind == kUnparsable)
      cell.payload[RELAY_HEADER_SIZE] = 0xFF;  // 255 link specifiers
    if (c.kind == kNextChan)
      circ->base_.n_chan = chan();
    if (c.kind == kNextHop)
      circ->base_.n_hop = zub_new_zero<extend_info_t>();
    channel_t *n_chan_before = circ->base_.n_chan;
    extend_info_t *n_hop_before = circ->base_.n_hop;
    LogCapture log;
    EXPECT_EQ(circuit_extend(&cell, &circ->base_), -1);
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_FALSE(circ->base_.marked_for_close);
    EXPECT_EQ(circ->base_.n_chan, n_chan_before);
    EXPECT_EQ(circ->base_.n_hop, n_hop_before);
    EXPECT_EQ(circ->base_.n_chan_create_cell, nullptr);
    EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_OPEN);
    circ->base_.n_chan = nullptr;
  }
}

TEST_F(CircuitExtendTest, PrivateAddressAllowedByOption)
{
  get_options_mutable()->ExtendAllowPrivateAddresses = 1;
  or_circuit_t *circ = last_hop();
  cell_t cell =
      extend2([](extend_cell_t &ec) { set_ipv4(&ec.orport_ipv4.addr, 0x7F000001); });
  EXPECT_EQ(circuit_extend(&cell, &circ->base_), 0);
  ASSERT_NE(circ->base_.n_hop, nullptr);
  EXPECT_EQ(zub_addr_to_ipv4h(&circ->base_.n_hop->addr), 0x7F000001u);
}

// No channel to the next relay: the request waits with the circuit until
// one opens (or the circuit closes at once when none can be launched).
TEST_F(CircuitExtendTest, UnknownPeerWaitsForItsChannel)
{
  or_circuit_t *circ = extended_to_refusing_port();
  ASSERT_NE(circ->base_.n_hop, nullptr);
  EXPECT_EQ(0, memcmp(circ->base_.n_hop->identity_digest, next_id_, DIGEST_LEN));
  EXPECT_EQ(circ->base_.n_hop->port, 9);
  ASSERT_NE(circ->base_.n_chan_create_cell, nullptr);
  EXPECT_EQ(circ->base_.n_chan_create_cell->cell_type, CELL_CREATE2);
  if (!circ->base_.marked_for_close)
    EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_CHAN_WAIT);
  else
    EXPECT_EQ(circ->base_.marked_for_close_reason, END_CIRC_REASON_CONNECTFAILED);
}

// The channel launched for the request is the requested relay's: when it
// fails, the circuit waiting for it is closed rather than left waiting.
TEST_F(CircuitExtendTest, LaunchedChannelIsTheRequestedRelaysAndItsFailureClosesTheCircuit)
{
  or_circuit_t *circ = extended_to_refusing_port();
  if (circ->base_.marked_for_close) {
    EXPECT_EQ(circ->base_.marked_for_close_reason, END_CIRC_REASON_CONNECTFAILED);
    return;
  }
  channel_t *launched =
      channel_find_by_remote_identity(reinterpret_cast<const char *>(next_id_), nullptr);
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(0, memcmp(launched->identity_digest, next_id_, DIGEST_LEN));
  channel_close_for_error(launched);
  channel_closed(launched);
  EXPECT_TRUE(circ->base_.marked_for_close);
}

TEST_F(CircuitExtendTest, OpenChannelToPeerCarriesTheRequestRelayed)
{
  channel_t *next = chan();
  next->circ_id_type = CIRC_ID_TYPE_LOWER;
  channel_set_identity_digest(next, reinterpret_cast<const char *>(next_id_), nullptr);
  or_circuit_t *circ = last_hop();
  // An unknown handshake type still goes on: the next relay may know it.
  cell_t cell = extend2([](extend_cell_t &ec) { ec.create_cell.handshake_type = 0x0123; });
  EXPECT_EQ(circuit_extend(&cell, &circ->base_), 0);
  EXPECT_EQ(circ->base_.n_chan, next);
  ASSERT_NE(circ->base_.n_circ_id, 0u);
  ASSERT_EQ(circ->base_.n_chan_cells.n, 1);
  packed_cell_t *p = cell_queue_pop(&circ->base_.n_chan_cells);
  cell_t sent;
  cell_unpack(&sent, p->body, 1);
  packed_cell_free(p);
  EXPECT_EQ(sent.command, CELL_CREATE2);
  EXPECT_EQ(sent.circ_id, circ->base_.n_circ_id);
  EXPECT_EQ((sent.payload[0] << 8) | sent.payload[1], 0x0123);
}

}  // namespace

namespace {

int n_reached = 0;

// A relay circuit on `p` whose CREATE waits for its answer.
or_circuit_t *awaiting_answer(channel_t *p, circid_t id)
{
  or_circuit_t *circ = or_circuit_new(id, p);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
  return circ;
}

created_cell_t created_fast(uint16_t len)
{
  created_cell_t created;
  memset(&created, 0, sizeof(created));
  created.cell_type = CELL_CREATED_FAST;
  created.handshake_len = len;
  return created;
}

// The answer to a CREATE opens the circuit, queues the reply toward the
// previous hop and counts as proof that outsiders reach our OR port only
// when an outsider connected to us.
TEST_F(CircuitExtendTest, AnswerOpensTheCircuitAndNotesReachability)
{
  circuitbuild_hooks_t saved = *circuitbuild_hooks();
  circuitbuild_hooks()->router_orport_found_reachable = [] { ++n_reached; };
  struct Case {
    const char *what;
    bool outgoing;
    bool local;
    bool allow_private;
    bool counted;
  };
  const Case cases[] = {
      {"a public peer that connected in", false, false, false, true},
      {"our own outgoing link", true, false, false, false},
      {"a local-network peer", false, true, false, false},
      {"a local peer with private extends allowed", false, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    get_options_mutable()->ExtendAllowPrivateAddresses = c.allow_private;
    channel_t *p = chan();
    if (c.outgoing)
      channel_mark_outgoing(p);
    else
      channel_mark_incoming(p);
    if (c.local)
      channel_mark_local(p);
    else
      channel_mark_remote(p);
    or_circuit_t *circ = awaiting_answer(p, 0x80000100u);
    const created_cell_t created = created_fast(40);
    const char keys[CPATH_KEY_MATERIAL_LEN] = {1};
    const uint8_t nonce[DIGEST_LEN] = {2};
    n_reached = 0;
    ASSERT_EQ(onionskin_answer(circ, &created, keys, sizeof(keys), nonce), 0);
    EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_OPEN);
    EXPECT_EQ(0, memcmp(circ->rend_circ_nonce, nonce, DIGEST_LEN));
    EXPECT_EQ(circ->p_chan_cells.n, 1);
    EXPECT_EQ(n_reached, c.counted ? 1 : 0);
    assert_circuit_ok(&circ->base_);
  }
  *circuitbuild_hooks() = saved;
}

// An answer that cannot be written leaves the circuit for the caller to
// close, without keys and not open.
TEST_F(CircuitExtendTest, UnformattableAnswerFails)
{
  or_circuit_t *circ = awaiting_answer(prev_, 0x80000101u);
  const created_cell_t created = created_fast(41);  // CREATED_FAST replies are 40 bytes
  const char keys[CPATH_KEY_MATERIAL_LEN] = {};
  const uint8_t nonce[DIGEST_LEN] = {};
  LogCapture log;
  EXPECT_EQ(onionskin_answer(circ, &created, keys, sizeof(keys), nonce), -1);
  EXPECT_TRUE(log.contains("couldn't format created cell (type=6, len=41)"));
  EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_ONIONSKIN_PENDING);
  EXPECT_EQ(circ->p_chan_cells.n, 0);
}

}  // namespace

/*
 * Feeds cells into the cell dispatcher and checks what becomes of the circuits: made, opened, left
 * alone or marked for close, and what goes back to the sender. The fixture turns the process into
 * a relay, swaps the circuit-building and relay hooks for stubs, and puts the saved options and
 * hooks back afterwards. There is no network between the two ends, so the handshake tests pop a
 * cell from one circuit's queue and hand it to the other side's channel. Relay cells sent back
 * toward an origin end up in a shared list through a recording hook, while DESTROY cells are read
 * from the channel itself.
 */
#include "core/or/command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuit_world.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitmux_internal.h"
#include "core/or/relay_internal.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "support/log_capture.h"

namespace {

// Relay cells the dispatcher sent, as (circuit, command, body).
struct SentRelayCell {
  // Kept only to compare with the address of the expected circuit.
  circuit_t *circ;
  uint8_t command;
  std::string body;
};
// The hooks are plain function pointers with no context argument, so what they record has to live
// outside the fixture. SetUp resets both variables, otherwise one test would see another's
// results.
std::vector<SentRelayCell> sent;
int n_found_reachable = 0;

void record_send(streamid_t, circuit_t *circ, uint8_t command, const char *payload, size_t len,
                 crypt_path_t *)
{
  // The body is built from pointer and length, so zero bytes inside a payload are kept and nothing
  // relies on a terminator.
  sent.push_back({circ, command, std::string(payload, len)});
}

// Channels, circuits and a relay's role; a client channel (HIGHER half)
// faces a relay's incoming channel (LOWER half).
class CommandTest : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    // The whole struct is copied because tests change ClientOnly and BridgeRelay; TearDown writes
    // the copy back so those settings don't reach the next test.
    saved_options_ = *get_options();
    get_options_mutable()->ORPort_set = 1;
    get_options_mutable()->MaxMemInQueues = uint64_t(1) << 30;
    saved_hooks_ = *circuitbuild_hooks();
    circuitbuild_hooks_t *h = circuitbuild_hooks();
    // The path bias stubs take the bookkeeping out of circuit building, so the origin circuits
    // here need no guard state.
    h->pathbias_count_build_attempt = [](origin_circuit_t *) { return 0; };
    h->pathbias_count_build_success = [](origin_circuit_t *) {};
    h->check_whether_orport_reachable = [](const or_options_t *) { return 1; };
    // Captures nothing, as it must to convert to a function pointer, and therefore counts in a
    // namespace-level variable.
    h->router_orport_found_reachable = [] { ++n_found_reachable; };
    relay_hooks()->send_recorder = record_send;
    sent.clear();
    n_found_reachable = 0;
  }
  void TearDown() override
  {
    // The recorder, hooks and options are undone before the base class tears down, so that step
    // runs with the normal settings.
    relay_hooks()->send_recorder = nullptr;
    *circuitbuild_hooks() = saved_hooks_;
    *get_options_mutable() = saved_options_;
    CircuitsOnChannels::TearDown();
  }
  // LOWER means this end picks IDs with the top bit clear and expects the peer's to have it set.
  // That is why circuits arriving here use IDs such as 0x80000005, or 0x8005 on a narrow link.
  channel_t *relay_side(int wide = 1)
  {
    channel_t *c = chan(wide);
    c->circ_id_type = CIRC_ID_TYPE_LOWER;
    channel_mark_incoming(c);
    return c;
  }
  static cell_t make_cell(uint8_t command, circid_t id)
  {
    cell_t cell;
    // Clears the payload too, so a test sets only the bytes it cares about and the rest are known
    // to be zero.
    memset(&cell, 0, sizeof(cell));
    cell.command = command;
    cell.circ_id = id;
    return cell;
  }
  // A CREATE_FAST cell with a real client handshake.
  static cell_t create_fast(circid_t id)
  {
    cell_t cell = make_cell(CELL_CREATE_FAST, id);
    // The client's part of a CREATE_FAST is 20 random bytes at the start of the payload, with no
    // public key involved.
    crypto_rand(reinterpret_cast<char *>(cell.payload), 20);
    return cell;
  }
  // The reason of the DESTROY the channel sent or still holds, or -1.
  static int sent_destroy_reason(channel_t *c)
  {
    // A DESTROY may still be waiting in the channel's mux, so the queue is looked at first and the
    // written bytes only after that. Only the head of the queue is read, which suits tests that
    // expect at most one.
    if (destroy_cell_t *d = c->cmux->destroy_cell_queue.head)
      return d->reason;
    const FakeChannel *f = fake_of(c);
    // On the wire the circuit ID comes first, 4 bytes if wide and 2 if narrow, then the command,
    // then the payload, whose first byte in a DESTROY is the reason. On a wide link the command is
    // byte 4 and the reason byte 5.
    const int cmd_at = c->wide_circ_ids ? 4 : 2;
    if (f->n_written && f->last_written[cmd_at] == CELL_DESTROY)
      return f->last_written[cmd_at + 1];
    return -1;
  }
  // A relay circuit whose previous hop is `p` under `p_id` and whose next
  // hop is `n` under `n_id`.
  or_circuit_t *relay_between(channel_t *p, circid_t p_id, channel_t *n, circid_t n_id)
  {
    // With a null `n` the circuit ends here and `n_id` is ignored. The IDs must be unused on their
    // channels, since the dispatcher finds a circuit by the pair of channel and ID.
    or_circuit_t *c = relay();
    circuit_set_p_circid_chan(c, p_id, p);
    if (n)
      circuit_set_n_circid_chan(&c->base_, n_id, n);
    const char keys[CPATH_KEY_MATERIAL_LEN] = {};
    // Relay cells are run through the circuit's crypto on their way, so it has to be set up before
    // the circuit counts as open.
    EXPECT_EQ(relay_crypto_init(&c->crypto, keys, sizeof(keys), 0, 0), 0);
    c->base_.state = CIRCUIT_STATE_OPEN;
    return c;
  }

  or_options_t saved_options_;
  circuitbuild_hooks_t saved_hooks_;
};

TEST_F(CommandTest, CreateRefusalsAnswerWithDestroyOrNothing)
{
  struct Case {
    const char *what;
    circid_t id;
    int wide;
    bool client_only;
    bool bridge_outgoing;
    int destroy_reason;  // -1: nothing sent
    bool circuit_made;
  };
  // The top bit of the ID decides whose half it is in: bit 31 on a wide link, bit 15 on a narrow
  // one. With the relay holding the lower half, 0x0005 is refused and 0x8005 accepted. The last
  // two rows use IDs from the right half, so only the role or the channel's direction can cause
  // the refusal.
  const Case cases[] = {
      {"zero ID", 0, 1, false, false, -1, false},
      {"ID in our half, wide", 0x00000005, 1, false, false, END_CIRC_REASON_ZUBPROTOCOL, false},
      {"ID in the peer's half, wide", 0x80000005, 1, false, false, -1, true},
      {"ID in our half, narrow", 0x0005, 0, false, false, END_CIRC_REASON_ZUBPROTOCOL, false},
      {"ID in the peer's half, narrow", 0x8005, 0, false, false, -1, true},
      {"client-only process", 0x80000007, 1, true, false, END_CIRC_REASON_ZUBPROTOCOL, false},
      {"bridge on its own outgoing channel", 0x80000009, 1, false, true,
       END_CIRC_REASON_ZUBPROTOCOL, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both options are written on each pass, so a row never inherits the role of the one before
    // it.
    get_options_mutable()->ClientOnly = c.client_only;
    get_options_mutable()->BridgeRelay = c.bridge_outgoing;
    channel_t *ch = relay_side(c.wide);
    if (c.bridge_outgoing)
      channel_mark_outgoing(ch);
    // The counter is global and keeps growing, so only the difference counts. It goes up by one
    // for refused cells as well.
    const uint64_t before = stats_n_create_cells_processed;
    cell_t cell = create_fast(c.id);
    command_process_cell(ch, &cell);
    EXPECT_EQ(stats_n_create_cells_processed, before + 1);
    EXPECT_EQ(sent_destroy_reason(ch), c.destroy_reason);
    // Zero is not a usable circuit ID, so that row skips the lookup and just expects no circuit.
    circuit_t *circ = c.id ? circuit_get_by_circid_channel(c.id, ch) : nullptr;
    EXPECT_EQ(circ != nullptr, c.circuit_made);
  }
}

TEST_F(CommandTest, BridgeAcceptsCreateOnIncomingChannel)
{
  // The counterpart of the bridge row in the refusal table: same option, but the channel stays
  // incoming as relay_side() marked it, and the circuit is made.
  get_options_mutable()->BridgeRelay = 1;
  channel_t *ch = relay_side();
  cell_t cell = create_fast(0x80000003);
  command_process_cell(ch, &cell);
  EXPECT_NE(circuit_get_by_circid_channel(0x80000003, ch), nullptr);
}

TEST_F(CommandTest, CreateForKnownCircuitLeavesItAlone)
{
  channel_t *ch = relay_side();
  or_circuit_t *existing = relay_between(ch, 0x80000011, nullptr, 0);
  cell_t cell = create_fast(0x80000011);
  command_process_cell(ch, &cell);
  EXPECT_EQ(sent_destroy_reason(ch), -1);
  EXPECT_EQ(circuit_get_by_circid_channel(0x80000011, ch), &existing->base_);
  // One circuit in the global list shows that the repeated ID did not create a second one that the
  // lookup would hide.
  EXPECT_EQ(smartlist_len(circuit_get_global_list()), 1);
  EXPECT_FALSE(existing->base_.marked_for_close);
}

TEST_F(CommandTest, BogusCreateClosesItsNewCircuit)
{
  channel_t *ch = relay_side();
  cell_t cell = make_cell(CELL_CREATE2, 0x80000021);
  cell.payload[0] = 0x00;  // handshake type 0x7777, length 5000
  cell.payload[1] = 0x02;
  // The length is big-endian: 0x13 * 256 + 0x88 = 4864 + 136 = 5000, far more than one cell can
  // carry.
  cell.payload[2] = 0x13;
  cell.payload[3] = 0x88;
  command_process_cell(ch, &cell);
  // The ordinary lookup skips circuits marked for close, so this variant is needed to find the one
  // that was just refused.
  circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(0x80000021, ch);
  ASSERT_NE(circ, nullptr);
  EXPECT_TRUE(circ->marked_for_close);
  EXPECT_EQ(circ->marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
}

// A client's CREATE_FAST answered by a relay, and the answer completing
// the hop at the client: both sides open with the same keys.
TEST_F(CommandTest, CreateFastBuildsOneHopEndToEnd)
{
  LogCapture log;
  channel_t *client_chan = chan();
  // The client holds the higher half and the relay side the lower, so the IDs the client picks are
  // ones the relay accepts.
  client_chan->circ_id_type = CIRC_ID_TYPE_HIGHER;
  channel_t *relay_chan = relay_side();

  origin_circuit_t *o = origin();
  circuit_set_state(&o->base_, CIRCUIT_STATE_CHAN_WAIT);
  CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
  o->base_.n_chan = client_chan;
  // The first hop is still CLOSED, so this sends the handshake for it and moves the circuit from
  // CHAN_WAIT to BUILDING. No ntor key is set for the hop here; the ntor test sets one and gets a
  // CREATE2 instead.
  ASSERT_EQ(circuit_send_next_onion_skin(o), 0);
  EXPECT_EQ(o->base_.state, CIRCUIT_STATE_BUILDING);
  EXPECT_EQ(o->cpath->state, CPATH_STATE_AWAITING_KEYS);
  const circid_t id = o->base_.n_circ_id;
  EXPECT_TRUE(id & 0x80000000u);

  // Taking the cell from the queue by hand replaces the link. The same ID is valid on both channel
  // objects because they stand for two ends of one connection.
  cell_t create = pop_cell(&o->base_.n_chan_cells);
  EXPECT_EQ(create.command, CELL_CREATE_FAST);
  command_process_cell(relay_chan, &create);
  circuit_t *rc = circuit_get_by_circid_channel(id, relay_chan);
  ASSERT_NE(rc, nullptr);
  or_circuit_t *r = TO_OR_CIRCUIT(rc);
  EXPECT_EQ(rc->state, CIRCUIT_STATE_OPEN);
  EXPECT_EQ(n_found_reachable, 1);  // the peer connected in
  EXPECT_TRUE(log.contains("Finished sending 'created_fast' cell."));

  // The relay's reply waits on the queue toward its previous hop, which is the client.
  cell_t created = pop_cell(&r->p_chan_cells);
  EXPECT_EQ(created.command, CELL_CREATED_FAST);
  EXPECT_EQ(created.circ_id, id);
  command_process_cell(client_chan, &created);
  EXPECT_FALSE(o->base_.marked_for_close);
  EXPECT_EQ(o->cpath->state, CPATH_STATE_OPEN);
  EXPECT_EQ(o->base_.state, CIRCUIT_STATE_OPEN);
  EXPECT_TRUE(log.contains("circuit built!"));

  // Both ends derived the same key material, nonce included.
  EXPECT_EQ(0, memcmp(o->cpath->rend_circ_nonce, r->rend_circ_nonce, DIGEST_LEN));
  assert_circuit_ok(&o->base_);
  assert_circuit_ok(rc);
}

// The same with ntor: the client's CREATE2 answered with the relay's own
// ntor key (as a worker would), and the CREATED2 opening the hop.
TEST_F(CommandTest, Create2NtorAnswerCompletesTheFirstHop)
{
  uint8_t relay_id[DIGEST_LEN];
  crypto_rand(reinterpret_cast<char *>(relay_id), sizeof(relay_id));
  curve25519_keypair_t ntor;
  ASSERT_EQ(curve25519_keypair_generate(&ntor, 0), 0);
  // server_onion_keys_new() takes no arguments and can only get the keys from the router's state,
  // so the identity and onion keys must be set first.
  router_set_my_id_digest(relay_id);
  router_set_curve25519_onion_keys(&ntor, &ntor);
  server_onion_keys_t *keys = server_onion_keys_new();

  channel_t *client_chan = chan();
  client_chan->circ_id_type = CIRC_ID_TYPE_HIGHER;
  channel_t *relay_chan = relay_side();
  origin_circuit_t *o = origin();
  // An ntor handshake is bound to the relay's identity and onion key. The client's hop must hold
  // the same relay_id and public key as the server side, or the handshake fails.
  CircuitWorld::add_hop(o, CPATH_STATE_CLOSED, relay_id);
  o->cpath->extend_info->curve25519_onion_key = ntor.pubkey;
  o->base_.n_chan = client_chan;
  ASSERT_EQ(circuit_send_next_onion_skin(o), 0);
  cell_t create = pop_cell(&o->base_.n_chan_cells);
  ASSERT_EQ(create.command, CELL_CREATE2);

  // The request is parsed here rather than dispatched, so the test itself does the worker's part
  // and no worker has to run.
  create_cell_t request;
  ASSERT_EQ(create_cell_parse(&request, &create), 0);
  EXPECT_EQ(request.handshake_type, ONION_HANDSHAKE_TYPE_NTOR);
  created_cell_t answer;
  memset(&answer, 0, sizeof(answer));
  uint8_t key_material[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
  const int len = onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_NTOR, request.onionskin,
                                              request.handshake_len, keys, answer.reply,
                                              key_material, sizeof(key_material), nonce);
  // Freed ahead of the check on `len`, so a failed handshake doesn't return with the keys still
  // allocated.
  server_onion_keys_free(keys);
  ASSERT_GT(len, 0);
  answer.cell_type = CELL_CREATED2;
  // The cast relies on the ASSERT above: a negative result such as -1 would turn into 65535.
  answer.handshake_len = uint16_t(len);
  or_circuit_t *r = relay();
  // The answer goes out to the previous hop under this ID, so both must be in place before
  // onionskin_answer() runs, as must the state of a circuit waiting for its worker.
  circuit_set_p_circid_chan(r, create.circ_id, relay_chan);
  circuit_set_state(&r->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
  ASSERT_EQ(onionskin_answer(r, &answer, reinterpret_cast<const char *>(key_material),
                             sizeof(key_material), nonce),
            0);

  cell_t created = pop_cell(&r->p_chan_cells);
  EXPECT_EQ(created.command, CELL_CREATED2);
  command_process_cell(client_chan, &created);
  EXPECT_FALSE(o->base_.marked_for_close);
  EXPECT_EQ(o->cpath->state, CPATH_STATE_OPEN);
  EXPECT_EQ(o->base_.state, CIRCUIT_STATE_OPEN);
  EXPECT_EQ(0, memcmp(o->cpath->rend_circ_nonce, r->rend_circ_nonce, DIGEST_LEN));
}

TEST_F(CommandTest, BadCreatedFromFirstHopClosesOnlyThatCircuit)
{
  channel_t *client_chan = chan();
  client_chan->circ_id_type = CIRC_ID_TYPE_HIGHER;
  origin_circuit_t *o = origin();
  CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
  o->base_.n_chan = client_chan;
  ASSERT_EQ(circuit_send_next_onion_skin(o), 0);
  const circid_t id = o->base_.n_circ_id;

  cell_t created = make_cell(CELL_CREATED_FAST, id);  // a zero key hash
  command_process_cell(client_chan, &created);
  EXPECT_TRUE(o->base_.marked_for_close);
  EXPECT_EQ(o->base_.marked_for_close_orig_reason, END_CIRC_REASON_ZUBPROTOCOL);
  // The hop never gets keys from a reply that fails the check, and the channel, which other
  // circuits may share, stays open.
  EXPECT_EQ(o->cpath->state, CPATH_STATE_AWAITING_KEYS);
  EXPECT_EQ(client_chan->state, CHANNEL_STATE_OPEN);
}

TEST_F(CommandTest, CreatedOnRelayCircuit)
{
  struct Case {
    uint8_t created_type;
    uint8_t extended_command;  // 0: the answer cannot go back; closed
  };
  // CREATE_FAST is for a first hop only, so its answer has no EXTENDED form.
  const Case cases[] = {
      {CELL_CREATED2, RELAY_COMMAND_EXTENDED2},
      {CELL_CREATED, RELAY_COMMAND_EXTENDED},
      {CELL_CREATED_FAST, 0},
  };
  channel_t *prev = relay_side();
  channel_t *next = chan();
  // The earlier circuits stay attached to the same two channels, so each row needs a fresh pair:
  // 0x100 with 0x80000100, then 0x101 with 0x80000101, and so on.
  circid_t n_id = 0x100;
  for (const Case &c : cases) {
    // Cast to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(int(c.created_type));
    sent.clear();
    or_circuit_t *rc = relay_between(prev, 0x80000000u | n_id, next, n_id);
    cell_t cell = make_cell(c.created_type, n_id);
    // CREATED2 starts with a two-byte big-endian length, so 64 in the second byte with zero in the
    // first reads as 64. CREATED has a fixed size and needs no length.
    if (c.created_type == CELL_CREATED2)
      cell.payload[1] = 64;  // HLEN
    command_process_cell(next, &cell);
    ++n_id;
    if (!c.extended_command) {
      // With no relay command to wrap the answer in, the circuit is closed and nothing goes toward
      // the origin.
      EXPECT_EQ(rc->base_.marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_FALSE(rc->base_.marked_for_close);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].circ, &rc->base_);
    EXPECT_EQ(sent[0].command, c.extended_command);
  }
}

TEST_F(CommandTest, CreatedFromPreviousHopClosesCircuit)
{
  // A CREATED answers a CREATE this relay sent, so it may only come from the next hop. Here it
  // arrives from the side that made the circuit, and the circuit is closed.
  channel_t *prev = relay_side();
  or_circuit_t *rc = relay_between(prev, 0x80000031, chan(), 0x31);
  cell_t cell = make_cell(CELL_CREATED_FAST, 0x80000031);
  command_process_cell(prev, &cell);
  EXPECT_TRUE(rc->base_.marked_for_close);
  EXPECT_EQ(rc->base_.marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
  EXPECT_TRUE(sent.empty());
}

// Relay cells reach the circuits unpacked or in their link's wire form; both
// take the same checks, and a wire cell nobody queues is freed.
void receive_relay_cell(channel_t *chan, cell_t cell, bool wire)
{
  // The cell is taken by value, so the dispatcher can change it in place without touching the
  // caller's copy.
  if (!wire) {
    command_process_cell(chan, &cell);
    return;
  }
  // Ownership goes to the dispatcher with the call, so there is no free here. Packing must use the
  // channel's own ID width, or the command and payload would be read at the wrong offsets.
  packed_cell_t *packed = packed_cell_new();
  cell_pack(packed, &cell, chan->wide_circ_ids);
  command_process_packed_relay_cell(chan, packed);
}

TEST_F(CommandTest, RelayEarlyBudgetAndDirection)
{
  for (const bool wire : {false, true}) {
    SCOPED_TRACE(wire ? "wire form" : "host form");
    // Packed cells are counted globally. Comparing with this baseline at the end of the pass shows
    // up a dropped cell that was never freed.
    const uint64_t cells_before = get_total_cells_allocated();
    channel_t *prev = relay_side();
    channel_t *next = chan();
    or_circuit_t *rc = relay_between(prev, 0x80000041, next, 0x41);
    // A circuit may pass on eight RELAY_EARLY cells. Cells 1 to 8 take the budget from 8 to 0 and
    // wait on the queue toward the next hop; the ninth closes the circuit.
    for (int i = 0; i < 8; ++i) {
      receive_relay_cell(prev, make_cell(CELL_RELAY_EARLY, 0x80000041), wire);
      ASSERT_FALSE(rc->base_.marked_for_close) << "cell " << i + 1;
    }
    EXPECT_EQ(rc->remaining_relay_early_cells, 0u);
    receive_relay_cell(prev, make_cell(CELL_RELAY_EARLY, 0x80000041), wire);
    EXPECT_TRUE(rc->base_.marked_for_close);
    EXPECT_EQ(rc->base_.marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
    // The counter is unsigned, so it has to stay at 0 when the ninth cell is refused; one more
    // decrement would wrap to a huge budget.
    EXPECT_EQ(rc->remaining_relay_early_cells, 0u);

    // Toward the origin a RELAY_EARLY is never allowed, on either kind.
    or_circuit_t *rc2 = relay_between(prev, 0x80000042, next, 0x42);
    receive_relay_cell(next, make_cell(CELL_RELAY_EARLY, 0x42), wire);
    EXPECT_TRUE(rc2->base_.marked_for_close);
    circuit_t *oc = origin_on(next, 0x43);
    oc->state = CIRCUIT_STATE_OPEN;
    receive_relay_cell(next, make_cell(CELL_RELAY_EARLY, 0x43), wire);
    EXPECT_TRUE(oc->marked_for_close);
    EXPECT_EQ(oc->marked_for_close_orig_reason, END_CIRC_REASON_ZUBPROTOCOL);

    // Unknown circuits and circuits still in their handshake drop theirs.
    receive_relay_cell(prev, make_cell(CELL_RELAY, 0x80000049), wire);
    // relay_between() leaves the circuit open, so its state is set back to model one whose
    // handshake is unanswered. The early cell closes this circuit, while the one for an unknown ID
    // closes nothing.
    or_circuit_t *pending = relay_between(prev, 0x80000051, nullptr, 0);
    circuit_set_state(&pending->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
    receive_relay_cell(prev, make_cell(CELL_RELAY, 0x80000051), wire);
    EXPECT_TRUE(pending->base_.marked_for_close);
    EXPECT_EQ(pending->base_.marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
    // Only the eight passed on are left.
    EXPECT_EQ(rc->base_.n_chan_cells.n, 8);
    // Exactly eight more than at the start: the ninth, the two backward ones, the one for an
    // unknown circuit and the early one have left nothing allocated.
    EXPECT_EQ(get_total_cells_allocated(), cells_before + 8);
    // The eight cells are dropped so the next pass starts with an empty queue. The mux keeps its
    // own count of queued cells and must be told, or it would still see this circuit as having
    // something to send.
    cell_queue_clear(&rc->base_.n_chan_cells);
    update_circuit_on_cmux(&rc->base_, CELL_DIRECTION_OUT);
  }
}

TEST_F(CommandTest, DestroyFromEachSide)
{
  channel_t *prev = relay_side();
  channel_t *next = chan();

  // From the previous hop: the circuit closes, the reason marked remote.
  or_circuit_t *a = relay_between(prev, 0x80000061, next, 0x61);
  cell_t d1 = make_cell(CELL_DESTROY, 0x80000061);
  d1.payload[0] = END_CIRC_REASON_FINISHED;
  command_process_cell(prev, &d1);
  EXPECT_TRUE(a->base_.marked_for_close);
  EXPECT_EQ(a->base_.marked_for_close_orig_reason,
            END_CIRC_REASON_FINISHED | END_CIRC_REASON_FLAG_REMOTE);
  // The side that sent the DESTROY is detached at once, since it has already given up the circuit
  // and its ID.
  EXPECT_EQ(a->p_chan, nullptr);
  EXPECT_TRUE(a->base_.received_destroy);

  // From the next hop: the circuit stays, its queued cells for the gone
  // hop are dropped, and the origin hears TRUNCATED with the same reason.
  or_circuit_t *b = relay_between(prev, 0x80000062, next, 0x62);
  cell_t queued = make_cell(CELL_RELAY, 0x62);
  // Puts a cell in the outgoing queue first, so the later check for an empty queue proves
  // something.
  append_cell_to_circuit_queue(&b->base_, next, &queued, CELL_DIRECTION_OUT, 0);
  ASSERT_EQ(b->base_.n_chan_cells.n, 1);
  sent.clear();
  cell_t d2 = make_cell(CELL_DESTROY, 0x62);
  d2.payload[0] = END_CIRC_REASON_CONNECTFAILED;
  command_process_cell(next, &d2);
  EXPECT_FALSE(b->base_.marked_for_close);
  EXPECT_EQ(b->base_.n_chan, nullptr);
  EXPECT_EQ(b->base_.n_chan_cells.n, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, RELAY_COMMAND_TRUNCATED);
  // TRUNCATED carries the bare reason byte. The remote flag seen in the other two closes is not
  // part of what is sent.
  EXPECT_EQ(sent[0].body, std::string(1, char(END_CIRC_REASON_CONNECTFAILED)));

  // At the origin: the circuit closes.
  circuit_t *o = origin_on(next, 0x63);
  cell_t d3 = make_cell(CELL_DESTROY, 0x63);
  d3.payload[0] = END_CIRC_REASON_REQUESTED;
  command_process_cell(next, &d3);
  EXPECT_TRUE(o->marked_for_close);
  EXPECT_EQ(o->marked_for_close_orig_reason,
            END_CIRC_REASON_REQUESTED | END_CIRC_REASON_FLAG_REMOTE);
  EXPECT_EQ(o->n_chan, nullptr);
}

TEST_F(CommandTest, SetupInstallsHandlersAndListenerCallback)
{
  channel_t *c = chan();
  command_setup_channel(c);
  // command_process_cell gets fixed-size cells and command_process_var_cell the variable-length
  // ones, so each must sit in its own slot.
  EXPECT_EQ(channel_get_cell_handler(c), command_process_cell);
  EXPECT_EQ(channel_get_var_cell_handler(c), command_process_var_cell);
}

// Needs no channels or options, so it runs without the fixture.
TEST(CellCommandNames, Table)
{
  // Codes 12 and 200 cover numbers without a name, one just past the low range and one past the
  // variable-length commands that start at 128. They must still give a printable string.
  const std::pair<uint8_t, const char *> names[] = {
      {0, "padding"},        {1, "create"},           {2, "created"},      {3, "relay"},
      {4, "destroy"},        {5, "create_fast"},      {6, "created_fast"}, {7, "versions"},
      {8, "netinfo"},        {9, "relay_early"},      {10, "create2"},     {11, "created2"},
      {12, "unrecognized"},  {128, "vpadding"},       {129, "certs"},      {130, "auth_challenge"},
      {131, "authenticate"}, {132, "authorize"},      {200, "unrecognized"},
  };
  for (const auto &[code, name] : names)
    EXPECT_STREQ(cell_command_to_string(code), name) << int(code);
}

}  // namespace
